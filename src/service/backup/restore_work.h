// The private work folder of a RESTORE, in the installation folder: it holds what the
// restore fetches (an FTP download) and its journal, which says before each step which
// database it restores into and where the old one went. A restore that was killed
// leaves the folder behind without a holder; the next RESTORE or backup run undoes
// what its journal says and removes it.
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
    static constexpr const char* kAside = "aside";          // the old target is moved aside
    static constexpr const char* kRestoring = "restoring";  // the server writes the target
    static constexpr const char* kDone = "done";            // the target is proven

    // Makes and holds a new work folder in home (mode 0700). Throws IoError.
    explicit RestoreWork(const std::filesystem::path& home);
    // Removes the folder with all that is in it.
    ~RestoreWork();
    RestoreWork(const RestoreWork&) = delete;
    RestoreWork& operator=(const RestoreWork&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Writes the journal before the step it names. Throws IoError.
    void Note(const std::filesystem::path& target, const std::filesystem::path& aside,
              const char* phase);

  private:
    std::filesystem::path path_;
    std::optional<PidLock> lock_;
};

// Removes the work folders in home that no live process holds, after undoing what their
// journals say: a target the server was writing is removed, an old target moved aside
// comes back. Every step is one line to log.
void RemoveStaleRestoreWork(const std::filesystem::path& home,
                            const std::function<void(const std::string&)>& log);

}  // namespace va
