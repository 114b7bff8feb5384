// The console's tools against real servers: the test mail through the SMTP test server,
// the NBackup base files and the chain restore with the real nbackup and Firebird server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "console_support.h"
#include "firebird/database.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/net_wait.h"
#include "support/smtp_server.h"

namespace va {
namespace {

// The silent server accepts the connection but never answers, so only the console's own time bound
// can end the test mail; the 22 s limit leaves room above the 15 s bound for the window to open
// and the boxes to be recorded.
TEST(ConsoleTools, ASilentMailServerEndsTheWholeTestMailWithinItsBound) {
    test::SilentServer silent;  // accepts connections, never answers
    test::ConsoleHarness h;
    Config& c = h.home.Settings();
    c.WriteBool("Mailsender", "Active", true);
    c.WriteString("Mailsender", "Host", "127.0.0.1");
    c.WriteInteger("Mailsender", "Port", silent.Port());
    c.WriteString("Mailsender", "DestinationMail", "admin@example.org");
    console::TForm1& w = h.Open();
    const auto started = std::chrono::steady_clock::now();
    w.SpeedButton1Click();
    // The bound is 15 s for the connection and the mail together (once 30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(22));
    // Exactly two boxes are expected: the connection's error and then the note that no mail
    // followed, with no success box in between.
    ASSERT_EQ(h.dialogs.messages.size(), 2u);
    EXPECT_TRUE(h.dialogs.messages[0].starts_with("Error: ")) << h.dialogs.messages[0];
    EXPECT_TRUE(h.dialogs.messages[1].starts_with("Error: ")) << h.dialogs.messages[1];
    // What timed out is said, not a service's stop.
    EXPECT_EQ(h.dialogs.messages[0], "Error: the mail server did not answer within 15 s.");
    EXPECT_EQ(h.dialogs.messages[1], "Error: no test mail was sent, as the connection failed.");
}

// The server's own time for the mail must start after the connect box is clicked away; otherwise
// the 17 s wait below would use it up and the send would fail.
TEST(ConsoleTools, TheServerHasItsWholeTimeForTheMailHoweverLongTheConnectBoxWaits) {
    auto smtp = test::SmtpServer::Start();
    test::ConsoleHarness h;
    // "Клиника Едно" as the consoles of the first installations wrote it.
    h.home.Settings().WriteString("General", "ClientName",
                                  "\xca\xeb\xe8\xed\xe8\xea\xe0 \xc5\xe4\xed\xee");
    // UseMailServer writes host, port, user, password and destination in one go, so only the
    // Active switch is set by hand.
    h.home.UseMailServer(smtp->Port(), smtp->User(), smtp->Password(), "admin@example.org");
    h.home.Settings().WriteBool("Mailsender", "Active", true);
    console::TForm1& w = h.Open();
    // The administrator reads the box for longer than the server's bound before clicking OK.
    h.dialogs.on_message = [](const std::string& text) {
        // Only the connect box is held open; the send box returns at once, so the sleep falls
        // between the two steps.
        if (text == "Test.CONNECT passed OK.")
            std::this_thread::sleep_for(std::chrono::seconds(17));
    };
    w.SpeedButton1Click();
    EXPECT_EQ(h.dialogs.messages,
              (std::vector<std::string>{"Test.CONNECT passed OK.", "Test.SENDMAIL passed OK."}));
    // WaitForMails returns the mails the server has taken so far, waiting until the given count
    // arrives or its time runs out.
    auto mails = smtp->WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    // The client's name in its own letters.
    const QByteArray subject =
        QString::fromUtf8("VelaArchive TESTMAIL from client Клиника Едно").toUtf8().toBase64();
    // A subject with non-ASCII letters is sent as an RFC 2047 encoded word, UTF-8 text in base64
    // between "=?UTF-8?B?" and "?=", so the name read from the settings must come out as UTF-8.
    EXPECT_EQ(mails[0].subject, "=?UTF-8?B?" + subject.toStdString() + "?=");
}

TEST(ConsoleTools, TheTestMailArrivesAsTheAdministratorWasPromised) {
    auto smtp = test::SmtpServer::Start();
    test::ConsoleHarness h;
    Config& c = h.home.Settings();
    c.WriteBool("Mailsender", "Active", true);
    c.WriteString("Mailsender", "Host", "127.0.0.1");
    c.WriteInteger("Mailsender", "Port", smtp->Port());
    c.WriteString("Mailsender", "Username", smtp->User());
    c.WriteScrambled("Mailsender", "Password", smtp->Password());
    // The two addresses are split at the comma and sent as two envelope recipients, while the
    // server sees a single mail.
    c.WriteString("Mailsender", "DestinationMail", "admin@example.org, boss@example.org");
    c.WriteString("General", "ServerIP", "203.0.113.7");
    c.WriteInteger("General", "ServerPort", 8080);
    console::TForm1& w = h.Open();
    w.SpeedButton1Click();
    EXPECT_EQ(h.dialogs.messages,
              (std::vector<std::string>{"Test.CONNECT passed OK.", "Test.SENDMAIL passed OK."}));
    // Plain messages carry the caption "Varchive", unlike error boxes, which RecordingDialogs
    // records under "VSetup".
    EXPECT_EQ(h.dialogs.captions, (std::vector<std::string>{"Varchive", "Varchive"}));
    auto mails = smtp->WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "VelaArchive TESTMAIL from client Clinic One");
    EXPECT_EQ(mails[0].from, "\"<VCP backup>\" <varchive@localhost>");
    EXPECT_EQ(mails[0].envelope_to,
              (std::vector<std::string>{"admin@example.org", "boss@example.org"}));
    EXPECT_EQ(mails[0].body,
              (std::vector<std::string>{
                  "", "This e-mail was sent by VSetup program, VelaArchive settings utility,",
                  "ServerIP: 203.0.113.7   ServerPort: 8080"}));

