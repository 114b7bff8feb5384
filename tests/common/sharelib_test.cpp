/*
 * Tests the nbackup helpers and NBackupScheduler. Pure name builders come first, then fixture
 * tests that drive the real nbackup tool against a shared Firebird server under a hand-set clock.
 * The fixture creates a database, switches NBackup on in the settings, and learns which files were
 * made by scanning the run log for their creation lines; level counters are read back from the
 * NBACKUP section. Scheduler runs wait for the child process through an EventLoop, so timers keep
 * firing during a backup. The last test covers RunShellLogged, which starts a command without
 * waiting, and FileSizeOf.
 */
#include "common/sharelib.h"

#include <gtest/gtest.h>

#include "firebird/backup_history.h"
#include "firebird/database.h"
#include "platform/event_loop.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/installation.h"
#include "support/manual_clock.h"

namespace va {
namespace {

using test::SharedFirebirdServer;

TEST(NBackupNames, TheToolReachesTheDatabaseThroughTheLocalServer) {
    EXPECT_EQ(NBackupDatabaseName("", "/db/a.fdb"), "localhost:/db/a.fdb");
    EXPECT_EQ(NBackupDatabaseName("127.0.0.1", "/db/a.fdb"), "localhost:/db/a.fdb");
    EXPECT_EQ(NBackupDatabaseName("dbserver/3051", "/db/a.fdb"), "localhost/3051:/db/a.fdb");
}

// Level 1 names the file by MCount alone, and each deeper level appends the next counter. For
// example, level 3 with M 4, W 11 and D 41 gives NB_4_11_41.nbk, and HCount is not part of that
// name.
TEST(NBackupNames, CountersOnlyGrowAndLowerLevelsArePrefixes) {
    NBackupSettings s;
    s.nb_path = "/srv/nb";
    s.m_count = 4;
    s.w_count = 10;
    s.d_count = 40;
    s.h_count = 200;
    EXPECT_EQ(NBackupFileName(s, 1), "/srv/nb/NB_4.nbk");
    s.w_count = 11;
    EXPECT_EQ(NBackupFileName(s, 2), "/srv/nb/NB_4_11.nbk");
    s.d_count = 41;
    EXPECT_EQ(NBackupFileName(s, 3), "/srv/nb/NB_4_11_41.nbk");
    s.h_count = 201;
    EXPECT_EQ(NBackupFileName(s, 4), "/srv/nb/NB_4_11_41_201.nbk");
}

// The scheduler against the real nbackup and Firebird server; the clock is set by hand.
class NBackup : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = firebird_.MakeWritableDir("data");
        nb_ = firebird_.MakeWritableDir("nb");
        database_ = (data_ / "CLINIC.FDB").string();
        firebird_.CreateDatabase(database_,
                                 "create table t (id integer);\n"
                                 "insert into t values (1);\ninsert into t values (2);");
        // NBActive 1, a RunTime of 1:00 and the output folder are the settings the scheduler reads
        // on each tick.
        Config& c = home_.Settings();
        c.WriteInteger("NBACKUP", "NBActive", 1);
        c.WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
        c.WriteString("NBACKUP", "NBPath", nb_.string());
    }

    // One tick at the moment; the names of the files made by it, in order.
    std::vector<std::string> TickAt(DateTime moment) {
        clock_.Set(moment);
        // Counting the creation lines before and after the tick leaves only the files this tick
        // made.
        std::size_t before = Made().size();
        scheduler_.NBackupTick(database_, firebird_.Host(), "SYSDBA", firebird_.Password(), log_,
                               home_.Settings());
        auto made = Made();
        return std::vector<std::string>(made.begin() + std::ptrdiff_t(before), made.end());
    }
    // The files named by "Creating new NBackup:" lines so far.
    std::vector<std::string> Made() {
        std::vector<std::string> files;
        for (const auto& line : home_.LogMessages("varchive.log")) {
            if (line.starts_with("Creating new NBackup:")) {
                // "Creating new NBackup:" is 21 characters long, so the rest of the line is the
                // file's path.
                files.push_back(std::filesystem::path(line.substr(21)).filename().string());
            }
        }
        return files;
    }
    // -1 marks a counter that was never written.
    int Counter(const char* key) { return home_.Settings().ReadInteger("NBACKUP", key, -1); }

