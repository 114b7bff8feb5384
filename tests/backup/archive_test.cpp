/*
 * Tests the backup's archive step. MakeZipArchive packs the backup file named by a RunState into
 * the zip whose path ZipArchiveName derives from it, with an optional password and a PKWARE or
 * AES256 encryption setting, and RemovePackedBackup later deletes the packed file. Each fixture
 * test writes a backup file, then checks the result with the external unzip, 7z and zip programs
 * and with the varchive.log messages. One test calls DeflateFile, the parallel deflate, on its own
 * and inflates its raw stream with zlib to compare bytes and CRC. Archives must open in other
 * archivers and stay close in size to what zip -9 makes.
 */
#include "service/backup/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>

#include "service/backup/parallel_deflate.h"
#include "support/child_process.h"
#include "support/service_harness.h"

namespace va {
namespace {

using test::ReadFile;
using test::RunCommand;

// The service harness needs an SMTP server, so one is shared by the suite. Each test gets its own
// harness and home.
class ArchiveStep : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { smtp_ = test::SmtpServer::Start().release(); }
    static void TearDownTestSuite() { delete smtp_; }

    // The default backup is 200000 'b' bytes plus a 13-byte tail, which deflates far below the
    // 10000-byte bound. target_db lies in backup_, so the archive lands there too.
    void SetUp() override {
        backup_ = harness_.home / "backup";
        std::filesystem::create_directories(backup_);
        run_.current_database = "/srv/data/DATA.FDB";
        run_.target_db = (backup_ / "DATA_2.Gbk").string();
        test::WriteFile(run_.target_db, std::string(200000, 'b') + "end of backup");
    }
    // Derived from target_db on every call, so a test that changes target_db also changes which
    // archive the helpers read.
    std::string ArchivePath() const { return ZipArchiveName(run_.target_db); }
    // The entry's content as unzip extracts it with the password.
    std::string Extract(const std::string& entry, const std::string& password) const {
        // unzip -p writes the entry to stdout. On failure the result starts with "unzip failed:",
        // which never equals expected content and shows unzip's output in the failure.
        test::RunResult r = RunCommand({"unzip", "-p", "-P", password, ArchivePath(), entry}, {});
        return r.exit_code == 0 ? r.output : "unzip failed: " + r.output;
    }
    // The same with 7z, which reads AES archives too.
    std::string Extract7z(const std::string& password) const {
        // 7z x -so writes every entry to stdout, so it is used only on archives with a single
        // entry.
        test::RunResult r = RunCommand({"7z", "x", "-so", "-p" + password, ArchivePath()}, {});
        return r.exit_code == 0 ? r.output : "7z failed: " + r.output;
    }
    // -Z1 lists one bare entry name per line. Tests compare the whole string, so entry order
    // counts.
    std::string Listing() const { return RunCommand({"unzip", "-Z1", ArchivePath()}, {}).output; }

