// The real VelaArchive program started as a child process in a temporary installation
// folder, stopped with SIGTERM as systemd stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/installation.h"
#include "support/net_wait.h"
#include "support/smtp_server.h"

namespace va {
namespace {

using test::Installation;
using test::SmtpServer;

// Fifty-nine asterisks frame each error banner: the line above and below the error text in both
// report mails and in LASTBACKUP.LOG.
const std::string kStars(59, '*');

// Each test gets its own Installation with a client name and the suite's SMTP server as mail
// server. StartService launches the real program on that installation and returns once its
// settings are read. StopService sends SIGTERM and returns the exit code.
class ServiceProgramTest : public ::testing::Test {
  protected:
    // One SMTP server serves the whole suite, so its mail list keeps growing across tests; each
    // test therefore notes Mails().size() before it starts and indexes its own mails from there.
    static void SetUpTestSuite() { server_ = SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        // The report subjects asserted below, such as "... ClientName = Clinic One", take this
        // name.
        home_.Settings().WriteString("General", "ClientName", "Clinic One");
        // The recipients are one comma-separated string; the first test expects them as two
        // separate envelope recipients.
        home_.UseMailServer(server_->Port(), server_->User(), server_->Password(),
                            "admin@example.org, boss@example.org");
    }

    // Starts the service and waits until its start sequence has run.
    void StartService(std::vector<std::string> extra_env = {}) {
        // extra_env is taken by value, so appending the home variable leaves the caller's vector
        // alone; that variable points the program at this test's installation.
        extra_env.push_back(home_.HomeVariable());
        // The program's output goes to program.out, which failing assertions print.
        process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{VELAARCHIVE_PATH},
                                                        extra_env, home_ / "program.out");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // "SYSTEM: ClientName=" comes right after "Settings READ." in the start sequence, so
            // seeing it means the settings have been read before the test goes on.
            auto lines = home_.LogMessages("varchive.log");
            if (std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.starts_with("SYSTEM: ClientName=");
                })) {
                break;
            }
            // Checking that the process is running on each pass makes a program that exits early
            // fail at once, with its output, instead of waiting out the 20 s. An ASSERT here
            // returns only from this helper; the test itself goes on, marked failed.
            ASSERT_TRUE(process_->Running()) << test::ReadFile(home_ / "program.out");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int StopService() {
        // The service is stopped the way systemd stops it; a clean stop gives exit code 0.
        process_->Signal(SIGTERM);
        return process_->Wait(std::chrono::seconds(60));
    }

    static SmtpServer* server_;
    Installation home_;
    std::unique_ptr<test::ChildProcess> process_;
};

SmtpServer* ServiceProgramTest::server_ = nullptr;

