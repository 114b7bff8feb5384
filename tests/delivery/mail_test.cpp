/*
 * Tests Mailer and its Report against local SMTP test servers. A report is begun, given a subject
 * and body lines, addressed and sent, and the outcome is written to a main log file and a log
 * window driven by a manual clock. The tests cover recipient parsing, subject encoding, header
 * injection, a fixed count of log lines on every failure, time limits and keeping reports apart
 * across threads. MailOverTls adds a STARTTLS relay and a TLS relay. It checks that each mode
 * reaches only the relay made for it, and a WireRecorder shows that under STARTTLS no login form
 * or report text crosses readable.
 */
#include "service/delivery/mail.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/net_wait.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/wire_recorder.h"

namespace va {
namespace {

using test::ReadFile;
using test::SmtpServer;

// One plain SMTP server serves the whole suite, so tests count mails from a snapshot taken before
// the call. Each test has its own directory, manual clock, main log and window, so the logs start
// empty and every timestamp comes from the clock.
class MailTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }

    SmtpSettings Good() const {
        return {"127.0.0.1", server_->Port(), server_->User(), server_->Password()};
    }
    std::string MainLog() { return ReadFile(dir_ / "varchive.log"); }

    static SmtpServer* server_;
    test::TempDir dir_;
    test::ManualClock clock_;
    // Declared after dir_ and clock_, which it uses, so those two members are already initialised.
    LogFile main_log_{dir_ / "varchive.log", clock_};
    LogWindow window_{clock_};
};

SmtpServer* MailTest::server_ = nullptr;

TEST_F(MailTest, AReportReachesEveryRecipientWithItsSubjectAndBody) {
    Mailer mailer(main_log_, window_);
    std::size_t before = server_->Mails().size();
    {
        // The report lives in a block that closes before MailDoneFlag is read.
        Mailer::Report report = mailer.Begin();
        // A subject that is not ASCII must arrive as a UTF-8 encoded word, as checked below.
        report.SetSubject("VelaArchive error during BACKUP on Clinic \xC3\xA9");
        report.MBody("first line");
        // An empty line and a line starting with a dot must arrive unchanged, despite SMTP's rules
        // for dot-leading lines.
        report.MBody("");
        report.MBody(".a line starting with a dot");
        // Text holding CRLF-separated lines is split into separate body lines.
        report.AddBodyText(
            "04.03.2026_3:05:09> BACKUP: one\r\n04.03.2026_3:05:09> BACKUP: two\r\n");
        // Spaces and a trailing comma around the addresses must yield exactly two envelope
        // recipients.
        report.InitMailMessage(" admin@example.org,  second@example.org ,", "varchive@localhost");
        report.SendMail(Good());
    }
    EXPECT_TRUE(mailer.MailDoneFlag());
    auto mails = server_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    const test::ReceivedMail& mail = mails.back();
    EXPECT_EQ(mail.envelope_to,
              (std::vector<std::string>{"admin@example.org", "second@example.org"}));
    EXPECT_EQ(mail.envelope_from, "varchive@localhost");
    EXPECT_EQ(mail.from, "\"<VCP backup>\" <varchive@localhost>");
    EXPECT_NE(mail.subject.find("=?UTF-8?B?"), std::string::npos);
    EXPECT_EQ(mail.body, (std::vector<std::string>{"first line", "", ".a line starting with a dot",
                                                   "04.03.2026_3:05:09> BACKUP: one",
                                                   "04.03.2026_3:05:09> BACKUP: two"}));
    // The main log gets one CRLF-terminated line per event, while the window writes the same time
    // with a space and ends the message with "!".
    EXPECT_EQ(MainLog(), "04.03.2026_3:05:09> MAILSENDER: Connection OK.\r\n");
    auto lines = window_.Lines();
    EXPECT_EQ(lines[lines.size() - 2], "04.03.2026 3:05:09 MAILSENDER: Connection OK!");
    EXPECT_EQ(lines.back(),
              "04.03.2026 3:05:09 SYSTEM: Mailsender sent error report MailMessage OK!");
}

// The CR and LF in the subject each become a space, which gives the two spaces in the expected
// subject, so no Bcc header is added and only the one address receives the mail.
TEST_F(MailTest, ASubjectWithAsciiOnlyIsSentAsItIs) {
    Mailer mailer(main_log_, window_);
    std::size_t before = server_->Mails().size();
    Mailer::Report report = mailer.Begin();
    report.SetSubject("Successful backup procedure:Clinic\r\nBcc: evil@example.org");
    report.InitMailMessage("admin@example.org", "varchive@localhost");
    report.SendMail(Good());
    auto mails = server_->WaitForMails(before + 1);
    ASSERT_EQ(mails.size(), before + 1);
    EXPECT_EQ(mails.back().subject, "Successful backup procedure:Clinic  Bcc: evil@example.org");
    EXPECT_EQ(mails.back().envelope_to, std::vector<std::string>{"admin@example.org"});
}

