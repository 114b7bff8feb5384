// Update downloads from a real HTTP server, and FastCopy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "agent/agent_support.h"
#include "platform/files.h"
#include "service/agent/fast_copy.h"

namespace va {
namespace {

using test::ReadFile;
using test::WriteFile;

// One HTTP server serves every test, and tests count forms from the server's current total because
// forms from earlier tests remain.
class AgentDownloads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }
    // Each test starts from the same reply to the progress posts, so one test's reply setting
    // can't carry into the next.
    void SetUp() override { server_->SetReply("write", "|1|"); }

    // A file the server offers, modified at the given moment.
    std::string Offer(const std::string& name, const std::string& content, const DateTime& when) {
        WriteFile(server_->Files() / name, content);
        SetFileModifiedTime(server_->Files() / name, when);
        return "http://" + server_->Host() + "/" + name;
    }

    // What a server offers as a program: a script of the given text.
    static std::string Program(const std::string& text) { return "#!/bin/sh\n" + text; }

    static test::HttpServer* server_;
    test::AgentHarness h_{*server_};
    // A fixed moment, so file times can be compared exactly after a copy.
    const DateTime noon_{2026, 12, 1, 12, 0, 0};
};

test::HttpServer* AgentDownloads::server_ = nullptr;

TEST_F(AgentDownloads, OnlyANewerFileIsDownloadedAndCarriesTheServersTime) {
    const std::string url = Offer("updVHIS.exe", Program("version 1"), noon_);
    const std::string local = (h_.home / "VUpdates" / "updVHIS.exe").string();
    // No local copy exists yet, so the server file counts as new and the copy returns 4.
    EXPECT_TRUE(h_.agent.IsNewFile(url, local, true));
    EXPECT_EQ(h_.agent.CopyNewFile(1, url, local, true), 4);
    EXPECT_EQ(ReadFile(local), Program("version 1"));
    // The local file takes the server's modification time, not the moment of download, which makes
    // the next comparison find them equal.
    EXPECT_EQ(FileModifiedTime(local), noon_);
    struct stat info {};
    ASSERT_EQ(::stat(local.c_str(), &info), 0);
    // The downloaded file is made executable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Equal times mean nothing to download: 0 is returned and a warning names the local file.
    EXPECT_FALSE(h_.agent.IsNewFile(url, local, true));
    EXPECT_EQ(h_.agent.CopyNewFile(1, url, local, true), 0);
    EXPECT_TRUE(h_.Logged("WARNING:New version is not available.Working with local:" + local));

    Offer("updVHIS.exe", Program("version 2"), noon_ + std::chrono::minutes(1));
    // A newer server file replaces an existing local one, which returns 2 rather than the 4 of a
    // fresh file.
    EXPECT_EQ(h_.agent.CopyNewFile(1, url, local, true), 2);
    EXPECT_EQ(ReadFile(local), Program("version 2"));
    EXPECT_EQ(FileModifiedTime(local), noon_ + std::chrono::minutes(1));
    // No sibling with a shortened name is left beside the file after the replace.
    EXPECT_FALSE(std::filesystem::exists(h_.home / "VUpdates" / "updVHIS.ex"));

    // A file the server doesn't have returns -10 and logs the URL.
    EXPECT_EQ(h_.agent.CopyNewFile(1, "http://" + server_->Host() + "/missing.exe", local, true),
              -10);
    EXPECT_TRUE(h_.Logged("ERROR:Download update file not found:http://"));
}

TEST_F(AgentDownloads, ABrokenDownloadLeavesThePreviousFileByteIdentical) {
    const std::string body = Program(std::string(300000, 'n'));
    Offer("updateVM_OPL.exe", body, noon_ + std::chrono::hours(1));
    const std::string drop = "http://" + server_->Host() + "/drop/updateVM_OPL.exe";
    const std::string local = (h_.home / "VUpdates" / "updateVM_OPL.exe").string();
    std::filesystem::create_directories(h_.home / "VUpdates");
    WriteFile(local, "the working version");
    SetFileModifiedTime(local, noon_);

    // A broken transfer over an existing file returns -6 and leaves its bytes and time as they
    // were.
    EXPECT_EQ(h_.agent.CopyNewFile(1, drop, local, true), -6);
    EXPECT_EQ(ReadFile(local), "the working version");
    EXPECT_EQ(FileModifiedTime(local), noon_);

    const std::string fresh = (h_.home / "VUpdates" / "fresh.exe").string();
    // Without a previous file the same break returns -5.
    EXPECT_EQ(h_.agent.CopyNewFile(1, drop, fresh, true), -5);
    // Only the original file may remain, so no partial or temporary file is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(h_.home / "VUpdates")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "updateVM_OPL.exe") << name << " was left behind";
    }
}

