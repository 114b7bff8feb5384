#include "common/config_cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/config.h"
#include "common/config_keys.h"
#include "common/encrypt_pass.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct CliResult {
    int code;
    std::string out, err;
};

CliResult RunCli(const std::filesystem::path& file, std::vector<std::string> args,
                 const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = RunConfigCli(args, file, in, out, err);
    return {code, out.str(), err.str()};
}

TEST(ConfigCli, EveryScrambledKeyRoundTrips) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    int scrambled_keys = 0;
    for (const ConfigKey& key : AllConfigKeys()) {
        if (key.type != ValueType::kScrambled) continue;
        ++scrambled_keys;
        std::string value = "S3cret " + std::string(key.key) + "!";
        SCOPED_TRACE(std::string(key.section) + "/" + std::string(key.key));
        ASSERT_EQ(RunCli(file, {"set", std::string(key.section), std::string(key.key), value}).code,
                  0);
        // Stored scrambled, as the console stores it; the service reads it back.
        EXPECT_EQ(config.ReadString(key.section, key.key, ""), EncryptPass(value, kScramble));
        EXPECT_EQ(config.ReadScrambled(key.section, key.key, ""), value);
        // Every spelling finds it.
        std::string lower(key.key);
        for (char& c : lower) c = char(std::tolower(c));
        EXPECT_EQ(RunCli(file, {"get", std::string(key.section), lower}).out, value + "\n");
    }
    EXPECT_EQ(scrambled_keys, 9);
}

// Each change of the archive password is counted, so that the archives made before it
// are known; setting the same password again changes nothing.
TEST(ConfigCli, ChangingTheArchivePasswordCountsItsGeneration) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), 1);
    for (const auto& [password, generation] : std::vector<std::pair<std::string, int>>{
             {"first-Secret", 2}, {"first-Secret", 2}, {"second-Secret", 3}, {"", 4}}) {
        ASSERT_EQ(RunCli(file, {"set", "zip", "pass", password}).code, 0);
        EXPECT_EQ(config.Secret("ZIP", "Pass"), password);
        EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), generation) << password;
    }
}

TEST(ConfigCli, TypedValuesAreWrittenAndPrintedInTheFileFormat) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    struct Case {
        std::vector<std::string> set;
        std::string stored;
        std::vector<std::string> get;
        std::string printed;
    } cases[] = {
        {{"General", "OnTerminate", "yes"}, "1", {"General", "OnTerminate"}, "1\n"},
        {{"General", "Invisible", "Off"}, "0", {"General", "Invisible"}, "0\n"},
        {{"General", "Time1", "2:00"}, "2:00:00", {"General", "Time1"}, "2:00:00\n"},
        {{"General", "LastBackupTime", "4.3.2026 3:05"},
         "04.03.2026 3:05:00",
         {"General", "LastBackupTime"},
         "04.03.2026 3:05:00\n"},
        {{"General", "ArchiveCount", "0x1A"}, "26", {"General", "ArchiveCount"}, "26\n"},
        {{"Datas", "NetPath", "\\\\nas\\backup\\"},
         "\\\\nas\\backup\\",
         {"Datas", "NETPath"},
         "\\\\nas\\backup\\\n"},
        {{"Zip", "encryption", "aes256"}, "AES256", {"ZIP", "Encryption"}, "AES256\n"},
        {{"FTP", "TLS", "on"}, "1", {"FTP", "TLS"}, "1\n"},
        {{"Custom", "Anything", "free text", "--force"},
         "free text",
         {"Custom", "Anything"},
         "free text\n"},
    };
    Config config(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set[1]);
        std::vector<std::string> set = {"set"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        ASSERT_EQ(RunCli(file, set).code, 0);
        EXPECT_EQ(config.ReadString(c.set[0], c.set[1], "?"), c.stored);
        std::vector<std::string> get = {"get"};
        get.insert(get.end(), c.get.begin(), c.get.end());
        CliResult r = RunCli(file, get);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.printed);
    }
}

TEST(ConfigCli, AValueCanComeFromStandardInput) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    EXPECT_EQ(RunCli(file, {"set", "Firebird", "Password", "-"}, "from stdin\r\nsecond line").code,
              0);
    EXPECT_EQ(Config(file).ReadScrambled("Firebird", "Password", ""), "from stdin");
}

