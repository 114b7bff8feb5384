#include "service/backup/parallel_deflate.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace va {

namespace {

constexpr std::size_t kDictionary = 32768;

struct Chunk {
    std::vector<unsigned char> dictionary;  // the 32 KiB before the chunk
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    bool last = false;
    std::uint32_t crc = 0;
    std::string error;
};

void Compress(Chunk& c) {
    c.crc = std::uint32_t(crc32(0L, c.input.data(), uInt(c.input.size())));
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        c.error = "cannot start deflate";
        return;
    }
    if (!c.dictionary.empty()) {
        deflateSetDictionary(&s, c.dictionary.data(), uInt(c.dictionary.size()));
    }
    c.output.resize(deflateBound(&s, uLong(c.input.size())) + 64);
    s.next_in = c.input.data();
    s.avail_in = uInt(c.input.size());
    s.next_out = c.output.data();
    s.avail_out = uInt(c.output.size());
    const int rc = deflate(&s, c.last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((c.last && rc != Z_STREAM_END) || (!c.last && rc != Z_OK) || s.avail_in != 0) {
        c.error = "deflate failed";
    }
    c.output.resize(c.output.size() - s.avail_out);
    deflateEnd(&s);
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

    std::vector<unsigned char> tail;  // the last 32 KiB read so far
    std::vector<unsigned char> next(kDeflateChunk);
    std::size_t next_size = std::fread(next.data(), 1, next.size(), in.get());
    bool done = false;
    // A batch of up to three chunks per thread, read ahead by one to know the last.
    auto read_batch = [&] {
        std::vector<Chunk> batch;
        while (batch.size() < 3 * threads && !done) {
            Chunk c;
            c.dictionary = tail;
            c.input.assign(next.begin(), next.begin() + std::ptrdiff_t(next_size));
            next_size = std::fread(next.data(), 1, next.size(), in.get());
            c.last = next_size == 0;
            if (std::ferror(in.get())) {
                c.error = std::string("cannot read ") + source + ": " + std::strerror(errno);
                done = true;
            }
            const std::size_t keep = std::min(kDictionary, c.input.size());
            if (keep == kDictionary || tail.empty()) {
                tail.assign(c.input.end() - std::ptrdiff_t(keep), c.input.end());
            } else {
                tail.insert(tail.end(), c.input.begin(), c.input.end());
                if (tail.size() > kDictionary) tail.erase(tail.begin(), tail.end() - kDictionary);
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
                for (std::size_t i = taken++; i < batch.size(); i = taken++) {
                    if (batch[i].error.empty()) Compress(batch[i]);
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
