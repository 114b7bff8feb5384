// varchive-config: see common/config_cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/config_cli.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    va::Paths paths = va::Paths::FromEnvironment();
    // keys and man print the program's own table and leave the installation alone (a
    // shell's completion asks for the keys).
    const bool own_table = !args.empty() && (args[0] == "keys" || args[0] == "man");
    if (!own_table) {
        // A user who may not change the modes (the console's, reading a value) is not told.
        for (const std::string& line : va::CloseSettingsToOthers(paths.ConfigFile()).closed) {
            std::cerr << "varchive-config: " << line << "\n";
        }
    }
    return va::RunConfigCli(args, paths.ConfigFile(), std::cin, std::cout, std::cerr);
}
