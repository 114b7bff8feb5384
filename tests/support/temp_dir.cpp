/*
 * Creates and removes the unique temporary folders of the tests, and reads and writes whole files
 * in binary mode.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace va::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "va-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // mkdtemp creates the folder for its owner only; 0755 lets other users, such as a server's,
    // enter and read it.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors go to ec and are ignored.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open or write leaves the stream bad and throws.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace va::test
