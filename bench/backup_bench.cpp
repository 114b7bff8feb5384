// Backup and test restore beside gbak on the same database and server.
//
//   backup_bench [SIZE_MB ...]      (default: 300)
//
// For each size it builds a database of about that size on a private Firebird server,
// then times DoBackup against "gbak -b -g -se" and DoRestore against "gbak -c -se", and
// prints the ratios (goal: at most 1.05 each) and the peak memory of this process (goal:
// the same whatever the size).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "firebird/services.h"
#include "service/backup/database_backup.h"
#include "service/backup/restore.h"
#include "support/child_process.h"
#include "support/service_harness.h"

namespace {

using namespace va;
using bench::Clock;
using bench::Seconds;

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void Gbak(const test::FirebirdServer& server, std::vector<std::string> args) {
    args.insert(args.begin(), {"gbak", "-user", "SYSDBA", "-se", server.Host() + ":service_mgr"});
    test::RunResult r =
        test::RunCommand(args, {"ISC_PASSWORD=" + server.Password()}, std::chrono::seconds(3600));
    if (r.exit_code != 0) throw std::runtime_error("gbak failed: " + r.output);
}

void RunSize(int megabytes) {
    auto firebird = test::FirebirdServer::Start();
    auto smtp = test::SmtpServer::Start();
    test::ServiceHarness harness(*firebird, *smtp);
    auto data = firebird->MakeWritableDir("data");
    auto backup = firebird->MakeWritableDir("backup");
    harness.settings.Update([&](HeldSettings& h) { h.backup_path = backup.string(); });

    RunState run;
    run.current_database = (data / "BENCH.FDB").string();
    run.target_db = DatabaseTargetName(run.current_database, backup.string(), 1);
    run.restore_db = RestoreName(run.target_db);
    auto built = Clock::now();
    bench::CreateBenchDatabase(*firebird, run.current_database, megabytes);
    std::printf("size %d MB: database built in %.1f s\n", megabytes, Seconds(built));

    // A first gbak run warms the caches, so that neither side pays for a cold start.
    Gbak(*firebird, {"-b", "-g", run.current_database, (backup / "gbak.fbk").string()});
    auto t = Clock::now();
    fb::Sweep(fb::ServiceTarget{firebird->Host(), {"SYSDBA", firebird->Password(), ""}},
              run.current_database);
    double sweep = Seconds(t);
    t = Clock::now();
    if (!DoBackup(harness.ctx, run)) throw std::runtime_error("DoBackup failed");
    double ours_backup = Seconds(t);
    t = Clock::now();
    Gbak(*firebird, {"-b", "-g", run.current_database, (backup / "gbak.fbk").string()});
    double gbak_backup = Seconds(t);
    std::printf("  a sweep alone: %.2f s\n", sweep);

    t = Clock::now();
    if (!DoRestore(harness.ctx, run)) throw std::runtime_error("DoRestore failed");
    double ours_restore = Seconds(t);
    t = Clock::now();
    Gbak(*firebird, {"-c", "-page_size", "4096", (backup / "gbak.fbk").string(),
                     (backup / "gbak.restored").string()});
    double gbak_restore = Seconds(t);

    std::printf("  backup:  DoBackup %.2f s, gbak %.2f s, ratio %.3f\n", ours_backup, gbak_backup,
                ours_backup / gbak_backup);
    std::printf("  restore: DoRestore %.2f s, gbak %.2f s, ratio %.3f\n", ours_restore,
                gbak_restore, ours_restore / gbak_restore);
    std::printf("  peak memory of this process: %ld KiB\n", PeakKiB());
}

}  // namespace

int main(int argc, char** argv) {
    return va::bench::RunForSizes(argc, argv, "backup_bench", RunSize);
}