    // Members are built in declaration order, and log_ and scheduler_ use home_, clock_ and loop_,
    // which are declared above them.
    test::FirebirdServer& firebird_ = SharedFirebirdServer();
    test::Installation home_;
    test::ManualClock clock_;
    LogFile log_{home_ / "varchive.log", clock_};
    EventLoop loop_;
    // The first callable wakes loop_. The second runs loop_.WaitFor with the finished check and a
    // five-minute bound, so the wait for the tool goes through the event loop.
    NBackupScheduler scheduler_{"nbackup", clock_,
                                ChildWait{[this] { loop_.Wake(); },
                                          [this](const std::function<bool()>& finished) {
                                              return loop_.WaitFor(finished,
                                                                   std::chrono::minutes(5));
                                          }}};
    std::filesystem::path data_, nb_;
    std::string database_;
};

TEST_F(NBackup, ALevelChainRestoresToADatabaseThatOpens) {
    std::atomic<int> ticks{0};
    // A repeating 5 ms timer counts loop events; a nonzero count shows they ran while a backup was
    // being waited for.
    loop_.AddTimer(std::chrono::milliseconds(5), true, [&] { ++ticks; });
    // A nullptr progress callback is accepted, and 0 is the tool's exit code. Rows inserted
    // between runs give the later levels changes to hold.
    EXPECT_EQ(scheduler_.MakeNBackup(1, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), firebird_.Password()),
              0);
    firebird_.RunSql(database_, "insert into t values (3);");
    EXPECT_EQ(scheduler_.MakeNBackup(2, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), firebird_.Password()),
              0);
    EXPECT_EQ(scheduler_.MakeNBackup(3, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), firebird_.Password()),
              0);
    firebird_.RunSql(database_, "insert into t values (4);");
    EXPECT_EQ(scheduler_.MakeNBackup(4, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), firebird_.Password()),
              0);
    // On a fresh chain each counter starts at 1, and every file name extends the one before it.
    EXPECT_EQ(Made(), (std::vector<std::string>{"NB_1.nbk", "NB_1_1.nbk", "NB_1_1_1.nbk",
                                                "NB_1_1_1_1.nbk"}));
    EXPECT_EQ(Counter("MCount"), 1);
    EXPECT_EQ(Counter("WCount"), 1);
    EXPECT_EQ(Counter("DCount"), 1);
    EXPECT_EQ(Counter("HCount"), 1);
    EXPECT_GT(ticks.load(), 0);  // the program's events went on during the waits

    auto log = home_.LogMessages("varchive.log");
    // Index 1 is the outcome line of the first run.
    EXPECT_EQ(log[1], "NBackup created:" + (nb_ / "NB_1.nbk").string() + ";Exit code:0");
    for (const auto& line : log) {
        // The password appears in no log line.
        EXPECT_EQ(line.find(firebird_.Password()), std::string::npos) << line;
    }

    // The chain restores into a database the server opens.
    auto restored = data_ / "RESTORED.FDB";
    // nbackup -R applies the files in level order into a new database file.
    std::vector<std::string> chain = {"nbackup", "-R", restored.string()};
    for (auto name : {"NB_1.nbk", "NB_1_1.nbk", "NB_1_1_1.nbk", "NB_1_1_1_1.nbk"}) {
        chain.push_back((nb_ / name).string());
    }
    test::RunResult r = test::RunCommand(chain, {});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    firebird_.GiveToServer(restored);
    fb::Attachment db =
        fb::Attachment::Connect(firebird_.Dsn(restored), {"SYSDBA", firebird_.Password(), ""});
    fb::Transaction tra = db.StartTransaction();
    // Rows 1 and 2 came with the database, and 3 and 4 were inserted between runs, so the restored
    // table holds 4 rows.
    EXPECT_EQ(db.Query(tra, "select count(*) as n from t")[0].Text("N"), "4");
}