// With OnTerminate on, a stop sends two mails in a fixed order: first the stop report, then the
// destroy report.
TEST_F(ServiceProgramTest, AStopMailsTheStopReportThenTheDestroyReport) {
    home_.Settings().WriteBool("General", "OnTerminate", true);
    std::size_t before = server_->Mails().size();
    StartService();
    EXPECT_EQ(home_.Settings().ReadInteger("General", "CurrentArchiveNumber", 0), 1);
    ASSERT_EQ(StopService(), 0) << test::ReadFile(home_ / "program.out");

    // WaitForMails is asked for both reports. The ASSERT_EQ then catches the case where fewer
    // arrived before it gave up.
    auto mails = server_->WaitForMails(before + 2);
    ASSERT_EQ(mails.size(), before + 2);
    const test::ReceivedMail& stop = mails[before];
    EXPECT_EQ(stop.subject, "VelaArchive service stopped. ClientName = Clinic One");
    EXPECT_EQ(stop.body,
              (std::vector<std::string>{
                  kStars, "* ERROR: Service stopped by user or other application! *", kStars, "",
                  "", "VelaArchive version 3.00", "Error unknown. ClientName = Clinic One",
                  "Call Velacorp support team. Tel: 02/4470963.", "VelaArchive version 3.00"}));
    EXPECT_EQ(stop.envelope_to,
              (std::vector<std::string>{"admin@example.org", "boss@example.org"}));
    EXPECT_EQ(stop.from, "\"<VCP backup>\" <varchive@localhost>");
    const test::ReceivedMail& destroy = mails[before + 1];
    EXPECT_EQ(destroy.subject, "VelaArchive service terminated. ClientName: Clinic One");
    EXPECT_EQ(destroy.body,
              (std::vector<std::string>{
                  kStars, "* ERROR: Service terminated by user or other application! *", kStars, "",
                  "Error unknown. Call VCP support team 02/4470963 for more info and help.",
                  "ClientName=Clinic One", "VelaArchive version 3.00"}));

    // The start says when the next run comes.
    std::vector<std::string> log = home_.LogMessages("varchive.log");
    // Entry 5 holds the next run time, which depends on when the test runs. It is checked by
    // prefix and suffix and then erased, so the remaining lines can be compared as a whole.
    ASSERT_GE(log.size(), 6u);
    EXPECT_TRUE(log[5].starts_with("TIMER: Next runs: Time1 at ")) << log[5];
    EXPECT_TRUE(log[5].ends_with(", Time2 off (General/Archive2)")) << log[5];
    log.erase(log.begin() + 5);
    // The two "Connection OK." lines are one for each report mail.
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "---------------------- SERVICE START ServiceExecute ------------------------",
                  "SYSTEM: Vela Archive 3.00 Initialization...", "SYSTEM: Reading settings...",
                  "SYSTEM: Settings READ.", "SYSTEM: ClientName=Clinic One",
                  "SERVICE_STOP---------------------------------", "MAILSENDER: Connection OK.",
                  "MAILSENDER: Connection OK."}));
    // Each report adds five lines here: the three-line banner followed by two empty lines.
    EXPECT_EQ(home_.LogMessages("LASTBACKUP.LOG"),
              (std::vector<std::string>{
                  kStars, "* ERROR: Service stopped by user or other application! *", kStars, "",
                  "", kStars, "* ERROR: Service terminated by user or other application! *", kStars,
                  "", ""}));
    // The window log holds the window's lines up to the moment it was saved.
    auto window = home_.LogMessages("REAL_LOG.LOG");
    // Two header lines come first, then two entries with a time prefix, which is why those two are
    // matched with ends_with.
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(window[0], "Velacorp VelaArchive");
    EXPECT_EQ(window[1], "Log Window");
    EXPECT_TRUE(window[2].ends_with(" SYSTEM: Starting Timer...")) << window[2];
    EXPECT_TRUE(window[3].ends_with(" Closing SERVICE...")) << window[3];
    // The SMTP password never reaches a log.
    EXPECT_EQ(test::ReadFile(home_ / "varchive.log").find(server_->Password()), std::string::npos);
}

// The only encryptions accepted are the ones the message names, PKWARE and AES256, so a plain
// "AES" is reported at start, before any backup runs.
TEST_F(ServiceProgramTest, AnArchiveEncryptionThatCannotBeMadeIsSaidAtStart) {
    Config& c = home_.Settings();
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "zip-Secret");
    c.WriteString("ZIP", "Encryption", "AES");
    StartService();
    ASSERT_EQ(StopService(), 0);
    const auto log = home_.LogMessages("varchive.log");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "ZIP: ZIP/Encryption is \"AES\", which is neither PKWARE nor AES256; no "
                        "archive is made until it is one of them"),
              log.end());
}

// Without OnTerminate a stop still writes its log lines. It sends no mail, leaves the preset
// archive number 4 as it is, writes only the stop banner block, and leaves the window log at its
// four lines.
TEST_F(ServiceProgramTest, WithoutOnTerminateAStopWritesItsLinesAndSendsNothing) {
    home_.Settings().WriteBool("General", "OnTerminate", false);
    home_.Settings().WriteInteger("General", "CurrentArchiveNumber", 4);
    std::size_t before = server_->Mails().size();
    StartService();
    ASSERT_EQ(StopService(), 0);
    EXPECT_EQ(server_->Mails().size(), before);
    EXPECT_EQ(home_.Settings().ReadInteger("General", "CurrentArchiveNumber", 0), 4);
    auto main_log = home_.LogMessages("varchive.log");
    EXPECT_EQ(main_log.back(), "SERVICE_STOP---------------------------------");
    EXPECT_EQ(
        home_.LogMessages("LASTBACKUP.LOG"),
        (std::vector<std::string>{
            kStars, "* ERROR: Service stopped by user or other application! *", kStars, "", ""}));
    EXPECT_EQ(home_.LogMessages("REAL_LOG.LOG").size(), 4u);
}

