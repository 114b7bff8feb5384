// The database step of a backup run (DoBackup): check the database file, purge, sweep,
// and write a logical backup through the server into TargetDB.
#pragma once

#include "firebird/services.h"
#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// True when TargetDB now holds a fresh, complete backup of CurrentDatabase. The server
// writes the backup under a temporary name beside TargetDB, and only a backup that ended
// without error replaces TargetDB, so a failed attempt leaves the previous backup as it
// was. A missing database file or a failed backup is logged and mailed as a failed
// backup (RunErrorFlag set), after which the step pauses ConnectionTimeOut milliseconds
// (not for a missing file). Main thread; errors of the purges, the sweep, the backup and
// the mail are handled here.
bool DoBackup(ServiceContext& ctx, RunState& run);

// The temporary name the server writes a backup to before it replaces TargetDB.
std::string PartialBackupName(const std::string& target_db);

// The configured server's service manager, as SYSDBA, with the held stall limit; a stop
// of the program cancels its calls.
fb::ServiceTarget ServiceTargetOf(const ServiceContext& ctx);

}  // namespace va
