#include "service/backup/database_backup.h"

#include <gtest/gtest.h>

#include "firebird/database.h"
#include "service/backup/restore.h"
#include "support/service_harness.h"

namespace va {
namespace {

using test::ReadFile;
using test::SharedFirebirdServer;

class DatabaseStep : public ::testing::Test {
  protected:
    // One SMTP server serves the whole suite; release() takes it out of the smart pointer Start
    // returns, and TearDownTestSuite deletes it. Because mails pile up across tests, the tests
    // count mails from a "before" value.
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    void SetUp() override {
        data_ = firebird_.MakeWritableDir("data");
        backup_ = firebird_.MakeWritableDir("backup");
        // Puts the backup folder into the held settings that DoBackup and DoRestore read.
        harness_.settings.Update([&](HeldSettings& h) { h.backup_path = backup_.string(); });
        run_.current_database = (data_ / "CLINIC.FDB").string();
        // The target is named from the database path and the backup folder; the restore name is
        // derived from the target, so it must be computed after it.
        run_.target_db = DatabaseTargetName(run_.current_database, backup_.string(), 2);
        run_.restore_db = RestoreName(run_.target_db);
    }

    void CreateClinicDatabase() {
        firebird_.CreateDatabase(run_.current_database,
                                 "create table patients (id integer primary key, name "
                                 "varchar(40));\n"
                                 "insert into patients values (1, 'Ivanova');\n"
                                 "insert into patients values (2, 'Petrov');\n");
    }

