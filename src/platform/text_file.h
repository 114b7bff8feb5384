// A text file record as the log writers use it: closed, open for reading, or open for
// appending. Each line is written whole, ended by CR LF, with a single write, so no
// part of a line is ever left in a buffer.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace va {

class TextFile {
  public:
    explicit TextFile(std::filesystem::path path);

    const std::filesystem::path& Path() const { return path_; }
    bool IsOpen() const { return fd_.Valid(); }

    // Creates the file empty, replacing any content, and leaves it open for writing.
    // Throws IoError when the file cannot be created.
    void Rewrite();
    // Opens an existing file for reading. Throws IoError when it does not exist or
    // cannot be opened.
    void Reset();
    // Opens the file for appending, creating it when missing. Throws IoError.
    void Append();
    // Writes text and CR LF. Throws IoError when the file is not open for writing or
    // the write fails.
    void WriteLine(std::string_view text);
    // Closes the file if it is open. Throws IoError when the close fails.
    void Close();

  private:
    void Open(int flags, const char* what);

    std::filesystem::path path_;
    UniqueFd fd_;
    bool writable_ = false;
};

}  // namespace va