    static test::SmtpServer* smtp_;
    test::ServiceHarness harness_{*smtp_};
    std::filesystem::path backup_;
    RunState run_;
};

test::SmtpServer* ArchiveStep::smtp_ = nullptr;

// The data of a large backup: compresses a little, with repeats across chunk borders.
std::string LargeBackup() {
    std::string data;
    // A fixed seed and an integer recurrence give the same data on every run. The short "row N;"
    // records repeat often, and occasional runs of up to 299 letters give long matches. The loop
    // stops just past three chunks, so repeats cross every chunk border.
    std::uint32_t x = 12345;
    while (data.size() < 3 * kDeflateChunk + 12345) {
        x = x * 1103515245 + 12345;
        data += "row " + std::to_string(x % 5000) + ";";
        if (x % 7 == 0) data += std::string(x % 300, char('a' + x % 26));
    }
    return data;
}

TEST_F(ArchiveStep, ABackupIsPackedUnderItsBareNameWithThePassword) {
    // The first option is the password and no encryption setting is given. Moving is false, so the
    // backup file must remain.
    MakeZipArchive(harness_.ctx, run_, {"zip-Secret"}, false);
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    EXPECT_EQ(Extract("DATA_2.Gbk", "zip-Secret"), ReadFile(run_.target_db));
    EXPECT_NE(RunCommand({"unzip", "-t", "-P", "wrong", ArchivePath()}, {}).exit_code, 0);
    // Staying under 10000 bytes for the 200013-byte input shows the entry was deflated, not
    // stored.
    EXPECT_LT(std::filesystem::file_size(ArchivePath()), 10000u);  // deflated
    EXPECT_EQ(harness_.home.LogMessages("varchive.log"),
              (std::vector<std::string>{"ZIP: ZIP Active! Creating Zip archive...",
                                        "ZIP: Setting ZIP Password!", "ZIP is opened!!!!",
                                        "ZIP: Adding files to archive...",
                                        "ZIP: Zip created successfully:" + ArchivePath()}));
    EXPECT_TRUE(std::filesystem::exists(run_.target_db));
}

TEST_F(ArchiveStep, ALargeBackupDeflatedOnEveryCoreExtractsByteIdentical) {
    const std::string data = LargeBackup();
    test::WriteFile(run_.target_db, data);
    MakeZipArchive(harness_.ctx, run_, {"zip-Secret"}, false);
    EXPECT_EQ(Extract("DATA_2.Gbk", "zip-Secret"), data);
    EXPECT_EQ(RunCommand({"unzip", "-tq", "-P", "zip-Secret", ArchivePath()}, {}).exit_code, 0);
    EXPECT_NE(RunCommand({"unzip", "-tq", "-P", "wrong", ArchivePath()}, {}).exit_code, 0);
    // No file with the archive's name plus kDeflateStreamSuffix may be left once the archive is
    // made.
    EXPECT_FALSE(std::filesystem::exists(ArchivePath() + kDeflateStreamSuffix));
    // Not much larger than zip -9 makes it.
    ASSERT_EQ(RunCommand({"zip", "-q", "-9", "-j", "-P", "x", (backup_ / "ref.zip").string(),
                          run_.target_db},
                         {})
                  .exit_code,
              0);
    // The reference zip also uses a password (PKWARE), so the chunked parallel deflate must come
    // out no larger than zip -9 on the same data.
    EXPECT_LE(double(std::filesystem::file_size(ArchivePath())),
              1.00 * double(std::filesystem::file_size(backup_ / "ref.zip")));
}

TEST_F(ArchiveStep, LongRunsAndRandomBytesReadBackFromTheArchiveInBothArchivers) {
    std::mt19937 random(7);
    // Two chunks of random bytes barely compress. One chunk plus one byte of a single letter makes
    // a run that spans a chunk border. Both must extract unchanged in unzip and in 7z.
    std::string noise(2 * kDeflateChunk, '\0');
    for (char& c : noise) c = char(random());
    for (const std::string& content : {std::string(kDeflateChunk + 1, 'z'), noise}) {
        SCOPED_TRACE(content.size());
        std::filesystem::remove(ArchivePath());
        test::WriteFile(run_.target_db, content);
        MakeZipArchive(harness_.ctx, run_, {"zip-Secret"}, false);
        // EXPECT_TRUE instead of EXPECT_EQ keeps megabytes of data out of the failure message.
        EXPECT_TRUE(Extract("DATA_2.Gbk", "zip-Secret") == content);
        EXPECT_TRUE(Extract7z("zip-Secret") == content);
        test::RunResult tested = RunCommand({"7z", "t", "-pzip-Secret", ArchivePath()}, {});
        EXPECT_EQ(tested.exit_code, 0) << tested.output;
    }
}

TEST_F(ArchiveStep, AesArchivesOpenInAnotherArchiverWithThePasswordAlone) {
    const std::string large = LargeBackup();
    for (const std::string& content : {std::string(5000, 'b') + "end", large}) {
        SCOPED_TRACE(content.size());
        std::filesystem::remove(ArchivePath());
        test::WriteFile(run_.target_db, content);
        MakeZipArchive(harness_.ctx, run_, {"zip-Secret", "aes256"}, false);
        const std::string archive = ArchivePath();
        test::RunResult listed = RunCommand({"7z", "l", "-slt", "-pzip-Secret", archive}, {});
        ASSERT_EQ(listed.exit_code, 0) << listed.output;
        EXPECT_NE(listed.output.find("Method = AES-256 Deflate"), std::string::npos)
            << listed.output;
        const std::string out = Extract7z("zip-Secret");
        EXPECT_TRUE(out == content) << out.substr(0, 200);
        // The wrong password differs from the right one only in the case of one letter, so this
        // also shows that the password is case sensitive.
        test::RunResult wrong = RunCommand({"7z", "t", "-pzip-secret", archive}, {});
        EXPECT_NE(wrong.exit_code, 0);
        EXPECT_NE(wrong.output.find("Wrong password"), std::string::npos) << wrong.output;
        const auto log = harness_.home.LogMessages("varchive.log");
        EXPECT_NE(std::find(log.begin(), log.end(), "ZIP: AES-256 encryption."), log.end());
    }
    // AES costs at most its 28 bytes an entry over what zip -9 makes.
    ASSERT_EQ(
        RunCommand({"zip", "-q", "-9", "-j", (backup_ / "ref.zip").string(), run_.target_db}, {})
            .exit_code,
        0);
    // The loop wrote LargeBackup's data last, so the AES archive and the reference hold the same
    // data. The reference has no password.
    EXPECT_LE(double(std::filesystem::file_size(ArchivePath())),
              1.01 * double(std::filesystem::file_size(backup_ / "ref.zip")));
}

// Setting names match regardless of case, but only PKWARE and AES256 spelled exactly. Any other
// value throws ZipError and leaves no archive file, not even an empty one.
TEST_F(ArchiveStep, AnEncryptionTheSettingDoesNotNameMakesNoArchive) {
    struct Case {
        const char* setting;
        bool made;
    } cases[] = {{"PKWARE", true}, {"pkware", true}, {"Aes256", true},
                 {"AES", false},   {"", false},      {"AES-256", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::filesystem::remove(ArchivePath());
        if (c.made) {
            MakeZipArchive(harness_.ctx, run_, {"pw", c.setting}, false);
            EXPECT_EQ(Extract7z("pw"), ReadFile(run_.target_db));
        } else {
            try {
                MakeZipArchive(harness_.ctx, run_, {"pw", c.setting}, false);
                ADD_FAILURE() << "an archive was made";
            } catch (const ZipError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "ZIP/Encryption is \"" + std::string(c.setting) +
                              "\", which is neither PKWARE nor AES256; no archive is made until "
                              "it is one of them");
            }
            EXPECT_FALSE(std::filesystem::exists(ArchivePath()));
        }
    }
    // Without a password nothing is encrypted, whatever the setting says.
    MakeZipArchive(harness_.ctx, run_, {"", "AES"}, false);
    EXPECT_EQ(Extract("DATA_2.Gbk", ""), ReadFile(run_.target_db));
}

// Each size at and around kDeflateChunk, in each data kind, is deflated with one thread and with
// three. The output must be one raw deflate stream (window bits -15) that inflates to the input,
// with the size and crc that zlib's crc32 gives.
TEST(ParallelDeflate, StreamsOfAnySizeAndKindInflateToTheSourceWithItsCrc) {
    test::TempDir dir;
    // Sizes at the chunks' edges; a pattern, long runs, and random bytes (stored blocks).
    const std::size_t sizes[] = {
        0, 1, kDeflateChunk - 1, kDeflateChunk, kDeflateChunk + 1, 2 * kDeflateChunk + 17};
    const std::function<char(std::size_t, std::mt19937&)> kinds[] = {
        [](std::size_t i, std::mt19937&) { return char((i * 7919) % 251); },
        [](std::size_t i, std::mt19937&) { return char(i / 300000); },
        [](std::size_t, std::mt19937& random) { return char(random()); },
    };
    for (std::size_t size : sizes) {
        for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
            SCOPED_TRACE(std::to_string(size) + " bytes of kind " + std::to_string(kind));
            // Seeding with the size makes the random kind the same on every run but different from
            // one size to the next.
            std::mt19937 random{unsigned(size)};
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; ++i) data[i] = kinds[kind](i, random);
            test::WriteFile(dir / "in", data);
            for (unsigned threads : {1u, 3u}) {
                std::filesystem::remove(dir / "out");
                DeflatedFile d =
                    DeflateFile((dir / "in").string(), (dir / "out").string(), threads);
                EXPECT_EQ(d.size, size);
                EXPECT_EQ(d.crc,
                          std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                                              uInt(data.size()))));
                const std::string stream = ReadFile(dir / "out");
                EXPECT_EQ(d.compressed, stream.size());
                z_stream s{};
                ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
                // One spare byte in the buffer means a stream that inflated to more than size
                // bytes would leave back longer than data.
                std::string back(size + 1, '\0');
                s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
                s.avail_in = uInt(stream.size());
                s.next_out = reinterpret_cast<Bytef*>(back.data());
                s.avail_out = uInt(back.size());
                EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
                EXPECT_EQ(s.avail_in, 0u);  // nothing after the stream's end
                back.resize(back.size() - s.avail_out);
                inflateEnd(&s);
                EXPECT_TRUE(back == data);
            }
        }
    }
}

