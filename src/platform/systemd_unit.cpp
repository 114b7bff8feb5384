/*
 * Builds the text of three systemd units (the service, a one-shot VERIFY service and its weekly
 * timer), writes them into a unit folder and drives systemctl to enable or disable them.
 * UnitFileNames fixes the three names and their order, which InstallUnit, UninstallUnit and the
 * timer's Unit= line all rely on. UnitFolder::FromEnvironment picks the folder and decides whether
 * systemctl is called at all; with an overriding folder the files are only written or removed.
 * PrepareInstallationFolder and CurrentProgram supply the home and program paths that go into the
 * units.
 */
#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/spawn_attributes.h"

// Passed to posix_spawnp so that systemctl inherits this process's environment.
extern char** environ;

namespace va {

namespace {

// args is taken by value because argv holds pointers into its strings, which must stay valid until
// the spawn; "systemctl" becomes argv[0]. Waiting for each child keeps the calls in order, so
// daemon-reload has finished before enable runs.
void Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const SpawnAttributes attr;
    if (posix_spawnp(&pid, "systemctl", nullptr, attr.Get(), argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

UnitFolder UnitFolder::FromEnvironment() {
    const char* dir = std::getenv("VARCHIVE_UNIT_DIR");
    // An empty VARCHIVE_UNIT_DIR counts as unset; a set one never leads to a systemctl call.
    if (dir != nullptr && *dir != '\0') return {dir, false};
    // /run/systemd/system exists only while systemd runs as the init system, so systemctl is
    // called only then.
    return {"/etc/systemd/system", std::filesystem::exists("/run/systemd/system")};
}

// The sandbox of the service and of its VERIFY. The service must still reach Firebird and
// the mail, FTP and central servers, write its installation, backup and copy folders
// wherever they are (so no ProtectSystem=strict and no ProtectHome: backups under /home
// exist), give files to the server's account (CHOWN, FOWNER), enter folders that are the
// server's alone (DAC_*), find and end the programs that hold a database (SYS_PTRACE to
// read another user's /proc entries, KILL), and call systemctl.
constexpr const char* kSandbox =
    "UMask=0027\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=full\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "KeyringMode=private\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
    "CAP_FSETID CAP_KILL CAP_SYS_PTRACE\n";

// The first + joins a literal with a std::string, so every later + appends to a std::string.
// Values go in as they are, so each must be a single line. Restart=on-failure retries after 10 s
// unless the exit status equals spec.no_restart_exit_status.
std::string UnitFileText(const UnitSpec& spec) {
    return "[Unit]\n"
           "Description=" +
           spec.description +
           "\n"
           "After=network-online.target firebird3.0.service\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "Environment=VARCHIVE_HOME=" +
           spec.home.string() +
           "\n"
           "ExecStart=" +
           spec.program.string() +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=10\n"
           "RestartPreventExitStatus=" +
           std::to_string(spec.no_restart_exit_status) +
           "\n"
           "TimeoutStopSec=120\n" +
           kSandbox +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Without an [Install] section this service is never enabled by itself; the timer starts it, and
// ConditionPathExists skips the run while vconfig.ini is missing from home.
std::string VerifyServiceText(const UnitSpec& spec) {
    return "[Unit]\n"
           "Description=" +
           spec.description +
           ": every kept copy read back and checked (VERIFY)\n"
           "After=network-online.target firebird3.0.service\n"
           "Wants=network-online.target\n"
           "ConditionPathExists=" +
           (spec.home / "vconfig.ini").string() +
           "\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "Environment=VARCHIVE_HOME=" +
           spec.home.string() +
           "\n"
           "ExecStart=" +
           spec.program.string() +
           " VERIFY\n"
           // It reads much and is never urgent: the machine's own work goes first.
           "Nice=10\n"
           "IOSchedulingClass=idle\n"
           // A large installation read at Verify/MBPerSecond takes hours.
           "TimeoutStartSec=infinity\n" +
           kSandbox;
}

// Unit= must equal names[1] from UnitFileNames: for the name "VelaArchive" it is
// "VelaArchive-verify.service".
std::string VerifyTimerText(const UnitSpec& spec) {
    return "[Unit]\n"
           "Description=" +
           spec.description +
           ": the weekly VERIFY\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=weekly\n"
           "Persistent=true\n"
           "RandomizedDelaySec=4h\n"
           "Unit=" +
           spec.name +
           "-verify.service\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

std::vector<std::string> UnitFileNames(const std::string& name) {
    return {name + ".service", name + "-verify.service", name + "-verify.timer"};
}

void InstallUnit(const UnitSpec& spec, const UnitFolder& folder) {
    const std::vector<std::string> names = UnitFileNames(spec.name);
    // All three files are written before daemon-reload so that systemd loads them together; if a
    // write throws, systemctl is never called.
    WriteFileAtomically(folder.path / names[0], UnitFileText(spec), 0644);
    WriteFileAtomically(folder.path / names[1], VerifyServiceText(spec), 0644);
    WriteFileAtomically(folder.path / names[2], VerifyTimerText(spec), 0644);
    if (folder.manage_systemd) {
        Systemctl({"daemon-reload"});
        // The main service is only enabled, so it starts at the next boot; the timer is enabled
        // and started at once, and the VERIFY service is left to the timer.
        Systemctl({"enable", names[0]});
        Systemctl({"enable", "--now", names[2]});
    }
}

void UninstallUnit(const std::string& name, const UnitFolder& folder) {
    const std::vector<std::string> names = UnitFileNames(name);
    if (folder.manage_systemd) {
        // The timer is stopped and disabled first so it cannot start VERIFY while the files are
        // removed; the main service is only disabled, not stopped.
        Systemctl({"disable", "--now", names[2]});
        Systemctl({"disable", names[0]});
    }
    for (const std::string& file : names) {
        std::error_code ec;
        const std::filesystem::path unit = folder.path / file;
        // remove returns false without an error for a file that is already gone, so only a real
        // failure throws, leaving the later files and the reload undone.
        if (!std::filesystem::remove(unit, ec) && ec) {
            throw IoError("cannot remove " + unit.string() + ": " + ec.message());
        }
    }
    if (folder.manage_systemd) Systemctl({"daemon-reload"});
}

void PrepareInstallationFolder(const std::filesystem::path& home,
                               const std::filesystem::path& main_log) {
    std::error_code ec;
    if (!std::filesystem::exists(home, ec)) {
        std::filesystem::create_directories(home, ec);
        // Mode 0750 is set on home only, not on parent folders created along the way, and only
        // when home was missing.
        if (!ec) std::filesystem::permissions(home, std::filesystem::perms(0750), ec);
        if (ec) throw IoError("cannot create " + home.string() + ": " + ec.message());
    }
    // Without O_TRUNC an existing log keeps its content and mode; O_NOFOLLOW refuses a symbolic
    // link at that path, and the descriptor closes when log leaves scope.
    UniqueFd log(::open(main_log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!log.Valid()) {
        throw IoError("cannot create " + main_log.string() + ": " + std::strerror(errno));
    }
}

std::filesystem::path CurrentProgram() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // On failure the bare name is returned, and ExecStart would then hold it as it is.
    return ec ? std::filesystem::path("VelaArchive") : self;
}

}  // namespace va