TEST_F(NBackup, TheScheduleChoosesTheLevelByDayAndSlot) {
    // The first of the month beats Wednesday; one daily-type run a day.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 1, 1, 0, 10)), std::vector<std::string>{"NB_1.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 1, 1, 0, 50)), std::vector<std::string>{});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 8, 1, 0, 5)), std::vector<std::string>{"NB_1_1.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 1, 0, 5)), std::vector<std::string>{"NB_1_1_1.nbk"});
    // Hourly slots: 07:00 to 19:00 every 120 minutes, both ends included, once a slot.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 6, 59, 59)), std::vector<std::string>{});
    // The 7:00 and 9:00 slots have both passed, yet one level-4 file is made. 10:00 is not a slot.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 9, 0, 20)), std::vector<std::string>{"NB_1_1_1_1.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 9, 0, 59)), std::vector<std::string>{});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 10, 0, 0)), std::vector<std::string>{});
    // A tick anywhere in HEnd's minute makes its slot; ticks far apart lose no slot, and
    // make the last one passed once.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 19, 0, 40)), std::vector<std::string>{"NB_1_1_1_2.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 9, 19, 5, 0)), std::vector<std::string>{});
    // RunTime inside the window: the daily-type run stands for the slot at its moment.
    home_.Settings().WriteTime("NBACKUP", "RunTime", TimeOfDay(9, 0));
    // At 8:59:30 on the 10th, the 7:00 slot is made as level 4 with HCount 3. At 9:00:10 the daily
    // run, level 3 with DCount 2, covers the 9:00 slot, so the tick at 9:00:50 makes nothing.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 10, 8, 59, 30)), std::vector<std::string>{"NB_1_1_1_3.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 10, 9, 0, 10)), std::vector<std::string>{"NB_1_1_2.nbk"});
    EXPECT_EQ(TickAt(DateTime(2026, 4, 10, 9, 0, 50)), std::vector<std::string>{});
    // A daily run found late (a main thread busy over it) is made and said so.
    home_.Settings().WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
    EXPECT_EQ(TickAt(DateTime(2026, 4, 11, 0, 59, 0)), std::vector<std::string>{});
    // RunTime 1:00 found at 1:12 is made at once as level 3 with DCount 3, and the delay is logged
    // in minutes.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 11, 1, 12, 0)), std::vector<std::string>{"NB_1_1_3.nbk"});
    auto log = home_.LogMessages("varchive.log");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "NBackup: RunTime 1:00 passed 12 min ago; "
                        "running now."),
              log.end());
    // No hourly runs with HInterval 0, none at all when switched off.
    home_.Settings().WriteInteger("NBACKUP", "HInterval", 0);
    // With HInterval 0, the 11:00 slot makes nothing.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 10, 11, 0, 0)), std::vector<std::string>{});
    home_.Settings().WriteInteger("NBACKUP", "HInterval", 120);
    home_.Settings().WriteInteger("NBACKUP", "NBActive", 2);
    // With NBActive 2, even the 13:00 slot makes nothing.
    EXPECT_EQ(TickAt(DateTime(2026, 4, 10, 13, 0, 0)), std::vector<std::string>{});
    // NBRunning is false once the ticks have returned.
    EXPECT_FALSE(scheduler_.NBRunning());
}

// The name ends in "StillUseTheirNumber": once a run is attempted, its counter advances even when
// the tool fails.
TEST_F(NBackup, FailuresAreLoggedAndStillUseTheirNumber) {
    // A missing database: nothing logged, no number used.
    EXPECT_EQ(scheduler_.MakeNBackup(3, (data_ / "NONE.FDB").string(), firebird_.Host(), "SYSDBA",
                                     nullptr, log_, home_.Settings(), firebird_.Password()),
              NBackupScheduler::kSkipped);
    EXPECT_TRUE(home_.LogMessages("varchive.log").empty());
    // The skipped run wrote no counter, so DCount still reads -1.
    EXPECT_EQ(Counter("DCount"), -1);

    // The password is checked: the tool goes through the server.
    EXPECT_EQ(scheduler_.MakeNBackup(2, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), "wrong-Secret"),
              1);
    // The rejected login still advanced WCount to 1. The log is then removed so that the next
    // checks count only new lines.
    EXPECT_EQ(Counter("WCount"), 1);
    std::filesystem::remove(home_ / "varchive.log");

    // A folder that does not exist: the tool fails with its exit code.
    home_.Settings().WriteString("NBACKUP", "NBPath", (nb_ / "missing").string());
    EXPECT_EQ(scheduler_.MakeNBackup(1, database_, firebird_.Host(), "SYSDBA", nullptr, log_,
                                     home_.Settings(), firebird_.Password()),
              1);
    auto log = home_.LogMessages("varchive.log");
    ASSERT_EQ(log.size(), 2u);
    // The command line in the log masks the password as xxxxxx. It shows MakeNBackup level 1
    // running nbackup with -B 0, and the server given as localhost with its port.
    EXPECT_EQ(log[1], "UNABLE to create NBackup:" + (nb_ / "missing" / "NB_1.nbk").string() +
                          ".Run:open nbackup  -U SYSDBA -P xxxxxx -B 0 localhost/" +
                          std::to_string(firebird_.Port()) + ":" + database_ + " " +
                          (nb_ / "missing" / "NB_1.nbk").string() + ";Exit code:1");
    EXPECT_EQ(Counter("MCount"), 1);

    // A tool that cannot be started.
    NBackupScheduler broken("/nonexistent/nbackup", clock_,
                            ChildWait{[] {}, [](const std::function<bool()>&) { return true; }});
    std::vector<std::string> progress;
    EXPECT_EQ(broken.MakeNBackup(
                  1, database_, firebird_.Host(), "SYSDBA",
                  [&](const std::string& p) { progress.push_back(p); }, log_, home_.Settings(),
                  firebird_.Password()),
              NBackupScheduler::kNotStarted);
    log = home_.LogMessages("varchive.log");
    // The failed start adds three lines, two of them "Unable" lines whose command text differs in
    // spacing. MCount still rises to 2.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_TRUE(log[3].starts_with("Unable to ShellExecute:open /nonexistent/nbackup  -U SYSDBA"));
    EXPECT_TRUE(log[4].starts_with("Unable to ShellExecute:open  /nonexistent/nbackup -U SYSDBA"));
    EXPECT_EQ(Counter("MCount"), 2);
}