// Every failure gives two lines for the connection and two for the send, and the mail
// is lost without a retry.
TEST_F(MailTest, FailuresAreLoggedAndNeverHang) {
    int closed_port = test::FreeLoopbackPort();
    test::SilentServer silent;  // accepts connections, never answers
    int silent_port = silent.Port();

    struct Case {
        const char* name;
        SmtpSettings settings;
        const char* destination;
        bool connects;
    } cases[] = {
        {"wrong password",
         {"127.0.0.1", server_->Port(), server_->User(), "wrong"},
         "admin@example.org",
         false},
        {"closed port", {"127.0.0.1", closed_port, "u", "Secret-Pw-1"}, "admin@example.org", false},
        {"silent server",
         {"127.0.0.1", silent_port, "u", "Secret-Pw-2"},
         "admin@example.org",
         false},
        {"no recipient", Good(), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        LogFile log(dir / "varchive.log", clock_);
        LogWindow window(clock_);
        Mailer mailer(log, window,
                      SmtpTimeouts{std::chrono::seconds(2), std::chrono::seconds(2),
                                   std::chrono::seconds(5)});
        std::size_t before = server_->Mails().size();
        auto start = std::chrono::steady_clock::now();
        {
            Mailer::Report report = mailer.Begin();
            report.SetSubject("s");
            report.InitMailMessage(c.destination, "varchive@localhost");
            report.SendMail(c.settings);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_TRUE(mailer.MailDoneFlag());
        std::string log_text = ReadFile(dir / "varchive.log");
        EXPECT_EQ(log_text.find(c.settings.password), std::string::npos);
        auto window_lines = window.Lines();
        // The third and fourth window lines hold the connection result and the send result.
        ASSERT_EQ(window_lines.size(), 4u);
        if (c.connects) {
            EXPECT_NE(log_text.find("> MAILSENDER: Connection OK.\r\n"), std::string::npos);
            EXPECT_EQ(window_lines[2], "04.03.2026 3:05:09 MAILSENDER: Connection OK!");
        } else {
            EXPECT_NE(log_text.find("> MAILSENDER: Error during connection: "), std::string::npos);
            EXPECT_EQ(
                window_lines[2].find("04.03.2026 3:05:09 MAILSENDER: Error during connection: "),
                0u);
        }
        EXPECT_NE(log_text.find("> MAILSENDER: Error during SENDMAIL: "), std::string::npos);
        // The window writes "MAILsender" in this mixed case for the send error.
        EXPECT_EQ(window_lines[3].find("04.03.2026 3:05:09 MAILsender: "), 0u);
        // Two newline characters mean exactly two log lines: one for the connection and one for
        // the send.
        EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 2);
        EXPECT_EQ(server_->Mails().size(), before);
    }
}

// With 3 s reply time-outs a silent server must cost under 5.5 s, which rules out a second wait
// for the send. With default time-outs, a deadline 2 s away must cut the first send under 4.5 s.
// Once the deadline has passed, the next send returns in under 0.5 s with a "no time left" line.
// Three sends of two lines each give the six lines counted at the end.
TEST_F(MailTest, ASilentServerIsTriedOnceAndADeadlineCutsTheWaitShort) {
    test::SilentServer silent;  // accepts connections, never answers
    const SmtpSettings settings{"127.0.0.1", silent.Port(), "u", "p"};
    auto send = [&](Mailer& mailer) {
        auto start = std::chrono::steady_clock::now();
        Mailer::Report report = mailer.Begin();
        report.SetSubject("s");
        report.InitMailMessage("admin@example.org", "varchive@localhost");
        report.SendMail(settings);
        return std::chrono::steady_clock::now() - start;
    };
    test::TempDir dir;
    LogFile log(dir / "varchive.log", clock_);
    LogWindow window(clock_);
    {
        // A reply time-out of 3 s: one try, not a second one for the send.
        Mailer mailer(log, window,
                      SmtpTimeouts{std::chrono::seconds(3), std::chrono::seconds(3),
                                   std::chrono::seconds(60)});
        EXPECT_LT(send(mailer), std::chrono::milliseconds(5500));
    }
    {
        // Long time-outs, but the service stops in 2 s.
        Mailer mailer(log, window);
        mailer.LimitSendingUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        EXPECT_LT(send(mailer), std::chrono::milliseconds(4500));
        EXPECT_LT(send(mailer), std::chrono::milliseconds(500));  // no time left at all
    }
    std::string text = ReadFile(dir / "varchive.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // two lines a mail
    EXPECT_NE(text.find("no time left before the service stops"), std::string::npos);
}

// Two threads each send three reports of 20 lines, tagged with the thread's name, through one
// Mailer. Every received mail must hold only lines carrying its own subject's tag. This shows that
// lines added to one report never land in another.
TEST_F(MailTest, ReportsFromTwoThreadsNeverMix) {
    Mailer mailer(main_log_, window_);
    std::size_t before = server_->Mails().size();
    auto send = [&](const std::string& tag) {
        for (int i = 0; i < 3; ++i) {
            Mailer::Report report = mailer.Begin();
            report.SetSubject(tag);
            for (int line = 0; line < 20; ++line) report.MBody(tag + std::to_string(line));
            report.InitMailMessage("admin@example.org", "varchive@localhost");
            report.SendMail(Good());
        }
    };
    std::thread main_thread(send, "main");
    std::thread service_thread(send, "service");
    main_thread.join();
    service_thread.join();
    auto mails = server_->WaitForMails(before + 6);
    ASSERT_EQ(mails.size(), before + 6);
    for (std::size_t m = before; m < mails.size(); ++m) {
        ASSERT_EQ(mails[m].body.size(), 20u);
        for (int line = 0; line < 20; ++line) {
            EXPECT_EQ(mails[m].body[std::size_t(line)], mails[m].subject + std::to_string(line));
        }
    }
}

// Relays that require STARTTLS before the login, and that speak TLS from the first byte.
class MailOverTls : public MailTest {
  protected:
    // The two TLS relays are started after the plain one and deleted before it.
    static void SetUpTestSuite() {
        MailTest::SetUpTestSuite();
        starttls_ = SmtpServer::Start(test::SmtpSecurity::kStartTls).release();
        tls_ = SmtpServer::Start(test::SmtpSecurity::kTls).release();
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete starttls_;
        MailTest::TearDownTestSuite();
    }
    // A port of 0 means the server's own port; any other value is usually a recorder's port. An
    // empty CA file leaves verification to the system's certificate store, as the cases below
    // show.
    static SmtpSettings To(const SmtpServer& server, const std::string& tls,
                           const std::string& ca_file, int port = 0) {
        SmtpSettings s{"127.0.0.1", port ? port : server.Port(), server.User(), server.Password()};
        s.tls = tls;
        s.ca_file = ca_file;
        return s;
    }
    // Sends one report; the main log's text.
    std::string Send(const SmtpSettings& settings, const std::string& subject) {
        // A fresh directory, log and window per call make the returned text hold only this send's
        // lines.
        test::TempDir dir;
        LogFile log(dir / "varchive.log", clock_);
        LogWindow window(clock_);
        Mailer mailer(log, window,
                      SmtpTimeouts{std::chrono::seconds(5), std::chrono::seconds(5),
                                   std::chrono::seconds(10)});
        {
            Mailer::Report report = mailer.Begin();
            report.SetSubject(subject);
            report.MBody("the run's log");
            report.InitMailMessage("admin@example.org", "varchive@localhost");
            report.SendMail(settings);
        }
        return ReadFile(dir / "varchive.log");
    }

    static SmtpServer* starttls_;
    static SmtpServer* tls_;
};

SmtpServer* MailOverTls::starttls_ = nullptr;
SmtpServer* MailOverTls::tls_ = nullptr;

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a NUL, and
// returns the length without the NUL. For 5 bytes that is 4 * ((5 + 2) / 3) = 8 characters in a
// 9-byte buffer, which is then cut to 8.
std::string Base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    out.resize(std::size_t(n));
    return out;
}

// Each mode reaches the relay made for it and no other; a failure is the mail's error line
// in curl's words (and the relay's, when it refused), and never holds the password.
TEST_F(MailOverTls, EachModeSendsWhereItMayAndSaysWhyNotWhereItMayNot) {
    test::TempDir dir;
    // A file that holds text but no certificate, for the case of a CA file that cannot be read as
    // certificates.
    const std::string junk = (dir / "junk.pem").string();
    test::WriteFile(junk, "no certificate here\n");
    const std::string starttls_ca = starttls_->Certificate().string();
    const std::string tls_ca = tls_->Certificate().string();
    struct Case {
        const char* name;
        SmtpServer* server;
        SmtpSettings settings;
        std::vector<std::string> says;  // in the error line; nothing: the mail arrives
    } cases[] = {
        {"starttls to a relay that requires it",
         starttls_,
         To(*starttls_, "starttls", starttls_ca),
         {}},
        {"the word in any letter case", starttls_, To(*starttls_, "StartTLS", starttls_ca), {}},
        {"tls to a relay of TLS from the first byte", tls_, To(*tls_, "tls", tls_ca), {}},
        {"none to a relay that requires STARTTLS",
         starttls_,
         To(*starttls_, "none", ""),
         {"530", "Must issue a STARTTLS command first"}},
        {"starttls to a relay that offers no STARTTLS",
         server_,
         To(*server_, "starttls", starttls_ca),
         {"the mail server does not offer STARTTLS (Mailsender/TLS is starttls; nothing was "
          "sent in clear): STARTTLS not supported"}},
        {"starttls with the system's store only",
         starttls_,
         To(*starttls_, "starttls", ""),
         {"the mail server's certificate does not verify against the system's certificate "
          "store: SSL certificate problem"}},
        {"tls with the system's store only",
         tls_,
         To(*tls_, "tls", ""),
         {"the mail server's certificate does not verify against the system's certificate "
          "store: SSL certificate problem"}},
        {"a CA file of another server",
         starttls_,
         To(*starttls_, "starttls", tls_ca),
         {"does not verify against Mailsender/CAFile " + tls_ca + ": SSL certificate problem"}},
        {"a CA file without certificates",
         tls_,
         To(*tls_, "tls", junk),
         {"Mailsender/CAFile " + junk + " cannot be read as certificates: "}},
        {"tls to a relay that greets in clear",
         starttls_,
         To(*starttls_, "tls", starttls_ca),
         {"the TLS handshake with the mail server failed: "}},
        {"a word that is no mode",
         starttls_,
         To(*starttls_, "ssl", starttls_ca),
         {"Mailsender/TLS is \"ssl\", which is none of none, starttls and tls: nothing is "
          "sent"}},
    };
    // Numbering the subjects tells each case's mail apart on the shared relays.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = "report " + std::to_string(++n);
        const std::size_t before = c.server->Mails().size();
        const std::string log = Send(c.settings, subject);
        // No case, successful or not, may write the password to the log.
        EXPECT_EQ(log.find(c.settings.password), std::string::npos) << log;
        if (c.says.empty()) {
            auto mails = c.server->WaitForMails(before + 1);
            ASSERT_EQ(mails.size(), before + 1) << log;
            EXPECT_EQ(mails.back().subject, subject);
            EXPECT_EQ(mails.back().body, std::vector<std::string>{"the run's log"});
            EXPECT_EQ(log, "04.03.2026_3:05:09> MAILSENDER: Connection OK.\r\n");
            continue;
        }
        // The expected words are searched for from the start of the send error line on, not in the
        // connection line before it.
        const std::size_t line = log.find("> MAILSENDER: Error during SENDMAIL: ");
        ASSERT_NE(line, std::string::npos) << log;
        for (const std::string& words : c.says) {
            EXPECT_NE(log.find(words, line), std::string::npos) << words << "\n" << log;
        }
        // In every failure case the relay received no mail.
        EXPECT_EQ(c.server->Mails().size(), before);
    }
}

