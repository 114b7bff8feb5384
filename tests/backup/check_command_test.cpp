// VelaArchive CHECK on a whole installation with real Firebird, FTP and SMTP servers: every
// item holds on a good one, and each fault is one FAIL line and a non-zero exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "backup/backup_run_fixture.h"
#include "support/http_server.h"
#include "support/net_wait.h"

namespace va {
namespace {

namespace fs = std::filesystem;

// Fixture for the CHECK tests; home_, database_, backup_, reserve_, ftp_, smtp_ and firebird_ are
// not declared here and come from OneDatabaseRun, which sets up the good installation every test
// starts from.
class CheckCommand : public OneDatabaseRun {
  protected:
    // Check puts the program path and the CHECK verb before any extra arguments, so
    // Check({"--mail"}) runs VELAARCHIVE_PATH CHECK --mail with the home variable of this
    // fixture's home and a 120-second limit.
    test::RunResult Check(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {VELAARCHIVE_PATH, "CHECK"});
        return RunCommand(args, {home_.HomeVariable()}, std::chrono::seconds(120));
    }
};

TEST_F(CheckCommand, AGoodInstallationHoldsEveryItemAndKeepsNothing) {
    // Read before any run, so the comparison at the end shows that none of the three runs wrote to
    // the settings file.
    const std::string settings = ReadFile(home_ / "vconfig.ini");
    auto r = Check({"--mail"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Each piece is searched anywhere in the output, so the order of the items is not pinned. The
    // Privacy piece ends in its newline, so nothing may follow on that line; "CHECK: all " is the
    // start of the summary line.
    for (const std::string& expected :
         {"OK    Firebird: " + database_ + " opens (page size 4096",
          "OK    Backup folder: the Firebird server may make its files in " + backup_.string(),
          std::string("OK    Space: "),
          "OK    Reserve folder: this program may write in " + reserve_.string(),
          std::string("OK    Archive: archives are encrypted with traditional PKWARE encryption"),
          std::string("OK    FTP: 127.0.0.1 logs in, lists, stores, renames and deletes"),
          std::string("OK    Mail: a test mail went to admin@example.org"),
          std::string("OK    Privacy: archives: PKWARE (weak); FTP: in clear (FTP/TLS is 0); "
                      "mail: in clear (Mailsender/TLS is none); copies: the plain backup\n"),
          std::string("CHECK: all ")}) {
        // Streaming both the missing piece and the whole output makes a failure show which item
        // was not found.
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    }
    // The same for scripts: one object, nothing else.
    auto json = Check({"--json"});
    EXPECT_EQ(json.exit_code, 0) << json.output;
    // starts_with pins the Firebird item as the first entry of the items array, so no
    // human-readable lines may come before the object.
    EXPECT_TRUE(json.output.starts_with("{\"items\":[{\"result\":\"ok\",\"area\":\"Firebird\","))
        << json.output;
    EXPECT_NE(json.output.find("{\"result\":\"ok\",\"area\":\"Privacy\",\"text\":\"archives: "),
              std::string::npos)
        << json.output;
    // ends_with pins the summary fields, failed 0 and holds true, and a single newline as the very
    // end of the output.
    EXPECT_TRUE(json.output.ends_with("],\"failed\":0,\"holds\":true}\n")) << json.output;
    // A misspelt option gives exit code 2, apart from the 1 that the fault tests below expect when
    // an item fails.
    EXPECT_EQ(Check({"--jsn"}).exit_code, 2);
    // Checked after all three runs (--mail, --json, --jsn), so none of them may change the
    // settings or leave a file, probe included, in the backup, reserve or FTP folder.
    EXPECT_EQ(ReadFile(home_ / "vconfig.ini"), settings);
    EXPECT_TRUE(Names(backup_).empty());
    EXPECT_TRUE(Names(reserve_).empty());
    EXPECT_TRUE(Names(ftp_->Folder()).empty());
    // Only the --mail run asks for a test mail, so the latest mail on the server must be that one.
    auto mails = smtp_->WaitForMails(1);
    ASSERT_FALSE(mails.empty());
    EXPECT_EQ(mails.back().subject, "VelaArchive CHECK from client Clinic");
}

// RUN --dry-run says what a run would do and then what CHECK says, and touches nothing.
TEST_F(CheckCommand, ADryRunSaysThePlanAndExitsAsCheckTouchingNothing) {
    // The settings text and the mail count are taken first, so the end can show that the dry run
    // wrote and sent nothing.
    const std::string settings = ReadFile(home_ / "vconfig.ini");
    const std::size_t mails = smtp_->Mails().size();
    test::RunResult r = RunCommand({VELAARCHIVE_PATH, "RUN", "--dry-run"}, {home_.HomeVariable()},
                                   std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Generation 1 writes ONE_1.Gbk in the backup folder. The expected plan builds on it for the
    // archive (target + "_.zip"), the upload name and the reserve copy, and puts the restore probe
    // ONE_1.VRestore beside it.
    const std::string target = (backup_ / "ONE_1.Gbk").string();
    for (const std::string& expected :
         {std::string("DRY RUN: nothing is backed up, packed, uploaded, copied or mailed.\n"),
          "Generation 1 of 2 (General/CurrentArchiveNumber, ArchiveCount) into " +
              backup_.string() + "\n",
          "Entry 1 " + database_ + ":\n  sweep, purges and backup through the server to " + target +
              ", proven by a test restore into " + (backup_ / "ONE_1.VRestore").string() +
              "\n  archive " + target +
              "_.zip (PKWARE)\n  upload of ONE_1.Gbk_.zip to 127.0.0.1 "
              "as ONE_1.Gbk_.zip (in clear)\n  copies: reserve " +
              (reserve_ / "ONE_1.Gbk").string() + "\n",
          std::string("Mail: failures and alarms to admin@example.org through 127.0.0.1\n"),
          std::string("What CHECK says of these settings:\nOK    Firebird: "),
          std::string("CHECK: all ")}) {
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    }
    EXPECT_EQ(ReadFile(home_ / "vconfig.ini"), settings);
    EXPECT_TRUE(Names(backup_).empty());
    EXPECT_TRUE(Names(reserve_).empty());
    EXPECT_TRUE(Names(ftp_->Folder()).empty());
    // Gives any mail the dry run might have sent 300 ms to arrive before the count is compared, so
    // a late mail is not missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(smtp_->Mails().size(), mails);
    // Adding --json to RUN --dry-run is refused with exit 2, the same code as the misspelt option
    // in the test above.
    EXPECT_EQ(RunCommand({VELAARCHIVE_PATH, "RUN", "--dry-run", "--json"}, {home_.HomeVariable()})
                  .exit_code,
              2);
}

// Each case breaks one setting, runs CHECK and puts the setting back before asserting, so the next
// case starts from the good installation. A case must give exit 1, its FAIL text and a summary
// starting "CHECK: 1 of ", so the one broken setting fails exactly one item.
TEST_F(CheckCommand, EachFaultIsOneFailLineAndANonZeroExit) {
    // A reference to the live settings, so each write takes effect for the next Check run.
    Config& c = home_.Settings();
    test::SilentServer silent;  // accepts connections, never answers
    // A folder the test makes inside home_; it gets mode 0755, which grants write to the owner
    // only, and the case expects CHECK to say the Firebird server may not make files there.
    const fs::path root_owned = home_ / "root-owned";
    // what names the case in traces, make breaks a setting, undo writes the fixture's good value
    // back, and says is the piece the output must contain.
    struct Case {
        const char* what;
        std::function<void()> make, undo;
        std::string says;
    } cases[] = {
        {"wrong password", [&] { c.WriteScrambled("Firebird", "Password", "wrong-Secret"); },
         [&] { c.WriteScrambled("Firebird", "Password", firebird_.Password()); },
         "FAIL  Firebird: " + database_ + " does not open through the server "},
        {"server down",
         [&] {
             // A loopback port from FreeLoopbackPort plays the server that is down; the expected
             // text is the same as for a wrong password.
             c.WriteString("Firebird", "Server",
                           "127.0.0.1/" + std::to_string(test::FreeLoopbackPort()));
         },
         [&] { c.WriteString("Firebird", "Server", firebird_.Host()); },
         "FAIL  Firebird: " + database_ + " does not open through the server "},
        {"a backup folder the server may not write",
         [&] {
             fs::create_directories(root_owned);
             // The mode is set explicitly, so the result does not depend on the umask that
             // create_directories ran under.
             fs::permissions(root_owned, fs::perms(0755));
             c.WriteString("Datas", "BackupPath", root_owned.string());
         },
         [&] { c.WriteString("Datas", "BackupPath", backup_.string()); },
         "FAIL  Backup folder: the Firebird server may not make files in " + root_owned.string()},
        {"a backup folder every user may enter", [&] { fs::permissions(backup_, fs::perms(0755)); },
         [&] { fs::permissions(backup_, fs::perms(0750)); },
         "FAIL  Backup folder: " + backup_.string() +
             " may be entered by every user, who may then see the backups and read any the "
             "server had to make with its own mode; close it: chmod o-rwx " +
             backup_.string()},
        {"an encryption the archives cannot have",
         [&] { c.WriteString("ZIP", "Encryption", "AES128"); },
         [&] { c.WriteString("ZIP", "Encryption", "PKWARE"); },
         "FAIL  Archive: ZIP/Encryption is \"AES128\", which is neither PKWARE nor AES256"},
        {"an FTP server that refuses connections",
         [&] { c.WriteInteger("FTP", "Port", test::FreeLoopbackPort()); },
         [&] { c.WriteInteger("FTP", "Port", ftp_->Port()); },
         "FAIL  FTP: 127.0.0.1 does not log in and list: "},
        {"no mail server configured", [&] { c.WriteString("Mailsender", "Host", ""); },
         [&] { c.WriteString("Mailsender", "Host", "127.0.0.1"); },
         "FAIL  Mail: mail is not configured (Mailsender/Host is empty)"},
        {"a silent mail server", [&] { c.WriteInteger("Mailsender", "Port", silent.Port()); },
         [&] { c.WriteInteger("Mailsender", "Port", smtp_->Port()); }, "FAIL  Mail: "},
        {"backups that would go to FTP readable on the way",
         [&] { c.WriteScrambled("ZIP", "Pass", ""); },
         [&] { c.WriteScrambled("ZIP", "Pass", "zip-Secret"); },
         "FAIL  Privacy: archives: no password (ZIP/Pass is empty); FTP: in clear (FTP/TLS is "
         "0); mail: in clear (Mailsender/TLS is none); copies: the plain backup. The backups go "
         "to the FTP server readable by anyone on the way: set a ZIP password, or FTP/TLS 1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.make();
        auto r = Check();
        // undo runs straight after the run and before any expectation, so a failed case never
        // leaves its fault in place for the cases after it.
        k.undo();
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(k.says), std::string::npos) << r.output;
        // "CHECK: 1 of " shows that only the broken item failed and the fault did not spread to
        // other items.
        EXPECT_NE(r.output.find("CHECK: 1 of "), std::string::npos) << r.output;
    }
    // The fix for the backup folder is named.
    c.WriteString("Datas", "BackupPath", root_owned.string());
    EXPECT_NE(Check().output.find("give it the folder: chown "), std::string::npos);
}

// The Mail item logs in for real (a wrong password fails it) and quits without sending,
// and says whether the login and the reports travel in clear or under TLS.
TEST_F(CheckCommand, TheMailItemLogsInForRealAndSaysWhetherTheLoginTravelsInClear) {
    // A second SMTP server that speaks STARTTLS; its certificate path serves as Mailsender/CAFile,
    // so the TLS cases can verify it.
    auto relay = test::SmtpServer::Start(test::SmtpSecurity::kStartTls);
    const std::string ca = relay->Certificate().string();
    Config& c = home_.Settings();
    struct Case {
        const char* what;
        int port;
        const char* tls;
        std::string ca_file, password, says;
    } cases[] = {
        {"the right password in clear", smtp_->Port(), "none", "", smtp_->Password(),
         "OK    Mail: 127.0.0.1 takes the login of mailer; the login and the reports travel in "
         "clear (Mailsender/TLS is none) (--mail sends a test mail)\n"},
        {"a wrong password in clear", smtp_->Port(), "none", "", "wrong-Secret",
         "FAIL  Mail: Login denied (the server said: 535 "},
        {"the right password under STARTTLS", relay->Port(), "starttls", ca, relay->Password(),
         "OK    Mail: 127.0.0.1 takes the login of mailer; the login and the reports travel "
         "under TLS (Mailsender/TLS is starttls) (--mail sends a test mail)\n"},
        {"a wrong password under STARTTLS", relay->Port(), "starttls", ca, "wrong-Secret",
         "FAIL  Mail: Login denied (the server said: 535 "},
        {"a relay that offers the login only after STARTTLS", relay->Port(), "none", "",
         relay->Password(),
         "FAIL  Mail: the mail server offered no login (no AUTH in its answer to EHLO), so "
         "Mailsender/Username mailer was not logged in; it offers STARTTLS: set "
         "Mailsender/TLS to starttls\n"},
        {"a certificate that does not verify", relay->Port(), "starttls", "", relay->Password(),
         "FAIL  Mail: the mail server's certificate does not verify against the system's "
         "certificate store: SSL certificate problem: "},
    };
    // Counted before the loop; no case passes --mail, so the plain server must receive nothing
    // during the loop.
    const std::size_t plain_mails = smtp_->Mails().size();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // All four mail settings are written for every case, so no earlier case's port, TLS mode,
        // CA file or password carries over.
        c.WriteInteger("Mailsender", "Port", k.port);
        c.WriteString("Mailsender", "TLS", k.tls);
        c.WriteString("Mailsender", "CAFile", k.ca_file);
        c.WriteScrambled("Mailsender", "Password", k.password);
        auto r = Check();
        // The expected exit code follows from the expected text: 0 for an OK line, 1 for a FAIL
        // line.
        EXPECT_EQ(r.exit_code, k.says.starts_with("OK") ? 0 : 1) << r.output;
        EXPECT_NE(r.output.find(k.says), std::string::npos) << r.output;
        // The password of the case, right or wrong, must never appear in the output.
        EXPECT_EQ(r.output.find(k.password), std::string::npos) << r.output;
    }
    // Nothing was sent without --mail; with it, the test mail goes the same way.
    EXPECT_TRUE(relay->Mails().empty());
    EXPECT_EQ(smtp_->Mails().size(), plain_mails);
    // Port and Password still hold the last case's values, the relay's port and password; setting
    // TLS back to starttls and CAFile to the certificate lets --mail send through the relay under
    // TLS.
    c.WriteString("Mailsender", "TLS", "starttls");
    c.WriteString("Mailsender", "CAFile", ca);
    auto r = Check({"--mail"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("OK    Mail: a test mail went to admin@example.org; the login and "
                            "the reports travel under TLS (Mailsender/TLS is starttls)\n"),
              std::string::npos)
        << r.output;
    // Exactly one mail, and on the relay: the test mail takes the same path the login check took.
    auto mails = relay->WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].subject, "VelaArchive CHECK from client Clinic");
}

// Entry 02 names a second database, entry 10 a folder path ending in a slash, and entry 05 is
// empty. For each DbCount value the test checks which set entries CHECK names as ignored, whether
// TWO.FDB is opened, the exit code and the summary count.
TEST_F(CheckCommand, EachEntryBeyondDbCountIsNamedAsIgnoredAndNotOpened) {
    Config& c = home_.Settings();
    const std::string two = CreateDatabase("TWO.FDB");
    const fs::path scans = home_ / "scans";
    fs::create_directories(scans);
    c.WriteString("Datas", "DataPath02", two);
    // The path ends in a slash, so the entry is set even though it names a folder and not a
    // database file.
    c.WriteString("Datas", "DataPath10", scans.string() + "/");
    c.WriteString("Datas", "DataPath05", "");  // empty: never named
    const std::string opens = "OK    Firebird: " + two + " opens";
    struct Case {
        const char* db_count;
        std::vector<std::string> ignored;
        bool two_opened;
    } cases[] = {
        {"-3", {"02", "10"}, false},
        {"1", {"02", "10"}, false},
        {"2", {"10"}, true},
        {"10", {}, true},
        {"25", {}, true},  // beyond the table: all ten entries
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.db_count);
        c.WriteString("Datas", "DbCount", k.db_count);
        auto r = Check();
        // Each ignored entry is a FAIL item, so any of them makes the exit 1.
        EXPECT_EQ(r.exit_code, k.ignored.empty() ? 0 : 1) << r.output;
        for (const std::string& n : k.ignored) {
            EXPECT_NE(
                r.output.find("FAIL  Databases: Datas/DataPath" + n +
                              " is set but Datas/DbCount is " + k.db_count + ": it is ignored\n"),
                std::string::npos)
                << r.output;
        }
        // Counts every occurrence of " is set but "; ++at steps past each match so the search
        // moves on. The count must equal the expected entries, so no other entry, the empty 05
        // included, is named.
        std::size_t named = 0;
        for (std::size_t at = 0; (at = r.output.find(" is set but ", at)) != std::string::npos;
             ++at) {
            ++named;
        }
        EXPECT_EQ(named, k.ignored.size()) << r.output;
        EXPECT_EQ(r.output.find(opens) != std::string::npos, k.two_opened) << r.output;
        // The summary's failed count equals the number of ignored entries; for "1" the summary
        // starts "CHECK: 2 of ".
        EXPECT_NE(r.output.find(k.ignored.empty()
                                    ? std::string("CHECK: all ")
                                    : "CHECK: " + std::to_string(k.ignored.size()) + " of "),
                  std::string::npos)
            << r.output;
    }
}

TEST_F(CheckCommand, AnFtpAccountThatMayNotRenameFails) {
    test::FtpAccount account;
    account.permissions = "elradwMT";  // no "f": no rename
    // A separate FTP server for this account; port, user and password are switched to it, so CHECK
    // probes it and not the fixture's server.
    auto no_rename = test::FtpServer::Start(account);
    home_.Settings().WriteInteger("FTP", "Port", no_rename->Port());
    home_.Settings().WriteScrambled("FTP", "User", no_rename->User());
    home_.Settings().WriteScrambled("FTP", "Pass", no_rename->Password());
    auto r = Check();
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("FAIL  FTP: 127.0.0.1 may not rename files: "), std::string::npos)
        << r.output;
    // Even when the rename fails, CHECK must remove what it stored, so the account's folder is
    // empty afterwards.
    EXPECT_TRUE(Names(no_rename->Folder()).empty()) << "the probe is left on the server";
}