    // A server nobody answers on: the connection's error, then that no mail was sent.
    h.dialogs.messages.clear();
    // The port field on the page is changed rather than the settings file, so the test mail is
    // expected to use what the page shows; a free loopback port has no listener, so the connect
    // fails at once.
    w.mportedit->setText(QString::number(test::FreeLoopbackPort()));
    w.SpeedButton1Click();
    ASSERT_EQ(h.dialogs.messages.size(), 2u);
    EXPECT_TRUE(h.dialogs.messages[0].starts_with("Error: ")) << h.dialogs.messages[0];
    EXPECT_TRUE(h.dialogs.messages[1].starts_with("Error: ")) << h.dialogs.messages[1];
    // The password never reaches a message.
    for (const auto& m : h.dialogs.messages) {
        EXPECT_EQ(m.find(smtp->Password()), std::string::npos);
    }
}

// The test mail takes the page's TLS and CA file: it arrives at a relay that requires
// STARTTLS only under STARTTLS with the relay's certificate trusted, and says why not else.
TEST(ConsoleTools, TheTestMailGoesUnderTheTlsThePageChose) {
    // The relay accepts a MAIL command only after STARTTLS, so each case below shows whether the
    // page's TLS choice and CA file were really used.
    auto relay = test::SmtpServer::Start(test::SmtpSecurity::kStartTls);
    test::ConsoleHarness h;
    h.home.UseMailServer(relay->Port(), relay->User(), relay->Password(), "admin@example.org");
    console::TForm1& w = h.Open();
    const QString ca = QString::fromStdString(relay->Certificate().string());
    struct Case {
        const char* tls;  // the item shown
        QString ca_file;
        std::vector<std::string> says;  // each message starts so
    } cases[] = {
        {"STARTTLS", ca, {"Test.CONNECT passed OK.", "Test.SENDMAIL passed OK."}},
        {"STARTTLS",
         "",
         {"Error: the mail server's certificate does not verify against the system's "
          "certificate store: SSL certificate problem: ",
          "Error: no test mail was sent, as the connection failed."}},
        {"none",
         ca,
         {"Test.CONNECT passed OK.",
          "Error: MAIL failed: 530 (the server said: 530 Must issue a STARTTLS command first)"}},
    };
    // The relay keeps every mail it has taken, so the expected total grows over the cases: after
    // the first case it is 1 and stays 1.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tls) + " " + c.ca_file.toStdString());
        h.dialogs.messages.clear();
        w.ComboBoxMailTls->setCurrentText(c.tls);
        w.mcafileedit->setText(c.ca_file);
        w.SpeedButton1Click();
        ASSERT_EQ(h.dialogs.messages.size(), c.says.size());
        for (std::size_t i = 0; i < c.says.size(); ++i) {
            EXPECT_TRUE(h.dialogs.messages[i].starts_with(c.says[i])) << h.dialogs.messages[i];
            EXPECT_EQ(h.dialogs.messages[i].find(relay->Password()), std::string::npos);
        }
        // Only a case whose last message is the SENDMAIL success adds a mail to the running total.
        if (c.says.back() == "Test.SENDMAIL passed OK.") ++sent;
        // A case that sends waits up to 20 s for the mail; the other cases wait only 1 s, just
        // long enough to show that no extra mail came.
        EXPECT_EQ(relay->WaitForMails(sent, std::chrono::seconds(sent ? 20 : 1)).size(), sent);
    }
}

class NBackupTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // The Firebird server is shared by every test, so each test gets its own data and NBackup
        // folders, which the server's account may write.
        data_ = firebird_.MakeWritableDir("console");
        nb_ = firebird_.MakeWritableDir("console-nb");
        database_ = data_ / "CLINIC.FDB";
        firebird_.CreateDatabase(database_,
                                 "create table t (id integer);\ninsert into t values (1);");
        Config& c = h_.home.Settings();
        c.WriteString("Datas", "DataPath01", database_.string());
        c.WriteString("Firebird", "Server", firebird_.Host());
        c.WriteString("Firebird", "Username", "SYSDBA");
        c.WriteScrambled("Firebird", "Password", firebird_.Password());
        c.WriteString("NBACKUP", "NBPath", nb_.string());
        // The counters are stored one below the numbers the next base files take: 4, 11 and 41
        // give NB_5, NB_5_12 and NB_5_12_42.
        c.WriteInteger("NBACKUP", "MCount", 4);
        c.WriteInteger("NBACKUP", "WCount", 11);
        c.WriteInteger("NBACKUP", "DCount", 41);
    }
    test::FirebirdServer& firebird_ = test::SharedFirebirdServer();
    test::ConsoleHarness h_;
    std::filesystem::path data_, nb_, database_;
};

