#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace va {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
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
    return rc == 0;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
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

void WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned new_file_mode) {
    auto fail = [&](const char* what) {
        throw IoError(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    };
    std::string temp = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.Valid()) fail("cannot create a temporary file for");

    struct stat old {};
    bool keep_owner = ::stat(path.c_str(), &old) == 0;
    bool ok = ::fchmod(fd.Get(), keep_owner ? (old.st_mode & 07777) : new_file_mode) == 0;
    if (ok && keep_owner && ::geteuid() == 0) {
        // Best effort: a root writer keeps the file readable by its usual owner.
        (void)!::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
    ok = ok && WriteAll(fd.Get(), content) && ::fsync(fd.Get()) == 0;
    ok = fd.Reset() && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot write");
    }
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
}

FileLock::FileLock(const std::filesystem::path& lock_file)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (!fd_.Valid()) {
        throw IoError("cannot open lock file " + lock_file.string() + ": " + std::strerror(errno));
    }
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw IoError("cannot lock " + lock_file.string() + ": " + std::strerror(errno));
        }
    }
}

}  // namespace va
