// The service's self-update as the agent sees it: the download step, the hand-over to the
// service updater and the work file that the next process reads.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_support.h"
#include "common/file_digest.h"

namespace va {
namespace {

// Programs the server offers: scripts, as a download must be a program.
const std::string kSameBuild = "#!/bin/sh\n# same build\n";
// The two builds differ only in their comment line, so their digests differ.
const std::string kNewBuild = "#!/bin/sh\n# new build\n";

// A single command of program type P_ARCHIVE, which makes the run a self-update of the service.
constexpr const char* kArchiveCommand = "77,P_ARCHIVE,P_DATAVLAB,UP_EXE_ONLY,B_NO_BACKUP;";

class SelfUpdate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { http_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete http_; }

    // Waits are capped at 20 ms so the update steps don't stall the test; IDWork and GUN are the
    // numbers later written into the work file.
    void SetUp() override {
        http_->SetReply("write", "|1|");
        h_.agent.CapWaits(std::chrono::milliseconds(20));
        h_.agent.GUN = "12345";
        h_.agent.IDWork = 4711;
        // The running program and the database the command names through the registry.
        program_ = h_.home / "bin" / "VelaArchive";
        // The running program file; its modification time is the reference for the times Offer
        // gives the server's program.
        std::filesystem::create_directories(program_.parent_path());
        test::WriteFile(program_, "old build");
        h_.paths.SetProgramFile(program_);
        // The database file lies in home, and the registry entry points the command's database at
        // that folder.
        test::WriteFile(h_.home / "DATAVLAB.GDB", "a database");
        h_.home.Register("VelaRegistry", h_.home.Home().string());
    }
    // The server's VelaArchive, its time relative to the running program's.
    void Offer(const std::string& content, std::chrono::seconds newer_by) {
        const auto file = http_->Files() / "varchive" / "VelaArchive.exe";
        std::filesystem::create_directories(file.parent_path());
        test::WriteFile(file, content);
        std::filesystem::last_write_time(file,
                                         std::filesystem::last_write_time(program_) + newer_by);
    }
    // Only posts to vupdateWrite.php count as reports, taken from index from on, since other
    // tests' forms remain on the shared server.
    std::vector<test::ReceivedForm> Writes(std::size_t from) const {
        std::vector<test::ReceivedForm> writes;
        auto forms = http_->Forms();
        for (std::size_t i = from; i < forms.size(); ++i) {
            if (forms[i].path.ends_with("vupdateWrite.php")) writes.push_back(forms[i]);
        }
        return writes;
    }
    static std::string Note(const test::ReceivedForm& f) { return f.fields[4].second; }
    std::filesystem::path WorkFile() const { return h_.home / "VUpdates" / "updVArchive.txt"; }

