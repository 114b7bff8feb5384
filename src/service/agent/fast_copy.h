// FastCopy: copies of files of many gigabytes in 4 MiB chunks, with a progress callback
// after every chunk that may cancel the copy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace va {

// (file name, bytes written so far, source size, CanContinue: cleared to cancel).
using CopyProgress =
    std::function<void(const std::string&, std::int64_t, std::int64_t, bool& can_continue)>;

inline constexpr std::size_t kCopyChunk = 4194304;

// Mode 0 creates (or empties) the destination, mode 1 appends to it. Calls plain, then
// method (each may be empty) after every chunk. A cancelled copy deletes the destination.
// True exactly when the source is not empty and this call wrote as many bytes as the
// source has. A write that cannot be completed throws std::system_error.
bool CopyFileChunked(const std::string& source, const std::string& destination, int mode,
                     const CopyProgress& plain, const CopyProgress& method);
// CopyFileChunked with AlwaysContinue as the plain callback.
bool CopyFileWithProgress(const std::string& source, const std::string& destination, int mode,
                          const CopyProgress& method);
void AlwaysContinue(const std::string&, std::int64_t, std::int64_t, bool& can_continue);

}  // namespace va