// Under STARTTLS the wire shows the STARTTLS in clear and then nothing readable: neither
// the password nor its AUTH PLAIN or AUTH LOGIN form, nor the report.
TEST_F(MailOverTls, UnderStartTlsThePasswordAndTheReportNeverCrossInClear) {
    // The password in clear, its AUTH PLAIN form (base64 of NUL, user, NUL, password) and its AUTH
    // LOGIN form (base64 of the password alone).
    const std::string& password = starttls_->Password();
    const std::vector<std::string> login_forms = {
        password, Base64(std::string(1, '\0') + starttls_->User() + '\0' + password),
        Base64(password)};
    auto in_clear = [&](const std::string& wire) {
        return std::any_of(login_forms.begin(), login_forms.end(),
                           [&](const std::string& f) { return wire.find(f) != std::string::npos; });
    };
    // The recorder sees the login when it crosses in clear.
    {
        // A control run in clear: the recorder must find a login form and the report, which gives
        // the later absence checks their meaning.
        test::WireRecorder wire(server_->Port());
        const std::size_t before = server_->Mails().size();
        Send(To(*server_, "none", "", wire.Port()), "report in clear");
        ASSERT_EQ(server_->WaitForMails(before + 1).size(), before + 1);
        EXPECT_TRUE(in_clear(wire.Sent())) << wire.Sent();
        EXPECT_NE(wire.Sent().find("report in clear"), std::string::npos);
    }
    test::WireRecorder wire(starttls_->Port());
    const std::size_t before = starttls_->Mails().size();
    const std::string log =
        Send(To(*starttls_, "starttls", starttls_->Certificate().string(), wire.Port()),
             "report under TLS");
    ASSERT_EQ(starttls_->WaitForMails(before + 1).size(), before + 1) << log;
    const std::string sent = wire.Sent();
    // The STARTTLS request itself must cross in clear. After it nothing may be readable, including
    // any AUTH command, since the whole login follows the handshake.
    EXPECT_NE(sent.find("STARTTLS\r\n"), std::string::npos) << sent;
    EXPECT_FALSE(in_clear(sent)) << sent;
    EXPECT_EQ(sent.find("AUTH"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("report under TLS"), std::string::npos) << sent;
}

}  // namespace
}  // namespace va
