// What the last backup run did, kept where the administrator's tools read it: the run's
// keys in the configuration file (LastRunTime, LastRunSeconds, LastRunResult,
// LastRunEntries, LastRunFresh) and the metrics file that monitoring collectors read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/backup/backup_run.h"
#include "service/backup/generation_inventory.h"
#include "service/service_context.h"

namespace va {

// The last run as the configuration file keeps it.
struct LastRun {
    DateTime time;             // when it ended; the zero date when there was none
    int seconds = 0;           // how long it took
    std::string result;        // "ok", "error", "stopped", "refused" or "" when unknown
    std::vector<int> entries;  // the entries it worked on
    std::vector<int> fresh;    // those that produced a fresh backup
};

LastRun ReadLastRun(const Config& config);

// The metrics file in use: General/MetricsFile, varchive.prom in the installation folder
// when the key is missing, none when it is empty.
std::optional<std::filesystem::path> MetricsFilePath(const ServiceContext& ctx);

// The metrics in the text format of node exporters' text-file collectors: the run, and per
// entry only what the run made (sizes from its records), with the time of the newest good
// generation the inventory names. facts_readable says whether the run could read and
// write its settings and records.
std::string MetricsText(const LastRun& run, const DateTime& last_success, const RunOutcome& outcome,
                        const Inventory& inventory, bool facts_readable);

// Records a run that ended at finished after started, as its outcome says: the
// configuration keys, then the metrics file (written whole, atomically). Failures are
// logged; they never end the run.
void RecordRun(ServiceContext& ctx, const RunOutcome& outcome, const DateTime& started,
               const DateTime& finished, const DateTime& last_success);

}  // namespace va
