/*
 * Turns the program's words into one CommandLine action and carries out INSTALL and UNINSTALL.
 * ParseCommandLine first tests the first word for --version, CHECK, VERIFY, STATUS or RESTORE, and
 * hands every later word to that command unchecked. Otherwise it walks each word for INSTALL,
 * UNINSTALL, RUN with its options, and SILENT, and answers anything else with kUsage. RunInstall
 * acts on a kInstall or kUninstall result.
 */
#include "service/host/command_line.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/systemd_unit.h"
#include "platform/text.h"
#include "service/host/service_module.h"

namespace va {

namespace {

// Drops one leading '/' or '-', so /install, -install and install match alike; --json becomes
// -json and matches no switch.
std::string_view Switch(std::string_view arg) {
    if (!arg.empty() && (arg.front() == '/' || arg.front() == '-')) arg.remove_prefix(1);
    return arg;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine command;
    // --version counts only when it stands alone; beside other words it reaches the loop and ends
    // in kUsage.
    if (args.size() == 1 && args[0] == "--version") return {CommandLine::kVersion};
    // CHECK takes its own options; a wrong one is said by the command with its own usage.
    if (!args.empty() && EqualsIgnoreCase(args[0], "CHECK")) {
        return {CommandLine::kCheck, false, std::vector<std::string>(args.begin() + 1, args.end())};
    }
    if (!args.empty() && EqualsIgnoreCase(args[0], "VERIFY")) {
        return {CommandLine::kVerify, false,
                std::vector<std::string>(args.begin() + 1, args.end())};
    }
    if (!args.empty() &&
        (EqualsIgnoreCase(args[0], "STATUS") || EqualsIgnoreCase(args[0], "RESTORE"))) {
        command.action =
            EqualsIgnoreCase(args[0], "STATUS") ? CommandLine::kStatus : CommandLine::kRestore;
        // Their own arguments are theirs to check: STATUS answers a wrong one as UNKNOWN.
        command.arguments.assign(args.begin() + 1, args.end());
        return command;
    }
    for (const std::string& arg : args) {
        std::string_view name = Switch(arg);
        // An action switch applies only while no action is set yet, so INSTALL RUN ends in kUsage.
        if (EqualsIgnoreCase(name, "INSTALL") && command.action == CommandLine::kService) {
            command.action = CommandLine::kInstall;
        } else if (EqualsIgnoreCase(name, "UNINSTALL") && command.action == CommandLine::kService) {
            command.action = CommandLine::kUninstall;
        } else if (EqualsIgnoreCase(name, "RUN") && command.action == CommandLine::kService) {
            command.action = CommandLine::kRun;
        } else if ((arg == "--json" || arg == "--dry-run") && command.action == CommandLine::kRun) {
            command.arguments.push_back(arg);  // the run's own options
        } else if (EqualsIgnoreCase(name, "SILENT")) {
            command.silent = true;
        } else {
            return CommandLine{CommandLine::kUsage};
        }
    }
    // SILENT is kept only with INSTALL or UNINSTALL; no words at all leave kService.
    if (command.silent &&
        (command.action == CommandLine::kService || command.action == CommandLine::kRun)) {
        return CommandLine{CommandLine::kUsage};
    }
    return command;
}

int RunInstall(const CommandLine& command, std::ostream& out, std::ostream& err) {
    UnitFolder folder = UnitFolder::FromEnvironment();
    try {
        if (command.action == CommandLine::kInstall) {
            const Paths paths = Paths::FromEnvironment();
            PrepareInstallationFolder(paths.Home(), paths.MainLog());
            InstallUnit(UnitSpec{kServiceName, kServiceDescription, CurrentProgram(), paths.Home(),
                                 kCannotStart},
                        folder);
            if (!command.silent) out << "Service installed successfully." << std::endl;
        } else {
            UninstallUnit(kServiceName, folder);
            if (!command.silent) out << "Service uninstalled successfully." << std::endl;
        }
    } catch (const IoError& e) {
        err << kServiceName << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace va
