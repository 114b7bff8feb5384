// BackupRestoreProc: one backup run over the configured entries under one archive
// number, from the database step to the copies, with its reports, and the archive
// number advanced at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"
#include "service/service_context.h"

namespace va {

struct RunHooks {
    // ServiceShutdown of the service module, called for every entry while General/StopVA
    // and Updater/UpdateInProgress are both on.
    std::function<void()> service_shutdown;
};

// Reads the settings of a run into the held settings (each read with the held value as
// its default).
void ReadRunSettings(ServiceContext& ctx);

// What a run achieved; filled in as the entries finish, so that a run ended by an error
// still tells what it made.
struct RunOutcome {
    // An entry the run worked on (empty entries are not counted).
    struct Entry {
        int index = 0;
        std::string path;
        bool fresh = false;   // a fresh backup or folder archive was made
        int generation = 0;   // the generation it was made as (0: not known)
        bool proven = false;  // ... and proven by its test restore (a folder: packed)
        // Proven, with its archive when zip is on, and every later step it took succeeded.
        bool complete = false;
        std::int64_t backup_bytes = -1;         // the proven backup this run made; -1: none
        std::int64_t archive_bytes = -1;        // the archive this run made; -1: none
        std::string why;                        // why no fresh backup was made, as far as known
        std::vector<std::string> failed_steps;  // the steps that failed, and why
    };
    std::vector<Entry> entries;
    int fresh_entries = 0;        // entries that produced a fresh backup or folder archive
    int proven_entries = 0;       // those whose backup is proven (a folder's: packed)
    bool stopped = false;         // the program's stop ended the run early
    bool records_failed = false;  // the generation records could not be read or written
    bool error_reported = false;  // a failure of the run was reported (RunErrorFlag)
    std::string refused;          // why the run did not start (another run holds the folder)

    // The run failed: it did not start, or something in it failed and was reported.
    bool Failed() const {
        if (!refused.empty() || error_reported || records_failed) return true;
        for (const Entry& e : entries) {
            if (!e.failed_steps.empty()) return true;
        }
        return false;
    }
};

// The run after its flags are set: empties the run log, reads the settings, processes
// the entries (DbCount, at most 10) and moves the archive number on to the slot that holds
// the oldest generation; it starts again at 1 when it is outside 1..ArchiveCount, and
// stays when no entry got a fresh backup. An entry whose database step produced no fresh
// backup ships nothing; two entries never share a file name; a failed archive is reported
// and not uploaded; a failed upload or copy is recorded and reported, and the entry goes
// on; an error that escapes an entry is reported and ends that entry only. A run in which
// no entry produced a fresh backup is reported as an error. Main thread.
void RunEntries(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks,
                RunOutcome& outcome);

}  // namespace va