TEST_F(ServiceProgramTest, TheServiceRunsTheBackupAtTime1OnItsOwn) {
    test::FirebirdServer& firebird = test::SharedFirebirdServer();
    auto data = firebird.MakeWritableDir("data");
    auto backup = firebird.MakeWritableDir("backup");
    firebird.CreateDatabase(data / "CLINIC.FDB", "create table t (id integer);");
    Config& c = home_.Settings();
    // Time1 is 02:00, and the test clock below starts at 1:59:58, so the trigger minute arrives
    // two simulated seconds after start.
    c.WriteTime("General", "Time1", TimeOfDay(2, 0));
    c.WriteInteger("General", "ArchiveCount", 7);
    c.WriteString("Datas", "DataPath01", (data / "CLINIC.FDB").string());
    c.WriteInteger("Datas", "DbCount", 1);
    c.WriteString("Datas", "BackupPath", backup.string());
    // Every other destination is set to "DISABLED", so only BackupPath receives files.
    c.WriteString("Datas", "ReserveBackupPath", "DISABLED");
    c.WriteString("Datas", "NETPath", "DISABLED");
    c.WriteString("Datas", "NetMap", "DISABLED");
    c.WriteString("Firebird", "Server", firebird.Host());
    c.WriteScrambled("Firebird", "Password", firebird.Password());
    c.WriteBool("ZIP", "Active", true);
    c.WriteBool("Mailsender", "SendOnSuccess", true);
    std::size_t before = server_->Mails().size();

    // The service's clock starts two seconds before Time1, its main timer ticks twice a
    // second: the tick in the trigger minute asks for the run, the next one runs it.
    StartService({"VARCHIVE_TEST_CLOCK=04.03.2026 1:59:58", "VARCHIVE_TEST_TICK_MS=500"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The date and time in the matched line come from VARCHIVE_TEST_CLOCK, not from the wall
    // clock, so a finished run is stamped 04.03.2026 2:00:xx.
    auto finished = [&] {
        for (const auto& line : home_.LogMessages("varchive.log")) {
            if (line.starts_with("TIMER: Main event finished at 04.03.2026 2:00:")) return true;
        }
        return false;
    };
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(finished()) << test::ReadFile(home_ / "varchive.log");
    // The file names carry archive number 1, which a fresh installation starts with. The backup is
    // zipped, and no .VRestore file is left behind.
    EXPECT_TRUE(std::filesystem::exists(backup / "CLINIC_1.Gbk"));
    EXPECT_TRUE(std::filesystem::exists(backup / "CLINIC_1.Gbk_.zip"));
    EXPECT_FALSE(std::filesystem::exists(backup / "CLINIC_1.VRestore"));
    // LastBackupTime is also written in the service's clock.
    EXPECT_TRUE(c.ReadString("General", "LastBackupTime", "").starts_with("04.03.2026 2:00:"));
    auto mails = server_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "Successful backup procedure:Clinic One");
    auto log = home_.LogMessages("varchive.log");
    auto requested = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("TIMERtoRun: 04.03.2026 2:00:");
    });
    // "Settings read." in lower case differs from the start's "Settings READ.", so it marks the
    // run rereading its settings.
    auto read = std::find(log.begin(), log.end(), "SYSTEM: Settings read.");
    EXPECT_LT(requested, read);  // requested on one tick, run on the next
    EXPECT_EQ(StopService(), 0);
}

// At rate 600, each real second is 600 simulated seconds. The last backup was 02.03 at 2:10 and
// the clock starts 04.03 at 2:00, so two days pass at 2:10, ten simulated minutes later, which is
// about one real second. That is why the mail date is expected to begin "02:1".
TEST_F(ServiceProgramTest, AFastTestClockDrivesTheTimerTheAlarmsAndTheMailDates) {
    // Ten simulated minutes a real second: the tick follows, the 2-day alarm comes when its
    // hour comes in the service's time, and the mail is dated in it.
    Config& c = home_.Settings();
    c.WriteString("General", "ClientName", "Clinic One");
    c.WriteDateTime("General", "LastBackupTime", DateTime(2026, 3, 2, 2, 10, 0));
    std::size_t before = server_->Mails().size();
    const auto started = std::chrono::steady_clock::now();
    StartService({"VARCHIVE_TEST_CLOCK=04.03.2026 2:00:00", "VARCHIVE_TEST_CLOCK_RATE=600"});
    auto mails = server_->WaitForMails(before + 1, std::chrono::seconds(30));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(mails.size(), before + 1) << test::ReadFile(home_ / "varchive.log");
    EXPECT_EQ(mails.back().subject,
              "VelaArchive not working on Clinic One !!!VelaArchive not making archives from 2 "
              "days. Last backup:02.03.2026 2:10:00");
    EXPECT_NE(mails.back().date.find("Wed, 04 Mar 2026 02:1"), std::string::npos)
        << mails.back().date;
    // Ten simulated minutes took about a real second, not ten minutes.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(StopService(), 0);
}

