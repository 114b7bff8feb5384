// Registration of the service with systemd: the unit file VelaArchive.service in the
// unit folder (VARCHIVE_UNIT_DIR, default /etc/systemd/system), and beside it the weekly
// VERIFY: VelaArchive-verify.service and VelaArchive-verify.timer. With the default folder
// on a machine that runs systemd, systemd is reloaded, the service enabled and the timer
// enabled and started, or all of it disabled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace va {

struct UnitSpec {
    std::string name;         // "VelaArchive"
    std::string description;  // Description= of the unit
    std::filesystem::path program;
    std::filesystem::path home;  // installation folder the service runs with
    int no_restart_exit_status;  // a start that failed this way is not retried
};

// The unit folder in use and whether systemctl is to be called for it.
struct UnitFolder {
    std::filesystem::path path;
    bool manage_systemd;
    static UnitFolder FromEnvironment();
};

// The text of the unit file.
std::string UnitFileText(const UnitSpec& spec);

// The units of the weekly VERIFY, named spec.name + "-verify": the service runs
// "PROGRAM VERIFY" once (at nice 10 and idle I/O, in the main unit's sandbox, only once
// the settings exist); the timer starts it weekly, catching up a missed week at boot
// (Persistent=true), with a randomised delay.
std::string VerifyServiceText(const UnitSpec& spec);
std::string VerifyTimerText(const UnitSpec& spec);

// The file names of the units INSTALL writes for a service name: the service, then the
// VERIFY's service and timer.
std::vector<std::string> UnitFileNames(const std::string& name);

// Writes the unit and, where systemd is managed, reloads it and enables the unit.
// Throws IoError when the unit cannot be written.
void InstallUnit(const UnitSpec& spec, const UnitFolder& folder);
// Disables the unit where systemd is managed, removes the unit file and reloads.
// Throws IoError when the unit file exists and cannot be removed.
void UninstallUnit(const std::string& name, const UnitFolder& folder);

// Creates the installation folder (0750) and an empty main log (0640) when missing;
// what exists is left as it is. Throws IoError.
void PrepareInstallationFolder(const std::filesystem::path& home,
                               const std::filesystem::path& main_log);

// The absolute path of the running program.
std::filesystem::path CurrentProgram();

}  // namespace va
