// VelaArchive VERIFY of 3 generations of a database, each as a backup file, a zip archive
// and a reserve copy, beside sha256sum over the same files in one run.
//
//   verify_bench [SIZE_MB ...]      (default: 300)
//
// VERIFY reads at full speed here (Verify/MBPerSecond 0) and also reads every archive's
// members through for their CRC, which sha256sum does not. Prints both times (the better
// of three turns each, taken in turn, so that both read from the same cache) and their
// ratio (goal: at most 1.2).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/installation.h"

namespace {

using namespace va;
using bench::Clock;
using bench::Seconds;
namespace fs = std::filesystem;

using bench::Run;

void RunSize(int megabytes) {
    auto firebird = test::FirebirdServer::Start();
    test::Installation home;
    auto data = firebird->MakeWritableDir("data");
    auto backup = firebird->MakeWritableDir("backup");
    const fs::path reserve = home / "reserve";
    fs::create_directories(reserve);
    const std::string database = (data / "BENCH.FDB").string();
    bench::CreateBenchDatabase(*firebird, database, megabytes);

    Config& c = home.Settings();
    c.WriteString("Datas", "DataPath01", database);
    c.WriteInteger("Datas", "DbCount", 1);
    c.WriteInteger("General", "ArchiveCount", 3);
    c.WriteString("Datas", "BackupPath", backup.string());
    c.WriteString("Datas", "ReserveBackupPath", reserve.string());
    c.WriteString("Datas", "NETPath", "DISABLED");
    c.WriteString("Datas", "NetMap", "DISABLED");
    c.WriteString("Firebird", "Server", firebird->Host());
    c.WriteScrambled("Firebird", "Password", firebird->Password());
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "bench-pw");
    c.WriteBool("Mailsender", "Active", false);
    for (int run = 0; run < 3; ++run) Run({VELAARCHIVE_PATH, "RUN"}, {home.HomeVariable()});
    c.WriteInteger("Verify", "MBPerSecond", 0);

    std::vector<std::string> files;
    std::uintmax_t bytes = 0;
    for (const fs::path& folder : {fs::path(backup), reserve}) {
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.starts_with("BENCH_")) {
                files.push_back(e.path().string());
                bytes += e.file_size();
            }
        }
    }
    if (files.size() != 9)
        throw std::runtime_error("3 runs made " + std::to_string(files.size()) + " files, not 9");
    std::vector<std::string> sha = {"sha256sum"};
    sha.insert(sha.end(), files.begin(), files.end());

    double ours = 1e9, sums = 1e9;
    for (int turn = 0; turn < 3; ++turn) {
        auto t = Clock::now();
        const test::RunResult verified = Run({VELAARCHIVE_PATH, "VERIFY"}, {home.HomeVariable()});
        ours = std::min(ours, Seconds(t));
        if (verified.output.find("VERIFY OK: 9 files of 3 generations") == std::string::npos) {
            throw std::runtime_error("VERIFY did not read the 9 files: " + verified.output);
        }
        t = Clock::now();
        Run(sha);
        sums = std::min(sums, Seconds(t));
    }
    std::printf(
        "size %d MB: %zu files, %.1f MB: VERIFY %.2f s, sha256sum %.2f s, ratio %.3f "
        "(goal: at most 1.2)\n",
        megabytes, files.size(), double(bytes) / 1048576.0, ours, sums, ours / sums);
}

}  // namespace

int main(int argc, char** argv) { return bench::RunForSizes(argc, argv, "verify_bench", RunSize); }
