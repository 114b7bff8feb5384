/*
 * Tests how a finished backup file is copied to up to three places: a reserve folder taken from
 * the held settings, a network share from Datas/NetPath, and a single mapped file from
 * Datas/NetMap. CopyToDestinations makes the copies one after another. CopiesBeside starts them
 * when it is built and hands back their results from Finish. Each test gets a fresh harness with
 * its own home folder, settings and main log, and all tests share one SMTP server. The checks
 * cover the files written, the exact log lines, VNetCopy/errorcode and the General/MissedNetCopies
 * counter.
 */
#include "service/delivery/share_copies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "support/service_harness.h"

namespace va {
namespace {

using test::ReadFile;

class ShareCopies : public ::testing::Test {
  protected:
    // One SMTP server serves the whole suite. release() moves ownership into the raw static
    // pointer, so TearDownTestSuite deletes it once, after the last test. The harness_ member
    // dereferences smtp_ when each fixture is built, which works because gtest runs SetUpTestSuite
    // before it builds any fixture of the suite.
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    void SetUp() override {
        std::filesystem::create_directories(harness_.home / "backup");
        // Every test starts from the same source: backup/DATA_2.Gbk holding "backup data". The
        // copies keep that file name unless NetMap names another one.
        target_ = (harness_.home / "backup" / "DATA_2.Gbk").string();
        test::WriteFile(target_, "backup data");
    }
    std::vector<std::string> MainLog() { return harness_.home.LogMessages("varchive.log"); }

