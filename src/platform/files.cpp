/*
 * Wraps POSIX file work. UniqueFd owns a descriptor, and WriteFileAtomically replaces a file
 * through a synced temporary file and a rename. FileLock and PidLock hold flock locks for as long
 * as their descriptor lives. Other helpers hand files to the database server's owner, check
 * ownership and permissions, and read or set file times. Failures either throw IoError or come
 * back as an error text, where an empty text means success.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace va {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor this object held before taking over the other one; the self check
        // keeps it from closing its own.
        Reset();
        fd_ = other.Release();
    }
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::Reset() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    // fd_ is cleared even when close fails, so the descriptor is never closed twice; false reports
    // the failed close.
    return rc == 0;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data, so the loop goes on from where it stopped and
        // repeats an interrupted call.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    std::string content;
    // Reads in 64 KiB pieces. A missing or unreadable file gives nothing; an empty file gives an
    // empty string.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buf, std::size_t(n));
    }
    return content;
}

void WriteFileAtomically(const std::filesystem::path& link_or_file, std::string_view content,
                         unsigned new_file_mode) {
    // A link is followed: the file it names is replaced in its own folder.
    std::error_code ec;
    std::filesystem::path path = link_or_file;
    if (std::filesystem::is_symlink(path, ec)) {
        // Resolving the link lets the rename below replace the file the link names; if that fails,
        // the link itself is replaced.
        path = std::filesystem::weakly_canonical(link_or_file, ec);
        if (ec) path = link_or_file;
    }
    auto fail = [&](const char* what) {
        throw IoError(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    };
    struct stat existing {};
    // access() is asked only for users other than root, because it grants root every write; for
    // root, only a mode with no write bit at all counts.
    if (::stat(path.c_str(), &existing) == 0 &&
        ((existing.st_mode & 0222) == 0 ||
         (::geteuid() != 0 && ::access(path.c_str(), W_OK) != 0))) {
        // The file's own permissions forbid the write, for root too.
        errno = EACCES;
        fail("cannot write the read-only file");
    }
    // The temporary file sits next to the target, so the rename stays on one filesystem and
    // replaces the target in one step.
    std::string temp = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.Valid()) fail("cannot create a temporary file for");

    struct stat old {};
    bool keep_owner = ::stat(path.c_str(), &old) == 0;
    // An existing file keeps its permission bits, and a new one gets new_file_mode; fchmod is not
    // reduced by the umask.
    bool ok = ::fchmod(fd.Get(), keep_owner ? (old.st_mode & 07777) : new_file_mode) == 0;
    if (ok && keep_owner && ::geteuid() == 0) {
        // Best effort: a root writer keeps the file readable by its usual owner.
        (void)!::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
    // fsync puts the content on disk before the name points to it.
    ok = ok && WriteAll(fd.Get(), content) && ::fsync(fd.Get()) == 0;
    // Reset runs even after a failure, and a failed close also counts as a failed write.
    ok = fd.Reset() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        // The temporary file is removed, and errno is kept for the message.
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot write");
    }
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the rename itself durable; a folder that cannot be opened is passed
    // over.
    if (dir.Valid()) ::fsync(dir.Get());
}

FileLock::FileLock(const std::filesystem::path& lock_file, const std::filesystem::path& guarded)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    // Without write permission the lock file is opened read-only, which flock accepts as well.
    if (!fd_.Valid() && errno == EACCES)
        fd_ = UniqueFd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat owner {};
    // Root gives the lock file the guarded file's owner and read and write bits, so the guarded
    // file's users can still open it.
    if (fd_.Valid() && !guarded.empty() && ::geteuid() == 0 &&
        ::stat(guarded.c_str(), &owner) == 0) {
        (void)!::fchown(fd_.Get(), owner.st_uid, owner.st_gid);
        (void)!::fchmod(fd_.Get(), owner.st_mode & 0666);
    }
    if (!fd_.Valid()) {
        throw IoError("cannot open lock file " + lock_file.string() + ": " + std::strerror(errno));
    }
    // Blocks until the exclusive lock is granted; the lock lasts until fd_ is closed.
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw IoError("cannot lock " + lock_file.string() + ": " + std::strerror(errno));
        }
    }
}

bool MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int code = errno;
    // A filesystem without the flag: a hard link refuses an existing target as well.
    if (code == EINVAL || code == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            // If the source cannot be removed, the new link is removed too, so the file keeps only
            // its old name; the error reported is the unlink's.
            if (::unlink(from.c_str()) == 0) return true;
            code = errno;
            ::unlink(to.c_str());
        } else {
            code = errno;
        }
    }
    if (error) *error = std::strerror(code);
    return false;
}

// New files lose write for the group and every right for others: a 0666 request becomes 0640.
void UseRestrictiveFileModes() { ::umask(027); }

std::optional<PidLock> PidLock::TryAcquire(const std::filesystem::path& file, std::string* holder) {
    // O_NOFOLLOW refuses a link in place of the lock file.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd.Valid()) {
        throw IoError("cannot open lock file " + file.string() + ": " + std::strerror(errno));
    }
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            throw IoError("cannot lock " + file.string() + ": " + std::strerror(errno));
        }
        // Another process holds the lock. Its pid is read from the file for the holder text, which
        // is "pid unknown" when the file is empty.
        std::string pid = ReadWholeFile(file).value_or("");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        if (holder) *holder = "pid " + (pid.empty() ? std::string("unknown") : pid);
        return std::nullopt;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The file is truncated first, so a shorter pid leaves no digits of the previous one behind.
    if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the holder's name is missing.
    }
    return PidLock(std::move(fd));
}

std::string FileOwnerName(const std::filesystem::path& file, const std::string& fallback) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return fallback;
    const passwd* user = ::getpwuid(info.st_uid);
    const group* grp = ::getgrgid(info.st_gid);
    // Uses names where the user and group databases have them and numbers otherwise: "root:root"
    // or "1001:1001".
    return (user ? std::string(user->pw_name) : std::to_string(info.st_uid)) + ":" +
           (grp ? std::string(grp->gr_name) : std::to_string(info.st_gid));
}

std::string GiveToServerAccount(const std::filesystem::path& file,
                                const std::filesystem::path& like, const std::string& account) {
    // Only root can give a file away; anyone else changes nothing and gets an empty text.
    if (::geteuid() != 0) return "";
    struct stat owner {};
    struct stat made {};
    // `like` may name the very file restored in its place: its owner is not the server's.
    const bool itself = ::stat(file.c_str(), &made) == 0 && ::stat(like.c_str(), &owner) == 0 &&
                        made.st_dev == owner.st_dev && made.st_ino == owner.st_ino;
    // When like is the file itself or does not exist, the account's user and group from the
    // password database are used instead.
    if (itself || ::stat(like.c_str(), &owner) != 0) {
        const passwd* user = ::getpwnam(account.c_str());
        if (!user) return "neither " + like.string() + " nor the account " + account + " exists";
        owner.st_uid = user->pw_uid;
        owner.st_gid = user->pw_gid;
    }
    // Gives owner and group read and write; on failure the text is the error of chown or chmod.
    if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0 ||
        ::chmod(file.c_str(), 0660) != 0) {
        return std::strerror(errno);
    }
    return "";
}

std::string MakePrivateFileFor(const std::filesystem::path& file,
                               const std::filesystem::path& like) {
    if (::geteuid() != 0) return "";
    struct stat owner {};
    // A database this machine does not see (a remote server's) has no owner to go by: the
    // server makes the file.
    if (::stat(like.c_str(), &owner) != 0) return "";
    // O_EXCL fails on an existing file, so nothing already there is taken over.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    // The database's owner and, where it has them, its group's rights: a server that
    // reaches the database through its group reaches the file the same way.
    const mode_t mode = 0600 | (owner.st_mode & 0060);
    // For example, like with mode 0640 gives 0640, and like with 0604 gives 0600.
    const bool given = ::fchown(fd, owner.st_uid, owner.st_gid) == 0 && ::fchmod(fd, mode) == 0;
    const int error = errno;
    ::close(fd);
    // Otherwise the file made here is removed again.
    if (given) return "";
    ::unlink(file.c_str());
    return std::strerror(error);
}

std::string CloseToOthers(const std::filesystem::path& path, unsigned* was) {
    *was = 0;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    // Links, and paths that already deny others every right, are left as they are.
    if (S_ISLNK(info.st_mode) || (info.st_mode & 0007) == 0) return "";
    // Clears the others bits and keeps the rest: 0755 becomes 0750, and was gets 0755 so the
    // caller can restore it.
    if (::chmod(path.c_str(), info.st_mode & 07770) != 0) return std::strerror(errno);
    *was = info.st_mode & 07777;
    return "";
}

std::string WriteTestIn(const std::filesystem::path& folder) {
    std::string name = (folder / ".varchive-write-test-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::strerror(errno);
    // A full 4 KiB block, written and synced, shows the folder takes data and not only names; the
    // file is removed either way.
    const std::string block(4096, '\n');
    const bool wrote =
        ::write(fd, block.data(), block.size()) == ssize_t(block.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return wrote ? "" : std::strerror(error);
}

TempFile::TempFile(const std::string& prefix) {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw IoError("cannot make a temporary file " + name + ": " + std::strerror(errno));
    ::close(fd);
    // The file is closed but kept, so the name stays taken until the destructor unlinks it.
    path_ = name;
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

std::optional<std::string> PidLock::Holder(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    char wanted[64];
    // The file's device and inode in the form /proc/locks uses: hex major and minor, then the
    // decimal inode.
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 30634 fe:00:10952835 0 EOF"; waiters are marked "->".
    const std::string locks = ReadWholeFile("/proc/locks").value_or("");
    std::size_t at = 0;
    while (at < locks.size()) {
        std::size_t end = locks.find('\n', at);
        if (end == std::string::npos) end = locks.size();
        std::istringstream line(locks.substr(at, end - at));
        at = end + 1;
        std::string number, kind, advisory, mode, pid, id;
        line >> number >> kind;
        // Waiting entries have "->" as their second word, so they are skipped here along with
        // every lock that is not a flock lock.
        if (kind != "FLOCK") continue;
        line >> advisory >> mode >> pid >> id;
        if (id == wanted) return "pid " + pid;
    }
    return std::nullopt;
}

std::optional<DateTime> FileModifiedTime(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    std::tm local{};
    ::localtime_r(&info.st_mtime, &local);
    // The modification time in the machine's zone, to the second.
    return DateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
}

bool SetFileModifiedTime(const std::filesystem::path& path, const DateTime& when) {
    // Both the access time and the modification time get when, in whole seconds.
    const timespec times[2] = {{time_t(ToUnixTime(when)), 0}, {time_t(ToUnixTime(when)), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string OthersMayChange(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    const uid_t self = ::geteuid();
    auto trusted = [&](uid_t owner) { return owner == 0 || owner == self; };
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0)
        return absolute.string() + ": " + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return absolute.string() + " is a link";
    if (!trusted(info.st_uid))
        return absolute.string() + " belongs to user " + std::to_string(info.st_uid);
    if ((info.st_mode & 022) != 0) return "others may write " + absolute.string();
    for (std::filesystem::path folder = absolute.parent_path();; folder = folder.parent_path()) {
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) return folder.string() + ": " + std::strerror(errno);
        if (!trusted(dir.st_uid))
            return "the folder " + folder.string() + " belongs to user " +
                   std::to_string(dir.st_uid);
        // A group- or world-writable folder passes only with the sticky bit, which keeps others
        // from renaming or removing entries they do not own.
        if ((dir.st_mode & 022) != 0 && (dir.st_mode & S_ISVTX) == 0)
            return "others may write the folder " + folder.string();
        // The walk climbs the absolute path up to the root; an empty text means no check failed.
        if (folder == folder.root_path()) return "";
    }
}

std::optional<std::set<std::string>> FolderNames(const std::string& folder, std::string* error) {
    std::error_code ec;
    std::set<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Names only, without "." and "..", sorted and free of duplicates.
        names.insert(it->path().filename().string());
    }
    // error must not be null when the folder cannot be read.
    if (ec) {
        *error = "cannot read the folder " + folder + ": " + ec.message();
        return std::nullopt;
    }
    return names;
}

}  // namespace va
