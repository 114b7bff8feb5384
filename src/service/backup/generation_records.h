// The generation records: what each backup run made of each entry, kept in one small
// file of the installation folder (generations.ini), so that the administrator's tools
// know which generation is the newest good one and can check a file before they trust
// it. The backup run is the only writer; it replaces the file whole and atomically.
// STATUS, RESTORE and the metrics read it through this module only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/date_time.h"
#include "platform/files.h"

namespace va {

// One file of a generation: where it is, its size, SHA-256 and modification time when
// it was made (the zero date when not known, as for FTP).
struct FileRecord {
    std::string path;  // "" when the generation has no such file
    std::int64_t bytes = -1;
    std::string sha256;
    DateTime modified;

    bool Present() const { return !path.empty(); }
};

// What a run made of one entry under one archive number.
struct GenerationRecord {
    // The states of a generation, in the order a run goes through them.
    static constexpr const char* kTesting = "testing";    // backed up, test restore to come
    static constexpr const char* kProven = "proven";      // the test restore proved it
    static constexpr const char* kUnproven = "unproven";  // the test restore failed
    static constexpr const char* kPacked = "packed";      // a folder entry's archive

    int entry = 0;
    int number = 0;
    std::string source;         // the entry's database or folder
    std::int64_t sequence = 0;  // the run that made it: a later run has a larger one
    DateTime run_started;
    std::string state;
    std::string restore_error;    // why the test restore failed
    FileRecord backup;            // the .Gbk
    FileRecord archive;           // the zip archive, when this run made one
    std::string archive_error;    // why this run made no archive
    FileRecord reserve;           // the copy in the reserve folder
    FileRecord network;           // the copy in the network folder
    FileRecord mapped;            // the mapped copy (one file, the latest generation's)
    FileRecord ftp;               // the remote name of the upload, with what it holds
    bool backup_removed = false;  // the run removed the backup once it was in the archive
    // Why a step of the run that made it failed; "" when it did not fail or did not run.
    std::string upload_error, reserve_error, network_error, mapped_error;
    int page_buffers = -1;  // what a restore of the backup sets (0: the server's); -1: unknown
    // Which archive password locks the archive (ZIP/PassGeneration when it was made); 0:
    // none, or made before the number was kept.
    int archive_password = 0;

    // A generation whose backup is proven (a database) or packed (a folder).
    bool Good() const { return state == kProven || state == kPacked; }
};

// The records file exists but cannot be read, or was cut or changed since the run wrote
// it; its records are never read as fewer records.
class RecordsUnreadable : public IoError {
  public:
    using IoError::IoError;
};

class GenerationRecords {
  public:
    explicit GenerationRecords(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& Path() const { return file_; }

    // Every record. A missing file holds none (Exists tells). Throws RecordsUnreadable
    // when the file exists but cannot be read, or does not end as the run wrote it (its
    // end line counts the records and carries the SHA-256 of what precedes it).
    std::vector<GenerationRecord> ReadAll() const;
    bool Exists() const;
    // The record of the entry's generation, when there is one. Throws RecordsUnreadable.
    std::optional<GenerationRecord> Find(int entry, int number) const;

    // The number of a new run, larger than any before it; stored at once. Throws IoError.
    std::int64_t BeginRun();
    // Stores the record in place of the entry's record of that number. A file holds one
    // generation: other records of the entry that name one of its files (an FTP slot,
    // the mapped copy) lose that file. Throws IoError.
    void Put(const GenerationRecord& record);

  private:
    struct Contents {
        std::int64_t last_sequence = 0;
        std::vector<GenerationRecord> records;
    };
    Contents Load() const;
    void Store(const Contents& contents);

    std::filesystem::path file_;
};

}  // namespace va
