// The update agent's transfers beside the tools an administrator would use: FastCopy's
// CopyFileChunked of a large file beside cp, and a download from the loopback HTTP
// server (CopyNewFile) beside curl -o. Prints each throughput ratio (goal: at least 0.95)
// and the peak memory of this process, which must not grow with the file size.
//
//   agent_bench [COPY_MB [DOWNLOAD_MB]]      (default: 2048 and 1024)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "service/agent/dm_auto.h"
#include "service/agent/fast_copy.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/manual_clock.h"

namespace {

using va::bench::Clock;
using va::bench::Seconds;

void MakeFile(const std::filesystem::path& path, long megabytes) {
    va::test::RunResult r =
        va::test::RunCommand({"dd", "if=/dev/urandom", "of=" + path.string(), "bs=1M",
                              "count=" + std::to_string(megabytes), "status=none"},
                             {}, std::chrono::seconds(3600));
    if (r.exit_code != 0) throw std::runtime_error("dd failed: " + r.output);
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const long copy_mb = argc > 1 ? std::atol(argv[1]) : 2048;
    const long download_mb = argc > 2 ? std::atol(argv[2]) : 1024;
    try {
        va::test::Installation home;
        const auto source = home / "source.bin";
        MakeFile(source, copy_mb);
        const long before = PeakKiB();

        // Best of three, taken in turns, each starting with the disk at rest.
        double chunked = 1e9, cp = 1e9;
        auto start = Clock::now();
        for (int round = 0; round < 3; ++round) {
            std::filesystem::remove(home / "chunked.bin");
            va::test::RunCommand({"sync"}, {});
            start = Clock::now();
            if (!va::CopyFileWithProgress(source.string(), (home / "chunked.bin").string(), 0,
                                          nullptr)) {
                throw std::runtime_error("CopyFileChunked failed");
            }
            chunked = std::min(chunked, Seconds(start));
            std::filesystem::remove(home / "cp.bin");
            va::test::RunCommand({"sync"}, {});
            start = Clock::now();
            va::test::RunCommand({"cp", source.string(), (home / "cp.bin").string()}, {},
                                 std::chrono::seconds(3600));
            cp = std::min(cp, Seconds(start));
        }
        std::filesystem::remove(home / "chunked.bin");
        std::filesystem::remove(home / "cp.bin");
        std::filesystem::remove(source);
        std::printf("copy %ld MB: CopyFileChunked %.2f s, cp %.2f s, throughput ratio %.3f\n",
                    copy_mb, chunked, cp, cp / chunked);

        auto server = va::test::HttpServer::Start();
        MakeFile(server->Files() / "big.exe", download_mb);
        {
            // A download must be a program: the file starts as a script does.
            std::fstream start(server->Files() / "big.exe",
                               std::ios::in | std::ios::out | std::ios::binary);
            start.write("#!", 2);
        }
        server->SetReply("write", "|1|");
        home.Settings().WriteString("Updater", "Host", server->Host());
        va::Paths paths(home.Home(), home / "VUpdates", "nbackup", home / "programs");
        va::test::ManualClock clock;
        va::TDMAuto agent(paths, clock, home.Settings(), nullptr);
        const std::string url = "http://" + server->Host() + "/big.exe";
        // Best of three, taken in turns, each file on the disk before the next run starts
        // (curl -o does not sync; the agent does, before it renames the download into place).
        double agent_seconds = 1e9, curl = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::filesystem::remove_all(home / "VUpdates");
            va::test::RunCommand({"sync"}, {});
            start = Clock::now();
            if (agent.CopyNewFile(1, url, (home / "VUpdates" / "big.exe").string(), true) != 4) {
                throw std::runtime_error("CopyNewFile failed");
            }
            agent_seconds = std::min(agent_seconds, Seconds(start));
            std::filesystem::remove(home / "curl.exe");
            va::test::RunCommand({"sync"}, {});
            start = Clock::now();
            va::test::RunCommand({"sh", "-c",
                                  "curl -s -o '" + (home / "curl.exe").string() + "' '" + url +
                                      "' && sync '" + (home / "curl.exe").string() + "'"},
                                 {}, std::chrono::seconds(3600));
            curl = std::min(curl, Seconds(start));
        }
        std::printf(
            "download %ld MB: CopyNewFile %.2f s, curl -o + sync %.2f s, throughput ratio %.3f\n",
            download_mb, agent_seconds, curl, curl / agent_seconds);
        std::printf("peak memory: %ld KiB before the transfers, %ld KiB after\n", before,
                    PeakKiB());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
