// A whole backup run (VelaArchive RUN: sweep, backup, test restore, zip, FTP upload, one
// reserve copy) beside the same work done by hand: gfix -sweep, gbak -b, gbak -c, zip -9 -P,
// curl -T, cp.
//
//   run_bench [SIZE_MB ...]      (default: 300)
//
// Prints the time ratio (goal: at most 0.85; the sweep is on both sides), the archive size
// ratio against zip -9 (goal: at most 1.01), the peak memory of the VelaArchive process
// (goal: under 64 MB whatever the size), and the zip step beside zip -9 -P (goal: at most
// 0.6), with one thread and with every core; then the run again with AES-256 archives,
// beside the PKWARE run.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "firebird/services.h"
#include "service/backup/parallel_deflate.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/ftp_server.h"
#include "support/installation.h"

extern char** environ;

namespace {

using namespace va;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    test::RunResult r = test::RunCommand(args, env, std::chrono::seconds(7200));
    if (r.exit_code != 0) throw std::runtime_error(args[0] + " failed: " + r.output);
}

// Runs the program with VARCHIVE_HOME set and returns its peak resident size in KiB.
long RunService(const std::string& home) {
    std::vector<std::string> env_strings = {"VARCHIVE_HOME=" + home};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = VELAARCHIVE_PATH, run = "RUN";
    char* argv[] = {program.data(), run.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0) {
        throw std::runtime_error("cannot start VelaArchive");
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("VelaArchive RUN reported an error; see " + home);
    }
    return usage.ru_maxrss;
}

void RunSize(int megabytes) {
    auto firebird = test::FirebirdServer::Start();
    auto ftp = test::FtpServer::Start();
    test::Installation home;
    auto data = firebird->MakeWritableDir("data");
    auto backup = firebird->MakeWritableDir("backup");
    auto hand = firebird->MakeWritableDir("hand");
    auto reserve = home / "reserve";
    std::filesystem::create_directories(reserve);
    const std::string database = (data / "BENCH.FDB").string();
    bench::CreateBenchDatabase(*firebird, database, megabytes);
    // Both sides start from a swept database with warm caches.
    fb::ServiceTarget target{firebird->Host(), {"SYSDBA", firebird->Password(), ""}};
    fb::Sweep(target, database);
    Run({"gbak", "-b", "-g", "-user", "SYSDBA", "-se", firebird->Host() + ":service_mgr", database,
         (hand / "warm.fbk").string()},
        {"ISC_PASSWORD=" + firebird->Password()});

    Config& c = home.Settings();
    c.WriteString("Datas", "DataPath01", database);
    c.WriteInteger("Datas", "DbCount", 1);
    c.WriteString("Datas", "BackupPath", backup.string());
    c.WriteString("Datas", "ReserveBackupPath", reserve.string());
    c.WriteString("Datas", "NETPath", "DISABLED");
    c.WriteString("Datas", "NetMap", "DISABLED");
    c.WriteInteger("General", "ArchiveCount", 3);
    c.WriteString("Firebird", "Server", firebird->Host());
    c.WriteScrambled("Firebird", "Password", firebird->Password());
    c.WriteBool("FTP", "FTPActive", true);
    c.WriteScrambled("FTP", "Host", "127.0.0.1");
    c.WriteInteger("FTP", "Port", ftp->Port());
    c.WriteScrambled("FTP", "User", ftp->User());
    c.WriteScrambled("FTP", "Pass", ftp->Password());
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "bench-pw");

    auto t = Clock::now();
    long peak = RunService(home.Home().string());
    double ours = Seconds(t);

    const std::string fbk = (hand / "HAND_1.Gbk").string();
    const std::string zip = fbk + "_.zip";
    const std::vector<std::string> pw = {"ISC_PASSWORD=" + firebird->Password()};
    t = Clock::now();
    Run({"gfix", "-sweep", "-user", "SYSDBA", firebird->Dsn(database)}, pw);
    Run({"gbak", "-b", "-g", "-user", "SYSDBA", "-se", firebird->Host() + ":service_mgr", database,
         fbk},
        pw);
    Run({"gbak", "-c", "-page_size", "4096", "-user", "SYSDBA", "-se",
         firebird->Host() + ":service_mgr", fbk, (hand / "HAND_1.VRestore").string()},
        pw);
    Run({"zip", "-q", "-9", "-j", "-P", "bench-pw", zip, fbk});
    Run({"curl", "-s", "-T", zip, "ftp://127.0.0.1:" + std::to_string(ftp->Port()) + "/", "--user",
         ftp->User() + ":" + ftp->Password()});
    Run({"cp", fbk, (reserve / "HAND_1.Gbk").string()});
    std::filesystem::remove(hand / "HAND_1.VRestore");
    double by_hand = Seconds(t);

    double ours_size = double(std::filesystem::file_size(backup / "BENCH_1.Gbk_.zip"));
    double zip_size = double(std::filesystem::file_size(zip));
    std::printf("size %d MB\n", megabytes);
    std::printf("  time:    run %.2f s, by hand %.2f s, ratio %.3f\n", ours, by_hand,
                ours / by_hand);
    std::printf("  archive: run %.0f bytes, zip -9 %.0f bytes, ratio %.4f\n", ours_size, zip_size,
                ours_size / zip_size);
    std::printf("  peak memory of VelaArchive: %.1f MiB\n", double(peak) / 1024);

    // The same run with AES-256 archives (the next generation, BENCH_2).
    c.WriteString("ZIP", "Encryption", "AES256");
    t = Clock::now();
    RunService(home.Home().string());
    const double aes = Seconds(t);
    const double aes_size = double(std::filesystem::file_size(backup / "BENCH_2.Gbk_.zip"));
    std::printf(
        "  AES-256: run %.2f s beside PKWARE %.2f s (ratio %.3f), archive %.0f bytes "
        "(zip -9 ratio %.4f)\n",
        aes, ours, aes / ours, aes_size, aes_size / zip_size);

    // The zip step alone, on the same backup file: zip -9 -P beside the deflate stream
    // the run makes, with one thread and with every core.
    std::filesystem::remove(zip);
    t = Clock::now();
    Run({"zip", "-q", "-9", "-j", "-P", "bench-pw", zip, fbk});
    const double zip_seconds = Seconds(t);
    std::printf("  zip step: zip -9 -P %.2f s", zip_seconds);
    for (unsigned threads : {1u, std::max(1u, std::thread::hardware_concurrency())}) {
        const std::string stream = (hand / "stream.deflate").string();
        std::filesystem::remove(stream);
        t = Clock::now();
        DeflateFile(fbk, stream, threads);
        const double s = Seconds(t);
        std::printf(", deflate with %u thread%s %.2f s (ratio %.3f)", threads,
                    threads == 1 ? "" : "s", s, s / zip_seconds);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) { return va::bench::RunForSizes(argc, argv, "run_bench", RunSize); }
