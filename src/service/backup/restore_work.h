// The private work folder of a RESTORE, in the installation folder: it holds what the
// restore fetches (an FTP download) and its journal, which says before each step which
// database it restores into, the new file the server writes beside it, and where the old
// one is kept. A restore that was killed leaves the folder behind without a holder; the
// next RESTORE or backup run (and the service's start) undoes what its journal says and
// removes it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"

namespace va {

class RestoreWork {
  public:
    // The steps of a restore that leave something to undo.
    static constexpr const char* kFetching = "fetching";    // nothing outside the folder yet
    static constexpr const char* kRestoring = "restoring";  // the server writes the new file
    static constexpr const char* kSwapping = "swapping";    // the proven file takes the name
    static constexpr const char* kDone = "done";            // nothing left to undo
    // Steps of restores that wrote into the target itself (older versions): the old target
    // was moved aside, and the server wrote the target.
    static constexpr const char* kAside = "aside";

    // Makes and holds a new work folder in home (mode 0700). Throws IoError.
    explicit RestoreWork(const std::filesystem::path& home);
    // Removes the folder with all that is in it.
    ~RestoreWork();
    RestoreWork(const RestoreWork&) = delete;
    RestoreWork& operator=(const RestoreWork&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Writes the journal before the step it names: the target, the new file the server
    // writes, and the name the old target is kept under. Throws IoError.
    void Note(const std::filesystem::path& target, const std::filesystem::path& made,
              const std::filesystem::path& aside, const char* phase);

  private:
    std::filesystem::path path_;
    std::optional<PidLock> lock_;
};

// The lock beside a target that keeps a second restore of it off: ".NAME.varchive-restore-lock".
std::filesystem::path RestoreLockOf(const std::filesystem::path& target);

// Removes the work folders in home that no live process holds, after undoing what their
// journals say: the unproven new file is removed and the target keeps the old database; a
// swap that was done stays done. Every step is one line to log.
void RemoveStaleRestoreWork(const std::filesystem::path& home,
                            const std::function<void(const std::string&)>& log);

}  // namespace va
