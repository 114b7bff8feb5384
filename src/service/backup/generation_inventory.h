// The generation inventory: which generations of each configured entry exist, in which
// places (the local backup, the archive, the reserve, network and mapped copies, the FTP
// slot), and whether each file there is the one its record names. It is the only code
// that answers "which is the newest good generation of entry N"; STATUS, RESTORE, CHECK,
// the metrics and the run's summary all ask it. Files are named from the records, never
// worked out again, except for generations made before records were kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/date_time.h"
#include "service/backup/generation_records.h"

namespace va {

// Where a file of a generation may be.
enum class Place { kBackup, kArchive, kReserve, kNetwork, kMapped, kFtp };

// "backup", "archive", "reserve copy", "network copy", "mapped copy" or "FTP copy".
const char* PlaceName(Place place);

// What a place holds of a generation.
enum class Condition {
    kMatches,     // the file its record names: same size and modification time (and
                  // SHA-256 when asked)
    kMissing,     // no file
    kForeign,     // a file, but not this generation's (the note says what differs)
    kUnreadable,  // the place cannot be looked at (the note says why)
    kUnrecorded,  // a file of a generation made before records were kept: unchecked
};

// "matches its record", "missing", "not this generation's file", "unreadable", "unchecked".
const char* ConditionWord(Condition condition);

struct PlacedFile {
    Place place = Place::kBackup;
    std::string path;     // the local path, or the remote name on FTP
    FileRecord recorded;  // what the record says the file holds
    Condition condition = Condition::kMissing;
    std::int64_t bytes = -1;  // what is there now; -1: nothing (or not known)
    DateTime modified;
    std::string note;
    bool looked = true;  // false: the place was not looked at (FTP, unless asked)

    // It may be restored from: it matches its record, or there is no record to check.
    bool Usable() const {
        return condition == Condition::kMatches || condition == Condition::kUnrecorded;
    }
};

// Whether the file is the generation's zip archive: the archive itself, or a copy or an
// upload whose record holds the archive's digest (ZIP/ArchiveCopies, an upload of the
// archive). record: the generation's, when it has one.
bool HoldsArchive(const PlacedFile& file, const std::optional<GenerationRecord>& record);

struct InventoryGeneration {
    int number = 0;
    std::optional<GenerationRecord> record;  // none: made before records were kept
    std::vector<PlacedFile> files;           // archive, backup, reserve, network, mapped, FTP

    const PlacedFile* File(Place place) const;
    bool Proven() const { return record && record->Good(); }
    // At least one place holds a usable file of it, or may: a place that could not be
    // looked at is not taken for empty.
    bool Present() const;
    // What the generation lacks: a place its run failed to fill, or a file that is not
    // what its record names; one text per fault, empty when it has all it should.
    std::vector<std::string> Shortfalls() const;
};

struct EntryInventory {
    int index = 0;
    std::string path;
    bool folder = false;
    std::vector<InventoryGeneration> generations;  // by number

    // The generation the latest run that recorded one made; nothing when none did.
    const InventoryGeneration* Newest() const;
    // The newest generation that is proven (a folder's: packed) and present in at least
    // one place; nothing when none is.
    const InventoryGeneration* NewestGood() const;
    // Of generations made before records were kept, the one with the newest file.
    const InventoryGeneration* NewestUnrecorded() const;
    const InventoryGeneration* Number(int number) const;
};

struct InventoryOptions {
    bool sha256 = false;  // also compare every local file's SHA-256 with its record
    bool ftp = false;     // also look at the FTP server (when FTP/FTPActive is on)
    // How long the whole look at the FTP server may take, about; a server that does not
    // answer within it leaves its files not looked at.
    std::chrono::seconds ftp_wait{60};
};

struct Inventory {
    std::vector<EntryInventory> entries;  // the configured entries, in order
    // What could not be read, and why (the records, a folder, the FTP listing).
    std::vector<std::string> unreadable;
    // The records cannot be trusted: unreadable, damaged, or gone after runs had kept
    // them. Generations are then told from the files alone, unchecked.
    bool records_lost = false;
    // No run of this installation has kept records yet.
    bool before_records = false;
    std::string ftp_error;  // why the FTP server could not be looked at

    // The entry named by its number or its path; nothing when none is.
    const EntryInventory* Entry(const std::string& number_or_path) const;
};

// Looks at the configured entries (DbCount, at most 10) and the generations their records
// name, with every file in every place. Only reads.
// The entries' paths a run takes, entry 1 first: DataPath01 up to DbCount (at least one);
// an empty one is an unused entry.
std::vector<std::string> ConfiguredEntryPaths(const Config& config);

Inventory TakeInventory(const Config& config, const GenerationRecords& records,
                        const InventoryOptions& options = {});

// The steps of the run that made the record that failed, one text each ("its upload
// failed (...)"); empty when none did.
std::vector<std::string> FailedSteps(const GenerationRecord& record);

// The newest record of the entry's source (good ones only when asked); nothing when none.
// The one rule of "newest" over records, for readers that need no files.
std::optional<GenerationRecord> NewestRecord(const std::vector<GenerationRecord>& records,
                                             int entry, const std::string& source, bool good_only);

// The number the next run writes: of 1..archive_count, the one that holds the oldest
// generation by the records (one that holds none first); ties go to the first after
// current, so that without records the numbers go round as before.
int RotationSlot(const std::vector<GenerationRecord>& records, int current, int archive_count);

}  // namespace va
