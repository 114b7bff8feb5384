// The table of the configuration file's keys with the type each is stored as. Names
// match without regard to letter case, so one entry covers every spelling the programs
// use (StopVA/StopVa, PostDelete/Postdelete, NETPath/NetPath, DbCount/DBCount,
// FTPActive/FtpActive, TimeOut/Timeout, ZIP/Zip, VNetCopy/vnetcopy, ...).
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace va {

class Config;

enum class ValueType { kText, kInteger, kBoolean, kTime, kDateTime, kScrambled };

// Who sets a key: the administrator (with the console or varchive-config), or the programs
// themselves, which keep their state in the file (the runs' results, counters, the
// console's buttons) and overwrite what is set there by hand.
enum class KeyWriter { kAdministrator, kState };

// One key of the table. Every entry names its writer and its meaning (one line, for
// vconfig.ini(5)); the range, the default and the choices follow where a key has them.
struct ConfigKey {
    std::string_view section;
    std::string_view key;
    ValueType type;
    KeyWriter writer;
    std::string_view meaning;
    // The values an integer key may take.
    int min = std::numeric_limits<int>::min();
    int max = std::numeric_limits<int>::max();
    // What the service takes when the key is missing; "" is an empty text, 0 or off.
    std::string_view fallback = {};
    // For a text key that takes one of a few words: the words, "|" between them.
    std::string_view choices = {};
};

// The word of the key's choices that the text is, in any letter case, spelt as the
// table spells it; nothing when the key has choices and the text is none of them, and
// the text itself for a key without choices.
std::optional<std::string> ChosenWord(const ConfigKey& key, std::string_view text);

// The key of entry i (1 to 10): "DataPath01" ... "DataPath10".
std::string DataPathKey(int i);

// The numbers of the entries that hold a path but lie beyond the ones a run, CHECK and
// STATUS process (Datas/DbCount of them, at most 10, at least 1), in order.
std::vector<int> IgnoredDataPaths(const Config& config);

// What is said of such an entry, in the log, by CHECK and by varchive-config:
// "Datas/DataPath02 is set but Datas/DbCount is 1: it is ignored".
std::string IgnoredDataPathText(const Config& config, int entry);

// What every program takes for the key when it is missing, in the file's own form ("0"
// for a number or switch without a default of its own).
std::string DefaultValue(const ConfigKey& key);
// The same for the key named; a key not in the table is a fault of the program:
// std::logic_error.
std::string DefaultValue(std::string_view section, std::string_view key);

// Every key the programs read or write.
std::span<const ConfigKey> AllConfigKeys();

// The entry for section and key in any spelling; nullptr for a key not in the table.
const ConfigKey* FindConfigKey(std::string_view section, std::string_view key);

// The known name nearest to a misspelt one: "Section/Key", or "Section" when no section
// of the table is near the given one. "" when nothing is near.
std::string NearestConfigName(std::string_view section, std::string_view key);

}  // namespace va
