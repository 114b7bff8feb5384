/*
 * Tests the service's command line in two ways: ParseCommandLine on its own, and the built
 * VelaArchive program run as a child. The child gets VARCHIVE_UNIT_DIR and VARCHIVE_HOME set to
 * temporary folders, so INSTALL writes its systemd unit files there and not into the system. Each
 * install test runs INSTALL before reading the units, and systemd-analyze itself then rates and
 * verifies them. UNINSTALL is expected to remove every unit that INSTALL wrote.
 */
#include "service/host/command_line.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va {
namespace {

// A switch may be bare or start with one '/' or '-', in any letter case. A double dash, SILENT
// alone, two actions or an unknown word all give kUsage with silent false. No argument at all runs
// the service.
TEST(CommandLine, SwitchesInEverySpelling) {
    struct Case {
        std::vector<std::string> args;
        CommandLine::Action action;
        bool silent;
    } cases[] = {
        {{}, CommandLine::kService, false},
        {{"INSTALL"}, CommandLine::kInstall, false},
        {{"/install"}, CommandLine::kInstall, false},
        {{"-Install", "SILENT"}, CommandLine::kInstall, true},
        {{"UNINSTALL", "/silent"}, CommandLine::kUninstall, true},
        {{"-uninstall"}, CommandLine::kUninstall, false},
        {{"SILENT"}, CommandLine::kUsage, false},
        {{"--install"}, CommandLine::kUsage, false},
        {{"INSTALL", "UNINSTALL"}, CommandLine::kUsage, false},
        {{"start"}, CommandLine::kUsage, false},
    };
    for (const Case& c : cases) {
        // Failures name the case by its first argument.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        CommandLine parsed = ParseCommandLine(c.args);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.silent, c.silent);
    }
}

TEST(CommandLine, InstallWritesTheUnitAndUninstallRemovesIt) {
    test::TempDir units;
    test::TempDir home;
    std::vector<std::string> env = {"VARCHIVE_UNIT_DIR=" + units.Path().string(),
                                    "VARCHIVE_HOME=" + home.Path().string()};
    test::RunResult install = test::RunCommand({VELAARCHIVE_PATH, "/INSTALL"}, env);
    EXPECT_EQ(install.exit_code, 0);
    EXPECT_EQ(install.output, "Service installed successfully.\n");
    // Each expected line is framed by newlines, so it must match a whole line of the unit, not
    // part of one.
    std::string unit = test::ReadFile(units / "VelaArchive.service");
    for (std::string expected :
         {std::string("\nDescription=VelaArchive: proven backups of the Firebird databases\n"),
          "\nExecStart=" + std::string(VELAARCHIVE_PATH) + "\n",
          "\nEnvironment=VARCHIVE_HOME=" + home.Path().string() + "\n",
          std::string("\nRestart=on-failure\n"), std::string("\nWantedBy=multi-user.target\n")}) {
        EXPECT_NE(unit.find(expected), std::string::npos) << expected << " in\n" << unit;
    }

    // A silent uninstall prints nothing. The lowercase reinstall below then shows that the
    // switches work after a removal too.
    test::RunResult silent = test::RunCommand({VELAARCHIVE_PATH, "-uninstall", "SILENT"}, env);
    EXPECT_EQ(silent.exit_code, 0);
    EXPECT_EQ(silent.output, "");
    EXPECT_FALSE(std::filesystem::exists(units / "VelaArchive.service"));

    test::RunResult again = test::RunCommand({VELAARCHIVE_PATH, "install", "silent"}, env);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.output, "");
    EXPECT_TRUE(std::filesystem::exists(units / "VelaArchive.service"));

    // An unknown switch exits with status 2, not 0.
    test::RunResult bad = test::RunCommand({VELAARCHIVE_PATH, "frobnicate"}, env);
    EXPECT_EQ(bad.exit_code, 2);
}

// The unit's sandbox, as systemd itself rates it (0 is the safest, 10 no sandbox at all).
TEST(CommandLine, TheInstalledUnitIsSandboxed) {
    test::TempDir units;
    test::TempDir home;
    ASSERT_EQ(test::RunCommand({VELAARCHIVE_PATH, "INSTALL", "SILENT"},
                               {"VARCHIVE_UNIT_DIR=" + units.Path().string(),
                                "VARCHIVE_HOME=" + home.Path().string()})
                  .exit_code,
              0);
    // --offline=yes lets systemd-analyze rate the unit file without a running service manager. The
    // score follows the marker in its output.
    test::RunResult rated =
        test::RunCommand({"systemd-analyze", "security", "--offline=yes", "--no-pager",
                          (units / "VelaArchive.service").string()},
                         {});
    const std::string marker = "Overall exposure level for VelaArchive.service: ";
    const std::size_t at = rated.output.find(marker);
    ASSERT_NE(at, std::string::npos) << rated.output;
    // stod reads the leading number and stops at the text after it, so "2.1 OK" gives 2.1. The
    // highest exposure accepted is 3.5.
    const double exposure = std::stod(rated.output.substr(at + marker.size()));
    EXPECT_LE(exposure, 3.5) << rated.output;
}

