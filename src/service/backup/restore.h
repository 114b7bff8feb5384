// The test restore of a backup run (DoRestore): TargetDB is restored through the server
// into the scratch database RestoreDB, which is then opened and checked, so that every
// backup is proven.
#pragma once

#include <cstdint>

#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// True when the backup restored without error and the scratch database opens with every
// index active. Anything else is a failed restore: logged, mailed (RunErrorFlag set),
// LastErrorText set, and false. Main thread.
bool DoRestore(ServiceContext& ctx, RunState& run);

// The page buffers a restore of a backup of that size gets: about the database it makes,
// at least the server's usual cache and at most 16384 pages (64 MiB of 4 KiB pages). A
// restore with a cache that holds its database builds the indexes far faster.
int RestoreCache(std::int64_t backup_bytes);

// Opens the restored database and checks that no index was left inactive. Throws
// fb::Error saying what is wrong.
void ProveRestoredDatabase(const HeldSettings& held, const std::string& database);

}  // namespace va
