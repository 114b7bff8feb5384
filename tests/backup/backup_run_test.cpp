// Whole backup runs of the real program (VelaArchive RUN) against real Firebird, FTP and
// SMTP servers.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "backup/backup_run_fixture.h"
#include "firebird/database.h"
#include "platform/files.h"
#include "service/backup/generation_records.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/ftp_server.h"
#include "support/installation.h"
#include "support/net_wait.h"
#include "support/smtp_server.h"

namespace va {
namespace {

// Three entries run in one pass: two databases and a folder holding one file. After the first run
// the test checks every place a copy goes: the backup folder, the FTP folder and the reserve
// folder. It then runs a second time to see the slot number move on and wrap round.
TEST_F(BackupRun, TwoDatabasesAndAFolderArePackedUploadedAndCopied) {
    auto scans = home_ / "Scans";
    std::filesystem::create_directories(scans);
    test::WriteFile(scans / "scan1.pdf", "first scan");
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", CreateDatabase("TWO.FDB"));
    // The folder entry is written with a trailing slash, as every folder entry in these tests is;
    // its archive below is Scans_1_.zip, with no .Gbk in its name.
    c.WriteString("Datas", "DataPath03", scans.string() + "/");
    c.WriteInteger("Datas", "DbCount", 3);

    // On failure the program's output and the whole main log are printed, so a broken run can be
    // diagnosed from the test report alone.
    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // Names sorts its result, so the list is in plain lexical order. Each database leaves its
    // plain backup and its zip. The folder leaves only a zip.
    EXPECT_EQ(Names(backup_),
              (std::vector<std::string>{"ONE_1.Gbk", "ONE_1.Gbk_.zip", "Scans_1_.zip", "TWO_1.Gbk",
                                        "TWO_1.Gbk_.zip"}));
    // unzip -Z1 lists only entry names, one per line. The database archive holds the single .Gbk
    // at its top level, with no folder path.
    EXPECT_EQ(RunCommand({"unzip", "-Z1", (backup_ / "ONE_1.Gbk_.zip").string()}, {}).output,
              "ONE_1.Gbk\n");
    // -p writes the member to stdout and -P gives the password set as ZIP/Pass in
    // BackupRun::SetUp. This proves the folder archive is encrypted with that password and keeps
    // the file's bytes.
    EXPECT_EQ(RunCommand({"unzip", "-p", "-P", "zip-Secret", (backup_ / "Scans_1_.zip").string(),
                          "scan1.pdf"},
                         {})
                  .output,
              "first scan");
    // -tq tests the archive quietly. Exit code 0 means the uploaded copy arrived whole and opens
    // with the same password.
    EXPECT_EQ(
        RunCommand(
            {"unzip", "-tq", "-P", "zip-Secret", (ftp_->Folder() / "TWO_1.Gbk_.zip").string()}, {})
            .exit_code,
        0);
    // On the server the folder's archive is named Scans_1.zip, while locally it is Scans_1_.zip.
    // The database archives keep their local names.
    EXPECT_EQ(Names(ftp_->Folder()),
              (std::vector<std::string>{"ONE_1.Gbk_.zip", "Scans_1.zip", "TWO_1.Gbk_.zip"}));
    // The reserve folder gets only the plain database backups: no archives, and nothing for the
    // folder entry.
    EXPECT_EQ(Names(reserve_), (std::vector<std::string>{"ONE_1.Gbk", "TWO_1.Gbk"}));
    // This run wrote slot 1. With ArchiveCount 2, the stored number now points at the next slot,
    // 2.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 2);
    EXPECT_TRUE(MainLogHas("SYSTEM: Currentarchive number: 2"));
    EXPECT_NE(c.ReadString("General", "LastBackupTime", ""), "");

    // The next run uses number 2 and then wraps to 1.
    ASSERT_EQ(RunOnce(), 0) << output_;
    // The second run writes slot 2 in all three places.
    EXPECT_TRUE(std::filesystem::exists(backup_ / "ONE_2.Gbk_.zip"));
    EXPECT_TRUE(std::filesystem::exists(ftp_->Folder() / "ONE_2.Gbk_.zip"));
    EXPECT_TRUE(std::filesystem::exists(reserve_ / "TWO_2.Gbk"));
    // After slot 2 the next value would be 3, which is beyond ArchiveCount 2, so it wraps to 1.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 1);
    // LASTBACKUP.LOG is read apart from varchive.log, which MainLogHas searches and which keeps
    // the lines of both runs.
    auto run_log = home_.LogMessages("LASTBACKUP.LOG");
    EXPECT_EQ(run_log.front(), "SYSTEM: Starting Backup procedure...");  // this run's lines only
}

// One entry points at a database file that does not exist. The second is set but empty, and
// DbCount makes both count.
TEST_F(BackupRun, AMissingDatabaseShipsNothingAndTheRunFails) {
    Config& c = home_.Settings();
    const std::string missing = (data_ / "MISSING.FDB").string();
    c.WriteString("Datas", "DataPath01", missing);
    c.WriteString("Datas", "DataPath02", "");
    c.WriteInteger("Datas", "DbCount", 2);
    // This stale backup sits in the very slot this run would write. It is not fresh, so it must
    // not be archived, uploaded or copied.
    test::WriteFile(backup_ / "MISSING_1.Gbk", "a backup from an earlier cycle");
    // The SMTP server is shared by the whole suite and keeps earlier tests' mails. Only the mails
    // past this count belong to this run.
    std::size_t before = smtp_->Mails().size();

    // Exit code 1 is how a failed run reports to its caller.
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_EQ(Names(backup_), std::vector<std::string>{"MISSING_1.Gbk"});
    EXPECT_TRUE(Names(ftp_->Folder()).empty());
    EXPECT_TRUE(Names(reserve_).empty());
    EXPECT_TRUE(MainLogHas("SYSTEM: No fresh backup of " + missing +
                           ". Skipping restore, archive, upload and copies..."));
    EXPECT_TRUE(MainLogHas("SYSTEM: DataPath02 is empty. Skipping entry..."));
    // WaitForMails waits for the given count. The ASSERT on its size stops the test if fewer mails
    // came.
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    // The subject names the failing step in capitals and the ClientName written in SetUp.
    EXPECT_EQ(mails.back().subject, "VelaArchive error during BACKUP on Clinic");
    // A run that made no backup leaves the number: the next one writes the same slot.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 1);
}

// With Mailsender/Active off, the failing run must not reach the SMTP server. Instead it names the
// unsent subject in the main log.
TEST_F(BackupRun, MailTurnedOffInTheConsoleSendsNothingAndSaysSoInTheLog) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", (data_ / "MISSING.FDB").string());
    c.WriteBool("Mailsender", "Active", false);
    std::size_t before = smtp_->Mails().size();
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_TRUE(
        MainLogHas("MAILSENDER: Mailsender/Active is off; not sent: VelaArchive error during "
                   "BACKUP on Clinic"));
    // No count can be awaited when no mail is expected. The pause gives a late mail time to arrive
    // before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), before);
}

// Postdelete removes the plain backup after its copies are made, and a wrong FTP password makes
// the upload fail in the same run.
TEST_F(BackupRun, PostDeleteKeepsOnlyTheArchiveAfterTheCopiesAndFtpFailuresDoNotStopTheRun) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteInteger("Datas", "DbCount", 1);
    c.WriteBool("General", "Postdelete", true);
    // Written scrambled, as the real password is, so that login fails rather than the settings
    // being unreadable.
    c.WriteScrambled("FTP", "Pass", "wrong-Password");
    std::size_t before = smtp_->Mails().size();

