// VelaArchive RESTORE of a database from its zip archive beside the same done by hand:
// unzip -P into a file, then gbak -c -se from that file.
//
//   restore_bench [SIZE_MB ...]      (default: 300)
//
// Prints both times (the better of three turns each, taken in turn) and their ratio
// (goal: at most 0.70).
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

// Builds the database and has one RUN make the zip archive. Then, three times, it restores from
// that archive both ways.
void RunSize(int megabytes) {
    auto firebird = test::FirebirdServer::Start();
    test::Installation home;
    auto data = firebird->MakeWritableDir("data");
    auto backup = firebird->MakeWritableDir("backup");
    auto hand = firebird->MakeWritableDir("hand");
    auto out = firebird->MakeWritableDir("restored");
    const std::string database = (data / "BENCH.FDB").string();
    bench::CreateBenchDatabase(*firebird, database, megabytes);

    // A single database with no reserve or network copy, and a password-protected zip. The
    // hand-made unzip below uses the same password.
    Config& c = home.Settings();
    c.WriteString("Datas", "DataPath01", database);
    c.WriteInteger("Datas", "DbCount", 1);
    c.WriteString("Datas", "BackupPath", backup.string());
    c.WriteString("Datas", "ReserveBackupPath", "DISABLED");
    c.WriteString("Datas", "NETPath", "DISABLED");
    c.WriteString("Datas", "NetMap", "DISABLED");
    c.WriteString("Firebird", "Server", firebird->Host());
    c.WriteScrambled("Firebird", "Password", firebird->Password());
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "bench-pw");
    Run({VELAARCHIVE_PATH, "RUN"}, {home.HomeVariable()});
    // The archive that the RUN above is expected to leave in the backup path.
    const std::string zip = (backup / "BENCH_1.Gbk_.zip").string();
    const std::vector<std::string> pw = {"ISC_PASSWORD=" + firebird->Password()};

    double ours = 1e9, by_hand = 1e9;
    // Each side keeps the best of its three turns, and the two sides alternate. Run throws on any
    // failing command, which ends this size.
    for (int turn = 0; turn < 3; ++turn) {
        // Each turn restores to a new file name and deletes it afterwards.
        const fs::path target = out / ("OURS" + std::to_string(turn) + ".FDB");
        auto t = Clock::now();
        Run({VELAARCHIVE_PATH, "RESTORE", "1", target.string()}, {home.HomeVariable()});
        ours = std::min(ours, Seconds(t));
        fs::remove(target);

        const fs::path fbk = hand / "BENCH_1.Gbk";
        const fs::path by_hand_target = out / ("HAND" + std::to_string(turn) + ".FDB");
        t = Clock::now();
        // -o overwrites without asking, so every turn unpacks the whole archive again. The result
        // is expected at fbk.
        Run({"unzip", "-q", "-o", "-P", "bench-pw", zip, "-d", hand.string()});
        // gbak takes the server password from ISC_PASSWORD in pw rather than from its arguments.
        Run({"gbak", "-c", "-user", "SYSDBA", "-se", firebird->Host() + ":service_mgr",
             fbk.string(), by_hand_target.string()},
            pw);
        by_hand = std::min(by_hand, Seconds(t));
        fs::remove(fbk);
        fs::remove(by_hand_target);
    }
    // A ratio below 1 means RESTORE was faster than doing the same by hand.
    std::printf("size %d MB: RESTORE %.2f s, unzip -P + gbak -c -se %.2f s, ratio %.3f\n",
                megabytes, ours, by_hand, ours / by_hand);
}

}  // namespace

// Runs every size given on the command line, or 300 MB when none is given. It returns 1 if any
// size throws.
int main(int argc, char** argv) { return bench::RunForSizes(argc, argv, "restore_bench", RunSize); }
