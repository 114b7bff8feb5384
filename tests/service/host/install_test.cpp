// The installed programs, as scripts/install places them: cmake --install into a
// temporary prefix, then the installed VelaArchive registers itself and backs up.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/installation.h"

namespace va {
namespace {

TEST(Install, TheInstalledProgramsRegisterThemselvesBackUpAndKeepTheSettingsOnUpdate) {
    test::TempDir root;
    const auto prefix = root / "opt" / "velaarchive";
    const auto units = root / "units";
    std::filesystem::create_directories(units);
    test::Installation home;
    const std::vector<std::string> env = {"VARCHIVE_UNIT_DIR=" + units.string(),
                                          home.HomeVariable()};
    // Copies the build into the prefix, then has the installed VelaArchive register its units. It
    // is called twice, the second time as an update in place. An ASSERT that fails in here leaves
    // only the lambda, not the test.
    auto install = [&] {
        test::RunResult copied =
            test::RunCommand({"cmake", "--install", VA_BUILD_DIR, "--prefix", prefix.string()}, {});
        ASSERT_EQ(copied.exit_code, 0) << copied.output;
        test::RunResult registered =
            test::RunCommand({(prefix / "bin" / "VelaArchive").string(), "INSTALL", "SILENT"}, env);
        ASSERT_EQ(registered.exit_code, 0) << registered.output;
    };
    install();
    // Every program, the desktop entry and each man page must land under the prefix.
    for (const char* file : {"bin/VelaArchive", "bin/VArchiveUpdater", "bin/VSetup",
                             "share/applications/VSetup.desktop", "bin/varchive-config",
                             "share/doc/velaarchive/README.md", "share/man/man8/VelaArchive.8",
                             "share/man/man8/varchive-config.8", "share/man/man1/VSetup.1",
                             "share/man/man8/VArchiveUpdater.8", "share/man/man5/vconfig.ini.5"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix / file)) << file;
    }
    // The desktop entry and the unit must point at the installed programs by absolute path, not at
    // the build folder.
    EXPECT_NE(test::ReadFile(prefix / "share/applications/VSetup.desktop")
                  .find("\nExec=" + (prefix / "bin" / "VSetup").string() + "\n"),
              std::string::npos);
    EXPECT_NE(test::ReadFile(units / "VelaArchive.service")
                  .find("\nExecStart=" + (prefix / "bin" / "VelaArchive").string() + "\n"),
              std::string::npos);

    // The installed programs set up and run a real backup.
    test::FirebirdServer& firebird = test::SharedFirebirdServer();
    // These are folders the Firebird server can write into, one for the database and one for its
    // backup.
    const auto data = firebird.MakeWritableDir("data");
    const auto backup = firebird.MakeWritableDir("backup");
    firebird.CreateDatabase(data / "CLINIC.FDB", "create table t (id integer);");
    const std::string config = (prefix / "bin" / "varchive-config").string();
    for (std::vector<std::string> set : std::vector<std::vector<std::string>>{
             {"Datas", "DataPath01", (data / "CLINIC.FDB").string()},
             {"Datas", "BackupPath", backup.string()},
             {"Firebird", "Server", firebird.Host()},
             {"Firebird", "Password", firebird.Password()}}) {
        // Each setting becomes one call of the form "varchive-config set Section Key Value", with
        // the program and the verb put in front of the triple.
        set.insert(set.begin(), {config, "set"});
        ASSERT_EQ(test::RunCommand(set, env).exit_code, 0);
    }
    test::RunResult run = test::RunCommand({(prefix / "bin" / "VelaArchive").string(), "RUN"}, env);
    // On failure, the main log is printed along with the output, to show what the run logged.
    EXPECT_EQ(run.exit_code, 0) << run.output << test::ReadFile(home / "varchive.log");
    EXPECT_TRUE(std::filesystem::exists(backup / "CLINIC_1.Gbk"));

    // An update in place keeps the settings and the logs to the byte.
    const std::string settings = test::ReadFile(home / "vconfig.ini");
    const std::string log = test::ReadFile(home / "varchive.log");
    install();
    // Byte-for-byte equality means the update may neither rewrite the settings nor append to or
    // truncate the log.
    EXPECT_EQ(test::ReadFile(home / "vconfig.ini"), settings);
    EXPECT_EQ(test::ReadFile(home / "varchive.log"), log);
}

}  // namespace
}  // namespace va
