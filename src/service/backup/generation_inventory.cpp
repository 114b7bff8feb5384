/*
 * Builds the inventory of every configured entry's generations, and answers questions about it
 * afterwards. TakeInventory first reads the records, the folder listings and a single FTP listing,
 * all up front. It then walks the entries: each record of an entry's source becomes an
 * InventoryGeneration, and each place that record names is compared on disk by size, modification
 * time and, when asked, SHA-256, or checked against the FTP listing. When records are lost or were
 * never kept, generations are found instead by matching folder names against a template taken from
 * the names of generations 1 and 2, and their files stay unchecked. The Newest, NewestGood and
 * Shortfalls queries only read that finished result, while NewestRecord and RotationSlot work on
 * records alone.
 */
#include "service/backup/generation_inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/config_keys.h"
#include "common/file_digest.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "platform/files.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"

namespace va {

namespace {

// The cap on DbCount applied by ConfiguredEntryPaths, whatever the configuration says.
constexpr int kMaxEntries = 10;

// The numbers in the names of an entry's files: "DATA_" + N + ".Gbk" (and its "_.zip").
// Only generations made before records were kept are found by their names.
class NameTemplate {
  public:
    // The prefix is the longest common start of the two names and the suffix the longest common
    // end, so only the differing number is left between them. For "DATA_1.Gbk" and "DATA_2.Gbk"
    // the prefix is "DATA_" and the suffix ".Gbk".
    NameTemplate(const std::string& first, const std::string& second) {
        std::size_t p = 0;
        while (p < first.size() && p < second.size() && first[p] == second[p]) ++p;
        std::size_t s = 0;
        // Bounding s by what is left after the prefix keeps the suffix from overlapping the prefix
        // when the names differ in a single character.
        while (s < first.size() - p && s < second.size() - p &&
               first[first.size() - 1 - s] == second[second.size() - 1 - s]) {
            ++s;
        }
        prefix_ = first.substr(0, p);
        suffix_ = first.substr(first.size() - s);
    }
    // The number of a name of the template with the extra ending; nothing otherwise.
    std::optional<int> NumberOf(const std::string& name, const std::string& extra) const {
        const std::string tail = suffix_ + extra;
        // At least one character must lie between the prefix and the tail, so digits below is
        // never empty and digits[0] can be read.
        if (name.size() <= prefix_.size() + tail.size() || !name.starts_with(prefix_) ||
            !name.ends_with(tail)) {
            return std::nullopt;
        }
        const std::string digits =
            name.substr(prefix_.size(), name.size() - prefix_.size() - tail.size());
        // At most nine digits keeps std::stoi within int range, and a leading zero is refused so
        // "DATA_01.Gbk" is not taken for generation 1. "DATA_12.Gbk_.zip" with extra "_.zip"
        // yields 12.
        if (digits.size() > 9 || digits[0] == '0' ||
            !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
            return std::nullopt;
        }
        return std::stoi(digits);
    }

