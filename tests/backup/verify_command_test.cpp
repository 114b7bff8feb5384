// VelaArchive VERIFY against the copies that real runs made (a real Firebird server, FTP
// server and mail server): every copy read back and checked against its record, damage of
// each kind told apart, the exit status a monitoring plugin reads, a run in progress
// waited for, a stop that ends it at once, bad copies repaired from good ones, every
// generation restored through the server, and the result where the administrator looks
// (STATUS, the metrics, a mail).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "backup/backup_run_fixture.h"
#include "platform/files.h"

namespace va {
namespace {

namespace fs = std::filesystem;

// Tests of VERIFY against the copies that real runs made. The helpers run the program with the
// test's home, damage files, and snapshot the folders VERIFY might write to, so a test can prove
// what VERIFY changed or left alone.
class VerifyCommand : public OneDatabaseRun {
  protected:
    // The program path and the VERIFY word go in front of the caller's arguments, and the home
    // variable is added to the environment, so each test passes only VERIFY's own arguments; every
    // call is bounded at 300 seconds.
    test::RunResult Verify(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), {VELAARCHIVE_PATH, "VERIFY"});
        env.push_back(home_.HomeVariable());
        return RunCommand(args, env, std::chrono::seconds(300));
    }
    // A run that does not exit with 0 fails the test at once, printing both the run's output and
    // the main log so the cause shows.
    void Run() { ASSERT_EQ(RunOnce(), 0) << output_ << ReadFile(home_ / "varchive.log"); }
    // The byte at half the file's size is XORed with a nonzero mask, so it always differs while
    // the size stays the same; a 1000-byte file has offset 500 rewritten. One fstream both reads
    // and writes, so the seekp after get puts the write back on the byte just read.
    static void FlipByte(const fs::path& file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        const std::streamoff at = std::streamoff(fs::file_size(file) / 2);
        f.seekg(at);
        char c = 0;
        f.get(c);
        f.seekp(at);
        f.put(char(c ^ 0x5a));
    }
    // A byte changed as a failing disk changes it: the file keeps its modification time,
    // so that only reading it back tells.
    static void Rot(const fs::path& file) {
        // The time is taken before the change and written back after it, since writing the byte
        // moves the modification time.
        const auto modified = fs::last_write_time(file);
        FlipByte(file);
        fs::last_write_time(file, modified);
    }
    // Runs a Python snippet on a text; its output.
    std::string Python(const std::string& code, const std::string& text) {
        // The text goes through a file whose path is sys.argv[1], so each snippet reads it with
        // json.load(open(sys.argv[1])); the command gets no environment.
        test::WriteFile(home_ / "python.in", text);
        return RunCommand({"/usr/bin/python3", "-c", code, (home_ / "python.in").string()}, {})
            .output;
    }
    static bool Has(const std::string& text, const std::string& line) {
        // Matches only at the start of a line: putting a newline before both lets the first line
        // of text match too. "VERIFY OK: " is found in "...\nVERIFY OK: 8 files" but not in "NOT
        // VERIFY OK: ". A line ending in "\n" must match a whole line, and one without it matches
        // as a prefix.
        return ("\n" + text).find("\n" + line) != std::string::npos;
    }
    // Every file below the folders the command might write to, with its size.
    std::map<std::string, std::uintmax_t> AllFiles() {
        // The map is keyed by path, so two snapshots are equal only when the same files exist with
        // the same sizes.
        std::map<std::string, std::uintmax_t> found;
        // The FTP server's folder is included, so uploads changed or made by VERIFY show in the
        // snapshot too.
        for (const fs::path& folder : {home_.Home(), backup_, reserve_, ftp_->Folder()}) {
            for (const auto& e : fs::recursive_directory_iterator(folder)) {
                // VERIFY adds to the main log and keeps its result in the settings and the
                // metrics file; python.in and the outputs are the test's.
                const std::string name = e.path().filename().string();
                // The files named in the comment above are skipped; the ".out" test covers
                // verify.out, which the child processes write.
                if (e.is_regular_file() && name != "varchive.log" && name != "python.in" &&
                    name != "vconfig.ini" && name != "varchive.prom" && !name.ends_with(".out")) {
                    found[e.path().string()] = e.file_size();
                }
            }
        }
        return found;
    }
    // Each file's inode and modification time: what a file that was never touched keeps.
    std::map<std::string, std::pair<ino_t, std::int64_t>> Identities() {
        std::map<std::string, std::pair<ino_t, std::int64_t>> found;
        // This is built on AllFiles, so the same files are skipped. A file a repair rewrote gets a
        // new inode or time even when its size is unchanged, which the size map alone cannot tell.
        for (const auto& [path, size] : AllFiles()) {
            struct stat info {};
            // A file that is gone between the listing and the stat is left out of the map.
            if (::stat(path.c_str(), &info) == 0) {
                // Nanoseconds since the epoch, seconds times 10^9 plus the nanosecond part, so a
                // rewrite within the same second still shows.
                found[path] = {info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1000000000 +
                                                info.st_mtim.tv_nsec};
            }
        }
        return found;
    }
    test::RunResult Status(const std::string& how = "") {
        // STATUS runs with --no-remote; the optional argument, such as "--json", is added after
        // it.
        std::vector<std::string> args = {VELAARCHIVE_PATH, "STATUS", "--no-remote"};
        if (!how.empty()) args.push_back(how);
        return RunCommand(args, {home_.HomeVariable()});
    }
};