// The wrong Firebird password makes the 02:00 backup fail, and the failure pause is
// ConnectionTimeOut, 600000 ms. The stop must still end the process in under 60 s rather than
// waiting out that pause.
TEST_F(ServiceProgramTest, AStopDuringALongStepOnTheMainThreadEndsTheProcess) {
    test::FirebirdServer& firebird = test::SharedFirebirdServer();
    auto data = firebird.MakeWritableDir("data");
    firebird.CreateDatabase(data / "CLINIC.FDB", "create table t (id integer);");
    Config& c = home_.Settings();
    c.WriteBool("General", "OnTerminate", true);
    c.WriteTime("General", "Time1", TimeOfDay(2, 0));
    c.WriteString("Datas", "DataPath01", (data / "CLINIC.FDB").string());
    c.WriteString("Datas", "BackupPath", firebird.MakeWritableDir("backup").string());
    c.WriteString("Firebird", "Server", firebird.Host());
    c.WriteScrambled("Firebird", "Password", "wrong-Secret");
    // A failed backup pauses the main thread for ConnectionTimeOut: ten minutes here.
    c.WriteInteger("Mailsender", "ConnectionTimeOut", 600000);
    std::size_t before = server_->Mails().size();
    StartService({"VARCHIVE_TEST_CLOCK=04.03.2026 1:59:58", "VARCHIVE_TEST_TICK_MS=500"});
    // The first mail after the baseline is the failure report. Only once it has arrived is the
    // main thread known to be inside the long pause.
    ASSERT_EQ(server_->WaitForMails(before + 1, std::chrono::seconds(60)).size(), before + 1)
        << "the backup did not fail as planned";

    auto stop_sent = std::chrono::steady_clock::now();
    int code = StopService();
    EXPECT_EQ(code, 0);
    // Two pauses of 2 s, the reports, and at most 30 s of grace for the main thread.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(60));
    // Three mails are expected in order: the failure report, then the stop report, then the
    // destroy report.
    auto mails = server_->WaitForMails(before + 3);
    ASSERT_EQ(mails.size(), before + 3);
    EXPECT_EQ(mails[before + 1].subject, "VelaArchive service stopped. ClientName = Clinic One");
    EXPECT_EQ(mails[before + 2].subject, "VelaArchive service terminated. ClientName: Clinic One");
}

// A main log someone removed never keeps the backups from running: it is started anew.
TEST_F(ServiceProgramTest, AMissingMainLogIsStartedAnewAndTheServiceRuns) {
    // The log is removed before the program starts, so the program must create it anew.
    std::filesystem::remove(home_ / "varchive.log");
    // A local ChildProcess is used because StartService waits for a log line. Here the test waits
    // only for the file to appear, up to 200 × 50 ms = 10 s.
    test::ChildProcess process({VELAARCHIVE_PATH}, {home_.HomeVariable()}, home_ / "program.out");
    for (int i = 0; i < 200 && !std::filesystem::exists(home_ / "varchive.log"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The extra half second lets a program that ends right after creating the log be seen as no
    // longer running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(process.Running()) << test::ReadFile(home_ / "program.out");
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(std::chrono::seconds(60)), 0);
    const auto log = home_.LogMessages("varchive.log");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "SYSTEM: " + (home_ / "varchive.log").string() +
                            " was missing; a new one is started."),
              log.end());
}

