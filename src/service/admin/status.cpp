#include "service/admin/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "common/config_keys.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "common/text_encoding.h"
#include "platform/files.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"

namespace va {

namespace {

// A stored time more than this after now was written by a clock that has been set back.
constexpr std::chrono::minutes kClockTolerance(5);
constexpr std::chrono::hours kFreshFor(48);

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower((unsigned char)c));
    return text;
}

// The names in a folder; nothing, with the reason in *error, when it cannot be read.
std::optional<std::set<std::string>> FolderNames(const std::string& folder, std::string* error) {
    std::error_code ec;
    std::set<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    if (ec) {
        *error = "cannot read the folder " + folder + ": " + ec.message();
        return std::nullopt;
    }
    return names;
}

FileState StateOf(const std::string& path) {
    FileState state{path, FileSizeOf(path), DateTime(), ""};
    if (state.bytes >= 0) state.modified = FileModifiedTime(path).value_or(DateTime());
    return state;
}

// The numbers in the names of an entry's files: "DATA_" + N + ".Gbk" (and its "_.zip").
class NameTemplate {
  public:
    NameTemplate(const std::string& first, const std::string& second) {
        std::size_t p = 0;
        while (p < first.size() && p < second.size() && first[p] == second[p]) ++p;
        std::size_t s = 0;
        while (s < first.size() - p && s < second.size() - p &&
               first[first.size() - 1 - s] == second[second.size() - 1 - s]) {
            ++s;
        }
        prefix_ = first.substr(0, p);
        suffix_ = first.substr(first.size() - s);
    }
    // The number of a name of the template with the extra ending; nothing otherwise.
    std::optional<int> NumberOf(const std::string& name, const std::string& extra = "") const {
        const std::string tail = suffix_ + extra;
        if (name.size() <= prefix_.size() + tail.size() || !name.starts_with(prefix_) ||
            !name.ends_with(tail)) {
            return std::nullopt;
        }
        const std::string digits =
            name.substr(prefix_.size(), name.size() - prefix_.size() - tail.size());
        if (digits.size() > 9 || digits[0] == '0' ||
            !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
            return std::nullopt;
        }
        return std::stoi(digits);
    }

  private:
    std::string prefix_, suffix_;
};

std::optional<DateTime> NextRun(const Config& c, const DateTime& now) {
    std::vector<TimeOfDay> times = {c.ReadTime("General", "Time1", TimeOfDay())};
    if (c.ReadBool("General", "Archive2", false)) {
        times.push_back(c.ReadTime("General", "Time2", TimeOfDay()));
    }
    std::optional<DateTime> next;
    for (const TimeOfDay& t : times) {
        DateTime at = now.DatePart() + std::chrono::seconds(t.Hour() * 3600 + t.Minute() * 60);
        if (at <= now - std::chrono::seconds(now.Second())) at = at + std::chrono::hours(24);
        if (!next || at < *next) next = at;
    }
    return next;
}

NBackupState NBackupOf(const Config& c) {
    const NBackupSettings s = ReadNBSettings(c);
    NBackupState state{s.nb_active == 1, s.nb_path, "",        s.m_count,
                       s.w_count,        s.d_count, s.h_count, {}};
    if (!state.active) return state;
    std::optional<std::set<std::string>> names = FolderNames(s.nb_path, &state.error);
    for (const std::string& name : names.value_or(std::set<std::string>{})) {
        if (!name.starts_with("NB_") || !name.ends_with(".nbk")) continue;
        state.files.emplace_back(name, int(std::count(name.begin(), name.end(), '_')) - 1);
    }
    return state;
}

// Says what is wrong with a file against what its record says it held.
void NoteAgainst(FileState& file, const FileRecord& recorded, const std::string& absent_reason) {
    if (file.bytes < 0) return;
    if (!recorded.Present()) {
        if (!absent_reason.empty()) file.note = absent_reason;
    } else if (recorded.bytes != file.bytes) {
        file.note = "does not match its record (" + std::to_string(recorded.bytes) + " bytes)";
    }
}

bool ClockSkew(const DateTime& stored, const DateTime& now) {
    return stored != DateTime() && stored > now + kClockTolerance;
}