    EXPECT_EQ(RunOnce(), 1);  // the FTP failure is an error of the run
    // Only the archive is left in the backup folder, because Postdelete removed ONE_1.Gbk after
    // the reserve copy below was made.
    EXPECT_EQ(Names(backup_), std::vector<std::string>{"ONE_1.Gbk_.zip"});
    EXPECT_EQ(Names(reserve_), std::vector<std::string>{"ONE_1.Gbk"});
    EXPECT_EQ(smtp_->WaitForMails(before + 2).size(), before + 2);  // connection and upload
    // A fresh backup was made despite the FTP failure, so the slot number still moves on.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 2);
    // The wrong password must never appear in the main log in plain text.
    EXPECT_EQ(ReadFile(home_ / "varchive.log").find("wrong-Password"), std::string::npos);
}

// Two databases share the file name DATA.FDB but live in different folders.
TEST_F(BackupRun, TwoEntriesWithTheSameFileNameKeepTheirOwnFiles) {
    Config& c = home_.Settings();
    // The folder is made through the Firebird helper, so the server's user can create the second
    // database in it.
    const auto other = firebird_.MakeWritableDir("other");
    // The second database has a different table, so its backup differs from the first even though
    // the names match.
    firebird_.CreateDatabase(other / "DATA.FDB", "create table u (id integer);");
    c.WriteString("Datas", "DataPath01", CreateDatabase("DATA.FDB"));
    c.WriteString("Datas", "DataPath02", (other / "DATA.FDB").string());
    c.WriteInteger("Datas", "DbCount", 2);

    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // The second entry is saved with "-2", its entry number, before the slot suffix. The first
    // keeps the plain name, in every place.
    EXPECT_EQ(Names(backup_), (std::vector<std::string>{"DATA-2_1.Gbk", "DATA-2_1.Gbk_.zip",
                                                        "DATA_1.Gbk", "DATA_1.Gbk_.zip"}));
    EXPECT_EQ(Names(ftp_->Folder()),
              (std::vector<std::string>{"DATA-2_1.Gbk_.zip", "DATA_1.Gbk_.zip"}));
    EXPECT_EQ(Names(reserve_), (std::vector<std::string>{"DATA-2_1.Gbk", "DATA_1.Gbk"}));
    EXPECT_TRUE(MainLogHas(
        "SYSTEM: DATA_1.Gbk is already the name of an earlier entry. Entry 2 is saved as "
        "DATA-2_1.Gbk"));
}

// Archiving fails for the first entry, and an earlier archive of the second is damaged. Neither
// stops the other steps or the second entry.
TEST_F(BackupRun, AZipFailureIsReportedAndTheOtherStepsAndEntriesStillRun) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", CreateDatabase("TWO.FDB"));
    c.WriteInteger("Datas", "DbCount", 2);
    // The first archive cannot be written (its name is taken by a folder); the second
    // one's earlier generation is damaged.
    std::filesystem::create_directory(backup_ / "ONE_1.Gbk_.zip");
    // Plain text under an archive's name: the run must notice the damage, not add to or trust the
    // file.
    test::WriteFile(backup_ / "TWO_1.Gbk_.zip", "not an archive");
    std::size_t before = smtp_->Mails().size();

    EXPECT_EQ(RunOnce(), 1) << output_;
    auto log = home_.LogMessages("varchive.log");
    // The text after this prefix comes from the zip library and varies, so only the prefix is
    // matched.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("ZIP: Error creating Zip archive: ");
    }));
    // MainLogHas compares whole messages, so this checks that no success line was written for
    // ONE's archive.
    EXPECT_FALSE(
        MainLogHas("ZIP: Zip created successfully:" + (backup_ / "ONE_1.Gbk_.zip").string()));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    // The mail's subject names the ZIP step, unlike the BACKUP and RESTORE failures in other
    // tests.
    EXPECT_EQ(mails.back().subject, "VelaArchive error during ZIP on Clinic");
    // The entry's copies are made and its scratch database removed; nothing stale is
    // uploaded for it; the second entry runs in full.
    EXPECT_EQ(Names(reserve_), (std::vector<std::string>{"ONE_1.Gbk", "TWO_1.Gbk"}));
    // The FTP folder holds only TWO's archive. ONE's name in the backup folder belongs to the
    // directory made above, and it is not sent.
    EXPECT_EQ(Names(ftp_->Folder()), std::vector<std::string>{"TWO_1.Gbk_.zip"});
    // Names lists directories too, so ONE_1.Gbk_.zip here is still the directory that blocked the
    // archive.
    EXPECT_EQ(Names(backup_),
              (std::vector<std::string>{"ONE_1.Gbk", "ONE_1.Gbk_.zip", "TWO_1.Gbk",
                                        "TWO_1.Gbk_.zip", "TWO_1.Gbk_.zip.corrupt"}));
    // A new archive replaced the damaged one and tests as whole with the zip password.
    EXPECT_EQ(
        RunCommand({"unzip", "-tq", "-P", "zip-Secret", (backup_ / "TWO_1.Gbk_.zip").string()}, {})
            .exit_code,
        0);
    // The damaged file is moved aside with a .corrupt suffix, its bytes unchanged.
    EXPECT_EQ(ReadFile(backup_ / "TWO_1.Gbk_.zip.corrupt"), "not an archive");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("ZIP: Existing archive is damaged (");
    }));
    // Both entries produced fresh backups, so the number advances as in a clean run.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 2);
}