// True while a process of that id exists (and is not a zombie waiting for its parent).
bool Alive(pid_t pid) {
    // /proc/<pid>/stat reads "pid (name) state ...". The name may itself contain ')', so rfind
    // takes the last one, and the state letter sits two characters after it. For "1234 (sleep) S
    // 1", the ')' is at index 11 and 'S' is at index 13.
    std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // An empty read has no ')', so rfind gives npos and the result is false.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The fake nbackup writes $$ and then execs sleep. exec keeps the process id, so the recorded pid
// is that of the long-running sleep itself.
TEST_F(ServiceProgramTest, AStopDuringNBackupEndsTheToolAndLogsItAsStopped) {
    // An nbackup that would run for minutes and notes its process id.
    const auto tool = home_ / "nbackup";
    test::WriteFile(
        tool, "#!/bin/sh\necho $$ > \"" + (home_ / "tool.pid").string() + "\"\nexec sleep 300\n");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    test::WriteFile(home_ / "CLINIC.FDB", "a database file");
    Config& c = home_.Settings();
    c.WriteString("Datas", "DataPath01", (home_ / "CLINIC.FDB").string());
    c.WriteInteger("NBACKUP", "NBActive", 1);
    // RunTime 02:00 against a clock starting at 1:59:59 starts nbackup about one simulated second
    // after the service starts.
    c.WriteTime("NBACKUP", "RunTime", TimeOfDay(2, 0));
    c.WriteString("NBACKUP", "NBPath", (home_ / "nb").string());
    StartService({"VARCHIVE_TEST_CLOCK=04.03.2026 1:59:59", "VARCHIVE_TEST_TICK_MS=300",
                  "VARCHIVE_NBACKUP=" + tool.string()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for a non-empty pid file means the tool is running before the stop is sent.
    while (test::ReadFile(home_ / "tool.pid").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nbackup did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const pid_t tool_pid = std::stoi(test::ReadFile(home_ / "tool.pid"));
    ASSERT_TRUE(Alive(tool_pid));

    EXPECT_EQ(StopService(), 0) << test::ReadFile(home_ / "program.out");
    // The sleep would last 300 s, so its absence shows that the stop ended the tool rather than
    // waiting for it.
    EXPECT_FALSE(Alive(tool_pid)) << "nbackup was left running";
    auto log = home_.LogMessages("varchive.log");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.starts_with("NBackup stopped:"); }),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "SERVICE_STOP---------------------------------"),
              log.end());
}

TEST_F(ServiceProgramTest, SighupReadsTheSettingsAgainAndNeverEndsTheService) {
    StartService();
    process_->Signal(SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto log = home_.LogMessages("varchive.log");
        if (std::find(log.begin(), log.end(),
                      "SYSTEM: SIGHUP received. Reading settings again...") != log.end()) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no line for SIGHUP";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The 300 ms pause after the reread line gives the service time to exit if it were going to,
    // so that a SIGHUP that ended the service would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process_->Running());
    EXPECT_EQ(StopService(), 0);
    // SERVICE_STOP being the last line shows the stop went through its usual path after the
    // reread.
    EXPECT_EQ(home_.LogMessages("varchive.log").back(),
              "SERVICE_STOP---------------------------------");
}

// The silent server accepts connections but never answers, so each report waits out its connection
// attempt. The stop must still finish before 118 s, and within 105 s to keep a margin under the
// 120 s stop limit.
TEST_F(ServiceProgramTest, AStopWithASilentMailServerEndsWellInsideTheUnitsStopTime) {
    test::SilentServer silent;  // accepts connections, never answers
    home_.Settings().WriteBool("General", "OnTerminate", true);
    home_.Settings().WriteInteger("Mailsender", "Port", silent.Port());
    StartService();

    auto stop_sent = std::chrono::steady_clock::now();
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(std::chrono::seconds(118)), 0) << "systemd would have killed it";
    // TimeoutStopSec is 120 s; the stop keeps a margin.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(105));
    auto log = home_.LogMessages("varchive.log");
    // Exactly two connection errors are expected, one for the stop report and one for the destroy
    // report, which shows neither mail is retried.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.starts_with("MAILSENDER: Error during connection: ");
                            }),
              2);  // the stop report and the destroy report, one try each
}

// A second start on the same folder must exit with code 1, name the first process's pid and
// folder, and leave the first running.
TEST_F(ServiceProgramTest, ASecondServiceOnTheSameFolderNamesTheFirstAndEnds) {
    StartService();
    test::RunResult second =
        test::RunCommand({VELAARCHIVE_PATH}, {home_.HomeVariable()}, std::chrono::seconds(20));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.output.find("another VelaArchive (pid " + std::to_string(process_->Pid()) +
                                 ") runs on " + home_.Home().string()),
              std::string::npos)
        << second.output;
    EXPECT_TRUE(process_->Running());
    // The first log line is still the first service's start banner.
    EXPECT_EQ(home_.LogMessages("varchive.log").front(),
              "---------------------- SERVICE START ServiceExecute ------------------------");
    EXPECT_EQ(StopService(), 0);
}

}  // namespace
}  // namespace va
