#include "service/admin/run_record.h"

#include <charconv>

#include "common/text_encoding.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace va {

namespace {

std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

std::vector<int> SplitNumbers(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view part = TrimBlanks(text.substr(0, comma));
        int n = 0;
        if (std::from_chars(part.data(), part.data() + part.size(), n).ec == std::errc()) {
            out.push_back(n);
        }
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return out;
}

// A label value of the exposition format: backslash, quote and line end escaped.
std::string Label(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void Gauge(std::string& out, const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

LastRun ReadLastRun(const Config& c) {
    LastRun run;
    run.time = c.ReadMoment("General", "LastRunTime", DateTime());
    run.seconds = c.Integer("General", "LastRunSeconds");
    run.result = c.Text("General", "LastRunResult");
    run.entries = SplitNumbers(c.Text("General", "LastRunEntries"));
    run.fresh = SplitNumbers(c.Text("General", "LastRunFresh"));
    return run;
}

std::optional<std::filesystem::path> MetricsFilePath(const ServiceContext& ctx) {
    // A name without a folder lies in the installation folder; an empty one turns it off.
    const std::string path = ctx.config.Text("General", "MetricsFile");
    if (path.empty()) return std::nullopt;
    return ctx.paths.Home() / path;
}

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
    run.seconds = int((finished - started).count());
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
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: Cannot record the run: ") + e.what());
        recorded = false;
    }
    std::optional<std::filesystem::path> metrics = MetricsFilePath(ctx);
    if (!metrics) return;
    const Inventory inventory =
        TakeInventory(ctx.config, GenerationRecords(ctx.paths.GenerationRecordsFile()));
    const bool facts_readable = !outcome.records_failed && recorded && !inventory.records_lost;
    try {
        WriteFileAtomically(
            *metrics, MetricsText(run, last_success, outcome, inventory, facts_readable), 0640);
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: Cannot write the metrics file: ") + e.what());
    }
}

}  // namespace va
