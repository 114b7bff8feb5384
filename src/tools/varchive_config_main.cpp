// varchive-config: see common/config_cli.h.
#include <iostream>
#include <string>
#include <vector>

#include "common/config_cli.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    va::Paths paths = va::Paths::FromEnvironment();
    return va::RunConfigCli(args, paths.ConfigFile(), std::cin, std::cout, std::cerr);
}
