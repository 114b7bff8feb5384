// The service's own CPU time while idle and while a long nbackup runs.
//
//   idle_bench [SIZE_MB]      (default: 300)
//
// Starts the real service twice, each for about a minute: once idle, once with its clock
// set so that the first main-timer tick starts the daily nbackup run of a database of
// SIZE_MB. Prints the service's CPU time (user + system, its children not counted) as a
// share of one core. Goal: under 1 % in both.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/installation.h"

namespace {

using namespace va;

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Runs the service for the duration and returns its CPU share of one core.
double Measure(test::Installation& home, const std::vector<std::string>& extra_env,
               std::chrono::seconds duration) {
    std::vector<std::string> env = extra_env;
    env.push_back(home.HomeVariable());
    test::ChildProcess service({VELAARCHIVE_PATH}, env, home / "service.out");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start sequence
    double start = CpuSeconds(service.Pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    double used = CpuSeconds(service.Pid()) - start;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    service.Signal(SIGTERM);
    service.Wait(std::chrono::seconds(30));
    return used / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::stoi(argv[1]) : 300;
    try {
        test::Installation idle_home;
        double idle = Measure(idle_home, {}, std::chrono::seconds(60));
        std::printf("idle: %.3f %% of one core\n", idle * 100);

        auto firebird = test::FirebirdServer::Start();
        auto data = firebird->MakeWritableDir("data");
        auto nb = firebird->MakeWritableDir("nb");
        bench::CreateBenchDatabase(*firebird, data / "BIG.FDB", megabytes);
        test::Installation home;
        Config& c = home.Settings();
        c.WriteString("Datas", "DataPath01", (data / "BIG.FDB").string());
        c.WriteString("Firebird", "Server", firebird->Host());
        c.WriteString("Firebird", "Username", "SYSDBA");
        c.WriteScrambled("Firebird", "Password", firebird->Password());
        c.WriteInteger("NBACKUP", "NBActive", 1);
        c.WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
        c.WriteInteger("NBACKUP", "HInterval", 0);
        c.WriteString("NBACKUP", "NBPath", nb.string());
        // The first tick comes 50 s after the start: let it fall into RunTime on the first of
        // the month, which makes a full (level 0) backup.
        double busy =
            Measure(home, {"VARCHIVE_TEST_CLOCK=01.03.2026 0:59:20"}, std::chrono::seconds(90));
        std::printf("nbackup of %d MB: %.3f %% of one core\n", megabytes, busy * 100);
        std::printf("main log:\n%s", test::ReadFile(home / "varchive.log").c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
