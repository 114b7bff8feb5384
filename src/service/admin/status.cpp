#include "service/admin/status.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "common/config_keys.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"

namespace va {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower((unsigned char)c));
    return text;
}

FileState StateOf(const std::string& path) {
    FileState state{path, FileSizeOf(path), DateTime()};
    if (state.bytes >= 0) state.modified = FileModifiedTime(path).value_or(DateTime());
    return state;
}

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
    NBackupState state{s.nb_active == 1, s.nb_path, s.m_count, s.w_count, s.d_count, s.h_count, {}};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(s.nb_path, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("NB_") || !name.ends_with(".nbk")) continue;
        state.files.emplace_back(name, int(std::count(name.begin(), name.end(), '_')) - 1);
    }
    std::sort(state.files.begin(), state.files.end());
    return state;
}

std::string Quoted(std::string_view text) {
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

std::string JsonFile(const FileState& f) {
    if (f.bytes < 0) return "null";
    return "{\"path\":" + Quoted(f.path) + ",\"bytes\":" + std::to_string(f.bytes) +
           ",\"modified\":" + Quoted(FormatDateTime(f.modified)) + "}";
}

std::string FileLine(const char* what, const FileState& f) {
    if (f.bytes < 0) return "";
    return std::string("      ") + what + f.path + "  " + std::to_string(f.bytes) + " bytes  " +
           FormatDateTime(f.modified) + "\n";
}

}  // namespace

