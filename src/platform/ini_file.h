// An initialization file read and written one value at a time, with the semantics of
// the Windows private-profile routines the configuration file was designed around:
// - "[Section]" lines open sections, "Key=Value" lines hold values; names match
//   without regard to letter case; blanks around names and values are dropped, and so
//   is one pair of matching quotes around a value;
// - only the first section of a name and the first key of a name in it count;
// - blank lines, lines starting with ';' and a UTF-8 byte-order mark are skipped;
//   LF and CR LF line ends are both read;
// - a read returns at most 2047 characters;
// - a missing file reads as a file without entries; the first write creates it.
// Every read goes to the file; nothing is cached.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace va {

// Raised by a failed write; the message is "Unable to write to " + the file's path, and
// Reason() says why (for people: "No space left on device", ...).
class IniWriteError : public std::runtime_error {
  public:
    explicit IniWriteError(const std::string& message, std::string reason = "")
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& Reason() const { return reason_; }
    // The message with its reason: "Unable to write to /x/vconfig.ini: No space left on device".
    std::string Described() const {
        return reason_.empty() ? what() : std::string(what()) + ": " + reason_;
    }

  private:
    std::string reason_;
};

class IniFile {
  public:
    static constexpr std::size_t kMaxValueLength = 2047;

    explicit IniFile(std::filesystem::path path);

    const std::filesystem::path& Path() const { return path_; }

    // The value of the key, cut to kMaxValueLength characters; nothing when the file,
    // the section or the key is missing. Any thread may call it.
    std::optional<std::string> Read(std::string_view section, std::string_view key) const;

    // Sets the key to value, changing nothing else in the file: an existing key keeps
    // its spelling and place, a new key goes at the end of its section, a new section
    // at the end of the file. The file is replaced atomically, under an advisory lock
    // that serialises writers in all processes. Line breaks in the value become blanks.
    // Throws IniWriteError when the file cannot be written; the file is then unchanged.
    void Write(std::string_view section, std::string_view key, std::string_view value);

    // One key of a batch.
    struct Entry {
        std::string section, key, value;
    };
    // Sets every key as Write does, in order, with one atomic replacement of the file:
    // readers see all of them or none. Throws IniWriteError; the file is then unchanged.
    void Write(const std::vector<Entry>& entries);

    // Removes the key, so that a read finds it missing: every line of that name in the
    // first section of that name (the only lines a read looks at), changing nothing else.
    // The file is replaced atomically under the writers' lock, as by Write; a file without
    // the key is not written at all. Returns whether the key was there. Throws
    // IniWriteError when the file cannot be read or written; the file is then unchanged.
    bool Remove(std::string_view section, std::string_view key);

    // Every key of the file in the order it stands, with its section and value (as Read
    // gives it); none when the file is missing.
    std::vector<Entry> Keys() const;

    // A view that reads the file once, for reading many keys at a time (a window's
    // load): its reads see the file as it was then. Writes go to the file as usual.
    IniFile Frozen() const;

  private:
    struct Parsed;
    std::filesystem::path path_;
    std::shared_ptr<const Parsed> frozen_;  // set in a frozen view
};

}  // namespace va
