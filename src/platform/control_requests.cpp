/*
 * Turns stop signals into control requests. The main thread blocks SIGTERM, SIGINT and SIGHUP
 * early, and Wait then takes them with sigwait. A stop is told apart from a shutdown by asking
 * systemctl whether the system is stopping.
 */
#include "platform/control_requests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/spawn_attributes.h"

extern char** environ;

namespace va {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void SignalControlRequests::BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ControlRequest SignalControlRequests::Wait() {
    sigset_t set = StopSignals();
    int signal = 0;
    // sigwait returns non-zero only when it fails, so it is simply tried again.
    while (sigwait(&set, &signal) != 0) {
    }
    if (signal == SIGHUP) return ControlRequest::kReload;
    return SystemIsStopping() ? ControlRequest::kShutdown : ControlRequest::kStop;
}

bool SystemIsStopping() {
    // Without this folder the machine was not booted by systemd, so there is no state to ask for.
    if (!std::filesystem::exists("/run/systemd/system")) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "systemctl", arg1[] = "is-system-running";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    const SpawnAttributes attr;
    int rc = posix_spawnp(&pid, "systemctl", &actions, attr.Get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed so that the read sees end of file once the
    // child exits.
    write_end.Reset();
    if (rc != 0) return false;
    std::string output;
    char buf[256];
    pollfd pfd{read_end.Get(), POLLIN, 0};
    // Output is gathered until end of file, a read error or five seconds without anything to read.
    while (::poll(&pfd, 1, 5000) > 0) {
        ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, std::size_t(n));
    }
    ::kill(pid, SIGKILL);
    // The child was killed in case it still ran; waitpid reaps it, and until then its pid cannot
    // pass to another process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output.starts_with("stopping");
}

}  // namespace va
