/*
 * Tests IniFile, which reads and writes profile-style settings files. Section and key names ignore
 * case, the first matching section and key win, values are trimmed and unquoted, and values are
 * cut to 2047 bytes. Write, a batch Write and Remove each rewrite the whole file under a lock file
 * beside it. They keep the file's other lines, line ends, mode, owner and symlinks. They throw
 * IniWriteError with "Unable to write to <path>" and leave the file unchanged when it cannot be
 * written. The checks cover concurrent writers in several processes and the lock file's owner when
 * root writes.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace va {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(IniFileRead, FollowsThePrivateProfileRules) {
    TempDir dir;
    // The file starts with a UTF-8 byte order mark and mixes CRLF and LF line ends. It repeats a
    // key and a section (General and general), puts blanks around a section name and a key, and
    // has a value with '=' in it.
    WriteFile(dir / "vconfig.ini",
              "\xEF\xBB\xBF[General]\r\n"
              "ClientName=Clinic One\r\n"
              "; Time1=9:00:00\r\n"
              "\r\n"
              "  Time1 =  2:00:00  \r\n"
              "Postdelete=1\r\n"
              "ClientName=second copy\r\n"
              "Quoted=\"  padded  \"\r\n"
              "Single='x'\r\n"
              "Half=\"open\r\n"
              "Empty=\r\n"
              "[Datas]\n"
              "NetPath=\\\\server\\share\\\n"
              "DataPath01=/db/one.fdb\n"
              "[general]\n"
              "OnlyHere=yes\n"
              "[ Spaced ]\n"
              "Key=value=with=equals\n");
    IniFile ini(dir / "vconfig.ini");
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {"General", "ClientName", "Clinic One"},  // BOM skipped, first key counts
        {"GENERAL", "clientname", "Clinic One"},  // names ignore case
        {"General", "Time1", "2:00:00"},          // blanks around name and value dropped
        {"General", "PostDelete", "1"},           // another spelling of the same key
        {"General", "Quoted", "  padded  "},      // one pair of quotes removed
        {"General", "Single", "x"},
        {"General", "Half", "\"open"},          // unmatched quote kept
        {"General", "Empty", ""},               // present but empty
        {"General", "OnlyHere", std::nullopt},  // only the first section counts
        {"General", "Missing", std::nullopt},
        {"Datas", "NETPath", "\\\\server\\share\\"},  // LF-only lines
        {"Datas", "DataPath01", "/db/one.fdb"},
        {"Spaced", "Key", "value=with=equals"},
        {"Nowhere", "Key", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // Read returns nullopt for a missing section or key, and an empty string for a key that is
        // present but empty.
        EXPECT_EQ(ini.Read(c.section, c.key), c.want);
    }
}

TEST(IniFileRead, MissingFileReadsAsEmptyAndLongValuesAreCut) {
    TempDir dir;
    EXPECT_EQ(IniFile(dir / "none.ini").Read("General", "ClientName"), std::nullopt);

    std::string long_value(5000, 'a');
    WriteFile(dir / "long.ini", "[S]\nK=" + long_value + "\n");
    // A 5000-byte value comes back cut to 2047 bytes.
    std::optional<std::string> read = IniFile(dir / "long.ini").Read("S", "K");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2047u);

    // A cut never splits a multi-byte character.
    std::string accented(2046, 'b');
    // 2046 'b' plus two two-byte characters makes 2050 bytes. A cut at 2047 would split the first
    // accented character, so both are dropped and 2046 bytes remain.
    accented += "\xC3\xA9\xC3\xA9";
    WriteFile(dir / "utf8.ini", "[S]\nK=" + accented + "\n");
    EXPECT_EQ(IniFile(dir / "utf8.ini").Read("S", "K")->size(), 2046u);
}

TEST(IniFileWrite, ChangesOnlyTheOneValue) {
    TempDir dir;
    WriteFile(dir / "vconfig.ini",
              "; settings\r\n[General]\r\nPostdelete=0\r\nClientName=A\r\n\r\n[Datas]\r\n"
              "NetPath=x\r\n");
    IniFile ini(dir / "vconfig.ini");
    ini.Write("general", "PostDelete", "1");         // existing key keeps its spelling and place
    ini.Write("General", "Time1", "2:00:00");        // new key at the end of its section
    ini.Write("FTP", "Port", "21");                  // new section at the end
    ini.Write("Datas", "NETPath", "line\r\nbreak");  // a value stays on one line
    // CR and LF each become a blank, so "line\r\nbreak" is stored as "line  break". The new key
    // goes after its section's last key, before the blank line, and the new section follows after
    // a blank line. All new lines use CRLF, like the rest of this file.
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"),
              "; settings\r\n[General]\r\nPostdelete=1\r\nClientName=A\r\nTime1=2:00:00\r\n\r\n"
              "[Datas]\r\nNetPath=line  break\r\n\r\n[FTP]\r\nPort=21\r\n");
    EXPECT_EQ(ini.Read("Datas", "NETPath"), "line  break");
}

TEST(IniFileWrite, ABatchGivesTheSameFileAsItsSingleWritesInOneReplacement) {
    const std::string start =
        "; settings\r\n[General]\r\nPostdelete=0\r\nClientName=A\r\n\r\n[Datas]\r\nNetPath=x\r\n";
    TempDir dir;
    WriteFile(dir / "one.ini", start);
    WriteFile(dir / "batch.ini", start);
    // The entries spell names in other cases and touch FTP twice. Applied as one batch they must
    // give the same bytes as when applied one at a time.
    const std::vector<IniFile::Entry> entries = {{"general", "PostDelete", "1"},
                                                 {"General", "Time1", "2:00:00"},
                                                 {"FTP", "Port", "21"},
                                                 {"FTP", "Host", "h"},
                                                 {"Datas", "NETPath", "y"}};
    IniFile one(dir / "one.ini");
    for (const auto& e : entries) one.Write(e.section, e.key, e.value);
    IniFile(dir / "batch.ini").Write(entries);
    EXPECT_EQ(ReadFile(dir / "batch.ini"), ReadFile(dir / "one.ini"));

    // A batch that cannot be written changes nothing.
    std::filesystem::permissions(dir / "batch.ini", std::filesystem::perms::owner_read);
    EXPECT_THROW(IniFile(dir / "batch.ini").Write({{"General", "ClientName", "B"}}), IniWriteError);
    EXPECT_EQ(ReadFile(dir / "batch.ini"), ReadFile(dir / "one.ini"));
}

TEST(IniFileWrite, FirstWriteCreatesTheFileAndLeavesNoTemporaryFiles) {
    TempDir dir;
    IniFile ini(dir / "vconfig.ini");
    ini.Write("General", "CurrentArchiveNumber", "1");
    // The first write creates a CRLF file holding only the section and the key.
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"), "[General]\r\nCurrentArchiveNumber=1\r\n");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        std::string name = entry.path().filename().string();
        // The lock file may remain beside the settings file. Any other name would be a leftover
        // temporary file.
        EXPECT_TRUE(name == "vconfig.ini" || name == "vconfig.ini.lock") << name;
        ++files;
    }
    EXPECT_LE(files, 2);
}

TEST(IniFileWrite, FailureSaysUnableToWriteAndKeepsTheFile) {
    TempDir dir;
    IniFile in_missing_folder(dir / "no-such-folder" / "vconfig.ini");
    try {
        in_missing_folder.Write("General", "Time1", "2:00:00");
        FAIL() << "write into a missing folder succeeded";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to write to " + (dir / "no-such-folder" / "vconfig.ini").string());
    }
}

TEST(IniFileWrite, AWriteRespectsTheFileItsLinkAndItsPermissions) {
    TempDir dir;
    namespace fs = std::filesystem;
    // A private file keeps its mode.
    auto private_file = dir / "private.ini";
    WriteFile(private_file, "[General]\r\nA=1\r\n");
    fs::permissions(private_file, fs::perms(0600));
    IniFile(private_file).Write("General", "B", "2");
    // Mode 0600 survives the rewrite, so the new content does not get a default mode.
    EXPECT_EQ(fs::status(private_file).permissions(), fs::perms(0600));

    // A link is followed: the file it names changes, the link stays a link.
    fs::create_directories(dir / "real");
    WriteFile(dir / "real" / "vconfig.ini", "[General]\r\nA=1\r\n");
    fs::create_symlink(dir / "real" / "vconfig.ini", dir / "vconfig.ini");
    IniFile(dir / "vconfig.ini").Write("General", "B", "2");
    // The write goes through the link: the link is still a link, and the file it names has the new
    // key.
    EXPECT_TRUE(fs::is_symlink(dir / "vconfig.ini"));
    EXPECT_EQ(ReadFile(dir / "real" / "vconfig.ini"), "[General]\r\nA=1\r\nB=2\r\n");

    // A read-only file, and a path that cannot be read, are left as they are.
    auto read_only = dir / "readonly.ini";
    WriteFile(read_only, "[General]\r\nA=1\r\n");
    fs::permissions(read_only, fs::perms(0444));
    fs::create_directories(dir / "folder.ini");
    // A 0444 file and a directory named folder.ini must both throw with the same message and stay
    // as they were.
    for (const fs::path& file : {read_only, dir / "folder.ini"}) {
        SCOPED_TRACE(file.string());
        try {
            IniFile(file).Write("General", "B", "2");
            ADD_FAILURE() << "the write succeeded";
        } catch (const IniWriteError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + file.string());
        }
    }
    EXPECT_EQ(ReadFile(read_only), "[General]\r\nA=1\r\n");
    EXPECT_TRUE(fs::is_directory(dir / "folder.ini"));
}

TEST(IniFileWrite, ARootWriteNeverLocksTheFilesOwnerOut) {
    // Only root can give files to another uid, which the ownership checks below need.
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    namespace fs = std::filesystem;
    // The installation's owner is someone else; root made a private lock file earlier.
    const auto file = dir / "vconfig.ini";
    WriteFile(file, "[General]\r\nA=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    fs::permissions(file, fs::perms(0660));
    WriteFile(dir / "vconfig.ini.lock", "");
    fs::permissions(dir / "vconfig.ini.lock", fs::perms(0600));

    // After the write, the lock file that root made private must take the settings file's owner
    // and its 0660 mode. The settings file must keep its owner.
    IniFile(file).Write("General", "B", "2");
    struct stat lock {};
    ASSERT_EQ(::stat((dir / "vconfig.ini.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 65534u);
    EXPECT_EQ(lock.st_mode & 0777, 0660u);
    struct stat settings {};
    ASSERT_EQ(::stat(file.c_str(), &settings), 0);
    EXPECT_EQ(settings.st_uid, 65534u);
}

TEST(IniFileWrite, WritersInSeveralProcessesNeverLoseKeys) {
    TempDir dir;
    const auto path = dir / "vconfig.ini";
    // 4 processes each write 40 keys spread over S0, S1 and S2. All 160 must survive, which would
    // fail if two writers read the same old file and each replaced it.
    constexpr int kProcesses = 4;
    constexpr int kKeys = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves with _exit, so the gtest state and exit handlers it inherited through
        // fork do not run in it.
        if (pid == 0) {
            IniFile ini(path);
            for (int k = 0; k < kKeys; ++k) {
                ini.Write("S" + std::to_string(k % 3),
                          "P" + std::to_string(p) + "K" + std::to_string(k), std::to_string(k));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    IniFile ini(path);
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeys; ++k) {
            // Every key of every process must read back with its own k as the value.
            EXPECT_EQ(ini.Read("S" + std::to_string(k % 3),
                               "P" + std::to_string(p) + "K" + std::to_string(k)),
                      std::to_string(k));
        }
    }
}

TEST(IniFileRemove, RemovesOnlyTheKeyAReadFinds) {
    TempDir dir;
    // The start has two spellings of ClientName in General, one in Datas, and one in a later
    // [general] section.
    const std::string start =
        "\xEF\xBB\xBF; settings\r\n[General]\r\nTime1=2:00:00\r\nClientName=A\r\n"
        "  clientname = B\r\n\r\n[Datas]\r\nClientName=kept\r\n[general]\r\nClientName=C\r\n";
    WriteFile(dir / "vconfig.ini", start);
    IniFile ini(dir / "vconfig.ini");
    // Remove returns true when it took at least one line away.
    EXPECT_TRUE(ini.Remove("GENERAL", "ClientNAME"));
    // Every line of the name in the first section goes (a second one would count next);
    // the other sections, the comment, the blank line, the mark and the line ends stay.
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"),
              "\xEF\xBB\xBF; settings\r\n[General]\r\nTime1=2:00:00\r\n\r\n[Datas]\r\n"
              "ClientName=kept\r\n[general]\r\nClientName=C\r\n");
    // The later [general] section holds a ClientName, but Read does not reach it.
    EXPECT_EQ(ini.Read("General", "ClientName"), std::nullopt);
    EXPECT_EQ(ini.Read("Datas", "ClientName"), "kept");

    // A key that is not there writes nothing.
    const std::string after = ReadFile(dir / "vconfig.ini");
    // The modification time is kept to prove that a Remove that finds nothing does not rewrite the
    // file.
    const auto written = std::filesystem::last_write_time(dir / "vconfig.ini");
    // A missing key and a missing section both return false.
    EXPECT_FALSE(ini.Remove("General", "ClientName"));
    EXPECT_FALSE(ini.Remove("Nowhere", "Time1"));
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"), after);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "vconfig.ini"), written);

    // LF files stay LF.
    WriteFile(dir / "lf.ini", "[FTP]\nHost=h\nPort=21\n");
    EXPECT_TRUE(IniFile(dir / "lf.ini").Remove("FTP", "Host"));
    EXPECT_EQ(ReadFile(dir / "lf.ini"), "[FTP]\nPort=21\n");
}

TEST(IniFileRemove, AMissingFileStaysMissingAndAFileThatCannotBeWrittenStaysAsItWas) {
    TempDir dir;
    // A missing file returns false and creates neither the file nor a lock file, so the folder
    // stays empty.
    EXPECT_FALSE(IniFile(dir / "vconfig.ini").Remove("General", "Time1"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    EXPECT_FALSE(IniFile(dir / "no-such-folder" / "vconfig.ini").Remove("General", "Time1"));

    // A file that is not a file cannot be read: said, never taken for a file without keys.
    std::filesystem::create_directories(dir / "folder.ini");
    // Remove on a directory throws instead of reporting a missing key.
    EXPECT_THROW(IniFile(dir / "folder.ini").Remove("General", "Time1"), IniWriteError);

    // A read-only file is not written, as with Write.
    WriteFile(dir / "vconfig.ini", "[General]\r\nTime1=2:00:00\r\n");
    std::filesystem::permissions(dir / "vconfig.ini", std::filesystem::perms::owner_read);
    try {
        IniFile(dir / "vconfig.ini").Remove("General", "Time1");
        FAIL() << "a read-only file was written";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + (dir / "vconfig.ini").string());
    }
    // The read-only file keeps its key after the failed Remove.
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"), "[General]\r\nTime1=2:00:00\r\n");
}

}  // namespace
}  // namespace va
