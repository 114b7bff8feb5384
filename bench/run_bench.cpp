// A whole backup run (VelaArchive RUN: sweep, backup, test restore, zip, FTP upload, one
// reserve copy) beside the same work done by hand: gfix -sweep, gbak -b, gbak -c, zip -9 -P,
// curl -T, cp.
//
//   run_bench [SIZE_MB ...]      (default: 300)
//
// Goals, each a ratio measured in one run on the 2-core machine:
// - whole run / hand sequence at most 0.40 (the sweep is on both sides);
// - the same with the upload throttled to a real line's 20 MB/s on both sides (one
//   throttled local FTP server that the run and curl -T both upload to): at most 0.50;
// - the archive at most 1.00 times the size of zip -9's;
// - peak memory (RSS) of the VelaArchive process under 64 MB, whatever the size.
// Each step's time is printed beside the hand step's (sweep, backup, test restore, zip,
// upload, copy), so that the next bottleneck shows. The run's steps are read from its
// main log, whose times have whole seconds; steps of the run may overlap (the deflate
// beside the test restore, the copy beside the upload), so "at +N s" says when each
// began. Then the run again with AES-256 archives, beside the PKWARE run, and the zip step
// alone (zip -9 -P beside the run's deflate stream with one thread and with every core).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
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
using bench::Clock;
using bench::Seconds;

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

// The steps both sides take, in their order.
constexpr std::array<const char*, 6> kSteps = {"sweep", "backup", "test restore",
                                               "zip",   "upload", "copy"};

struct StepTimes {
    std::array<std::optional<double>, kSteps.size()> seconds;  // how long each took
    std::array<std::optional<double>, kSteps.size()> began;    // when, from the start
    double whole = 0;
};

// The main log lines that begin and end each step of the run, as prefixes of the message.
struct StepLines {
    const char* begins;
    const char* ends;
};
constexpr std::array<StepLines, kSteps.size()> kStepLines = {{
    {"BACKUP: Starting Sweep procedure...", "BACKUP: Sweep complete..."},
    {"BACKUP: Starting Backup procedure...", "BACKUP: Backup OK!"},
    {"RESTORE: Starting Restore procedure...", "RESTORE: Restore OK!"},
    {"ZIP: ZIP Active! Creating Zip archive...", "ZIP: Zip created successfully:"},
    {"FTP: uploading...:", "FTP: Uploaded:"},
    {"SYSTEM: Network resource connected successfully.", "NETWORK: File *** "},
}};

// The seconds since midnight of a main log line ("dd.MM.yyyy_H:mm:ss> message").
std::optional<int> TimeOfLine(const std::string& line) {
    const std::size_t under = line.find('_'), end = line.find("> ");
    if (under == std::string::npos || end == std::string::npos || end < under) return {};
    std::istringstream in(line.substr(under + 1, end - under - 1));
    int hours = 0, minutes = 0, seconds = 0;
    char colon = 0;
    if (!(in >> hours >> colon >> minutes >> colon >> seconds)) return {};
    return hours * 3600 + minutes * 60 + seconds;
}

// The run's step times, from the lines its main log got after offset bytes.
StepTimes StepsOfRun(const std::filesystem::path& main_log, std::size_t offset, double whole) {
    const std::string text = test::ReadFile(main_log);
    std::istringstream in(offset < text.size() ? text.substr(offset) : std::string());
    StepTimes times;
    times.whole = whole;
    std::optional<int> first;
    std::array<std::optional<int>, kSteps.size()> began;
    for (std::string line; std::getline(in, line);) {
        const std::optional<int> at = TimeOfLine(line);
        if (!at) continue;
        if (!first) first = *at;
        const std::string message = test::MessageOf(line);
        for (std::size_t i = 0; i < kSteps.size(); ++i) {
            if (message.starts_with(kStepLines[i].begins) && !began[i]) began[i] = *at;
            if (message.starts_with(kStepLines[i].ends) && began[i] && !times.seconds[i]) {
                times.seconds[i] = *at - *began[i];
                times.began[i] = *began[i] - *first;
            }
        }
    }
    return times;
}

using bench::Run;

// The work by hand, one timed command a step, uploading to the FTP server given.
StepTimes ByHand(const test::FirebirdServer& firebird, const std::string& database,
                 const std::filesystem::path& hand, const std::filesystem::path& reserve,
                 const test::FtpServer& ftp) {
    const std::string fbk = (hand / "HAND_1.Gbk").string();
    const std::string zip = fbk + "_.zip";
    std::filesystem::remove(fbk);
    std::filesystem::remove(zip);
    const std::vector<std::string> pw = {"ISC_PASSWORD=" + firebird.Password()};
    const std::vector<std::vector<std::string>> commands = {
        {"gfix", "-sweep", "-user", "SYSDBA", firebird.Dsn(database)},
        {"gbak", "-b", "-g", "-user", "SYSDBA", "-se", firebird.Host() + ":service_mgr", database,
         fbk},
        {"gbak", "-c", "-page_size", "4096", "-user", "SYSDBA", "-se",
         firebird.Host() + ":service_mgr", fbk, (hand / "HAND_1.VRestore").string()},
        {"zip", "-q", "-9", "-j", "-P", "bench-pw", zip, fbk},
        {"curl", "-s", "-T", zip, "ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/", "--user",
         ftp.User() + ":" + ftp.Password()},
        {"cp", fbk, (reserve / "HAND_1.Gbk").string()}};
    StepTimes times;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto t = Clock::now();
        times.began[i] = std::chrono::duration<double>(t - start).count();
        Run(commands[i], i < 3 ? pw : std::vector<std::string>{});
        times.seconds[i] = Seconds(t);
    }
    times.whole = Seconds(start);
    std::filesystem::remove(hand / "HAND_1.VRestore");
    return times;
}

