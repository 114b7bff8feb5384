// varchive-unit-file PROGRAM HOME: prints the systemd unit that "VelaArchive INSTALL" writes
// for the service at PROGRAM with the installation folder HOME, without writing anything.
// The Debian package ships this text as its unit, so that the package and INSTALL never
// differ. A build tool; not installed.
#include <iostream>

#include "platform/systemd_unit.h"
#include "service/host/command_line.h"
#include "service/host/service_module.h"

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
        std::cerr << "usage: varchive-unit-file PROGRAM HOME (both absolute paths)" << std::endl;
        return 2;
    }
    std::cout << va::UnitFileText(va::UnitSpec{va::kServiceName, va::kServiceDescription, argv[1],
                                               argv[2], va::kCannotStart});
    return std::cout.flush() ? 0 : 1;
}