// Two runs make two generations of entry 1, each in four places (archive, backup, reserve copy,
// FTP copy), so eight files are checked.
TEST_F(VerifyCommand, AfterTwoRunsEveryCopyIsOkInTextAndInJson) {
    Run();
    firebird_.RunSql(database_, "insert into t values (2);");
    Run();
    // The snapshot comes before any VERIFY and is compared at the end, so none of the calls below,
    // right or wrong, may have added, removed or resized a file.
    const auto before = AllFiles();

    auto r = Verify({});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const std::string& line :
         {"OK        entry 1 generation 1 archive " + (backup_ / "ONE_1.Gbk_.zip").string() + "\n",
          "OK        entry 1 generation 2 archive " + (backup_ / "ONE_2.Gbk_.zip").string() + "\n",
          "OK        entry 1 generation 1 backup " + (backup_ / "ONE_1.Gbk").string() + "\n",
          "OK        entry 1 generation 2 backup " + (backup_ / "ONE_2.Gbk").string() + "\n",
          "OK        entry 1 generation 1 reserve copy " + (reserve_ / "ONE_1.Gbk").string() + "\n",
          "OK        entry 1 generation 2 reserve copy " + (reserve_ / "ONE_2.Gbk").string() + "\n",
          std::string("OK        entry 1 generation 1 FTP copy ONE_1.Gbk_.zip\n"),
          std::string("OK        entry 1 generation 2 FTP copy ONE_2.Gbk_.zip\n"),
          std::string("VERIFY OK: ")}) {
        // Each expected line ends in "\n", so a path that is the prefix of a longer one cannot
        // pass for it.
        EXPECT_TRUE(Has(r.output, line)) << line << "\n" << r.output;
    }
    // Every line but the summary must be an OK line and there must be exactly 8, so no extra or
    // repeated file line slips through.
    std::istringstream lines(r.output);
    int files = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("VERIFY OK: ")) continue;
        EXPECT_TRUE(line.starts_with("OK        entry 1 generation ")) << line;
        ++files;
    }
    EXPECT_EQ(files, 8);
    // The passwords never show.
    for (const char* secret : {"zip-Secret", "Secret"}) {
        // Neither the zip password nor anything holding "Secret" may appear in the output.
        EXPECT_EQ(r.output.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(ReadFile(home_ / "varchive.log").find("zip-Secret"), std::string::npos);

    auto json = Verify({"--json"});
    EXPECT_EQ(json.exit_code, 0) << json.output;
    // The snippet prints the status, whether the ok count equals the number of files, the damaged
    // count, the set of results, the number of generations, whether each generation's good copies
    // equal its files, and whether any bytes were read.
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['status'], d['ok'] == len(d['files']), d['damaged'], "
                     "set(f['result'] for f in d['files']), len(d['generations']), "
                     "all(g['good_copies'] == g['files'] for g in d['generations']), "
                     "d['bytes_read'] > 0)",
                     json.output),
              "0 True 0 {'OK'} 2 True True\n")
        << json.output;

    // One entry, one generation.
    r = Verify({"1", "2"});
    // With entry 1 and generation 2 given, no generation 1 line may appear, while generation 2's
    // FTP line must.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("generation 1 "), std::string::npos) << r.output;
    EXPECT_TRUE(Has(r.output, "OK        entry 1 generation 2 FTP copy ONE_2.Gbk_.zip\n"))
        << r.output;

    // What it cannot run on is said, as a monitoring plugin's UNKNOWN.
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{"7"}, "no configured entry 7"},
        {{"1", "5"}, "entry 1 has no generation 5"},
        {{"1", "x"}, "GENERATION must be a number from 1: x"},
        {{"--mend"}, "usage: VelaArchive VERIFY"},
        {{"1", "2", "3"}, "usage: VelaArchive VERIFY"},
    };
    // Each call VERIFY cannot run on must exit 3 and say why; "--mend" is an option it does not
    // know, and a third positional argument is one too many.
    for (const auto& [args, said] : wrong) {
        auto bad = Verify(args);
        EXPECT_EQ(bad.exit_code, 3) << said;
        EXPECT_NE(bad.output.find(said), std::string::npos) << bad.output;
    }
    EXPECT_EQ(AllFiles(), before);  // it only reads
}

