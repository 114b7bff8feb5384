// What the last backup run did, kept where the administrator's tools read it: the run's
// keys in the configuration file (LastRunTime, LastRunSeconds, LastRunResult,
// LastRunEntries, LastRunFresh) and the metrics file that monitoring collectors read.
// What the last VERIFY found is kept the same way (Verify/LastTime, LastResult, Findings)
// and read by STATUS and the metrics from here alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/admin/verify_command.h"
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

// The last VERIFY as the configuration file keeps it.
struct LastVerify {
    DateTime time;       // when it ended; the zero date when there was none
    std::string result;  // "ok", "warning", "critical", "stopped", "error" or "" when none
    // Per entry, what the last VERIFY that read all its generations found.
    struct Entry {
        int index = 0;
        DateTime time;  // when that VERIFY ended
        int files_bad = 0;
        int generations_lost = 0;
        // Which generations the findings are of: a run that makes one of them anew
        // clears its part. Empty for findings kept before they were noted by generation.
        std::vector<VerifiedGeneration> generations;
    };
    std::vector<Entry> entries;
};

LastVerify ReadLastVerify(const Config& config);

// What a VERIFY found bad of the entry that still stands (a backup run that makes a
// generation anew clears that generation's part, see RecordRun). nullptr when nothing does (never
// verified, all good, or cleared).
const LastVerify::Entry* StandingVerifyFindings(const LastVerify& verify, int entry);

// The VERIFY's part of the metrics: its end and success, and per configured entry (paths
// from entry 1 on) the end of the VERIFY that last read it and what stands of its
// findings (bad files, generations without a good copy).
std::string VerifyMetricsText(const LastVerify& verify,
                              const std::vector<std::string>& entry_paths);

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
// configuration keys (the findings of the last VERIFY of each entry it worked on are
// cleared), then the metrics file (written whole, atomically). Failures are logged; they
// never end the run.
void RecordRun(ServiceContext& ctx, const RunOutcome& outcome, const DateTime& started,
               const DateTime& finished, const DateTime& last_success);

// Records a VERIFY that ended at finished: its keys (an entry's findings only when every
// generation of it was read), then its part of the metrics file, the run's part kept as
// the last run wrote it (written whole, atomically). Failures are logged under SYSTEM and
// returned, one text each; nothing is thrown.
std::vector<std::string> RecordVerify(ServiceContext& ctx, const VerifyOutcome& outcome,
                                      const DateTime& finished);

}  // namespace va
