// The test restore of a backup run (DoRestore): TargetDB is restored through the server
// into the scratch database RestoreDB, which is then opened and checked, so that every
// backup is proven.
#pragma once

#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// True when the backup restored without error and the scratch database opens with every
// index active. Anything else is a failed restore: logged, mailed (RunErrorFlag set),
// LastErrorText set, and false. Main thread.
bool DoRestore(ServiceContext& ctx, RunState& run);

// Opens the restored database and checks that no index was left inactive. Throws
// fb::Error saying what is wrong.
void ProveRestoredDatabase(const HeldSettings& held, const std::string& database);

}  // namespace va