// An existing archive is opened for update. The earlier entry is kept and the backup is added
// after it. Packing again replaces the entry in place, so the entry count and order stay the same.
TEST_F(ArchiveStep, AnArchiveOfTheSameNameIsUpdated) {
    test::WriteFile(backup_ / "OTHER.txt", "kept from an earlier cycle");
    ASSERT_EQ(RunCommand({"zip", "-q", "-j", ArchivePath(), (backup_ / "OTHER.txt").string()}, {})
                  .exit_code,
              0);
    MakeZipArchive(harness_.ctx, run_, {""}, false);
    EXPECT_EQ(Listing(), "OTHER.txt\nDATA_2.Gbk\n");
    EXPECT_EQ(Extract("DATA_2.Gbk", ""), ReadFile(run_.target_db));
    EXPECT_EQ(Extract("OTHER.txt", ""), "kept from an earlier cycle");
    // Packing the same entry again replaces it.
    test::WriteFile(run_.target_db, "a newer backup");
    MakeZipArchive(harness_.ctx, run_, {""}, false);
    EXPECT_EQ(Extract("DATA_2.Gbk", ""), "a newer backup");
    EXPECT_EQ(Listing(), "OTHER.txt\nDATA_2.Gbk\n");
}

// In folder mode current_database ends in '/'. Only the files directly in the folder are packed,
// hidden ones included and subfolders not. FolderTargetName with 2 gives an archive named after
// the folder, "Scans_2_.zip".
TEST_F(ArchiveStep, AFolderEntryPacksEveryFileIncludingHiddenOnes) {
    auto scans = harness_.home / "Scans";
    std::filesystem::create_directories(scans / "sub");
    test::WriteFile(scans / "a.pdf", "scan a");
    test::WriteFile(scans / ".hidden", "hidden");
    test::WriteFile(scans / "sub" / "deeper.pdf", "not packed");
    run_.current_database = scans.string() + "/";
    run_.folder_mode = true;
    run_.target_db = FolderTargetName(run_.current_database, backup_.string(), 2);
    MakeZipArchive(harness_.ctx, run_, {"pw"}, false);
    EXPECT_EQ(ArchivePath(), (backup_ / "Scans_2_.zip").string());
    EXPECT_EQ(Listing(), ".hidden\na.pdf\n");
    EXPECT_EQ(Extract(".hidden", "pw"), "hidden");
    // The fourth log message names the folder with "*.*" appended.
    EXPECT_EQ(harness_.home.LogMessages("varchive.log")[3],
              "ZIP: Adding files " + run_.current_database + "*.*" + " to archive...");
}

