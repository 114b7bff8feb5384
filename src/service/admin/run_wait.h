// The commands that read what backup runs make (RESTORE, VERIFY) wait for a run in progress.
#pragma once

#include <atomic>
#include <ostream>

#include "platform/paths.h"

namespace va {

// Waits while a backup run holds the installation's run lock. Says so once on err
// ("VelaArchive: COMMAND: a backup run (HOLDER) is in progress; waiting for it to end...")
// and looks again every tenth of a second. The lock is only looked at: a run that starts
// meanwhile is never refused because of the command. False when *stop was set meanwhile.
bool WaitForBackupRun(const Paths& paths, const std::atomic<bool>* stop, std::ostream& err,
                      const char* command);

}  // namespace va
