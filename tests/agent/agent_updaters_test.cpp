// Updater runs and program tests with small scripts that play the maker's updaters and
// programs, and the termination of running programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "agent/agent_support.h"
#include "support/child_process.h"

namespace va {
namespace {

// Each test gets a fresh agent with its poll intervals cut to 5 ms, so runs that wait on status
// files finish quickly. The HTTP server is shared by the suite.
class AgentUpdaters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        server_->SetReply("write", "|1|");
        h_.agent.update_poll = std::chrono::milliseconds(5);
        h_.agent.test_poll = std::chrono::milliseconds(5);
        std::filesystem::create_directories(h_.home / "VUpdates");
        // Slot 1's data path appears in the updater's arguments and in the reports checked below.
        h_.agent.Databases[1].DataPath = "/srv/data/DATA.GDB";
    }
    // A script that plays a program: it is given the status file as the last word of its
    // arguments and runs body with $status set.
    void Script(const std::filesystem::path& path, const std::string& body) {
        // The script takes the status path from the last word of its last argument. The loop keeps
        // the final argument, and ${last##* } strips everything up to its last space. For example,
        // "-sp\"P_SIMP ... /srv/data/DATA.GDB /h/VUpdates/updateVM_SIMP1.txt\"" gives
        // status=/h/VUpdates/updateVM_SIMP1.txt.
        std::filesystem::create_directories(path.parent_path());
        test::WriteFile(path,
                        "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                        "status=${last##* }\n" +
                            body + "\n");
        // With mode 0700 only the owner may run or write the script. The agent refuses files that
        // others may change, as the end of the first test shows.
        std::filesystem::permissions(path, std::filesystem::perms(0700));
    }
    // Returns field 4 of each form received from index from onward. The tests read field 4 as the
    // report text, field 2 as the percentage and field 3 as the count of finished commands.
    std::vector<std::string> Notes(std::size_t from) {
        std::vector<std::string> notes;
        auto forms = server_->Forms();
        for (std::size_t i = from; i < forms.size(); ++i)
            notes.push_back(forms[i].fields[4].second);
        return notes;
    }
    bool Has(const std::vector<std::string>& notes, const std::string& prefix) {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& n) { return n.starts_with(prefix); });
    }

    static test::HttpServer* server_;
    test::AgentHarness h_{*server_};
};

test::HttpServer* AgentUpdaters::server_ = nullptr;

// Each case rewrites the updater script, decodes one command into slot 1, runs it and looks for
// one expected report among those the run sent.
TEST_F(AgentUpdaters, TheStatusFileDecidesEveryUpdaterRun) {
    const auto updater = h_.home / "VUpdates" / "updateVM_SIMP.exe";
    const std::string status = (h_.home / "VUpdates" / "updateVM_SIMP1.txt").string();
    struct Case {
        const char* what;
        std::string body;
        int result;
        std::string note;  // a report the run must make
    } cases[] = {
        {"finished", "echo 'OK;' > \"$status\"", 1,
         "Update finished OK: " + updater.string() + " on:/srv/data/DATA.GDB"},
        {"failed", "echo 'ER;disk full' > \"$status\"", 0, "ERROR: ER;disk full " + status},
        {"progress",
         "echo '200;50;copying tables' > \"$status\"; sleep 0.3; echo 'OK;' > \"$status\"", 1,
         "copying tables"},
        {"bad numbers", "echo 'abc;1;x' > \"$status\"; sleep 0.3; echo 'OK;' > \"$status\"", 1,
         "ERROR: Unable to read max progress:abc;1;x .Log file:" + status},
        {"numbers out of every range",
         "echo '1;2147483647;big' > \"$status\"; sleep 0.3; echo 'OK;' > \"$status\"", 1, "big"},
        {"binary", "head -c 9000 /dev/urandom > \"$status\"; sleep 0.3; echo 'OK;' > \"$status\"",
         1, "Update finished OK: "},
        {"silent", "true", 0,
         "ERROR: Update not running :" + updater.string() +
             " on:/srv/data/DATA.GDB waited:304seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script(updater, c.body);
        // Decoding is repeated for each case, so every run starts from a freshly decoded command.
        // The return value is the number of commands decoded.
        ASSERT_EQ(h_.agent.DecodeVCommand("7,P_SIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;"), 1);
        const std::size_t before = server_->Forms().size();
        // The progress cases write a progress line, sleep 0.3 s so the 5 ms poll sees it, then
        // write OK. Only the last line decides the result, so even "bad numbers" ends with 1.
        EXPECT_EQ(h_.agent.StartUpdate(1), c.result);
        auto notes = Notes(before);
        EXPECT_TRUE(Has(notes, c.note)) << ::testing::PrintToString(notes);
        // Every run begins its reports with the start note, even a failed or silent one.
        EXPECT_EQ(notes.front(), "Starting update: " + updater.string() + " on:/srv/data/DATA.GDB");
    }
    // The progress line was reported with its percentage.
    auto forms = server_->Forms();
    // "200;50;copying tables" means max 200 and current 50, so 50/200 gives 25 in field 2.
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(), [](const test::ReceivedForm& f) {
        return f.fields[4].second == "copying tables" && f.fields[2].second == "25";
    }));
    // "1;2147483647;big" has max 1 and the largest int as current. The percentage is clamped to
    // 100 instead of overflowing.
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(), [](const test::ReceivedForm& f) {
        return f.fields[4].second == "big" && f.fields[2].second == "100";
    }));
    // The logged command line ends with the quoted -sp list. The last word of that list is the
    // status file that Script reads.
    EXPECT_TRUE(h_.Logged("Executing ShellExecute:open  " + updater.string() +
                          "   -s2 -sp\"P_SIMP UP_EXE_SQL B_NO_BACKUP /srv/data/DATA.GDB " + status +
                          "\""));

    // An updater anybody may change is never run.
    std::filesystem::permissions(updater, std::filesystem::perms(0777));
    // Mode 0777 lets anyone write the updater. Decoding again and starting returns 0 with "Unable
    // to run", so the permission check comes before any run.
    ASSERT_EQ(h_.agent.DecodeVCommand("7,P_SIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;"), 1);
    EXPECT_EQ(h_.agent.StartUpdate(1), 0);
    EXPECT_TRUE(h_.Logged("ERROR:Unable to run: " + updater.string()));
}

