/*
 * Runs the database purges against a shared Firebird server and checks their effect on the
 * database and on the service's main log. DelOldLogs and DelOldBuffers delete rows dated at or
 * before the harness clock minus the configured days. DelOldActive ends old attachments except
 * those from an excluded address. Each test gets a fresh folder and database path in run_, and a
 * harness whose clock and settings it sets before calling a purge with harness_.ctx and run_.
 * Count and MainLog then read the results back.
 */
#include "service/backup/purges.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "firebird/database.h"
#include "support/child_process.h"
#include "support/net_wait.h"
#include "support/service_harness.h"

namespace va {
namespace {

using test::SharedFirebirdServer;

class Purges : public ::testing::Test {
  protected:
    // One SMTP server serves the whole suite. It is kept as a raw pointer so that it is started
    // before any fixture's harness_ binds to it, and it is deleted after the last test.
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    void SetUp() override {
        // Every test gets its own writable folder, and the database path inside it is created by
        // the test itself.
        folder_ = firebird_.MakeWritableDir("purges");
        run_.current_database = (folder_ / "clinic.fdb").string();
    }

    // Opens its own attachment, so it counts only what the purge committed. The alias reads back
    // as "N" because Firebird upper-cases unquoted names.
    std::int64_t Count(const std::string& table) {
        fb::Attachment db = fb::Attachment::Connect(firebird_.Dsn(run_.current_database),
                                                    {"SYSDBA", firebird_.Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        return std::stoll(db.Query(tra, "select count(*) as n from " + table)[0].Text("N"));
    }

    std::vector<std::string> MainLog() { return harness_.home.LogMessages("varchive.log"); }

    static test::SmtpServer* smtp_;
    test::FirebirdServer& firebird_ = SharedFirebirdServer();
    // Declared after firebird_, so it is built from an already bound server; smtp_ was set in
    // SetUpTestSuite before any fixture exists.
    test::ServiceHarness harness_{firebird_, *smtp_};
    std::filesystem::path folder_;
    RunState run_;
};

test::SmtpServer* Purges::smtp_ = nullptr;

// With the clock at 10.03.2026 12:00:00 and 2 days, the cut-off is 08.03.2026 12:00:00:
// rows at or before it go, later rows stay.
TEST_F(Purges, LogAndBufferRowsAtOrBeforeTheCutOffAreDeleted) {
    // Cut-off 08.03 12:00:00. In log, 12:00:00 and 11:59:59 go and 12:00:01 stays, so 2 rows are
    // deleted. In logs, 03-01 goes; in ZUZUVAZAVA_LOG, 12:00:00 goes. masterbufer row 1 goes
    // together with its two bufer rows, leaving bufer row 2.
    firebird_.CreateDatabase(run_.current_database,
                             "create table log (data timestamp);\n"
                             "create table logs (data timestamp);\n"
                             "create table ZUZUVAZAVA_LOG (date_cr timestamp);\n"
                             "create table masterbufer (id integer, data timestamp);\n"
                             "create table bufer (fidmaster integer);\n"
                             "insert into log values ('2026-03-08 12:00:00');\n"
                             "insert into log values ('2026-03-08 11:59:59');\n"
                             "insert into log values ('2026-03-08 12:00:01');\n"
                             "insert into logs values ('2026-03-01 00:00:00');\n"
                             "insert into logs values ('2026-03-09 00:00:00');\n"
                             "insert into ZUZUVAZAVA_LOG values ('2026-03-08 12:00:00');\n"
                             "insert into ZUZUVAZAVA_LOG values ('2026-03-10 11:00:00');\n"
                             "insert into masterbufer values (1, '2026-03-08 12:00:00');\n"
                             "insert into masterbufer values (2, '2026-03-08 12:00:01');\n"
                             "insert into bufer values (1);\n"
                             "insert into bufer values (1);\n"
                             "insert into bufer values (2);\n");
    harness_.clock.Set(DateTime(2026, 3, 10, 12, 0, 0));
    harness_.settings.Update([](HeldSettings& h) {
        h.del_logs = 2;
        h.del_buffers = 2;
    });

    EXPECT_TRUE(DelOldLogs(harness_.ctx, run_));
    EXPECT_TRUE(DelOldBuffers(harness_.ctx, run_));

    EXPECT_EQ(Count("log"), 1);
    EXPECT_EQ(Count("logs"), 1);
    EXPECT_EQ(Count("ZUZUVAZAVA_LOG"), 1);
    EXPECT_EQ(Count("masterbufer"), 1);
    EXPECT_EQ(Count("bufer"), 1);
    // The log lines must match exactly and in order, including bufer being purged before
    // masterbufer.
    EXPECT_EQ(MainLog(),
              (std::vector<std::string>{
                  "DelLogs: Deleting old logs:" + run_.current_database, "DelLogs: Conected to db.",
                  "DelLogs:2 records deleted from table log.",
                  "DelLogs:1 records deleted from table logs.",
                  "DelLogs:1 records deleted from table ZUZUVAZAVA_LOG.",
                  "DelBuffers: Deleting old buffers:" + run_.current_database,
                  "DelBuffers: Conected to db.", "DelBuffers:2 records deleted from table bufer.",
                  "DelBuffers:1 records deleted from table masterbufer."}));
}

// Only logs exists, so the first statement, on the missing table log, fails. The purge stops
// there, and logs keeps its row from 2000.
TEST_F(Purges, AMissingTableStopsThePurgeAtThatStatement) {
    firebird_.CreateDatabase(run_.current_database,
                             "create table logs (data timestamp);\n"
                             "insert into logs values ('2000-01-01 00:00:00');\n");
    harness_.settings.Update([](HeldSettings& h) {
        h.del_logs = 1;
        h.del_buffers = 1;
    });
    EXPECT_FALSE(DelOldLogs(harness_.ctx, run_));
    EXPECT_FALSE(DelOldBuffers(harness_.ctx, run_));
    EXPECT_EQ(Count("logs"), 1);  // never reached
    auto log = MainLog();
    // Each purge writes three lines here: start, connected and the error. That puts the logs error
    // at 2 and the buffers error at 5, and the first error names the missing table.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_TRUE(log[2].starts_with("DelLogs: Unable to delete:")) << log[2];
    EXPECT_NE(log[2].find("LOG"), std::string::npos) << log[2];
    EXPECT_TRUE(log[5].starts_with("DelBuffers: Unable to delete:")) << log[5];

    // With a wrong password the connection fails, the purge returns false, and its last log line
    // says so.
    harness_.settings.Update([](HeldSettings& h) { h.firebird_password = "wrong"; });
    EXPECT_FALSE(DelOldLogs(harness_.ctx, run_));
    EXPECT_TRUE(MainLog().back().starts_with("DelLogs: Unable to connect to db:"));
}

TEST_F(Purges, OldAttachmentsAreEndedExceptFromTheExcludedAddress) {
    firebird_.CreateDatabase(run_.current_database, "create table t (a integer);");
    // A client seen by the server as 127.0.0.2, through a forwarder.
    int forward_port = test::FreeLoopbackPort();
    test::TempDir dir;
    test::ChildProcess forwarder(
        {"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/tcp_forward.py", std::to_string(forward_port),
         std::to_string(firebird_.Port()), "127.0.0.2"},
        {}, dir / "forward.out");
    // Connecting through the forwarder before it listens would fail, so the test waits up to 10
    // seconds for its port.
    ASSERT_TRUE(test::WaitUntilListening(forward_port, forwarder, std::chrono::seconds(10)));
    fb::Login login{"SYSDBA", firebird_.Password(), ""};
    fb::Attachment victim = fb::Attachment::Connect(firebird_.Dsn(run_.current_database), login);
    fb::Attachment spared = fb::Attachment::Connect(
        "127.0.0.1/" + std::to_string(forward_port) + ":" + run_.current_database, login);

    // Two days from now with a limit of one day: every attachment open now is old.
    harness_.clock.Set(SystemClock().Now() + std::chrono::hours(48));
    harness_.settings.Update([](HeldSettings& h) {
        h.del_days = 1;
        h.exclude_ips = "127.0.0.2";
    });
    // With a limit of 1 day and a clock 48 hours ahead, every attachment is old, and only the
    // excluded address escapes.
    EXPECT_TRUE(DelOldActive(harness_.ctx, run_));

    // Runs a query on the attachment; an fb::Error shows that the server ended it.
    auto still_works = [](fb::Attachment& db) {
        try {
            fb::Transaction tra = db.StartTransaction();
            db.Query(tra, "select count(*) from t");
            tra.Commit();
            return true;
        } catch (const fb::Error&) {
            return false;
        }
    };
    EXPECT_FALSE(still_works(victim));
    EXPECT_TRUE(still_works(spared));
    auto log = MainLog();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "DelOAT: Deleting old active transactions:" + run_.current_database);
    EXPECT_EQ(log[1], "DelOAT: Conected to db.");
    // Counts the log lines that name the victim's address and those that name the spared one.
    int victim_lines = 0, spared_lines = 0;
    for (const auto& line : log) {
        victim_lines += line.find("->127.0.0.1/") != std::string::npos;
        spared_lines += line.find("127.0.0.2") != std::string::npos;
    }
    EXPECT_GE(victim_lines, 1);
    EXPECT_EQ(spared_lines, 1);  // only the "Excluded IPs" line
    // The last two lines are a deletion followed by the list of excluded addresses.
    EXPECT_TRUE(log[log.size() - 2].starts_with("DelOAT: Old active trransaction deleted:"));
    EXPECT_EQ(log.back(), "DelOAT: Excluded IPs:127.0.0.2");
}

}  // namespace
}  // namespace va
