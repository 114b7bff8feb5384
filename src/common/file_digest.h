// The SHA-256 digest of a file, to tell one build of a program from another.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace va {

// A SHA-256 digest of bytes fed in parts.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of all that was fed, as 64 lower-case hex digits.
    std::string Hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file's SHA-256 as 64 lower-case hex digits; "" when it cannot be read.
std::string FileSha256(const std::filesystem::path& file);

}  // namespace va
