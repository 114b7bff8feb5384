// Registration of the service with systemd: the unit file VelaArchive.service in the
// unit folder (VARCHIVE_UNIT_DIR, default /etc/systemd/system). With the default folder
// on a machine that runs systemd, systemd is reloaded and the unit enabled or disabled.
#pragma once

#include <filesystem>
#include <string>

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