std::vector<EntryState> LocalEntries(const Config& c, const GenerationRecords& records) {
    std::vector<GenerationRecord> recorded;
    try {
        recorded = records.ReadAll();
    } catch (const IoError&) {
        // Unreadable records name no generation as good.
    }
    const int archive_count = std::max(1, c.ReadInteger("General", "ArchiveCount", 1));
    const std::string backup_path = c.ReadString("Datas", "BackupPath", "");
    const std::string reserve = c.ReadString("Datas", "ReserveBackupPath", "");
    const int count = std::min(c.ReadInteger("Datas", "DbCount", 0), 10);
    std::vector<EntryState> entries;
    std::set<std::string> taken;
    for (int i = 1; i <= std::max(count, 1); ++i) {
        EntryState e;
        e.index = i;
        e.path = c.ReadString("Datas", DataPathKey(i), "");
        if (e.path.empty()) continue;
        e.folder = IsFolderEntry(e.path);
        auto name_of = [&](int n) {
            return e.folder ? FolderTargetName(e.path, backup_path, n)
                            : DatabaseTargetName(e.path, backup_path, n);
        };
        // The run gives an entry whose name an earlier entry took its number (see the run).
        const bool renamed = taken.count(Lower(name_of(1))) != 0;
        taken.insert(Lower(renamed ? WithEntryNumber(name_of(1), i) : name_of(1)));
        for (int n = 1; n <= archive_count; ++n) {
            const std::string target = renamed ? WithEntryNumber(name_of(n), i) : name_of(n);
            GenerationState g{n, e.folder ? FileState{} : StateOf(target),
                              StateOf(ZipArchiveName(target)), FileState{}};
            if (!e.folder && !reserve.empty() && reserve != "DISABLED") {
                g.reserve = StateOf(JoinPath(reserve, FileNamePart(target)));
            }
            e.generations.push_back(g);
        }
        std::int64_t newest_sequence = 0;
        for (const GenerationRecord& rec : recorded) {
            if (rec.entry == i && rec.source == e.path && rec.Good() &&
                rec.sequence > newest_sequence && rec.number <= archive_count) {
                newest_sequence = rec.sequence;
                e.newest_good = rec.number;
            }
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

StatusReport GatherStatus(const Config& c, const GenerationRecords& records, const DateTime& now) {
    StatusReport r;
    r.now = now;
    r.client_name = c.ReadString("General", "ClientName", "");
    const int archive_count = std::max(1, c.ReadInteger("General", "ArchiveCount", 1));
    r.next_number = c.ReadInteger("General", "CurrentArchiveNumber", 1);
    if (r.next_number < 1 || r.next_number > archive_count) r.next_number = 1;
    r.newest_number = r.next_number == 1 ? archive_count : r.next_number - 1;
    r.last_backup = c.ReadDateTime("General", "LastBackupTime", DateTime());
    r.last_run = ReadLastRun(c);
    r.next_run = NextRun(c, now);
    r.hours_since_backup =
        r.last_backup == DateTime() ? 1e9 : double((now - r.last_backup).count()) / 3600.0;
    r.alarm = r.hours_since_backup >= 168 ? "7-day" : r.hours_since_backup >= 48 ? "2-day" : "none";

    r.entries = LocalEntries(c, records);
    for (EntryState& e : r.entries) {
        e.fresh_in_last_run = std::find(r.last_run.fresh.begin(), r.last_run.fresh.end(),
                                        e.index) != r.last_run.fresh.end();
    }
    // The newest generation is the one the latest good run made, as the records say.
    std::int64_t newest_sequence = 0;
    try {
        for (const GenerationRecord& rec : records.ReadAll()) {
            if (rec.Good() && rec.sequence > newest_sequence && rec.number <= archive_count) {
                newest_sequence = rec.sequence;
                r.newest_number = rec.number;
            }
        }
    } catch (const IoError&) {
    }

    r.healthy = !r.entries.empty() && r.hours_since_backup < 48 &&
                std::all_of(r.entries.begin(), r.entries.end(),
                            [](const EntryState& e) { return e.fresh_in_last_run; });

    r.ftp_active = c.ReadBool("FTP", "FTPActive", false);
    if (r.ftp_active) {
        FtpClient client(FtpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)});
        std::optional<std::vector<std::string>> listing =
            client.List(ReadFtpSettings(c), &r.ftp_error);
        const int slots = c.ReadInteger("General", "FTPArchiveCount", 0);
        const bool zip = c.ReadBool("ZIP", "Active", false);
        for (EntryState& e : r.entries) {
            if (!listing) break;
            std::set<std::string> wanted;
            for (const GenerationState& g : e.generations) {
                const std::string local = FileNamePart(
                    zip || e.folder ? g.archive.path
                                    : (g.backup.path.empty() ? g.archive.path : g.backup.path));
                wanted.insert(RemoteNameOf(local, slots));
            }
            for (const std::string& name : *listing) {
                if (wanted.count(name) != 0) e.remote.push_back(name);
            }
            std::sort(e.remote.begin(), e.remote.end());
        }
    }
    r.nbackup = NBackupOf(c);
    return r;
}

std::string StatusText(const StatusReport& r) {
    std::string out;
    out += "VelaArchive status of " + r.client_name + " at " + FormatDateTime(r.now) + "\n";
    out += "  Last good backup: " + Stamp(r.last_backup);
    if (r.last_backup != DateTime()) {
        out += " (" + std::to_string(int(r.hours_since_backup)) + " hours ago)";
    }
    out += "\n  No-backup alarm: " + r.alarm + "\n";
    out += "  Last run: " + Stamp(r.last_run.time) + ", " +
           (r.last_run.result.empty() ? std::string("unknown") : r.last_run.result) + ", " +
           std::to_string(r.last_run.seconds) + " s\n";
    out += "  Next run: " + (r.next_run ? FormatDateTime(*r.next_run) : std::string("none")) + "\n";
    out += "  Newest generation: " + std::to_string(r.newest_number) + "; the next run writes " +
           std::to_string(r.next_number) + "\n";
    for (const EntryState& e : r.entries) {
        out += "  Entry " + std::to_string(e.index) + ": " + e.path +
               (e.fresh_in_last_run ? "  (fresh in the last run)\n"
                                    : "  (NOT fresh in the last run)\n");
        for (const GenerationState& g : e.generations) {
            std::string files = FileLine("backup   ", g.backup) + FileLine("archive  ", g.archive) +
                                FileLine("reserve  ", g.reserve);
            if (files.empty()) continue;
            const int newest = e.newest_good != 0 ? e.newest_good : r.newest_number;
            out += "    generation " + std::to_string(g.number) +
                   (g.number == newest ? " (newest)" : "") + "\n" + files;
        }
        if (r.ftp_active) {
            out += "    on FTP:";
            if (e.remote.empty()) out += " nothing";
            for (const std::string& name : e.remote) out += " " + name;
            out += "\n";
        }
    }
    if (r.ftp_active && !r.ftp_error.empty()) out += "  FTP listing failed: " + r.ftp_error + "\n";
    const NBackupState& nb = r.nbackup;
    out += "  NBackup: " + std::string(nb.active ? "on" : "off") + ", folder " + nb.folder +
           ", counters " + std::to_string(nb.m_count) + "/" + std::to_string(nb.w_count) + "/" +
           std::to_string(nb.d_count) + "/" + std::to_string(nb.h_count) + ", " +
           std::to_string(nb.files.size()) + " files\n";
    for (const auto& [name, level] : nb.files) {
        out += "    " + name + "  level " + std::to_string(level) + "\n";
    }
    out += std::string("  Healthy: ") + (r.healthy ? "yes" : "no") + "\n";
    return out;
}

std::string StatusJson(const StatusReport& r) {
    std::string out = "{";
    out += "\"client\":" + Quoted(r.client_name);
    out += ",\"now\":" + Quoted(FormatDateTime(r.now));
    out += ",\"healthy\":" + std::string(r.healthy ? "true" : "false");
    out +=
        ",\"last_backup\":" +
        (r.last_backup == DateTime() ? std::string("null") : Quoted(FormatDateTime(r.last_backup)));
    out += ",\"hours_since_backup\":" + (r.last_backup == DateTime()
                                             ? std::string("null")
                                             : std::to_string(int(r.hours_since_backup)));
    out += ",\"alarm\":" + Quoted(r.alarm);
    out += ",\"last_run\":{\"time\":" +
           (r.last_run.time == DateTime() ? std::string("null")
                                          : Quoted(FormatDateTime(r.last_run.time))) +
           ",\"result\":" + Quoted(r.last_run.result) +
           ",\"seconds\":" + std::to_string(r.last_run.seconds) + "}";
    out += ",\"next_run\":" + (r.next_run ? Quoted(FormatDateTime(*r.next_run)) : "null");
    out += ",\"newest_number\":" + std::to_string(r.newest_number);
    out += ",\"next_number\":" + std::to_string(r.next_number);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const EntryState& e = r.entries[i];
        out += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(e.index) +
               ",\"path\":" + Quoted(e.path) + ",\"folder\":" + (e.folder ? "true" : "false") +
               ",\"fresh_in_last_run\":" + (e.fresh_in_last_run ? "true" : "false") +
               ",\"generations\":[";
        for (std::size_t j = 0; j < e.generations.size(); ++j) {
            const GenerationState& g = e.generations[j];
            out += std::string(j ? "," : "") + "{\"number\":" + std::to_string(g.number) +
                   ",\"backup\":" + JsonFile(g.backup) + ",\"archive\":" + JsonFile(g.archive) +
                   ",\"reserve\":" + JsonFile(g.reserve) + "}";
        }
        out += "],\"remote\":[";
        for (std::size_t j = 0; j < e.remote.size(); ++j) {
            out += std::string(j ? "," : "") + Quoted(e.remote[j]);
        }
        out += "]}";
    }
    out += "],\"ftp\":{\"active\":" + std::string(r.ftp_active ? "true" : "false") +
           ",\"error\":" + Quoted(r.ftp_error) + "}";
    const NBackupState& nb = r.nbackup;
    out += ",\"nbackup\":{\"active\":" + std::string(nb.active ? "true" : "false") +
           ",\"folder\":" + Quoted(nb.folder) + ",\"counters\":[" + std::to_string(nb.m_count) +
           "," + std::to_string(nb.w_count) + "," + std::to_string(nb.d_count) + "," +
           std::to_string(nb.h_count) + "],\"files\":[";
    for (std::size_t j = 0; j < nb.files.size(); ++j) {
        out += std::string(j ? "," : "") + "{\"name\":" + Quoted(nb.files[j].first) +
               ",\"level\":" + std::to_string(nb.files[j].second) + "}";
    }
    out += "]}}\n";
    return out;
}

}  // namespace va
