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

namespace va {

// One file of a generation: where it is, its size and SHA-256 when it was made.
struct FileRecord {
    std::string path;  // "" when the generation has no such file
    std::int64_t bytes = -1;
    std::string sha256;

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
    std::string restore_error;  // why the test restore failed
    FileRecord backup;          // the .Gbk
    FileRecord archive;         // the zip archive, when this run made one
    std::string archive_error;  // why this run made no archive
    FileRecord reserve;         // the copy in the reserve folder
    FileRecord ftp;             // the remote name of the upload, with what it holds
    int page_buffers = -1;      // what a restore of the backup sets (0: the server's); -1: unknown

    // A generation whose backup is proven (a database) or packed (a folder).
    bool Good() const { return state == kProven || state == kPacked; }
};

class GenerationRecords {
  public:
    explicit GenerationRecords(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& Path() const { return file_; }

    // Every record. A missing file holds none. Throws IoError when the file exists but
    // cannot be read.
    std::vector<GenerationRecord> ReadAll() const;
    // The record of the entry's generation, when there is one.
    std::optional<GenerationRecord> Find(int entry, int number) const;
    // The good generation of the entry that the latest run made; nothing when none is.
    std::optional<GenerationRecord> NewestGood(int entry) const;

    // The number of a new run, larger than any before it; stored at once. Throws IoError.
    std::int64_t BeginRun();
    // Stores the record in place of the entry's record of that number. A remote name
    // on FTP holds one generation: other records of the entry lose it. Throws IoError.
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
