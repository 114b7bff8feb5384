// VelaArchive RESTORE against backups that real runs made, with a real Firebird server
// running as its own user: the generation it picks, the checks of every source, the
// target it keeps, and stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "backup/backup_run_fixture.h"
#include "firebird/database.h"
#include "firebird/services.h"
#include "platform/files.h"

namespace va {
namespace {

namespace fs = std::filesystem;

// Each test runs the VelaArchive binary as a child process with the home_ set up by
// OneDatabaseRun. It restores into restored_ and judges the result by counting the rows of table t
// in the restored file.
class RestoreCommand : public OneDatabaseRun {
  protected:
    void SetUp() override {
        OneDatabaseRun::SetUp();
        // A folder the server may write to, since the server, running as its own user, creates the
        // restored file.
        restored_ = firebird_.MakeWritableDir("restored");
    }

    // args is taken by value so that the binary path and the RESTORE verb can be put in front.
    // Every restore gets the home variable and 180 seconds.
    test::RunResult Restore(std::vector<std::string> args) {
        args.insert(args.begin(), {VELAARCHIVE_PATH, "RESTORE"});
        return RunCommand(args, {home_.HomeVariable()}, std::chrono::seconds(180));
    }
    // Connects as SYSDBA and returns the count of t as text, so a restore of generation k compares
    // equal to the string of k.
    std::string Rows(const fs::path& db) {
        fb::Attachment a = fb::Attachment::Connect(firebird_.Dsn(db),
                                                   fb::Login{"SYSDBA", firebird_.Password(), ""});
        fb::Transaction tra = a.StartTransaction();
        return a.Query(tra, "select count(*) as n from t")[0].Text("N");
    }
    // A run after the database was given one more row: generation k holds k rows.
    void RunWithOneMoreRow(int exit_code = 0) {
        // runs_++ compares before it increments: the first call inserts nothing, and each later
        // call inserts one row before its run.
        if (runs_++ > 0) firebird_.RunSql(database_, "insert into t values (9);");
        // A failed ASSERT returns from this helper only. Its message carries the run's output and
        // the service log.
        ASSERT_EQ(RunOnce(), exit_code) << output_ << ReadFile(home_ / "varchive.log");
    }
    // Opening for both read and write keeps the file's size. XOR with 0x5a always changes the byte
    // (0x00 becomes 0x5a), so only a content check finds the change.
    static void FlipByte(const fs::path& file, std::uintmax_t at) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(std::streamoff(at));
        char c = 0;
        f.get(c);
        f.seekp(std::streamoff(at));
        f.put(char(c ^ 0x5a));
    }
    // Keeps the first half, rounded down: a 1001-byte file becomes 500 bytes.
    static void CutInHalf(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }
    // RESTORE works in folders named .varchive-restore-* under the home; an empty list after a
    // command means it left none behind.
    std::vector<std::string> WorkFolders() {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(home_.Home())) {
            if (e.path().filename().string().starts_with(".varchive-restore-")) {
                found.push_back(e.path().string());
            }
        }
        return found;
    }
    // A test that froze the server never leaves it frozen for the next.
    void TearDown() override { firebird_.Resume(); }
    // Counts newline characters, so one message ending in a newline gives 1.
    static std::size_t Lines(const std::string& text) {
        return std::size_t(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path restored_;
    // Counts the runs made through RunWithOneMoreRow, which decides whether a row is added first.
    int runs_ = 0;
};

TEST_F(RestoreCommand, TheNewestGoodGenerationIsTheOneTheRecordsNameNeverTheNewestFile) {
    // Three slots keep the first two runs' files apart as ONE_1 and ONE_2.
    home_.Settings().WriteInteger("General", "ArchiveCount", 3);
    RunWithOneMoreRow();
    // The second run cannot make its archive: its fresh backup is the newest generation.
    fs::create_directory(backup_ / "ONE_2.Gbk_.zip");
    // A directory under the archive's name makes the second run fail to write its archive. The run
    // ends with 1, and its record carries an ArchiveError while its plain backup ONE_2.Gbk
    // remains.
    RunWithOneMoreRow(1);
    ASSERT_NE(ReadFile(home_ / "generations.ini").find("ArchiveError="), std::string::npos);
    // File times that lie: the first archive looks the newest.
    ASSERT_TRUE(SetFileModifiedTime(backup_ / "ONE_1.Gbk_.zip", DateTime(2030, 1, 1, 0, 0, 0)));

    // With no generation named, RESTORE takes the newest good one by the records: generation 2
    // from its backup. It does not take generation 1's archive, whose altered time makes it look
    // newest.
    auto r = Restore({"1", (restored_ / "A.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(
        r.output.find("generation 2 from the local backup " + (backup_ / "ONE_2.Gbk").string()),
        std::string::npos)
        << r.output;
    // Generation 2 holds two rows, so the count shows which generation came back.
    EXPECT_EQ(Rows(restored_ / "A.FDB"), "2");
    // STATUS reads the same records, listing generation 2 as newest and proven despite its failed
    // archive.
    auto status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
    EXPECT_NE(status.output.find("    generation 2 (newest), proven, run of "), std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("Newest generation: 2;"), std::string::npos) << status.output;

    // Naming the generation whose archive failed: the archive beside it is never taken.
    r = Restore({"1", "2", (restored_ / "B.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Two rows again: the named generation came from its backup, not from the directory bearing
    // its archive's name.
    EXPECT_EQ(Rows(restored_ / "B.FDB"), "2");
}

TEST_F(RestoreCommand, AnArchiveLockedWithAnEarlierPasswordIsSaidAndOpensWithThatPassword) {
    RunWithOneMoreRow();
    // Secret reads the ZIP password in plain form. The first run's archive was locked with it, and
    // its record holds ArchivePassword=1.
    const std::string old_password = home_.Settings().Secret("ZIP", "Pass");
    ASSERT_FALSE(old_password.empty());
    ASSERT_NE(ReadFile(home_ / "generations.ini").find("ArchivePassword=1\n"), std::string::npos);
    // The password is changed as the console changes it.
    Config::Batch change;
    // WriteArchivePassword stages the new password in the batch and Write stores it. The
    // password's generation moves from 1 to 2, so archives recorded under 1 now need the old
    // password.
    WriteArchivePassword(home_.Settings(), change, "new-Secret");
    home_.Settings().Write(change);
    EXPECT_EQ(home_.Settings().Integer("ZIP", "PassGeneration"), 2);

    auto status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
    // A kept archive that the current password cannot open turns STATUS into a warning with exit
    // code 1. A detail line counts such archives.
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(status.output.starts_with(
        "WARNING: 1 kept archives are locked with an earlier archive password (ZIP/Pass was "
        "changed after they were made): keep that password; RESTORE takes it with "
        "--password-file FILE | "))
        << status.output;
    EXPECT_NE(status.output.find("  Archive password: 1 kept archives need the password ZIP/Pass "
                                 "had before its last change\n"),
              std::string::npos)
        << status.output;

    // Only archives are left.
    fs::remove(backup_ / "ONE_1.Gbk");
    // With both plain copies of generation 1 gone, the local archive is tried and refused. RESTORE
    // exits 1 and names both ways to give the earlier password.
    fs::remove(reserve_ / "ONE_1.Gbk");
    auto r = Restore({"1", (restored_ / "A.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(
        r.output.find("does not open the local archive " + (backup_ / "ONE_1.Gbk_.zip").string() +
                      ": it was locked with an earlier password (ZIP/Pass was changed "
                      "after it was made); give that password with --password-file FILE "
                      "or in VARCHIVE_ZIP_PASSWORD"),
        std::string::npos)
        << r.output;

    // From a file (its first line), or from the environment; never shown.
    test::WriteFile(home_ / "old-password", old_password + "\n");
    // Only the file's first line is taken, so the trailing newline written here is not part of the
    // password.
    r = Restore({"1", (restored_ / "B.FDB").string(), "--password-file",
                 (home_ / "old-password").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(Rows(restored_ / "B.FDB"), "1");
    // VARCHIVE_ZIP_PASSWORD in the environment opens the archive just as the file does.
    r = RunCommand({VELAARCHIVE_PATH, "RESTORE", "1", (restored_ / "C.FDB").string()},
                   {home_.HomeVariable(), "VARCHIVE_ZIP_PASSWORD=" + old_password},
                   std::chrono::seconds(180));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Neither the command's output nor the service log may contain the password itself.
    EXPECT_EQ(r.output.find(old_password), std::string::npos) << r.output;
    EXPECT_EQ(ReadFile(home_ / "varchive.log").find(old_password), std::string::npos);
    // A wrong earlier password says that neither opens it.
    test::WriteFile(home_ / "old-password", "not-it-Secret");
    // The --password-file=FILE form is accepted as well as the two-word form. A wrong earlier
    // password adds that neither password opens the archive.
    r = Restore({"1", (restored_ / "D.FDB").string(),
                 "--password-file=" + (home_ / "old-password").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find(", nor does the earlier password given"), std::string::npos)
        << r.output;
    r = Restore(
        {"1", (restored_ / "D.FDB").string(), "--password-file", (home_ / "missing").string()});
    // A password file that cannot be read ends with exit code 2, not the 1 of a refused archive.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("cannot read the password file"), std::string::npos) << r.output;
}

TEST_F(RestoreCommand, EverySourceIsCheckedAgainstItsRecordAndADamagedOneGivesWayToTheNext) {
    RunWithOneMoreRow();
    // This row is added after generation 1 was made, so a restore of generation 1 must still show
    // one row.
    firebird_.RunSql(database_, "insert into t values (2);");
    // Damage is found before the server sees a byte; the next source is taken.
    FlipByte(backup_ / "ONE_1.Gbk_.zip", fs::file_size(backup_ / "ONE_1.Gbk_.zip") / 2);
    // The cut backup no longer matches its recorded byte count. The flipped archive keeps its
    // size, so only its SHA-256 differs.
    CutInHalf(backup_ / "ONE_1.Gbk");
    // Generation 1 is named. Its local archive and local backup both fail their checks, and the
    // reserve copy is taken instead.
    auto r = Restore({"1", "1", (restored_ / "A.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("the local archive " + (backup_ / "ONE_1.Gbk_.zip").string() +
                            " does not match its record: its SHA-256 differs; trying the next "
                            "source\n"),
              std::string::npos)
        << r.output;
    // The message gives the actual size first; after the cut, fs::file_size reports the half that
    // is left.
    EXPECT_NE(
        r.output.find(" does not match its record: " +
                      std::to_string(fs::file_size(backup_ / "ONE_1.Gbk")) + " bytes instead of "),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("from the reserve copy"), std::string::npos) << r.output;
    EXPECT_EQ(Rows(restored_ / "A.FDB"), "1");

    // With the reserve copy also cut, the FTP copy ONE_1.Gbk_.zip is the source that remains.
    CutInHalf(reserve_ / "ONE_1.Gbk");
    r = Restore({"1", (restored_ / "B.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("from the FTP server (ONE_1.Gbk_.zip)"), std::string::npos) << r.output;

    // A wrong password says so; nothing is left behind.
    home_.Settings().WriteScrambled("ZIP", "Pass", "wrong-Secret");
    fs::remove(reserve_ / "ONE_1.Gbk");
    fs::remove(backup_ / "ONE_1.Gbk");
    // The local archive is replaced by the good copy from the FTP folder. Its check passes, so the
    // password is what fails: exit 1, no target and no work folder.
    fs::copy_file(ftp_->Folder() / "ONE_1.Gbk_.zip", backup_ / "ONE_1.Gbk_.zip",
                  fs::copy_options::overwrite_existing);
    r = Restore({"1", (restored_ / "C.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("the zip password (ZIP/Pass) does not open the local archive"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(restored_ / "C.FDB"));
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(RestoreCommand, RecordsCutOrGoneAreNeverReadAsFewerAndOnlyANamedGenerationRestores) {
    home_.Settings().WriteInteger("General", "ArchiveCount", 3);
    // Two runs give generations 1 and 2, holding 1 and 2 rows.
    RunWithOneMoreRow();
    RunWithOneMoreRow();
    const std::string whole = ReadFile(home_ / "generations.ini");
    struct Case {
        const char* what;
        bool cut;
    } cases[] = {{"cut", true}, {"deleted", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no file. The cut case then writes back the first half of the
        // records; the deleted case leaves none.
        fs::remove(home_ / "generations.ini");
        if (c.cut) test::WriteFile(home_ / "generations.ini", whole.substr(0, whole.size() / 2));
        const std::string says = c.cut ? " are damaged: " : " are missing, though runs have kept";
        auto status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
        // Damaged or missing records make STATUS exit 3, and it names no newest generation rather
        // than guessing from what is left.
        EXPECT_EQ(status.exit_code, 3) << status.output;
        EXPECT_NE(status.output.find(says), std::string::npos) << status.output;
        EXPECT_EQ(status.output.find("newest is generation"), std::string::npos) << status.output;

        // Without records RESTORE will not choose a generation: it exits 1, asks for one, and
        // creates no target.
        auto r = Restore({"1", (restored_ / (std::string(c.what) + "-A.FDB")).string()});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("name the GENERATION to restore"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(restored_ / (std::string(c.what) + "-A.FDB")));
        // A named generation is still restored, with a note that no record can check it;
        // generation 2 brings back two rows.
        r = Restore({"1", "2", (restored_ / (std::string(c.what) + "-B.FDB")).string()});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("generation 2 of entry 1 has no record to check it by"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(Rows(restored_ / (std::string(c.what) + "-B.FDB")), "2");
    }
}

TEST_F(RestoreCommand, AGenerationWithoutARecordSaysItCannotBeCheckedAndDamageIsDamage) {
    RunWithOneMoreRow();
    // Made before records were kept: no records, and no run of this version recorded.
    fs::remove(home_ / "generations.ini");
    // With LastRunResult cleared there is no sign that any run kept records, so the missing file
    // is read as never kept rather than lost.
    home_.Settings().WriteString("General", "LastRunResult", "");
    // With the reserve copy gone and FTP off, only the local archive and backup remain as sources.
    fs::remove(reserve_ / "ONE_1.Gbk");
    home_.Settings().WriteBool("FTP", "FTPActive", false);
    auto r = Restore({"1", (restored_ / "A.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("generation 1 of entry 1 was made before generation records were "
                            "kept: its files cannot be checked\n"),
              std::string::npos)
        << r.output;

    // A flipped byte is damage, not a wrong password; a backup cut short never counts.
    FlipByte(backup_ / "ONE_1.Gbk_.zip", fs::file_size(backup_ / "ONE_1.Gbk_.zip") / 2);
    // Without a record, damage must show in the files themselves. The flipped archive is reported
    // as damaged, not as a wrong password, and the half backup as incomplete; with no source left,
    // the restore fails and no target is made.
    CutInHalf(backup_ / "ONE_1.Gbk");
    r = Restore({"1", (restored_ / "B.FDB").string()});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(
        r.output.find("the local archive " + (backup_ / "ONE_1.Gbk_.zip").string() + " is damaged"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("password"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the local backup " + (backup_ / "ONE_1.Gbk").string() +
                            " is incomplete or damaged"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(restored_ / "B.FDB"));
}

TEST_F(RestoreCommand, FtpGivesOnlyTheGenerationTheRecordsSayItsSlotHolds) {
    Config& c = home_.Settings();
    // Three local slots but one FTP slot: after three runs the single FTP name ONE_1.Gbk_.zip
    // holds generation 3, and the records say so.
    c.WriteInteger("General", "ArchiveCount", 3);
    c.WriteInteger("General", "FTPArchiveCount", 1);
    for (int run = 0; run < 3; ++run) RunWithOneMoreRow();
    // Emptying both local folders leaves the FTP server as the only source.
    for (const auto& e : fs::directory_iterator(backup_)) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(reserve_)) fs::remove(e.path());

    // Generation 1's FTP file was reused by generation 3, so no record points at it. RESTORE stops
    // with a single line and names no work folder.
    auto r = Restore({"1", "1", (restored_ / "A.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("generation 1 of entry 1 is nowhere: not in the backup folder, not "
                            "on the reserve folder, and no record says which file on the FTP "
                            "server holds it"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Lines(r.output), 1u) << r.output;
    EXPECT_EQ(r.output.find(".varchive-restore-"), std::string::npos) << r.output;

    // The newest generation, 3, is found on FTP under the slot-1 name and restores with three
    // rows.
    r = Restore({"1", (restored_ / "B.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("generation 3 from the FTP server (ONE_1.Gbk_.zip)"), std::string::npos)
        << r.output;
    EXPECT_EQ(Rows(restored_ / "B.FDB"), "3");
}

TEST_F(RestoreCommand, AesArchivesOnAnFtpServerOverTlsRestoreAndStatusListsThem) {
    // Switches this home to FTP over TLS with AES archives and returns the server whose Folder()
    // holds the uploads.
    auto tls = UseFtpOverTlsWithAesArchives();
    RunWithOneMoreRow();
    ASSERT_TRUE(fs::exists(tls->Folder() / "ONE_1.Gbk_.zip"));
    // 7z lists the archive's technical details using the test's password; the method line shows
    // AES-256 encryption.
    test::RunResult listed =
        RunCommand({"7z", "l", "-slt", "-pzip-Secret", (backup_ / "ONE_1.Gbk_.zip").string()}, {});
    EXPECT_NE(listed.output.find("Method = AES-256 Deflate"), std::string::npos) << listed.output;

    auto status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_TRUE(status.output.starts_with("OK: ")) << status.output;

    // With local files present, the restore comes from the local archive.
    auto r = Restore({"1", (restored_ / "A.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("from the local archive"), std::string::npos) << r.output;
    EXPECT_EQ(Rows(restored_ / "A.FDB"), "1");

    // Only the FTP server holds it now.
    for (const auto& e : fs::directory_iterator(backup_)) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(reserve_)) fs::remove(e.path());
    // With both local folders emptied, the upload over TLS is the only source.
    r = Restore({"1", (restored_ / "B.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("generation 1 from the FTP server (ONE_1.Gbk_.zip)"), std::string::npos)
        << r.output;
    EXPECT_EQ(Rows(restored_ / "B.FDB"), "1");

    // A wrong password is refused as such.
    home_.Settings().WriteScrambled("ZIP", "Pass", "wrong-Secret");
    // A wrong password is reported as such, and no target is left.
    r = Restore({"1", (restored_ / "C.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("the zip password (ZIP/Pass) does not open"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(restored_ / "C.FDB"));
}

TEST_F(RestoreCommand, OneRestorePerTargetAndAnAsideNameIsNeverUsedTwice) {
    RunWithOneMoreRow();
    const fs::path target = restored_ / "A.FDB";
    // The first restore creates the target, so later ones need --replace.
    ASSERT_EQ(Restore({"1", target.string()}).exit_code, 0);

    {
        std::string holder;
        // This test process holds the per-target lock, so RESTORE reports another restore under
        // this process's pid. The lock is released at the end of the block.
        auto other = PidLock::TryAcquire(restored_ / ".A.FDB.varchive-restore-lock", &holder);
        ASSERT_TRUE(other);
        auto r = Restore({"1", target.string(), "--replace"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find(target.string() + " is being restored by another RESTORE (pid " +
                                std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << r.output;
    }

    std::vector<std::string> kept;
    // Each of two replacing restores sets the old file aside. The path follows the 24-character
    // prefix "The old file is kept as " and runs up to ".\n".
    for (int i = 0; i < 2; ++i) {
        auto r = Restore({"1", target.string(), "--replace"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::size_t at = r.output.find("The old file is kept as ");
        ASSERT_NE(at, std::string::npos) << r.output;
        std::string aside = r.output.substr(at + 24);
        aside = aside.substr(0, aside.find(".\n"));
        EXPECT_TRUE(fs::exists(aside)) << aside;
        kept.push_back(aside);
    }
    // The two aside names differ, so the second restore does not overwrite the first aside file.
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(Rows(target), "1");
    EXPECT_FALSE(fs::exists(restored_ / ".A.FDB.varchive-restore-lock"));

    // A backup run in progress is waited for.
    auto run_lock = PidLock::TryAcquire(home_ / "backuprun.lock", nullptr);
    ASSERT_TRUE(run_lock);
    // While the backup-run lock is held, RESTORE waits. After two seconds it is still running, has
    // said so, and has not made the target.
    test::ChildProcess waiting({VELAARCHIVE_PATH, "RESTORE", "1", (restored_ / "B.FDB").string()},
                               {home_.HomeVariable()}, home_ / "restore.out");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(waiting.Running());
    EXPECT_NE(ReadFile(home_ / "restore.out").find("is in progress; waiting for it to end"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(restored_ / "B.FDB"));
    // Releasing the lock lets the waiting restore finish within 60 seconds with exit 0.
    run_lock.reset();
    EXPECT_EQ(waiting.Wait(std::chrono::seconds(60)), 0) << ReadFile(home_ / "restore.out");
    EXPECT_EQ(Rows(restored_ / "B.FDB"), "1");
}

TEST_F(RestoreCommand, AnEntrySavedUnderAnotherNameAndAChangedDataPathAreToldApart) {
    // Entry 2 has entry 1's file name: its files are ONE-2_*, and only its own are its.
    const fs::path other = firebird_.MakeWritableDir("other") / "ONE.FDB";
    firebird_.CreateDatabase(other,
                             "create table t (id integer);\n"
                             "insert into t values (1);\ninsert into t values (2);\n"
                             "insert into t values (3);");
    Config& c = home_.Settings();
    // The second entry points at a three-row database also named ONE.FDB. Its files take the
    // prefix ONE-2, apart from entry 1's ONE_*.
    c.WriteString("Datas", "DataPath02", other.string());
    c.WriteInteger("Datas", "DbCount", 2);
    RunWithOneMoreRow();
    auto status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
    EXPECT_EQ(status.exit_code, 0) << status.output;
    // Only STATUS output from entry 2 onward is searched, so entry 1's lines cannot satisfy these
    // checks.
    const std::string second = status.output.substr(status.output.find("  Entry 2: "));
    EXPECT_NE(second.find("      archive  " + (backup_ / "ONE-2_1.Gbk_.zip").string()),
              std::string::npos)
        << status.output;
    EXPECT_NE(second.find("    on FTP: ONE-2_1.Gbk_.zip\n"), std::string::npos) << second;
    // Each entry restores from its own files: entry 2 gives three rows, entry 1 gives one.
    ASSERT_EQ(Restore({"2", (restored_ / "TWO.FDB").string()}).exit_code, 0);
    EXPECT_EQ(Rows(restored_ / "TWO.FDB"), "3");
    ASSERT_EQ(Restore({"1", (restored_ / "ONE.FDB").string()}).exit_code, 0);
    EXPECT_EQ(Rows(restored_ / "ONE.FDB"), "1");

    // Entry 2 now names another database: the generations of the earlier one are not its.
    c.WriteString("Datas", "DataPath02", CreateDatabase("THREE.FDB"));
    // Entry 2 now names THREE.FDB, and the ONE-2 generations belong to the previous path. STATUS
    // no longer lists them and exits 2, and RESTORE finds no generation for the entry.
    status = RunCommand({VELAARCHIVE_PATH, "STATUS"}, {home_.HomeVariable()});
    EXPECT_EQ(status.exit_code, 2) << status.output;
    EXPECT_EQ(status.output.find("ONE-2_1"), std::string::npos) << status.output;
    auto r = Restore({"2", (restored_ / "THREE.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("entry 2 (" + (data_ / "THREE.FDB").string() +
                            ") has no generation: no run has backed it up"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(restored_ / "THREE.FDB"));
}

TEST_F(RestoreCommand, AnUnprovenGenerationOnlyWhenAskedAndTheIntactOneIsNamed) {
    RunWithOneMoreRow();
    // Generation 2's test restore fails: its scratch name is taken.
    fs::create_directory(backup_ / "ONE_2.VRestore");
    // A directory under the scratch name ONE_2.VRestore makes the second run's test restore fail.
    // Generation 2 is recorded as unproven, and the run ends with 1.
    RunWithOneMoreRow(1);
    const std::string target = (restored_ / "A.FDB").string();
    // Naming the unproven generation is refused with exit 1. The message gives the reason, the
    // --unproven option, and the command to restore intact generation 1 into the same target.
    auto r = Restore({"1", "2", target});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("generation 2 of entry 1 is not proven: its test restore failed ("),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("; give --unproven to restore it all the same; generation 1 of "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" is intact: VelaArchive RESTORE 1 1 " + target), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(target));

    // With --unproven the restore goes through with a warning and two rows.
    r = Restore({"1", "2", target, "--unproven"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("VelaArchive: RESTORE: WARNING: generation 2 of entry 1 is not "
                            "proven"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Rows(target), "2");
    // What RESTORE said stays in the service's log.
    const std::string log = ReadFile(home_ / "varchive.log");
    // The service log keeps both attempts: the refused one with its failure line, and the
    // completed one with its warning.
    for (const std::string& line :
         {"RESTORE: Restore of entry 1 generation 2 into " + target + " started",
          std::string("RESTORE: WARNING: generation 2 of entry 1 is not proven"),
          std::string("RESTORE: Restored entry 1 generation 2 from "),
          std::string("RESTORE: failed: ")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(RestoreCommand, ADamagedDatabaseThatNoProcessHoldsMayBeReplaced) {
    RunWithOneMoreRow();
    const fs::path target = restored_ / "A.FDB";
    // A file that is not a database takes the target's name.
    test::WriteFile(target, "not a database at all");
    {
        // While this test holds the file open, RESTORE refuses to replace it and names the holder
        // as /proc/self resolves it.
        std::ifstream held(target);
        auto r = Restore({"1", target.string(), "--replace"});
        EXPECT_EQ(r.exit_code, 1);
        // The holder is named as /proc numbers it, which in a container may differ from getpid().
        const std::string self = fs::read_symlink("/proc/self").string();
        EXPECT_NE(r.output.find(" is open in process " + self + ";"), std::string::npos)
            << r.output;
        EXPECT_EQ(ReadFile(target), "not a database at all");
    }
    // A server that does not answer tells nothing of the file: it is not replaced.
    Config& c = home_.Settings();
    const std::string server = c.ReadString("Firebird", "Server", "");
    // FreeLoopbackPort gives a port nobody listens on. The configured server gives no answer, so
    // RESTORE cannot judge the target and leaves it.
    const std::string silent = "127.0.0.1/" + std::to_string(test::FreeLoopbackPort());
    c.WriteString("Firebird", "Server", silent);
    auto r = Restore({"1", target.string(), "--replace"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("the Firebird server " + silent + " (Firebird/Server) does not answer"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(ReadFile(target), "not a database at all");
    c.WriteString("Firebird", "Server", server);

    // With the real server back, the target does not open as a database and no process holds it,
    // so --replace restores over it.
    r = Restore({"1", target.string(), "--replace"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("does not open as a database"), std::string::npos) << r.output;
    EXPECT_EQ(Rows(target), "1");
}

TEST_F(RestoreCommand, ATargetInAFolderTheServerDoesNotOwnIsRestored) {
    RunWithOneMoreRow();
    // Like /tmp: root's, and anyone may create files in it.
    const fs::path shared = firebird_.MakeWritableDir("shared");
    // Changing the owner to root needs the test to run as root. 01777 grants full rights with the
    // sticky bit, as /tmp has.
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    fs::permissions(shared, fs::perms(01777));
    auto r = Restore({"1", (shared / "A.FDB").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(Rows(shared / "A.FDB"), "1");

    // Root's and closed to others: the server's user may not make the file, and the
    // line says how to give it the folder.
    const fs::path closed = firebird_.MakeWritableDir("closed");
    ASSERT_EQ(::chown(closed.c_str(), 0, 0), 0);
    fs::permissions(closed, fs::perms(0755));
    // In a root-owned 0755 folder the server's user cannot create the file. RESTORE fails before
    // making it and gives a chown command naming the owner of the live database file.
    r = Restore({"1", (closed / "A.FDB").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("the Firebird server's user may not create files in " +
                            closed.string() + "; give it the folder: chown " +
                            FileOwnerName(database_, "?") + " " + closed.string()),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(closed / "A.FDB"));
}

TEST_F(RestoreCommand, TheRestoredDatabaseKeepsThePageBuffersOfItsBackup) {
    // RESTORE gives the server's restore a larger cache and then sets the backup's back.
    fb::ServiceTarget server{firebird_.Host(), {"SYSDBA", firebird_.Password(), ""}};
    // With page buffers at 3000 on the live database, the run records PageBuffers=3000, and the
    // restored header carries 3000 again.
    fb::SetPageBuffers(server, database_, 3000);
    RunWithOneMoreRow();
    EXPECT_NE(ReadFile(home_ / "generations.ini").find("\nPageBuffers=3000\n"), std::string::npos);
    ASSERT_EQ(Restore({"1", (restored_ / "A.FDB").string()}).exit_code, 0);
    EXPECT_EQ(fb::HeaderPageBuffers(server, (restored_ / "A.FDB").string()), 3000);

    // A setting of 0 must come back as 0, not as the larger cache RESTORE gives the server's
    // restore.
    fb::SetPageBuffers(server, database_, 0);
    RunWithOneMoreRow();
    ASSERT_EQ(Restore({"1", (restored_ / "B.FDB").string()}).exit_code, 0);
    EXPECT_EQ(fb::HeaderPageBuffers(server, (restored_ / "B.FDB").string()), 0);
}

// Restores over a database of one's own, stops the restore on the way, and looks at what
// the target's name holds.
class StoppedRestore : public RestoreCommand {
  protected:
    // Starts a replacing RESTORE as a child process so the test can signal or kill it mid-way; its
    // output goes to restore.out.
    void Start(const fs::path& target) {
        restore_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{VELAARCHIVE_PATH, "RESTORE", "1", target.string(),
                                     "--replace"},
            std::vector<std::string>{home_.HomeVariable()}, home_ / "restore.out");
    }
    // Waits until the server writes the new database beside the target.
    void WaitForTheNewFile(const fs::path& target) {
        // Polls every 2 ms, for up to 60 seconds, for the server's hidden new file, so that a
        // signal lands while the new database is being written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (NewFiles(target).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(NewFiles(target).empty()) << ReadFile(home_ / "restore.out");
    }
    // A backup large enough that its restore is still running when the server is frozen.
    void RunWithABackupThatTakesItsTime() {
        // 40000 rows padded to about 250 characters each make the restore take long enough for a
        // signal or kill to reach it mid-way.
        firebird_.RunSql(database_,
                         "create table big (id integer primary key, pad varchar(300));\ncommit;\n"
                         "set term ^;\nexecute block as declare i integer = 0; begin\n"
                         "  while (i < 40000) do begin\n"
                         "    insert into big values (:i, lpad('', 250, 'x') || :i); i = i + 1;\n"
                         "  end\nend^\nset term ;^\n");
        RunWithOneMoreRow();
    }
    // Lists the entries in the target's folder whose names start with the prefix.
    static std::vector<fs::path> Beside(const fs::path& target, const std::string& prefix) {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(target.parent_path())) {
            if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
        }
        return found;
    }
    // Old files set aside take the name <target>.before-restore-*.
    static std::vector<fs::path> Asides(const fs::path& target) {
        return Beside(target, target.filename().string() + ".before-restore-");
    }
    // The new file is hidden: a dot comes before the target's name.
    static std::vector<fs::path> NewFiles(const fs::path& target) {
        return Beside(target, "." + target.filename().string() + ".varchive-new-");
    }
    std::unique_ptr<test::ChildProcess> restore_;
};

TEST_F(StoppedRestore, ASignalLeavesTheTargetAsItWasAndNothingBeside) {
    RunWithABackupThatTakesItsTime();
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const fs::path target = restored_ / ("A" + std::to_string(signal) + ".FDB");
        // Each signal gets its own target holding an empty t, so a count of 0 shows the old
        // database.
        firebird_.CreateDatabase(target, "create table t (id integer);");
        Start(target);
        WaitForTheNewFile(target);
        // Freezing the server keeps the restore from finishing before the signal arrives.
        firebird_.Pause();
        // While the server writes the new file, the target is the old database, untouched.
        EXPECT_TRUE(Asides(target).empty());
        restore_->Signal(signal);
        const int status = restore_->Wait(std::chrono::seconds(30));
        firebird_.Resume();
        const std::string said = ReadFile(home_ / "restore.out");
        // A stopped restore exits 1 and says the target is as it was.
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find("VelaArchive: RESTORE stopped: nothing was restored; " +
                            target.string() + " is as it was\n"),
                  std::string::npos)
            << said;
        // The target still has 0 rows, and no aside, new file or work folder is left.
        EXPECT_EQ(Rows(target), "0");
        EXPECT_TRUE(Asides(target).empty());
        EXPECT_TRUE(NewFiles(target).empty());
        EXPECT_TRUE(WorkFolders().empty());
    }
}

TEST_F(StoppedRestore, AKillAtAnyMomentLeavesTheOldDatabaseOrTheProvenOneUnderTheName) {
    RunWithABackupThatTakesItsTime();
    const fs::path target = restored_ / "A.FDB";
    firebird_.CreateDatabase(target, "create table t (id integer);");
    // Kills land at growing delays after the new file appears, so some fall before the swap and
    // some after.
    for (int delay_ms : {0, 150, 400, 900, 1500}) {
        SCOPED_TRACE(delay_ms);
        Start(target);
        WaitForTheNewFile(target);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // SIGKILL cannot be caught, so RESTORE leaves whatever it had at that moment.
        restore_->Signal(SIGKILL);
        restore_->Wait(std::chrono::seconds(10));
        // The name holds the old database (no rows) or, once swapped, the proven one (its
        // one row); never anything between.
        const std::string rows = Rows(target);
        EXPECT_TRUE(rows == "0" || rows == "1") << rows;
        // What the kill left goes with the next RESTORE, which then replaces the target.
        ASSERT_EQ(Restore({"1", target.string(), "--replace"}).exit_code, 0);
        // After the clean-up restore, the target has one row and no leftover new file or work
        // folder.
        EXPECT_EQ(Rows(target), "1");
        EXPECT_TRUE(NewFiles(target).empty());
        EXPECT_TRUE(WorkFolders().empty());
        // This round's asides are removed and t is emptied, so the next delay starts from the old
        // database again.
        for (const fs::path& aside : Asides(target)) fs::remove(aside);
        firebird_.RunSql(target, "delete from t;");
    }
}

TEST_F(StoppedRestore, TheNextRunRemovesWhatAKilledRestoreLeft) {
    RunWithABackupThatTakesItsTime();
    const fs::path target = restored_ / "A.FDB";
    firebird_.CreateDatabase(target, "create table t (id integer);");
    Start(target);
    WaitForTheNewFile(target);
    // Pausing the server before the kill holds the restore mid-way, so exactly one work folder is
    // left.
    firebird_.Pause();
    restore_->Signal(SIGKILL);
    restore_->Wait(std::chrono::seconds(10));
    firebird_.Resume();
    ASSERT_EQ(WorkFolders().size(), 1u);

    // An ordinary backup run clears what the killed restore left: the work folder, the new file
    // and the lock, logging each removal. The target keeps its old empty database.
    ASSERT_EQ(RunOnce(), 0) << output_;
    EXPECT_TRUE(WorkFolders().empty());
    EXPECT_TRUE(Asides(target).empty());
    EXPECT_TRUE(NewFiles(target).empty());
    EXPECT_EQ(Rows(target), "0");
    auto log = home_.LogMessages("varchive.log");
    auto has = [&](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(), [&](const std::string& l) {
                   return l.starts_with(prefix);
               }) != log.end();
    };
    EXPECT_TRUE(has("SYSTEM: Removed " + (restored_ / ".A.FDB.varchive-new-").string()));
    EXPECT_TRUE(has("SYSTEM: Removed the work folder of a stopped restore "));
    EXPECT_FALSE(fs::exists(restored_ / ".A.FDB.varchive-restore-lock"));
}

TEST_F(RestoreCommand, AFrozenServerEndsTheRestoreAfterTheStallLimit) {
    RunWithOneMoreRow();
    // One stall minute gives a 60-second limit, after which RESTORE must give up on its own while
    // the server is paused.
    home_.Settings().WriteInteger("Firebird", "StallMinutes", 1);
    firebird_.Pause();
    const auto started = std::chrono::steady_clock::now();
    auto r = Restore({"1", (restored_ / "A.FDB").string()});
    firebird_.Resume();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("the Firebird server has not answered for 60 seconds"),
              std::string::npos)
        << r.output;
    // The run took under 100 seconds, so the stall limit, not the 180-second command timeout,
    // ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
    EXPECT_FALSE(fs::exists(restored_ / "A.FDB"));
}

}  // namespace
}  // namespace va