TEST_F(NBackupTools, BaseFilesAreMadeAndTheChainRestoresToADatabaseThatOpens) {
    console::TForm1& w = h_.Open();
    w.BitBtnCreateBaseBackupsClick();
    // The run is preceded by one confirmation question, which RecordingDialogs answers yes by
    // default.
    EXPECT_EQ(h_.dialogs.questions,
              (std::vector<std::string>{"Create base(monthly,weekly,daily) Nbackup files ?"}));
    for (const char* name : {"NB_5.nbk", "NB_5_12.nbk", "NB_5_12_42.nbk"}) {
        EXPECT_TRUE(std::filesystem::exists(nb_ / name)) << name;
    }
    Config& c = h_.home.Settings();
    // After a successful run each counter holds the number used in its file name: 4 becomes 5, 11
    // becomes 12 and 41 becomes 42.
    EXPECT_EQ(c.ReadInteger("NBACKUP", "MCount", 0), 5);
    EXPECT_EQ(c.ReadInteger("NBACKUP", "WCount", 0), 12);
    EXPECT_EQ(c.ReadInteger("NBACKUP", "DCount", 0), 42);
    EXPECT_TRUE(w.BitBtnCreateBaseBackups->isEnabled());
    // The progress label is cleared again once the run has ended.
    EXPECT_TRUE(w.LabCreate->text().isEmpty());
    // Success is said, with the files.
    EXPECT_EQ(
        h_.dialogs.messages,
        (std::vector<std::string>{
            "The base NBackup files were created: " + (nb_ / "NB_5.nbk").string() + ", " +
            (nb_ / "NB_5_12.nbk").string() + ", " + (nb_ / "NB_5_12_42.nbk").string() + "."}));
    EXPECT_TRUE(h_.dialogs.errors.empty());
    // The console log has the runs, never the password.
    const std::string log = test::ReadFile(h_.home / "vsetup.log");
    EXPECT_NE(log.find("NB_5_12_42.nbk"), std::string::npos);
    // The Firebird password is written into the settings in scrambled form and must not appear in
    // the console log.
    EXPECT_EQ(log.find(firebird_.Password()), std::string::npos);

    // The chain, lowest level first, restores into a new database.
    const auto restored = data_ / "RESTORED.FDB";
    // Only the daily file is chosen; the console works out its monthly and weekly parents from the
    // name.
    w.EditBackup->setText(QString::fromStdString((nb_ / "NB_5_12_42.nbk").string()));
    w.EditRest->setText(QString::fromStdString(restored.string()));
    w.BitBtnRestoreClick();
    EXPECT_EQ(h_.dialogs.messages.back(), "Restore completed successfully.");
    // The nbackup arguments list the target and then the chain from the monthly level down, each
    // with a space around it.
    EXPECT_EQ(w.RestoreParameters().toStdString(),
              " -R " + restored.string() + " " + (nb_ / "NB_5.nbk").string() + " " +
                  (nb_ / "NB_5_12.nbk").string() + " " + (nb_ / "NB_5_12_42.nbk").string() + " ");
    // The console gave it to the server's user: it opens without help.
    struct stat restored_owner {
    }, data_owner{};
    ASSERT_EQ(::stat(restored.c_str(), &restored_owner), 0);
    ASSERT_EQ(::stat(database_.c_str(), &data_owner), 0);
    // The restored file must have the same owner as the database the server created, or the server
    // could not open it.
    EXPECT_EQ(restored_owner.st_uid, data_owner.st_uid);
    fb::Attachment db =
        fb::Attachment::Connect(firebird_.Dsn(restored), {"SYSDBA", firebird_.Password(), ""});
    fb::Transaction tra = db.StartTransaction();
    // The restore must contain the single row inserted in SetUp.
    EXPECT_EQ(db.Query(tra, "select count(*) as n from t")[0].Text("N"), "1");

    // The console log tells the backups made from the restore.
    const std::vector<std::string> lines = h_.home.LogMessages("vsetup.log");
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const char* name : {"NB_5.nbk", "NB_5_12.nbk", "NB_5_12_42.nbk"}) {
        EXPECT_TRUE(has("Creating new NBackup:" + (nb_ / name).string())) << name;
        EXPECT_TRUE(has("NBackup created:" + (nb_ / name).string() + ";Exit code:0")) << name;
    }
    EXPECT_TRUE(has("Restoring NBackup:" + restored.string()));
    EXPECT_TRUE(has("NBackup restored:" + restored.string() + ";Exit code:0"));
    // The restore's own nbackup run is logged only as a restore, never as a backup creation.
    EXPECT_FALSE(has("Creating new NBackup:" + restored.string()));
    EXPECT_FALSE(has("NBackup created:" + restored.string() + ";Exit code:0"));
}

TEST_F(NBackupTools, TheWindowStaysWhileARunGoesOnAndShowsItsResult) {
    console::TForm1& w = h_.Open();
    // The administrator closes the window while the base files are made.
    QTimer::singleShot(0, &w, [&w] { w.close(); });
    w.BitBtnCreateBaseBackupsClick();
    ASSERT_GE(h_.dialogs.messages.size(), 2u);
    EXPECT_EQ(h_.dialogs.messages[0],
              "An NBackup run is in progress; close VSetup when it has ended and shown its "
              "result.");
    EXPECT_TRUE(h_.dialogs.messages.back().starts_with("The base NBackup files were created: "))
        << h_.dialogs.messages.back();
    EXPECT_TRUE(w.isVisible());
    // QWidget::close returns true when the close is accepted, so the block is gone once the run
    // has ended.
    EXPECT_TRUE(w.close());  // afterwards it closes as ever
}

