#include <gtest/gtest.h>

#include "service/host/service_module.h"
#include "support/child_process.h"
#include "support/installation.h"
#include "support/manual_clock.h"
#include "support/smtp_server.h"

namespace va {
namespace {

using test::Installation;

class MainTimer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    void SetUp() override {
        Config& c = home_.Settings();
        c.WriteString("General", "ClientName", "Clinic");
        c.WriteTime("General", "Time1", TimeOfDay(2, 0));
        c.WriteInteger("General", "ArchiveCount", 3);
        home_.UseMailServer(smtp_->Port(), smtp_->User(), smtp_->Password(), "admin@example.org");
        // A folder entry packed into an archive: a run needs no database server.
        std::filesystem::create_directories(home_ / "Scans");
        std::filesystem::create_directories(home_ / "backup");
        c.WriteString("Datas", "DataPath01", (home_ / "Scans").string() + "/");
        c.WriteInteger("Datas", "DbCount", 1);
        c.WriteString("Datas", "BackupPath", (home_ / "backup").string());
        c.WriteBool("ZIP", "Active", true);
    }

    void Start() { service_.StartSequence(); }
    void TickAt(DateTime moment) {
        clock_.Set(moment);
        service_.Timer1Timer();
    }
    std::vector<std::string> MainLog() { return home_.LogMessages("varchive.log"); }
    bool Logged(const std::string& message) {
        auto log = MainLog();
        return std::find(log.begin(), log.end(), message) != log.end();
    }
    // The mails whose subject begins so, once at least `count` of them came (or after 5 s).
    std::vector<test::ReceivedMail> MailsAbout(const std::string& subject, std::size_t count) {
        std::vector<test::ReceivedMail> found;
        for (int i = 0; i < 100; ++i) {
            found.clear();
            for (const test::ReceivedMail& m : smtp_->Mails()) {
                if (m.subject.starts_with(subject)) found.push_back(m);
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    }

    static test::SmtpServer* smtp_;
    Installation home_;
    Paths paths_{home_.Home(), home_ / "VUpdates", "nbackup"};
    test::ManualClock clock_{DateTime(2026, 3, 4, 1, 30, 0)};
    LogWindow window_{clock_};
    EventLoop loop_;
    TVelaArchive service_{paths_, clock_, window_, loop_};
};

test::SmtpServer* MainTimer::smtp_ = nullptr;

TEST_F(MainTimer, Time1RequestsTheRunAndTheNextTickRunsIt) {
    home_.Settings().WriteBool("Mailsender", "SendOnSuccess", true);
    Start();
    std::size_t before = smtp_->Mails().size();
    TickAt(DateTime(2026, 3, 4, 1, 59, 59));
    EXPECT_FALSE(service_.RunRequested());
    TickAt(DateTime(2026, 3, 4, 2, 0, 10));
    EXPECT_TRUE(service_.RunRequested());
    EXPECT_EQ(MainLog().back(), "TIMERtoRun: 04.03.2026 2:00:10: ToRun:-1");
    EXPECT_FALSE(Logged("SYSTEM: Settings read."));

    // The next tick, still in the trigger minute, runs the backup; the minute that asked
    // for it does not ask again.
    TickAt(DateTime(2026, 3, 4, 2, 0, 59));
    EXPECT_TRUE(Logged("FOLDER: Source=" + (home_ / "Scans").string() + "/"));
    EXPECT_TRUE(Logged("TIMER: Main event finished at 04.03.2026 2:00:59"));
    EXPECT_EQ(home_.Settings().ReadString("General", "LastBackupTime", ""), "04.03.2026 2:00:59");
    EXPECT_EQ(service_.LastBackupTime(), DateTime(2026, 3, 4, 2, 0, 59));
    EXPECT_FALSE(service_.RunRequested());
    EXPECT_FALSE(service_.RunInProgress());
    EXPECT_TRUE(service_.Timer1Enabled());
    EXPECT_FALSE(Logged("TIMERtoRun: 04.03.2026 2:00:59: ToRun:-1"));
    EXPECT_TRUE(std::filesystem::exists(home_ / "backup" / "Scans_1_.zip"));
    EXPECT_EQ(MainLog().back(), "Mail for success backup procedure send.");
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "Successful backup procedure:Clinic");
    EXPECT_EQ(mails.back().body,
              (std::vector<std::string>{"ClientName=Clinic", "VelaArchive version 3.00"}));
    EXPECT_TRUE(Logged("Mail for success backup procedure send."));

    // Time2 counts only with Archive2.
    home_.Settings().WriteTime("General", "Time2", TimeOfDay(14, 30));
    TickAt(DateTime(2026, 3, 4, 14, 29, 55));
    TickAt(DateTime(2026, 3, 4, 14, 30, 40));
    EXPECT_FALSE(service_.RunRequested());
    home_.Settings().WriteBool("General", "Archive2", true);
    TickAt(DateTime(2026, 3, 5, 14, 29, 55));
    TickAt(DateTime(2026, 3, 5, 14, 30, 5));
    EXPECT_TRUE(service_.RunRequested());
}

TEST_F(MainTimer, EachTriggerRunsOnceADayWhateverTheTicksAndTheClockDo) {
    Config& c = home_.Settings();
    c.WriteTime("General", "Time1", TimeOfDay(3, 0));
    Start();
    auto runs_on = [&](const std::string& day) {
        int n = 0;
        for (const std::string& l : MainLog()) {
            n += l.starts_with("TIMER: Main event finished at " + day) ? 1 : 0;
        }
        return n;
    };
    auto logged_starting = [&](const std::string& prefix) {
        auto log = MainLog();
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    // Ticks two minutes apart: none falls in the trigger's minute, the run comes all the same.
    for (int m : {57, 59}) TickAt(DateTime(2026, 3, 5, 2, m, 10));
    for (int m : {1, 3, 5}) TickAt(DateTime(2026, 3, 5, 3, m, 10));
    EXPECT_EQ(runs_on("05.03.2026"), 1);

    // A pause over the trigger: the next tick says how late, and runs.
    TickAt(DateTime(2026, 3, 6, 2, 58, 0));
    TickAt(DateTime(2026, 3, 6, 3, 9, 0));
    EXPECT_TRUE(
        Logged("TIMER: Time1 3:00 passed 9 min ago (a pause of the service or a clock "
               "change); running now"));
    TickAt(DateTime(2026, 3, 6, 3, 9, 50));
    EXPECT_EQ(runs_on("06.03.2026"), 1);

    // Paused for longer than a run is worth catching up: said and mailed, not run.
    const std::size_t before = smtp_->Mails().size();
    TickAt(DateTime(2026, 3, 7, 2, 50, 0));
    TickAt(DateTime(2026, 3, 7, 9, 30, 0));
    TickAt(DateTime(2026, 3, 7, 9, 30, 50));
    EXPECT_EQ(runs_on("07.03.2026"), 0);
    const std::string missed = "Time1 3:00 of 07.03.2026 passed 6 h 30 min ago";
    EXPECT_TRUE(logged_starting("TIMER: " + missed));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive error during timer on Clinic");

    // The autumn hour: the trigger in the hour that comes twice runs once.
    c.WriteTime("General", "Time1", TimeOfDay(2, 30));
    for (const DateTime& t : {DateTime(2026, 10, 25, 2, 29, 30), DateTime(2026, 10, 25, 2, 30, 20),
                              DateTime(2026, 10, 25, 2, 59, 50), DateTime(2026, 10, 25, 2, 0, 10),
                              DateTime(2026, 10, 25, 2, 29, 50), DateTime(2026, 10, 25, 2, 30, 30),
                              DateTime(2026, 10, 25, 2, 31, 20)}) {
        TickAt(t);
    }
    EXPECT_EQ(runs_on("25.10.2026"), 1);
    EXPECT_TRUE(logged_starting("TIMER: The clock went back from 25.10.2026 2:59:50 to "));

    // The spring hour: a trigger in the hour that never comes runs right after the jump.
    TickAt(DateTime(2027, 3, 28, 1, 59, 30));
    TickAt(DateTime(2027, 3, 28, 3, 0, 20));
    TickAt(DateTime(2027, 3, 28, 3, 1, 10));
    EXPECT_EQ(runs_on("28.03.2027"), 1);

    // A clock moved on by days: one catch-up, no storm of runs.
    TickAt(DateTime(2027, 4, 2, 3, 0, 0));
    TickAt(DateTime(2027, 4, 2, 3, 0, 50));
    TickAt(DateTime(2027, 4, 2, 3, 1, 40));
    EXPECT_EQ(runs_on("02.04.2027"), 1);
}

TEST_F(MainTimer, NoSuccessMailAfterARunThatReportedAnError) {
    home_.Settings().WriteBool("Mailsender", "SendOnSuccess", true);
    home_.Settings().WriteString("Datas", "DataPath01", (home_ / "missing.fdb").string());
    Start();
    std::size_t before = smtp_->Mails().size();
    service_.RequestRun();
    TickAt(DateTime(2026, 3, 4, 1, 31, 0));
    EXPECT_TRUE(Logged("TIMER: Main event finished at 04.03.2026 1:31:00"));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "VelaArchive error during BACKUP on Clinic");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), before + 1);
    EXPECT_FALSE(Logged("Mail for success backup procedure send."));
}