// Both updater scripts are set to finish OK before the two commands are decoded into slot 1.
TEST_F(AgentUpdaters, TwoCommandsOfASlotRunInTurnAndTheTestFollowsItsStatusFile) {
    Script(h_.home / "VUpdates" / "updateVM_SIMP.exe", "echo 'OK;' > \"$status\"");
    Script(h_.home / "VUpdates" / "updateVM_OPL.exe", "echo 'OK;' > \"$status\"");
    ASSERT_EQ(h_.agent.DecodeVCommand("1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;"
                                      "2,P_PIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;"),
              2);
    const std::size_t before = server_->Forms().size();
    // StartUpdate returns 2, one for each command that finished. Field 3 of each start note holds
    // how many had finished before it, so "0" then "1" shows the two ran one after the other, not
    // together.
    EXPECT_EQ(h_.agent.StartUpdate(1), 2);
    auto forms = server_->Forms();
    std::vector<std::string> starts;
    for (std::size_t i = before; i < forms.size(); ++i) {
        if (forms[i].fields[4].second.starts_with("Starting update:")) {
            starts.push_back(forms[i].fields[3].second);  // exit_code: the count so far
        }
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(h_.agent.Commands[1].UpdateResult, 1);

    // The tested program: OK, then one that answers with anything else, then none.
    const std::filesystem::path program = h_.agent.Commands[1].ProgramPath;
    // The program path comes from the decoded command. Each TestProgram call first rewrites the
    // script to change its answer: only a first line of "OK;" gives 1, while a progress line or no
    // line gives 0, each with its own log message.
    Script(program, "echo 'OK;' > \"$status\"");
    EXPECT_EQ(h_.agent.TestProgram(1), 1);
    Script(program, "echo '1;1;x' > \"$status\"");
    EXPECT_EQ(h_.agent.TestProgram(1), 0);
    EXPECT_TRUE(h_.Logged("ERROR:not found OK; in status file:"));
    Script(program, "true");
    EXPECT_EQ(h_.agent.TestProgram(1), 0);
    EXPECT_TRUE(h_.Logged("ERROR: " + program.string() + " not working !!!Test it manually!"));

    // A program someone else could have replaced is never run as the service: another
    // owner, or a folder others may write.
    Script(program, "echo 'OK;' > \"$status\"");
    // chown needs the test process to be allowed to change owners. With owner 65534 the agent
    // refuses the program by its owner, and the owner is then set back to 0.
    ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    EXPECT_EQ(h_.agent.TestProgram(1), 0);
    EXPECT_TRUE(h_.Logged("ERROR:Unable to run: " + program.string() +
                          ";Error:" + program.string() + " belongs to user 65534"));
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    const std::filesystem::path folder = program.parent_path();
    // With the owner restored, a parent folder that anyone may write is enough for a refusal.
    // Setting it back to 0755 lets the same script pass, so the refusals came from the checks and
    // not from the script.
    std::filesystem::permissions(folder, std::filesystem::perms(0777));
    EXPECT_EQ(h_.agent.TestProgram(1), 0);
    EXPECT_TRUE(h_.Logged("ERROR:Unable to run: " + program.string() +
                          ";Error:others may write the folder " + folder.string()));
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    EXPECT_EQ(h_.agent.TestProgram(1), 1);
}

// Copies /bin/sleep as VMEDIC.EXE and starts two copies. KillTask is given "VMedic.exe", so the
// name match must ignore letter case.
TEST_F(AgentUpdaters, KillTaskEndsEveryCopyOfAProgramAndNeverTheAgent) {
    const auto vmedic = h_.home / "VMEDIC.EXE";
    std::filesystem::copy_file("/bin/sleep", vmedic);
    std::filesystem::permissions(vmedic, std::filesystem::perms(0755));
    test::ChildProcess first({vmedic.string(), "300"}, {}, h_.home / "first.out");
    test::ChildProcess second({vmedic.string(), "300"}, {}, h_.home / "second.out");
    // The 200 ms pause lets the children start before the agent looks for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A nonzero return means copies were found and ended. Each Wait then must return other than -1
    // within 5 s, and the second KillTask finds nothing.
    EXPECT_NE(h_.agent.KillTask("VMedic.exe"), 0);
    EXPECT_NE(first.Wait(std::chrono::seconds(5)), -1);
    EXPECT_NE(second.Wait(std::chrono::seconds(5)), -1);
    EXPECT_EQ(h_.agent.KillTask("VMedic.exe"), 0);  // none left

    test::ChildProcess third({vmedic.string(), "300"}, {}, h_.home / "third.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = server_->Forms().size();
    // Only two reports are expected: the opening note and one line for the one program that was
    // stopped.
    h_.agent.KillAllVCPPrograms(0, 4, 15);
    auto notes = Notes(before);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Stopping all running Velacorp Medical software on server...",
                         "VMedic.exe -> Stopped."}));
    EXPECT_NE(third.Wait(std::chrono::seconds(5)), -1);
}

