/*
 * Tests the configuration command (get, set, unset, list, keys, man), mostly by calling
 * RunConfigCli in process on a file in a fresh temporary folder. The results are then checked
 * against what Config reads back from the same file, so the command's writes are checked against
 * the library's own reader. Two tests instead run the built tool as a child process, to cover how
 * it finds its folder through VARCHIVE_HOME and how it treats file permissions. Across the tests,
 * exit code 0 means success. Code 1 is expected for a missing or unreadable value, an unreadable
 * file, a failed write, or unsetting a key that is not set. Code 2 is expected for bad usage and
 * for values the command refuses.
 */
#include "common/config_cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/config.h"
#include "common/config_keys.h"
#include "common/config_manual.h"
#include "common/encrypt_pass.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Exit code of one command run, with everything it wrote to standard output and standard error.
struct CliResult {
    int code;
    std::string out, err;
};

// Runs one command against the given file, with input as its standard input (empty by default).
// Each call gets new streams, so no output carries over from one call to the next.
CliResult RunCli(const std::filesystem::path& file, std::vector<std::string> args,
                 const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = RunConfigCli(args, file, in, out, err);
    return {code, out.str(), err.str()};
}

// For every scrambled key in the table, the raw file holds the value as EncryptPass scrambles it,
// ReadScrambled gives back the plain text, and get finds the key when its name is written in lower
// case.
TEST(ConfigCli, EveryScrambledKeyRoundTrips) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    // Built once before any command runs; the test relies on its reads seeing each write that
    // later RunCli calls make to the same file.
    Config config(file);
    int scrambled_keys = 0;
    for (const ConfigKey& key : AllConfigKeys()) {
        if (key.type != ValueType::kScrambled) continue;
        ++scrambled_keys;
        // Includes the key name, so each key gets a different value; for a key named Pass the
        // value is "S3cret Pass!", which also checks that a space and punctuation survive.
        std::string value = "S3cret " + std::string(key.key) + "!";
        SCOPED_TRACE(std::string(key.section) + "/" + std::string(key.key));
        ASSERT_EQ(RunCli(file, {"set", std::string(key.section), std::string(key.key), value}).code,
                  0);
        // Stored scrambled, as the console stores it; the service reads it back.
        EXPECT_EQ(config.ReadString(key.section, key.key, ""), EncryptPass(value, kScramble));
        EXPECT_EQ(config.ReadScrambled(key.section, key.key, ""), value);
        // Every spelling finds it.
        std::string lower(key.key);
        // Only the key name is lowered; the section keeps the table's spelling.
        for (char& c : lower) c = char(std::tolower(c));
        EXPECT_EQ(RunCli(file, {"get", std::string(key.section), lower}).out, value + "\n");
    }
    // Pins the number of scrambled keys, so adding or retyping one makes this test fail until the
    // count is updated here.
    EXPECT_EQ(scrambled_keys, 9);
}

// Each change of the archive password is counted, so that the archives made before it
// are known; setting the same password again changes nothing.
TEST(ConfigCli, ChangingTheArchivePasswordCountsItsGeneration) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    // A file that has never held a password reads generation 1.
    EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), 1);
    // Traced: the first password raises the generation 1 to 2, the same password again leaves 2, a
    // different one gives 3, and emptying it counts as a change too, giving 4.
    for (const auto& [password, generation] : std::vector<std::pair<std::string, int>>{
             {"first-Secret", 2}, {"first-Secret", 2}, {"second-Secret", 3}, {"", 4}}) {
        ASSERT_EQ(RunCli(file, {"set", "zip", "pass", password}).code, 0);
        EXPECT_EQ(config.Secret("ZIP", "Pass"), password);
        EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), generation) << password;
    }
}

// set turns each accepted spelling into the file's own form, and get prints that form back.
// Booleans become 1 or 0 and times gain seconds ("2:00" becomes "2:00:00"). A one-digit day and
// month are padded to two digits. Hex becomes decimal (0x1A becomes 26). A path is kept verbatim.
// An enumerated word is stored in its table spelling. A key the table does not know is stored as
// given once --force is supplied.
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
    // Created after the case table but before any command; it reads back what each set wrote.
    Config config(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set[1]);
        // Prefixes the command name to the case's section, key and value, plus any trailing
        // option.
        std::vector<std::string> set = {"set"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        ASSERT_EQ(RunCli(file, set).code, 0);
        // The "?" fallback keeps a missing key apart from a value stored as empty.
        EXPECT_EQ(config.ReadString(c.set[0], c.set[1], "?"), c.stored);
        std::vector<std::string> get = {"get"};
        get.insert(get.end(), c.get.begin(), c.get.end());
        CliResult r = RunCli(file, get);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.printed);
    }
}