TEST_F(MainTimer, TheTwoDayAndSevenDayAlarmsFireOnceEach) {
    home_.Settings().WriteDateTime("General", "LastBackupTime", DateTime(2026, 3, 2, 1, 0, 0));
    // The ticks below jump days over Time1: each jump is a run missed, not made up, so
    // that no backup ends the alarms. Only the alarm mails are counted here.
    home_.Settings().WriteTime("General", "Time1", TimeOfDay(12, 0));
    clock_.JumpTo(DateTime(2026, 3, 3, 1, 0, 0));
    Start();
    const std::string alarm = "VelaArchive not working on Clinic !!!";
    TickAt(DateTime(2026, 3, 4, 0, 59, 59));  // 47:59:59 after
    EXPECT_TRUE(MailsAbout(alarm, 1).empty());
    TickAt(DateTime(2026, 3, 4, 1, 0, 0));
    const std::string two =
        "VelaArchive not making archives from 2 days. Last backup:02.03.2026 1:00:00";
    EXPECT_TRUE(Logged("Timer:" + two));
    TickAt(DateTime(2026, 3, 5, 1, 0, 0));
    auto mails = MailsAbout(alarm, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails.back().subject, alarm + two);
    EXPECT_EQ(mails.back().body, std::vector<std::string>{"VArchive Error mail:" + two});

    TickAt(DateTime(2026, 3, 9, 1, 0, 0));
    const std::string seven =
        "VelaArchive not making archives from 7 days!!! Last backup:02.03.2026 1:00:00";
    EXPECT_TRUE(Logged("Timer:" + seven));
    TickAt(DateTime(2026, 3, 20, 1, 0, 0));
    mails = MailsAbout(alarm, 2);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails.back().subject, alarm + seven);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(MailsAbout(alarm, 3).size(), 2u);
}