    static test::HttpServer* http_;
    test::AgentHarness h_{*http_};
    std::filesystem::path program_;
};

test::HttpServer* SelfUpdate::http_ = nullptr;

TEST_F(SelfUpdate, AServerProgramNoNewerEndsTheRunUpToDateWithoutDownload) {
    Offer(kSameBuild, std::chrono::seconds(-60));
    const std::size_t before = http_->Forms().size();
    // An older server program ends the run with 1000, the code also sent in the report's fourth
    // field, with no download and no work file.
    EXPECT_EQ(h_.agent.DoAutoUpdate(kArchiveCommand), 1000);
    auto writes = Writes(before);
    EXPECT_EQ(Note(writes.back()),
              "---------- VArchive is up to date, no need to update! AUTO UPDATE PROCESS ENDED OK "
              "----------");
    EXPECT_EQ(writes.back().fields[3].second, "1000");
    EXPECT_FALSE(std::filesystem::exists(h_.paths.NewProgramFile()));
    EXPECT_FALSE(std::filesystem::exists(WorkFile()));
}

TEST_F(SelfUpdate, AServerWithoutTheProgramIsAFailedDownloadNeverUpToDate) {
    std::filesystem::remove(http_->Files() / "varchive" / "VelaArchive.exe");
    const std::size_t before = http_->Forms().size();
    // A missing server program returns -27, with CopyNewFile's -10 inside the final note, and no
    // report may claim the program is up to date.
    EXPECT_EQ(h_.agent.DoAutoUpdate(kArchiveCommand), -27);
    auto writes = Writes(before);
    EXPECT_EQ(Note(writes.back()), "ERROR: Unable to download:http://" + http_->Host() +
                                       "/varchive/VelaArchive.exe.CopyNewFile error code:-10");
    for (const auto& w : writes) EXPECT_FALSE(Note(w).find("up to date") != std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(WorkFile()));
}

TEST_F(SelfUpdate, AServiceUpdateWithAnotherCommandEndsBeforeAnyDownload) {
    Offer(kNewBuild, std::chrono::seconds(3600));
    const std::size_t before = http_->Forms().size();
    // A self-update command beside another command returns -28 before any transfer, so no HTTPCopy
    // note is posted and no new program file exists.
    EXPECT_EQ(h_.agent.DoAutoUpdate(std::string("5,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;") +
                                    kArchiveCommand),
              -28);
    auto writes = Writes(before);
    EXPECT_EQ(Note(writes.back()),
              "ERROR: VArcive update must be done alone without another commands!!!");
    for (const auto& w : writes) EXPECT_FALSE(Note(w).starts_with("HTTPCopy")) << Note(w);
    EXPECT_FALSE(std::filesystem::exists(h_.paths.NewProgramFile()));
}

TEST_F(SelfUpdate, AnUpdaterThatCannotStartLeavesNoWorkFileAndTheAgentWorking) {
    Offer(kNewBuild, std::chrono::seconds(3600));
    // No VArchiveUpdater beside the program.
    const std::size_t before = http_->Forms().size();
    // Without an updater beside the program the new build is still downloaded, but the run returns
    // 300: the second-to-last note names the updater that failed to start and the last says
    // nothing was updated.
    EXPECT_EQ(h_.agent.DoAutoUpdate(kArchiveCommand), 300);
    EXPECT_EQ(test::ReadFile(h_.paths.NewProgramFile()), kNewBuild);
    auto writes = Writes(before);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_TRUE(Note(writes[writes.size() - 2])
                    .starts_with("ERROR:Unable to run: " + h_.paths.ArchiveUpdaterPath().string() +
                                 ";Error:"))
        << Note(writes[writes.size() - 2]);
    EXPECT_EQ(Note(writes.back()), "---------- VArchive is not updated! ----------");
    EXPECT_FALSE(std::filesystem::exists(WorkFile()));
    EXPECT_FALSE(h_.agent.ArchiveUpdaterStarted);
}

TEST_F(SelfUpdate, TheUpdaterIsHandedTheRunsNumbersAndTheDownloadsDigest) {
    Offer(kNewBuild, std::chrono::seconds(3600));
    // A service updater that only notes that it ran.
    const auto updater = h_.paths.ArchiveUpdaterPath();
    // The script writes its arguments to a file beside itself, so the test can see how it was
    // called.
    test::WriteFile(updater, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/updater-ran\"\n");
    std::filesystem::permissions(updater, std::filesystem::perms(0700));
    const std::size_t before = http_->Forms().size();
    h_.agent.DoAutoUpdate(kArchiveCommand);
    auto writes = Writes(before);
    // The last report announces the updater's start, with the command id 77 in the first field.
    EXPECT_EQ(Note(writes.back()), "Starting " + updater.string() + " UPDATE ");
    EXPECT_EQ(writes.back().fields[0].second, "77");
    EXPECT_TRUE(h_.agent.ArchiveUpdaterStarted);
    // The work file holds IDWork, GUN and the SHA-256 of the downloaded program, each followed by
    // ';'.
    EXPECT_EQ(test::ReadFile(WorkFile()),
              "4711;12345;" + FileSha256(h_.paths.NewProgramFile()) + ";");
    // The updater runs as its own process, so the test polls for its mark for up to 5 s (100 times
    // 50 ms).
    for (int i = 0; i < 100 && !std::filesystem::exists(program_.parent_path() / "updater-ran");
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The updater is called with UPDATE as its only argument.
    EXPECT_EQ(test::ReadFile(program_.parent_path() / "updater-ran"), "UPDATE\n");
    // From now on this process takes no commands and leaves the work file alone.
    EXPECT_EQ(h_.agent.StartAutoUpdateIfCommand(), 0);
    EXPECT_TRUE(std::filesystem::exists(WorkFile()));
}

TEST_F(SelfUpdate, TheNewProgramTakesUpTheWorkFileAtItsStartAndReportsOnlyOnceTheUpdaterIsDone) {
    // The digest of the running program; a work file naming it belongs to this program.
    const std::string own = FileSha256(program_);
    std::filesystem::create_directories(WorkFile().parent_path());
    // Another program's work file is not this one's to take up.
    test::WriteFile(WorkFile(), "4711;12345;" + std::string(64, 'a') + ";");
    // A digest of another program leaves the work file untouched.
    h_.agent.TakeUpHandOver();
    EXPECT_TRUE(std::filesystem::exists(WorkFile()));
    test::WriteFile(WorkFile(), "4711;12345;" + own + ";");
    // With the running program's digest the work file is moved to the taken name.
    h_.agent.TakeUpHandOver();
    EXPECT_FALSE(std::filesystem::exists(WorkFile()));
    ASSERT_TRUE(std::filesystem::exists(h_.paths.TakenWorkFile()));

    // While the updater watches the new service, the checks report nothing.
    std::string holder;
    {
        // Holding the updater's lock stands for an updater still watching the new service; the
        // lock is released when the block ends.
        auto updater_at_work = PidLock::TryAcquire(h_.paths.UpdaterLockFile(), &holder);
        ASSERT_TRUE(updater_at_work);
        const std::size_t before = http_->Forms().size();
        // While the lock is held nothing is reported and the taken file stays.
        EXPECT_FALSE(h_.agent.LogIfVArchiveUpdated());
        EXPECT_TRUE(Writes(before).empty());
        EXPECT_TRUE(std::filesystem::exists(h_.paths.TakenWorkFile()));
    }
    // The probation is over: the end is reported once.
    std::filesystem::rename(h_.paths.TakenWorkFile(), h_.paths.DoneWorkFile());
    const std::size_t before = http_->Forms().size();
    EXPECT_TRUE(h_.agent.LogIfVArchiveUpdated());
    EXPECT_FALSE(h_.agent.LogIfVArchiveUpdated());
    auto writes = Writes(before);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fields[3].second, "1000");
}

TEST_F(SelfUpdate, TheWorkFileOfTheNextProcessIsReportedOnceAndRemoved) {
    const std::string own = FileSha256(program_);
    struct Case {
        const char* what;
        std::string line;
        bool reported;
        std::string exit_code, note;
    } cases[] = {
        {"numbers only", "4711;12345;", true, "1000",
         "---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------"},
        {"own digest", "4711;12345;" + own + ";", true, "1000",
         "---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------"},
        {"another program's digest", "4711;12345;" + std::string(64, 'a') + ";", true, "300",
         "---------- VArchive is not updated! ----------"},
        {"bad work number", "abc;12345;", false, "", ""},
        {"no gun", "4711;;", false, "", ""},
    };
    const std::filesystem::path done = h_.paths.DoneWorkFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(done.parent_path());
        // The done file is rewritten for each case, and every case removes it, reported or not.
        test::WriteFile(done, c.line);
        const std::size_t before = http_->Forms().size();
        EXPECT_EQ(h_.agent.LogIfVArchiveUpdated(), c.reported);
        EXPECT_FALSE(std::filesystem::exists(done));
        auto writes = Writes(before);
        if (!c.reported) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        // Fields 0 to 2 are fixed at -1, 12 and 100; then come the exit code, the note, GUN and
        // IDWork, in that order.
        const auto& f = writes[0].fields;
        EXPECT_EQ(f[0].second, "-1");
        EXPECT_EQ(f[1].second, "12");
        EXPECT_EQ(f[2].second, "100");
        EXPECT_EQ(f[3].second, c.exit_code);
        EXPECT_EQ(f[4].second, c.note);
        EXPECT_EQ(f[5].second, "12345");
        EXPECT_EQ(f[6].second, "4711");
    }
    // The unparsable work number of the 'abc' case is logged as 0, with the GUN still read from
    // the file.
    EXPECT_TRUE(h_.Logged("Error IDWOR or GUN not found in file:" + done.string() +
                          ";IDWORK:0;GUN:12345;"));
}

}  // namespace
}  // namespace va