// A folder entry with no files still yields a non-empty archive. A path set beyond DbCount is
// reported but never read.
TEST_F(BackupRun, AnEmptyFolderGivesAnArchiveThatHoldsTheFolder) {
    auto empty = home_ / "Empty";
    std::filesystem::create_directories(empty);
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", empty.string() + "/");
    c.WriteInteger("Datas", "DbCount", 1);
    // Beyond DbCount: said in the log, never processed (the missing file would fail the run).
    c.WriteString("Datas", "DataPath02", (data_ / "IGNORED.FDB").string());

    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // DataPath02 is set but lies past DbCount 1. It is only mentioned in the log; the run still
    // ends with 0 because the missing file is never touched.
    EXPECT_TRUE(
        MainLogHas("SYSTEM: Datas/DataPath02 is set but Datas/DbCount is 1: it is ignored"));
    // The only member is the directory entry "Empty/", so the archive records the folder itself.
    EXPECT_EQ(RunCommand({"unzip", "-Z1", (backup_ / "Empty_1_.zip").string()}, {}).output,
              "Empty/\n");
    // On the server the folder archive again drops the underscore before ".zip".
    EXPECT_EQ(Names(ftp_->Folder()), std::vector<std::string>{"Empty_1.zip"});
}

// Each case leaves the run with nothing fresh to back up. Such a run is an error, mails once and
// keeps the earlier LastBackupTime.
TEST_F(BackupRun, ARunThatBacksUpNothingIsAnErrorAndKeepsTheLastBackupTime) {
    struct Case {
        const char* what;
        std::function<void(Config&)> setup;
    } cases[] = {
        {"no entry", [](Config& c) { c.WriteString("Datas", "DataPath01", ""); }},
        {"a folder entry without zip",
         [&](Config& c) {
             // A folder entry is only ever archived, so with ZIP/Active off the test expects this
             // entry to produce nothing.
             c.WriteString("Datas", "DataPath01", home_.Home().string() + "/");
             c.WriteBool("ZIP", "Active", false);
         }},
    };
    // Both cases run in the same installation one after another, so each setup writes every key it
    // relies on. The zip switch turned off by the second case is never turned back on.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Config& c = home_.Settings();
        c.WriteInteger("Datas", "DbCount", 1);
        // A known value is stored first, so the check at the end can tell that the run left it
        // alone.
        c.WriteString("General", "LastBackupTime", "01.12.2026 2:00:00");
        // Mails on success are turned on, yet exactly one mail with the error subject is expected.
        c.WriteBool("Mailsender", "SendOnSuccess", true);
        k.setup(c);
        std::size_t before = smtp_->Mails().size();

        EXPECT_EQ(RunOnce(), 1) << output_;
        EXPECT_TRUE(MainLogHas("SYSTEM: No entry produced a fresh backup in this run."));
        auto mails = smtp_->WaitForMails(before + 1);
        ASSERT_EQ(mails.size(), before + 1);
        // This subject has "backup" in lower case, unlike the per-step BACKUP subject.
        EXPECT_EQ(mails.back().subject, "VelaArchive error during backup on Clinic");
        EXPECT_EQ(c.ReadString("General", "LastBackupTime", ""), "01.12.2026 2:00:00");
    }
}

// Slot numbers outside 1..ArchiveCount restart at 1, and an oversized DbCount is capped at ten
// entries.
TEST_F(BackupRun, OutOfRangeNumbersStartAgainAtOneAndTenEntriesAtMost) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    // One million entries are asked for. With only DataPath01 set, the cap shows as nine
    // empty-entry lines, for entries 2 to 10.
    c.WriteInteger("Datas", "DbCount", 1000000);
    // The largest 32-bit int and a negative number are both outside 1..2 with ArchiveCount 2.
    for (const char* number : {"2147483647", "-5"}) {
        SCOPED_TRACE(number);
        c.WriteString("General", "CurrentArchiveNumber", number);

        ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
        EXPECT_TRUE(MainLogHas(std::string("SYSTEM: CurrentArchiveNumber ") + number +
                               " is outside 1..2. Starting again at 1."));
        EXPECT_TRUE(std::filesystem::exists(backup_ / "ONE_1.Gbk_.zip"));
        // Slot 1 was written, so the stored number is 2 in both cases.
        EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 2);
        auto log = home_.LogMessages("varchive.log");
        // Exactly nine "is empty" lines means entries 2 through 10 were looked at and nothing past
        // entry 10 was.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& l) {
                                    return l.ends_with(" is empty. Skipping entry...");
                                }),
                  9);
        // The main log is truncated so the second case's searches and counts see only its own
        // lines.
        std::filesystem::resize_file(home_ / "varchive.log", 0);
    }
}

