// BackupRestoreProc: one backup run over the configured entries under one archive
// number, from the database step to the copies, with its reports, and the archive
// number advanced at the end.
#pragma once

#include <functional>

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

// The run after its flags are set: empties the run log, reads the settings, processes
// every entry and advances the archive number. An entry whose database step produced no
// fresh backup ships nothing. Errors of unguarded steps (the archive, the logs, the
// configuration file) end the run and reach the caller. Main thread.
void RunEntries(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks);

}  // namespace va