// The value "-" takes the value from standard input. Only the first line is used: the CR of the
// CRLF ending is dropped and the second line is ignored. The key is scrambled, so it is read back
// with ReadScrambled.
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
    // Holds an integer key with trailing letters, a time key that is no time, and a plain text
    // key.
    WriteFile(file, "[General]\nArchiveCount=12abc\nTime1=noon\nClientName=x\n");
    // A missing key, a missing section, values that do not parse as their type, and a text read
    // with --type int all exit 1 with empty standard output, so a script can tell "no usable
    // value" from a value.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"get", "General", "Missing"},
             {"get", "Nowhere", "ClientName"},
             {"get", "General", "ArchiveCount"},
             {"get", "General", "Time1"},
             {"get", "General", "ClientName", "--type", "int"},
         }) {
        // args[2] is the key name, which labels any failure.
        SCOPED_TRACE(args[2]);
        CliResult r = RunCli(file, args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
    }
    // --type text bypasses parsing and prints the raw stored string.
    EXPECT_EQ(RunCli(file, {"get", "General", "ArchiveCount", "--type", "text"}).out, "12abc\n");

    // A file that cannot be read is said so, not taken for a missing key.
    std::filesystem::create_directories(dir / "unreadable.ini");
    // A directory stands where the file should be, so reading it fails; the command exits 1 and
    // names the path on standard error.
    CliResult unreadable = RunCli(dir / "unreadable.ini", {"get", "General", "ClientName"});
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_NE(unreadable.err.find("cannot read " + (dir / "unreadable.ini").string()),
              std::string::npos)
        << unreadable.err;
}

// Every refusal exits 2 with a one-line message prefixed by the program name. An unknown key gets
// the nearest known one whether the typo is in the key or in the section, and gets no suggestion
// when nothing is close. Ranges are reported as the table holds them, and an enumerated key lists
// its allowed words.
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
    // Every case above was refused before anything was written, so the file was never created.
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing was written
    // --force accepts the same typo key, and 65535 passes because the port range includes its
    // upper end.
    EXPECT_EQ(RunCli(file, {"set", "Datas", "DataPth01", "/x", "--force"}).code, 0);
    EXPECT_EQ(RunCli(file, {"set", "Mailsender", "Port", "65535"}).code, 0);
}

// A DataPath entry numbered above DbCount is still stored, and exits 0, but set warns that it is
// ignored and gives the DbCount that would include it.
TEST(ConfigCli, AnEntryBeyondDbCountIsStoredAndSaidToBeIgnored) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    // Builds the expected warning: entry is the two-digit suffix, count the current DbCount, and
    // fix the smallest DbCount that covers the entry.
    const auto ignored = [](const char* entry, const char* count, const char* fix) {
        return std::string("varchive-config: Datas/DataPath") + entry +
               " is set but Datas/DbCount is " + count +
               ": it is ignored (to process it: varchive-config set Datas DbCount " + fix + ")\n";
    };
    // One file through the steps, each with what set says besides storing the value.
    struct Case {
        // Section, key and value given to set, then the exact standard error expected from it.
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
    // Traced: DataPath02 with no DbCount warns with count 0 and fix 2. The lower-case datapath03
    // is reported in the table's spelling. Emptying DataPath03 draws no warning, and neither does
    // the unrelated BackupPath. Lowering DbCount to 1 warns about both 02 and 10 in one run, in
    // that order. DbCount 10 covers everything and is silent.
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
    // After all steps each value is as last set; DataPath03 is still present with an empty value,
    // not removed.
    const std::map<std::string, std::string> stored = {{"DataPath01", "/db/ONE.FDB"},
                                                       {"DataPath02", "/db/TWO.FDB"},
                                                       {"DataPath03", ""},
                                                       {"DataPath10", "/db/TEN.FDB"},
                                                       {"DbCount", "10"}};
    for (const auto& [key, value] : stored) {
        EXPECT_EQ(config.ReadString("Datas", key, "?"), value) << key;
    }
}

