// Temporary files a run left behind when it was killed (a power cut, kill -9): the
// partial backup, the scratch database, the zip library's temporary archive and the
// partial copies. Only names the run makes itself are touched.
#pragma once

#include "service/service_context.h"

namespace va {

// Removes the leftovers in the backup folder and the copy destinations, one log line
// each. Call only while this installation's run lock is held (no run is in progress).
void RemoveLeftoverFiles(ServiceContext& ctx);

}  // namespace va
