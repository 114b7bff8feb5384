// The SHA-256 digest of a file, to tell one build of a program from another.
#pragma once

#include <filesystem>
#include <string>

namespace va {

// The file's SHA-256 as 64 lower-case hex digits; "" when it cannot be read.
std::string FileSha256(const std::filesystem::path& file);

}  // namespace va
