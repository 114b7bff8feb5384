// The housekeeping purges that run before a database is swept and backed up: old client
// attachments (DelOldActive), old log rows (DelOldLogs) and old buffer rows
// (DelOldBuffers). Each opens its own connection to CurrentDatabase as SYSDBA, runs its
// fixed statements with the cut-off now - 24 x days hours, commits each statement on
// its own, logs to the main log and closes the connection again.
#pragma once

#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// True when every statement ran and was committed; false after a failed connection or
// statement (logged). An error of the listing query of DelOldActive is thrown.
bool DelOldActive(ServiceContext& ctx, const RunState& run);
bool DelOldLogs(ServiceContext& ctx, const RunState& run);
bool DelOldBuffers(ServiceContext& ctx, const RunState& run);

}  // namespace va