TEST(ConfigCli, MissingOrUnreadableValuesPrintNothingAndExitOne) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    WriteFile(file, "[General]\nArchiveCount=12abc\nTime1=noon\nClientName=x\n");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"get", "General", "Missing"},
             {"get", "Nowhere", "ClientName"},
             {"get", "General", "ArchiveCount"},
             {"get", "General", "Time1"},
             {"get", "General", "ClientName", "--type", "int"},
         }) {
        SCOPED_TRACE(args[2]);
        CliResult r = RunCli(file, args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(RunCli(file, {"get", "General", "ArchiveCount", "--type", "text"}).out, "12abc\n");

    // A file that cannot be read is said so, not taken for a missing key.
    std::filesystem::create_directories(dir / "unreadable.ini");
    CliResult unreadable = RunCli(dir / "unreadable.ini", {"get", "General", "ClientName"});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_NE(unreadable.err.find("cannot read " + (dir / "unreadable.ini").string()),
              std::string::npos)
        << unreadable.err;
}

TEST(ConfigCli, TyposAndValuesOutOfRangeAreRefusedWithWhatWasMeant) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"set", "Datas", "DataPth01", "/x"},
         "Datas/DataPth01 is not a setting the programs read (did you mean Datas/DataPath01?); "
         "give --force to write it all the same\n"},
        {{"set", "Datass", "BackupPath", "/x"},
         "Datass/BackupPath is not a setting the programs read (did you mean "
         "Datas/BackupPath?); give --force to write it all the same\n"},
        {{"set", "Nowhere", "Nothing", "/x"},
         "Nowhere/Nothing is not a setting the programs read; give --force to write it all the "
         "same\n"},
        {{"set", "General", "ArchiveCount", "-3"},
         "General/ArchiveCount must be from 1 to 999999\n"},
        {{"set", "Mailsender", "Port", "70000"}, "Mailsender/Port must be from 0 to 65535\n"},
        {{"set", "General", "DelDays", "-1"}, "General/DelDays must be at least 0\n"},
        {{"set", "General", "Time1", "25:99"},
         "not a valid value for General/Time1 (a time: H:mm or H:mm:ss)\n"},
        {{"set", "ZIP", "Encryption", "AES"}, "ZIP/Encryption must be one of: PKWARE AES256\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        CliResult r = RunCli(file, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string("varchive-config: ") + c.says);
    }
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing was written
    EXPECT_EQ(RunCli(file, {"set", "Datas", "DataPth01", "/x", "--force"}).code, 0);
    EXPECT_EQ(RunCli(file, {"set", "Mailsender", "Port", "65535"}).code, 0);
}

TEST(ConfigCli, AnEntryBeyondDbCountIsStoredAndSaidToBeIgnored) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    const auto ignored = [](const char* entry, const char* count, const char* fix) {
        return std::string("varchive-config: Datas/DataPath") + entry +
               " is set but Datas/DbCount is " + count +
               ": it is ignored (to process it: varchive-config set Datas DbCount " + fix + ")\n";
    };
    // One file through the steps, each with what set says besides storing the value.
    struct Case {
        std::vector<std::string> set;
        std::string says;
    } cases[] = {
        {{"Datas", "DataPath02", "/db/TWO.FDB"}, ignored("02", "0", "2")},
        {{"Datas", "DbCount", "2"}, ""},
        {{"datas", "datapath03", "/db/THREE.FDB"}, ignored("03", "2", "3")},
        {{"Datas", "DataPath01", "/db/ONE.FDB"}, ""},
        {{"Datas", "DataPath03", ""}, ""},
        {{"Datas", "DataPath10", "/db/TEN.FDB"}, ignored("10", "2", "10")},
        {{"Datas", "BackupPath", "/backup"}, ""},
        {{"Datas", "DbCount", "1"}, ignored("02", "1", "2") + ignored("10", "1", "10")},
        {{"Datas", "DbCount", "10"}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.set[1] + "=" + k.set[2]);
        std::vector<std::string> set = {"set"};
        set.insert(set.end(), k.set.begin(), k.set.end());
        CliResult r = RunCli(file, set);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.says);
    }
    // Every value was stored as given.
    Config config(file);
    const std::map<std::string, std::string> stored = {{"DataPath01", "/db/ONE.FDB"},
                                                       {"DataPath02", "/db/TWO.FDB"},
                                                       {"DataPath03", ""},
                                                       {"DataPath10", "/db/TEN.FDB"},
                                                       {"DbCount", "10"}};
    for (const auto& [key, value] : stored) {
        EXPECT_EQ(config.ReadString("Datas", key, "?"), value) << key;
    }
}

