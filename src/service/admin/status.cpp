/*
 * Builds the STATUS report of an installation and renders it three ways: a monitoring-plugin line
 * with performance data, a readable text, and JSON. GatherStatus first checks that the settings
 * file opens, then reads the run facts, takes the generation inventory, looks for a run that never
 * ended, lists the NBackup files, and finally judges health. Judging starts at OK, and each later
 * step only raises the state through Worsen, ranked OK, WARNING, UNKNOWN, CRITICAL; at equal rank
 * the earlier summary stays. StatusText, StatusJson and PerfData only read the finished
 * StatusReport.
 */
#include "service/admin/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/config_keys.h"
#include "common/json_text.h"
#include "common/path_names.h"
#include "common/run_schedule.h"
#include "common/sharelib.h"
#include "common/text_encoding.h"
#include "platform/files.h"

namespace va {

namespace {

// A stored time more than this after now was written by a clock that has been set back.
constexpr std::chrono::minutes kClockTolerance(5);
// How old an entry's newest good generation may be before it counts as stale; the test is >=, so a
// generation started exactly 48 h before now is already stale.
constexpr std::chrono::hours kFreshFor(48);

// The earliest coming trigger among Time1 and, only when Archive2 is on, Time2. Time1 is always in
// the list, so the result is never empty.
std::optional<DateTime> NextRun(const Config& c, const DateTime& now) {
    std::vector<TimeOfDay> times = {c.Time("General", "Time1")};
    if (c.Switch("General", "Archive2")) {
        times.push_back(c.Time("General", "Time2"));
    }
    std::optional<DateTime> next;
    for (const TimeOfDay& t : times) {
        // A trigger of this very minute counts as passed.
        const DateTime at = NextTrigger(t, now - std::chrono::seconds(now.Second()));
        if (!next || at < *next) next = at;
    }
    return next;
}

// NBackup's settings plus the .nbk files in its folder; when NBackup is off, the folder is not
// listed. A file's level is its underscore count less one, so NB_DATA_2.nbk, with two underscores,
// has level 1. An absent listing is walked as empty, and FolderNames reports into state.error.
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

// A zero date never counts as skew. With the 5-minute tolerance, a stored 10:04 against now 10:00
// passes and a stored 10:06 does not.
bool ClockSkew(const DateTime& stored, const DateTime& now) {
    return stored != DateTime() && stored > now + kClockTolerance;
}

// Severity for comparisons: UNKNOWN ranks above WARNING and below CRITICAL, so not knowing
// outweighs a known small problem. A value outside the four named ones ranks as UNKNOWN.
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

// The zero date means no such event, shown as never in text or as null in JSON.
std::string Stamp(const DateTime& t) { return t == DateTime() ? "never" : FormatDateTime(t); }
std::string JsonTime(const DateTime& t) {
    return t == DateTime() ? "null" : JsonQuoted(FormatIso8601(t));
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

namespace {

// "generation 2 of 01.12.2026 2:00:00"
std::string GenerationName(const InventoryGeneration& g) {
    // Reads g.record without checking it, so callers pass only generations that have a record.
    return "generation " + std::to_string(g.number) + " of " +
           FormatDateTime(g.record->run_started);
}

// The entry's state from its generations and the last run (see the README's table).
void Judge(EntryState& e, const StatusReport& r, const Inventory& inv) {
    auto set = [&](Health h, std::string why) {
        e.health = h;
        e.reason = std::move(why);
    };
    const EntryInventory& entry = e.inventory;
    // Recent needs a known age under 48 h. With no backup ever made, or with a skewed clock, the
    // age is unset and recent is false.
    const bool recent = r.hours_since_backup && *r.hours_since_backup < kFreshFor.count();
    // With the records lost, only LastBackupTime can be judged: a missing or stale backup gives
    // CRITICAL, and a recent one gives UNKNOWN.
    if (inv.records_lost) {
        // What is known beats what cannot be read: no backup for too long is CRITICAL.
        if (!recent) {
            return set(Health::kCritical, r.last_backup == DateTime()
                                              ? std::string("no backup of it has been made yet")
                                              : std::string("no backup of it within 48 h"));
        }
        return set(Health::kUnknown,
                   "its generations cannot be told: the generation records cannot be read");
    }
    // The entry has no generation at all. Backups made before records were kept give only WARNING
    // when the last run recently made a fresh one; otherwise the state is CRITICAL, worded by
    // whether LastBackupTime was ever set.
    if (!entry.Newest()) {
        if (inv.before_records && recent && e.fresh_in_last_run) {
            return set(Health::kWarning,
                       "its backups were made before generation records were kept; the next "
                       "run records them");
        }
        return set(Health::kCritical, r.last_backup == DateTime()
                                          ? std::string("no backup of it has been made yet")
                                          : std::string("no good backup of it within 48 h"));
    }
    const InventoryGeneration* good = entry.NewestGood();
    if (!good) {
        return set(Health::kCritical, "no generation of it is proven and present in any place");
    }
    const GenerationRecord& g = *good->record;
    const std::string name = GenerationName(*good);
    // Skew is tested before age, so a start time in the future is never taken as fresh.
    if (ClockSkew(g.run_started, r.now)) {
        return set(Health::kUnknown, "clock skew: its newest " + name +
                                         " is later than now (was the clock set back?)");
    }
    // Example: a start on 01.12. at 2:00 with now on 03.12. at 2:00 is exactly 48 h old, so
    // CRITICAL.
    if (r.now - g.run_started >= kFreshFor) {
        return set(Health::kCritical,
                   "no good backup of it within 48 h; the newest good is " + name);
    }
    const InventoryGeneration* newest = entry.Newest();
    // A newer generation is not good. Its first failed step is named; a record that is good but
    // has no file left is explained by its shortfalls instead, led by the missing-file note. With
    // no reason at all, the test restore is named.
    if (newest != good) {
        std::vector<std::string> why = FailedSteps(*newest->record);
        if (newest->record->Good() && !newest->Present()) {
            why = newest->Shortfalls();
            why.insert(why.begin(), "no file of it is left");
        }
        return set(Health::kWarning,
                   "its newest " + GenerationName(*newest) + " is not good (" +
                       (why.empty() ? "its run did not finish its test restore" : why.front()) +
                       "); the newest good is " + name);
    }
    // Checked only for entries whose inventory is not a folder; the backup of such an entry is
    // still proven.
    if (!e.inventory.folder && !g.archive_error.empty()) {
        return set(Health::kWarning, "the archive of its newest " + name + " could not be made (" +
                                         g.archive_error + "); its backup is proven");
    }
    // Only the first shortfall is spelled out: three shortfalls read as the first followed by
    // "(and 2 more)".
    if (const std::vector<std::string> lacks = good->Shortfalls(); !lacks.empty()) {
        return set(
            Health::kWarning,
            "its newest " + name + ": " + lacks.front() +
                (lacks.size() > 1 ? " (and " + std::to_string(lacks.size() - 1) + " more)" : ""));
    }
    // Everything about the newest good generation holds, but the last run did not make it.
    if (!e.fresh_in_last_run) {
        return set(Health::kWarning,
                   "the last run made no fresh backup of it; the newest good is " + name);
    }
    set(Health::kOk, "");
}

// Raises the report's state to h with that summary, when h is worse.
void Worsen(StatusReport& r, Health h, const std::string& summary) {
    // The comparison is strict, so at equal rank the first summary stays; callers therefore order
    // their steps cause first.
    if (Rank(h) > Rank(r.health)) {
        r.health = h;
        r.summary = summary;
    }
}

// Negative bytes mean the size is not known and become null; a zero modified date also becomes
// null, through JsonTime.
std::string JsonFile(const PlacedFile& f) {
    return "{\"place\":" + JsonQuoted(PlaceName(f.place)) + ",\"path\":" + JsonQuoted(f.path) +
           ",\"condition\":" + JsonQuoted(ConditionWord(f.condition)) +
           ",\"bytes\":" + (f.bytes >= 0 ? std::to_string(f.bytes) : "null") +
           ",\"modified\":" + JsonTime(f.modified) +
           ",\"note\":" + (f.note.empty() ? "null" : JsonQuoted(f.note)) + "}";
}

// "      archive  /srv/backup/DATA_1.Gbk_.zip  1234 bytes  01.12.2026 2:00:05"
std::string FileLine(const PlacedFile& f) {
    std::string what = PlaceName(f.place);
    // Pads the place name to at least 9 characters with at least one space after it: archive (7
    // characters) becomes 9, and a 12-character name becomes 13.
    what.resize(std::max<std::size_t>(what.size() + 1, 9), ' ');
    std::string line = "      " + what + f.path;
    if (f.bytes >= 0) line += "  " + std::to_string(f.bytes) + " bytes";
    if (f.modified != DateTime()) line += "  " + FormatDateTime(f.modified);
    // Only foreign, missing or unreadable files get a note; a matching file shows none.
    if (f.condition == Condition::kForeign) {
        line += "  (not of this generation: " + f.note + ")";
    } else if (f.condition == Condition::kMissing || f.condition == Condition::kUnreadable) {
        line += "  (" + std::string(ConditionWord(f.condition)) +
                (f.note.empty() ? "" : ": " + f.note) + ")";
    }
    return line + "\n";
}

// The remote names on FTP that hold a generation of the entry, as the records say and the
// listing shows.
std::vector<std::string> RemoteNames(const EntryInventory& e) {
    std::vector<std::string> names;
    for (const InventoryGeneration& g : e.generations) {
        const PlacedFile* f = g.File(Place::kFtp);
        // Only files in the kMatches condition count, and the names are sorted, so the text and
        // JSON lists come out in the same order.
        if (f && f->condition == Condition::kMatches) names.push_back(f->path);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// False, with the report saying why, when the settings file cannot be read.
bool SettingsReadable(const Config& c, StatusReport& r) {
    // The file is opened only to test that it can be read; UniqueFd closes it on return.
    UniqueFd settings(::open(c.Path().c_str(), O_RDONLY | O_CLOEXEC));
    if (settings.Valid()) return true;
    r.unreadable.push_back("cannot read the settings " + c.Path().string() + ": " +
                           std::strerror(errno));
    // Set directly rather than through Worsen, since nothing has been judged yet; GatherStatus
    // returns the report as it stands.
    r.health = Health::kUnknown;
    r.summary = r.unreadable.front();
    return false;
}

// The run's facts, as the settings keep them: the numbers, the times and the alarm.
void ReadRunFacts(const Config& c, StatusReport& r) {
    const DateTime& now = r.now;
    r.client_name = c.Text("General", "ClientName");
    // An ArchiveCount below 1 is taken as 1, and a stored number outside 1..count restarts at 1:
    // with 3 archives, 0 or 4 becomes 1.
    const int archive_count = std::max(1, c.Integer("General", "ArchiveCount"));
    r.next_number = c.Integer("General", "CurrentArchiveNumber");
    if (r.next_number < 1 || r.next_number > archive_count) r.next_number = 1;
    r.last_backup = c.ReadMoment("General", "LastBackupTime", DateTime());
    r.last_run = ReadLastRun(c);
    r.last_verify = ReadLastVerify(c);
    r.next_run = NextRun(c, now);
    // A skewed LastBackupTime, like a zero one, leaves the age unset.
    if (ClockSkew(r.last_backup, now)) {
        r.clock_skew = true;
    } else if (r.last_backup != DateTime()) {
        r.hours_since_backup = double((now - r.last_backup).count()) / 3600.0;
    }
    // With no known age the alarm is 7-day; an age of 50 h gives 2-day, 170 h gives 7-day, and 47
    // h gives none.
    r.alarm = r.clock_skew                   ? "unknown"
              : !r.hours_since_backup        ? "7-day"
              : *r.hours_since_backup >= 168 ? "7-day"
              : *r.hours_since_backup >= 48  ? "2-day"
                                             : "none";
}

// The generations, from the inventory: every entry's state to judge and the newest good
// generation of all. Returns the inventory the entries are judged by.
Inventory ReadGenerations(const Config& c, const GenerationRecords& records, bool remote,
                          StatusReport& r) {
    r.ftp_active = c.Switch("FTP", "FTPActive");
    // FTP is looked at only when it is on and the caller allows remote access.
    r.ftp_looked = r.ftp_active && remote;
    Inventory inventory =
        TakeInventory(c, records, InventoryOptions{false, remote, std::chrono::seconds(8)});
    r.unreadable = inventory.unreadable;
    r.ftp_error = inventory.ftp_error;
    // The newest good generation across all entries is the one with the greatest record sequence,
    // not the latest start; on a tie, the earlier entry keeps it.
    std::int64_t newest_sequence = 0;
    for (const EntryInventory& e : inventory.entries) {
        EntryState state;
        state.inventory = e;
        // An entry is fresh when its index is among the last run's fresh entries.
        state.fresh_in_last_run = std::find(r.last_run.fresh.begin(), r.last_run.fresh.end(),
                                            e.index) != r.last_run.fresh.end();
        if (const InventoryGeneration* good = e.NewestGood()) {
            if (good->record->sequence > newest_sequence) {
                newest_sequence = good->record->sequence;
                r.newest_number = good->number;
                r.last_good = good->record->run_started;
            }
        }
        r.entries.push_back(std::move(state));
    }
    // When no good generation is known and the records are missing or older than the backups,
    // LastBackupTime is used as the last good time.
    if (r.last_good == DateTime() && (inventory.before_records || inventory.records_lost)) {
        r.last_good = r.last_backup;
    }
    return inventory;
}

// Worsens the state by what could not be read: the records and the FTP listing.
void JudgeWhatIsUnreadable(StatusReport& r) {
    // Several unreadable items are summarised as the first plus a count. Not being able to read
    // ranks UNKNOWN, while a failed FTP listing ranks only WARNING.
    if (!r.unreadable.empty()) {
        Worsen(r, Health::kUnknown,
               r.unreadable.front() +
                   (r.unreadable.size() > 1
                        ? " (and " + std::to_string(r.unreadable.size() - 1) + " more)"
                        : ""));
    }
    if (r.ftp_active && !r.ftp_error.empty()) {
        Worsen(r, Health::kWarning, "the FTP listing failed: " + r.ftp_error);
    }
}

// Worsens the entry's state by what the last VERIFY of it found, unless a backup run of it
// ended since: CRITICAL for a generation without a good copy, WARNING for a bad copy.
void JudgeVerifyFindings(EntryState& e, const StatusReport& r) {
    // Findings that a later run cleared are not returned, so they no longer count.
    const LastVerify::Entry* found = StandingVerifyFindings(r.last_verify, e.inventory.index);
    if (!found) return;
    const std::string verify = "the VERIFY of " + FormatDateTime(found->time);
    // Lost generations are checked first, and either case only raises the entry's state: an entry
    // already CRITICAL keeps its reason, and an entry already at WARNING or worse ignores bad
    // copies.
    if (found->generations_lost > 0 && Rank(Health::kCritical) > Rank(e.health)) {
        e.health = Health::kCritical;
        e.reason = verify + " found no good copy of " + std::to_string(found->generations_lost) +
                   " of its generations";
    } else if (found->files_bad > 0 && Rank(Health::kWarning) > Rank(e.health)) {
        e.health = Health::kWarning;
        e.reason = verify + " found " + std::to_string(found->files_bad) +
                   " bad copies of its generations; every generation still has a good copy";
    }
}

// Judges every entry and worsens the state by the worst of them.
void JudgeEntries(StatusReport& r, const Inventory& inventory) {
    // Verify findings are applied after Judge, so they can raise its verdict but never lower it.
    for (EntryState& e : r.entries) {
        Judge(e, r, inventory);
        JudgeVerifyFindings(e, r);
    }
    const EntryState* worst = nullptr;
    for (const EntryState& e : r.entries) {
        // The first entry of the highest rank is the one named; a later entry of the same rank
        // does not replace it.
        if (e.health != Health::kOk && (!worst || Rank(e.health) > Rank(worst->health))) {
            worst = &e;
        }
    }
    if (r.entries.empty()) {
        Worsen(r, Health::kCritical, "no entry is configured (Datas/DataPath01 is empty)");
    } else if (worst) {
        // Counts the other entries that are not OK: with three such entries, the summary ends with
        // "(and 2 more entries)".
        const auto others =
            std::count_if(r.entries.begin(), r.entries.end(),
                          [](const EntryState& e) { return e.health != Health::kOk; }) -
            1;
        Worsen(r, worst->health,
               "entry " + std::to_string(worst->inventory.index) + " (" + worst->inventory.path +
                   "): " + worst->reason +
                   (others > 0 ? " (and " + std::to_string(others) + " more entries)" : ""));
    }
}

// The start of the newest run whose generation records exist but which recorded no end
// after it: a run records its outcome last, so it was killed or the machine stopped.
std::optional<DateTime> UnfinishedRun(const Inventory& inventory, const LastRun& last) {
    // Looks at every generation that has a record. With a zero LastRunTime, no run ever recorded
    // its end, so the newest record always counts as unfinished.
    std::optional<DateTime> newest;
    for (const EntryInventory& e : inventory.entries) {
        for (const InventoryGeneration& g : e.generations) {
            if (g.record && (!newest || g.record->run_started > *newest)) {
                newest = g.record->run_started;
            }
        }
    }
    // A run that started at or before the last recorded end counts as finished.
    if (!newest || (last.time != DateTime() && *newest <= last.time)) return std::nullopt;
    return newest;
}

// Worsens the state by a clock set back, by a last run that reported an error, and by a
// run that never ended.
void JudgeClockAndLastRun(StatusReport& r) {
    // LastRunTime is checked for skew only when LastBackupTime is not skewed, so at most one skew
    // message is given.
    if (r.clock_skew) {
        Worsen(r, Health::kUnknown,
               "clock skew: LastBackupTime " + FormatDateTime(r.last_backup) +
                   " is later than now (was the clock set back?)");
    } else if (ClockSkew(r.last_run.time, r.now)) {
        Worsen(r, Health::kUnknown,
               "clock skew: LastRunTime " + FormatDateTime(r.last_run.time) +
                   " is later than now (was the clock set back?)");
    }
    if (r.unfinished_run) {
        Worsen(r, Health::kWarning,
               "the run of " + FormatDateTime(*r.unfinished_run) +
                   " never ended (it was killed, or the machine stopped): its upload and copies "
                   "may be missing; the next run makes its generation anew");
    }
    // Only the result error warns; stopped, refused and an unknown result do not.
    if (r.last_run.result == "error") {
        Worsen(r, Health::kWarning,
               "the last run (" + FormatDateTime(r.last_run.time) + ") reported an error; see " +
                   "LASTBACKUP.LOG and the mail it sent");
    }
}

// The state: the worst of what could not be read, every entry and the last run; at the
// same rank the first said wins, so the cause comes before its consequences.
// Kept archives that the current ZIP/Pass does not open: the password was changed after
// they were made. Their restore needs the earlier password, which only people keep.
void JudgeArchivePasswords(const Config& c, StatusReport& r) {
    // A generation counts when it has a record, an archive or FTP file, and a noted password
    // generation above zero that differs from ZIP/PassGeneration. A generation noted as zero is
    // never counted.
    const int current = c.Integer("ZIP", "PassGeneration");
    for (const EntryState& e : r.entries) {
        for (const InventoryGeneration& g : e.inventory.generations) {
            const bool archived = g.File(Place::kArchive) || g.File(Place::kFtp);
            if (g.record && archived && g.record->archive_password > 0 &&
                g.record->archive_password != current) {
                ++r.archives_with_earlier_password;
            }
        }
    }
    if (r.archives_with_earlier_password > 0) {
        Worsen(r, Health::kWarning,
               std::to_string(r.archives_with_earlier_password) +
                   " kept archives are locked with an earlier archive password (ZIP/Pass was "
                   "changed after they were made): keep that password; RESTORE takes it with "
                   "--password-file FILE");
    }
}

// The order of the steps decides which summary wins at equal rank: unreadable items and FTP first,
// then the entries, the clock and last run, NBackup, and the archive passwords last. The OK
// summary names generation 0 when no newest good generation is known.
void JudgeHealth(const Config& c, const Inventory& inventory, StatusReport& r) {
    r.health = Health::kOk;
    r.summary = "every entry has a fresh, proven backup" +
                std::string(c.Switch("ZIP", "Active") ? " and its archive" : "") +
                "; the newest is generation " + std::to_string(r.newest_number.value_or(0));
    JudgeWhatIsUnreadable(r);
    JudgeEntries(r, inventory);
    JudgeClockAndLastRun(r);
    if (!r.nbackup.error.empty()) Worsen(r, Health::kWarning, "NBackup: " + r.nbackup.error);
    JudgeArchivePasswords(c, r);
    r.healthy = r.health == Health::kOk;
}

}  // namespace

// When the settings cannot be opened, the report holds only now and the reason. An unfinished run
// is looked for only when no run holds the lock, since a run still holding it has not recorded its
// end yet.
StatusReport GatherStatus(const Config& c, const GenerationRecords& records, const DateTime& now,
                          bool remote, const std::optional<std::string>& run_holder) {
    StatusReport r;
    r.now = now;
    if (!SettingsReadable(c, r)) return r;
    ReadRunFacts(c, r);
    const Inventory inventory = ReadGenerations(c, records, remote, r);
    if (!run_holder) r.unfinished_run = UnfinishedRun(inventory, r.last_run);
    r.nbackup = NBackupOf(c);
    JudgeHealth(c, inventory, r);
    return r;
}

// The monitoring plugin's performance data: the newest good generation's age in hours
// (warning at the 2-day alarm, critical at the 7-day one) and its size, and the entries
// that are OK.
std::string PerfData(const StatusReport& r) {
    // U marks an unknown age in the plugin format; a last good time later than now also gives U.
    std::string age = "U";
    if (r.last_good != DateTime() && !ClockSkew(r.last_good, r.now)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", double((r.now - r.last_good).count()) / 3600);
        age = text;
    }
    std::int64_t bytes = 0;
    int ok = 0;
    for (const EntryState& e : r.entries) {
        ok += e.health == Health::kOk ? 1 : 0;
        const InventoryGeneration* good = e.inventory.NewestGood();
        if (!good || !good->record) continue;
        const GenerationRecord& g = *good->record;
        // Each entry adds the size of its newest good archive when that archive is present,
        // otherwise its backup size, with a negative size counted as 0.
        bytes += g.archive.Present() ? g.archive.bytes : std::max<std::int64_t>(0, g.backup.bytes);
    }
    // Each value is label=value;warn;crit;min[;max], for example newest_age_hours=12.5;48;168;0
    // newest_bytes=1234B;;;0 entries_ok=2;;;0;2. The age warns at 48 and is critical at 168, and
    // entries_ok takes the entry count as its maximum.
    return "newest_age_hours=" + age + ";48;168;0 newest_bytes=" + std::to_string(bytes) +
           "B;;;0 entries_ok=" + std::to_string(ok) + ";;;0;" + std::to_string(r.entries.size());
}

std::string StatusText(const StatusReport& r) {
    // The first line is the plugin output: the state word, the summary, and after the bar the
    // performance data.
    std::string out =
        std::string(HealthWord(r.health)) + ": " + r.summary + " | " + PerfData(r) + "\n";
    out += "VelaArchive status" + (r.client_name.empty() ? "" : " of " + r.client_name) + " at " +
           FormatDateTime(r.now) + "\n";
    for (const std::string& what : r.unreadable) out += "  Unknown: " + what + "\n";
    // When only the settings failed to open, the rest of the report is empty, so the text stops
    // after the unreadable line.
    if (r.unreadable.size() == 1 && r.entries.empty() && r.client_name.empty() &&
        r.health == Health::kUnknown && r.summary.starts_with("cannot read the settings")) {
        return out;
    }
    out += "  Last good backup: " + Stamp(r.last_good);
    if (r.last_good != DateTime() && !ClockSkew(r.last_good, r.now)) {
        // Whole hours, truncated: 47 h 59 min shows as 47.
        out += " (" + std::to_string(int((r.now - r.last_good).count() / 3600)) + " hours ago)";
    }
    out += "\n  No-backup alarm: " + r.alarm;
    if (r.clock_skew) {
        out += " (LastBackupTime " + FormatDateTime(r.last_backup) +
               " is later than now: the clock was set back?)";
    }
    out += "\n";
    out += "  Last run: " + Stamp(r.last_run.time);
    if (r.last_run.time != DateTime()) {
        out += ", " + (r.last_run.result.empty() ? std::string("unknown") : r.last_run.result) +
               ", " + std::to_string(r.last_run.seconds) + " s";
    }
    out += "\n  Last verify: " + Stamp(r.last_verify.time);
    if (r.last_verify.time != DateTime()) {
        out +=
            ", " + (r.last_verify.result.empty() ? std::string("unknown") : r.last_verify.result);
    }
    out +=
        "\n  Next run: " + (r.next_run ? FormatDateTime(*r.next_run) : std::string("none")) + "\n";
    out += "  Newest generation: " +
           (r.newest_number ? std::to_string(*r.newest_number) : std::string("none yet")) +
           "; the next run writes " + std::to_string(r.next_number) + "\n";
    for (const EntryState& e : r.entries) {
        const EntryInventory& inv = e.inventory;
        const InventoryGeneration* good = inv.NewestGood();
        out += "  Entry " + std::to_string(inv.index) + ": " + inv.path +
               (e.fresh_in_last_run ? "  (fresh in the last run)\n"
                                    : "  (NOT fresh in the last run)\n");
        out += "    state: " + std::string(HealthWord(e.health)) +
               (e.reason.empty() ? "" : ": " + e.reason) + "\n";
        for (const InventoryGeneration& g : inv.generations) {
            std::string made;
            if (g.record) {
                made = ", " + g.record->state + ", run of " + FormatDateTime(g.record->run_started);
            } else {
                made = ", made before generation records were kept";
            }
            // The newest good generation is marked by comparing its address with the result of
            // NewestGood.
            out += "    generation " + std::to_string(g.number) + (&g == good ? " (newest)" : "") +
                   made + "\n";
            for (const PlacedFile& f : g.files) {
                // FTP files are not listed per generation; the FTP line below lists them per
                // entry.
                if (f.place != Place::kFtp) out += FileLine(f);
            }
        }
        if (r.ftp_active) {
            out += "    on FTP:";
            // The FTP line takes one of three forms: not looked at, listing failed, or the sorted
            // matching names.
            if (!r.ftp_looked) {
                out += " not looked at (--no-remote)";
            } else if (!r.ftp_error.empty()) {
                out += " unknown (the listing failed)";
            } else {
                const std::vector<std::string> names = RemoteNames(inv);
                if (names.empty()) out += " nothing";
                for (const std::string& name : names) out += " " + name;
            }
            out += "\n";
        }
    }
    if (r.ftp_active && !r.ftp_error.empty()) out += "  FTP listing failed: " + r.ftp_error + "\n";
    if (r.archives_with_earlier_password > 0) {
        out += "  Archive password: " + std::to_string(r.archives_with_earlier_password) +
               " kept archives need the password ZIP/Pass had before its last change\n";
    }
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

namespace {

// What stands of the last VERIFY of the entry: null when nothing does.
std::string VerifyJson(const StatusReport& r, int entry) {
    // Only findings that still stand are shown; cleared or absent findings give null.
    const LastVerify::Entry* found = StandingVerifyFindings(r.last_verify, entry);
    if (!found) return "null";
    return "{\"time\":" + JsonTime(found->time) +
           ",\"files_bad\":" + std::to_string(found->files_bad) +
           ",\"generations_lost\":" + std::to_string(found->generations_lost) + "}";
}

}  // namespace

std::string StatusJson(const StatusReport& r) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            out += JsonQuoted(items[i]);
        }
        return out + "]";
    };
    std::string out = "{";
    out += "\"status\":" + JsonQuoted(HealthWord(r.health));
    // The exit code is the integer value of the Health enumerator.
    out += ",\"exit_code\":" + std::to_string(int(r.health));
    out += ",\"summary\":" + JsonQuoted(r.summary);
    out += ",\"healthy\":" + std::string(r.healthy ? "true" : "false");
    out += ",\"unreadable\":" + list(r.unreadable);
    out += ",\"client\":" + JsonQuoted(r.client_name);
    out += ",\"now\":" + JsonTime(r.now);
    out += ",\"clock_skew\":" + std::string(r.clock_skew ? "true" : "false");
    out += ",\"last_good\":" + JsonTime(r.last_good);
    out += ",\"last_backup\":" + JsonTime(r.last_backup);
    out += ",\"hours_since_backup\":" +
           (r.hours_since_backup ? std::to_string(int(*r.hours_since_backup)) : "null");
    out += ",\"alarm\":" + JsonQuoted(r.alarm);
    out += ",\"last_run\":{\"time\":" + JsonTime(r.last_run.time) +
           ",\"result\":" + (r.last_run.result.empty() ? "null" : JsonQuoted(r.last_run.result)) +
           ",\"seconds\":" + std::to_string(r.last_run.seconds) + "}";
    out += ",\"last_verify\":{\"time\":" + JsonTime(r.last_verify.time) + ",\"result\":" +
           (r.last_verify.result.empty() ? "null" : JsonQuoted(r.last_verify.result)) + "}";
    out += ",\"next_run\":" + (r.next_run ? JsonTime(*r.next_run) : "null");
    out += ",\"newest_number\":" + (r.newest_number ? std::to_string(*r.newest_number) : "null");
    out += ",\"next_number\":" + std::to_string(r.next_number);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const EntryState& e = r.entries[i];
        const EntryInventory& inv = e.inventory;
        const InventoryGeneration* good = inv.NewestGood();
        out += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(inv.index) +
               ",\"path\":" + JsonQuoted(inv.path) +
               ",\"folder\":" + (inv.folder ? "true" : "false") +
               ",\"fresh_in_last_run\":" + (e.fresh_in_last_run ? "true" : "false") +
               ",\"status\":" + JsonQuoted(HealthWord(e.health)) +
               ",\"reason\":" + (e.reason.empty() ? "null" : JsonQuoted(e.reason)) +
               ",\"newest_good\":" + (good ? std::to_string(good->number) : "null") +
               ",\"verify\":" + VerifyJson(r, inv.index) + ",\"generations\":[";
        for (std::size_t j = 0; j < inv.generations.size(); ++j) {
            const InventoryGeneration& g = inv.generations[j];
            // A generation without a record has no state, start or failed steps; these become null
            // or an empty list.
            std::vector<std::string> failed =
                g.record ? FailedSteps(*g.record) : std::vector<std::string>{};
            out += std::string(j ? "," : "") + "{\"number\":" + std::to_string(g.number) +
                   ",\"state\":" + (g.record ? JsonQuoted(g.record->state) : "null") +
                   ",\"run_started\":" + (g.record ? JsonTime(g.record->run_started) : "null") +
                   ",\"present\":" + (g.Present() ? "true" : "false") +
                   ",\"failed_steps\":" + list(failed) + ",\"files\":[";
            for (std::size_t k = 0; k < g.files.size(); ++k) {
                out += std::string(k ? "," : "") + JsonFile(g.files[k]);
            }
            out += "]}";
        }
        out +=
            "],\"remote\":" +
            (!r.ftp_looked || !r.ftp_error.empty() ? std::string("null") : list(RemoteNames(inv))) +
            "}";
    }
    out += "],\"ftp\":{\"active\":" + std::string(r.ftp_active ? "true" : "false") +
           ",\"looked\":" + std::string(r.ftp_looked ? "true" : "false") +
           ",\"error\":" + (r.ftp_error.empty() ? "null" : JsonQuoted(r.ftp_error)) + "}";
    out +=
        ",\"archives_with_earlier_password\":" + std::to_string(r.archives_with_earlier_password);
    const NBackupState& nb = r.nbackup;
    out += ",\"nbackup\":{\"active\":" + std::string(nb.active ? "true" : "false") +
           ",\"folder\":" + (nb.active ? JsonQuoted(nb.folder) : "null") +
           ",\"error\":" + (nb.error.empty() ? "null" : JsonQuoted(nb.error)) + ",\"counters\":[" +
           std::to_string(nb.m_count) + "," + std::to_string(nb.w_count) + "," +
           std::to_string(nb.d_count) + "," + std::to_string(nb.h_count) + "],\"files\":[";
    for (std::size_t j = 0; j < nb.files.size(); ++j) {
        out += std::string(j ? "," : "") + "{\"name\":" + JsonQuoted(nb.files[j].first) +
               ",\"level\":" + std::to_string(nb.files[j].second) + "}";
    }
    out += "]}}\n";
    return out;
}

}  // namespace va
