// VelaArchive STATUS: the administrator's and the monitoring system's view of the
// backups. Which generations exist, where, and which is the newest good one come from the
// generation inventory alone (as for RESTORE); what the last run did comes from its
// record. What cannot be read is said as unknown, with the reason, never as empty. It only
// reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/date_time.h"
#include "service/admin/run_record.h"
#include "service/backup/generation_inventory.h"

namespace va {

// The states of the monitoring plugins' convention, valued as their exit statuses.
enum class Health { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const char* HealthWord(Health health);

struct EntryState {
    EntryInventory inventory;  // its generations and their files
    bool fresh_in_last_run = false;
    Health health = Health::kOk;
    std::string reason;  // what keeps the entry from OK
};

struct NBackupState {
    bool active = false;
    std::string folder;
    std::string error;  // why the folder cannot be read
    int m_count = 0, w_count = 0, d_count = 0, h_count = 0;
    std::vector<std::pair<std::string, int>> files;  // name and level, in chain order
};

struct StatusReport {
    DateTime now;
    std::string client_name;
    std::vector<std::string> unreadable;  // what could not be read, and why
    int next_number = 0;                  // the number the next run uses
    std::optional<int> newest_number;     // the generation of the latest good run; none yet
    DateTime last_good;                   // when the newest good generation's run started
    DateTime last_backup;                 // LastBackupTime: the alarms count from it
    LastRun last_run;
    // The start of the newest run the generation records know of that never recorded its
    // end (it was killed, or the machine stopped); nothing when every run ended or one is
    // in progress.
    std::optional<DateTime> unfinished_run;
    LastVerify last_verify;  // what the last VERIFY found; its findings stand until a run
    std::optional<DateTime> next_run;
    std::optional<double> hours_since_backup;  // nothing: never, or a clock set back
    bool clock_skew = false;                   // a stored time lies after now
    std::string alarm;                         // "none", "2-day" or "7-day"
    std::vector<EntryState> entries;
    bool ftp_active = false;
    std::string ftp_error;    // why the remote listing is missing
    bool ftp_looked = false;  // the FTP server was asked (not with --no-remote)
    NBackupState nbackup;
    // Kept archives locked with an earlier archive password than ZIP/Pass.
    int archives_with_earlier_password = 0;
    Health health = Health::kUnknown;
    std::string summary;   // the first line's text after the state word
    bool healthy = false;  // health is OK
};

// Gathers the report. Reads the configuration file, the generation inventory (with the
// FTP server's listing when FTP is on and remote is true, within about 8 seconds, so that
// a monitoring agent's time-out is never reached); writes nothing. run_holder: who holds
// the backup run's lock now (a run in progress), or nothing.
StatusReport GatherStatus(const Config& config, const GenerationRecords& records,
                          const DateTime& now, bool remote = true,
                          const std::optional<std::string>& run_holder = std::nullopt);

// The text for people: a first line "OK: ..." (or WARNING, CRITICAL, UNKNOWN) that a
// monitoring system shows as it is, then the details.
std::string StatusText(const StatusReport& report);
// The same for scripts: UTF-8 JSON, times in ISO 8601 with their offset.
std::string StatusJson(const StatusReport& report);

}  // namespace va