// The whole times, their ratio against the goal, and each step beside the hand step.
void PrintComparison(const char* title, const StepTimes& run, const StepTimes& hand, double goal) {
    const double ratio = run.whole / hand.whole;
    std::printf("  %s: run %.2f s, by hand %.2f s, ratio %.3f (goal <= %.2f: %s)\n", title,
                run.whole, hand.whole, ratio, goal, ratio <= goal ? "met" : "NOT met");
    std::printf("    %-13s %-22s %s\n", "step", "run (log, whole s)", "by hand");
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        char ours[64] = "-";
        if (run.seconds[i]) {
            std::snprintf(ours, sizeof ours, "%3.0f s at +%.0f s", *run.seconds[i], *run.began[i]);
        }
        std::printf("    %-13s %-22s %6.2f s at +%.1f s\n", kSteps[i], ours, *hand.seconds[i],
                    *hand.began[i]);
    }
}

// The FTP settings of the installation for server.
void UseFtpServer(Config& c, const test::FtpServer& server) {
    c.WriteBool("FTP", "FTPActive", true);
    c.WriteScrambled("FTP", "Host", "127.0.0.1");
    c.WriteInteger("FTP", "Port", server.Port());
    c.WriteScrambled("FTP", "User", server.User());
    c.WriteScrambled("FTP", "Pass", server.Password());
}

void RunSize(int megabytes) {
    auto firebird = test::FirebirdServer::Start();
    auto ftp = test::FtpServer::Start();
    test::FtpAccount line;
    line.upload_bytes_per_second = 20'000'000;
    auto slow_ftp = test::FtpServer::Start(line);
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
    UseFtpServer(c, *ftp);
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "bench-pw");

    const std::filesystem::path main_log = home / "varchive.log";
    const auto log_size = [&] {
        return std::filesystem::exists(main_log) ? std::size_t(std::filesystem::file_size(main_log))
                                                 : std::size_t(0);
    };
    // One run of the service; its step times from what it logged.
    long peak = 0;
    const auto run_service = [&] {
        const std::size_t offset = log_size();
        const auto t = Clock::now();
        peak = std::max(peak, RunService(home.Home().string()));
        return StepsOfRun(main_log, offset, Seconds(t));
    };

    const StepTimes ours = run_service();  // BENCH_1
    const StepTimes by_hand = ByHand(*firebird, database, hand, reserve, *ftp);
    const std::string zip = (hand / "HAND_1.Gbk_.zip").string();
    const std::string fbk = (hand / "HAND_1.Gbk").string();

    double ours_size = double(std::filesystem::file_size(backup / "BENCH_1.Gbk_.zip"));
    double zip_size = double(std::filesystem::file_size(zip));
    std::printf("size %d MB\n", megabytes);
    PrintComparison("time", ours, by_hand, 0.40);
    std::printf("  archive: run %.0f bytes, zip -9 %.0f bytes, ratio %.4f (goal <= 1.00)\n",
                ours_size, zip_size, ours_size / zip_size);

    // The upload throttled to a real line's speed on both sides (BENCH_2).
    UseFtpServer(c, *slow_ftp);
    const StepTimes ours_slow = run_service();
    const StepTimes by_hand_slow = ByHand(*firebird, database, hand, reserve, *slow_ftp);
    PrintComparison("upload at 20 MB/s", ours_slow, by_hand_slow, 0.50);
    UseFtpServer(c, *ftp);

    // The same run with AES-256 archives (BENCH_3).
    c.WriteString("ZIP", "Encryption", "AES256");
    const StepTimes aes = run_service();
    const double aes_size = double(std::filesystem::file_size(backup / "BENCH_3.Gbk_.zip"));
    std::printf(
        "  AES-256: run %.2f s beside PKWARE %.2f s (ratio %.3f), archive %.0f bytes "
        "(zip -9 ratio %.4f)\n",
        aes.whole, ours.whole, aes.whole / ours.whole, aes_size, aes_size / zip_size);
    std::printf("  peak memory of VelaArchive: %.1f MiB (goal < 64 MiB)\n", double(peak) / 1024);

    // The zip step alone, on the same backup file: zip -9 -P beside the deflate stream
    // the run makes, with one thread and with every core.
    std::filesystem::remove(zip);
    auto t = Clock::now();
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