// The keys are written straight through Config, so the two unknown ones, a typo and an extra
// section, reach the file without the command's checks.
TEST(ConfigCli, ListShowsEveryKeyWithValueAndDefaultAndNeverAPassword) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    // Written straight through Config, so no check of the command applies.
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
    // The name runs up to the first space. The text starts at the first non-space at or after
    // column 33, because names are padded to that width: "Mailsender/Port" is 15 characters
    // followed by 18 spaces.
    for (std::string line; std::getline(lines, line);) {
        by_name[line.substr(0, line.find(' '))] = line.substr(line.find_first_not_of(' ', 33));
    }
    // One line for each table key plus one for each of the two unknown keys written above.
    EXPECT_EQ(by_name.size(), AllConfigKeys().size() + 2);
    // Hiding depends neither on the key table, since the unknown Extra/OldPassword is hidden, nor
    // on scrambling, since the scrambled FTP/User is shown in full.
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
    // The hidden values appear nowhere in the output, not just not in their own lines.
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
    // Covers no command, an unknown command, too few words, an unknown --type, an unknown option,
    // a set without a value, and a section with ']' or a key with '=' (characters that would break
    // an INI line). It also covers an out-of-range time, a word that is no boolean, and a word
    // that is no number.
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
    // None of these calls created the file.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ConfigCli, TheProgramUsesTheInstallationFolderAndReportsWriteFailures) {
    TempDir dir;
    // Path of the built tool, run as a separate process so that its own environment handling is
    // tested.
    const std::string tool = VARCHIVE_CONFIG_PATH;
    // VARCHIVE_HOME names the installation folder; the tool reads and writes vconfig.ini inside
    // it.
    test::RunResult set = test::RunCommand({tool, "set", "FTP", "Pass", "ftp-secret"},
                                           {"VARCHIVE_HOME=" + dir.Path().string()});
    EXPECT_EQ(set.exit_code, 0) << set.output;
    // The raw file holds the password as EncryptPass scrambles it, never the plain text.
    EXPECT_NE(ReadFile(dir / "vconfig.ini").find("Pass=" + EncryptPass("ftp-secret", kScramble)),
              std::string::npos);
    test::RunResult get =
        test::RunCommand({tool, "get", "FTP", "Pass"}, {"VARCHIVE_HOME=" + dir.Path().string()});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.output, "ftp-secret\n");

    // A folder that does not exist cannot take the file: exit 1, with the full file path in the
    // message.
    test::RunResult fail = test::RunCommand({tool, "set", "General", "ClientName", "x"},
                                            {"VARCHIVE_HOME=" + (dir / "missing").string()});
    EXPECT_EQ(fail.exit_code, 1);
    EXPECT_EQ(fail.output,
              "Unable to write to " + (dir / "missing" / "vconfig.ini").string() + "\n");

    // Settings every user may read (the passwords are only scrambled) are closed to them.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "vconfig.ini", std::filesystem::perms(0644));
    // Even a get narrows the file to 0640. The notice comes before the value in the output, so a
    // script reading the value must expect that notice line first.
    get = test::RunCommand({tool, "get", "FTP", "Pass"}, {"VARCHIVE_HOME=" + dir.Path().string()});
    EXPECT_EQ(get.output, "varchive-config: " + (dir / "vconfig.ini").string() +
                              " was open to every user (0644); now 0640\nftp-secret\n");
    EXPECT_EQ(std::filesystem::status(dir / "vconfig.ini").permissions(),
              std::filesystem::perms(0640));
}