// A SIGTERM during a stalled upload must end the run cleanly. Finished files are kept, half-made
// ones are removed, the slot number stays, and no mail is sent.
TEST_F(BackupRun, SigtermEndsRunAtTheNextSafePointAndLeavesNoPartialFiles) {
    test::SilentServer silent;  // accepts connections, never answers
    Config& c = home_.Settings();
    // FTP now points at the silent server, so the upload connects and then waits forever. That
    // keeps the run inside the upload when it is signalled.
    c.WriteInteger("FTP", "Port", silent.Port());
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", CreateDatabase("TWO.FDB"));
    c.WriteInteger("Datas", "DbCount", 2);
    std::size_t before = smtp_->Mails().size();

    // The run is started in the background, with its output going to run.out, so the test can
    // watch the log and signal it.
    test::ChildProcess run({VELAARCHIVE_PATH, "RUN"}, {home_.HomeVariable()}, home_ / "run.out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The test polls every 50 ms for up to 60 s. If the FTP step never starts, ASSERT_LT fails the
    // test and shows what the run printed.
    while (!MainLogHas("FTP: FTP module is active.")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(home_ / "run.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A short pause so the upload is under way when the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.Signal(SIGTERM);
    // Wait gives the run 20 s. As the message below says, -1 means it had not exited by then.
    const int code = run.Wait(std::chrono::seconds(20));
    EXPECT_NE(code, -1) << "RUN did not stop";
    // A run stopped by signal must not report success.
    EXPECT_NE(code, 0);
    EXPECT_TRUE(MainLogHas("FTP: Upload stopped."));
    EXPECT_TRUE(
        MainLogHas("SYSTEM: Stop requested. The run ends here; the archive number stays 1."));
    // Nothing half-made stays, the second entry was not started, nothing was mailed.
    EXPECT_EQ(Names(backup_), (std::vector<std::string>{"ONE_1.Gbk", "ONE_1.Gbk_.zip"}));
    // The copy made beside the upload is whole or not there at all.
    for (const std::string& name : Names(reserve_)) {
        // The reserve copy made during the upload is either absent or exactly ONE_1.Gbk, byte for
        // byte the same as the local backup.
        EXPECT_EQ(name, "ONE_1.Gbk");
        EXPECT_EQ(ReadFile(reserve_ / name), ReadFile(backup_ / "ONE_1.Gbk"));
    }
    // The run ended before finishing, so the slot is not used up.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 1);
    // The pause lets any late mail arrive before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), before);
}

// On a slow line the copies are made while the archive is still on its way; their lines
// wait, so the log reads as when they followed the upload, each line with its own time.
TEST_F(BackupRun, OnASlowLineTheCopiesAreMadeDuringTheUploadAndLoggedAfterIt) {
    // At 25000 bytes a second, an archive of about 100 kB takes around four seconds to upload.
    // That leaves time to see the copy land before the upload ends.
    test::FtpAccount slow_line;
    slow_line.upload_bytes_per_second = 25000;
    auto ftp = test::FtpServer::Start(slow_line);
    Config& c = home_.Settings();
    c.WriteInteger("FTP", "Port", ftp->Port());
    // Rows of random text: an archive of some 100 kB, a few seconds on this line.
    std::string row = "uuid_to_char(gen_uuid())";
    for (int i = 0; i < 9; ++i) row += " || uuid_to_char(gen_uuid())";
    const auto database = data_ / "SLOW.FDB";
    // 400 rows of about 360 characters each give roughly 144 kB of payload.
    firebird_.CreateDatabase(database,
                             "create table items (id integer, payload varchar(400));\ncommit;\n"
                             "set term ^;\nexecute block as declare i integer = 0; begin\n"
                             "  while (i < 400) do begin\n"
                             "    insert into items values (:i, " +
                                 row +
                                 ");\n"
                                 "    i = i + 1;\n  end\nend^\nset term ;^\n");
    c.WriteString("Datas", "DataPath01", database.string());

    // Run in the background, so the reserve copy can be seen while the upload is still going.
    test::ChildProcess run({VELAARCHIVE_PATH, "RUN"}, {home_.HomeVariable()}, home_ / "run.out");
    const auto log_has_line_starting = [&](const std::string& prefix) {
        for (const std::string& line : home_.LogMessages("varchive.log")) {
            if (line.starts_with(prefix)) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The reserve copy's appearance is polled every 20 ms, for up to 120 s.
    while (!std::filesystem::exists(reserve_ / "SLOW_1.Gbk")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(home_ / "run.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The copy is in place; the upload goes on and the copy's lines wait for it.
    EXPECT_FALSE(log_has_line_starting("FTP: Uploaded:"));
    // The copy is already on disk, but none of its NETWORK lines may be in the log yet.
    EXPECT_FALSE(log_has_line_starting("NETWORK: "));
    ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << ReadFile(home_ / "varchive.log");

    EXPECT_EQ(ReadFile(reserve_ / "SLOW_1.Gbk"), ReadFile(backup_ / "SLOW_1.Gbk"));
    EXPECT_EQ(ReadFile(ftp->Folder() / "SLOW_1.Gbk_.zip"), ReadFile(backup_ / "SLOW_1.Gbk_.zip"));
    // More than 50000 bytes shows the random rows did not compress away. At 25000 B/s the upload
    // took at least two seconds.
    EXPECT_GT(std::filesystem::file_size(backup_ / "SLOW_1.Gbk_.zip"), 50'000u);
    // The lines in the old order: the upload's, then the copy's.
    std::vector<std::string> lines;  // whole lines, with their times
    {
        // The file is read raw, so each line keeps its time prefix, unlike LogMessages.
        std::istringstream in(ReadFile(home_ / "varchive.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // at() returns the first line whose text after "> " starts with the message. A missing message
    // is recorded as a failure, and end() is returned for it.
    const auto at = [&](const std::string& message) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            const std::size_t start = l.find("> ");
            return start != std::string::npos && l.compare(start + 2, message.size(), message) == 0;
        });
        EXPECT_NE(found, lines.end()) << message;
        return found;
    };
    const std::string copied =
        "NETWORK: File *** " + (reserve_ / "SLOW_1.Gbk").string() + " *** copied successfully.";
    // Iterators into one vector compare by position, so a rising sequence means the lines are in
    // this order in the file.
    std::vector<std::vector<std::string>::iterator> order = {
        at("Before colling FtpUpload"),
        at("FTP: uploading...:"),
        at("FTP: Uploaded:"),
        at("FTP: Closing FTP module..."),
        at("After colling FtpUpload"),
        at("SYSTEM: Network resource connected successfully."),
        at(copied),
        at("SYSTEM: BackupRestreProcedure complete.")};
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
    // Each line keeps the time it happened: the copy was made before the upload ended.
    const auto time_of = [](const std::string& line) {
        std::istringstream in(line);
        int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
        char dot = 0, under = 0, colon = 0;
        in >> day >> dot >> month >> dot >> year >> under >> hour >> colon >> minute >> colon >>
            second;
        return std::tuple(year, month, day, hour, minute, second);
    };
    // The copy's line is written after the upload's, yet its time is earlier: the line kept the
    // time the copy was really made.
    EXPECT_LT(time_of(*at(copied)), time_of(*at("FTP: Uploaded:"))) << *at(copied);

    // The record knows both places.
    const auto record = GenerationRecords(home_ / "generations.ini").Find(1, 1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->reserve.path, (reserve_ / "SLOW_1.Gbk").string());
    // The reserve copy's hash equals the plain backup's, while the FTP copy's hash below equals
    // the archive's.
    EXPECT_EQ(record->reserve.sha256, record->backup.sha256);
    EXPECT_EQ(record->ftp.path, "SLOW_1.Gbk_.zip");
    EXPECT_EQ(record->ftp.sha256, record->archive.sha256);
    // Empty error strings mean both the copy and the upload are recorded as having succeeded.
    EXPECT_EQ(record->reserve_error, "");
    EXPECT_EQ(record->upload_error, "");
}

// A second run must refuse to start while another holds the lock or while the update agent's
// journal exists.
TEST_F(BackupRun, ARunWhileAnotherRunsIsRefusedAndNamesTheHolder) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    std::string holder;
    // The test takes the run lock itself, so the run sees the test's own process as the holder.
    auto other_run = PidLock::TryAcquire(home_ / "backuprun.lock", &holder);
    ASSERT_TRUE(other_run);

    EXPECT_EQ(RunOnce(), 1);
    // The refusal names the test process's pid, the one that holds the lock.
    EXPECT_NE(output_.find("Another backup run (pid " + std::to_string(::getpid()) +
                           ") is in progress on this installation. This run is not started."),
              std::string::npos)
        << output_;
    EXPECT_TRUE(Names(backup_).empty());
    // A refused run writes nothing and keeps the slot.
    EXPECT_EQ(c.ReadInteger("General", "CurrentArchiveNumber", 0), 1);  // not advanced

    // Nor while the update agent holds the databases.
    other_run.reset();
    // A journal with a Run section tells the run that the update agent holds the databases.
    test::WriteFile(home_ / "autoUpdate.journal", "[Run]\n");
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_TRUE(MainLogHas("SYSTEM: The update agent holds the databases (" +
                           (home_ / "autoUpdate.journal").string() + "); no backup run now."))
        << output_;
    EXPECT_TRUE(Names(backup_).empty());
}

// Half-made files of a killed run are removed and logged, but the administrator's file and a
// finished earlier generation stay.
TEST_F(BackupRun, TheLeftoversOfAKilledRunAreRemovedAndNothingElse) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    // All the leftovers carry slot 2 names. This run writes slot 1, so they disappear only because
    // leftovers are cleaned up, not because the run overwrote them.
    const std::vector<std::filesystem::path> leftovers = {
        backup_ / "ONE_2.Gbk.part", backup_ / "ONE_2.VRestore", backup_ / "ONE_2.Gbk_.zip.Ab12Cd",
        reserve_ / "ONE_2.Gbk.part-Xy12Zz"};
    for (const auto& file : leftovers) test::WriteFile(file, "half");
    // These two must survive: a file of another kind, and a complete generation with no leftover
    // suffix.
    test::WriteFile(backup_ / "notes.txt", "the administrator's");
    test::WriteFile(reserve_ / "ONE_2.Gbk", "an earlier generation");

    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    for (const auto& file : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
        EXPECT_TRUE(MainLogHas("SYSTEM: Removed leftover file " + file.string()));
    }
    EXPECT_EQ(ReadFile(backup_ / "notes.txt"), "the administrator's");
    EXPECT_EQ(ReadFile(reserve_ / "ONE_2.Gbk"), "an earlier generation");
}

// Links planted where the run writes, and inside a folder it archives, must not lead it to write
// or pack the file they point at. All of its files end up with mode 0640.
TEST_F(BackupRun, TheRunsFilesArePrivateAndNeverWrittenThroughLinks) {
    // A file only root may read, and links to it planted where the run writes.
    const auto secret = home_ / "secret";
    test::WriteFile(secret, "root only");
    std::filesystem::permissions(secret, std::filesystem::perms(0600));
    // Links at both the temporary and the final name of the reserve copy.
    std::filesystem::create_symlink(secret, reserve_ / "ONE_1.Gbk.part");
    std::filesystem::create_symlink(secret, reserve_ / "ONE_1.Gbk");
    auto scans = home_ / "Scans";
    std::filesystem::create_directories(scans);
    test::WriteFile(scans / "scan1.pdf", "first scan");
    // A link inside the folder entry, pointing at the same private file.
    std::filesystem::create_symlink(secret, scans / "link.pdf");
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", scans.string() + "/");
    c.WriteInteger("Datas", "DbCount", 2);

    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // The linked file keeps both its bytes and its mode.
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_EQ(std::filesystem::status(secret).permissions(), std::filesystem::perms(0600));
    // The final name now holds a real file. The .part link is gone as well, since Names lists only
    // one entry.
    EXPECT_FALSE(std::filesystem::is_symlink(reserve_ / "ONE_1.Gbk"));
    EXPECT_EQ(Names(reserve_), std::vector<std::string>{"ONE_1.Gbk"});
    // 0640 gives the owner read and write, the group read, and others nothing, on every file the
    // run made.
    for (const auto& file : {backup_ / "ONE_1.Gbk", backup_ / "ONE_1.Gbk_.zip",
                             reserve_ / "ONE_1.Gbk", backup_ / "Scans_1_.zip"}) {
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640))
            << file;
    }
    // The archive holds the real scan only; the link was skipped.
    EXPECT_EQ(RunCommand({"unzip", "-Z1", (backup_ / "Scans_1_.zip").string()}, {}).output,
              "scan1.pdf\n");
    EXPECT_TRUE(MainLogHas("ZIP: Skipping link " + (scans / "link.pdf").string()));
}

TEST_F(BackupRun, NoOtherUserCanOpenTheBackupAtAnyMomentWhileTheServerWritesIt) {
    // A backup folder every user may enter, as mkdir and chown make it, and a database
    // whose backup takes a while.
    std::filesystem::permissions(backup_, std::filesystem::perms(0755));
    const auto database = data_ / "BIG.FDB";
    // 150000 rows of 200 characters each, about 30 MB of row data, so the server takes a while to
    // write the backup.
    firebird_.CreateDatabase(database,
                             "create table t (id integer, s varchar(200));\n"
                             "set term ^;\n"
                             "execute block as declare i integer = 0; begin\n"
                             "  while (i < 150000) do begin\n"
                             "    insert into t values (:i, lpad('', 200, 'x')); i = i + 1;\n"
                             "  end\nend^\nset term ;^\n");
    home_.Settings().WriteString("Datas", "DataPath01", database.string());
    // Another user polls the folder all through the run and opens what it can.
    const auto seen = home_ / "seen-by-nobody";
    // The poller lists the folder again and again and tries to read one byte of every name. It
    // stops after 120 s or once a ".stop" file appears beside its output, then prints the names it
    // saw and the names it opened.
    const std::string poller =
        "import os, sys, time\n"
        "folder, out = sys.argv[1], sys.argv[2]\n"
        "opened, looked = set(), set()\n"
        "end = time.time() + 120\n"
        "while time.time() < end and not os.path.exists(out + '.stop'):\n"
        "    for name in os.listdir(folder):\n"
        "        looked.add(name)\n"
        "        try:\n"
        "            with open(os.path.join(folder, name), 'rb') as f: f.read(1)\n"
        "            opened.add(name)\n"
        "        except OSError: pass\n"
        "print('looked', *sorted(looked))\n"
        "print('opened', *sorted(opened))\n";
    test::WriteFile(home_ / "poller.py", poller);
    // The home folder and script are made readable, so the user nobody can run the poller.
    std::filesystem::permissions(home_.Home(), std::filesystem::perms(0755));
    std::filesystem::permissions(home_ / "poller.py", std::filesystem::perms(0644));
    // runuser runs the poller as nobody, and its output goes to the seen file.
    test::ChildProcess watcher({"runuser", "-u", "nobody", "--", "python3",
                                (home_ / "poller.py").string(), backup_.string(), seen.string()},
                               {}, seen);
    // A moment for the poller to start before the run begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // The stop file ends the poller's loop, so it prints its report at once.
    test::WriteFile(seen.string() + ".stop", "");
    // A non-zero exit means the poller itself failed, and its report is shown.
    ASSERT_EQ(watcher.Wait(std::chrono::seconds(30)), 0) << ReadFile(seen);
    const std::string report = ReadFile(seen);
    EXPECT_NE(report.find("BIG_1.Gbk.part"), std::string::npos) << report;  // it was there
    // print('opened') with no names writes "opened" on its own line, so this text appears only if
    // nothing was opened.
    EXPECT_NE(report.find("\nopened\n"), std::string::npos) << report;      // and never opened
    EXPECT_FALSE(
        MainLogHas("BACKUP: Cannot make " + (backup_ / "BIG_1.Gbk.part").string() + " private"));
}

// Databases are not always the server's own: one it reaches through its group, or through
// every user's rights, is still backed up.
TEST_F(BackupRun, ADatabaseTheServerReachesThroughItsGroupOrOthersIsStillBackedUp) {
    // The group the Firebird server runs in; the test cannot go on without it.
    const group* server_group = ::getgrnam("firebird");
    ASSERT_NE(server_group, nullptr);
    // One database is reached through the server's group with mode 0660. The other is root's, with
    // mode 0666 open to everyone.
    struct Case {
        const char* name;
        gid_t gid;
        unsigned mode;
        bool server_makes_the_file;
    } cases[] = {
        {"GROUP.FDB", server_group->gr_gid, 0660, false},
        {"OTHERS.FDB", 0, 0666, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string database = CreateDatabase(k.name);
        // The owner becomes root and the group as in the case. Changing the owner to uid 0 fails
        // unless the test runs as root.
        ASSERT_EQ(::chown(database.c_str(), 0, k.gid), 0);
        std::filesystem::permissions(database, std::filesystem::perms(k.mode));
        home_.Settings().WriteString("Datas", "DataPath01", database);
        ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
        const std::string log = ReadFile(home_ / "varchive.log");
        // The message is expected only in the case marked server_makes_the_file, and it must be
        // absent in the other.
        const std::size_t said = log.find("BACKUP: The server may not write " + backup_.string() +
                                          "/" + std::filesystem::path(database).stem().string());
        EXPECT_EQ(said != std::string::npos, k.server_makes_the_file) << log;
    }
}

// With --json the run prints one JSON object on one line, with an entry per configured database
// and the run's overall result.
TEST_F(BackupRun, RunJsonSaysWhatBecameOfEachEntryAsOneObject) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", (data_ / "MISSING.FDB").string());
    c.WriteInteger("Datas", "DbCount", 2);
    test::RunResult r = RunCommand({VELAARCHIVE_PATH, "RUN", "--json"}, {home_.HomeVariable()},
                                   std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 1);
    const std::string archive_bytes =
        std::to_string(std::filesystem::file_size(backup_ / "ONE_1.Gbk_.zip"));
    // The object begins with entry 1, which is fresh, proven and complete.
    EXPECT_TRUE(r.output.starts_with("{\"entries\":[{\"index\":1,\"path\":\"" +
                                     (data_ / "ONE.FDB").string() +
                                     "\",\"fresh\":true,\"proven\":true,\"complete\":true,"))
        << r.output;
    // archive_bytes must equal the size of the archive on disk.
    EXPECT_NE(r.output.find("\"archive_bytes\":" + archive_bytes), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("{\"index\":2,\"path\":\"" + (data_ / "MISSING.FDB").string() +
                            "\",\"fresh\":false,\"proven\":false,\"complete\":false,"),
              std::string::npos)
        << r.output;
    // The object ends with the failed flag and the paths of both logs. The missing second entry
    // makes the run fail.
    EXPECT_TRUE(r.output.ends_with(",\"failed\":true,\"run_log\":\"" +
                                   (home_ / "LASTBACKUP.LOG").string() + "\",\"main_log\":\"" +
                                   (home_ / "varchive.log").string() + "\"}\n"))
        << r.output;
    // Exactly one newline: the whole report is a single line.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
}

// An empty Firebird/Server makes the run use the local server, found through the FIREBIRD
// variable, and that server still rejects a wrong password.
TEST_F(BackupRun, AnEmptyServerMeansTheLocalServerWhichChecksThePassword) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Firebird", "Server", "");
    c.WriteBool("FTP", "FTPActive", false);
    // Passed only to the runs below through RunOnce's env argument.
    const std::string local_server = "FIREBIRD=" + firebird_.Root().string();

    c.WriteScrambled("Firebird", "Password", "wrong-Secret");
    // The wrong password fails the run before any file is made, and the backup error in the log
    // mentions the password.
    EXPECT_EQ(RunOnce({local_server}), 1);
    EXPECT_TRUE(Names(backup_).empty());
    auto log = home_.LogMessages("varchive.log");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) {
                               return l.starts_with("BACKUP: Error during backup: ") &&
                                      l.find("password") != std::string::npos;
                           }),
              log.end());

    c.WriteScrambled("Firebird", "Password", firebird_.Password());
    // With the right password the same local server backs up.
    EXPECT_EQ(RunOnce({local_server}), 0) << output_ << ReadFile(home_ / "varchive.log");
    // The failed run made nothing, so it left the number where it was.
    EXPECT_TRUE(std::filesystem::exists(backup_ / "ONE_1.Gbk"));
}

