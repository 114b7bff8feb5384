/*
 * Implements the varchive-config command. RunConfigCli picks a subcommand by its first word and
 * hands the remaining words to Get, Set, Unset, List, Keys or Manual. Each returns 0 on success, 1
 * when a key is absent or a read or write fails, and 2 for a usage error or a value that is
 * refused. Values are checked against the key table (type, choices, range) and normalised to the
 * form Config itself writes. Scrambled keys are descrambled for reading and scrambled for writing.
 * The archive password always goes through WriteArchivePassword, so its generation counter moves
 * with it.
 */
#include "common/config_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/config.h"
#include "common/config_keys.h"
#include "common/config_manual.h"
#include "common/encrypt_pass.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace va {

namespace {

// Printed to err on any usage error, and to out only for --help or -h.
constexpr const char* kUsage =
    "usage: varchive-config get SECTION KEY [--type text|int|bool|time|datetime]\n"
    "       varchive-config set SECTION KEY VALUE|- [--force]\n"
    "       varchive-config unset SECTION KEY\n"
    "       varchive-config list\n"
    "       varchive-config keys\n"
    "       varchive-config man\n"
    "(--force writes a key that is not among the settings the programs know)\n";

// No type name maps to kScrambled, so --type cannot ask for the stored scrambled text.
std::optional<ValueType> TypeNamed(std::string_view name) {
    if (name == "text") return ValueType::kText;
    if (name == "int") return ValueType::kInteger;
    if (name == "bool") return ValueType::kBoolean;
    if (name == "time") return ValueType::kTime;
    if (name == "datetime") return ValueType::kDateTime;
    return std::nullopt;
}

bool ValidName(std::string_view name) {
    // Names with blanks at either end are refused, so a name always reads back the same after the
    // file trims it.
    if (name.empty() || TrimBlanks(name).size() != name.size()) return false;
    // These characters would mark a section, separate key from value, end the line, or (';' first)
    // start a comment in an INI line.
    return name.find_first_of("[]=\r\n") == std::string_view::npos && name.front() != ';';
}

// The value as it reads for the type, in the file's own format; nothing when the text
// is not a value of the type.
std::optional<std::string> Normalise(std::string_view text, ValueType type) {
    // Integers and booleans are rewritten in decimal, e.g. "0x10" gives "16", "+7" gives "7" and a
    // boolean "5" gives "1". Text and scrambled values pass unchanged, blanks included.
    switch (type) {
        case ValueType::kText:
        case ValueType::kScrambled:
            return std::string(text);
        case ValueType::kInteger:
            if (auto v = ParseConfigInteger(text)) return std::to_string(*v);
            return std::nullopt;
        case ValueType::kBoolean:
            if (auto v = ParseConfigInteger(text)) return std::string(*v != 0 ? "1" : "0");
            return std::nullopt;
        case ValueType::kTime:
            if (auto v = ParseTimeOfDay(text)) return FormatLongTime(*v);
            return std::nullopt;
        case ValueType::kDateTime:
            if (auto v = ParseDateTime(text)) return FormatDateTime(*v);
            return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::optional<std::string> BooleanWord(std::string_view text) {
    // The match ignores case, so "YES" gives "1". Unlike Normalise, "2" is refused: Set takes
    // booleans only as these eight words.
    for (auto word : {"1", "true", "yes", "on"}) {
        if (EqualsIgnoreCase(text, word)) return "1";
    }
    for (auto word : {"0", "false", "no", "off"}) {
        if (EqualsIgnoreCase(text, word)) return "0";
    }
    return std::nullopt;
}

ValueType KeyType(std::string_view section, std::string_view key) {
    const ConfigKey* entry = FindConfigKey(section, key);
    // A key not in the table is treated as text, so a forced unknown key is stored and read
    // verbatim.
    return entry ? entry->type : ValueType::kText;
}

int Get(std::span<const std::string> args, const std::filesystem::path& file, std::ostream& out,
        std::ostream& err) {
    // Two words (SECTION KEY) or four (SECTION KEY --type NAME); anything else is a usage error.
    if (args.size() != 2 && args.size() != 4) {
        err << kUsage;
        return 2;
    }
    const std::string& section = args[0];
    const std::string& key = args[1];
    ValueType stored = KeyType(section, key);
    // A scrambled key is shown as its descrambled text unless --type asks otherwise.
    ValueType wanted = stored == ValueType::kScrambled ? ValueType::kText : stored;
    if (args.size() == 4) {
        std::optional<ValueType> type = TypeNamed(args[3]);
        if (args[2] != "--type" || !type) {
            err << kUsage;
            return 2;
        }
        wanted = *type;
    }
    std::error_code ec;
    // A missing file falls through to the read below and ends in exit 1. An existing file that
    // cannot be read is reported with errno, so it is not taken for an unset key.
    if (std::filesystem::exists(file, ec) && !ReadWholeFile(file)) {
        err << "varchive-config: cannot read " << file.string() << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    std::optional<std::string> raw = IniFile(file).Read(section, key);
    // A key that is not set exits 1 with no message, so scripts can test for it by the exit
    // status.
    if (!raw) return 1;
    if (stored == ValueType::kScrambled) raw = EncryptPass(*raw, kDescramble);
    // A stored value that is not of the wanted type also exits 1, e.g. "abc" with --type int.
    // "0x10" with --type int prints 16.
    std::optional<std::string> value = Normalise(*raw, wanted);
    if (!value) return 1;
    out << *value << "\n";
    return 0;
}

// A password never shows, only whether one is set.
bool IsSecret(std::string_view key) {
    // The match ignores case and looks for "pass" anywhere in the name, so ZIP/PassGeneration is
    // hidden as well as ZIP/Pass.
    std::string lower(key);
    for (char& ch : lower) ch = char(std::tolower((unsigned char)ch));
    return lower.find("pass") != std::string::npos;
}

// "Section/Key", padded to the column the values start in.
std::string NameColumn(std::string_view section, std::string_view key) {
    std::string name = std::string(section) + "/" + std::string(key);
    // Names of 32 characters or more are not cut; they just get the single space that follows.
    if (name.size() < 32) name.resize(32, ' ');
    return name + " ";
}

std::string Shown(std::string_view key, const std::string& value) {
    // An empty value prints as "" so it stays distinct from a hidden one, for secrets too.
    if (IsSecret(key)) return value.empty() ? "\"\"" : "(set, hidden)";
    return value.empty() ? "\"\"" : value;
}

// Every setting the programs know, with its value and its default, then what else the
// file holds.
int List(std::span<const std::string> args, const std::filesystem::path& file, std::ostream& out,
         std::ostream& err) {
    if (!args.empty()) {
        err << kUsage;
        return 2;
    }
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && !ReadWholeFile(file)) {
        err << "varchive-config: cannot read " << file.string() << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    // The file is read once, and every key below is answered from that reading.
    const IniFile ini = IniFile(file).Frozen();
    for (const ConfigKey& known : AllConfigKeys()) {
        std::optional<std::string> raw = ini.Read(known.section, known.key);
        // Descrambled first, so Shown can tell an empty password from a set one.
        if (raw && known.type == ValueType::kScrambled) raw = EncryptPass(*raw, kDescramble);
        const std::string fallback = DefaultValue(known);
        out << NameColumn(known.section, known.key)
            << (raw ? Shown(known.key, *raw) : std::string("(not set)")) << "  [default "
            << (fallback.empty() ? "\"\"" : fallback) << "]\n";
    }
    // The second pass lists only keys the table does not know, with the same column layout.
    for (const IniFile::Entry& entry : ini.Keys()) {
        if (FindConfigKey(entry.section, entry.key)) continue;
        out << NameColumn(entry.section, entry.key) << Shown(entry.key, entry.value)
            << "  [not read by the programs]\n";
    }
    return 0;
}

// Every key the programs know, one a line: "SECTION KEY", then the words it takes when it
// takes only a few (a switch: 0 1). For completion and scripts.
int Keys(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << kUsage;
        return 2;
    }
    for (const ConfigKey& known : AllConfigKeys()) {
        out << known.section << " " << known.key;
        // The table keeps choices separated by '|'. They are printed separated by spaces, and a
        // boolean without choices gets "0 1".
        if (!known.choices.empty()) {
            std::string words(known.choices);
            std::replace(words.begin(), words.end(), '|', ' ');
            out << " " << words;
        } else if (known.type == ValueType::kBoolean) {
            out << " 0 1";
        }
        out << "\n";
    }
    return 0;
}

// vconfig.ini(5), from the key table.
int Manual(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << kUsage;
        return 2;
    }
    out << ConfigManualPage();
    return 0;
}

// An entry beyond Datas/DbCount is stored, but the service does not process it: said after
// setting such an entry, or a DbCount that leaves entries out, with the command that fixes it.
void SayIgnoredDataPaths(const std::filesystem::path& file, const ConfigKey& set,
                         std::ostream& err) {
    // Only Datas/DbCount and Datas/DataPath... keys can leave entries unprocessed; any other key
    // returns here.
    if (set.section != "Datas") return;
    const bool count = set.key == "DbCount";
    constexpr std::string_view kEntry = "DataPath";
    if (!count && !set.key.starts_with(kEntry)) return;
    // The file is read again after the write, so the new value is what gets checked.
    const Config config(file);
    for (int i : IgnoredDataPaths(config)) {
        // After a DataPath key only that entry is reported. After DbCount every entry it leaves
        // out is reported.
        if (!count && DataPathKey(i) != set.key) continue;
        err << "varchive-config: " << IgnoredDataPathText(config, i)
            << " (to process it: varchive-config set Datas DbCount " << i << ")\n";
    }
}

int Set(std::span<const std::string> all, const std::filesystem::path& file, std::istream& in,
        std::ostream& err) {
    std::vector<std::string> args;
    bool force = false;
    // --force may stand anywhere; it is taken out before the three words are counted.
    for (const std::string& a : all) {
        if (a == "--force") {
            force = true;
        } else {
            args.push_back(a);
        }
    }
    if (args.size() != 3 || !ValidName(args[0]) || !ValidName(args[1])) {
        err << kUsage;
        return 2;
    }
    const std::string& section = args[0];
    const std::string& key = args[1];
    const ConfigKey* known = FindConfigKey(section, key);
    if (!known && !force) {
        // A typo would be a setting nobody reads: refused, with the name meant.
        const std::string near = NearestConfigName(section, key);
        err << "varchive-config: " << section << "/" << key << " is not a setting the programs "
            << "read" << (near.empty() ? std::string() : " (did you mean " + near + "?)")
            << "; give --force to write it all the same\n";
        return 2;
    }
    std::string given = args[2];
    // "-" reads the value from the first line of input, so a password need not appear in the
    // command line. A trailing CR from CRLF input is dropped.
    if (given == "-") {
        std::getline(in, given);
        if (!given.empty() && given.back() == '\r') given.pop_back();
    }
    ValueType type = KeyType(section, key);
    std::optional<std::string> value =
        type == ValueType::kBoolean ? BooleanWord(TrimBlanks(given)) : Normalise(given, type);
    if (!value) {
        // The value is not repeated: it may be a password.
        err << "varchive-config: not a valid value for " << section << "/" << key
            << (type == ValueType::kTime       ? " (a time: H:mm or H:mm:ss)"
                : type == ValueType::kInteger  ? " (a whole number)"
                : type == ValueType::kBoolean  ? " (1 or 0)"
                : type == ValueType::kDateTime ? " (dd.MM.yyyy H:mm:ss)"
                                               : "")
            << "\n";
        return 2;
    }
    if (known && !known->choices.empty()) {
        // ChosenWord gives the allowed word the trimmed value matches, or nothing when it matches
        // none.
        value = ChosenWord(*known, TrimBlanks(*value));
        if (!value) {
            std::string words(known->choices);
            std::replace(words.begin(), words.end(), '|', ' ');
            err << "varchive-config: " << section << "/" << key << " must be one of: " << words
                << "\n";
            return 2;
        }
    }
    if (known && type == ValueType::kInteger) {
        // The value has already been normalised as an integer, so this parse cannot fail.
        const int number = *ParseConfigInteger(*value);
        if (number < known->min || number > known->max) {
            // An open upper bound (int's maximum) reads "at least MIN". Otherwise, e.g. min 1 and
            // max 3 with "5" gives "must be from 1 to 3".
            err << "varchive-config: " << section << "/" << key << " must be "
                << (known->max == std::numeric_limits<int>::max()
                        ? "at least " + std::to_string(known->min)
                        : "from " + std::to_string(known->min) + " to " +
                              std::to_string(known->max))
                << "\n";
            return 2;
        }
    }
    try {
        Config config(file);
        // The password and any generation increase go in one atomic write, so an archive password
        // change is never stored without its count.
        if (known && known->section == "ZIP" && known->key == "Pass") {
            Config::Batch batch;
            WriteArchivePassword(config, batch, *value);
            config.Write(batch);
        } else if (type == ValueType::kScrambled) {
            config.WriteScrambled(section, key, *value);
        } else {
            // Values other than scrambled ones are already in the file's own format, so they are
            // stored as text.
            config.WriteString(section, key, *value);
        }
    } catch (const IniWriteError& e) {
        err << e.what() << "\n";
        return 1;
    }
    // Reached only after a successful write.
    if (known) SayIgnoredDataPaths(file, *known, err);
    return 0;
}

// Removes a key from the file, so that the programs take its default. Any key may go, one
// the programs do not read too (list shows those): only a malformed name is refused. The
// archive password is emptied instead, with its change counted in the same write, as set
// does: archives made with the password it had stay known as such.
int Unset(std::span<const std::string> args, const std::filesystem::path& file, std::ostream& err) {
    if (args.size() != 2 || !ValidName(args[0]) || !ValidName(args[1])) {
        err << kUsage;
        return 2;
    }
    const std::string& section = args[0];
    const std::string& key = args[1];
    const ConfigKey* known = FindConfigKey(section, key);
    try {
        if (known && known->section == "ZIP" && known->key == "Pass") {
            Config config(file);
            // An unset password is reported like any other missing key, rather than writing an
            // empty one and counting up its generation.
            if (!IniFile(file).Read(section, key)) {
                err << "varchive-config: " << section << "/" << key << " is not set in "
                    << file.string() << "\n";
                return 1;
            }
            Config::Batch batch;
            WriteArchivePassword(config, batch, "");
            config.Write(batch);
            return 0;
        }
        // Remove returns false when the key was not in the file.
        if (!IniFile(file).Remove(section, key)) {
            err << "varchive-config: " << section << "/" << key << " is not set in "
                << file.string() << "\n";
            return 1;
        }
    } catch (const IniWriteError& e) {
        err << e.Described() << "\n";
        return 1;
    }
    if (known) SayIgnoredDataPaths(file, *known, err);
    return 0;
}

}  // namespace

int RunConfigCli(std::span<const std::string> args, const std::filesystem::path& config_file,
                 std::istream& in, std::ostream& out, std::ostream& err) {
    // Help is recognised only as the sole word. "get --help" goes to Get and fails there with exit
    // 2.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kUsage;
        return 0;
    }
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    // Each subcommand gets the words after its name. An unknown name falls through to the usage
    // error below.
    if (args[0] == "get") return Get(args.subspan(1), config_file, out, err);
    if (args[0] == "set") return Set(args.subspan(1), config_file, in, err);
    if (args[0] == "unset") return Unset(args.subspan(1), config_file, err);
    if (args[0] == "list") return List(args.subspan(1), config_file, out, err);
    if (args[0] == "keys") return Keys(args.subspan(1), out, err);
    if (args[0] == "man") return Manual(args.subspan(1), out, err);
    err << kUsage;
    return 2;
}

}  // namespace va