    static test::SmtpServer* smtp_;
    test::ServiceHarness harness_{*smtp_};
    std::string target_;
};

test::SmtpServer* ShareCopies::smtp_ = nullptr;

TEST_F(ShareCopies, EachDestinationGetsTheBackupFile) {
    for (auto folder : {"reserve", "net", "mapped"}) {
        std::filesystem::create_directories(harness_.home / folder);
    }
    const std::string reserve = (harness_.home / "reserve").string();
    // The net path ends in a separator and the reserve path does not. The expected log lines show
    // that a separator is added to the reserve path only, so neither path gets a doubled one.
    const std::string net = (harness_.home / "net").string() + "/";
    // NetMap names a whole file, latest.gbk, rather than a folder. The mapped copy replaces that
    // file under its own name, which is why an older version is written there first and then
    // checked for the new content.
    const std::string mapped = (harness_.home / "mapped" / "latest.gbk").string();
    harness_.settings.Update([&](HeldSettings& h) { h.reserve_backup_path = reserve; });
    harness_.home.Settings().WriteString("Datas", "NetPath", net);
    harness_.home.Settings().WriteString("Datas", "NetMap", mapped);
    test::WriteFile(mapped, "an older backup");

    CopyToDestinations(harness_.ctx, target_);

    EXPECT_EQ(ReadFile(harness_.home / "reserve" / "DATA_2.Gbk"), "backup data");
    EXPECT_EQ(ReadFile(harness_.home / "net" / "DATA_2.Gbk"), "backup data");
    EXPECT_EQ(ReadFile(mapped), "backup data");
    // The order is fixed: reserve, then network share, then mapped file. Each share copy logs a
    // connection line before its copy line, while the mapped copy logs a single line.
    EXPECT_EQ(MainLog(),
              (std::vector<std::string>{
                  "SYSTEM: Network resource connected successfully.",
                  "NETWORK: File *** " + reserve + "/DATA_2.Gbk *** copied successfully.",
                  "SYSTEM: Network resource connected successfully.",
                  "NETWORK: File *** " + net + "DATA_2.Gbk *** copied successfully.",
                  "MAPDRIVE: File copied successfully to " + mapped}));
    // After the successful connections, VNetCopy/errorcode holds 0. The default of -1 would show
    // if nothing had been written.
    EXPECT_EQ(harness_.home.Settings().ReadInteger("VNetCopy", "errorcode", -1), 0);
}

TEST_F(ShareCopies, FailuresAreLoggedCountedAndTheOtherCopiesGoOn) {
    // This folder is never created, so the reserve connection fails. The last check of the test
    // proves the failed copy does not create it either.
    const std::string missing = (harness_.home / "no-such-share").string();
    std::filesystem::create_directories(harness_.home / "disabled");
    harness_.settings.Update([&](HeldSettings& h) { h.reserve_backup_path = missing; });
    harness_.home.Settings().WriteInteger("General", "MissedNetCopies", 4);
    // Lower case does not switch a copy off: it is a folder name.
    harness_.home.Settings().WriteString("Datas", "NETPath", (harness_.home / "disabled").string());
    // NetMap points at an existing folder. A file cannot be copied over a folder, so the mapped
    // copy fails.
    harness_.home.Settings().WriteString("Datas", "NetMap", (harness_.home / "disabled").string());

    CopyToDestinations(harness_.ctx, target_);

    auto log = MainLog();
    // Seven lines: three for the failed reserve connection, two for the network copy into the
    // existing folder, and two for the mapped copy that fails.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(
        log[0],
        "SYSTEM: NETWORK ERROR: Could not connect to network resource (target netcopy path).");
    EXPECT_EQ(log[1], "SYSTEM: NETWORK ERROR: The network path was not found.");
    EXPECT_TRUE(log[2].starts_with("NETWORK: Error during netcopy: ")) << log[2];
    EXPECT_EQ(log[3], "SYSTEM: Network resource connected successfully.");
    EXPECT_TRUE(log[4].starts_with("NETWORK: File *** ")) << log[4];
    EXPECT_EQ(log[5], "MAPDRIVE: Error: unable to copy.");  // a folder is no file
    EXPECT_TRUE(log[6].starts_with("MAPDRIVE: ")) << log[6];
    // The counter goes from 4 to 5, only one step although two copies failed. The third test shows
    // that a failed connection does not count, so the step comes from the mapped failure.
    EXPECT_EQ(harness_.home.Settings().ReadInteger("General", "MissedNetCopies", 0), 5);
    // The reserve connection failed, yet errorcode reads 0. This matches the later, successful
    // network connection writing its own code over the failure.
    EXPECT_EQ(harness_.home.Settings().ReadInteger("VNetCopy", "errorcode", -1), 0);
    EXPECT_FALSE(std::filesystem::exists(harness_.home / "no-such-share"));
}

TEST_F(ShareCopies, DisabledAndUnsetDestinationsAreSkipped) {
    // The value "DISABLED" switches the reserve and network copies off, and NetMap is never set.
    // Nothing is tried, so nothing is logged.
    harness_.settings.Update([](HeldSettings& h) { h.reserve_backup_path = "DISABLED"; });
    harness_.home.Settings().WriteString("Datas", "NETPath", "DISABLED");
    CopyToDestinations(harness_.ctx, target_);
    EXPECT_TRUE(MainLog().empty());
    // A failed network connection writes its code and does not count as a missed copy.
    harness_.home.Settings().WriteString("Datas", "NETPath", (harness_.home / "gone").string());
    CopyToDestinations(harness_.ctx, target_);
    // The failed connection stores 53 in errorcode. MissedNetCopies, never written in this test,
    // still reads as its default of 0.
    EXPECT_EQ(harness_.home.Settings().ReadInteger("VNetCopy", "errorcode", 0), 53);
    EXPECT_EQ(harness_.home.Settings().ReadInteger("General", "MissedNetCopies", 0), 0);
}

// The copies made beside an upload: their lines and their drawing come after what the
// main thread wrote meanwhile, as when they followed it.
TEST_F(ShareCopies, CopiesBesideTheUploadWriteTheirLinesAfterIt) {
    for (auto folder : {"reserve", "net"})
        std::filesystem::create_directories(harness_.home / folder);
    const std::string reserve = (harness_.home / "reserve").string();
    const std::string net = (harness_.home / "net").string() + "/";
    harness_.settings.Update([&](HeldSettings& h) { h.reserve_backup_path = reserve; });
    harness_.home.Settings().WriteString("Datas", "NetPath", net);
    std::ostringstream terminal;
    harness_.ctx.progress = &terminal;

    // made is assigned inside the block, so CopiesBeside is destroyed before any check runs.
    CopyResults made;
    {
        // Building CopiesBeside starts the copies while the main thread writes its own log and
        // terminal lines. Finish waits for the copies and returns what each place did. The
        // expected order puts every copy line after the main thread's line.
        CopiesBeside copies(harness_.ctx, target_);
        WriteLog(harness_.main_log, "FTP: Uploaded");
        terminal << "Upload DATA_2.Gbk\n";
        made = copies.Finish();
    }

    EXPECT_TRUE(made.reserve.made);
    EXPECT_TRUE(made.network.made);
    // NetMap is unset here, so the mapped place reports that it is not configured rather than that
    // it failed.
    EXPECT_FALSE(made.mapped.configured);
    EXPECT_EQ(ReadFile(harness_.home / "reserve" / "DATA_2.Gbk"), "backup data");
    EXPECT_EQ(ReadFile(harness_.home / "net" / "DATA_2.Gbk"), "backup data");
    EXPECT_EQ(MainLog(),
              (std::vector<std::string>{
                  "FTP: Uploaded", "SYSTEM: Network resource connected successfully.",
                  "NETWORK: File *** " + reserve + "/DATA_2.Gbk *** copied successfully.",
                  "SYSTEM: Network resource connected successfully.",
                  "NETWORK: File *** " + net + "DATA_2.Gbk *** copied successfully."}));
    // The copies draw their progress on ctx.progress, here the ostringstream. The progress text
    // starts with "\r", so it redraws a single terminal line. It must still begin after the upload
    // line the main thread wrote.
    const std::string drawn = terminal.str();
    EXPECT_TRUE(drawn.starts_with("Upload DATA_2.Gbk\n")) << drawn;
    EXPECT_NE(drawn.find("\rCopy to " + reserve + "/DATA_2.Gbk: "), std::string::npos) << drawn;
}

// A stop ends the copy under way with nothing of it under any name, and skips the others:
// neither made nor failed, so nothing is counted or mailed for them.
TEST_F(ShareCopies, AStopLeavesNoPartialCopyAndSkipsTheOtherPlaces) {
    for (auto folder : {"reserve", "mapped"}) {
        std::filesystem::create_directories(harness_.home / folder);
    }
    const std::string mapped = (harness_.home / "mapped" / "latest.gbk").string();
    harness_.settings.Update(
        [&](HeldSettings& h) { h.reserve_backup_path = (harness_.home / "reserve").string(); });
    harness_.home.Settings().WriteString("Datas", "NetMap", mapped);
    harness_.home.Settings().WriteInteger("General", "MissedNetCopies", 4);
    test::WriteFile(mapped, "an older backup");
    // 3 << 20 is 3,145,728 bytes of 'x'. The stop flag below is already true before CopiesBeside
    // starts any copy.
    test::WriteFile(target_, std::string(3 << 20, 'x'));
    std::atomic<bool> stop{true};
    harness_.ctx.stop_requested = &stop;

    CopiesBeside copies(harness_.ctx, target_);
    const CopyResults made = copies.Finish();

    // The stopped reserve copy counts as neither made nor failed: its error text is empty. The
    // mapped place reports itself unconfigured even though NetMap is set, which is how a skipped
    // place shows in the results.
    EXPECT_TRUE(made.reserve.stopped);
    EXPECT_FALSE(made.reserve.made);
    EXPECT_EQ(made.reserve.error, "");
    EXPECT_FALSE(made.mapped.configured);
    // The empty reserve folder shows that no partial file remains under any name, temporary or
    // final.
    EXPECT_TRUE(std::filesystem::is_empty(harness_.home / "reserve"));
    EXPECT_EQ(ReadFile(mapped), "an older backup");
    EXPECT_EQ(MainLog(),
              (std::vector<std::string>{"SYSTEM: Network resource connected successfully.",
                                        "NETWORK: Copy stopped."}));
    // A stopped or skipped copy is not a missed one, so the counter keeps its 4.
    EXPECT_EQ(harness_.home.Settings().ReadInteger("General", "MissedNetCopies", 0), 4);
}

}  // namespace
}  // namespace va