TEST_F(AgentDownloads, OnlyTheWholeFileTheServerAnnouncedReplacesTheCachedOne) {
    const std::string body = "#!/bin/sh\necho the new updater\n" + std::string(5000, '#');
    Offer("updateVM_SIMP.exe", body, noon_ + std::chrono::hours(1));
    const std::string local = (h_.home / "VUpdates" / "updateVM_SIMP.exe").string();
    std::filesystem::create_directories(h_.home / "VUpdates");
    // A proxy's error page in its place, with a 200.
    std::filesystem::create_directories(server_->Files() / "page");
    // Served with a success status and a newer time, so only its content tells it from the real
    // program.
    Offer("page/updateVM_SIMP.exe", "<html><body>502 Bad Gateway</body></html>\n",
          noon_ + std::chrono::hours(1));
    // moved/, half/ and page/ each give a response other than the whole announced file, and each
    // must be refused.
    for (const char* how : {"moved/", "half/", "page/"}) {
        SCOPED_TRACE(how);
        // The cached file and its time are reset for each case, so one case's outcome can't hide
        // another's.
        WriteFile(local, "the working version");
        SetFileModifiedTime(local, noon_);
        const std::string url = "http://" + server_->Host() + "/" + how + "updateVM_SIMP.exe";
        EXPECT_LT(h_.agent.CopyNewFile(1, url, local, true), 0);
        EXPECT_EQ(ReadFile(local), "the working version");
        EXPECT_EQ(FileModifiedTime(local), noon_);
    }
    // The whole file replaces the cached one (2: and the old one is gone).
    EXPECT_EQ(
        h_.agent.CopyNewFile(1, "http://" + server_->Host() + "/updateVM_SIMP.exe", local, true),
        2);
    EXPECT_EQ(ReadFile(local), body);
}

TEST_F(AgentDownloads, ASmallFileReportsItsEndOnce) {
    const std::string url = Offer("small.exe", Program(std::string(104, 's')), noon_);
    // GUN and the command id are set before the download reports its progress.
    h_.agent.GUN = "4711";
    h_.agent.CurrentIdCommand = 12;
    const std::size_t before = server_->Forms().size();
    EXPECT_EQ(h_.agent.CopyNewFile(1, url, (h_.home / "VUpdates" / "small.exe").string(), true), 4);
    auto forms = server_->Forms();
    // fields[4] holds the note; the end of a small file must be reported exactly once.
    int ends = 0;
    for (std::size_t i = before; i < forms.size(); ++i)
        ends += forms[i].fields[4].second == "HTTPCopy:100.00%" ? 1 : 0;
    EXPECT_EQ(ends, 1);
}

TEST_F(AgentDownloads, ProgressIsReportedInTenPercentStepsWhenTheLengthIsKnown) {
    const std::string body = Program(std::string(2000000, 'p'));
    const std::string url = Offer("big.exe", body, noon_);
    Offer("quiet.exe", body, noon_);
    h_.agent.GUN = "4711";
    h_.agent.CurrentIdCommand = 12;
    const std::size_t before = server_->Forms().size();
    EXPECT_EQ(h_.agent.CopyNewFile(1, url, (h_.home / "VUpdates" / "big.exe").string(), true), 4);
    auto forms = server_->Forms();
    std::vector<std::string> notes;
    for (std::size_t i = before; i < forms.size(); ++i) {
        // Every progress form of a download carries stage 4 as its second field.
        EXPECT_EQ(forms[i].fields[1], (std::pair<std::string, std::string>{"stage", "4"}));
        notes.push_back(forms[i].fields[4].second);
    }
    ASSERT_FALSE(notes.empty());
    // One note per ten percent gives at most eleven, and the last must be the 100% one.
    EXPECT_LE(notes.size(), 11u);
    EXPECT_EQ(notes.back(), "HTTPCopy:100.00%");

    // Without a Content-Length: the file arrives, and nothing is reported.
    const std::size_t quiet_before = server_->Forms().size();
    // The nolength/ path serves the same body without a Content-Length, so no percentage can be
    // computed and no form is posted, yet the copy still returns 4.
    EXPECT_EQ(h_.agent.CopyNewFile(1, "http://" + server_->Host() + "/nolength/quiet.exe",
                                   (h_.home / "VUpdates" / "quiet.exe").string(), true),
              4);
    EXPECT_EQ(ReadFile(h_.home / "VUpdates" / "quiet.exe"), body);
    EXPECT_EQ(server_->Forms().size(), quiet_before);
}