    std::vector<std::string> Log(const char* file) { return harness_.home.LogMessages(file); }
    // Re-reads the log on every call, so the count covers everything written up to that moment.
    long Traces(const char* file, const std::string& prefix) {
        const auto lines = Log(file);
        return long(std::count_if(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static test::SmtpServer* smtp_;
    test::FirebirdServer& firebird_ = SharedFirebirdServer();
    // Members are initialized in declaration order, so firebird_ is bound before harness_ uses it,
    // and the static smtp_ has been started in SetUpTestSuite before any fixture is built.
    test::ServiceHarness harness_{firebird_, *smtp_};
    std::filesystem::path data_, backup_;
    RunState run_;
};

test::SmtpServer* DatabaseStep::smtp_ = nullptr;

TEST_F(DatabaseStep, BacksUpWithVerboseLinesAndTheRestoreProvesIt) {
    CreateClinicDatabase();
    ASSERT_TRUE(DoBackup(harness_.ctx, run_));
    EXPECT_TRUE(std::filesystem::exists(run_.target_db));
    // After a good backup no file under the partial name may remain next to the target.
    EXPECT_FALSE(std::filesystem::exists(PartialBackupName(run_.target_db)));
    EXPECT_FALSE(harness_.mailer.RunErrorFlag());

    auto run_log = Log("LASTBACKUP.LOG");
    // More than ten lines: the five fixed opening lines, more than five verbose lines and the
    // closing "Backup OK!".
    ASSERT_GT(run_log.size(), 10u);
    EXPECT_EQ(run_log[0], "SYSTEM: Starting Backup procedure...");
    EXPECT_EQ(run_log[1], "SYSTEM: Performing sweep...");
    EXPECT_EQ(run_log[2], "BACKUP: Sweep complete.");
    EXPECT_EQ(run_log[3], "BACKUP: Using parameters: DataBase=" + run_.current_database);
    EXPECT_EQ(run_log[4], "BACKUP: Using parameters: TargetDB=" + run_.target_db);
    int verbose = 0;
    bool table_seen = false;
    // Walks the lines between the five opening lines and the last one; these are the server's
    // verbose lines, and one of them must name the PATIENTS table.
    for (std::size_t i = 5; i + 1 < run_log.size(); ++i) {
        EXPECT_TRUE(run_log[i].starts_with("BACKUP: ")) << run_log[i];
        table_seen |= run_log[i].find("PATIENTS") != std::string::npos;
        ++verbose;
    }
    EXPECT_GT(verbose, 5);
    EXPECT_TRUE(table_seen);
    EXPECT_EQ(run_log.back(), "BACKUP: Backup OK!");
    // The main log gets exactly five summary lines and none of the verbose ones.
    EXPECT_EQ(Log("varchive.log"),
              (std::vector<std::string>{
                  "BACKUP: File " + run_.current_database + " found OK!",
                  "BACKUP: Starting Sweep procedure...", "BACKUP: Sweep complete...",
                  "BACKUP: Starting Backup procedure...", "BACKUP: Backup OK!"}));

    ASSERT_TRUE(DoRestore(harness_.ctx, run_));
    fb::Attachment restored = fb::Attachment::Connect(firebird_.Dsn(run_.restore_db),
                                                      {"SYSDBA", firebird_.Password(), ""});
    fb::Transaction tra = restored.StartTransaction();
    // CreateClinicDatabase inserted two rows, so a count of 2 in the restored copy shows the
    // backup holds the data.
    EXPECT_EQ(restored.Query(tra, "select count(*) as n from patients")[0].Text("N"), "2");
    auto main_log = Log("varchive.log");
    EXPECT_TRUE(Has(main_log, "RESTORE: Starting Restore procedure..."));
    EXPECT_TRUE(Has(main_log, "RESTORE: Original filename: " + run_.target_db));
    EXPECT_TRUE(Has(main_log, "RESTORE: Target filename: " + run_.restore_db));
    EXPECT_EQ(main_log.back(), "RESTORE: Restore OK!");
    EXPECT_TRUE(Has(Log("LASTBACKUP.LOG"), "RESTORE_START_"));
    EXPECT_FALSE(harness_.mailer.RunErrorFlag());
    // The server's lines are in the run log; the per-line trace only with General/DebugLog.
    EXPECT_EQ(Traces("varchive.log", "3333 "), 0);
    EXPECT_EQ(Traces("LASTBACKUP.LOG", "dddd: "), 0);
    // The server's own gbak lines do reach the run log even with the trace off.
    EXPECT_GT(Traces("LASTBACKUP.LOG", "gbak:"), 10);
}

TEST_F(DatabaseStep, AMissingDatabaseIsReportedAsAFailedBackup) {
    std::size_t before = smtp_->Mails().size();
    EXPECT_FALSE(DoBackup(harness_.ctx, run_));
    const std::string line = "BACKUP: Error opening file " + run_.current_database +
                             ". File not found. Skipping backup...";
    auto main_log = Log("varchive.log");
    ASSERT_FALSE(main_log.empty());
    EXPECT_EQ(main_log[0], line);
    // The database is never created in this test, so the "found OK!" line must not appear anywhere
    // in the main log.
    for (const auto& l : main_log) EXPECT_FALSE(l.starts_with("BACKUP: File ")) << l;
    EXPECT_FALSE(std::filesystem::exists(run_.target_db));
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive error during BACKUP on Clinic");
    // With send_to_vcp_office off, the body carries the error line and a note that the log is not
    // sent (SentToVcp=0), and not the run log.
    EXPECT_EQ(mails.back().body,
              (std::vector<std::string>{
                  "VelaArchive error during BACKUP on Clinic", "VelaArchive version 3.00",
                  "Error: " + line, "", "",
                  "Last LOG won't be sent, because of current settings:", "SentToVcp=0"}));
}

TEST_F(DatabaseStep, AFailedBackupKeepsThePreviousOneAndMailsTheRunLog) {
    CreateClinicDatabase();
    // A target file already exists before the failing run, so the test can show that a failed
    // backup does not replace it.
    test::WriteFile(run_.target_db, "the previous good backup");
    harness_.settings.Update([](HeldSettings& h) {
        h.firebird_password = "Wrong-Secret";
        h.send_to_vcp_office = true;
        h.connection_timeout_ms = 300;
    });
    std::size_t before = smtp_->Mails().size();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DoBackup(harness_.ctx, run_));
    // The step takes at least the 300 ms connection timeout set above before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    EXPECT_EQ(ReadFile(run_.target_db), "the previous good backup");
    EXPECT_FALSE(std::filesystem::exists(PartialBackupName(run_.target_db)));
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
    auto run_log = Log("LASTBACKUP.LOG");
    auto at =
        std::find(run_log.begin(), run_log.end(), "BACKUP: EXCEPTION DURING BACKUP RAISED !!!");
    ASSERT_NE(at, run_log.end());
    // The exception line must be followed by at least three lines: the error, a separator of 65
    // dashes and the line that starts the report mail.
    ASSERT_GE(run_log.end() - at, 4);
    EXPECT_TRUE(at[1].starts_with("BACKUP Error: ")) << at[1];
    EXPECT_EQ(at[2], std::string(65, '-'));
    EXPECT_EQ(at[3], "BACKUP: Starting MailSender to prepare MailMessage for sending...");
    auto main_log = Log("varchive.log");
    EXPECT_TRUE(std::any_of(main_log.begin(), main_log.end(), [](const std::string& l) {
        return l.starts_with("BACKUP: Error during sweep: ");
    }));
    EXPECT_TRUE(std::any_of(main_log.begin(), main_log.end(), [](const std::string& l) {
        return l.starts_with("BACKUP: Error during backup: ");
    }));

    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    const auto& body = mails.back().body;
    // With send_to_vcp_office on, the mail body holds the run log as it stood when the report was
    // made, so its last line is the one that starts the MailSender.
    ASSERT_EQ(body.size(), run_log.size());  // the run log as written up to the report
    EXPECT_EQ(test::MessageOf(body.back()),
              "BACKUP: Starting MailSender to prepare MailMessage for sending...");
    // The wrong password must appear in neither log file nor in any line of the mail.
    for (const auto& file : {"varchive.log", "LASTBACKUP.LOG"}) {
        EXPECT_EQ(ReadFile(harness_.home / file).find("Wrong-Secret"), std::string::npos);
    }
    for (const auto& line : body) EXPECT_EQ(line.find("Wrong-Secret"), std::string::npos);
}

TEST_F(DatabaseStep, ADamagedBackupFailsTheRestoreAndIsReported) {
    // 100000 bytes of 'x' stand where the backup should be; no backup is made first, so DoRestore
    // reads only this.
    test::WriteFile(run_.target_db, std::string(100000, 'x'));
    std::size_t before = smtp_->Mails().size();
    EXPECT_FALSE(DoRestore(harness_.ctx, run_));
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
    EXPECT_NE(run_.last_error_text, "");
    auto run_log = Log("LASTBACKUP.LOG");
    // The error text kept in run_.last_error_text is the same text that closes the run log and
    // makes up the one-line mail body.
    EXPECT_EQ(run_log.back(), "RESTORE Error: Error during Restore: " + run_.last_error_text);
    for (const auto& l : Log("varchive.log")) EXPECT_NE(l, "RESTORE: Restore OK!");
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive error during RESTORE on Clinic");
    EXPECT_EQ(mails.back().body,
              std::vector<std::string>{"VArchive Error during Restore: " + run_.last_error_text});
}

TEST_F(DatabaseStep, ARestoreWithAnInactiveIndexIsAFailedRestore) {
    // The unique index is made inactive before two equal rows go in, so the database holds
    // duplicates its index forbids; restoring it must fail, with an error that names CODES_UNIQUE.
    firebird_.CreateDatabase(run_.current_database,
                             "create table codes (code integer);\n"
                             "create unique index codes_unique on codes (code);\n"
                             "commit;\n"
                             "alter index codes_unique inactive;\n"
                             "commit;\n"
                             "insert into codes values (1);\n"
                             "insert into codes values (1);\n");
    ASSERT_TRUE(DoBackup(harness_.ctx, run_));
    EXPECT_FALSE(DoRestore(harness_.ctx, run_));
    EXPECT_NE(run_.last_error_text.find("CODES_UNIQUE"), std::string::npos) << run_.last_error_text;
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
}

TEST_F(DatabaseStep, TheRestoreKeepsTheBackupsPageSizeSoWideIndicesStayActive) {
    // A key of a UTF8 VARCHAR(300) fits an 8 KB page, not a 4 KB one: restored at a
    // smaller page size, the index would be left inactive and the backup unproven.
    firebird_.CreateDatabase(run_.current_database,
                             "create table docs (id integer, title varchar(300) character set "
                             "utf8);\n"
                             "create index docs_title on docs (title);\n"
                             "commit;\n"
                             "insert into docs values (1, 'Annual report');\n",
                             8192);
    // Turns the per-line trace on, so the trace counts below are above zero.
    harness_.home.Settings().WriteBool("General", "DebugLog", true);  // with the trace
    ASSERT_TRUE(DoBackup(harness_.ctx, run_));
    EXPECT_TRUE(DoRestore(harness_.ctx, run_)) << run_.last_error_text;
    EXPECT_GT(Traces("varchive.log", "3333 "), 10);
    // The two trace prefixes must appear equally often in the main log.
    EXPECT_EQ(Traces("varchive.log", "3333 "), Traces("varchive.log", "sdd "));
    EXPECT_EQ(run_.last_error_text, "");
    for (const auto& file : {"varchive.log", "LASTBACKUP.LOG"}) {
        for (const auto& l : Log(file)) {
            EXPECT_EQ(l.find("indices left inactive"), std::string::npos) << l;
        }
    }
    EXPECT_FALSE(harness_.mailer.RunErrorFlag());

    fb::Attachment restored = fb::Attachment::Connect(firebird_.Dsn(run_.restore_db),
                                                      {"SYSDBA", firebird_.Password(), ""});
    fb::Transaction tra = restored.StartTransaction();
    EXPECT_EQ(restored.Query(tra, "select mon$page_size as p from mon$database")[0].Text("P"),
              "8192");
    // coalesce turns a null rdb$index_inactive into 0, so "0" means the index came back active.
    std::vector<fb::Row> index = restored.Query(tra,
                                                "select coalesce(rdb$index_inactive, 0) as i "
                                                "from rdb$indices where rdb$index_name = "
                                                "'DOCS_TITLE'");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].Text("I"), "0");
}

TEST_F(DatabaseStep, AServerThatStopsAnsweringFailsTheStepWithinTheStallLimit) {
    CreateClinicDatabase();
    harness_.settings.Update([](HeldSettings& h) { h.stall_limit = std::chrono::seconds(3); });
    std::size_t before = smtp_->Mails().size();
    // The shared server is paused; the Resume guard's destructor resumes it on any way out of the
    // test, an early return from a failed ASSERT included, so later tests do not find it paused.
    firebird_.Pause();
    struct Resume {
        const test::FirebirdServer& server;
        ~Resume() { server.Resume(); }
    } resume{firebird_};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DoBackup(harness_.ctx, run_));
    // The sweep and the backup each wait at most the limit, never for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    auto log = Log("varchive.log");
    const std::string stalled = "the Firebird server has not answered for 3 seconds";
    EXPECT_TRUE(Has(log, "BACKUP: Error during sweep: " + stalled));
    EXPECT_TRUE(Has(log, "BACKUP: Error during backup: " + stalled));
    EXPECT_FALSE(std::filesystem::exists(run_.target_db));
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive error during BACKUP on Clinic");

    // The restore of a backup waits no longer either.
    firebird_.Resume();
    // A 10-minute limit lets this backup finish. The 3-second limit comes back and the server is
    // paused only afterwards, so the restore alone meets the stall.
    harness_.settings.Update([](HeldSettings& h) { h.stall_limit = std::chrono::minutes(10); });
    ASSERT_TRUE(DoBackup(harness_.ctx, run_));
    harness_.settings.Update([](HeldSettings& h) { h.stall_limit = std::chrono::seconds(3); });
    firebird_.Pause();
    EXPECT_FALSE(DoRestore(harness_.ctx, run_));
    EXPECT_TRUE(Has(Log("LASTBACKUP.LOG"), "RESTORE Error: Error during Restore: " + stalled));
}

}  // namespace
}  // namespace va
