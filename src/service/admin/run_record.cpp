/*
 * Records the outcome of backup runs and VERIFY runs in the settings (sections General and Verify)
 * and writes a metrics file in the text exposition format with HELP and TYPE lines before each
 * gauge. RecordRun stores the run's time, duration, result and entry lists, clears VERIFY findings
 * for generations the run made anew, then rewrites the whole metrics file from MetricsText
 * followed by VerifyMetricsText. RecordVerify merges new findings into the stored ones, one per
 * entry and sorted by index, then replaces only the VERIFY's lines in the metrics file and keeps
 * the run's lines. ReadLastRun and ReadLastVerify read the stored lists back through SplitNumbers
 * and SplitFindings, which read the forms JoinNumbers and JoinFindings write and skip parts that
 * do not parse.
 */
#include "service/admin/run_record.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "common/text_encoding.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace va {

namespace {

// {3,7,12} becomes "3,7,12"; an empty vector gives an empty string, which SplitNumbers reads back
// as an empty vector.
std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

// Reads what JoinNumbers wrote; a part that does not begin with a number is dropped, so "4, x,9"
// gives {4,9}.
std::vector<int> SplitNumbers(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view part = TrimBlanks(text.substr(0, comma));
        int n = 0;
        if (std::from_chars(part.data(), part.data() + part.size(), n).ec == std::errc()) {
            out.push_back(n);
        }
        // With no comma left, the whole rest is consumed, which ends the loop after the last part.
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return out;
}

// A label value of the exposition format: backslash, quote and line end escaped.
std::string Label(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A backslash or quote gets a backslash before it, so the text a"b becomes a\"b inside the
        // quoted label.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Appends only the HELP and TYPE lines; each caller appends its sample lines right after, so the
// pair stays directly above its samples.
void Gauge(std::string& out, const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

// A VERIFY's entry findings as the key keeps them: "ENTRY:SECONDS:BAD:LOST:GENERATIONS",
// comma between entries, SECONDS the VERIFY's end since 1970 (UTC), GENERATIONS the bad
// ones as "NUMBER.BAD.LOST" with "/" between (missing in findings kept before it was).
std::vector<LastVerify::Entry> SplitFindings(std::string_view text) {
    auto number = [](std::string_view field, long long& value) {
        return std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc();
    };
    // The fields of part between sep, as far as they are numbers; the rest in *rest.
    auto fields = [&](std::string_view part, char sep, int count, long long* out,
                      std::string_view* rest) {
        int n = 0;
        while (n < count) {
            const std::size_t at = part.find(sep);
            if (!number(part.substr(0, at), out[n])) break;
            ++n;
            part.remove_prefix(at == std::string_view::npos ? part.size() : at + 1);
            // The last field had no separator after it, so part is already empty and rest comes
            // back empty.
            if (at == std::string_view::npos) break;
        }
        if (rest) *rest = part;
        return n;
    };
    std::vector<LastVerify::Entry> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view part = TrimBlanks(text.substr(0, comma));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        long long f[4] = {};
        std::string_view rest;
        // "2:1700000000:3:1:5.2.0/6.1.1" reads 2, 1700000000, 3 and 1 and leaves "5.2.0/6.1.1" in
        // rest; a part with fewer than four leading numbers is dropped.
        if (fields(part, ':', 4, f, &rest) != 4) continue;  // not of this form: skipped
        LastVerify::Entry e{int(f[0]), FromUnixTime(f[1]), int(f[2]), int(f[3]), {}};
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            long long g[3] = {};
            if (fields(rest.substr(0, slash), '.', 3, g, nullptr) == 3) {
                // A nonzero third field marks the generation as lost; a generation part without
                // three numbers is skipped.
                e.generations.push_back({int(g[0]), int(g[1]), g[2] != 0});
            }
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Entry 2 with 3 bad files, 1 lost and generations (5,2,not lost) and (6,1,lost) becomes
// "2:SECONDS:3:1:5.2.0/6.1.1"; with no generations the entry ends after LOST.
std::string JoinFindings(const std::vector<LastVerify::Entry>& entries) {
    std::string out;
    for (const LastVerify::Entry& e : entries) {
        if (!out.empty()) out += ',';
        out += std::to_string(e.index) + ":" + std::to_string(ToUnixTime(e.time)) + ":" +
               std::to_string(e.files_bad) + ":" + std::to_string(e.generations_lost);
        for (std::size_t i = 0; i < e.generations.size(); ++i) {
            const VerifiedGeneration& g = e.generations[i];
            out += (i == 0 ? ":" : "/") + std::to_string(g.number) + "." +
                   std::to_string(g.files_bad) + "." + (g.lost ? "1" : "0");
        }
    }
    return out;
}

// Whether a metrics line (its help and type lines too) is one of the VERIFY's.
bool IsVerifyMetric(std::string_view line) {
    // The comment prefix is stripped so HELP and TYPE lines match by the metric name they
    // describe, and RecordVerify drops them together with the samples.
    if (line.starts_with("# HELP ")) line.remove_prefix(7);
    if (line.starts_with("# TYPE ")) line.remove_prefix(7);
    return line.starts_with("varchive_last_verify_") ||
           line.starts_with("varchive_entry_last_verify_") ||
           line.starts_with("varchive_entry_verify_");
}

}  // namespace

// A missing LastTime gives the default DateTime, which VerifyMetricsText writes as 0.
LastVerify ReadLastVerify(const Config& c) {
    LastVerify verify;
    verify.time = c.ReadMoment("Verify", "LastTime", DateTime());
    verify.result = c.Text("Verify", "LastResult");
    verify.entries = SplitFindings(c.Text("Verify", "Findings"));
    return verify;
}

// Gives the first finding of the entry that still counts a bad file or a lost generation; nullptr
// when there is none or all of it was cleared by later runs.
const LastVerify::Entry* StandingVerifyFindings(const LastVerify& verify, int entry) {
    for (const LastVerify::Entry& e : verify.entries) {
        if (e.index == entry && (e.files_bad > 0 || e.generations_lost > 0)) return &e;
    }
    return nullptr;
}

// Entries are numbered from 1 by their place in entry_paths; a slot with an empty path or with no
// finding gets no sample line, while the HELP and TYPE lines are always written.
std::string VerifyMetricsText(const LastVerify& verify,
                              const std::vector<std::string>& entry_paths) {
    std::string out;
    Gauge(out, "varchive_last_verify_timestamp_seconds", "End of the last VERIFY; 0: none yet.");
    out += "varchive_last_verify_timestamp_seconds " +
           std::to_string(verify.time == DateTime() ? 0 : ToUnixTime(verify.time)) + "\n";
    Gauge(out, "varchive_last_verify_success",
          "1 when the last VERIFY found every copy of every generation good.");
    out +=
        std::string("varchive_last_verify_success ") + (verify.result == "ok" ? "1" : "0") + "\n";
    struct Row {
        std::string labels;
        const LastVerify::Entry* read;  // what the VERIFY that last read it found
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < entry_paths.size(); ++i) {
        const int index = int(i) + 1;
        if (entry_paths[i].empty()) continue;
        const LastVerify::Entry* read = nullptr;
        // The last finding with this index wins; RecordVerify keeps only one per index.
        for (const LastVerify::Entry& e : verify.entries) {
            if (e.index == index) read = &e;
        }
        if (!read) continue;
        rows.push_back({"{entry=\"" + std::to_string(index) + "\",path=\"" +
                            Label(ToUtf8(entry_paths[i])) + "\"}",
                        read});
    }
    Gauge(out, "varchive_entry_last_verify_timestamp_seconds",
          "End of the last VERIFY that read every generation of the entry.");
    for (const Row& r : rows) {
        out += "varchive_entry_last_verify_timestamp_seconds" + r.labels + " " +
               std::to_string(ToUnixTime(r.read->time)) + "\n";
    }
    Gauge(out, "varchive_entry_verify_files_bad",
          "Copies of the entry's generations that the last VERIFY found damaged, missing or "
          "unreadable; less those of a generation once a run made it anew.");
    for (const Row& r : rows) {
        out += "varchive_entry_verify_files_bad" + r.labels + " " +
               std::to_string(r.read->files_bad) + "\n";
    }
    Gauge(out, "varchive_entry_verify_generations_lost",
          "Generations of the entry of which the last VERIFY found no good copy; less those a "
          "run made anew since.");
    for (const Row& r : rows) {
        out += "varchive_entry_verify_generations_lost" + r.labels + " " +
               std::to_string(r.read->generations_lost) + "\n";
    }
    return out;
}

LastRun ReadLastRun(const Config& c) {
    LastRun run;
    run.time = c.ReadMoment("General", "LastRunTime", DateTime());
    run.seconds = c.Integer("General", "LastRunSeconds");
    run.result = c.Text("General", "LastRunResult");
    // Both entry lists go through SplitNumbers, so a stored part that does not begin with a number
    // is lost.
    run.entries = SplitNumbers(c.Text("General", "LastRunEntries"));
    run.fresh = SplitNumbers(c.Text("General", "LastRunFresh"));
    return run;
}

std::optional<std::filesystem::path> MetricsFilePath(const ServiceContext& ctx) {
    // A name without a folder lies in the installation folder; an empty one turns it off.
    const std::string path = ctx.config.Text("General", "MetricsFile");
    if (path.empty()) return std::nullopt;
    // An absolute setting stays as it is, since std::filesystem's / operator keeps an absolute
    // right side and discards the left.
    return ctx.paths.Home() / path;
}

// The run-wide gauges come first, then per-entry gauges labelled by entry number and path from
// outcome.entries; a default last_success is written as 0, while run.time is written without that
// check.
std::string MetricsText(const LastRun& run, const DateTime& last_success, const RunOutcome& outcome,
                        const Inventory& inventory, bool facts_readable) {
    std::string out;
    Gauge(out, "varchive_last_success_timestamp_seconds",
          "End of the last run that made at least one fresh backup.");
    out += "varchive_last_success_timestamp_seconds " +
           std::to_string(last_success == DateTime() ? 0 : ToUnixTime(last_success)) + "\n";
    Gauge(out, "varchive_last_run_timestamp_seconds", "End of the last backup run.");
    out += "varchive_last_run_timestamp_seconds " + std::to_string(ToUnixTime(run.time)) + "\n";
    Gauge(out, "varchive_last_run_duration_seconds", "How long the last backup run took.");
    out += "varchive_last_run_duration_seconds " + std::to_string(run.seconds) + "\n";
    Gauge(out, "varchive_last_run_success", "1 when the last run reported no error.");
    out += std::string("varchive_last_run_success ") + (run.result == "ok" ? "1" : "0") + "\n";
    Gauge(out, "varchive_facts_readable",
          "1 when the run could read and write its settings and generation records.");
    out += std::string("varchive_facts_readable ") + (facts_readable ? "1" : "0") + "\n";

    auto labels = [](const RunOutcome::Entry& e) {
        return "{entry=\"" + std::to_string(e.index) + "\",path=\"" + Label(ToUtf8(e.path)) + "\"}";
    };
    Gauge(out, "varchive_entry_fresh", "1 when the entry got a fresh backup in the last run.");
    for (const RunOutcome::Entry& e : outcome.entries) {
        out += "varchive_entry_fresh" + labels(e) + " " + (e.fresh ? "1" : "0") + "\n";
    }
    Gauge(out, "varchive_entry_last_run_success",
          "1 when the last run made a proven backup of the entry (and its archive when zip is "
          "on) and every later step of it succeeded.");
    for (const RunOutcome::Entry& e : outcome.entries) {
        out +=
            "varchive_entry_last_run_success" + labels(e) + " " + (e.complete ? "1" : "0") + "\n";
    }
    Gauge(out, "varchive_entry_last_success_timestamp_seconds",
          "Start of the run that made the entry's newest proven generation that is present.");
    for (const RunOutcome::Entry& e : outcome.entries) {
        // The inventory is looked up by the entry number as text, and its newest good generation
        // counts only when that inventory entry has the same path as the run's entry; otherwise no
        // timestamp line is written for it.
        const EntryInventory* entry = inventory.Entry(std::to_string(e.index));
        const InventoryGeneration* newest =
            entry && entry->path == e.path ? entry->NewestGood() : nullptr;
        if (newest) {
            out += "varchive_entry_last_success_timestamp_seconds" + labels(e) + " " +
                   std::to_string(ToUnixTime(newest->record->run_started)) + "\n";
        }
    }
    Gauge(out, "varchive_backup_bytes",
          "Size of the proven backup the last run made of the entry.");
    for (const RunOutcome::Entry& e : outcome.entries) {
        // A negative size means there is nothing to report, so the entry gets no line in this
        // gauge.
        if (e.backup_bytes < 0) continue;
        out += "varchive_backup_bytes" + labels(e) + " " + std::to_string(e.backup_bytes) + "\n";
    }
    Gauge(out, "varchive_archive_bytes", "Size of the archive the last run made of the entry.");
    for (const RunOutcome::Entry& e : outcome.entries) {
        if (e.archive_bytes < 0) continue;
        out += "varchive_archive_bytes" + labels(e) + " " + std::to_string(e.archive_bytes) + "\n";
    }
    return out;
}

void RecordRun(ServiceContext& ctx, const RunOutcome& outcome, const DateTime& started,
               const DateTime& finished, const DateTime& last_success) {
    LastRun run;
    run.time = finished;
    // The difference's count is narrowed to int.
    run.seconds = int((finished - started).count());
    // Refused takes precedence over stopped, and stopped over error, so a run that was stopped and
    // also failed records "stopped".
    run.result = !outcome.refused.empty() ? "refused"
                 : outcome.stopped        ? "stopped"
                 : outcome.Failed()       ? "error"
                                          : "ok";
    for (const RunOutcome::Entry& e : outcome.entries) {
        run.entries.push_back(e.index);
        if (e.fresh) run.fresh.push_back(e.index);
    }
    bool recorded = true;
    try {
        Config& c = ctx.config;
        c.WriteMoment("General", "LastRunTime", run.time);
        c.WriteInteger("General", "LastRunSeconds", run.seconds);
        c.WriteString("General", "LastRunResult", run.result);
        c.WriteString("General", "LastRunEntries", JoinNumbers(run.entries));
        c.WriteString("General", "LastRunFresh", JoinNumbers(run.fresh));
        // A run that made a generation anew clears what the last VERIFY found bad of that
        // generation; what it found of the others stands.
        LastVerify verify = ReadLastVerify(c);
        bool cleared = false;
        for (LastVerify::Entry& found : verify.entries) {
            if (found.files_bad == 0 && found.generations_lost == 0) continue;
            for (const RunOutcome::Entry& made : outcome.entries) {
                if (made.index != found.index || !made.fresh) continue;
                // Findings kept without generation details cannot be cleared in part, so any fresh
                // backup of the entry clears the whole entry.
                if (found.generations.empty()) {  // not noted by generation: all of it
                    found.files_bad = found.generations_lost = 0;
                    cleared = true;
                    continue;
                }
                // Example: 5 bad files and 1 lost with generations (4, 3 bad) and (5, 2 bad,
                // lost); a run that made generation 5 leaves (4, 3 bad), so the totals become 3
                // and 0.
                const std::size_t before = found.generations.size();
                std::erase_if(found.generations, [&](const VerifiedGeneration& g) {
                    return g.number == made.generation;
                });
                // No noted generation had the number the run made, so the stored totals stand.
                if (found.generations.size() == before) continue;
                found.files_bad = found.generations_lost = 0;
                for (const VerifiedGeneration& g : found.generations) {
                    found.files_bad += g.files_bad;
                    found.generations_lost += g.lost ? 1 : 0;
                }
                cleared = true;
            }
        }
        // Findings are written back only when something was cleared.
        if (cleared) c.WriteString("Verify", "Findings", JoinFindings(verify.entries));
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: Cannot record the run: ") + e.what());
        // A failure here does not stop the metrics file; it shows there as varchive_facts_readable
        // 0.
        recorded = false;
    }
    std::optional<std::filesystem::path> metrics = MetricsFilePath(ctx);
    if (!metrics) return;
    // The inventory is taken after the settings were written and is used for the per-entry success
    // timestamps.
    const Inventory inventory =
        TakeInventory(ctx.config, GenerationRecords(ctx.paths.GenerationRecordsFile()));
    const bool facts_readable = !outcome.records_failed && recorded && !inventory.records_lost;
    try {
        // The whole file is replaced, run lines and VERIFY lines together, with mode 0640.
        WriteFileAtomically(
            *metrics,
            MetricsText(run, last_success, outcome, inventory, facts_readable) +
                VerifyMetricsText(ReadLastVerify(ctx.config), ConfiguredEntryPaths(ctx.config)),
            0640);
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: Cannot write the metrics file: ") + e.what());
    }
}

// Returns the failure messages, each also written to the main log; an empty result means the
// findings and the metrics file were both written.
std::vector<std::string> RecordVerify(ServiceContext& ctx, const VerifyOutcome& outcome,
                                      const DateTime& finished) {
    std::vector<std::string> failures;
    auto failed = [&](const std::string& what) {
        WriteLog(ctx.main_log, "SYSTEM: " + what);
        failures.push_back(what);
    };
    Config& c = ctx.config;
    LastVerify verify = ReadLastVerify(c);
    verify.time = finished;
    // Stopped takes precedence over the status, and any status other than the three named ones
    // records "error".
    verify.result = outcome.stopped                                   ? "stopped"
                    : outcome.status == VerifyStatus::kAllGood        ? "ok"
                    : outcome.status == VerifyStatus::kSomeBad        ? "warning"
                    : outcome.status == VerifyStatus::kGenerationLost ? "critical"
                                                                      : "error";
    for (const VerifiedEntry& e : outcome.entries) {
        if (!e.whole) continue;  // one generation says nothing of the others
        // The entry's earlier finding is replaced; entries this VERIFY did not read whole keep
        // their earlier finding, with its own time.
        std::erase_if(verify.entries,
                      [&](const LastVerify::Entry& old) { return old.index == e.index; });
        verify.entries.push_back({e.index, finished, e.files_bad, e.generations_lost, e.bad});
    }
    // Sorting by index keeps Findings in entry order whatever order the merge left.
    std::sort(
        verify.entries.begin(), verify.entries.end(),
        [](const LastVerify::Entry& a, const LastVerify::Entry& b) { return a.index < b.index; });
    try {
        // LastTime is written on its own, before the batch that writes LastResult and Findings
        // together.
        c.WriteMoment("Verify", "LastTime", verify.time);
        Config::Batch batch;
        batch.WriteString("Verify", "LastResult", verify.result);
        batch.WriteString("Verify", "Findings", JoinFindings(verify.entries));
        c.Write(batch);
    } catch (const std::exception& e) {
        failed(std::string("Cannot record the verify: ") + e.what());
    }
    std::optional<std::filesystem::path> metrics = MetricsFilePath(ctx);
    if (!metrics) return failures;
    // The run's part stays as the run wrote it; only the VERIFY's own lines are replaced.
    std::string kept;
    // When the old file cannot be read, nothing is kept and the file holds only the VERIFY's lines
    // until the next run writes it whole.
    if (std::optional<std::string> old = ReadWholeFile(*metrics)) {
        std::istringstream lines(*old);
        for (std::string line; std::getline(lines, line);) {
            // Dropped lines include the VERIFY's HELP and TYPE lines, so VerifyMetricsText can add
            // them again without duplicates.
            if (!IsVerifyMetric(line)) kept += line + "\n";
        }
    }
    try {
        WriteFileAtomically(
            *metrics, kept + VerifyMetricsText(ReadLastVerify(c), ConfiguredEntryPaths(c)), 0640);
    } catch (const std::exception& e) {
        failed(std::string("Cannot write the metrics file: ") + e.what());
    }
    return failures;
}

}  // namespace va
