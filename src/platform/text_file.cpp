/*
 * TextFile keeps one path and at most one descriptor. Rewrite, Reset and Append all go through
 * Open, which closes any earlier descriptor first, and writable_ records whether WriteLine may
 * write.
 */
#include "platform/text_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace va {

TextFile::TextFile(std::filesystem::path path) : path_(std::move(path)) {}

void TextFile::Open(int flags, const char* what) {
    // Closing first keeps at most one descriptor per TextFile; a failing close throws before
    // anything is reopened.
    Close();
    // Logs say which clients, databases and servers there are: not for every user.
    fd_ = UniqueFd(::open(path_.c_str(), flags | O_CLOEXEC, 0640));
    if (!fd_.Valid()) {
        throw IoError(std::string("cannot open ") + path_.string() + " for " + what + ": " +
                      std::strerror(errno));
    }
    writable_ = (flags & O_ACCMODE) != O_RDONLY;
}

void TextFile::Rewrite() { Open(O_WRONLY | O_CREAT | O_TRUNC, "writing"); }

void TextFile::Reset() { Open(O_RDONLY, "reading"); }

void TextFile::Append() { Open(O_WRONLY | O_CREAT | O_APPEND, "appending"); }

void TextFile::WriteLine(std::string_view text) {
    if (!fd_.Valid() || !writable_) {
        throw IoError("file not open for output: " + path_.string());
    }
    std::string line;
    line.reserve(text.size() + 2);
    // The text and its CR LF go out in one WriteAll, so with O_APPEND each line lands whole at the
    // end of the file.
    line.append(text).append("\r\n");
    if (!WriteAll(fd_.Get(), line)) {
        throw IoError("cannot write to " + path_.string() + ": " + std::strerror(errno));
    }
}

void TextFile::Close() {
    // Cleared before the close so that even a failed close leaves the file not writable.
    writable_ = false;
    if (!fd_.Reset()) {
        throw IoError("cannot close " + path_.string() + ": " + std::strerror(errno));
    }
}

}  // namespace va