// Covers ordinary ratios with rounding (2 of 3 gives 67). When max is 0 or below, the current
// value itself is the percent, clamped: 40 of 0 gives 40, -5 of 0 gives 0, 5 of -1 gives 5.
// Extremes clamp without overflow: INT_MAX of 1 gives 100, and 1 of INT_MAX gives 0.
TEST(StatusLine, ProgressIsAPercentWhateverTheNumbers) {
    const int kMax = std::numeric_limits<int>::max();
    const int kMin = std::numeric_limits<int>::min();
    const struct {
        int current, max, percent;
    } cases[] = {{50, 200, 25},  {2, 3, 67}, {kMax, 1, 100}, {kMin, 1, 0},      {40, 0, 40},
                 {kMax, 0, 100}, {-5, 0, 0}, {5, -1, 5},     {kMax, kMax, 100}, {1, kMax, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ProgressPercent(c.current, c.max), c.percent) << c.current << " of " << c.max;
    }
}

// OK and ER lines are told apart by their prefix, and a line with no ';' is not readable. With
// three parts the first is max and the second current. With two parts, as in "40;x", there is only
// current "40" and note "x".
TEST(StatusLine, FirstLinesOfEveryShape) {
    EXPECT_EQ(ParseStatusLine("OK;done").kind, StatusLine::kOk);
    EXPECT_EQ(ParseStatusLine("ER;disk full").kind, StatusLine::kError);
    EXPECT_EQ(ParseStatusLine("no separator").kind, StatusLine::kNotReadable);
    StatusLine p = ParseStatusLine("200;50;copying tables");
    EXPECT_EQ(p.kind, StatusLine::kProgress);
    EXPECT_EQ(p.max_text, "200");
    EXPECT_EQ(p.current_text, "50");
    EXPECT_EQ(p.note, "copying tables");
    StatusLine one = ParseStatusLine("40;x");
    EXPECT_EQ(one.current_text, "40");
    EXPECT_EQ(one.note, "x");
}

}  // namespace
}  // namespace va