// At a set pace the files are read one after the other; at full speed (Verify/MBPerSecond
// 0) an archive's members are read through on other threads beside the other files.
class VerifyCommandAtPace : public VerifyCommand, public ::testing::WithParamInterface<int> {
  protected:
    // The pace is written after the fixture's own SetUp, so it replaces whatever that set; 50 is a
    // set pace in MB a second and 0 is full speed.
    void SetUp() override {
        VerifyCommand::SetUp();
        home_.Settings().WriteInteger("Verify", "MBPerSecond", GetParam());
    }
};

// Each TEST_P of this suite runs twice, once at 50 and once at 0.
INSTANTIATE_TEST_SUITE_P(SetAndFull, VerifyCommandAtPace, ::testing::Values(50, 0));

// The damages are made one after another and never undone, so each VERIFY also sees the earlier
// ones. The exit stays 1 while every generation keeps a good copy and becomes 2 once generation 1
// has none.
TEST_P(VerifyCommandAtPace, EachKindOfDamageIsToldAndTheStatusSaysWhetherAGenerationIsLost) {
    Run();
    firebird_.RunSql(database_, "insert into t values (2);");
    Run();
    // what names the case in the trace, make does the damage, line is a line the output must hold,
    // and exit_code is the status expected.
    struct Damage {
        std::string what;
        std::function<void()> make;
        std::string line;
        int exit_code;
    };
    const std::vector<Damage> damages = {
        {"a flipped byte in the reserve copy", [&] { FlipByte(reserve_ / "ONE_1.Gbk"); },
         "DAMAGED   entry 1 generation 1 reserve copy " + (reserve_ / "ONE_1.Gbk").string() +
             ": SHA-256 differs from its record\n",
         1},
        {"a missing archive", [&] { fs::remove(backup_ / "ONE_2.Gbk_.zip"); },
         "MISSING   entry 1 generation 2 archive " + (backup_ / "ONE_2.Gbk_.zip").string() + "\n",
         1},
        {"an FTP file changed on the server", [&] { FlipByte(ftp_->Folder() / "ONE_2.Gbk_.zip"); },
         "DAMAGED   entry 1 generation 2 FTP copy ONE_2.Gbk_.zip: SHA-256 differs from its "
         "record\n",
         1},
        {"a cut archive",
         [&] {
             const fs::path zip = backup_ / "ONE_1.Gbk_.zip";
             // Cutting 100 bytes leaves a shorter file, which is told by its size; the expected
             // line stops at "size: ", so the sizes after it are not fixed.
             fs::resize_file(zip, fs::file_size(zip) - 100);
         },
         "DAMAGED   entry 1 generation 1 archive " + (backup_ / "ONE_1.Gbk_.zip").string() +
             ": size: ",
         1},
        {"an FTP file gone", [&] { fs::remove(ftp_->Folder() / "ONE_1.Gbk_.zip"); },
         "MISSING   entry 1 generation 1 FTP copy ONE_1.Gbk_.zip\n", 1},
        // Generation 1 is bad or gone in every place now.
        {"the last good copy of generation 1 damaged",
         [&] {
             // An ASSERT in a lambda returns only from the lambda; the failure is still recorded.
             ASSERT_TRUE(fs::exists(backup_ / "ONE_1.Gbk"));
             FlipByte(backup_ / "ONE_1.Gbk");
         },
         "VERIFY CRITICAL: ", 2},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        d.make();
        auto r = Verify({});
        EXPECT_EQ(r.exit_code, d.exit_code) << r.output;
        EXPECT_TRUE(Has(r.output, d.line)) << r.output;
        // An exit of 1 must come with the summary that every generation still has a good copy, and
        // an exit of 2 must name the lost generation.
        if (d.exit_code == 1) {
            EXPECT_NE(r.output.find("; every generation still has a good copy\n"),
                      std::string::npos)
                << r.output;
        } else {
            EXPECT_NE(r.output.find("; no good copy is left of entry 1 generation 1\n"),
                      std::string::npos)
                << r.output;
        }
    }
    // At this point generation 1 has no good copy. Generation 2 has its archive missing and its
    // FTP copy changed, leaving the backup and reserve copy. That gives status 2, one generation
    // lost and good copies [0, 2].
    auto json = Verify({"--json"});
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['status'], d['generations_lost'], "
                     "[g['good_copies'] for g in d['generations']])",
                     json.output),
              "2 1 [0, 2]\n")
        << json.output;
}

