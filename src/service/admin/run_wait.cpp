/*
 * Waits until no backup run holds the installation's run lock, printing one notice that names the
 * holder, and gives up early when the caller's stop flag is set.
 */
#include "service/admin/run_wait.h"

#include <chrono>
#include <thread>

#include "platform/files.h"

namespace va {

bool WaitForBackupRun(const Paths& paths, const std::atomic<bool>* stop, std::ostream& err,
                      const char* command) {
    bool told = false;
    while (std::optional<std::string> holder = PidLock::Holder(paths.RunLockFile())) {
        if (!told) {
            err << "VelaArchive: " << command << ": a backup run (" << *holder
                << ") is in progress; waiting for it to end...\n";
            err.flush();
            told = true;
        }
        if (stop && *stop) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A stop set during the last sleep still gives false, even when the lock was released
    // meanwhile.
    return !(stop && *stop);
}

}  // namespace va