// The entry's state from its records and the last run (see the README's exit statuses).
void Judge(EntryState& e, const StatusReport& r, bool zip_on) {
    auto set = [&](Health h, std::string why) {
        e.health = h;
        e.reason = std::move(why);
    };
    const bool any_record = std::any_of(e.generations.begin(), e.generations.end(),
                                        [](const GenerationState& g) { return bool(g.record); });
    if (!any_record) {
        const bool recent = r.hours_since_backup && *r.hours_since_backup < kFreshFor.count();
        if (recent && e.fresh_in_last_run) {
            set(Health::kWarning,
                "its backups were made before generation records were kept; the next run "
                "records them");
        } else {
            set(Health::kCritical, r.last_backup == DateTime()
                                       ? std::string("no backup of it has been made yet")
                                       : std::string("no good backup of it within 48 h"));
        }
        return;
    }
    if (!e.newest) return set(Health::kCritical, "no generation of it is proven");
    const GenerationRecord& g = *e.newest;
    const std::string name =
        "generation " + std::to_string(g.number) + " of " + FormatDateTime(g.run_started);
    if (ClockSkew(g.run_started, r.now)) {
        return set(Health::kUnknown, "clock skew: its newest " + name +
                                         " is later than now (was the clock set back?)");
    }
    if (r.now - g.run_started >= kFreshFor) {
        return set(Health::kCritical, "no good backup of it within 48 h; the newest is " + name);
    }
    if (zip_on && !e.folder && !g.archive.Present()) {
        return set(Health::kWarning, "the archive of its newest " + name + " could not be made (" +
                                         g.archive_error + "); its backup is proven");
    }
    if (!e.fresh_in_last_run) {
        return set(Health::kWarning,
                   "the last run made no fresh backup of it; the newest good is " + name);
    }
    const FileRecord& main = zip_on || e.folder ? g.archive : g.backup;
    const std::int64_t bytes = FileSizeOf(main.path);
    if (bytes != main.bytes) {
        return set(Health::kWarning, main.path + (bytes < 0 ? " is missing" : " was changed") +
                                         " since the run that made it");
    }
    set(Health::kOk, "");
}

int Rank(Health h) {
    switch (h) {
        case Health::kOk:
            return 0;
        case Health::kWarning:
            return 1;
        case Health::kUnknown:
            return 2;
        case Health::kCritical:
            return 3;
    }
    return 2;
}