// The file uses CRLF line ends and holds a typo key next to real DataPath entries, so removal is
// checked against exact bytes.
TEST(ConfigCli, UnsetRemovesAKeySoThatItsDefaultCounts) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    WriteFile(file,
              "[General]\r\nTime1=2:00:00\r\nArchiveCount=5\r\n[Datas]\r\nDataPth01=/typo\r\n"
              "DataPath01=/db/ONE.FDB\r\nDataPath02=/db/TWO.FDB\r\nDbCount=2\r\n");
    // Section and key are matched regardless of case, and a successful unset prints nothing.
    CliResult r = RunCli(file, {"unset", "general", "archivecount"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // Once removed, get treats the key as missing, while Config falls back to the table default.
    EXPECT_EQ(RunCli(file, {"get", "General", "ArchiveCount"}).code, 1);
    EXPECT_EQ(Config(file).Integer("General", "ArchiveCount"), 1);  // the default again
    EXPECT_NE(RunCli(file, {"list"})
                  .out.find("General/ArchiveCount             (not set)  [default 1]\n"),
              std::string::npos);

    // A key the programs do not read goes too: that is what one removes most.
    EXPECT_EQ(RunCli(file, {"unset", "Datas", "DataPth01"}).code, 0);
    // Removing DbCount leaves an entry beyond it, which is said as set says it.
    r = RunCli(file, {"unset", "Datas", "DbCount"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "varchive-config: Datas/DataPath02 is set but Datas/DbCount is 0: it is ignored (to "
              "process it: varchive-config set Datas DbCount 2)\n");
    // Only the removed lines are gone; the other lines keep their order and their CRLF ends.
    EXPECT_EQ(ReadFile(file),
              "[General]\r\nTime1=2:00:00\r\n[Datas]\r\nDataPath01=/db/ONE.FDB\r\n"
              "DataPath02=/db/TWO.FDB\r\n");

    // A key that is not set: exit 1, said, and the file is left as it is.
    r = RunCli(file, {"unset", "General", "ArchiveCount"});
    // Exit 1 and the file path in the message keep "nothing to remove" apart from a failed write.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "varchive-config: General/ArchiveCount is not set in " + file.string() + "\n");
    // Unsetting in a file that does not exist does not create it.
    r = RunCli(dir / "none.ini", {"unset", "General", "Time1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.ini"));

    // Bad usage exits 2.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"unset"},
                                               {"unset", "General"},
                                               {"unset", "General", "Time1", "x"},
                                               {"unset", "Gen]eral", "Time1"},
                                               {"unset", "General", "Ti=me1"}}) {
        // Missing words, an extra word, and a section or key with a character an INI line cannot
        // hold each exit 2.
        EXPECT_EQ(RunCli(file, args).code, 2);
    }
    // None of the refused calls touched the file.
    EXPECT_NE(ReadFile(file).find("Time1=2:00:00"), std::string::npos);
}

// The archive password is emptied, not removed, and its change counted in the same write,
// as set does.
TEST(ConfigCli, UnsetOfTheArchivePasswordCountsItsGeneration) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    Config config(file);
    // A fresh file has no password, so unset exits 1 and the generation stays at 1.
    EXPECT_EQ(RunCli(file, {"unset", "ZIP", "Pass"}).code, 1);  // not set: nothing to count
    ASSERT_EQ(RunCli(file, {"set", "ZIP", "Pass", "zip-Secret"}).code, 0);
    EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), 2);
    // Lower-case names reach the same key; the key is emptied and the generation rises in one
    // write.
    const CliResult r = RunCli(file, {"unset", "zip", "pass"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The old password never shows up in messages.
    EXPECT_EQ(r.err.find("zip-Secret"), std::string::npos);
    EXPECT_EQ(config.Secret("ZIP", "Pass"), "");
    EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), 3);
    // An empty password still counts as set, so unset exits 0, but since nothing changes the
    // generation stays at 3.
    EXPECT_EQ(RunCli(file, {"unset", "ZIP", "Pass"}).code, 0);  // already empty: not counted
    EXPECT_EQ(config.Integer("ZIP", "PassGeneration"), 3);
}