TEST_F(MainTimer, TheStartClosesTheSettingsToOtherUsersAndLeavesTheFolderReachable) {
    namespace fs = std::filesystem;
    fs::permissions(home_.Home(), fs::perms(0755));
    fs::permissions(home_ / "vconfig.ini", fs::perms(0644));
    fs::remove(home_ / "varchive.log");
    Start();
    EXPECT_EQ(fs::status(home_ / "vconfig.ini").permissions(), fs::perms(0640));
    EXPECT_TRUE(Logged("SYSTEM: " + (home_ / "vconfig.ini").string() +
                       " was open to every user (0644); now 0640"));
    // A backup folder inside the installation folder stays reachable for the server.
    EXPECT_EQ(fs::status(home_.Home()).permissions(), fs::perms(0755));
    // A main log someone removed is started anew, and the start goes on.
    EXPECT_TRUE(Logged("SYSTEM: " + (home_ / "varchive.log").string() +
                       " was missing; a new one is started."));
    // The logs the service makes are not for every user either.
    EXPECT_EQ(fs::status(home_ / "varchive.log").permissions() & fs::perms::others_all,
              fs::perms::none);
}

TEST_F(MainTimer, TheAlarmsCountElapsedTimeNotStepsOfTheClock) {
    home_.Settings().WriteDateTime("General", "LastBackupTime", DateTime(2026, 3, 4, 1, 0, 0));
    home_.Settings().WriteTime("General", "Time1", TimeOfDay(12, 0));
    clock_.JumpTo(DateTime(2026, 3, 4, 1, 30, 0));
    Start();
    auto alarms = [&] {
        int n = 0;
        for (const std::string& line : MainLog()) n += line.starts_with("Timer:") ? 1 : 0;
        return n;
    };
    // A clock set a week ahead, then back: no time has passed, no alarm.
    clock_.JumpTo(DateTime(2026, 3, 11, 1, 30, 0));
    service_.Timer1Timer();
    clock_.JumpTo(DateTime(2026, 3, 4, 1, 31, 0));
    service_.Timer1Timer();
    EXPECT_EQ(alarms(), 0);
    // A clock set back a day hides nothing: 48 hours after the backup by elapsed time
    // (30 minutes of it before the step back), the alarm; by the wall clock, a day late.
    clock_.JumpTo(DateTime(2026, 3, 3, 1, 31, 0));
    TickAt(DateTime(2026, 3, 5, 1, 0, 59));
    EXPECT_EQ(alarms(), 0);
    TickAt(DateTime(2026, 3, 5, 1, 1, 0));
    EXPECT_TRUE(
        Logged("Timer:VelaArchive not making archives from 2 days. Last backup:04.03.2026 "
               "1:00:00"));
    EXPECT_EQ(alarms(), 1);
}

