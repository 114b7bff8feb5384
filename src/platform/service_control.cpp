/*
 * Controls a few services by Windows name, running systemctl on the systemd unit a fixed table
 * maps each name to. Every operation goes through Systemctl, which spawns the program with stderr
 * captured in an unlinked temporary file and waits for it up to a deadline. It keeps the reason
 * for a failure in last_error_ under a mutex. Start and Stop do not rest on systemctl's exit
 * status alone: each is followed by an is-active query that must report the wanted state.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/spawn_attributes.h"
#include "platform/text.h"

extern char** environ;

namespace va {

namespace {

// Both Firebird service names map to the same unit, so acting on either acts on the same systemd
// service.
constexpr std::array<std::pair<const char*, const char*>, 4> kUnits = {{
    {"FirebirdServerDefaultInstance", "firebird3.0"},
    {"FirebirdGuardianDefaultInstance", "firebird3.0"},
    {"VelaArchive", "VelaArchive"},
    {"Wardlock", "Wardlock"},
}};

}  // namespace

std::string UnitOfService(const std::string& windows_name) {
    // Names are compared without regard to letter case; the first matching row wins.
    for (const auto& [windows, unit] : kUnits) {
        if (EqualsIgnoreCase(windows_name, windows)) return unit;
    }
    return "";
}

int SystemdServiceControl::Systemctl(std::vector<std::string> words, std::chrono::seconds limit) {
    {
        // Each call's reason is its own: an earlier failure's never shows again.
        std::lock_guard lock(mutex_);
        last_error_.clear();
    }
    // The fixed options go before the caller's words: --no-ask-password keeps systemctl from
    // waiting on a password prompt, and --quiet trims its usual output.
    words.insert(words.begin(), {program_, "--no-ask-password", "--quiet"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // stderr goes to an unnamed file, read when the program has ended.
    char error_name[] = "/tmp/varchive-systemctl-XXXXXX";
    UniqueFd error_file(::mkstemp(error_name));
    // Unlinking at once means no return path has to remove the file, while the open descriptor
    // keeps it readable; if mkstemp fails, stderr is just not captured.
    if (error_file.Valid()) ::unlink(error_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (error_file.Valid()) posix_spawn_file_actions_adddup2(&actions, error_file.Get(), 2);
    pid_t pid = 0;
    const SpawnAttributes attr;
    const int rc = posix_spawnp(&pid, program_.c_str(), &actions, attr.Get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    auto remember = [&](std::string text) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(text);
    };
    if (rc != 0) {
        remember(program_ + ": " + std::strerror(rc));
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polled with WNOHANG every 50 ms, so the wait can end at the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child was reaped just above, so it leaves no zombie behind.
            remember(program_ + " did not end within " + std::to_string(limit.count()) + " s");
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string said;
    // The child wrote through the shared descriptor and moved its offset, so it is rewound before
    // reading; at most 2048 bytes are kept.
    if (error_file.Valid() && ::lseek(error_file.Get(), 0, SEEK_SET) == 0) {
        char buffer[2048];
        const ssize_t n = ::read(error_file.Get(), buffer, sizeof buffer);
        if (n > 0) said.assign(buffer, std::size_t(n));
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // A child ended by a signal gives -1, the same as a failure to start or a timeout.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        // systemctl's own message is kept when it wrote one; otherwise the exit code is reported.
        remember(!said.empty() ? said : program_ + " ended with exit code " + std::to_string(code));
    }
    return code;
}

std::string SystemdServiceControl::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

bool SystemdServiceControl::Start(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    // A name missing from the table fails without running systemctl, so last_error_ keeps the text
    // of an earlier call.
    return !unit.empty() && Systemctl({"start", unit + ".service"}, limit_) == 0 &&
           Query(windows_name) == ServiceState::kRunning;
}

bool SystemdServiceControl::Stop(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    return !unit.empty() && Systemctl({"stop", unit + ".service"}, limit_) == 0 &&
           Query(windows_name) == ServiceState::kStopped;
}

ServiceState SystemdServiceControl::Query(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    if (unit.empty()) return ServiceState::kUnknown;
    // is-active gets a fixed 30 s limit, whatever limit_ is.
    const int code = Systemctl({"is-active", unit + ".service"}, std::chrono::seconds(30));
    if (code == 0) return ServiceState::kRunning;
    // is-active exits 0 only for an active unit; any other exit code, such as 3 for an inactive
    // one, counts as stopped, while -1 (no start, timeout or signal) gives unknown.
    return code > 0 ? ServiceState::kStopped : ServiceState::kUnknown;
}

}  // namespace va
