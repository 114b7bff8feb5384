/*
 * Copies a file in chunks of kCopyChunk bytes, first through the kernel's copy_file_range and,
 * once the kernel refuses it for these files, through read and write with a heap buffer. After
 * each chunk the plain callback and then the method callback are called; a flag cleared by either
 * ends the loop. The result compares only the bytes this call wrote against the source size taken
 * at open, so an append (mode 1) is judged the same way as a fresh copy.
 */
#include "service/agent/fast_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/files.h"

namespace va {

void AlwaysContinue(const std::string&, std::int64_t, std::int64_t, bool& can_continue) {
    can_continue = true;
}

bool CopyFileChunked(const std::string& source, const std::string& destination, int mode,
                     const CopyProgress& plain, const CopyProgress& method) {
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    bool continue_all = true;
    std::int64_t written = 0;
    std::int64_t size = 0;
    {
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.Valid()) return false;
        struct stat info {};
        if (::fstat(in.Get(), &info) != 0) return false;
        size = info.st_size;
        // Mode 1 keeps the destination's content and seeks to its end; any other mode truncates
        // it. A new file is created with mode 0640.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == 1 ? 0 : O_TRUNC);
        UniqueFd out(::open(destination.c_str(), flags, 0640));
        if (!out.Valid()) return false;
        if (mode == 1 && ::lseek(out.Get(), 0, SEEK_END) < 0) return false;
        std::int64_t position = 0;
        bool in_kernel = true;  // the kernel copies the chunk where it can
        while (continue_all && position < size) {
            ssize_t n = -1;
            if (in_kernel) {
                n = ::copy_file_range(
                    in.Get(), nullptr, out.Get(), nullptr,
                    std::size_t(std::min<std::int64_t>(kCopyChunk, size - position)), 0);
                if (n < 0 && errno == EINTR) continue;
                // These errors say the kernel cannot copy between these two files; the loop
                // switches to read and write for the rest and retries the same chunk.
                if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                              errno == EOPNOTSUPP || errno == EBADF)) {
                    in_kernel = false;
                    continue;
                }
                // A full disk, an I/O error or a spent quota is thrown, unlike a failed open,
                // which returns false.
                if (n < 0 && (errno == ENOSPC || errno == EIO || errno == EDQUOT)) {
                    throw std::system_error(errno, std::generic_category(),
                                            "cannot write " + destination);
                }
            } else {
                n = ::read(in.Get(), buffer.get(), kCopyChunk);
                if (n < 0 && errno == EINTR) continue;
                if (n > 0 && !WriteAll(out.Get(), std::string_view(buffer.get(), std::size_t(n)))) {
                    throw std::system_error(errno, std::generic_category(),
                                            "cannot write " + destination);
                }
            }
            // Zero is the source ending before the size seen at open (it shrank), or an error; the
            // loop stops, written falls short and the result is false.
            if (n <= 0) break;
            position += n;
            written += n;
            for (const CopyProgress* callback : {&plain, &method}) {
                if (!*callback) continue;
                bool can_continue = true;
                (*callback)(source, written, size, can_continue);
                continue_all = continue_all && can_continue;
            }
        }
    }
    // Done after the block has closed both descriptors.
    if (!continue_all) ::unlink(destination.c_str());
    // Example: a 10 MiB source goes in chunks of 4, 4 and 2 MiB; written reaches 10 MiB and equals
    // size, so true. An empty source always gives false.
    return size > 0 && written == size;
}

bool CopyFileWithProgress(const std::string& source, const std::string& destination, int mode,
                          const CopyProgress& method) {
    return CopyFileChunked(source, destination, mode, AlwaysContinue, method);
}

}  // namespace va