TEST_F(MainTimer, FailedRunsOnAFullDiskStillMailTheirErrorsAndTheAlarm) {
    Config& c = home_.Settings();
    c.WriteDateTime("General", "LastBackupTime", DateTime(2026, 3, 2, 1, 0, 0));
    c.WriteString("Datas", "DataPath01", (home_ / "missing.fdb").string());
    Start();
    // From now on no line reaches the main log: every write fails as on a full disk.
    std::filesystem::remove(home_ / "varchive.log");
    std::filesystem::create_symlink("/dev/full", home_ / "varchive.log");
    std::size_t before = smtp_->Mails().size();

    service_.RequestRun();
    TickAt(DateTime(2026, 3, 4, 1, 30, 0));
    auto mails = smtp_->WaitForMails(before + 2);
    ASSERT_EQ(mails.size(), before + 2);
    EXPECT_EQ(mails[before].subject, "VelaArchive error during BACKUP on Clinic");
    EXPECT_EQ(mails[before + 1].subject,
              "VelaArchive not working on Clinic !!!VelaArchive not making archives from 2 "
              "days. Last backup:02.03.2026 1:00:00");
    EXPECT_EQ(c.ReadString("General", "LastBackupTime", ""), "02.03.2026 1:00:00");
    EXPECT_EQ(service_.LastBackupTime(), DateTime(2026, 3, 2, 1, 0, 0));
}

TEST_F(MainTimer, AFailedScheduledNBackupIsMailedOnceADay) {
    Config& c = home_.Settings();
    test::WriteFile(home_ / "CLINIC.FDB", "no server serves this file");
    c.WriteString("Datas", "DataPath01", (home_ / "CLINIC.FDB").string());
    c.WriteString("Firebird", "Server", "127.0.0.1/" + std::to_string(test::FreeLoopbackPort()));
    c.WriteInteger("NBACKUP", "NBActive", 1);
    c.WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
    c.WriteString("NBACKUP", "NBPath", (home_ / "nb").string());
    c.WriteTime("General", "Time1", TimeOfDay(23, 0));  // no backup run in these hours
    Start();
    std::size_t before = smtp_->Mails().size();

    TickAt(DateTime(2026, 3, 5, 1, 0, 5));   // the daily run fails
    TickAt(DateTime(2026, 3, 5, 9, 0, 10));  // so does an hourly run of the same day
    TickAt(DateTime(2026, 3, 6, 1, 0, 5));   // and the next day's run
    auto mails = smtp_->WaitForMails(before + 2);
    ASSERT_EQ(mails.size(), before + 2);
    EXPECT_EQ(mails[before].subject, "VelaArchive error during NBackup on Clinic");
    EXPECT_TRUE(
        mails[before].body[0].starts_with("VArchive Error during NBackup: nbackup could "
                                          "not make " +
                                          (home_ / "nb").string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), before + 2);
    EXPECT_EQ(c.ReadInteger("NBACKUP", "MCount", 0) + c.ReadInteger("NBACKUP", "WCount", 0) +
                  c.ReadInteger("NBACKUP", "DCount", 0) + c.ReadInteger("NBACKUP", "HCount", 0),
              3);
}

TEST_F(MainTimer, BothAlarmsOnOneTickMakeOneMail) {
    home_.Settings().WriteDateTime("General", "LastBackupTime", DateTime(2026, 2, 20, 1, 0, 0));
    Start();
    std::size_t before = smtp_->Mails().size();
    TickAt(DateTime(2026, 3, 4, 1, 30, 0));
    auto log = MainLog();
    auto at = std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.starts_with("Timer:"); });
    ASSERT_LE(at + 2, log.end());
    EXPECT_TRUE(at[0].starts_with("Timer:VelaArchive not making archives from 2 days"));
    EXPECT_TRUE(at[1].starts_with("Timer:VelaArchive not making archives from 7 days!!!"));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_NE(mails.back().subject.find("7 days!!!"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), before + 1);
}