TEST_F(NBackup, AFreshChainStartsWithTheLevelsItLacks) {
    // The fourth argument reports which levels the database's backup history already holds, read
    // through fb::BackupHistoryLevels.
    NBackupScheduler scheduler{
        "nbackup", clock_,
        ChildWait{[this] { loop_.Wake(); },
                  [this](const std::function<bool()>& finished) {
                      return loop_.WaitFor(finished, std::chrono::minutes(5));
                  }},
        [](const std::string& database, const std::string& server, const std::string& user,
           const std::string& password) {
            return fb::BackupHistoryLevels(fb::DatabaseDsn(server, database),
                                           fb::Login{user, password, ""});
        }};
    auto tick = [&](DateTime moment) {
        clock_.Set(moment);
        std::size_t before = Made().size();
        auto made = scheduler.NBackupTick(database_, firebird_.Host(), "SYSDBA",
                                          firebird_.Password(), log_, home_.Settings());
        // Each tick must return a result whose exit code is 0.
        EXPECT_TRUE(made && made->exit_code == 0);
        auto all = Made();
        return std::vector<std::string>(all.begin() + std::ptrdiff_t(before), all.end());
    };
    // A Thursday calls for level 2, a Friday again: the chain has neither level 0 nor 1.
    EXPECT_EQ(tick(DateTime(2026, 4, 9, 1, 0, 5)), std::vector<std::string>{"NB_1.nbk"});
    EXPECT_EQ(tick(DateTime(2026, 4, 10, 1, 0, 5)), std::vector<std::string>{"NB_1_1.nbk"});
    EXPECT_EQ(tick(DateTime(2026, 4, 11, 1, 0, 5)), std::vector<std::string>{"NB_1_1_1.nbk"});
    auto log = home_.LogMessages("varchive.log");
    EXPECT_EQ(log[0], "NBackup: No level 1 backup in the history of " + database_ +
                          ". Making level 0 instead of level 2.");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "NBackup: No level 1 backup in the history of " + database_ +
                            ". Making level 1 instead of level 2."),
              log.end());

    // A folder as the first entry is no database: nothing runs, nothing is logged.
    clock_.Set(DateTime(2026, 4, 12, 1, 0, 5));
    std::size_t lines = home_.LogMessages("varchive.log").size();
    // A path ending in a slash makes NBackupTick return an empty result and log nothing.
    EXPECT_FALSE(scheduler.NBackupTick(data_.string() + "/", firebird_.Host(), "SYSDBA",
                                       firebird_.Password(), log_, home_.Settings()));
    EXPECT_EQ(home_.LogMessages("varchive.log").size(), lines);
}

TEST(RunShellLogged, StartsWithoutWaitingAndLogsTheOutcome) {
    test::Installation home;
    test::ManualClock clock;
    LogFile log(home / "varchive.log", clock);
    auto marker = home / "started";
    // The first call returns true once the command is started, and the second returns false
    // because the program cannot be started. Each call logs an Executing line and then an OK or
    // FAILED line, which gives the 4 lines.
    EXPECT_TRUE(RunShellLogged("touch", "'" + marker.string() + "'", log));
    EXPECT_FALSE(RunShellLogged("/nonexistent/updater", "-x", log));
    auto lines = home.LogMessages("varchive.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Executing ShellExecute:open  touch '" + marker.string() + "'");
    EXPECT_EQ(lines[1], "ShellExecutetouch OK!");
    EXPECT_EQ(lines[3], "ShellExecute/nonexistent/updater FAILED!");
    // The command is not waited for, so the test polls for up to 100 times 20 ms before checking
    // the marker.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    // FileSizeOf gives -1 for a folder and for a missing path, and 0 for the empty marker file.
    EXPECT_EQ(FileSizeOf(home.Home().string()), -1);
    EXPECT_EQ(FileSizeOf((home / "none").string()), -1);
    EXPECT_EQ(FileSizeOf(marker.string()), 0);
}

}  // namespace
}  // namespace va