TEST_F(VerifyCommand, AnUploadOnAnFtpServerOverTlsIsReadBackOverTls) {
    // The returned server is kept for the whole test; its Folder holds the uploads made over TLS.
    auto tls = UseFtpOverTlsWithAesArchives();
    Run();
    auto r = Verify({});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "OK        entry 1 generation 1 FTP copy ONE_1.Gbk_.zip\n"))
        << r.output;
    // Damage to the copy on the TLS server is reported, so VERIFY really read that upload back.
    FlipByte(tls->Folder() / "ONE_1.Gbk_.zip");
    r = Verify({});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output,
                    "DAMAGED   entry 1 generation 1 FTP copy ONE_1.Gbk_.zip: SHA-256 "
                    "differs from its record\n"))
        << r.output;
}

TEST_P(VerifyCommandAtPace, AnArchiveTheZipPasswordDoesNotOpenIsUnreadable) {
    Run();
    // Kept to be written back later, since the archive was made with it.
    const std::string old_password = home_.Settings().Secret("ZIP", "Pass");
    const std::string archive = (backup_ / "ONE_1.Gbk_.zip").string();

    // With a wrong password, both the archive and its FTP copy are unreadable, while the reserve
    // copy, a .Gbk, stays OK, so its check does not depend on the zip password.
    home_.Settings().WriteScrambled("ZIP", "Pass", "wrong-Secret");
    auto r = Verify({});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "UNREADABLE entry 1 generation 1 archive " + archive +
                                  ": the zip password (ZIP/Pass) does not open it\n"))
        << r.output;
    // The upload is the same archive, byte for byte.
    EXPECT_TRUE(Has(r.output,
                    "UNREADABLE entry 1 generation 1 FTP copy ONE_1.Gbk_.zip: the zip "
                    "password (ZIP/Pass) does not open it\n"))
        << r.output;
    EXPECT_TRUE(Has(r.output, "OK        entry 1 generation 1 reserve copy " +
                                  (reserve_ / "ONE_1.Gbk").string() + "\n"))
        << r.output;

    // Changed as the console changes it: the archive was locked with the earlier password.
    home_.Settings().WriteScrambled("ZIP", "Pass", old_password);
    // The right password is put back first and then changed through WriteArchivePassword in one
    // batch. VERIFY must then say the archive was locked with an earlier password rather than
    // report a plain wrong one.
    Config::Batch change;
    WriteArchivePassword(home_.Settings(), change, "new-Secret");
    home_.Settings().Write(change);
    r = Verify({});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "UNREADABLE entry 1 generation 1 archive " + archive +
                                  ": it was locked with an earlier password (ZIP/Pass was "
                                  "changed after it was made)"))
        << r.output;
    // With that password at hand it opens.
    r = Verify({}, {"VARCHIVE_ZIP_PASSWORD=" + old_password});
    // The earlier password given in VARCHIVE_ZIP_PASSWORD opens the archive, and neither the old
    // nor the new password may be printed.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(Has(r.output, "OK        entry 1 generation 1 archive " + archive + "\n"))
        << r.output;
    EXPECT_EQ(r.output.find(old_password), std::string::npos);
    EXPECT_EQ(r.output.find("new-Secret"), std::string::npos);
}