TEST_F(MainTimer, ALastBackupBefore2010CountsFromTheFirstTick) {
    home_.Settings().WriteDateTime("General", "LastBackupTime", DateTime(2009, 12, 31, 23, 0, 0));
    Start();
    TickAt(DateTime(2026, 3, 4, 1, 31, 0));
    EXPECT_EQ(service_.LastBackupTime(), DateTime(2026, 3, 4, 1, 31, 0));
    for (const auto& line : MainLog()) EXPECT_FALSE(line.starts_with("Timer:")) << line;
}

class RecordingAgent final : public UpdateAgent {
  public:
    explicit RecordingAgent(TVelaArchive& service) : service_(service) {}
    int StartAutoUpdateIfCommand() override {
        ++calls;
        running_seen = service_.AutoUpdateRunning();
        // A tick served inside the agent's wait must not start the agent again.
        service_.Timer1Timer();
        return 0;
    }
    bool HoldsDatabases() const override { return holds; }
    std::string TakeAlarm() override { return std::exchange(alarm, ""); }
    int calls = 0;
    std::string alarm;
    bool running_seen = false;
    bool holds = false;

  private:
    TVelaArchive& service_;
};

TEST_F(MainTimer, TheUpdateAgentRunsOnIdleTicksAndNeverTwice) {
    Start();
    RecordingAgent agent(service_);
    service_.SetUpdateAgent(agent);
    TickAt(DateTime(2026, 3, 4, 1, 31, 0));
    EXPECT_EQ(agent.calls, 1);
    EXPECT_TRUE(agent.running_seen);
    EXPECT_FALSE(service_.AutoUpdateRunning());
    TickAt(DateTime(2026, 3, 4, 1, 32, 0));
    EXPECT_EQ(agent.calls, 2);
}

TEST_F(MainTimer, ADueRunWaitsWhileTheUpdateAgentHoldsTheDatabases) {
    Start();
    RecordingAgent agent(service_);
    agent.holds = true;
    service_.SetUpdateAgent(agent);
    service_.RequestRun();
    TickAt(DateTime(2026, 3, 4, 1, 31, 0));
    // The agent still gets its tick (to give the databases back); the run waits for it.
    EXPECT_EQ(agent.calls, 1);
    EXPECT_TRUE(service_.RunRequested());
    EXPECT_FALSE(Logged("TIMER: Main event finished at 04.03.2026 1:31:00"));
    EXPECT_TRUE(Logged("TIMER: The update agent holds the databases; the backup run waits."));
    // The agent gives up holding them and says why: the run goes on and the reason is mailed.
    agent.holds = false;
    agent.alarm = "The update agent: could not be released.";
    const std::size_t before = smtp_->Mails().size();
    TickAt(DateTime(2026, 3, 4, 1, 32, 0));
    EXPECT_FALSE(service_.RunRequested());
    EXPECT_TRUE(Logged("TIMER: Main event finished at 04.03.2026 1:32:00"));
    EXPECT_TRUE(Logged("TIMER: The update agent: could not be released."));
    auto mails = smtp_->WaitForMails(before + 1);
    ASSERT_GE(mails.size(), before + 1);
    EXPECT_EQ(mails[before].subject, "VelaArchive error during update on Clinic");
}

TEST_F(MainTimer, TheUpdateHostCheckFollowsAutoUpdateAndPasses) {
    Start();
    home_.Settings().WriteString("Updater", "Host", "updates.example.org");
    TickAt(DateTime(2026, 3, 4, 1, 31, 0));
    for (const auto& line : MainLog()) EXPECT_FALSE(line.starts_with("Checking updatehost"));
    home_.Settings().WriteBool("Updater", "AutoUpdate", true);
    home_.Settings().WriteInteger("Updater", "Passes", 2);
    TickAt(DateTime(2026, 3, 4, 1, 32, 0));  // the held Passes is still 0: the check runs
    EXPECT_EQ(MainLog().back(), "Checking updatehost ...");
    TickAt(DateTime(2026, 3, 4, 1, 33, 0));
    EXPECT_NE(MainLog().back(), "Checking updatehost updates.example.org...");
    TickAt(DateTime(2026, 3, 4, 1, 34, 0));
    EXPECT_EQ(MainLog().back(), "Checking updatehost updates.example.org...");
}

}  // namespace
}  // namespace va
