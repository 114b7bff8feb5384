#include "common/config_keys.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/config.h"
#include "platform/text.h"

namespace va {

namespace {

using enum ValueType;

// The bounds of a key that takes any number, for the entries with a default.
constexpr int kLeast = std::numeric_limits<int>::min();
constexpr int kMost = std::numeric_limits<int>::max();

constexpr ConfigKey kKeys[] = {
    {"General", "ClientName", kText},
    {"General", "ServerIP", kText},
    {"General", "ServerPort", kInteger, 0, 65535},
    {"General", "OnTerminate", kBoolean},
    {"General", "Time1", kTime},
    {"General", "Time2", kTime},
    {"General", "Archive2", kBoolean},
    {"General", "ArchiveCount", kInteger, 1, 999999, "1"},
    {"General", "FTPArchiveCount", kInteger, 0, 999999},
    {"General", "CurrentArchiveNumber", kInteger, 1, 999999, "1"},
    {"General", "LastBackupTime", kDateTime},
    {"General", "LastBackupTimeUtc", kText},
    {"General", "LastRunTime", kDateTime},
    {"General", "LastRunTimeUtc", kText},
    {"General", "LastRunSeconds", kInteger, 0, kMost},
    {"General", "LastRunResult", kText},
    {"General", "LastRunEntries", kText},
    {"General", "LastRunFresh", kText},
    {"General", "MetricsFile", kText, kLeast, kMost, "varchive.prom"},
    {"General", "DelDays", kInteger, 0, kMost},
    {"General", "DelLogs", kInteger, 0, kMost},
    {"General", "DelBuffers", kInteger, 0, kMost},
    {"General", "ExcludeIPs", kText},
    {"General", "SendToVcpOffice", kBoolean},
    {"General", "Invisible", kBoolean},
    {"General", "PostDelete", kBoolean},
    {"General", "StopVA", kBoolean},
    {"General", "MissedNetCopies", kInteger, 0, kMost},
    {"General", "Guardian", kBoolean},
    {"General", "Fade", kBoolean},
    {"General", "Tab", kInteger, 0, 7},
    {"General", "DebugLog", kBoolean},
    {"Datas", "DataPath01", kText},
    {"Datas", "DataPath02", kText},
    {"Datas", "DataPath03", kText},
    {"Datas", "DataPath04", kText},
    {"Datas", "DataPath05", kText},
    {"Datas", "DataPath06", kText},
    {"Datas", "DataPath07", kText},
    {"Datas", "DataPath08", kText},
    {"Datas", "DataPath09", kText},
    {"Datas", "DataPath10", kText},
    {"Datas", "DbCount", kInteger, 0, 10},
    {"Datas", "BackupPath", kText},
    {"Datas", "ReserveBackupPath", kText},
    {"Datas", "NETPath", kText},
    {"Datas", "NetMap", kText},
    {"Mailsender", "Host", kText},
    {"Mailsender", "Port", kInteger, 0, 65535, "25"},
    {"Mailsender", "Username", kText},
    {"Mailsender", "Password", kScrambled},
    {"Mailsender", "DestinationMail", kText},
    {"Mailsender", "ConnectionTimeOut", kInteger, 0, kMost},
    {"Mailsender", "SendOnSuccess", kBoolean},
    {"Mailsender", "Active", kBoolean, kLeast, kMost, "1"},
    {"Mailsender", "From", kText, kLeast, kMost, "varchive@localhost"},
    {"Firebird", "Username", kText, kLeast, kMost, "SYSDBA"},
    {"Firebird", "Password", kScrambled},
    {"Firebird", "Server", kText},
    {"Firebird", "StallMinutes", kInteger, 0, kMost, "10"},
    {"FTP", "FTPActive", kBoolean},
    {"FTP", "Host", kScrambled},
    {"FTP", "Port", kInteger, 0, 65535, "21"},
    {"FTP", "User", kScrambled},
    {"FTP", "Pass", kScrambled},
    {"FTP", "Mode", kBoolean},
    {"FTP", "FTPFolder", kScrambled},
    {"FTP", "TLS", kBoolean},
    {"FTP", "CAFile", kText},
    {"ZIP", "Active", kBoolean},
    {"ZIP", "Pass", kScrambled},
    {"ZIP", "PassGeneration", kInteger, 1, kMost, "1"},
    {"ZIP", "Encryption", kText, kLeast, kMost, "PKWARE", "PKWARE|AES256"},
    {"Updater", "AutoUpdate", kBoolean},
    {"Updater", "Passes", kInteger, 0, kMost},
    {"Updater", "Host", kText},
    {"Updater", "Scheme", kText, kLeast, kMost, "http"},
    {"Updater", "CAFile", kText},
    {"Updater", "Port", kInteger, 0, 65535},
    {"Updater", "TimeOut", kInteger, 0, kMost},
    {"Updater", "UpdateInProgress", kBoolean},
    {"VNetCopy", "Username", kScrambled},
    {"VNetCopy", "Password", kScrambled},
    {"VNetCopy", "errorcode", kInteger},
    {"NBACKUP", "NBActive", kInteger, 0, 1},
    {"NBACKUP", "RunTime", kTime, kLeast, kMost, "1:00:00"},
    {"NBACKUP", "NBPath", kText, kLeast, kMost, "E:\\NB"},
    {"NBACKUP", "HStart", kTime, kLeast, kMost, "7:00:00"},
    {"NBACKUP", "HEnd", kTime, kLeast, kMost, "19:00:00"},
    {"NBACKUP", "HInterval", kInteger, 0, 1440, "120"},
    {"NBACKUP", "MCount", kInteger, 0, kMost},
    {"NBACKUP", "WCount", kInteger, 0, kMost},
    {"NBACKUP", "DCount", kInteger, 0, kMost},
    {"NBACKUP", "HCount", kInteger, 0, kMost},
};

}  // namespace

std::string DataPathKey(int i) {
    return std::string(i < 10 ? "DataPath0" : "DataPath") + std::to_string(i);
}

std::span<const ConfigKey> AllConfigKeys() { return kKeys; }

namespace {

constexpr int kMaxDataPaths = 10;

int DbCountOf(const Config& config) { return config.Integer("Datas", "DbCount"); }

}  // namespace

std::vector<int> IgnoredDataPaths(const Config& config) {
    // The run goes through entry 1 even when DbCount is 0 or less.
    const int processed = std::max(std::min(DbCountOf(config), kMaxDataPaths), 1);
    std::vector<int> ignored;
    for (int i = processed + 1; i <= kMaxDataPaths; ++i) {
        if (!config.Text("Datas", DataPathKey(i)).empty()) ignored.push_back(i);
    }
    return ignored;
}

std::string IgnoredDataPathText(const Config& config, int entry) {
    return "Datas/" + DataPathKey(entry) + " is set but Datas/DbCount is " +
           std::to_string(DbCountOf(config)) + ": it is ignored";
}

std::optional<std::string> ChosenWord(const ConfigKey& key, std::string_view text) {
    if (key.choices.empty()) return std::string(text);
    std::string_view rest = key.choices;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        const std::string_view word = rest.substr(0, bar);
        if (EqualsIgnoreCase(word, text)) return std::string(word);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return std::nullopt;
}

std::string DefaultValue(const ConfigKey& key) {
    if (!key.fallback.empty()) return std::string(key.fallback);
    if (key.type == ValueType::kTime) return "0:00:00";
    return key.type == ValueType::kInteger || key.type == ValueType::kBoolean ? "0" : "";
}

std::string DefaultValue(std::string_view section, std::string_view key) {
    const ConfigKey* known = FindConfigKey(section, key);
    if (!known) {
        throw std::logic_error(std::string(section) + "/" + std::string(key) +
                               " is not in the key table");
    }
    return DefaultValue(*known);
}

namespace {

// The edits that turn one name into the other, without regard to letter case.
std::size_t Distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same =
                std::tolower((unsigned char)a[i - 1]) == std::tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string NearestConfigName(std::string_view section, std::string_view key) {
    const ConfigKey* best_section = nullptr;
    std::size_t section_distance = 3;  // more edits than this are not a typo
    for (const ConfigKey& entry : kKeys) {
        const std::size_t d = Distance(entry.section, section);
        if (d < section_distance) {
            section_distance = d;
            best_section = &entry;
        }
    }
    if (!best_section) return "";
    const ConfigKey* best_key = nullptr;
    std::size_t key_distance = 4;
    for (const ConfigKey& entry : kKeys) {
        if (!EqualsIgnoreCase(entry.section, best_section->section)) continue;
        const std::size_t d = Distance(entry.key, key);
        if (d < key_distance) {
            key_distance = d;
            best_key = &entry;
        }
    }
    if (!best_key) return std::string(best_section->section);
    return std::string(best_key->section) + "/" + std::string(best_key->key);
}

const ConfigKey* FindConfigKey(std::string_view section, std::string_view key) {
    for (const ConfigKey& entry : kKeys) {
        if (EqualsIgnoreCase(entry.section, section) && EqualsIgnoreCase(entry.key, key))
            return &entry;
    }
    return nullptr;
}

}  // namespace va
