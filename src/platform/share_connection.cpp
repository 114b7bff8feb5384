/*
 * Checks a mounted folder as a share destination and copies files onto it without ever leaving a
 * half-written destination. ConnectDrive fills a ShareResult with a Windows-style code and text.
 * It checks the credential lengths first, then that the folder exists, then that it is writable.
 * CopyFileReplacing streams the source into a fresh, uniquely named file beside the destination,
 * then fsyncs it, closes it and renames it over the destination. The partial file is removed on
 * any failure or stop.
 */
#include "platform/share_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace va {

bool ConnectDrive(const std::string& user, const std::string& password, const std::string& resource,
                  const std::string& /*drive_letter*/, ShareResult& result) {
    // Cleared first so that a success reports code 0 and an empty description, whatever the caller
    // passed in.
    result = ShareResult{};
    std::error_code ec;
    // User and password are checked only for length, and only the first failing test sets the
    // code: a 201-character user gives 87 even when the folder is also missing.
    if (user.size() > 200 || password.size() > 200) {
        result = {kErrorInvalidParameter, "The parameter is incorrect."};
    } else if (resource.empty() || !std::filesystem::is_directory(resource, ec)) {
        result = {kErrorBadNetPath, "The network path was not found."};
    } else if (::access(resource.c_str(), W_OK) != 0) {
        result = {kErrorAccessDenied, "Access is denied."};
    }
    return result.code == 0;
}

bool CopyFileReplacing(const std::filesystem::path& source,
                       const std::filesystem::path& destination, std::string& error,
                       const std::function<void(std::int64_t)>& on_progress,
                       const std::function<bool()>& stopped) {
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    };
    // O_NOFOLLOW makes the open fail when the source itself is a symbolic link.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.Valid()) return fail("cannot open " + source.string());
    struct stat info {};
    if (::fstat(in.Get(), &info) != 0) return fail("cannot read " + source.string());

    // A new file of a name nobody can have planted: never written through a link.
    std::string partial = destination.string() + kCopyPartSuffix + "XXXXXX";
    // mkostemp replaces the six X's of partial in place, so partial afterwards names the real file
    // that unlink and rename use below.
    UniqueFd out(::mkostemp(partial.data(), O_CLOEXEC));
    if (!out.Valid()) return fail("cannot create a file beside " + destination.string());
    // The mask 0777 keeps the permission bits and drops the set-user, set-group and sticky bits: a
    // source of mode 04755 gives 0755.
    bool ok = ::fchmod(out.Get(), info.st_mode & 0777) == 0;
    char buf[1 << 16];
    std::int64_t copied = 0;
    bool stop = false;
    while (ok) {
        // Asked before every read, so a stop that is already true on entry leaves nothing copied.
        if (stopped && stopped()) {
            stop = true;
            break;
        }
        ssize_t n = ::read(in.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = WriteAll(out.Get(), std::string_view(buf, std::size_t(n)));
        copied += n;
        if (on_progress) on_progress(copied);
    }
    if (stop) {
        // Closed before the unlink; the error is set directly because errno says nothing about a
        // stop.
        out.Reset();
        ::unlink(partial.c_str());
        error = "the copy to " + destination.string() + " was stopped";
        return false;
    }
    // The fsync comes before the rename so the data is on disk before the new name replaces the
    // old file.
    ok = ok && ::fsync(out.Get()) == 0;
    // Reset is evaluated before the &&, so the file is closed even when ok is already false; a
    // failed close also fails the copy.
    ok = out.Reset() && ok;
    if (!ok || ::rename(partial.c_str(), destination.c_str()) != 0) {
        // Saved because unlink may overwrite errno; fail then reports the error that actually
        // stopped the copy.
        const int saved = errno;
        ::unlink(partial.c_str());
        errno = saved;
        return fail("cannot copy to " + destination.string());
    }
    return true;
}

}  // namespace va
