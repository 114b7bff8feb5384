/*
 * Tests how TVelaArchive reports its own stop through two entry points. ServiceShutdown and
 * ServiceDestroy send mail only when General/OnTerminate is set. The fixture writes the client
 * name and the mail server into the installation's settings before StartSequence, so the service
 * holds them from its start. One mail server is shared by every test, so each test counts mails
 * from the number already present. The last test uses its own StartTLS relay to check the TLS
 * settings.
 */
#include <gtest/gtest.h>

#include "service/host/service_module.h"
#include "support/installation.h"
#include "support/manual_clock.h"
#include "support/smtp_server.h"

namespace va {
namespace {

using test::Installation;

// The row of stars that frames the error banner line in the expected mail and log bodies.
const std::string kStars(59, '*');

class TerminationHandlers : public ::testing::Test {
  protected:
    // The server is released to a raw pointer so it outlives every test in the suite, until
    // TearDownTestSuite deletes it.
    static void SetUpTestSuite() { server_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        home_.Settings().WriteString("General", "ClientName", "Clinic One");
        home_.UseMailServer(server_->Port(), server_->User(), server_->Password(),
                            "admin@example.org");
        // Runs after the settings are written, because StartSequence reads and holds them at this
        // point.
        service_.StartSequence();
    }

    static test::SmtpServer* server_;
    Installation home_;
    // These members are initialised in declaration order, so service_ must stay last: it binds to
    // paths_, clock_, window_ and loop_, and window_ binds to clock_.
    Paths paths_{home_.Home(), home_ / "VUpdates", "nbackup"};
    test::ManualClock clock_;
    LogWindow window_{clock_};
    EventLoop loop_;
    TVelaArchive service_{paths_, clock_, window_, loop_};
};

test::SmtpServer* TerminationHandlers::server_ = nullptr;

TEST_F(TerminationHandlers, StartSequenceSwitchesTheMainTimerOnAndHoldsTheSettings) {
    EXPECT_TRUE(service_.Timer1Enabled());
    HeldSettings held = service_.Held();
    EXPECT_EQ(held.client_name, "Clinic One");
    EXPECT_EQ(held.mail_password, server_->Password());
    EXPECT_EQ(held.mail_username, server_->User());
    // No readable last backup time: the start counts as the last backup.
    EXPECT_EQ(service_.LastBackupTime(), clock_.Now());
    // StartSequence moves the archive number from the default 0 to 1.
    EXPECT_EQ(home_.Settings().ReadInteger("General", "CurrentArchiveNumber", 0), 1);
}

// The first report shows port 0, the value held before the port was set. The second shows 3389, so
// the report uses the held address and rereads the settings only after sending.
TEST_F(TerminationHandlers, ShutdownReportShowsTheAddressHeldBeforeItReadsItAgain) {
    home_.Settings().WriteBool("General", "OnTerminate", true);
    home_.Settings().WriteString("General", "ServerIP", "203.0.113.7");
    home_.Settings().WriteInteger("General", "ServerPort", 3389);
    test::WriteFile(home_ / "RunRdp.bat", "mstsc\r\n");
    service_.UpdateTimerTimer();  // the settings refresh reads ServerIP, not ServerPort
    std::size_t before = server_->Mails().size();

    service_.ServiceShutdown();
    service_.ServiceShutdown();

    // The ASSERT stops the test before the indexing below if fewer mails arrived.
    auto mails = server_->WaitForMails(before + 2);
    ASSERT_EQ(mails.size(), before + 2);
    EXPECT_EQ(mails[before].subject, "VelaArchive service shutdown. ClientName = Clinic One");
    EXPECT_EQ(mails[before].body,
              (std::vector<std::string>{
                  kStars, "* ERROR: Service shutdown by user or other application! *", kStars, "",
                  "", "VelaArchive version 3.00", "Error unknown. ClientName = Clinic One",
                  "If the server is running Remote Desktop, you can go to there directly, "
                  "running the attached .BAT file, that redirects you to the remote machine.",
                  "ServerName: Clinic One   Server IP: 203.0.113.7  Server Port: 0",
                  "Call Velacorp support team. Tel: 02/4470963."}));
    // Index 8 is the ServerName line in the body listed above.
    EXPECT_EQ(mails[before + 1].body[8],
              "ServerName: Clinic One   Server IP: 203.0.113.7  Server Port: 3389");
    EXPECT_FALSE(std::filesystem::exists(home_ / "RunRdp.bat"));
    // The shutdown report is no error report and writes no run-log lines.
    EXPECT_FALSE(service_.Mail().RunErrorFlag());
    EXPECT_TRUE(home_.LogMessages("LASTBACKUP.LOG").empty());
}

// Without OnTerminate neither handler mails, raises the run error flag or writes to
// LASTBACKUP.LOG.
TEST_F(TerminationHandlers, DestroyWithoutOnTerminateSendsNothingAndWritesNothing) {
    std::size_t before = server_->Mails().size();
    service_.ServiceDestroy();
    service_.ServiceShutdown();
    EXPECT_EQ(server_->Mails().size(), before);
    EXPECT_FALSE(service_.Mail().RunErrorFlag());
    EXPECT_TRUE(home_.LogMessages("LASTBACKUP.LOG").empty());
}

// Unlike shutdown, destroy with OnTerminate counts as an error report. It sets both flags and
// writes its banner as the second LASTBACKUP.LOG line.
TEST_F(TerminationHandlers, DestroyWithOnTerminateSetsTheRunErrorFlag) {
    home_.Settings().WriteBool("General", "OnTerminate", true);
    std::size_t before = server_->Mails().size();
    service_.ServiceDestroy();
    EXPECT_TRUE(service_.Mail().RunErrorFlag());
    EXPECT_TRUE(service_.Mail().MailDoneFlag());
    ASSERT_EQ(server_->WaitForMails(before + 1).size(), before + 1);
    EXPECT_EQ(home_.LogMessages("LASTBACKUP.LOG")[1],
              "* ERROR: Service terminated by user or other application! *");
}

// The mail settings the service holds from its start carry every report: Mailsender/TLS
// and Mailsender/CAFile too.
TEST(ServiceMail, TheTlsSettingsReadAtTheStartCarryTheReports) {
    // A private relay, not the suite's server, because this one requires StartTLS and hands out a
    // certificate that the CAFile setting points to.
    auto relay = test::SmtpServer::Start(test::SmtpSecurity::kStartTls);
    Installation home;
    home.Settings().WriteString("General", "ClientName", "Clinic One");
    home.UseMailServer(relay->Port(), relay->User(), relay->Password(), "admin@example.org");
    home.Settings().WriteString("Mailsender", "TLS", "starttls");
    home.Settings().WriteString("Mailsender", "CAFile", relay->Certificate().string());
    home.Settings().WriteBool("General", "OnTerminate", true);
    Paths paths{home.Home(), home / "VUpdates", "nbackup"};
    test::ManualClock clock;
    LogWindow window{clock};
    EventLoop loop;
    TVelaArchive service{paths, clock, window, loop};
    service.StartSequence();
    EXPECT_EQ(service.Held().mail_tls, "starttls");
    EXPECT_EQ(service.Held().mail_ca_file, relay->Certificate().string());
    service.ServiceShutdown();
    auto mails = relay->WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "VelaArchive service shutdown. ClientName = Clinic One");
}

}  // namespace
}  // namespace va