TEST(ConfigCli, UnsetThatCannotWriteSaysWhyAndChangesNothing) {
    TempDir dir;
    auto file = dir / "vconfig.ini";
    WriteFile(file, "[General]\r\nTime1=2:00:00\r\n");
    // Owner read-only, so the read succeeds and only the write fails.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    const CliResult r = RunCli(file, {"unset", "General", "Time1"});
    EXPECT_EQ(r.code, 1);
    // The message starts with the path and a colon, followed by a reason, and the file keeps its
    // bytes.
    EXPECT_EQ(r.err.rfind("Unable to write to " + file.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(file), "[General]\r\nTime1=2:00:00\r\n");
}

// The one key table gives every key its writer and a meaning, which list, keys and the
// manual page all show from it.
TEST(ConfigCli, KeysAndTheManualPageComeFromTheKeyTable) {
    // Each meaning must be one non-empty line ending in a full stop, since it goes into list, keys
    // and a single line of the manual page.
    for (const ConfigKey& key : AllConfigKeys()) {
        SCOPED_TRACE(std::string(key.section) + "/" + std::string(key.key));
        EXPECT_FALSE(key.meaning.empty());
        EXPECT_EQ(key.meaning.find('\n'), std::string_view::npos);
        EXPECT_TRUE(key.meaning.ends_with(".")) << key.meaning;
    }
    TempDir dir;
    // None of these three commands has a file to read, which is not an error for them.
    const CliResult keys = RunCli(dir / "vconfig.ini", {"keys"});
    ASSERT_EQ(keys.code, 0);
    const CliResult listed = RunCli(dir / "vconfig.ini", {"list"});
    const CliResult page = RunCli(dir / "vconfig.ini", {"man"});
    ASSERT_EQ(page.code, 0);
    EXPECT_TRUE(page.out.starts_with(".TH VCONFIG.INI 5 "));
    for (const char* section : {".SH NAME\n", ".SH DESCRIPTION\n", ".SH KEYS\n",
                                ".SH EXIT STATUS\n", ".SH FILES\n", ".SH SEE ALSO\n"}) {
        EXPECT_NE(page.out.find(section), std::string::npos) << section;
    }
    // Each line of keys starts with a section and a key that FindConfigKey resolves to exactly
    // that spelling. Each must also have its own line in list; the leading "\n" lets the first
    // line of list match too.
    std::istringstream lines(keys.out);
    std::size_t count = 0;
    std::string section_seen;
    for (std::string line; std::getline(lines, line); ++count) {
        std::istringstream words(line);
        std::string section, key;
        words >> section >> key;
        const ConfigKey* known = FindConfigKey(section, key);
        ASSERT_NE(known, nullptr) << line;
        EXPECT_EQ(section, known->section);
        EXPECT_EQ(key, known->key);
        EXPECT_NE(("\n" + listed.out).find("\n" + section + "/" + key + " "), std::string::npos)
            << line;
        // The page: the section's heading, the key, what it takes, and its meaning.
        if (section != section_seen) {
            EXPECT_NE(page.out.find(".SS [" + section + "]\n"), std::string::npos) << section;
            section_seen = section;
        }
        // Each entry is the key in bold, its summary in italics, a line break, then its meaning,
        // all passed through RoffText.
        EXPECT_NE(page.out.find(".B " + key + "\n.I \"" + RoffText(KeySummary(*known)) +
                                "\"\n.br\n" + RoffText(known->meaning) + "\n"),
                  std::string::npos)
            << line;
    }
    // keys prints exactly one line per table key.
    EXPECT_EQ(count, AllConfigKeys().size());
    // The words a key takes follow its name.
    EXPECT_NE(keys.out.find("\nMailsender TLS none starttls tls\n"), std::string::npos);
    EXPECT_NE(keys.out.find("\nFTP TLS 0 1\n"), std::string::npos);
    // A free-text key has nothing after its name.
    EXPECT_NE(keys.out.find("\nDatas BackupPath\n"), std::string::npos);
    // What a key takes reads as the table says.
    EXPECT_EQ(KeySummary(*FindConfigKey("Mailsender", "Port")),
              "number from 0 to 65535, default 25");
    EXPECT_EQ(KeySummary(*FindConfigKey("General", "CurrentArchiveNumber")),
              "number from 1 to 999999, default 1, state");
    EXPECT_EQ(KeySummary(*FindConfigKey("ZIP", "Encryption")),
              "one of PKWARE, AES256, default PKWARE");
    EXPECT_EQ(KeySummary(*FindConfigKey("Datas", "BackupPath")), "text, default empty");
    // A backslash becomes \e, a minus becomes \-, and a line starting with '.' gains \& so roff
    // does not read it as a request.
    EXPECT_EQ(RoffText("E:\\NB -x\n.dot"), "E:\\eNB \\-x\n\\&.dot");
    // keys and man take no arguments; an extra one is usage error 2.
    EXPECT_EQ(RunCli(dir / "vconfig.ini", {"keys", "x"}).code, 2);
    EXPECT_EQ(RunCli(dir / "vconfig.ini", {"man", "x"}).code, 2);
    // Running list, keys and man on a missing file never creates it.
    EXPECT_FALSE(std::filesystem::exists(dir / "vconfig.ini"));
}

// keys and man print the program's own table: they neither read nor change the
// installation (a shell's completion asks for the keys, as any user).
TEST(ConfigCli, KeysAndManLeaveTheInstallationAlone) {
    TempDir dir;
    // Opened to every user on purpose: the state in which get narrows the file.
    WriteFile(dir / "vconfig.ini", "[General]\r\nTime1=2:00:00\r\n");
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "vconfig.ini", std::filesystem::perms(0644));
    for (const char* command : {"keys", "man"}) {
        const test::RunResult r = test::RunCommand({VARCHIVE_CONFIG_PATH, command},
                                                   {"VARCHIVE_HOME=" + dir.Path().string()});
        EXPECT_EQ(r.exit_code, 0) << command;
        EXPECT_EQ(r.output.find("was open to every user"), std::string::npos) << r.output;
    }
    // Neither command changed the permissions of the folder or the file.
    EXPECT_EQ(std::filesystem::status(dir.Path()).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(dir / "vconfig.ini").permissions(),
              std::filesystem::perms(0644));
}

}  // namespace
}  // namespace va