TEST_F(AgentDownloads, TheTimersAreServedWhileADownloadRuns) {
    // A separate loop whose 1 ms repeating timer counts ticks; the agent below is built on this
    // loop rather than the harness's.
    EventLoop loop;
    std::atomic<int> ticks{0};
    loop.AddTimer(std::chrono::milliseconds(1), true, [&] { ++ticks; });
    TDMAuto agent(h_.paths, h_.clock, h_.home.Settings(), &loop);
    const std::string url = Offer("served.exe", Program(std::string(30000000, 's')), noon_);
    // A 30 MB body takes long enough that ticks above 0 show the loop's timers ran during the
    // download.
    EXPECT_EQ(agent.CopyNewFile(1, url, (h_.home / "VUpdates" / "served.exe").string(), true), 4);
    EXPECT_GT(ticks.load(), 0);
}

TEST(FastCopy, ChunksCallbacksAppendAndCancel) {
    test::TempDir dir;
    std::vector<std::int64_t> calls;
    // Records the written total at each call and lets the copy go on.
    CopyProgress note = [&](const std::string&, std::int64_t written, std::int64_t, bool& go) {
        calls.push_back(written);
        go = true;
    };
    WriteFile(dir / "empty", "");
    // An empty source fails the copy.
    EXPECT_FALSE(CopyFileWithProgress((dir / "empty").string(), (dir / "e2").string(), 0, note));

    const std::string ten(10 * 1024 * 1024, 'x');
    WriteFile(dir / "ten", ten);
    // The same callback fills both progress slots, so each 4 MiB chunk is recorded twice: 4194304,
    // 8388608, then the 2 MiB remainder at 10485760.
    EXPECT_TRUE(CopyFileChunked((dir / "ten").string(), (dir / "copy").string(), 0, note, note));
    EXPECT_EQ(calls,
              (std::vector<std::int64_t>{4194304, 4194304, 8388608, 8388608, 10485760, 10485760}));
    EXPECT_EQ(ReadFile(dir / "copy"), ten);

    // Mode 1 appends to the existing copy, so its size doubles to 20 MiB.
    EXPECT_TRUE(CopyFileWithProgress((dir / "ten").string(), (dir / "copy").string(), 1, nullptr));
    EXPECT_EQ(std::filesystem::file_size(dir / "copy"), 2 * ten.size());

    CopyProgress cancel = [](const std::string&, std::int64_t, std::int64_t, bool& go) {
        go = false;
    };
    // A callback that clears go cancels the copy, which returns false and leaves no destination
    // file.
    EXPECT_FALSE(
        CopyFileChunked((dir / "ten").string(), (dir / "gone").string(), 0, cancel, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST_F(AgentDownloads, ADatabaseCopyReportsItsProgressInTenPercentSteps) {
    h_.agent.GUN = "4711";
    // Command id -1 and the step reset to 0, so the first call is already due for a report.
    h_.agent.CurrentIdCommand = -1;
    h_.agent.NextProgressStep = 0;
    const std::size_t before = server_->Forms().size();
    bool go = false;
    // 25 calls from 4% to 100% in 4% steps of a 100000-byte total, each of which must leave go
    // set.
    for (std::int64_t done = 4; done <= 100; done += 4) {
        h_.agent.FastCopyFileProgress("DATA.GDB", done * 1000, 100000, go);
        EXPECT_TRUE(go);
    }
    auto forms = server_->Forms();
    // A note is posted at the first call reaching each next tenth: 4 at once, then 12 as the first
    // at or above 10, 20, 32 as the first at or above 30, and so on, 11 in all.
    ASSERT_EQ(forms.size() - before, 11u);  // 4, 12, 20, 32, ..., 92, 100 %
    EXPECT_EQ(forms[before].fields[4].second, "FastCopy:4.00%");
    EXPECT_EQ(forms[before + 1].fields[4].second, "FastCopy:12.00%");
    // The second field, the stage, is 7 for a database copy.
    EXPECT_EQ(forms.back().fields[1].second, "7");
}

}  // namespace
}  // namespace va
