// The state of a backup run that its steps share, and the names of an entry's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/path_names.h"
#include "platform/date_time.h"
#include "service/backup/generation_records.h"

namespace va {

struct RunState {
    int entry = 0;                 // the number of the entry being processed (from 1)
    std::string current_database;  // CurrentDatabase: path of the entry being processed
    std::string target_db;         // TargetDB
    std::string restore_db;        // RestoreDB
    bool folder_mode = false;      // FolderMode
    bool backup_failed = false;    // BackupFailed
    bool restore_failed = false;   // RestoreFailed
    std::string last_error_text;   // LastErrorText
    // The run's number in the generation records (0: none could be given) and whether
    // a failure to write them has been reported.
    std::int64_t sequence = 0;
    DateTime started;
    bool records_failed = false;
    // What the run has made of the entry in progress, as the records keep it.
    std::optional<GenerationRecord> made;
};

// TargetDB of a database entry: backup_folder, then the database file's name with its
// extension replaced by "_" + number + ".Gbk".
std::string DatabaseTargetName(const std::string& database, const std::string& backup_folder,
                               int number);
// TargetDB of a folder entry: backup_folder, then the folder's last name, "_" and number.
std::string FolderTargetName(const std::string& folder, const std::string& backup_folder,
                             int number);
// RestoreDB: TargetDB with the extension ".VRestore".
std::string RestoreName(const std::string& target_db);
// The zip archive of an entry: TargetDB + "_.zip".
std::string ZipArchiveName(const std::string& target_db);
// TargetDB of an entry whose name another entry of the same run already took: the entry
// number joins the name before its archive number ("DATA_1.Gbk" of entry 2 becomes
// "DATA-2_1.Gbk"), so the "_N" generation number stays where readers look for it.
std::string WithEntryNumber(const std::string& target_db, int entry);
// TargetDB of entry (from 1) among the entry paths of a run: its plain name, or, when an
// earlier entry that is not empty took that name (compared without regard to case, as
// FTP servers and shares may), WithEntryNumber of it. "" for an empty entry.
std::string EntryTargetName(const std::vector<std::string>& entry_paths,
                            const std::string& backup_folder, int entry, int number);

}  // namespace va
