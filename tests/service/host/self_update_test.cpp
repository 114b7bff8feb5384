// The service updating itself end to end: the real VelaArchive service in a folder of its
// own with the real VArchiveUpdater beside it, the central server played by the test
// HTTP server, the GUN in a database on the test Firebird server, and a stand-in for
// systemctl that starts and stops the service program.
#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/http_server.h"
#include "support/installation.h"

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
                "VARCHIVE_TEST_TICK_MS=300",
                "VARCHIVE_TEST_AGENT_WAIT_MS=50",
                "VARCHIVE_UPDATER_WAIT_S=20",
                std::string("VARCHIVE_SYSTEMCTL=") + kSystemctl,
                "VARCHIVE_TEST_SERVICE_BIN=" + bin_.string()};
    }
    void Offer(const std::string& program) {
        test::WriteFile(http_->Files() / "varchive" / "VelaArchive.exe", program);
    }
    // Starts the service and hands it the self-update command once.
    void StartWithCommand() {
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
            for (const auto& f : http_->Forms()) {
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
    EXPECT_TRUE(AgentLogged("VArchiveUpdater: ERROR: The new VelaArchive did not take up"))
        << Output();
    EXPECT_TRUE(AgentLogged("VArchiveUpdater: The old VelaArchive is back and started"))
        << Output();
}

}  // namespace
}  // namespace va
