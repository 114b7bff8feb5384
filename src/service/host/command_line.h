// The switches of the VelaArchive program: INSTALL and UNINSTALL, each with "/", "-" or
// nothing in front and in any letter case, optionally followed by SILENT; and RUN.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace va {

struct CommandLine {
    enum Action { kService, kInstall, kUninstall, kRun, kUsage } action = kService;
    bool silent = false;
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// INSTALL / UNINSTALL: registers or removes the systemd unit and, unless silent, prints
// one confirmation line. INSTALL also creates the installation folder (0750) and an
// empty main log when they are missing. Returns the exit status.
int RunInstall(const CommandLine& command, std::ostream& out, std::ostream& err);

// RUN: one backup run at once on the installation's configuration, as a timer-started
// run. Returns 0 when the run set no error flag, 1 otherwise (or when it cannot run).
int RunBackupOnce();

// The exit status of a service that cannot start (no main log, say): a restart would
// fail the same way, so the unit does not restart it.
inline constexpr int kCannotStart = 78;

// Runs the service in the foreground until a stop request ends it. Returns the exit
// status: 0 after a normal stop, kCannotStart when the service could not start, 1 when
// another service holds the installation folder.
int RunService();

}  // namespace va