// On a terminal the run draws progress for each step and prints a summary per entry. Without one,
// neither appears.
TEST_F(BackupRun, OnATerminalRunDrawsEachStepAndSaysWhatBecameOfEachEntry) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteString("Datas", "DataPath02", (data_ / "MISSING.FDB").string());
    c.WriteInteger("Datas", "DbCount", 2);
    // A pseudo-terminal, as an administrator's shell gives it.
    auto on_terminal =
        RunCommand({"script", "-qec", std::string(VELAARCHIVE_PATH) + " RUN", "/dev/null"},
                   {home_.HomeVariable()}, std::chrono::seconds(300));
    // Each long step of the entry ends its line with all its bytes.
    const auto finished_step = [&](const std::string& step) {
        // Redraws of a step begin with a carriage return on the same line, so the text from the
        // first drawing to the newline holds them all. It must contain "(100%)".
        const std::size_t at = on_terminal.output.find("\r" + step + ": ");
        if (at == std::string::npos) return false;
        // If no newline follows, end is npos and substr takes the rest of the output.
        const std::size_t end = on_terminal.output.find('\n', at);
        return on_terminal.output.substr(at, end - at).find("(100%)") != std::string::npos;
    };
    for (const std::string& step :
         {std::string("Backup of ONE.FDB"), std::string("Test restore of ONE.FDB"),
          std::string("Archive ONE_1.Gbk_.zip"), std::string("Upload ONE_1.Gbk_.zip"),
          "Copy to " + (reserve_ / "ONE_1.Gbk").string()}) {
        EXPECT_TRUE(finished_step(step)) << step << "\n" << on_terminal.output;
    }
    // The per-entry summary, with the failing entry's reason, and the path of this run's log.
    for (const std::string& expected :
         {"Entry 1 " + (data_ / "ONE.FDB").string() + ": fresh and proven, archive ",
          "Entry 2 " + (data_ / "MISSING.FDB").string() +
              ": FAILED: no fresh backup of it was made (the database file is not found)",
          "The log of this run: " + (home_ / "LASTBACKUP.LOG").string()}) {
        EXPECT_NE(on_terminal.output.find(expected), std::string::npos) << expected << "\n"
                                                                        << on_terminal.output;
    }
    // Without a terminal (the journal, cron) it says nothing new.
    EXPECT_EQ(RunOnce(), 1);
    // RunOnce runs with no terminal, so neither the summary nor any step line may appear.
    EXPECT_EQ(output_.find("Entry 1 "), std::string::npos) << output_;
    EXPECT_EQ(output_.find("Backup of ONE.FDB"), std::string::npos) << output_;
}

