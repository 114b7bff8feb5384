#include "service/backup/archive.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/service_harness.h"

namespace va {
namespace {

using test::ReadFile;
using test::RunCommand;

class ArchiveStep : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    void SetUp() override {
        backup_ = harness_.home / "backup";
        std::filesystem::create_directories(backup_);
        run_.current_database = "/srv/data/DATA.FDB";
        run_.target_db = (backup_ / "DATA_2.Gbk").string();
        test::WriteFile(run_.target_db, std::string(200000, 'b') + "end of backup");
    }
    std::string ArchivePath() const { return ZipArchiveName(run_.target_db); }
    // The entry's content as unzip extracts it with the password.
    std::string Extract(const std::string& entry, const std::string& password) const {
        test::RunResult r = RunCommand({"unzip", "-p", "-P", password, ArchivePath(), entry}, {});
        return r.exit_code == 0 ? r.output : "unzip failed: " + r.output;
    }
    std::string Listing() const { return RunCommand({"unzip", "-Z1", ArchivePath()}, {}).output; }

    static test::SmtpServer* smtp_;
    test::ServiceHarness harness_{*smtp_};
    std::filesystem::path backup_;
    RunState run_;
};

test::SmtpServer* ArchiveStep::smtp_ = nullptr;

TEST_F(ArchiveStep, ABackupIsPackedUnderItsBareNameWithThePassword) {
    MakeZipArchive(harness_.ctx, run_, "zip-Secret", false);
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    EXPECT_EQ(Extract("DATA_2.Gbk", "zip-Secret"), ReadFile(run_.target_db));
    EXPECT_NE(RunCommand({"unzip", "-t", "-P", "wrong", ArchivePath()}, {}).exit_code, 0);
    EXPECT_LT(std::filesystem::file_size(ArchivePath()), 10000u);  // deflated
    EXPECT_EQ(harness_.home.LogMessages("varchive.log"),
              (std::vector<std::string>{"ZIP: ZIP Active! Creating Zip archive...",
                                        "ZIP: Setting ZIP Password!", "ZIP is opened!!!!",
                                        "ZIP: Adding files to archive...",
                                        "ZIP: Zip created successfully:" + ArchivePath()}));
    EXPECT_TRUE(std::filesystem::exists(run_.target_db));
}

TEST_F(ArchiveStep, AnArchiveOfTheSameNameIsUpdated) {
    test::WriteFile(backup_ / "OTHER.txt", "kept from an earlier cycle");
    ASSERT_EQ(RunCommand({"zip", "-q", "-j", ArchivePath(), (backup_ / "OTHER.txt").string()}, {})
                  .exit_code,
              0);
    MakeZipArchive(harness_.ctx, run_, "", false);
    EXPECT_EQ(Listing(), "OTHER.txt\nDATA_2.Gbk\n");
    EXPECT_EQ(Extract("DATA_2.Gbk", ""), ReadFile(run_.target_db));
    EXPECT_EQ(Extract("OTHER.txt", ""), "kept from an earlier cycle");
    // Packing the same entry again replaces it.
    test::WriteFile(run_.target_db, "a newer backup");
    MakeZipArchive(harness_.ctx, run_, "", false);
    EXPECT_EQ(Extract("DATA_2.Gbk", ""), "a newer backup");
    EXPECT_EQ(Listing(), "OTHER.txt\nDATA_2.Gbk\n");
}

TEST_F(ArchiveStep, AFolderEntryPacksEveryFileIncludingHiddenOnes) {
    auto scans = harness_.home / "Scans";
    std::filesystem::create_directories(scans / "sub");
    test::WriteFile(scans / "a.pdf", "scan a");
    test::WriteFile(scans / ".hidden", "hidden");
    test::WriteFile(scans / "sub" / "deeper.pdf", "not packed");
    run_.current_database = scans.string() + "/";
    run_.folder_mode = true;
    run_.target_db = FolderTargetName(run_.current_database, backup_.string(), 2);
    MakeZipArchive(harness_.ctx, run_, "pw", false);
    EXPECT_EQ(ArchivePath(), (backup_ / "Scans_2_.zip").string());
    EXPECT_EQ(Listing(), ".hidden\na.pdf\n");
    EXPECT_EQ(Extract(".hidden", "pw"), "hidden");
    EXPECT_EQ(harness_.home.LogMessages("varchive.log")[3],
              "ZIP: Adding files " + run_.current_database + "*.*" + " to archive...");
}

TEST_F(ArchiveStep, MovingKeepsTheFileUntilTheCopiesAndFailuresEndTheStep) {
    MakeZipArchive(harness_.ctx, run_, "", true);
    EXPECT_EQ(harness_.home.LogMessages("varchive.log")[2], "ZIP: Moving files to archive...");
    EXPECT_TRUE(std::filesystem::exists(run_.target_db));
    RemovePackedBackup(harness_.ctx, run_);
    EXPECT_FALSE(std::filesystem::exists(run_.target_db));
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    RemovePackedBackup(harness_.ctx, run_);
    EXPECT_EQ(harness_.home.LogMessages("varchive.log").back(),
              "ZIP: Could not delete file:" + run_.target_db);

    // The backup file is gone: adding it fails, and the old archive stays as it was.
    EXPECT_THROW(MakeZipArchive(harness_.ctx, run_, "", false), ZipError);
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    run_.target_db = (harness_.home / "missing-folder" / "DATA_2.Gbk").string();
    EXPECT_THROW(MakeZipArchive(harness_.ctx, run_, "", false), ZipError);
}

}  // namespace
}  // namespace va