std::string Quoted(std::string_view raw) {
    const std::string text = ToUtf8(raw);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if ((unsigned char)c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string Stamp(const DateTime& t) { return t == DateTime() ? "never" : FormatDateTime(t); }
std::string JsonTime(const DateTime& t) {
    return t == DateTime() ? "null" : Quoted(FormatIso8601(t));
}

std::string JsonFile(const FileState& f) {
    if (f.bytes < 0) return "null";
    return "{\"path\":" + Quoted(f.path) + ",\"bytes\":" + std::to_string(f.bytes) +
           ",\"modified\":" + JsonTime(f.modified) +
           ",\"note\":" + (f.note.empty() ? "null" : Quoted(f.note)) + "}";
}

std::string FileLine(const char* what, const FileState& f) {
    if (f.bytes < 0) return "";
    return std::string("      ") + what + f.path + "  " + std::to_string(f.bytes) + " bytes  " +
           FormatDateTime(f.modified) + (f.note.empty() ? "" : "  (" + f.note + ")") + "\n";
}

}  // namespace

const char* HealthWord(Health health) {
    switch (health) {
        case Health::kOk:
            return "OK";
        case Health::kWarning:
            return "WARNING";
        case Health::kCritical:
            return "CRITICAL";
        case Health::kUnknown:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

std::vector<EntryState> LocalEntries(const Config& c, const GenerationRecords& records,
                                     std::vector<std::string>* unreadable) {
    std::vector<GenerationRecord> recorded;
    try {
        recorded = records.ReadAll();
    } catch (const IoError& e) {
        if (unreadable) unreadable->push_back(e.what());
    }
    const int archive_count = std::max(1, c.ReadInteger("General", "ArchiveCount", 1));
    const std::string backup_path = c.ReadString("Datas", "BackupPath", "");
    const std::string reserve = c.ReadString("Datas", "ReserveBackupPath", "");
    const bool reserve_on = !reserve.empty() && reserve != "DISABLED";
    std::string error;
    std::optional<std::set<std::string>> backup_names = FolderNames(backup_path, &error);
    if (!backup_names && unreadable) unreadable->push_back(error);
    std::optional<std::set<std::string>> reserve_names;
    if (reserve_on) {
        reserve_names = FolderNames(reserve, &error);
        if (!reserve_names && unreadable) unreadable->push_back(error);
    }
    const int count = std::min(c.ReadInteger("Datas", "DbCount", 0), 10);
    std::vector<EntryState> entries;
    std::set<std::string> taken;
    for (int i = 1; i <= std::max(count, 1); ++i) {
        EntryState e;
        e.index = i;
        e.path = c.ReadString("Datas", DataPathKey(i), "");
        if (e.path.empty()) continue;
        e.folder = IsFolderEntry(e.path);
        auto plain_name = [&](int n) {
            return e.folder ? FolderTargetName(e.path, backup_path, n)
                            : DatabaseTargetName(e.path, backup_path, n);
        };
        // The run gives an entry whose name an earlier entry took its number (see the run).
        const bool renamed = taken.count(Lower(plain_name(1))) != 0;
        taken.insert(Lower(renamed ? WithEntryNumber(plain_name(1), i) : plain_name(1)));
        auto name_of = [&](int n) {
            return renamed ? WithEntryNumber(plain_name(n), i) : plain_name(n);
        };

        // The generations of which a file or a record exists: found in one listing of
        // each folder, whatever ArchiveCount says.
        const NameTemplate names(FileNamePart(name_of(1)), FileNamePart(name_of(2)));
        std::set<int> numbers;
        for (const auto* listing : {&backup_names, &reserve_names}) {
            for (const std::string& name : listing->value_or(std::set<std::string>{})) {
                for (const char* extra : {"", "_.zip"}) {
                    std::optional<int> n = names.NumberOf(name, extra);
                    if (n && *n <= archive_count) numbers.insert(*n);
                }
            }
        }
        std::map<int, GenerationRecord> by_number;
        for (const GenerationRecord& rec : recorded) {
            if (rec.entry != i || rec.source != e.path || rec.number > archive_count) continue;
            const std::string target = name_of(rec.number);
            const bool ours =
                e.folder ? rec.archive.path == ZipArchiveName(target) || !rec.archive.Present()
                         : rec.backup.path == target;
            if (!ours) continue;
            by_number[rec.number] = rec;
            numbers.insert(rec.number);
            if (rec.Good() && (!e.newest || rec.sequence > e.newest->sequence)) e.newest = rec;
        }
        if (e.newest) e.newest_good = e.newest->number;
        for (int n : numbers) {
            const std::string target = name_of(n);
            // Every file has its path; only those found have a size.
            GenerationState g{n, {}, {}, {}, std::nullopt};
            g.archive.path = ZipArchiveName(target);
            if (!e.folder) g.backup.path = target;
            if (!e.folder && reserve_on) g.reserve.path = JoinPath(reserve, FileNamePart(target));
            for (FileState* f : {&g.backup, &g.archive, &g.reserve}) {
                const auto& listing = f == &g.reserve ? reserve_names : backup_names;
                if (!f->path.empty() && listing && listing->count(FileNamePart(f->path))) {
                    *f = StateOf(f->path);
                }
            }
            auto rec = by_number.find(n);
            if (rec != by_number.end()) {
                g.record = rec->second;
                const GenerationRecord& r = rec->second;
                NoteAgainst(g.backup, r.Good() ? r.backup : FileRecord{}, "");
                NoteAgainst(g.archive, r.archive,
                            r.archive_error.empty()
                                ? ""
                                : "not of this generation: its run made no archive (" +
                                      r.archive_error + ")");
                NoteAgainst(g.reserve, r.reserve, "");
            }
            e.generations.push_back(std::move(g));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

StatusReport GatherStatus(const Config& c, const GenerationRecords& records, const DateTime& now) {
    StatusReport r;
    r.now = now;
    {
        UniqueFd settings(::open(c.Path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!settings.Valid()) {
            r.unreadable.push_back("cannot read the settings " + c.Path().string() + ": " +
                                   std::strerror(errno));
            r.health = Health::kUnknown;
            r.summary = r.unreadable.front();
            return r;
        }
    }
    r.client_name = c.ReadString("General", "ClientName", "");
    const int archive_count = std::max(1, c.ReadInteger("General", "ArchiveCount", 1));
    r.next_number = c.ReadInteger("General", "CurrentArchiveNumber", 1);
    if (r.next_number < 1 || r.next_number > archive_count) r.next_number = 1;
    r.last_backup = c.ReadDateTime("General", "LastBackupTime", DateTime());
    r.last_run = ReadLastRun(c);
    r.next_run = NextRun(c, now);
    if (ClockSkew(r.last_backup, now)) {
        r.clock_skew = true;
    } else if (r.last_backup != DateTime()) {
        r.hours_since_backup = double((now - r.last_backup).count()) / 3600.0;
    }
    r.alarm = r.clock_skew                   ? "unknown"
              : !r.hours_since_backup        ? "7-day"
              : *r.hours_since_backup >= 168 ? "7-day"
              : *r.hours_since_backup >= 48  ? "2-day"
                                             : "none";

    r.entries = LocalEntries(c, records, &r.unreadable);
    std::int64_t newest_sequence = 0;
    for (EntryState& e : r.entries) {
        e.fresh_in_last_run = std::find(r.last_run.fresh.begin(), r.last_run.fresh.end(),
                                        e.index) != r.last_run.fresh.end();
        if (e.newest && e.newest->sequence > newest_sequence) {
            newest_sequence = e.newest->sequence;
            r.newest_number = e.newest->number;
        }
    }

    r.ftp_active = c.ReadBool("FTP", "FTPActive", false);
    const bool zip = c.ReadBool("ZIP", "Active", false);
    if (r.ftp_active) {
        FtpClient client(FtpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)});
        std::optional<std::vector<std::string>> listing =
            client.List(ReadFtpSettings(c), &r.ftp_error);
        const int slots = c.ReadInteger("General", "FTPArchiveCount", 0);
        const std::string backup_path = c.ReadString("Datas", "BackupPath", "");
        for (EntryState& e : r.entries) {
            if (!listing) continue;
            auto local = [&](int n) {
                const std::string target = e.folder ? FolderTargetName(e.path, backup_path, n)
                                                    : DatabaseTargetName(e.path, backup_path, n);
                return FileNamePart(zip || e.folder ? ZipArchiveName(target) : target);
            };
            std::vector<std::string> remote;
            // Rotated into slots, the remote names are the slots' names; unrotated, they
            // are the local names of any number.
            std::set<std::string> wanted;
            for (int n = 1; slots > 0 && n <= std::min(slots, archive_count); ++n) {
                wanted.insert(RemoteNameOf(local(n), slots));
            }
            const NameTemplate names(local(1), local(2));
            for (const std::string& name : *listing) {
                std::optional<int> n = names.NumberOf(name);
                if (wanted.count(name) != 0 || (slots <= 0 && n && *n <= archive_count)) {
                    remote.push_back(name);
                }
            }
            std::sort(remote.begin(), remote.end());
            e.remote = std::move(remote);
        }
    }
    r.nbackup = NBackupOf(c);

    // The state: what could not be read, then the worst entry.
    for (EntryState& e : r.entries) Judge(e, r, zip);
    const EntryState* worst = nullptr;
    for (const EntryState& e : r.entries) {
        if (e.health != Health::kOk && (!worst || Rank(e.health) > Rank(worst->health))) {
            worst = &e;
        }
    }
    if (!r.unreadable.empty()) {
        r.health = Health::kUnknown;
        r.summary =
            r.unreadable.front() +
            (r.unreadable.size() > 1 ? " (and " + std::to_string(r.unreadable.size() - 1) + " more)"
                                     : "");
    } else if (r.entries.empty()) {
        r.health = Health::kCritical;
        r.summary = "no entry is configured (Datas/DataPath01 is empty)";
    } else if (worst) {
        r.health = worst->health;
        const auto others =
            std::count_if(r.entries.begin(), r.entries.end(),
                          [](const EntryState& e) { return e.health != Health::kOk; }) -
            1;
        r.summary = "entry " + std::to_string(worst->index) + " (" + worst->path +
                    "): " + worst->reason +
                    (others > 0 ? " (and " + std::to_string(others) + " more entries)" : "");
    } else {
        r.health = Health::kOk;
        r.summary = "every entry has a fresh, proven backup" +
                    std::string(zip ? " and its archive" : "") + "; the newest is generation " +
                    std::to_string(r.newest_number.value_or(0));
    }
    if (r.clock_skew && Rank(r.health) < Rank(Health::kUnknown)) {
        r.health = Health::kUnknown;
        r.summary = "clock skew: LastBackupTime " + FormatDateTime(r.last_backup) +
                    " is later than now (was the clock set back?)";
    }
    if (r.health == Health::kOk && r.ftp_active && !r.ftp_error.empty()) {
        r.health = Health::kWarning;
        r.summary = "the FTP listing failed: " + r.ftp_error;
    }
    if (r.health == Health::kOk && !r.nbackup.error.empty()) {
        r.health = Health::kWarning;
        r.summary = "NBackup: " + r.nbackup.error;
    }
    r.healthy = r.health == Health::kOk;
    return r;
}

std::string StatusText(const StatusReport& r) {
    std::string out = std::string(HealthWord(r.health)) + ": " + r.summary + "\n";
    out += "VelaArchive status" + (r.client_name.empty() ? "" : " of " + r.client_name) + " at " +
           FormatDateTime(r.now) + "\n";
    for (const std::string& what : r.unreadable) out += "  Unknown: " + what + "\n";
    if (r.unreadable.size() == 1 && r.entries.empty() && r.client_name.empty() &&
        r.health == Health::kUnknown && r.summary.starts_with("cannot read the settings")) {
        return out;
    }
    out += "  Last good backup: " + Stamp(r.last_backup);
    if (r.clock_skew) out += " (later than now: the clock was set back?)";
    if (r.hours_since_backup) {
        out += " (" + std::to_string(int(*r.hours_since_backup)) + " hours ago)";
    }
    out += "\n  No-backup alarm: " + r.alarm + "\n";
    out += "  Last run: " + Stamp(r.last_run.time);
    if (r.last_run.time != DateTime()) {
        out += ", " + (r.last_run.result.empty() ? std::string("unknown") : r.last_run.result) +
               ", " + std::to_string(r.last_run.seconds) + " s";
    }
    out +=
        "\n  Next run: " + (r.next_run ? FormatDateTime(*r.next_run) : std::string("none")) + "\n";
    out += "  Newest generation: " +
           (r.newest_number ? std::to_string(*r.newest_number) : std::string("none yet")) +
           "; the next run writes " + std::to_string(r.next_number) + "\n";
    for (const EntryState& e : r.entries) {
        out += "  Entry " + std::to_string(e.index) + ": " + e.path +
               (e.fresh_in_last_run ? "  (fresh in the last run)\n"
                                    : "  (NOT fresh in the last run)\n");
        out += "    state: " + std::string(HealthWord(e.health)) +
               (e.reason.empty() ? "" : ": " + e.reason) + "\n";
        for (const GenerationState& g : e.generations) {
            std::string files = FileLine("backup   ", g.backup) + FileLine("archive  ", g.archive) +
                                FileLine("reserve  ", g.reserve);
            std::string made;
            if (g.record) {
                made = ", " + g.record->state + ", run of " + FormatDateTime(g.record->run_started);
            }
            out += "    generation " + std::to_string(g.number) +
                   (g.number == e.newest_good ? " (newest)" : "") + made + "\n" + files;
        }
        if (r.ftp_active) {
            out += "    on FTP:";
            if (!e.remote) out += " unknown (the listing failed)";
            if (e.remote && e.remote->empty()) out += " nothing";
            for (const std::string& name : e.remote.value_or(std::vector<std::string>{})) {
                out += " " + name;
            }
            out += "\n";
        }
    }
    if (r.ftp_active && !r.ftp_error.empty()) out += "  FTP listing failed: " + r.ftp_error + "\n";
    const NBackupState& nb = r.nbackup;
    if (!nb.active) {
        out += "  NBackup: off\n";
    } else if (!nb.error.empty()) {
        out += "  NBackup: on, " + nb.error + "\n";
    } else {
        out += "  NBackup: on, folder " + nb.folder + ", counters " + std::to_string(nb.m_count) +
               "/" + std::to_string(nb.w_count) + "/" + std::to_string(nb.d_count) + "/" +
               std::to_string(nb.h_count) + ", " + std::to_string(nb.files.size()) + " files\n";
        for (const auto& [name, level] : nb.files) {
            out += "    " + name + "  level " + std::to_string(level) + "\n";
        }
    }
    out += std::string("  Healthy: ") + (r.healthy ? "yes" : "no") + "\n";
    return out;
}

std::string StatusJson(const StatusReport& r) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            out += Quoted(items[i]);
        }
        return out + "]";
    };
    std::string out = "{";
    out += "\"status\":" + Quoted(HealthWord(r.health));
    out += ",\"exit_code\":" + std::to_string(int(r.health));
    out += ",\"summary\":" + Quoted(r.summary);
    out += ",\"healthy\":" + std::string(r.healthy ? "true" : "false");
    out += ",\"unreadable\":" + list(r.unreadable);
    out += ",\"client\":" + Quoted(r.client_name);
    out += ",\"now\":" + JsonTime(r.now);
    out += ",\"clock_skew\":" + std::string(r.clock_skew ? "true" : "false");
    out += ",\"last_backup\":" + JsonTime(r.last_backup);
    out += ",\"hours_since_backup\":" +
           (r.hours_since_backup ? std::to_string(int(*r.hours_since_backup)) : "null");
    out += ",\"alarm\":" + Quoted(r.alarm);
    out += ",\"last_run\":{\"time\":" + JsonTime(r.last_run.time) +
           ",\"result\":" + (r.last_run.result.empty() ? "null" : Quoted(r.last_run.result)) +
           ",\"seconds\":" + std::to_string(r.last_run.seconds) + "}";
    out += ",\"next_run\":" + (r.next_run ? JsonTime(*r.next_run) : "null");
    out += ",\"newest_number\":" + (r.newest_number ? std::to_string(*r.newest_number) : "null");
    out += ",\"next_number\":" + std::to_string(r.next_number);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const EntryState& e = r.entries[i];
        out += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(e.index) +
               ",\"path\":" + Quoted(e.path) + ",\"folder\":" + (e.folder ? "true" : "false") +
               ",\"fresh_in_last_run\":" + (e.fresh_in_last_run ? "true" : "false") +
               ",\"status\":" + Quoted(HealthWord(e.health)) +
               ",\"reason\":" + (e.reason.empty() ? "null" : Quoted(e.reason)) +
               ",\"newest_good\":" + (e.newest_good ? std::to_string(e.newest_good) : "null") +
               ",\"generations\":[";
        for (std::size_t j = 0; j < e.generations.size(); ++j) {
            const GenerationState& g = e.generations[j];
            out += std::string(j ? "," : "") + "{\"number\":" + std::to_string(g.number) +
                   ",\"state\":" + (g.record ? Quoted(g.record->state) : "null") +
                   ",\"run_started\":" + (g.record ? JsonTime(g.record->run_started) : "null") +
                   ",\"backup\":" + JsonFile(g.backup) + ",\"archive\":" + JsonFile(g.archive) +
                   ",\"reserve\":" + JsonFile(g.reserve) + "}";
        }
        out += "],\"remote\":" + (e.remote ? list(*e.remote) : "null") + "}";
    }
    out += "],\"ftp\":{\"active\":" + std::string(r.ftp_active ? "true" : "false") +
           ",\"error\":" + (r.ftp_error.empty() ? "null" : Quoted(r.ftp_error)) + "}";
    const NBackupState& nb = r.nbackup;
    out += ",\"nbackup\":{\"active\":" + std::string(nb.active ? "true" : "false") +
           ",\"folder\":" + (nb.active ? Quoted(nb.folder) : "null") +
           ",\"error\":" + (nb.error.empty() ? "null" : Quoted(nb.error)) + ",\"counters\":[" +
           std::to_string(nb.m_count) + "," + std::to_string(nb.w_count) + "," +
           std::to_string(nb.d_count) + "," + std::to_string(nb.h_count) + "],\"files\":[";
    for (std::size_t j = 0; j < nb.files.size(); ++j) {
        out += std::string(j ? "," : "") + "{\"name\":" + Quoted(nb.files[j].first) +
               ",\"level\":" + std::to_string(nb.files[j].second) + "}";
    }
    out += "]}}\n";
    return out;
}

}  // namespace va
