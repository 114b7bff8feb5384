// Whole-file reads and safe whole-file writes, and the advisory lock that serialises
// writers of one file across processes.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace va {

// An input/output error. The message says what failed, and on which path.
class IoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    // Closes the descriptor; false when close reported an error.
    bool Reset();

  private:
    int fd_ = -1;
};

// Writes all of data to fd, resuming after short writes and interrupts. False on error.
bool WriteAll(int fd, std::string_view data);

// The whole content of a file; nothing when it does not exist or cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// The names in a folder; nothing, with "cannot read the folder F: reason" in *error, when
// it cannot be read.
std::optional<std::set<std::string>> FolderNames(const std::string& folder, std::string* error);

// Replaces the file with content: a temporary file in the same folder is written,
// synced and renamed over the old one, so readers see the old or the new file, never
// a part. A link is followed (the file it names is replaced). Keeps the mode (and, for
// a root writer, the owner) of an existing file; a new file gets new_file_mode. A file
// without write permission is not replaced, also not by root. Throws IoError on failure
// and leaves the old file untouched.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned new_file_mode = 0644);

// Moves from to to with one rename that refuses to replace an existing target, so a
// move never overwrites a file. False on failure (the target exists, the source is
// missing, the folders lie on different filesystems...), with the reason in *error;
// nothing has moved then.
bool MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string* error = nullptr);

// "user:group" of a file, as chown takes them; fallback when the file cannot be looked at.
std::string FileOwnerName(const std::filesystem::path& file, const std::string& fallback);

// Gives a file the database server made or restored to the account the server runs as:
// the owner of `like` when that file exists, else the account named, with mode 0660.
// Only root may; for anyone else nothing is done. "" when done; otherwise why not.
std::string GiveToServerAccount(const std::filesystem::path& file,
                                const std::filesystem::path& like, const std::string& account);

// Makes an empty file for the database server to write into, given to the owner and group
// of `like` (the database, so the server's account) with the owner's and the group's rights
// of `like` (0600 or 0660), so that what the server writes there is never readable by
// others, not even for a moment. Only root may give a file away; for anyone else, or when
// `like` is not on this machine, nothing is made. "" when made or not needed; otherwise
// why not.
std::string MakePrivateFileFor(const std::filesystem::path& file,
                               const std::filesystem::path& like);

// Takes every right of others (the o bits) from an existing file or folder; the owner's
// and the group's stay. "" when done or nothing was to do, with *was the mode it had when
// it changed (0 when it did not); otherwise why not.
std::string CloseToOthers(const std::filesystem::path& path, unsigned* was);

// Whether this process may make files in folder: a real file is made, written (4 KiB,
// synced) and removed there. "" when it may; otherwise why not.
std::string WriteTestIn(const std::filesystem::path& folder);

// Who else may change a program the service runs as itself. "" when only root and this
// process's user may: the file is theirs with no group or other write bit, and so is every
// folder up to the root (a folder others may write is safe only with its sticky bit,
// above an entry that is root's or ours). Otherwise why not; a missing file says so too.
std::string OthersMayChange(const std::filesystem::path& file);

// A new private file (0600) of a unique name in the system's temporary folder, removed
// when the object goes. Throws IoError when it cannot be made.
class TempFile {
  public:
    explicit TempFile(const std::string& prefix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The file's last modification as local time; nothing when it does not exist.
std::optional<DateTime> FileModifiedTime(const std::filesystem::path& path);
// Sets the file's modification (and access) time to the local time given. False on failure.
bool SetFileModifiedTime(const std::filesystem::path& path, const DateTime& when);

// Files this process creates are not readable by others (umask 027): backups and logs
// hold the installation's data.
void UseRestrictiveFileModes();

// An exclusive lock a process holds on a file for the life of the object, with its
// process id written into the file so that others can name the holder.
class PidLock {
  public:
    // The lock; nothing when another process holds it, with "pid N" in *holder. Throws
    // IoError when the file cannot be opened.
    static std::optional<PidLock> TryAcquire(const std::filesystem::path& file,
                                             std::string* holder);
    // "pid N" of the process that holds the lock of file now, as the kernel lists it; nothing
    // when none does. Takes no lock itself, so it never keeps the holder-to-be out.
    static std::optional<std::string> Holder(const std::filesystem::path& file);

  private:
    explicit PidLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// An exclusive advisory lock held on a lock file for the life of the object. All
// processes that change one file take the lock of the same lock file first.
class FileLock {
  public:
    // Blocks until the lock is held. Throws IoError when the lock file cannot be opened.
    // A lock file that guards `guarded` gets that file's owner and mode when root makes or
    // uses it, so that the file's owner is never locked out; one that may only be read
    // still locks.
    explicit FileLock(const std::filesystem::path& lock_file,
                      const std::filesystem::path& guarded = {});

  private:
    UniqueFd fd_;
};

}  // namespace va