// With ZIP/ArchiveCopies the copies are the encrypted archive, never the plain backup, and
// RESTORE takes them as archives; a run without an archive copies nothing and says why.
TEST_F(BackupRun, ArchiveCopiesSendOnlyTheArchiveToTheOtherPlaces) {
    // With ZIP/ArchiveCopies on and FTP off, only the reserve copy is checked.
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteBool("ZIP", "ArchiveCopies", true);
    c.WriteBool("FTP", "FTPActive", false);
    ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log");
    // The reserve folder holds the archive itself, byte for byte.
    EXPECT_EQ(Names(reserve_), std::vector<std::string>{"ONE_1.Gbk_.zip"});
    EXPECT_EQ(ReadFile(reserve_ / "ONE_1.Gbk_.zip"), ReadFile(backup_ / "ONE_1.Gbk_.zip"));

    // With both local files removed, RESTORE can only use the reserve copy.
    std::filesystem::remove(backup_ / "ONE_1.Gbk_.zip");
    std::filesystem::remove(backup_ / "ONE_1.Gbk");
    const auto restored = firebird_.MakeWritableDir("restored");
    // RESTORE gets only an entry number and a target path here; the output names the reserve
    // archive it used.
    auto r = RunCommand({VELAARCHIVE_PATH, "RESTORE", "1", (restored / "A.FDB").string()},
                        {home_.HomeVariable()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("from the reserve copy " + (reserve_ / "ONE_1.Gbk_.zip").string()),
              std::string::npos)
        << r.output;

    // The archive cannot be made: the plain backup stays home.
    std::filesystem::create_directory(backup_ / "ONE_2.Gbk_.zip");
    // The directory blocks ONE_2's archive, so the run fails and the reserve folder keeps only the
    // earlier archive.
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_EQ(Names(reserve_), std::vector<std::string>{"ONE_1.Gbk_.zip"});
    EXPECT_TRUE(MainLogHas("NETWORK: No archive of " + (backup_ / "ONE_2.Gbk").string() +
                           " was made; with ZIP/ArchiveCopies the backup itself is not copied "
                           "to the other places."));
}

// RESTORE is tried from each place a backup is kept, then its failures, a database in use, and
// --replace are checked.
TEST_F(BackupRun, RestoreGivesTheDatabaseBackFromEveryPlaceItIsKept) {
    Config& c = home_.Settings();
    const std::string database = CreateDatabase("ONE.FDB");
    // With the row from CreateDatabase, the table now holds three rows, which every restore must
    // bring back.
    firebird_.RunSql(database, "insert into t values (2);\ninsert into t values (3);");
    c.WriteString("Datas", "DataPath01", database);
    ASSERT_EQ(RunOnce(), 0) << output_;
    const auto restored = firebird_.MakeWritableDir("restored");
    // The program and its RESTORE command are put in front of the given arguments.
    auto restore = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELAARCHIVE_PATH, "RESTORE"});
        return RunCommand(args, {home_.HomeVariable()});
    };
    // Counts the rows of a restored database through a fresh connection, read as text from column
    // N.
    auto rows = [&](const std::filesystem::path& db) {
        fb::Attachment a = fb::Attachment::Connect(firebird_.Dsn(db),
                                                   fb::Login{"SYSDBA", firebird_.Password(), ""});
        fb::Transaction tra = a.StartTransaction();
        return a.Query(tra, "select count(*) as n from t")[0].Text("N");
    };
    // The cases are cumulative, so their order matters. A uses the local archive; B removes the
    // local files, leaving the reserve; C removes the reserve too, leaving the FTP copy.
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* source;
    } cases[] = {
        {"A.FDB", [] {}, "from the local archive"},
        {"B.FDB",
         [&] {
             std::filesystem::remove(backup_ / "ONE_1.Gbk_.zip");
             std::filesystem::remove(backup_ / "ONE_1.Gbk");
         },
         "from the reserve copy"},
        {"C.FDB", [&] { std::filesystem::remove(reserve_ / "ONE_1.Gbk"); }, "from the FTP server"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.before();
        auto r = restore({"1", "1", (restored / k.name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find(k.source), std::string::npos) << r.output;
        // Every source gives back all three rows.
        EXPECT_EQ(rows(restored / k.name), "3");
    }

    // Failures say one thing and leave nothing behind.
    const std::size_t files = Names(restored).size();
    // A wrong ZIP/Pass makes the first failure case fail to open the archive.
    c.WriteScrambled("ZIP", "Pass", "wrong-Secret");
    struct Failure {
        std::vector<std::string> args;
        const char* says;
    } failures[] = {
        {{"1", "1", (restored / "D.FDB").string()}, "the zip password (ZIP/Pass) does not open"},
        {{"1", "7", (restored / "D.FDB").string()}, "entry 1 has no generation 7"},
        {{"1", (restored / "A.FDB").string()}, "exists; give --replace to replace it"},
        {{"4", (restored / "D.FDB").string()}, "no configured entry 4"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.says);
        auto r = restore(f.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find(f.says), std::string::npos) << r.output;
        // Each failure is reported on exactly one line of output.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_EQ(Names(restored).size(), files);
    }
    // The earlier A.FDB is untouched by the failed attempt to restore over it.
    EXPECT_EQ(rows(restored / "A.FDB"), "3");

    // A database in use is never replaced.
    c.WriteScrambled("ZIP", "Pass", "zip-Secret");
    {
        // The open attachment is the one connection the refusal counts.
        fb::Attachment in_use = fb::Attachment::Connect(
            firebird_.Dsn(restored / "A.FDB"), fb::Login{"SYSDBA", firebird_.Password(), ""});
        auto refused = restore({"1", (restored / "A.FDB").string(), "--replace"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.output.find("is in use (1 connections)"), std::string::npos)
            << refused.output;
        EXPECT_EQ(Names(restored).size(), files);
    }

    // --replace keeps the old file aside.
    firebird_.RunSql(restored / "A.FDB", "insert into t values (4);");
    auto r = restore({"1", (restored / "A.FDB").string(), "--replace"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(rows(restored / "A.FDB"), "3");
    EXPECT_NE(r.output.find("The old file is kept as "), std::string::npos);
}

// The test restore fails while the archive is being made. The log keeps its lines in order, the
// archive and upload still happen, and a RESTORE mail is sent.
TEST_F(BackupRun, ARestoreFailureWhileTheArchiveIsMadeKeepsTheLinesFilesAndReport) {
    // A backup of several chunks, so that its archive is deflated while the server restores.
    const auto path = data_ / "BIG.FDB";
    // 4000 rows of 1000 characters each, about 4 MB, make a backup well over the 2 MiB checked
    // below.
    firebird_.CreateDatabase(path,
                             "create table items (id integer, payload varchar(1000));\ncommit;\n"
                             "set term ^;\nexecute block as declare i integer = 0; begin\n"
                             "  while (i < 4000) do begin\n"
                             "    insert into items values (:i, lpad(uuid_to_char(gen_uuid()), "
                             "1000, uuid_to_char(gen_uuid())));\n"
                             "    i = i + 1;\n  end\nend^\nset term ;^\n");
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", path.string());
    // The scratch database's name is taken: the restore fails.
    std::filesystem::create_directory(backup_ / "BIG_1.VRestore");
    std::size_t before = smtp_->Mails().size();

    EXPECT_EQ(RunOnce(), 1) << output_;
    auto log = home_.LogMessages("varchive.log");
    auto at = [&](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.starts_with(prefix); });
    };
    ASSERT_NE(at("RESTORE: Error during Restore: "), log.end());
    ASSERT_NE(at("ZIP: Zip created successfully:"), log.end());
    // The restore's error line comes before the zip step's opening line, even though the archive
    // was being made during the restore.
    EXPECT_LT(at("RESTORE: Error during Restore: "),
              at("ZIP: ZIP Active! Creating Zip archive..."));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_GE(mails.size(), before + 1);
    // ASSERT_GE allows further mails. The first new one must be the RESTORE error.
    EXPECT_EQ(mails[before].subject, "VelaArchive error during RESTORE on Clinic");
    // 2u * 1024 * 1024 is 2 MiB, the least size for a backup of several chunks.
    EXPECT_GT(std::filesystem::file_size(backup_ / "BIG_1.Gbk"), 2u * 1024 * 1024);
    // The archive holds the complete backup despite the failed restore.
    EXPECT_EQ(
        RunCommand({"unzip", "-p", "-P", "zip-Secret", (backup_ / "BIG_1.Gbk_.zip").string()}, {})
            .output,
        ReadFile(backup_ / "BIG_1.Gbk"));
    EXPECT_EQ(Names(ftp_->Folder()), std::vector<std::string>{"BIG_1.Gbk_.zip"});
    // No temporary .deflate file is left behind.
    EXPECT_FALSE(std::filesystem::exists(backup_ / "BIG_1.Gbk_.zip.deflate"));
}

// A settings file the run cannot write must not stop the copies. The failure to save the number is
// logged and mailed.
TEST_F(BackupRun, AReadOnlySettingsFileNeverKeepsTheBackupFromItsCopiesAndIsReported) {
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", CreateDatabase("ONE.FDB"));
    c.WriteInteger("General", "CurrentArchiveNumber", 1);
    // 0444 leaves the settings file readable but not writable when the run tries to store the next
    // number.
    std::filesystem::permissions(home_ / "vconfig.ini", std::filesystem::perms(0444));
    std::size_t before = smtp_->Mails().size();

    EXPECT_EQ(RunOnce(), 1) << output_;
    // Write access is given back at once, before any ASSERT below can end the test.
    std::filesystem::permissions(home_ / "vconfig.ini", std::filesystem::perms(0640));
    // The reserve copy and the upload were made despite the unwritable settings.
    EXPECT_EQ(Names(reserve_), std::vector<std::string>{"ONE_1.Gbk"});
    EXPECT_EQ(Names(ftp_->Folder()), std::vector<std::string>{"ONE_1.Gbk_.zip"});
    EXPECT_TRUE(MainLogHas("SYSTEM: Unable to write to " + (home_ / "vconfig.ini").string()));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_GE(mails.size(), before + 1);
    // The subject is the run-level one, with "backup" in lower case.
    EXPECT_EQ(mails[before].subject, "VelaArchive error during backup on Clinic");
}

}  // namespace
}  // namespace va
