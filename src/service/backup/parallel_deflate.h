// The deflate stream of a large file made on every core: the file is cut into chunks that
// are compressed at once, each on its own by libdeflate, read back before it is used, and
// ended on a byte boundary, and the pieces are joined in order into one standard raw
// deflate stream. Memory stays bounded (six chunks per thread in flight at most), whatever the
// size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace va {

struct DeflatedFile {
    std::string path;              // the raw deflate stream
    std::uint64_t size = 0;        // of the source
    std::uint64_t compressed = 0;  // of the stream
    std::uint32_t crc = 0;         // CRC-32 of the source
};

inline constexpr std::size_t kDeflateChunk = 1 << 20;

// Deflates source into the new file target with threads threads.
// cancelled, when given, is asked between chunks. Throws std::runtime_error saying what
// failed (and removes target).
DeflatedFile DeflateFile(const std::string& source, const std::string& target, unsigned threads,
                         const std::function<bool()>& cancelled = nullptr);

}  // namespace va
