// VelaArchive STATUS: the administrator's view of the backups, read from the
// installation's files and, when FTP is on, the FTP server. It only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/date_time.h"
#include "service/admin/run_record.h"
#include "service/backup/generation_records.h"

namespace va {

struct FileState {
    std::string path;
    std::int64_t bytes = -1;  // -1: missing
    DateTime modified;
};

struct GenerationState {
    int number = 0;
    FileState backup;   // name_N.Gbk (the folder entry has none)
    FileState archive;  // name_N.Gbk_.zip
    FileState reserve;  // the reserve copy
};

struct EntryState {
    int index = 0;
    std::string path;
    bool folder = false;
    bool fresh_in_last_run = false;
    int newest_good = 0;  // the generation the records name as its newest good one; 0: none
    std::vector<GenerationState> generations;
    std::vector<std::string> remote;  // the entry's files on the FTP server
};

struct NBackupState {
    bool active = false;
    std::string folder;
    int m_count = 0, w_count = 0, d_count = 0, h_count = 0;
    std::vector<std::pair<std::string, int>> files;  // name and level, in chain order
};

struct StatusReport {
    DateTime now;
    std::string client_name;
    int next_number = 0;    // the number the next run uses
    int newest_number = 0;  // the number the last run wrote
    DateTime last_backup;   // the last run that made a fresh backup
    LastRun last_run;
    std::optional<DateTime> next_run;
    double hours_since_backup = 0;
    std::string alarm;  // "none", "2-day" or "7-day"
    std::vector<EntryState> entries;
    bool ftp_active = false;
    std::string ftp_error;  // why the remote listing is missing
    NBackupState nbackup;
    bool healthy = false;  // every entry fresh in the last run, and it is younger than 48 h
};

// The configured entries with the files of every generation in the backup and reserve
// folders, and the newest good generation the records name. Only reads.
std::vector<EntryState> LocalEntries(const Config& config, const GenerationRecords& records);

// Gathers the report. Reads the configuration file, the generation records, the folders
// and (when FTP is on) the FTP server's listing; writes nothing.
StatusReport GatherStatus(const Config& config, const GenerationRecords& records,
                          const DateTime& now);

std::string StatusText(const StatusReport& report);
std::string StatusJson(const StatusReport& report);

}  // namespace va
