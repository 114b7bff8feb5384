// The service updating itself end to end: the real VelaArchive service in a folder of its
// own with the real VArchiveUpdater beside it, the central server played by the test
// HTTP server, the GUN in a database on the test Firebird server, and a stand-in for
// systemctl that starts and stops the service program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/manual_clock.h"
#include "updater/service_updater.h"

namespace va {
namespace {

class SelfUpdateEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { http_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete http_; }

    void SetUp() override {
        test::FirebirdServer& firebird = test::SharedFirebirdServer();
        const auto data = firebird.MakeWritableDir("selfupdate");
        firebird.CreateDatabase(data / "DATAVLAB.GDB",
                                "create table obshta (gun varchar(20));\n"
                                "insert into obshta values ('12345');\n");
        home_.Register("VelaRegistry", data.string(), "SYSDBA", firebird.Password());
        home_.Settings().WriteString("Firebird", "Server", firebird.Host());
        home_.Settings().WriteString("Updater", "Host", http_->Host());
        http_->SetReply("write", "|1|");
        http_->SetReply("read", "");

        // The installed programs, the running one older than the server's.
        bin_ = home_ / "bin";
        std::filesystem::create_directories(bin_);
        std::filesystem::copy_file(VELAARCHIVE_PATH, bin_ / "VelaArchive");
        std::filesystem::copy_file(VARCHIVEUPDATER_PATH, bin_ / "VArchiveUpdater");
        std::filesystem::last_write_time(
            bin_ / "VelaArchive",
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        old_build_ = test::ReadFile(bin_ / "VelaArchive");
        std::filesystem::create_directories(http_->Files() / "varchive");
    }

    void TearDown() override {
        // Whatever service runs now ends with the test.
        test::RunCommand({kSystemctl, "stop", "VelaArchive.service"}, Env());
        if (service_) service_->Wait(std::chrono::seconds(30));
    }

    std::vector<std::string> Env() const {
        return {home_.HomeVariable(),
                "FAKE_SYSTEMCTL_KILL_CALLER=" + kill_caller_,
                "VARCHIVE_TEST_TICK_MS=300",
                "VARCHIVE_TEST_AGENT_WAIT_MS=50",
                "VARCHIVE_UPDATER_WAIT_S=" + std::to_string(take_up_seconds_),
                "VARCHIVE_UPDATER_PROBATION_S=3",
                std::string("VARCHIVE_SYSTEMCTL=") + kSystemctl,
                "VARCHIVE_TEST_SERVICE_BIN=" + bin_.string()};
    }
    void Offer(const std::string& program) {
        test::WriteFile(http_->Files() / "varchive" / "VelaArchive.exe", program);
    }
    // Starts the service and hands it the self-update command once.
    void StartWithCommand() {
        forms_from_ = http_->Forms().size();  // what came before is another test's
        http_->SetReplyOnce("read", "77,P_ARCHIVE,P_DATAVLAB,UP_EXE_ONLY,B_NO_BACKUP;|0|4711|");
        service_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{(bin_ / "VelaArchive").string()}, Env(),
            home_ / "service.out");
    }
    // Waits for a report with the note; its fields.
    std::optional<test::ReceivedForm> WaitForReport(const std::string& note,
                                                    std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto forms = http_->Forms();
            for (std::size_t i = forms_from_; i < forms.size(); ++i) {
                const auto& f = forms[i];
                if (f.fields.size() > 4 && f.fields[4].second == note) return f;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::nullopt;
    }
    bool AgentLogged(const std::string& prefix) const {
        for (const auto& l : home_.LogMessages("autoUpdate.log")) {
            if (l.starts_with(prefix)) return true;
        }
        return false;
    }
    std::string Output() const {
        return test::ReadFile(home_ / "service.out") + "\nagent log:\n" +
               test::ReadFile(home_ / "autoUpdate.log");
    }

    static constexpr const char* kSystemctl = VA_TEST_SUPPORT_DIR "/fake_systemctl.sh";
    static test::HttpServer* http_;
    test::Installation home_;
    std::filesystem::path bin_;
    std::string old_build_;
    std::unique_ptr<test::ChildProcess> service_;
    std::string kill_caller_;  // when the stand-in for systemctl kills the updater
    int take_up_seconds_ = 20;
    std::size_t forms_from_ = 0;  // reports before this one are an earlier case's
};

test::HttpServer* SelfUpdateEndToEnd::http_ = nullptr;

TEST_F(SelfUpdateEndToEnd, TheNewBuildRunsAsTheServiceAndReportsTheSavedWork) {
    // A second build: the same program with other bytes, so another digest.
    const std::string second_build = old_build_ + "second build";
    Offer(second_build);
    StartWithCommand();
    auto done = WaitForReport("---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------",
                              std::chrono::seconds(90));
    ASSERT_TRUE(done) << Output();
    EXPECT_EQ(done->fields[0].second, "-1");
    EXPECT_EQ(done->fields[1].second, "12");
    EXPECT_EQ(done->fields[3].second, "1000");
    EXPECT_EQ(done->fields[5].second, "12345");
    EXPECT_EQ(done->fields[6].second, "4711");
    // The old process ended with the stop; the new build is in place, the old one kept.
    EXPECT_EQ(service_->Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(test::ReadFile(bin_ / "VelaArchive"), second_build);
    EXPECT_EQ(test::ReadFile(bin_ / "VelaArchive.old"), old_build_);
    EXPECT_FALSE(std::filesystem::exists(bin_ / "VelaArchive.new"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "VUpdates" / "updVArchive.txt"));
    for (int i = 0; i < 50 && !AgentLogged("VArchiveUpdater: VelaArchive updated and started.");
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(AgentLogged("VArchiveUpdater: VelaArchive updated and started.")) << Output();
}

TEST_F(SelfUpdateEndToEnd, ANewProgramThatNeverServesIsRolledBack) {
    // It answers --version, and ends at once as a service.
    Offer("#!/bin/sh\n[ \"$1\" = --version ] && echo 'VelaArchive 9.99'\nexit 0\n");
    StartWithCommand();
    auto failed =
        WaitForReport("---------- VArchive is not updated! ----------", std::chrono::seconds(120));
    ASSERT_TRUE(failed) << Output();
    EXPECT_EQ(failed->fields[3].second, "300");
    EXPECT_EQ(failed->fields[6].second, "4711");
    EXPECT_EQ(test::ReadFile(bin_ / "VelaArchive"), old_build_);
    EXPECT_TRUE(std::filesystem::exists(bin_ / "VelaArchive.failed"));
    EXPECT_TRUE(AgentLogged("VArchiveUpdater: ERROR: The new VelaArchive did not start"))
        << Output();
    EXPECT_TRUE(AgentLogged("VArchiveUpdater: The old VelaArchive is back and started"))
        << Output();
}

// A stand-in for a new build: it answers --version, then runs as the service (its pid in
// the lock file) doing what the body says.
std::string StandIn(const std::string& body) {
    return "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'VelaArchive 9.99'; exit 0; }\n"
           "echo $$ > \"$VARCHIVE_HOME/VelaArchive.lock\"\n" +
           body + "\n";
}

TEST_F(SelfUpdateEndToEnd, ANewBuildThatDiesWithinItsProbationIsRolledBack) {
    // It takes up the work file as a good build does, and dies a second later.
    const std::string downloads = (home_ / "VUpdates").string();
    Offer(StandIn("mv \"" + downloads + "/updVArchive.txt\" \"" + downloads +
                  "/updVArchive.txt.taken\"\nsleep 1\nexit 1"));
    StartWithCommand();
    auto failed =
        WaitForReport("---------- VArchive is not updated! ----------", std::chrono::seconds(120));
    ASSERT_TRUE(failed) << Output();
    EXPECT_EQ(failed->fields[3].second, "300");
    EXPECT_EQ(test::ReadFile(bin_ / "VelaArchive"), old_build_);
    EXPECT_TRUE(
        AgentLogged("VArchiveUpdater: ERROR: The new VelaArchive stopped within its "
                    "probation; the old program is put back."))
        << Output();
    EXPECT_FALSE(
        WaitForReport("---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------",
                      std::chrono::seconds(0)));
}

TEST_F(SelfUpdateEndToEnd, AnUpdaterKilledAtAnyStepOfTheHandOverStillEndsWithARunningService) {
    const std::string second_build = old_build_ + "second build";
    struct Case {
        const char* kill;
        std::string offered;
        std::string end_note;  // the final report
        bool new_build_runs;
    } cases[] = {
        // The switch starts the old program, which says the update did not happen.
        {"after-stop", second_build, "---------- VArchive is not updated! ----------", false},
        // The new program is in place: the switch starts it and watches its probation.
        {"before-start", second_build,
         "---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------", true},
        // A new program that never takes up the work file is rolled back by the switch.
        {"after-start", StandIn("exec sleep 1000"),
         "---------- VArchive is not updated! ----------", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kill);
        kill_caller_ = c.kill;
        take_up_seconds_ = 8;
        Offer(c.offered);
        StartWithCommand();
        auto end = WaitForReport(c.end_note, std::chrono::seconds(120));
        ASSERT_TRUE(end) << Output();
        EXPECT_EQ(end->fields[6].second, "4711");
        EXPECT_TRUE(std::filesystem::exists(home_ / "caller-killed")) << Output();
        EXPECT_EQ(test::ReadFile(bin_ / "VelaArchive") == old_build_, !c.new_build_runs);
        EXPECT_FALSE(std::filesystem::exists(bin_ / "VelaArchive.new"));
        EXPECT_EQ(
            test::RunCommand({kSystemctl, "is-active", "VelaArchive.service"}, Env()).exit_code, 0)
            << Output();
        // The next case starts from the old program again.
        TearDown();
        std::filesystem::remove(home_ / "caller-killed");
        for (const char* left : {"VelaArchive", "VelaArchive.old", "VelaArchive.failed"}) {
            std::filesystem::remove(bin_ / left);
        }
        std::filesystem::copy_file(VELAARCHIVE_PATH, bin_ / "VelaArchive");
        std::filesystem::last_write_time(
            bin_ / "VelaArchive",
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
}

// The service as the updater sees it, without a service manager: every call recorded.
class RecordedServices final : public ServiceControl {
  public:
    bool Start(const std::string& name) override { return Note("start " + name); }
    bool Stop(const std::string& name) override { return Note("stop " + name); }
    ServiceState Query(const std::string&) override { return ServiceState::kRunning; }
    std::vector<std::string> calls;

  private:
    bool Note(const std::string& call) {
        calls.push_back(call);
        return true;
    }
};

TEST(ServiceUpdater, ANewProgramThatIsALinkOrAnotherUsersIsNeverInstalled) {
    test::TempDir dir;
    const auto program = dir / "VelaArchive";
    const auto fresh = dir / "VelaArchive.new";
    const std::string answers = "#!/bin/sh\necho 'VelaArchive 9.99'\n";
    test::WriteFile(program, "#!/bin/sh\necho 'VelaArchive 3.00'\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"a link to a program elsewhere",
         [&] {
             test::WriteFile(dir / "elsewhere", answers);
             std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms(0755));
             std::filesystem::create_symlink(dir / "elsewhere", fresh);
         },
         "it is a symbolic link, which is never installed"},
        {"a program of another user",
         [&] {
             test::WriteFile(fresh, answers);
             std::filesystem::permissions(fresh, std::filesystem::perms(0755));
             const passwd* nobody = ::getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(::chown(fresh.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        test::Installation home;
        test::ManualClock clock;
        LogFile log(home / "autoUpdate.log", clock);
        ServiceUpdate u;
        u.program = program;
        u.updater = dir / "VArchiveUpdater";
        u.work_file = home / "updVArchive.txt";
        u.taken = home / "updVArchive.txt.taken";
        u.done = home / "updVArchive.txt.done";
        u.lock_file = home / "VArchiveUpdater.lock";
        RecordedServices services;
        EXPECT_EQ(RunServiceUpdate(u, services, log), 1);
        const auto lines = home.LogMessages("autoUpdate.log");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "VArchiveUpdater: ERROR: " + fresh.string() + " cannot be used: " +
                                c.why + ". The service keeps its program and is restarted.");
        EXPECT_EQ(test::ReadFile(program), "#!/bin/sh\necho 'VelaArchive 3.00'\n");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
        EXPECT_EQ(services.calls,
                  (std::vector<std::string>{"stop VelaArchive", "start VelaArchive"}));
    }
}

}  // namespace
}  // namespace va
