// RUN --dry-run: what a backup run would do now with the settings as they are, touching
// nothing, followed by CHECK's items.
#pragma once

#include <ostream>

#include "common/config.h"
#include "platform/paths.h"

namespace va {

// Prints the plan (the generation number, each entry's files, archive, upload, copies,
// mail), then CHECK's lines without a test mail. Returns CHECK's exit status.
int RunDryRun(const Paths& paths, const Config& config, std::ostream& out);

}  // namespace va