TEST_F(VerifyCommand, ABackupRunInProgressIsWaitedFor) {
    Run();
    // The test process holds the run lock itself, so the message VERIFY prints must name this
    // test's pid.
    auto run_lock = PidLock::TryAcquire(home_ / "backuprun.lock", nullptr);
    ASSERT_TRUE(run_lock);
    test::ChildProcess waiting({VELAARCHIVE_PATH, "VERIFY"}, {home_.HomeVariable()},
                               home_ / "verify.out");
    // Two seconds let VERIFY start, find the lock and say so; it must still be running and must
    // not have checked any file yet.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(waiting.Running());
    const std::string said = ReadFile(home_ / "verify.out");
    EXPECT_NE(said.find("VelaArchive: VERIFY: a backup run (pid " + std::to_string(::getpid()) +
                        ") is in progress; waiting for it to end"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("entry 1 generation"), std::string::npos) << said;
    // Releasing the lock lets the waiting VERIFY go on; it must end with 0 and its OK summary.
    run_lock.reset();
    EXPECT_EQ(waiting.Wait(std::chrono::seconds(120)), 0) << ReadFile(home_ / "verify.out");
    EXPECT_NE(ReadFile(home_ / "verify.out").find("VERIFY OK: "), std::string::npos);
}

// The nice value of a process and its I/O class and level, as the kernel has them.
std::pair<int, int> Priorities(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field of /proc/<pid>/stat, the command name, is in parentheses and may hold
    // spaces, so parsing starts two characters past the last ')', at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Reading fields 3 through 19 leaves field 19 in field.
    for (int i = 3; i <= 19; ++i) fields >> field;  // the 19th field is the nice value
    // Selector 1 asks for the I/O priority of the single process pid.
    const long io = ::syscall(SYS_ioprio_get, 1, pid);
    return {std::stoi(field), int(io)};
}

TEST_F(VerifyCommand, ASlowVerifyRunsAtLowPriorityAndASignalEndsItAtOnceLeavingNothing) {
    // A backup of several MB that packs badly, read at 1 MB a second.
    firebird_.RunSql(
        database_,
        "create table big (id integer primary key, pad varchar(300));\ncommit;\n"
        "set term ^;\nexecute block as declare i integer = 0; begin\n"
        "  while (i < 20000) do begin\n"
        "    insert into big values (:i, uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())"
        " || uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())"
        " || uuid_to_char(gen_uuid()) || uuid_to_char(gen_uuid())); i = i + 1;\n"
        "  end\nend^\nset term ;^\n");
    Run();
    // 4u << 20 is 4 MiB, 4194304 bytes.
    ASSERT_GT(fs::file_size(reserve_ / "ONE_1.Gbk"), 4u << 20);
    home_.Settings().WriteInteger("Verify", "MBPerSecond", 1);
    // Each signal gets a fresh VERIFY and a fresh snapshot.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const auto before = AllFiles();
        test::ChildProcess verify({VELAARCHIVE_PATH, "VERIFY"}, {home_.HomeVariable()},
                                  home_ / "verify.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(verify.Running()) << ReadFile(home_ / "verify.out");
        const auto [nice, io] = Priorities(verify.Pid());
        EXPECT_GE(nice, 10);
        // The class sits above bit 13 and the level below it: class 2 (best effort) and level 7
        // give 16384 + 7 = 16391.
        EXPECT_EQ(io, (2 << 13) | 7);  // best effort, the lowest level
        const auto signalled = std::chrono::steady_clock::now();
        verify.Signal(signal);
        // The VERIFY must exit 3 within two seconds of the signal, well before it could finish
        // reading a file of several MB at 1 MB a second.
        EXPECT_EQ(verify.Wait(std::chrono::seconds(10)), 3) << ReadFile(home_ / "verify.out");
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
        const std::string said = ReadFile(home_ / "verify.out");
        EXPECT_NE(said.find("VelaArchive: VERIFY stopped: not every file was read\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("VERIFY OK"), std::string::npos) << said;
        // The output file is removed, so the next pass reads only its own VERIFY's output.
        fs::remove(home_ / "verify.out");
        EXPECT_EQ(AllFiles(), before);
    }
}

// Each damage is repaired before the next is made, so each repair has one bad file and the other
// places as sources.
TEST_F(VerifyCommand, RepairPutsAGoodCopyInThePlaceOfABadOneAndTheNextVerifyIsClean) {
    Run();
    firebird_.RunSql(database_, "insert into t values (2);");
    Run();
    const std::string archive1 = (backup_ / "ONE_1.Gbk_.zip").string();
    const std::string archive2 = (backup_ / "ONE_2.Gbk_.zip").string();
    const std::string reserve1 = (reserve_ / "ONE_1.Gbk").string();
    const std::string reserve2 = (reserve_ / "ONE_2.Gbk").string();
    struct Damage {
        std::string what;
        std::function<void()> make;
        std::string found;     // the line of the bad copy
        std::string repaired;  // the line of its repair
    };
    const std::vector<Damage> damages = {
        {"the local archive with a byte changed in place", [&] { FlipByte(archive1); },
         "DAMAGED   entry 1 generation 1 archive " + archive1 + ": ",
         "REPAIRED  entry 1 generation 1 archive " + archive1 +
             ": from the FTP copy ONE_1.Gbk_.zip\n"},
        {"the reserve copy cut short",
         [&] { fs::resize_file(reserve2, fs::file_size(reserve2) / 2); },
         "DAMAGED   entry 1 generation 2 reserve copy " + reserve2 + ": size: ",
         "REPAIRED  entry 1 generation 2 reserve copy " + reserve2 + ": from the backup " +
             (backup_ / "ONE_2.Gbk").string() + "\n"},
        {"the reserve copy deleted", [&] { fs::remove(reserve1); },
         "MISSING   entry 1 generation 1 reserve copy " + reserve1 + "\n",
         "REPAIRED  entry 1 generation 1 reserve copy " + reserve1 + ": from the backup " +
             (backup_ / "ONE_1.Gbk").string() + "\n"},
        {"the FTP copy changed on the server", [&] { FlipByte(ftp_->Folder() / "ONE_2.Gbk_.zip"); },
         "DAMAGED   entry 1 generation 2 FTP copy ONE_2.Gbk_.zip: ",
         "REPAIRED  entry 1 generation 2 FTP copy ONE_2.Gbk_.zip: from the archive " + archive2 +
             "\n"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        d.make();
        // The identities are taken after the damage, so only the repair may change a file from
        // here on.
        auto untouched = Identities();
        auto r = Verify({"--repair"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(Has(r.output, d.found)) << r.output;
        EXPECT_TRUE(Has(r.output, d.repaired)) << r.output;
        // The summary must count exactly one repair.
        EXPECT_NE(r.output.find(" 1 REPAIRED\n"), std::string::npos) << r.output;
        // The main log must hold the repair line without its trailing newline, after "VERIFY: ".
        EXPECT_TRUE(MainLogHas("VERIFY: " + d.repaired.substr(0, d.repaired.size() - 1)));
        // Every other file is the very file it was: none that matched its record was touched.
        auto now = Identities();
        for (const auto& [path, identity] : now) {
            // The repaired file is skipped, since its path appears in the repair line between a
            // space and a colon. The FTP repair names only ONE_2.Gbk_.zip, so the server's file is
            // skipped by its path.
            if (d.repaired.find(" " + path + ":") != std::string::npos) continue;
            if (path == (ftp_->Folder() / "ONE_2.Gbk_.zip").string() &&
                d.repaired.find("FTP copy") != std::string::npos) {
                continue;
            }
            auto was = untouched.find(path);
            // A file that was not there before the repair fails the test at once.
            ASSERT_NE(was, untouched.end()) << path << " is new";
            EXPECT_EQ(was->second, identity) << path << " was touched";
        }
        auto next = Verify({});
        EXPECT_EQ(next.exit_code, 0) << next.output;
        // After each repair, a plain VERIFY must find all 8 files of the 2 generations good.
        EXPECT_NE(next.output.find("VERIFY OK: 8 files of 2 generations"), std::string::npos)
            << next.output;
        // The copy made anew is the generation's file to STATUS too: it keeps its record's time.
        const std::string status = Status().output;
        EXPECT_EQ(status.find("changed since its run"), std::string::npos) << status;
    }

    // No good copy of the same content anywhere: said, and nothing is touched.
    FlipByte(backup_ / "ONE_1.Gbk");
    FlipByte(reserve1);
    const auto before = Identities();
    auto r = Verify({"--repair"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "NOT REPAIRED entry 1 generation 1 reserve copy " + reserve1 +
                                  ": no other place holds a good copy of it\n"))
        << r.output;
    EXPECT_EQ(Identities(), before);
}

TEST_F(VerifyCommand, RestoreProvesEveryGenerationThroughTheServerAndLeavesNoScratchDatabase) {
    Run();
    firebird_.RunSql(database_, "insert into t values (2);");
    Run();
    // Two generations are restored, and the snapshot is compared after each restore below.
    const auto before = AllFiles();
    auto r = Verify({"--restore"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (int generation : {1, 2}) {
        EXPECT_TRUE(Has(r.output, "RESTORED  entry 1 generation " + std::to_string(generation) +
                                      ": it restores through the server into a database that "
                                      "opens with every index active\n"))
            << r.output;
    }
    EXPECT_NE(r.output.find("; 2 generations restored and proven\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(AllFiles(), before);  // the scratch databases are gone
    // No file or folder whose name holds "varchive-verify" may remain anywhere under the backup
    // folder's parent.
    for (const auto& e : fs::recursive_directory_iterator(backup_.parent_path())) {
        EXPECT_EQ(e.path().filename().string().find("varchive-verify"), std::string::npos)
            << e.path();
    }
    // Limited to entry 1 generation 2, the JSON lists one generation, so restore_failed is the
    // one-item list [False].
    auto json = Verify({"1", "2", "--restore", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.output;
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['status'], d['not_restored'], "
                     "[g['restore_failed'] for g in d['generations']])",
                     json.output),
              "0 0 [False]\n")
        << json.output;
    EXPECT_EQ(AllFiles(), before);

    // A server that does not answer proves nothing and loses nothing: VERIFY could not run,
    // and no generation is called lost.
    home_.Settings().WriteString("Firebird", "Server",
                                 "127.0.0.1/" + std::to_string(test::FreeLoopbackPort()));
    r = Verify({"--restore"});
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_NE(r.output.find("VelaArchive: VERIFY cannot run: the Firebird server "
                            "(Firebird/Server) cannot restore: "),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("NOT RESTORED"), std::string::npos) << r.output;
    EXPECT_EQ(AllFiles(), before);
    const std::string status = Status().output;
    EXPECT_EQ(status.find("the VERIFY of"), std::string::npos) << status;
}

TEST_F(VerifyCommand, ItsFindingsShowInStatusTheMetricsAndAMailUntilARunMakesThatGenerationAnew) {
    Run();
    // The label set that every per-entry metric line for entry 1 carries.
    const std::string labels = "{entry=\"1\",path=\"" + database_ + "\"}";
    auto status = Status();
    EXPECT_TRUE(Has(status.output, "  Last verify: never\n")) << status.output;

    // All good: recorded, and no mail.
    const std::size_t mails_before = smtp_->Mails().size();
    ASSERT_EQ(Verify({}).exit_code, 0);
    status = Status();
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_NE(status.output.find("  Last verify: "), std::string::npos);
    EXPECT_NE(status.output.find(", ok\n"), std::string::npos) << status.output;
    std::string metrics = ReadFile(home_ / "varchive.prom");
    for (const std::string& line :
         {std::string("varchive_last_run_success 1\n"),  // the run's part stays
          std::string("varchive_last_verify_success 1\n"),
          "varchive_entry_verify_files_bad" + labels + " 0\n",
          "varchive_entry_verify_generations_lost" + labels + " 0\n",
          "varchive_entry_last_verify_timestamp_seconds" + labels + " "}) {
        EXPECT_TRUE(Has(metrics, line)) << line << "\n" << metrics;
    }

    // A bad copy that STATUS alone does not see: WARNING, the metrics count it, and a mail
    // lists it.
    Rot(reserve_ / "ONE_1.Gbk");
    auto r = Verify({});
    ASSERT_EQ(r.exit_code, 1) << r.output;
    // The number of mails is asserted after the wait, so a mail that does not come fails the test
    // here.
    auto mails = smtp_->WaitForMails(mails_before + 1);
    ASSERT_EQ(mails.size(), mails_before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive VERIFY found bad copies on Clinic");
    EXPECT_EQ(mails.back().envelope_to, std::vector<std::string>{"admin@example.org"});
    // The body lines are joined with newlines so that Has can match them line by line.
    const std::string body = [&] {
        std::string text;
        for (const std::string& line : mails.back().body) text += line + "\n";
        return text;
    }();
    EXPECT_TRUE(Has(body, "DAMAGED   entry 1 generation 1 reserve copy " +
                              (reserve_ / "ONE_1.Gbk").string() +
                              ": SHA-256 differs from its record\n"))
        << body;
    EXPECT_TRUE(Has(body, "VERIFY WARNING: ")) << body;
    // The mail lists the bad copy and the summary but no OK lines.
    EXPECT_EQ(body.find("OK        entry"), std::string::npos) << body;
    status = Status();
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(status.output.starts_with("WARNING: entry 1 (" + database_ + "): the VERIFY of "))
        << status.output;
    EXPECT_NE(status.output.find(" found 1 bad copies of its generations"), std::string::npos);
    EXPECT_NE(status.output.find(", warning\n"), std::string::npos) << status.output;
    metrics = ReadFile(home_ / "varchive.prom");
    EXPECT_TRUE(Has(metrics, "varchive_entry_verify_files_bad" + labels + " 1\n")) << metrics;
    EXPECT_TRUE(Has(metrics, "varchive_last_verify_success 0\n")) << metrics;

    // No good copy of generation 1 left: CRITICAL, in text and JSON.
    Rot(backup_ / "ONE_1.Gbk");
    fs::remove(backup_ / "ONE_1.Gbk_.zip");
    fs::remove(ftp_->Folder() / "ONE_1.Gbk_.zip");
    ASSERT_EQ(Verify({}).exit_code, 2);
    status = Status();
    EXPECT_EQ(status.exit_code, 2) << status.output;
    EXPECT_NE(status.output.find(" found no good copy of 1 of its generations"), std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find(", critical\n"), std::string::npos) << status.output;
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['last_verify']['result'], d['entries'][0]['verify']['files_bad'], "
                     "d['entries'][0]['verify']['generations_lost'])",
                     Status("--json").output),
              "critical 4 1\n");
    metrics = ReadFile(home_ / "varchive.prom");
    EXPECT_TRUE(Has(metrics, "varchive_entry_verify_generations_lost" + labels + " 1\n"))
        << metrics;

    // A later run that makes another generation leaves what was found of generation 1.
    Run();
    status = Status();
    EXPECT_EQ(status.exit_code, 2) << status.output;
    EXPECT_NE(status.output.find(" found no good copy of 1 of its generations"), std::string::npos)
        << status.output;

    // The run that makes generation 1 anew clears the findings; the last verify stays named.
    Run();
    status = Status();
    EXPECT_EQ(status.output.find("the VERIFY of"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find(", critical\n"), std::string::npos) << status.output;
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['entries'][0]['verify'])",
                     Status("--json").output),
              "None\n");
    metrics = ReadFile(home_ / "varchive.prom");
    EXPECT_TRUE(Has(metrics, "varchive_entry_verify_generations_lost" + labels + " 0\n"))
        << metrics;

    // A mail that cannot go out is said, on standard error and in the log.
    Rot(reserve_ / "ONE_1.Gbk");
    home_.Settings().WriteInteger("Mailsender", "Port", test::FreeLoopbackPort());
    r = Verify({});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("VelaArchive: VERIFY: the mail of its findings was not sent: "),
              std::string::npos)
        << r.output;
    auto log = home_.LogMessages("varchive.log");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("VERIFY: the mail of its findings was not sent: ");
    }));
}

}  // namespace
}  // namespace va
