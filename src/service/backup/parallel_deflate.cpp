#include "service/backup/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace va {

namespace {

// The levels, chosen by measurement (see the README): libdeflate's level 6 packs a
// backup about five times faster than zlib's level 9, and smaller. Only on very redundant
// data (a chunk that shrinks to less than a quarter) does it fall a few per cent behind
// zlib's level 9; such a chunk is packed again at level 9 too, which is still faster than
// zlib there, and the smaller stream is kept.
constexpr int kFastLevel = 6;
constexpr int kDenseLevel = 9;
constexpr std::size_t kDenseRatio = 4;

struct Chunk {
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    bool last = false;
    std::uint32_t crc = 0;
    std::string error;
};

// Where one deflate stream's blocks lie, read back through zlib's inflate block by block:
// the byte and bit of the last block's "final" flag, and how many bits of the stream's
// last byte are left unused. Nothing when the stream does not inflate to expected.
struct StreamEnd {
    std::size_t final_byte = 0;
    unsigned final_mask = 0;
    unsigned unused_bits = 0;
};

std::optional<StreamEnd> ReadBack(const std::vector<unsigned char>& stream,
                                  const std::vector<unsigned char>& expected) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out(expected.size() + 1);
    s.next_in = const_cast<unsigned char*>(stream.data());
    s.avail_in = uInt(stream.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    // The first block's header starts the stream.
    StreamEnd end{0, 1, 0};
    int rc = Z_OK;
    while (rc == Z_OK) {
        // Each call inflates one block and stops at its end.
        rc = inflate(&s, Z_BLOCK);
        if (rc != Z_OK || !(s.data_type & 128)) continue;
        const std::size_t used = stream.size() - s.avail_in;
        const unsigned unused = unsigned(s.data_type & 7);
        if (s.data_type & 64) {
            end.unused_bits = unused;  // the last block ended here
        } else if (unused != 0) {
            // The next block's header begins with the first unused (high) bit of the last
            // byte taken, or else at the next byte.
            end = StreamEnd{used - 1, 0x100u >> unused, 0};
        } else {
            end = StreamEnd{used, 1u, 0};
        }
    }
    const bool whole =
        rc == Z_STREAM_END && s.avail_in == 0 && s.total_out == expected.size() &&
        (expected.empty() || std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    inflateEnd(&s);
    if (!whole) return std::nullopt;
    return end;
}

// One thread's compressors: each holds its level's tables.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

struct Compressors {
    Compressor fast{libdeflate_alloc_compressor(kFastLevel)};
    Compressor dense;  // made when first needed

    // The chunk's whole-buffer stream, at the fast level and, for a very redundant chunk,
    // at the dense one too: the smaller of the two. Empty when it cannot be made.
    std::vector<unsigned char> Deflate(const std::vector<unsigned char>& input) {
        std::vector<unsigned char> out;
        if (!fast) return out;
        out.resize(libdeflate_deflate_compress_bound(fast.get(), input.size()));
        out.resize(libdeflate_deflate_compress(fast.get(), input.data(), input.size(), out.data(),
                                               out.size()));
        if (out.empty() || out.size() * kDenseRatio >= input.size()) return out;
        if (!dense) dense.reset(libdeflate_alloc_compressor(kDenseLevel));
        if (!dense) return out;
        std::vector<unsigned char> smaller(out.size());
        smaller.resize(libdeflate_deflate_compress(dense.get(), input.data(), input.size(),
                                                   smaller.data(), smaller.size()));
        if (!smaller.empty()) out = std::move(smaller);
        return out;
    }
};

// Deflates the chunk on its own (whole-buffer), reads it back, and, unless it is the
// file's last, turns its final block into an ordinary one and ends it on a byte boundary
// with an empty stored block, so that the next chunk's stream simply follows it.
void Compress(Compressors& compressors, Chunk& c) {
    c.crc = std::uint32_t(crc32(0L, c.input.data(), uInt(c.input.size())));
    c.output = compressors.Deflate(c.input);
    if (c.output.empty()) {
        c.error = "deflate failed";
        return;
    }
    const std::optional<StreamEnd> end = ReadBack(c.output, c.input);
    if (!end) {
        c.error = "deflate made a stream that does not read back";
        return;
    }
    if (c.last) return;
    c.output[end->final_byte] &= ~end->final_mask;
    c.output.back() &= 0xffu >> end->unused_bits;
    // The empty stored block: three header bits of 0 (in the last byte's unused bits when
    // they are enough, or in a new byte), the rest of that byte, then LEN 0 and NLEN.
    if (end->unused_bits < 3) c.output.push_back(0);
    c.output.insert(c.output.end(), {0x00, 0x00, 0xff, 0xff});
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

DeflatedFile DeflateFile(const std::string& source, const std::string& target, unsigned threads,
                         const std::function<bool()>& cancelled) {
    threads = std::max(1u, threads);
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(source.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot read " + source + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wbx"));
    if (!out) throw std::runtime_error("cannot create " + target + ": " + std::strerror(errno));
    DeflatedFile result{target, 0, 0, 0};
    auto fail = [&](const std::string& what) {
        out.reset();
        std::remove(target.c_str());
        throw std::runtime_error(what);
    };

    std::vector<unsigned char> next(kDeflateChunk);
    std::size_t next_size = std::fread(next.data(), 1, next.size(), in.get());
    bool done = false;
    // A batch of up to three chunks per thread, read ahead by one to know the last.
    auto read_batch = [&] {
        std::vector<Chunk> batch;
        while (batch.size() < 3 * threads && !done) {
            Chunk c;
            c.input.assign(next.begin(), next.begin() + std::ptrdiff_t(next_size));
            next_size = std::fread(next.data(), 1, next.size(), in.get());
            c.last = next_size == 0;
            if (std::ferror(in.get())) {
                c.error = std::string("cannot read ") + source + ": " + std::strerror(errno);
                done = true;
            }
            done = done || c.last;
            batch.push_back(std::move(c));
        }
        return batch;
    };

    std::vector<Chunk> batch = read_batch();
    while (!batch.empty()) {
        if (cancelled && cancelled()) fail("stopped");
        // The threads take the batch's chunks as they come free, while this thread reads
        // the next batch.
        std::atomic<std::size_t> taken{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads && t < batch.size(); ++t) {
            workers.emplace_back([&batch, &taken] {
                Compressors compressors;
                for (std::size_t i = taken++; i < batch.size(); i = taken++) {
                    if (batch[i].error.empty()) Compress(compressors, batch[i]);
                }
            });
        }
        std::vector<Chunk> following = read_batch();
        for (std::thread& w : workers) w.join();
        for (Chunk& c : batch) {
            if (!c.error.empty()) fail(c.error + " on " + source);
            if (std::fwrite(c.output.data(), 1, c.output.size(), out.get()) != c.output.size()) {
                fail("cannot write " + target + ": " + std::strerror(errno));
            }
            result.crc =
                result.size == 0
                    ? c.crc
                    : std::uint32_t(crc32_combine(result.crc, c.crc, z_off_t(c.input.size())));
            result.size += c.input.size();
            result.compressed += c.output.size();
        }
        batch = std::move(following);
    }
    if (std::fflush(out.get()) != 0) fail("cannot write " + target + ": " + std::strerror(errno));
    return result;
}

}  // namespace va