TEST_F(CheckCommand, TheCentralServerIsAskedOnlyWhenTheAgentIsOnAndGivesNoCommand) {
    Config& c = home_.Settings();
    auto central = test::HttpServer::Start();
    c.WriteString("Updater", "Host", central->Host());
    // With Updater/AutoUpdate not turned on, a set Host gives no Central server line at all.
    EXPECT_EQ(Check().output.find("Central server"), std::string::npos);

    c.WriteBool("Updater", "AutoUpdate", true);
    auto r = Check();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("OK    Central server: http://" + central->Host() + " answers"),
              std::string::npos)
        << r.output;
    // The server must have recorded no forms: the check only asks whether the server answers and
    // takes nothing from it.
    EXPECT_TRUE(central->Forms().empty()) << "the check took a command from the server";

    test::SilentServer silent;
    // refusing points at a free port with no listener, and quiet at a server that accepts but
    // never answers; both must give "does not answer". An empty Host with AutoUpdate on is a
    // settings fault of its own.
    const std::string refusing = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    const std::pair<std::string, std::string> cases[] = {
        {refusing, "FAIL  Central server: http://" + refusing + " does not answer: "},
        {quiet, "FAIL  Central server: http://" + quiet + " does not answer: "},
        {"", "FAIL  Central server: Updater/AutoUpdate is on, but Updater/Host is empty"},
    };
    for (const auto& [host, says] : cases) {
        SCOPED_TRACE(host);
        c.WriteString("Updater", "Host", host);
        r = Check();
        // Each case runs with AutoUpdate still on, so every one of them fails the Central server
        // item.
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    }
}

}  // namespace
}  // namespace va
