/*
 * Drives the FTP delivery step against local FTP and SMTP test servers that are started once per
 * suite. FtpRemoteName, which folds an archive number into a fixed count of remote slots, is
 * checked on its own as a pure function. The other tests call FtpUploader::FtpUpload through a
 * ServiceHarness whose settings are rewritten before each call. They then check the remote folder,
 * the main log's lines, the run error flag and the mails the SMTP server received. FtpOverTls adds
 * a TLS server and drives FtpClient directly, with a WireRecorder forwarder in front of the
 * control port so the bytes the client sent can be searched for anything readable.
 */
#include "service/delivery/ftp_upload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/ftp_server.h"
#include "support/net_wait.h"
#include "support/service_harness.h"

namespace va {
namespace {

using test::ReadFile;

// Each case pairs a local name and a slot count with the expected remote name. With 3 slots,
// number 7 becomes 1, 6 becomes 3 and 5 becomes 2, while 3 with 5 slots stays 3, so the cases
// agree with ((n - 1) % slots) + 1. A trailing underscore before the extension is dropped, as
// "Scans_5_.zip" shows. Names with a prefix before the number, no number or no extension give no
// remote name.
TEST(FtpRemoteName, FoldsTheArchiveNumberIntoTheSlots) {
    struct Case {
        const char* file;
        int slots;
        std::optional<std::string> remote;
        // The text the out-parameter must hold when no remote name is returned; an empty string
        // means the call must clear it.
        const char* bad;
    } cases[] = {
        {"DATA_7.Gbk_.zip", 3, "DATA_1.Gbk_.zip", ""},
        {"DATA_6.Gbk", 3, "DATA_3.Gbk", ""},
        {"Scans_5_.zip", 3, "Scans_2.zip", ""},
        {"DATA_3.Gbk_.zip", 5, "DATA_3.Gbk_.zip", ""},
        {"MY_DATA_7.Gbk_.zip", 3, std::nullopt, "DATA7"},
        {"DATA.Gbk", 3, std::nullopt, "DATA"},
        {"DATA_7", 3, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Seeded with "?" so that an expected empty string proves the call wrote to the
        // out-parameter instead of leaving it untouched.
        std::string bad = "?";
        EXPECT_EQ(FtpRemoteName(c.file, c.slots, &bad), c.remote);
        // The out-parameter is compared only on failure; on success its content is not part of
        // what is tested.
        if (!c.remote) {
            EXPECT_EQ(bad, c.bad);
        }
    }
}

// The servers are started once for the suite and kept as raw static pointers, so every test shares
// their folders and their list of received mails. For that reason tests count mails from a
// snapshot taken before the call. Each test gets a fresh harness and an uploader with 5 s and 10 s
// time-outs.
class FtpUploadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        smtp_ = test::SmtpServer::Start().release();
        ftp_ = test::FtpServer::Start().release();
    }
    static void TearDownTestSuite() {
        delete smtp_;
        delete ftp_;
    }

    // Points the harness's FTP settings at the shared server. Host, user and password are written
    // scrambled, and a true Mode means active mode. An archive count of 3 is the slot count, so
    // DATA_7 lands in slot 1.
    void Configure(bool active_mode, const std::string& password) {
        Config& c = harness_.home.Settings();
        // Without this flag FtpUpload writes only the three lines that the not-active test expects
        // and does not connect.
        c.WriteBool("FTP", "FTPActive", true);
        c.WriteScrambled("FTP", "Host", "127.0.0.1");
        c.WriteInteger("FTP", "Port", ftp_->Port());
        c.WriteScrambled("FTP", "User", ftp_->User());
        c.WriteScrambled("FTP", "Pass", password);
        c.WriteBool("FTP", "Mode", active_mode);
        harness_.settings.Update([](HeldSettings& h) { h.ftp_archive_count = 3; });
    }
    std::vector<std::string> MainLog() { return harness_.home.LogMessages("varchive.log"); }

    static test::SmtpServer* smtp_;
    static test::FtpServer* ftp_;
    // Built on the shared SMTP server so the mailer's error reports reach it; smtp_ is already set
    // because SetUpTestSuite runs before any fixture is constructed.
    test::ServiceHarness harness_{*smtp_};
    FtpUploader uploader_{FtpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)}};
};

test::SmtpServer* FtpUploadTest::smtp_ = nullptr;
test::FtpServer* FtpUploadTest::ftp_ = nullptr;