  private:
    std::string prefix_, suffix_;
};

// A file of a generation without a record: there or not.
PlacedFile LookUnrecorded(Place place, const std::string& path) {
    // When the size is negative, bytes stays below zero and condition keeps its default kMissing;
    // callers drop such files by their size.
    PlacedFile f;
    f.place = place;
    f.path = path;
    f.bytes = FileSizeOf(path);
    if (f.bytes >= 0) {
        f.condition = Condition::kUnrecorded;
        f.modified = FileModifiedTime(path).value_or(DateTime());
    }
    return f;
}

// What is at path now, against what the record says it holds.
PlacedFile Look(Place place, const FileRecord& recorded, bool sha256) {
    PlacedFile f;
    f.place = place;
    f.path = recorded.path;
    f.recorded = recorded;
    struct stat info {};
    if (::stat(recorded.path.c_str(), &info) != 0) {
        // Only "not there" counts as missing. Any other stat failure, such as a denied permission,
        // is unreadable, which Present still counts as possibly holding the file.
        if (errno == ENOENT || errno == ENOTDIR) {
            f.condition = Condition::kMissing;
        } else {
            f.condition = Condition::kUnreadable;
            f.note = std::string("cannot look at it: ") + std::strerror(errno);
        }
        return f;
    }
    if (!S_ISREG(info.st_mode)) {
        f.condition = Condition::kForeign;
        f.note = "not a file";
        return f;
    }
    f.bytes = std::int64_t(info.st_size);
    f.modified = FileModifiedTime(recorded.path).value_or(DateTime());
    // Foreign is the default from here on, and each branch below either keeps it with a note or
    // sets another condition.
    f.condition = Condition::kForeign;
    if (f.bytes != recorded.bytes) {
        f.note = std::to_string(f.bytes) + " bytes instead of " + std::to_string(recorded.bytes);
    } else if (recorded.modified != DateTime() && f.modified != recorded.modified) {
        f.note = "changed since its run (modified " + FormatDateTime(f.modified) + ", recorded " +
                 FormatDateTime(recorded.modified) + ")";
    } else if (sha256) {
        const std::string digest = FileSha256(recorded.path);
        // An empty digest is taken as a failure to read the file.
        if (digest.empty()) {
            f.condition = Condition::kUnreadable;
            f.note = "cannot read it";
        } else if (digest != recorded.sha256) {
            f.note = "its SHA-256 differs";
        } else {
            f.condition = Condition::kMatches;
        }
    } else {
        f.condition = Condition::kMatches;
    }
    return f;
}

// The FTP server as far as the records' remote names go.
struct FtpView {
    std::optional<std::set<std::string>> names;  // nothing: the listing failed
    // The client's reason for a failed listing, repeated in each FTP file's note.
    std::string error;
    std::function<std::int64_t(const std::string&)> size;  // -1: the server does not tell
};

// Every file its record names, each looked at.
std::vector<PlacedFile> RecordedFiles(const GenerationRecord& r, const InventoryOptions& options,
                                      const FtpView* ftp) {
    // Files are added in the order archive, backup, reserve, network, mapped, FTP, and only for
    // places the record fills.
    std::vector<PlacedFile> files;
    if (r.archive.Present()) {
        files.push_back(Look(Place::kArchive, r.archive, options.sha256));
    } else if (!r.archive_error.empty() && r.backup.Present()) {
        // An archive beside the backup is an earlier run's: this one made none.
        PlacedFile stale = LookUnrecorded(Place::kArchive, ZipArchiveName(r.backup.path));
        // The stale archive is listed only when it actually exists; it has no recorded file, so
        // Shortfalls skips it.
        if (stale.bytes >= 0) {
            stale.condition = Condition::kForeign;
            stale.note = "its run made no archive (" + r.archive_error + ")";
            files.push_back(stale);
        }
    }
    // A backup removed after the run, or recorded with a negative size, is not looked for.
    if (r.backup.Present() && !r.backup_removed && r.backup.bytes >= 0) {
        files.push_back(Look(Place::kBackup, r.backup, options.sha256));
    }
    const std::pair<Place, const FileRecord*> copies[] = {
        {Place::kReserve, &r.reserve}, {Place::kNetwork, &r.network}, {Place::kMapped, &r.mapped}};
    for (const auto& [place, copy] : copies) {
        if (copy->Present()) files.push_back(Look(place, *copy, options.sha256));
    }
    if (r.ftp.Present()) {
        PlacedFile f;
        f.place = Place::kFtp;
        f.path = r.ftp.path;
        f.recorded = r.ftp;
        // A null view means FTP was not asked for or is switched off. In that case looked is
        // false, and Shortfalls does not report the file.
        if (!ftp) {
            f.condition = Condition::kUnreadable;
            f.looked = false;
        } else if (!ftp->names) {
            f.condition = Condition::kUnreadable;
            f.note = "the listing failed: " + ftp->error;
        } else if (ftp->names->count(r.ftp.path) == 0) {
            f.condition = Condition::kMissing;
        } else {
            // The size is -1 when the server does not tell it or the FTP time is spent; the file
            // then counts as matching on its name alone.
            f.bytes = ftp->size(r.ftp.path);
            f.condition = Condition::kMatches;
            if (f.bytes >= 0 && f.bytes != r.ftp.bytes) {
                f.condition = Condition::kForeign;
                f.note =
                    std::to_string(f.bytes) + " bytes instead of " + std::to_string(r.ftp.bytes);
            }
        }
        files.push_back(f);
    }
    return files;
}

// The generations of an entry that no record names, found by their names in the backup
// and reserve folders.
std::vector<InventoryGeneration> UnrecordedGenerations(
    const std::vector<std::string>& entry_paths, int entry, const std::string& backup_path,
    const std::string& reserve, const std::optional<std::set<std::string>>& backup_names,
    const std::optional<std::set<std::string>>& reserve_names, int archive_count) {
    // entry counts from 1, while entry_paths counts from 0.
    const bool folder = IsFolderEntry(entry_paths[std::size_t(entry - 1)]);
    auto name_of = [&](int n) { return EntryTargetName(entry_paths, backup_path, entry, n); };
    const NameTemplate names(FileNamePart(name_of(1)), FileNamePart(name_of(2)));
    std::set<int> numbers;
    for (const auto* listing : {&backup_names, &reserve_names}) {
        // A folder whose listing failed is treated as empty here; its error was already recorded.
        for (const std::string& name : listing->value_or(std::set<std::string>{})) {
            for (const char* extra : {"", "_.zip"}) {
                std::optional<int> n = names.NumberOf(name, extra);
                // A set merges a number found in both folders or under both endings. Only numbers
                // within 1..archive_count are kept.
                if (n && *n <= archive_count) numbers.insert(*n);
            }
        }
    }
    std::vector<InventoryGeneration> generations;
    for (int n : numbers) {
        const std::string target = name_of(n);
        InventoryGeneration g;
        g.number = n;
        // The archive is always looked for; a folder entry has no backup or reserve file of its
        // own.
        g.files.push_back(LookUnrecorded(Place::kArchive, ZipArchiveName(target)));
        if (!folder) {
            g.files.push_back(LookUnrecorded(Place::kBackup, target));
            // The reserve is looked at only when its listing was read, which also means the
            // reserve is on.
            if (reserve_names) {
                g.files.push_back(
                    LookUnrecorded(Place::kReserve, JoinPath(reserve, FileNamePart(target))));
            }
        }
        // Files that are not there are dropped, so every kept file is kUnrecorded.
        std::erase_if(g.files, [](const PlacedFile& f) { return f.bytes < 0; });
        generations.push_back(std::move(g));
    }
    return generations;
}

}  // namespace

// The closing "file" is reached only for a value outside the enum.
const char* PlaceName(Place place) {
    switch (place) {
        case Place::kBackup:
            return "backup";
        case Place::kArchive:
            return "archive";
        case Place::kReserve:
            return "reserve copy";
        case Place::kNetwork:
            return "network copy";
        case Place::kMapped:
            return "mapped copy";
        case Place::kFtp:
            return "FTP copy";
    }
    return "file";
}

const char* ConditionWord(Condition condition) {
    switch (condition) {
        case Condition::kMatches:
            return "matches its record";
        case Condition::kMissing:
            return "missing";
        case Condition::kForeign:
            return "not this generation's file";
        case Condition::kUnreadable:
            return "unreadable";
        case Condition::kUnrecorded:
            return "unchecked";
    }
    return "unknown";
}

bool HoldsArchive(const PlacedFile& file, const std::optional<GenerationRecord>& record) {
    if (file.place == Place::kArchive) return true;
    // A copy is matched by digest, so an archive recorded without a SHA-256 makes every copy count
    // as not holding it.
    return record && record->archive.Present() && !record->archive.sha256.empty() &&
           file.recorded.Present() && file.recorded.sha256 == record->archive.sha256;
}

const PlacedFile* InventoryGeneration::File(Place place) const {
    for (const PlacedFile& f : files) {
        if (f.place == place) return &f;
    }
    return nullptr;
}

bool InventoryGeneration::Present() const {
    return std::any_of(files.begin(), files.end(), [](const PlacedFile& f) {
        // Missing and foreign files do not count, but an unreadable place does, because it may
        // still hold the file.
        return f.Usable() || f.condition == Condition::kUnreadable;
    });
}

std::vector<std::string> FailedSteps(const GenerationRecord& r) {
    std::vector<std::string> out;
    if (!r.restore_error.empty())
        out.push_back("its test restore failed (" + r.restore_error + ")");
    // The restore failure comes first; the other steps follow in this fixed order, each flattened
    // to one line.
    const std::pair<const char*, const std::string*> failed[] = {
        {"its archive could not be made", &r.archive_error},
        {"its upload failed", &r.upload_error},
        {"its reserve copy failed", &r.reserve_error},
        {"its network copy failed", &r.network_error},
        {"its mapped copy failed", &r.mapped_error}};
    for (const auto& [what, error] : failed) {
        if (error->empty()) continue;
        std::string one_line = *error;
        std::replace(one_line.begin(), one_line.end(), '\n', ' ');
        out.push_back(std::string(what) + " (" + one_line + ")");
    }
    return out;
}

std::vector<std::string> InventoryGeneration::Shortfalls() const {
    std::vector<std::string> out;
    // A generation without a record reports no shortfalls, since there is nothing to measure its
    // files against.
    if (!record) return out;
    out = FailedSteps(*record);
    for (const PlacedFile& f : files) {
        // Usable files, files the record never named (such as a stale archive) and places that
        // were not looked at are skipped.
        if (f.Usable() || !f.recorded.Present() || !f.looked) continue;
        // The mapped copy is one file: a later generation's copy replaces it.
        if (f.place == Place::kMapped && f.condition == Condition::kForeign) continue;
        // Yields texts such as "its reserve copy /r/DATA_2.Gbk is missing".
        out.push_back("its " + std::string(PlaceName(f.place)) + " " + f.path + " is " +
                      ConditionWord(f.condition) + (f.note.empty() ? "" : " (" + f.note + ")"));
    }
    return out;
}

const InventoryGeneration* EntryInventory::Newest() const {
    const InventoryGeneration* newest = nullptr;
    for (const InventoryGeneration& g : generations) {
        // The newest generation is chosen by the record's run sequence, not by its number. With
        // the strict comparison, a tie keeps the lower-numbered generation.
        if (g.record && (!newest || g.record->sequence > newest->record->sequence)) newest = &g;
    }
    return newest;
}

const InventoryGeneration* EntryInventory::NewestGood() const {
    const InventoryGeneration* newest = nullptr;
    for (const InventoryGeneration& g : generations) {
        // Proven implies a record, so newest->record can be dereferenced.
        if (g.Proven() && g.Present() &&
            (!newest || g.record->sequence > newest->record->sequence)) {
            newest = &g;
        }
    }
    return newest;
}

const InventoryGeneration* EntryInventory::NewestUnrecorded() const {
    const InventoryGeneration* best = nullptr;
    DateTime best_time;
    for (const InventoryGeneration& g : generations) {
        if (g.record) continue;
        for (const PlacedFile& f : g.files) {
            // Generations are compared by their newest usable file's modification time, because
            // unrecorded generations have no sequence.
            if (f.Usable() && (!best || f.modified > best_time)) {
                best = &g;
                best_time = f.modified;
            }
        }
    }
    return best;
}

const InventoryGeneration* EntryInventory::Number(int number) const {
    for (const InventoryGeneration& g : generations) {
        if (g.number == number) return &g;
    }
    return nullptr;
}

const EntryInventory* Inventory::Entry(const std::string& number_or_path) const {
    for (const EntryInventory& e : entries) {
        // The entry may be given as its index in text ("2") or as its exact path; the first match
        // wins.
        if (std::to_string(e.index) == number_or_path || e.path == number_or_path) return &e;
    }
    return nullptr;
}

std::optional<GenerationRecord> NewestRecord(const std::vector<GenerationRecord>& records,
                                             int entry, const std::string& source, bool good_only) {
    std::optional<GenerationRecord> newest;
    for (const GenerationRecord& r : records) {
        // The source must match as well as the entry number, so records made before the entry's
        // path changed are passed over.
        if (r.entry == entry && r.source == source && (!good_only || r.Good()) &&
            (!newest || r.sequence > newest->sequence)) {
            newest = r;
        }
    }
    return newest;
}

int RotationSlot(const std::vector<GenerationRecord>& records, int current, int archive_count) {
    // With a single slot the rotation is always 1.
    if (archive_count <= 1) return 1;
    std::map<int, std::int64_t> age;  // the newest run that wrote the number
    for (const GenerationRecord& r : records) {
        if (r.number >= 1 && r.number <= archive_count) {
            // operator[] starts an unseen number at 0, so a slot no record wrote is older than any
            // written one.
            age[r.number] = std::max(age[r.number], r.sequence);
        }
    }
    int best = 0;
    for (int step = 1; step <= archive_count; ++step) {
        // Candidates start just after current and wrap around. With archive_count 3 and current 2
        // they run 3, 1, 2, and ages {1:5, 2:7, 3:6} give 1. Without records every age is 0, so 3
        // wins as the first candidate.
        const int n = (current - 1 + step) % archive_count + 1;
        if (best == 0 || age[n] < age[best]) best = n;
    }
    return best;
}

std::vector<std::string> ConfiguredEntryPaths(const Config& c) {
    // A DbCount of zero or below still yields one entry, through the max below.
    const int count = std::min(c.Integer("Datas", "DbCount"), kMaxEntries);
    std::vector<std::string> entry_paths;
    for (int i = 1; i <= std::max(count, 1); ++i) {
        // Empty paths are kept so that each position matches its DataPath number; TakeInventory
        // skips them.
        entry_paths.push_back(c.Text("Datas", DataPathKey(i)));
    }
    return entry_paths;
}

Inventory TakeInventory(const Config& c, const GenerationRecords& records,
                        const InventoryOptions& options) {
    Inventory inv;
    std::vector<GenerationRecord> recorded;
    try {
        recorded = records.ReadAll();
        // Reading a missing file returns no records without throwing, so a missing file is told
        // apart here.
        if (!records.Exists()) {
            // A run of this version keeps records before it says how it ended.
            if (!c.Text("General", "LastRunResult").empty()) {
                inv.records_lost = true;
                inv.unreadable.push_back("the generation records " + records.Path().string() +
                                         " are missing, though runs have kept them");
            } else {
                inv.before_records = true;
            }
        }
    } catch (const IoError& e) {
        // Any read or damage error leaves recorded empty and switches the inventory to finding
        // generations by their names.
        inv.records_lost = true;
        inv.unreadable.push_back(e.what());
    }

    const int archive_count = std::max(1, c.Integer("General", "ArchiveCount"));
    const std::string backup_path = c.Text("Datas", "BackupPath");
    const std::string reserve = c.Text("Datas", "ReserveBackupPath");
    const bool reserve_on = !reserve.empty() && reserve != "DISABLED";
    const std::vector<std::string> entry_paths = ConfiguredEntryPaths(c);

    // Without records the generations are found by their names in the folders.
    const bool by_names = inv.records_lost || inv.before_records;
    std::optional<std::set<std::string>> backup_names, reserve_names;
    // A single error string serves both folders; each failure is copied out right after it occurs.
    std::string error;
    if (by_names) {
        backup_names = FolderNames(backup_path, &error);
        if (!backup_names) inv.unreadable.push_back(error);
        if (reserve_on) {
            reserve_names = FolderNames(reserve, &error);
            if (!reserve_names) inv.unreadable.push_back(error);
        }
    }

    FtpView ftp;
    const bool ftp_on = options.ftp && c.Switch("FTP", "FTPActive");
    // Each call waits half the time at most, and none starts once the time is up.
    const auto wait = std::max(options.ftp_wait / 2, std::chrono::seconds(1));
    // With ftp_wait at 60 s each call may take 30 s, and the first timeout is further capped at 20
    // s. With ftp_wait at 1 s both are 1 s.
    FtpClient client(FtpTimeouts{std::min(wait, std::chrono::seconds(20)), wait});
    const FtpSettings ftp_settings = ReadFtpSettings(c);
    const auto ftp_deadline = std::chrono::steady_clock::now() + options.ftp_wait;
    // The lambda holds client and the deadline by reference, so it may be called only while this
    // function runs.
    ftp.size = [&](const std::string& remote) -> std::int64_t {
        if (std::chrono::steady_clock::now() >= ftp_deadline) return -1;
        return client.RemoteSize(ftp_settings, remote);
    };
    // The listing is fetched once and serves every entry's FTP files.
    if (ftp_on) {
        if (std::optional<std::vector<std::string>> listing =
                client.List(ftp_settings, &ftp.error)) {
            ftp.names = std::set<std::string>(listing->begin(), listing->end());
        } else {
            inv.ftp_error = ftp.error;
        }
    }

    for (int i = 1; i <= int(entry_paths.size()); ++i) {
        EntryInventory e;
        e.index = i;
        e.path = entry_paths[std::size_t(i - 1)];
        // An unused entry gets no EntryInventory, but later entries keep their own index.
        if (e.path.empty()) continue;
        e.folder = IsFolderEntry(e.path);
        for (const GenerationRecord& r : recorded) {
            if (r.entry != i || r.source != e.path) continue;
            InventoryGeneration g;
            g.number = r.number;
            g.record = r;
            g.files = RecordedFiles(r, options, ftp_on ? &ftp : nullptr);
            e.generations.push_back(std::move(g));
        }
        // Found by names, the generations replace any taken from records.
        if (by_names) {
            e.generations = UnrecordedGenerations(entry_paths, i, backup_path, reserve,
                                                  backup_names, reserve_names, archive_count);
        }
        // The generations are sorted so that they are ordered by number, as EntryInventory's field
        // promises.
        std::sort(e.generations.begin(), e.generations.end(),
                  [](const InventoryGeneration& a, const InventoryGeneration& b) {
                      return a.number < b.number;
                  });
        inv.entries.push_back(std::move(e));
    }
    return inv;
}

}  // namespace va