TEST_F(NBackupTools, BaseFilesThatCannotBeMadeAreSaidWithTheToolsWordsAndNotCounted) {
    Config& c = h_.home.Settings();
    // The NBackup folder does not exist, so nbackup fails on the monthly file and the run stops
    // there.
    c.WriteString("NBACKUP", "NBPath", (nb_ / "missing").string());
    console::TForm1& w = h_.Open();
    w.BitBtnCreateBaseBackupsClick();
    ASSERT_EQ(h_.dialogs.messages.size(), 1u);
    const std::string& said = h_.dialogs.messages[0];
    EXPECT_TRUE(said.starts_with("Unable to create the monthly NBackup file: ")) << said;
    EXPECT_NE(said.find("(exit code "), std::string::npos) << said;
    // The extra 16 characters beyond the prefix demand more than an exit code, so the tool's own
    // error text must be part of the message.
    EXPECT_GT(said.size(), std::string("Unable to create the monthly NBackup file: ").size() + 16)
        << said;  // the tool's own words, not only its number
    // A failed run leaves all three counters at the values SetUp wrote.
    EXPECT_EQ(c.ReadInteger("NBACKUP", "MCount", 0), 4);
    EXPECT_EQ(c.ReadInteger("NBACKUP", "WCount", 0), 11);
    EXPECT_EQ(c.ReadInteger("NBACKUP", "DCount", 0), 41);
    EXPECT_TRUE(w.BitBtnCreateBaseBackups->isEnabled());
}

TEST_F(NBackupTools, AChainWithAGapOrAFailedRestoreLeavesNothingBehind) {
    console::TForm1& w = h_.Open();
    w.BitBtnCreateBaseBackupsClick();
    const auto restored = data_ / "RESTORED.FDB";
    // The weekly level is missing: nothing runs.
    std::filesystem::rename(nb_ / "NB_5_12.nbk", nb_ / "NB_5_12.moved");
    w.EditBackup->setText(QString::fromStdString((nb_ / "NB_5_12_42.nbk").string()));
    w.EditRest->setText(QString::fromStdString(restored.string()));
    w.BitBtnRestoreClick();
    EXPECT_EQ(h_.dialogs.messages.back(),
              "The chain lacks " + (nb_ / "NB_5_12.nbk").string() + ": nothing was restored.");
    // A gap is found before nbackup runs, so no target file is created.
    EXPECT_FALSE(std::filesystem::exists(restored));
    // A level that is no backup: the tool fails, and what it made goes.
    test::WriteFile(nb_ / "NB_5_12.nbk", "not a backup");
    w.BitBtnRestoreClick();
    EXPECT_TRUE(h_.dialogs.messages.back().starts_with("Error! Unable to restore NBackup"))
        << h_.dialogs.messages.back();
    EXPECT_FALSE(std::filesystem::exists(restored));
    // The last log line of the failure names the target and the run that failed.
    const std::string failed = h_.home.LogMessages("vsetup.log").back();
    EXPECT_TRUE(failed.starts_with("UNABLE to restore NBackup:" + restored.string() + ".Run:"))
        << failed;
    // With the chain whole again, the same name is taken.
    std::filesystem::remove(nb_ / "NB_5_12.nbk");
    std::filesystem::rename(nb_ / "NB_5_12.moved", nb_ / "NB_5_12.nbk");
    w.BitBtnRestoreClick();
    // The failed run removed its partial target, so the same target name is free again.
    EXPECT_EQ(h_.dialogs.messages.back(), "Restore completed successfully.");
}