// No Configure call, so the FTP module is off. The whole log is compared, which proves that no
// connection or error line was written.
TEST_F(FtpUploadTest, NotActiveWritesThreeLinesAndNothingElse) {
    uploader_.FtpUpload(harness_.ctx, (harness_.home / "DATA_1.Gbk").string());
    EXPECT_EQ(MainLog(), (std::vector<std::string>{"SYSTEM: Reading FTP settings...",
                                                   "FTP: FTP module is not active. Skipping...",
                                                   "FTP: Closing FTP module..."}));
}

// Both modes run against one server within one test. The letter of the content differs per mode,
// so a file left over from the passive pass would fail the active check.
TEST_F(FtpUploadTest, UploadsUnderTheRotatedNameInPassiveAndActiveMode) {
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        Configure(active, ftp_->Password());
        std::string content(300000, active ? 'a' : 'p');
        const auto file = harness_.home / "DATA_7.Gbk_.zip";
        test::WriteFile(file, content);
        // The slot already holds an older generation, which the upload must overwrite.
        test::WriteFile(ftp_->Folder() / "DATA_1.Gbk_.zip", "an older generation");
        uploader_.FtpUpload(harness_.ctx, file.string());
        EXPECT_EQ(ReadFile(ftp_->Folder() / "DATA_1.Gbk_.zip"), content);
        // The upload goes through a ".part" name, and nothing under that name may remain after
        // success.
        EXPECT_FALSE(std::filesystem::exists(ftp_->Folder() / "DATA_1.Gbk_.zip.part"));
        EXPECT_EQ(uploader_.BytesSent(), 300000);
        auto log = MainLog();
        // Only the last eight lines are compared, because the log keeps growing across both passes
        // in the same harness.
        std::vector<std::string> tail(log.end() - 8, log.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "SYSTEM: Reading FTP settings...", "FTP: FTP module is active.",
                            active ? "FTP: Passive mode=False." : "FTP: Passive mode=True.",
                            "FTP: Connected.",
                            "FTP: uploading...:" + file.string() + " to:DATA_1.Gbk_.zip",
                            "FTP: Uploaded:" + file.string() + " to:DATA_1.Gbk_.zip",
                            "FTP: Disconnected.", "FTP: Closing FTP module..."}));
    }
    EXPECT_FALSE(harness_.mailer.RunErrorFlag());
}

// A wrong password must yield both a connection error and an upload error, in that order, as log
// lines and as two mails. It must set the run error flag, and the module must still close
// normally.
TEST_F(FtpUploadTest, ARefusedLoginIsReportedTwiceAndTheRunGoesOn) {
    Configure(false, "wrong-Password");
    const auto file = harness_.home / "DATA_2.Gbk";
    test::WriteFile(file, std::string(1000, 'x'));
    std::size_t before = smtp_->Mails().size();
    uploader_.FtpUpload(harness_.ctx, file.string());
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
    auto log = MainLog();
    auto starts = [&](const std::string& prefix) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(starts("FTP: Connection error: "));
    // The upload error line reports the bytes sent, and the line checked next reports the local
    // size of 1000.
    EXPECT_TRUE(starts("FTP: Upload error: Byte send:"));
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find(";File size:1000;") != std::string::npos;
    }));
    EXPECT_EQ(log.back(), "FTP: Closing FTP module...");
    // Waits until the server holds two more mails than before, then asserts that exactly two
    // arrived.
    auto mails = smtp_->WaitForMails(before + 2);
    ASSERT_EQ(mails.size(), before + 2);
    EXPECT_EQ(mails[before].subject, "VelaArchive error during connection to FTP on  Clinic");
    EXPECT_TRUE(mails[before].body[0].starts_with("VArchive Error mail:"));
    EXPECT_EQ(mails[before + 1].subject, "VelaArchive error during upload archive file on  Clinic");
    EXPECT_TRUE(mails[before + 1].body[0].starts_with("VArchive Error mail: Byte send:"));
    // The wrong password must not appear in any log line.
    for (const auto& l : log) EXPECT_EQ(l.find("wrong-Password"), std::string::npos);
}

