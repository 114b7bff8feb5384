// The switches of the VelaArchive program: INSTALL and UNINSTALL, each with "/", "-" or
// nothing in front and in any letter case, optionally followed by SILENT; RUN; and the
// administrator's commands STATUS [--json], CHECK [--mail], RESTORE ENTRY [GENERATION]
// TARGET [--replace] and VERIFY [ENTRY [GENERATION]] [--json], whose further words are kept in
// arguments; --version, which the service updater asks of a new program before it swaps it in.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace va {

struct CommandLine {
    enum Action {
        kService,
        kInstall,
        kUninstall,
        kRun,
        kStatus,
        kRestore,
        kCheck,
        kVerify,
        kVersion,
        kUsage
    } action = kService;
    bool silent = false;
    std::vector<std::string> arguments = {};
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// INSTALL / UNINSTALL: registers or removes the systemd unit and, unless silent, prints
// one confirmation line. INSTALL also creates the installation folder (0750) and an
// empty main log when they are missing. Returns the exit status.
int RunInstall(const CommandLine& command, std::ostream& out, std::ostream& err);

// RUN: one backup run at once on the installation's configuration, as a timer-started
// run; with json, what became of each entry as one object on standard output. Returns 0
// when the run's outcome has no failed step, 1 otherwise (or when it cannot run).
int RunBackupOnce(bool json = false);
// RUN with its options: --json (RunBackupOnce's summary as JSON) or --dry-run (the plan
// and CHECK's items, nothing done).
int RunRunCommand(const std::vector<std::string>& arguments);

// The exit status of a service that cannot start (no main log, say): a restart would
// fail the same way, so the unit does not restart it.
inline constexpr int kCannotStart = 78;

// STATUS: prints the backups' state (as JSON with --json). Returns the state's monitoring
// exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (see the README's table).
int RunStatus(const std::vector<std::string>& arguments);

// RESTORE: gives a database back from a backup generation. Returns 0 on a proven
// restore, 1 on failure, 2 on bad usage.
int RunRestoreCommand(const std::vector<std::string>& arguments);

// VERIFY: reads every kept copy back and checks it against its record. Returns 0 when
// all are good, 1 when some copy is bad, 2 when a generation has no good copy left, 3
// when it cannot run (bad usage included) or is stopped.
int RunVerifyCommand(const std::vector<std::string>& arguments);

// CHECK [--mail]: tries every setting without making a backup. Returns 0 when all hold.
int RunCheckCommand(const std::vector<std::string>& arguments);

// Runs the service in the foreground until a stop request ends it. Returns the exit
// status: 0 after a normal stop, kCannotStart when the service could not start, 1 when
// another service holds the installation folder.
int RunService();

}  // namespace va