TEST_F(ArchiveStep, MovingKeepsTheFileUntilTheCopiesAndFailuresEndTheStep) {
    // Even with moving set, the backup file stays until RemovePackedBackup deletes it. A second
    // call finds nothing and only logs the failure.
    MakeZipArchive(harness_.ctx, run_, {""}, true);
    EXPECT_EQ(harness_.home.LogMessages("varchive.log")[2], "ZIP: Moving files to archive...");
    EXPECT_TRUE(std::filesystem::exists(run_.target_db));
    RemovePackedBackup(harness_.ctx, run_);
    EXPECT_FALSE(std::filesystem::exists(run_.target_db));
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    RemovePackedBackup(harness_.ctx, run_);
    EXPECT_EQ(harness_.home.LogMessages("varchive.log").back(),
              "ZIP: Could not delete file:" + run_.target_db);

    // The backup file is gone: adding it fails, and the old archive stays as it was.
    EXPECT_THROW(MakeZipArchive(harness_.ctx, run_, {""}, false), ZipError);
    EXPECT_EQ(Listing(), "DATA_2.Gbk\n");
    run_.target_db = (harness_.home / "missing-folder" / "DATA_2.Gbk").string();
    EXPECT_THROW(MakeZipArchive(harness_.ctx, run_, {""}, false), ZipError);
}

}  // namespace
}  // namespace va