// Each case starts its own server with a restricted or misbehaving account. The previous
// generation in DATA_1 must survive every case in which the new file does not fully land. Refusing
// a rename onto an existing file, or lacking rename permission, still ends with the new file in
// place. Only an account that may neither rename nor delete leaves the ".part" file behind, with a
// log line about it.
TEST_F(FtpUploadTest, ThePreviousGenerationStaysUntilACompleteNewFileReplacesIt) {
    struct Case {
        const char* what;
        test::FtpAccount account;
        bool uploaded;     // the new file is in place
        bool part_left;    // the partial file stays on the server
        const char* line;  // a line the main log must hold ("" for none)
    } cases[] = {
        {"server refuses to rename onto a file",
         {.refuse_rename_onto_existing = true},
         true,
         false,
         ""},
        {"account may not rename", {.permissions = "elradw"}, true, false, ""},
        {"account may neither rename nor delete",
         {.permissions = "elrw"},
         true,
         true,
         "FTP: the partial file DATA_1.Gbk_.zip.part could not be removed: "},
        {"account may not write", {.permissions = "elr"}, false, false, "FTP: Upload error: "},
        {"server keeps half of what it said was complete",
         {.keep_half = true},
         false,
         true,
         "FTP: Upload error: Byte send:200000;File size:200000;the server holds 100000 of the "
         "200000 bytes sent as DATA_1.Gbk_.zip.part although it said the transfer was complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = test::FtpServer::Start(c.account);
        Configure(false, server->Password());
        // Configure wrote the shared server's port; this overrides it with the port of the case's
        // own server.
        harness_.home.Settings().WriteInteger("FTP", "Port", server->Port());
        // The harness outlives the loop, so a flag set by an earlier case would otherwise leak
        // into this one.
        harness_.mailer.ClearRunErrorFlag();
        test::WriteFile(server->Folder() / "DATA_1.Gbk_.zip", "the previous generation");
        const auto file = harness_.home / "DATA_4.Gbk_.zip";
        test::WriteFile(file, std::string(200000, 'n'));
        std::size_t before = smtp_->Mails().size();

        uploader_.FtpUpload(harness_.ctx, file.string());

        EXPECT_EQ(ReadFile(server->Folder() / "DATA_1.Gbk_.zip"),
                  c.uploaded ? std::string(200000, 'n') : "the previous generation");
        EXPECT_EQ(std::filesystem::exists(server->Folder() / "DATA_1.Gbk_.zip.part"), c.part_left);
        // The error flag must be set exactly when the new file did not land.
        EXPECT_EQ(harness_.mailer.RunErrorFlag(), !c.uploaded);
        auto log = MainLog();
        // An empty expected line means the case requires no particular log line.
        if (*c.line) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                    [&](const std::string& l) { return l.starts_with(c.line); }));
        }
        if (!c.uploaded) {
            auto mails = smtp_->WaitForMails(before + 1);
            ASSERT_EQ(mails.size(), before + 1);
            EXPECT_EQ(mails.back().subject,
                      "VelaArchive error during upload archive file on  Clinic");
        }
    }
}

// A local file that does not exist is reported as an upload error whose file size is -1, and the
// run is flagged.
TEST_F(FtpUploadTest, AMissingLocalFileIsAnUploadError) {
    Configure(false, ftp_->Password());
    uploader_.FtpUpload(harness_.ctx, (harness_.home / "NONE_1.Gbk").string());
    auto log = MainLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.starts_with("FTP: Upload error: ") && l.find("File size:-1;") != std::string::npos;
    }));
    EXPECT_TRUE(harness_.mailer.RunErrorFlag());
}

// What a client sends to a server, recorded on its way as a capture of the wire would show
// it: the forwarder in front of the server's control port.
class WireRecorder {
  public:
    // Starts a Python forwarder on a free loopback port that relays to server_port and records
    // what the client sends into "wire". It throws if the forwarder is not listening within 10 s.
    // The members are initialised in declaration order: dir_, then port_, then forwarder_. The
    // forwarder's arguments need both dir_ and port_ to be ready.
    explicit WireRecorder(int server_port)
        : port_(test::FreeLoopbackPort()),
          forwarder_(
              {"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/tcp_forward.py", std::to_string(port_),
               std::to_string(server_port), "127.0.0.1", (dir_ / "wire").string()},
              {}, dir_ / "forward.out") {
        if (!test::WaitUntilListening(port_, forwarder_, std::chrono::seconds(10)))
            throw std::runtime_error("the forwarder did not start");
    }
    int Port() const { return port_; }
    std::string Sent() const {
        // Returns an empty string when the forwarder has recorded nothing yet.
        return std::filesystem::exists(dir_ / "wire") ? ReadFile(dir_ / "wire") : "";
    }

  private:
    test::TempDir dir_;
    int port_;
    test::ChildProcess forwarder_;
};