TEST_F(NBackupTools, TheChainOfALostDatabaseIsGivenToTheServerAndNeverRemoved) {
    console::TForm1& w = h_.Open();
    w.BitBtnCreateBaseBackupsClick();
    // Db 1 is the database that was lost: the server's own account gets the restore.
    std::filesystem::rename(database_, data_ / "CLINIC.lost");
    const auto restored = data_ / "CLINIC.FDB";
    w.EditBackup->setText(QString::fromStdString((nb_ / "NB_5_12_42.nbk").string()));
    w.EditRest->setText(QString::fromStdString(restored.string()));
    w.BitBtnRestoreClick();
    EXPECT_EQ(h_.dialogs.messages.back(), "Restore completed successfully.");
    {
        fb::Attachment db =
            fb::Attachment::Connect(firebird_.Dsn(restored), {"SYSDBA", firebird_.Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        EXPECT_EQ(db.Query(tra, "select count(*) as n from t")[0].Text("N"), "1");
    }

    // A folder the server may not enter: what nbackup made stays, and the words say what
    // to change.
    const auto closed = data_ / "closed";
    std::filesystem::create_directory(closed);
    // The folder is given to uid 0 and mode 0700, so only that account may enter it; the assertion
    // needs the test to run with the right to chown.
    ASSERT_EQ(::chown(closed.c_str(), 0, 0), 0);
    std::filesystem::permissions(closed, std::filesystem::perms(0700));
    w.EditRest->setText(QString::fromStdString((closed / "CLINIC.FDB").string()));
    h_.dialogs.errors.clear();
    w.BitBtnRestoreClick();
    ASSERT_EQ(h_.dialogs.errors.size(), 1u);
    const std::string& said = h_.dialogs.errors[0];
    EXPECT_TRUE(said.starts_with("The restored database " + (closed / "CLINIC.FDB").string() +
                                 " is kept, but it does not open through the server: "))
        << said;
    EXPECT_NE(said.find("chmod o+x " + closed.string()), std::string::npos) << said;
    // The file nbackup wrote is kept, even though the server cannot open it.
    EXPECT_TRUE(std::filesystem::exists(closed / "CLINIC.FDB"));
}

TEST_F(NBackupTools, ARestoreIsRefusedBeforeAnythingRuns) {
    console::TForm1& w = h_.Open();
    struct Case {
        const char* what;
        std::string backup, target, message;
    } cases[] = {
        {"existing target", (nb_ / "NB_1.nbk").string(), database_.string(),
         "Destination file already exists, please use different name."},
        {"not a chain file", (nb_ / "backup.nbk").string(), (data_ / "NEW.FDB").string(),
         "Invalid file name:" + (nb_ / "backup.nbk").string()},
        {"nothing chosen", "", (data_ / "NEW.FDB").string(), "Backup or GDB file not selected!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h_.dialogs.messages.clear();
        w.EditBackup->setText(QString::fromStdString(c.backup));
        w.EditRest->setText(QString::fromStdString(c.target));
        w.BitBtnRestoreClick();
        ASSERT_FALSE(h_.dialogs.messages.empty());
        EXPECT_EQ(h_.dialogs.messages.front(), c.message);
        EXPECT_TRUE(w.BitBtnRestore->isEnabled());
    }
    // None of the refused cases created the new database.
    EXPECT_FALSE(std::filesystem::exists(data_ / "NEW.FDB"));
    // The candidates of a two-digit first number.
    test::WriteFile(nb_ / "NB_12.nbk", "");
    test::WriteFile(nb_ / "NB_12_3.nbk", "");
    h_.dialogs.messages.clear();
    w.MakeNBRestore(QString::fromStdString((nb_ / "NB_12_3.nbk").string()),
                    QString::fromStdString((data_ / "NEW.FDB").string()));
    EXPECT_EQ(w.RestoreParameters().toStdString(), " -R " + (data_ / "NEW.FDB").string() + " " +
                                                       (nb_ / "NB_12.nbk").string() + " " +
                                                       (nb_ / "NB_12_3.nbk").string() + " ");
}

}  // namespace
}  // namespace va
