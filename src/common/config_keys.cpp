#include "common/config_keys.h"

#include "platform/text.h"

namespace va {

namespace {

using enum ValueType;

constexpr ConfigKey kKeys[] = {
    {"General", "ClientName", kText},
    {"General", "ServerIP", kText},
    {"General", "ServerPort", kInteger},
    {"General", "OnTerminate", kBoolean},
    {"General", "Time1", kTime},
    {"General", "Time2", kTime},
    {"General", "Archive2", kBoolean},
    {"General", "ArchiveCount", kInteger},
    {"General", "FTPArchiveCount", kInteger},
    {"General", "CurrentArchiveNumber", kInteger},
    {"General", "LastBackupTime", kDateTime},
    {"General", "LastRunTime", kDateTime},
    {"General", "LastRunSeconds", kInteger},
    {"General", "LastRunResult", kText},
    {"General", "LastRunEntries", kText},
    {"General", "LastRunFresh", kText},
    {"General", "MetricsFile", kText},
    {"General", "DelDays", kInteger},
    {"General", "DelLogs", kInteger},
    {"General", "DelBuffers", kInteger},
    {"General", "ExcludeIPs", kText},
    {"General", "SendToVcpOffice", kBoolean},
    {"General", "Invisible", kBoolean},
    {"General", "PostDelete", kBoolean},
    {"General", "StopVA", kBoolean},
    {"General", "MissedNetCopies", kInteger},
    {"General", "Guardian", kBoolean},
    {"General", "Fade", kBoolean},
    {"General", "Tab", kInteger},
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
    {"Datas", "DbCount", kInteger},
    {"Datas", "BackupPath", kText},
    {"Datas", "ReserveBackupPath", kText},
    {"Datas", "NETPath", kText},
    {"Datas", "NetMap", kText},
    {"Mailsender", "Host", kText},
    {"Mailsender", "Port", kInteger},
    {"Mailsender", "Username", kText},
    {"Mailsender", "Password", kScrambled},
    {"Mailsender", "DestinationMail", kText},
    {"Mailsender", "ConnectionTimeOut", kInteger},
    {"Mailsender", "SendOnSuccess", kBoolean},
    {"Mailsender", "Active", kBoolean},
    {"Mailsender", "From", kText},
    {"Firebird", "Username", kText},
    {"Firebird", "Password", kScrambled},
    {"Firebird", "Server", kText},
    {"Firebird", "StallMinutes", kInteger},
    {"FTP", "FTPActive", kBoolean},
    {"FTP", "Host", kScrambled},
    {"FTP", "Port", kInteger},
    {"FTP", "User", kScrambled},
    {"FTP", "Pass", kScrambled},
    {"FTP", "Mode", kBoolean},
    {"FTP", "FTPFolder", kScrambled},
    {"ZIP", "Active", kBoolean},
    {"ZIP", "Pass", kScrambled},
    {"Updater", "AutoUpdate", kBoolean},
    {"Updater", "Passes", kInteger},
    {"Updater", "Host", kText},
    {"Updater", "Scheme", kText},
    {"Updater", "CAFile", kText},
    {"Updater", "Port", kInteger},
    {"Updater", "TimeOut", kInteger},
    {"Updater", "UpdateInProgress", kBoolean},
    {"VNetCopy", "Username", kScrambled},
    {"VNetCopy", "Password", kScrambled},
    {"VNetCopy", "errorcode", kInteger},
    {"NBACKUP", "NBActive", kInteger},
    {"NBACKUP", "RunTime", kTime},
    {"NBACKUP", "NBPath", kText},
    {"NBACKUP", "HStart", kTime},
    {"NBACKUP", "HEnd", kTime},
    {"NBACKUP", "HInterval", kInteger},
    {"NBACKUP", "MCount", kInteger},
    {"NBACKUP", "WCount", kInteger},
    {"NBACKUP", "DCount", kInteger},
    {"NBACKUP", "HCount", kInteger},
};

}  // namespace

std::string DataPathKey(int i) {
    return std::string(i < 10 ? "DataPath0" : "DataPath") + std::to_string(i);
}

std::span<const ConfigKey> AllConfigKeys() { return kKeys; }

const ConfigKey* FindConfigKey(std::string_view section, std::string_view key) {
    for (const ConfigKey& entry : kKeys) {
        if (EqualsIgnoreCase(entry.section, section) && EqualsIgnoreCase(entry.key, key))
            return &entry;
    }
    return nullptr;
}

}  // namespace va