// Adds a TLS-only FTP server to the base suite's servers. It is started after them and deleted
// before them.
class FtpOverTls : public FtpUploadTest {
  protected:
    static void SetUpTestSuite() {
        FtpUploadTest::SetUpTestSuite();
        tls_ = test::FtpServer::Start({.tls = true}).release();
    }
    static void TearDownTestSuite() {
        delete tls_;
        FtpUploadTest::TearDownTestSuite();
    }
    // Settings that reach the TLS server through the given port, usually a recorder's, with the
    // server's own certificate as CA file so that verification succeeds.
    FtpSettings Settings(int port) const {
        return FtpSettings{.host = "127.0.0.1",
                           .port = port,
                           .user = tls_->User(),
                           .password = tls_->Password(),
                           .tls = true,
                           .ca_file = tls_->Certificate().string()};
    }
    static test::FtpServer* tls_;
};

test::FtpServer* FtpOverTls::tls_ = nullptr;

// True for the range of libcurl version numbers in which the client is expected to refuse active
// mode over TLS.
bool ActiveModeOverTlsIsBroken() {
    const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
    return version >= 0x075700 && version < 0x080000;
}

// The first block proves that the recorder can see a password sent in clear, so that its absence
// later means something. The test then puts in both modes, lists, renames, gets and deletes over
// TLS through a recorder. Finally none of the command words, names or the password may be found in
// the recorded bytes.
TEST_F(FtpOverTls, EveryExchangeIsEncryptedAndThePasswordNeverCrossesInClear) {
    // The recorder sees a password in clear when one is sent so.
    {
        WireRecorder wire(ftp_->Port());
        FtpClient client(FtpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)});
        FtpSettings plain = Settings(wire.Port());
        // Settings filled in the TLS server's password; the plain server needs its own.
        plain.password = ftp_->Password();
        plain.tls = false;
        ASSERT_TRUE(client.Connect(plain).ok);
        EXPECT_NE(wire.Sent().find("PASS " + ftp_->Password()), std::string::npos);
    }

    WireRecorder wire(tls_->Port());
    FtpClient client(FtpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)});
    const test::TempDir local;
    test::WriteFile(tls_->Folder() / "DATA_1.Gbk_.zip", "the previous generation");
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        FtpSettings s = Settings(wire.Port());
        s.active_mode = active;
        const std::string content(250000, active ? 'a' : 'p');
        test::WriteFile(local / "DATA_4.Gbk_.zip", content);
        FtpResult put = client.Put(s, (local / "DATA_4.Gbk_.zip").string(), "DATA_1.Gbk_.zip",
                                   [](std::int64_t) {});
        if (active && ActiveModeOverTlsIsBroken()) {
            // This libcurl would send the data in clear: refused before any byte is sent.
            EXPECT_FALSE(put.ok);
            EXPECT_TRUE(put.error.starts_with("active mode over TLS is refused: ")) << put.error;
            continue;
        }
        ASSERT_TRUE(put.ok) << put.error;
        EXPECT_TRUE(ReadFile(tls_->Folder() / "DATA_1.Gbk_.zip") == content);
    }
    // The fetched file holds whichever put last succeeded: 'a' when active mode worked, otherwise
    // the passive 'p'.
    const std::string last(250000, ActiveModeOverTlsIsBroken() ? 'p' : 'a');
    FtpSettings s = Settings(wire.Port());
    std::string error;
    auto names = client.List(s, &error);
    ASSERT_TRUE(names) << error;
    EXPECT_EQ(*names, std::vector<std::string>{"DATA_1.Gbk_.zip"});
    ASSERT_TRUE(client.Rename(s, "DATA_1.Gbk_.zip", "DATA_2.Gbk_.zip").ok);
    FtpResult got = client.Get(s, "DATA_2.Gbk_.zip", (local / "fetched").string(), {});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(ReadFile(local / "fetched") == last);
    ASSERT_TRUE(client.Delete(s, "DATA_2.Gbk_.zip").ok);
    // After the delete the folder must be empty, which shows that each put replaced the same
    // single remote file.
    EXPECT_TRUE(std::filesystem::is_empty(tls_->Folder()));
    client.Disconnect();

    const std::string sent = wire.Sent();
    // The first bytes on the wire must be the AUTH TLS request, so nothing was sent before
    // encryption began.
    EXPECT_TRUE(sent.starts_with("AUTH TLS\r\n")) << sent.substr(0, 40);
    // "DATA_" catches any file name carried by a transfer, rename or delete command.
    for (const std::string& secret : {std::string("PASS"), std::string("USER"), tls_->Password(),
                                      std::string("STOR"), std::string("DATA_")}) {
        EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " crossed in clear";
    }
}

