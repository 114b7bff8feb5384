// The command channel against a real HTTP server that plays the central server.
#include <gtest/gtest.h>

#include "agent/agent_support.h"

namespace va {
namespace {

// Fixture that shares one HTTP server across the whole suite and builds a fresh harness for each
// test. Because the server is shared, any reply, trickle or setting a test changes stays in force
// for later tests unless that test resets it.
class AgentChannel : public ::testing::Test {
  protected:
    // release() hands ownership of the server to the raw static pointer, and TearDownTestSuite
    // deletes it. gtest runs this before any fixture object is built, which h_ needs because it
    // dereferences server_.
    static void SetUpTestSuite() { server_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }

    static test::HttpServer* server_;
    // Built for each test from the shared server, so every test starts with its own agent home and
    // its own log.
    test::AgentHarness h_{*server_};
};

test::HttpServer* AgentChannel::server_ = nullptr;

// A read reply is split at '|' into command text, result and work id. In the first case
// "…;|0|345\r\n" gives result 0, the text before the first '|' and idwork 345, so the trailing
// CRLF is tolerated. "abc" has no '|', so the whole reply becomes the command and the result is
// -1. "x|1|" keeps result 1, but its empty id logs an exception. "x|zz|3" has a non-numeric result
// and gives -1.
TEST_F(AgentChannel, ReadRepliesAreJudgedAsTheServerMeantThem) {
    struct Case {
        const char* reply;
        int result;
        const char* vcommand;
        int idwork;
        const char* line;  // a line of the agent log that starts so
    } cases[] = {
        {"12,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;|0|345\r\n", 0,
         "12,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;", 345, "After get result:"},
        {"|false|", -1, "", 7, "Invalid result on GetVCompCommand:false;GUN;"},
        {"abc", -1, "abc", 7, "Invalid result on GetVCompCommand:;GUN;"},
        {"x|1|", 1, "x", 7, "Exception on GetVCompCommand:"},
        {"x|zz|3", -1, "x", 7, "Exception on GetVCompCommand:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        server_->SetReply("read", c.reply);
        // The variables start as "stale" and 7 so each case shows whether the call overwrote them.
        // An expected idwork of 7 means the call left it untouched.
        std::string vcommand = "stale";
        int idwork = 7;
        // The GUN carries a slash, a space and a non-ASCII letter. The form check below shows the
        // value reaches the server unchanged.
        EXPECT_EQ(h_.agent.GetVCompCommand(12, "G 1/ä", "", "", "", vcommand, idwork), c.result);
        EXPECT_EQ(vcommand, c.vcommand);
        EXPECT_EQ(idwork, c.idwork);
        EXPECT_TRUE(h_.Logged(c.line));
    }
    // Every case sends the same arguments, so the last recorded form stands for all of them.
    auto forms = server_->Forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms.back().path, "/vupdate/vupdateRead.php");
    EXPECT_EQ(forms.back().fields,
              (std::vector<std::pair<std::string, std::string>>{
                  {"tipprog", "12"}, {"gun", "G 1/ä"}, {"rcz", ""}, {"uin", ""}, {"eik", ""}}));
    EXPECT_TRUE(h_.Logged("Before create idHTTP."));
}

// In write replies a leading '|' or a UTF-8 byte-order mark is skipped, a bare number is returned
// as it is, and "false" or an empty reply gives -1. The mark's literal is split from "1|" because
// "\xBF1" would be read as one longer hex escape.
TEST_F(AgentChannel, WriteRepliesAndTheStepReportsFieldsInOrder) {
    struct Case {
        const char* reply;
        int result;
    } cases[] = {{"|1|", 1},
                 {"\xEF\xBB\xBF"
                  "1|",
                  1},
                 {"12", 12},
                 {"false", -1},
                 {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        server_->SetReply("write", c.reply);
        // The arguments are, in order: gun "4711", idcommand -1, stage 3, progress 50, exit code
        // 0, note and idmywork 9. The failure line logs the same values, but in the order
        // IDCOMMAND;STAGE;PROGRESS_IN_STAGE;EXIT_CODE;NOTE;GUN;IDMYWORK.
        EXPECT_EQ(h_.agent.LogToVComp("4711", -1, 3, 50, 0, "note", 9), c.result);
    }
    EXPECT_TRUE(
        h_.Logged("Invalid result on LogToVComp:false;IDCOMMAND;STAGE;PROGRESS_IN_STAGE;"
                  "EXIT_CODE;NOTE;GUN;IDMYWORK:-1;3;50;0;note;4711;9"));

    server_->SetReply("write", "|1|");
    // The agent's IDWork is what the report sends as idmywork.
    h_.agent.IDWork = 345;
    // Each call logs the note with "(30%)" appended. Only 300 and -5 add an "EXIT with code:"
    // line; 299 and 0 add none, so exactly two such lines appear.
    for (int exit_code : {300, -5, 299, 0}) {
        h_.agent.LogAndReturnStatus("4711", 12, 4, 30, exit_code, "Stage text: C:\\x y");
    }
    auto log = h_.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Stage text: C:\\x y(30%)"), 4);
    EXPECT_EQ(std::count(log.begin(), log.end(), "EXIT with code:300"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "EXIT with code:-5"), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("EXIT with code:"); }),
              2);
    auto forms = server_->Forms();
    // This is the form from the last call, exit code 0. Fields must arrive in this exact order,
    // each with its value as text.
    EXPECT_EQ(forms.back().path, "/vupdate/vupdateWrite.php");
    EXPECT_EQ(forms.back().fields,
              (std::vector<std::pair<std::string, std::string>>{{"idcommand", "12"},
                                                                {"stage", "4"},
                                                                {"progress_in_stage", "30"},
                                                                {"exit_code", "0"},
                                                                {"note", "Stage text: C:\\x y"},
                                                                {"gun", "4711"},
                                                                {"idmywork", "345"}}));
}

// This reply embeds a CRLF and a timestamp-like prefix. The checks require that the log file never
// contains that CRLF followed by the text, so a reply cannot start a log line of its own.
TEST_F(AgentChannel, NoConnectionAndHostileRepliesNeverForgeLogLines) {
    // A reply that tries to add a log line of its own.
    server_->SetReply("read", "cmd\r\n01.01.2026_1:00:00> forged|false|");
    std::string vcommand;
    int idwork = 0;
    EXPECT_EQ(h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    for (const std::string& line : h_.Log()) {
        EXPECT_FALSE(line.starts_with("forged")) << line;
    }
    const std::string text = test::ReadFile(h_.home / "autoUpdate.log");
    EXPECT_EQ(text.find("\r\n01.01.2026_1:00:00> forged"), std::string::npos);

    // Names under .invalid never resolve, so the POST fails before any request reaches a server.
    h_.home.Settings().WriteString("Updater", "Host", "no-such-host.invalid:80");
    EXPECT_EQ(h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    // The field labels are Cyrillic, and the three empty arguments leave the trailing ";;;".
    EXPECT_TRUE(h_.Logged("No internet connection to GetVCompCommand, GUN;РЦЗ;УИН;ЕИК:1;;;"));
    EXPECT_TRUE(h_.Logged("Invalid result on GetVCompCommand:"));
    EXPECT_EQ(h_.agent.LogToVComp("1", -1, 1, 0, 0, "n", -1), -1);
    EXPECT_TRUE(
        h_.Logged("No internet connection to LogToVComp, "
                  "IDCOMMAND;STAGE;PROGRESS_IN_STAGE;EXIT_CODE;NOTE;GUN;IDMYWORK:-1;1;0;0;n;1;-1"));
}

// The reply here is 405 bytes at two bytes a second, which would take over 200 seconds. The
// 40-second bound below shows a deadline cut the transfer off.
TEST_F(AgentChannel, ARepliesBoundsHoldItsTimeItsSizeAndItsBytesInTheLog) {
    std::string vcommand;
    int idwork = 0;
    // A reply that trickles two bytes a second is given up after the deadline.
    server_->SetReply("read", std::string(400, 'x') + "|0|5");
    server_->SetTrickle(2);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    // The trickle is reset at once, because the shared server would otherwise slow every later
    // request in the suite.
    server_->SetTrickle(0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_TRUE(h_.Logged("Exception on idHTTP.Post:"));

    // A reply of a megabyte is refused with its first bytes; the log stays small.
    const auto log_before = std::filesystem::file_size(h_.home / "autoUpdate.log");
    // One MiB is well over the 65536-byte limit. The log keeps only the first 80 bytes of the
    // reply, and the file grows by less than 4096 bytes.
    server_->SetReply("read", std::string(1 << 20, 'A') + "|0|5");
    EXPECT_EQ(h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    EXPECT_TRUE(
        h_.Logged("Exception on idHTTP.Post:the reply is longer than 65536 bytes and is "
                  "refused; it began: " +
                  std::string(80, 'A')));
    EXPECT_LT(std::filesystem::file_size(h_.home / "autoUpdate.log") - log_before, 4096u);

    // Control bytes are shown, never written as they are.
    server_->SetReply("read", std::string("AB\0CD\x1b[2J\x7f|false|", 17));
    EXPECT_EQ(h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    // Control bytes and DEL are written as \x escapes with uppercase hex, and ordinary characters
    // pass through unchanged.
    EXPECT_TRUE(h_.Logged("After get result:AB\\x00CD\\x1B[2J\\x7F|false|"));
    const std::string text = test::ReadFile(h_.home / "autoUpdate.log");
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// This test builds its own TLS server instead of the shared plain one. With no CA configured the
// handshake fails, and no form ever reaches the server.
TEST(AgentChannelTls, HttpsIsAcceptedWithTheTestCaAndRefusedWithoutIt) {
    auto server = test::HttpServer::Start(true);
    server->SetReply("read", "1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;|0|5");
    test::AgentHarness h(*server);
    h.home.Settings().WriteString("Updater", "Scheme", "https");
    std::string vcommand;
    int idwork = 0;
    EXPECT_EQ(h.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    EXPECT_TRUE(h.Logged("Exception on idHTTP.Post:"));
    EXPECT_TRUE(server->Forms().empty());

    // Once CAFile points at the test server's CA, the handshake succeeds: the result is 0 and
    // idwork is 5, taken from the reply.
    h.home.Settings().WriteString("Updater", "CAFile", server->CaFile().string());
    EXPECT_EQ(h.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), 0);
    EXPECT_EQ(idwork, 5);

    // The scheme in any letter case; one that is neither is refused, never taken as http.
    h.home.Settings().WriteString("Updater", "Scheme", "HTTPS");
    idwork = 0;
    EXPECT_EQ(h.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), 0);
    EXPECT_EQ(idwork, 5);
    // The form count is recorded first, so the ftp attempt can be shown to send nothing at all.
    const std::size_t forms = server->Forms().size();
    h.home.Settings().WriteString("Updater", "Scheme", "ftp");
    EXPECT_EQ(h.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork), -1);
    EXPECT_TRUE(h.Logged("ERROR: Updater/Scheme=ftp is neither http nor https"));
    EXPECT_EQ(server->Forms().size(), forms);
}

// CutFromString returns the text before the first delimiter and removes both that text and the
// delimiter from the string. With no delimiter it returns the whole string and leaves the string
// empty.
TEST(CutFromString, TakesTheTextBeforeTheDelimiter) {
    std::string s = "a|b|c";
    EXPECT_EQ(CutFromString(s, "|"), "a");
    EXPECT_EQ(s, "b|c");
    std::string none = "abc";
    EXPECT_EQ(CutFromString(none, "|"), "abc");
    EXPECT_EQ(none, "");
}

// Each of the three ticks returns -1, yet the missing-database error appears in the log only once.
TEST_F(AgentChannel, WhyTheAgentCannotWorkIsSaidOncePerStartNotAtEveryTick) {
    // No database registered: every idle tick asks again, the log says it once.
    for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(h_.agent.StartAutoUpdateIfCommand(), -1);
    const auto log = h_.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "ERROR:Database info not found in registry.Autoupdate will not run!"),
              1);
}

}  // namespace
}  // namespace va
