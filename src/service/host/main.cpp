// The VelaArchive program: the backup service, or its registration with systemd.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/host/command_line.h"

namespace {

// Ends the program once its own work is done and every object of it is closed. The Firebird
// client library's exit handler waits for each of its connections, also one that a server
// which stopped answering never lets go (minutes, spinning): it is not waited for.
[[noreturn]] void End(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    va::UseRestrictiveFileModes();
    va::CommandLine command = va::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (command.action) {
        case va::CommandLine::kInstall:
        case va::CommandLine::kUninstall:
            return va::RunInstall(command, std::cout, std::cerr);
        case va::CommandLine::kRun:
            End(va::RunRunCommand(command.arguments));
        case va::CommandLine::kStatus:
            return va::RunStatus(command.arguments);
        case va::CommandLine::kRestore:
            return va::RunRestoreCommand(command.arguments);
        case va::CommandLine::kCheck:
            End(va::RunCheckCommand(command.arguments));
        case va::CommandLine::kVerify:
            End(va::RunVerifyCommand(command.arguments));
        case va::CommandLine::kVersion:
            std::cout << "VelaArchive 3.00" << std::endl;
            return 0;
        case va::CommandLine::kUsage:
            std::cerr << "usage: VelaArchive [INSTALL | UNINSTALL [SILENT] | RUN [--json | "
                         "--dry-run] | CHECK "
                         "[--mail] [--json] |"
                         " STATUS [--json] [--no-remote] |"
                         " --version |"
                         " RESTORE ENTRY [GENERATION] TARGET [--replace] [--unproven] |"
                         " VERIFY [ENTRY [GENERATION]] [--repair] [--restore] [--json]]"
                      << std::endl;
            return 2;
        case va::CommandLine::kService:
            break;
    }
    End(va::RunService());
}