// Four ways to fail the TLS check at connect. Each must log its own connection error line, set the
// flag and send the connection-error mail. Each must also upload nothing and put no password on
// the wire.
TEST_F(FtpOverTls, AServerThatCannotBeTrustedIsRefusedWithOneLineAndAMail) {
    const test::TempDir other;
    // A certificate the TLS server was not signed with, so a CA file holding it must not verify
    // that server.
    test::MakeLoopbackCertificate(other / "other.pem", other / "other.crt");
    struct Case {
        const char* what;
        test::FtpServer* server;
        std::string ca_file;
        const char* line;
    } cases[] = {
        {"self-signed against the system's store", tls_, "",
         "FTP: Connection error: the FTP server's certificate does not verify against the "
         "system's certificate store: "},
        {"a certificate the CA file does not hold", tls_, (other / "other.crt").string(),
         "FTP: Connection error: the FTP server's certificate does not verify against "
         "FTP/CAFile "},
        {"a server without TLS", ftp_, "",
         "FTP: Connection error: the FTP server does not offer TLS (FTP/TLS is on; nothing was "
         "sent in clear text): "},
        {"an unreadable CA file", tls_, (other / "none.crt").string(),
         "FTP: Connection error: FTP/CAFile "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireRecorder wire(c.server->Port());
        Configure(false, c.server->Password());
        Config& config = harness_.home.Settings();
        // The uploader connects to the recorder, which forwards to the case's server.
        config.WriteInteger("FTP", "Port", wire.Port());
        config.WriteScrambled("FTP", "User", c.server->User());
        config.WriteBool("FTP", "TLS", true);
        config.WriteString("FTP", "CAFile", c.ca_file);
        harness_.mailer.ClearRunErrorFlag();
        const auto file = harness_.home / "DATA_5.Gbk_.zip";
        test::WriteFile(file, std::string(1000, 'x'));
        std::size_t before = smtp_->Mails().size();

        // The result converts to false when nothing was uploaded; on success it holds the remote
        // name, as the next test shows.
        EXPECT_FALSE(uploader_.FtpUpload(harness_.ctx, file.string()));

        auto log = MainLog();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.starts_with(c.line);
        })) << log.back();
        EXPECT_TRUE(harness_.mailer.RunErrorFlag());
        auto mails = smtp_->WaitForMails(before + 1);
        // At least one new mail is required, and only the first is checked.
        ASSERT_GE(mails.size(), before + 1);
        EXPECT_EQ(mails[before].subject, "VelaArchive error during connection to FTP on  Clinic");
        EXPECT_FALSE(std::filesystem::exists(c.server->Folder() / "DATA_2.Gbk_.zip"));
        const std::string sent = wire.Sent();
        EXPECT_EQ(sent.find("PASS"), std::string::npos) << "a password crossed in clear";
        EXPECT_EQ(sent.find(c.server->Password()), std::string::npos);
    }
}

TEST_F(FtpOverTls, TheServiceUploadsOverTls) {
    Configure(false, tls_->Password());
    Config& config = harness_.home.Settings();
    config.WriteInteger("FTP", "Port", tls_->Port());
    config.WriteBool("FTP", "TLS", true);
    config.WriteString("FTP", "CAFile", tls_->Certificate().string());
    const auto file = harness_.home / "DATA_6.Gbk_.zip";
    test::WriteFile(file, std::string(70000, 't'));
    // DATA_6 with 3 slots folds to slot 3, and FtpUpload returns that remote name.
    EXPECT_EQ(uploader_.FtpUpload(harness_.ctx, file.string()), "DATA_3.Gbk_.zip");
    auto log = MainLog();
    EXPECT_TRUE(std::filesystem::file_size(tls_->Folder() / "DATA_3.Gbk_.zip") == 70000)
        << log.back();
    EXPECT_NE(std::find(log.begin(), log.end(), "FTP: TLS required (AUTH TLS)."), log.end());
    EXPECT_FALSE(harness_.mailer.RunErrorFlag());
    // Leaves the shared TLS server's folder as it found it, which the emptiness check in the
    // encryption test relies on.
    std::filesystem::remove(tls_->Folder() / "DATA_3.Gbk_.zip");
}

}  // namespace
}  // namespace va