// The weekly VERIFY: its timer and its service, as systemd itself reads them, and gone
// with UNINSTALL.
TEST(CommandLine, InstallWritesTheWeeklyVerifyTimerThatSystemdAccepts) {
    test::TempDir units;
    test::TempDir home;
    const std::vector<std::string> env = {"VARCHIVE_UNIT_DIR=" + units.Path().string(),
                                          "VARCHIVE_HOME=" + home.Path().string()};
    ASSERT_EQ(test::RunCommand({VELAARCHIVE_PATH, "INSTALL", "SILENT"}, env).exit_code, 0);
    const std::string timer = test::ReadFile(units / "VelaArchive-verify.timer");
    const std::string service = test::ReadFile(units / "VelaArchive-verify.service");
    const std::string main_unit = test::ReadFile(units / "VelaArchive.service");
    // Each check names the file text it must be found in. RandomizedDelaySec is matched only up to
    // '=', so any delay passes.
    const std::pair<const std::string*, std::string> expected[] = {
        {&timer, "\nOnCalendar=weekly\n"},
        {&timer, "\nPersistent=true\n"},
        {&timer, "\nRandomizedDelaySec="},
        {&timer, "\nUnit=VelaArchive-verify.service\n"},
        {&timer, "\nWantedBy=timers.target\n"},
        {&service, "\nType=oneshot\n"},
        {&service, "\nExecStart=" + std::string(VELAARCHIVE_PATH) + " VERIFY\n"},
        {&service, "\nEnvironment=VARCHIVE_HOME=" + home.Path().string() + "\n"},
        {&service, "\nConditionPathExists=" + (home / "vconfig.ini").string() + "\n"},
        {&service, "\nNice=10\n"},
        {&service, "\nIOSchedulingClass=idle\n"},
    };
    for (const auto& [text, line] : expected) {
        EXPECT_NE(text->find(line), std::string::npos) << line << " in\n" << *text;
    }
    // The service's sandbox, line for line.
    const std::size_t sandbox = main_unit.find("UMask=");
    ASSERT_NE(sandbox, std::string::npos);
    const std::string lines = main_unit.substr(sandbox, main_unit.find("\n[Install]") - sandbox);
    EXPECT_NE(service.find(lines), std::string::npos) << lines << " in\n" << service;

    // --man=no keeps verify from checking the man pages the units refer to.
    test::RunResult verified = test::RunCommand(
        {"systemd-analyze", "verify", "--man=no", (units / "VelaArchive-verify.timer").string(),
         (units / "VelaArchive-verify.service").string(), (units / "VelaArchive.service").string()},
        {});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    // It says what it finds wrong without failing: nothing may be said of these units.
    EXPECT_EQ(verified.output.find(units.Path().string()), std::string::npos) << verified.output;
    EXPECT_EQ(verified.output.find("VelaArchive"), std::string::npos) << verified.output;

    ASSERT_EQ(test::RunCommand({VELAARCHIVE_PATH, "UNINSTALL", "SILENT"}, env).exit_code, 0);
    for (const char* name :
         {"VelaArchive.service", "VelaArchive-verify.service", "VelaArchive-verify.timer"}) {
        EXPECT_FALSE(std::filesystem::exists(units / name)) << name;
    }
}

TEST(CommandLine, InstallPreparesANewInstallationThatStartsAndIsNotRestartedInVain) {
    test::TempDir units;
    test::TempDir root;
    // The home folder lies one level below the temporary root and does not exist yet. INSTALL must
    // create it with mode 0750, along with the main log as a regular file.
    const auto home = root / "varchive";
    std::vector<std::string> env = {"VARCHIVE_UNIT_DIR=" + units.Path().string(),
                                    "VARCHIVE_HOME=" + home.string()};
    ASSERT_EQ(test::RunCommand({VELAARCHIVE_PATH, "INSTALL", "SILENT"}, env).exit_code, 0);
    EXPECT_EQ(std::filesystem::status(home).permissions(), std::filesystem::perms(0750));
    EXPECT_TRUE(std::filesystem::is_regular_file(home / "varchive.log"));
    std::string unit = test::ReadFile(units / "VelaArchive.service");
    // kCannotStart is the exit status that systemd is told not to restart on, so a start that
    // cannot work is not retried.
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(kCannotStart) + "\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nTimeoutStopSec=120\n"), std::string::npos);

    // A start that cannot work ends with the status the unit does not restart: here the
    // run log is a folder. (A missing main log is made anew.)
    std::filesystem::remove(home / "LASTBACKUP.LOG");
    // A folder where the run log should be makes the start fail. The child gets 20 seconds to end
    // with kCannotStart, and its output goes to service.out.
    std::filesystem::create_directory(home / "LASTBACKUP.LOG");
    test::ChildProcess service({VELAARCHIVE_PATH}, {"VARCHIVE_HOME=" + home.string()},
                               root / "service.out");
    EXPECT_EQ(service.Wait(std::chrono::seconds(20)), kCannotStart);
}

}  // namespace
}  // namespace va