TEST(ConfigCli, ListShowsEveryKeyWithValueAndDefaultAndNeverAPassword) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    config.WriteInteger("General", "ArchiveCount", 3);
    config.WriteScrambled("Firebird", "Password", "fb-Secret");
    config.WriteScrambled("FTP", "User", "backup-user");
    config.WriteScrambled("ZIP", "Pass", "zip-Secret");
    config.WriteString("Datas", "DataPth01", "/typo");
    config.WriteString("Extra", "OldPassword", "old-Secret");
    const CliResult listed = RunCli(file, {"list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::map<std::string, std::string> by_name;
    for (std::string line; std::getline(lines, line);) {
        by_name[line.substr(0, line.find(' '))] = line.substr(line.find_first_not_of(' ', 33));
    }
    EXPECT_EQ(by_name.size(), AllConfigKeys().size() + 2);
    const std::map<std::string, std::string> expected = {
        {"General/ArchiveCount", "3  [default 1]"},
        {"General/ClientName", "(not set)  [default \"\"]"},
        {"Firebird/StallMinutes", "(not set)  [default 10]"},
        {"Firebird/Password", "(set, hidden)  [default \"\"]"},
        {"FTP/User", "backup-user  [default \"\"]"},
        {"ZIP/Pass", "(set, hidden)  [default \"\"]"},
        {"Datas/DataPth01", "/typo  [not read by the programs]"},
        {"Extra/OldPassword", "(set, hidden)  [not read by the programs]"},
    };
    for (const auto& [name, text] : expected) EXPECT_EQ(by_name[name], text) << name;
    for (const char* secret : {"fb-Secret", "zip-Secret", "old-Secret"}) {
        EXPECT_EQ(listed.out.find(secret), std::string::npos) << secret;
    }
    // Without a file every key shows its default.
    const CliResult empty = RunCli(dir / "none.ini", {"list"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_NE(empty.out.find("Mailsender/Port                  (not set)  [default 25]"),
              std::string::npos)
        << empty.out;
}

TEST(ConfigCli, BadUsageAndBadValuesExitTwo) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"frob"},
             {"get", "General"},
             {"get", "General", "Time1", "--type", "colour"},
             {"get", "General", "Time1", "--kind", "text"},
             {"set", "General", "Time1"},
             {"set", "Gen]eral", "Time1", "2:00"},
             {"set", "General", "Ti=me1", "2:00"},
             {"set", "General", "Time1", "25:00"},
             {"set", "General", "OnTerminate", "maybe"},
             {"set", "General", "ArchiveCount", "ten"},
         }) {
        CliResult r = RunCli(file, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ConfigCli, TheProgramUsesTheInstallationFolderAndReportsWriteFailures) {
    TempDir dir;
    const std::string tool = VARCHIVE_CONFIG_PATH;
    test::RunResult set = test::RunCommand({tool, "set", "FTP", "Pass", "ftp-secret"},
                                           {"VARCHIVE_HOME=" + dir.Path().string()});
    EXPECT_EQ(set.exit_code, 0) << set.output;
    EXPECT_NE(ReadFile(dir / "vconfig.ini").find("Pass=" + EncryptPass("ftp-secret", kScramble)),
              std::string::npos);
    test::RunResult get =
        test::RunCommand({tool, "get", "FTP", "Pass"}, {"VARCHIVE_HOME=" + dir.Path().string()});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.output, "ftp-secret\n");

    test::RunResult fail = test::RunCommand({tool, "set", "General", "ClientName", "x"},
                                            {"VARCHIVE_HOME=" + (dir / "missing").string()});
    EXPECT_EQ(fail.exit_code, 1);
    EXPECT_EQ(fail.output,
              "Unable to write to " + (dir / "missing" / "vconfig.ini").string() + "\n");
}

}  // namespace
}  // namespace va
