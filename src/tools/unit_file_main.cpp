// varchive-unit-file PROGRAM HOME [UNIT]: prints the systemd unit that "VelaArchive INSTALL"
// writes for the service at PROGRAM with the installation folder HOME, without writing
// anything: VelaArchive.service (the default), VelaArchive-verify.service or
// VelaArchive-verify.timer. The Debian package ships these texts as its units, so that the
// package and INSTALL never differ. A build tool; not installed.
#include <iostream>
#include <string>

#include "platform/systemd_unit.h"
#include "service/host/command_line.h"
#include "service/host/service_module.h"

int main(int argc, char** argv) {
    const std::vector<std::string> names = va::UnitFileNames(va::kServiceName);
    const std::string unit = argc == 4 ? argv[3] : names[0];
    if (argc < 3 || argc > 4 || argv[1][0] != '/' || argv[2][0] != '/' ||
        (unit != names[0] && unit != names[1] && unit != names[2])) {
        std::cerr << "usage: varchive-unit-file PROGRAM HOME [" << names[0] << " | " << names[1]
                  << " | " << names[2] << "] (PROGRAM and HOME absolute paths)" << std::endl;
        return 2;
    }
    const va::UnitSpec spec{va::kServiceName, va::kServiceDescription, argv[1], argv[2],
                            va::kCannotStart};
    std::cout << (unit == names[0]   ? va::UnitFileText(spec)
                  : unit == names[1] ? va::VerifyServiceText(spec)
                                     : va::VerifyTimerText(spec));
    return std::cout.flush() ? 0 : 1;
}
