// The work file of a self-update, "IDWork;GUN;sha256 of the downloaded program;": written
// by the update agent before the hand-over, taken up by the new service, read by the
// service updater and by the process that reports the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace va {

struct SelfUpdateWorkFile {
    std::string idwork, gun, digest;  // each "" when the line lacks it
    bool whole = false;               // the line ends its first two fields with ";"
};

// The fields of the file's first line; nothing when it cannot be read or has no line.
std::optional<SelfUpdateWorkFile> ReadSelfUpdateWorkFile(const std::filesystem::path& file);

}  // namespace va
