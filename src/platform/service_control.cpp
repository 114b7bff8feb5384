#include "platform/service_control.h"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace va {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 4> kUnits = {{
    {"FirebirdServerDefaultInstance", "firebird3.0"},
    {"FirebirdGuardianDefaultInstance", "firebird3.0"},
    {"VelaArchive", "VelaArchive"},
    {"Wardlock", "Wardlock"},
}};

// Runs systemctl with the words; its exit status, -1 when it did not start or did not
// end within limit (it is then killed).
int Systemctl(const std::string& program, std::vector<std::string> words,
              std::chrono::seconds limit) {
    words.insert(words.begin(), {program, "--no-ask-password", "--quiet"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string UnitOfService(const std::string& windows_name) {
    for (const auto& [windows, unit] : kUnits) {
        if (windows_name == windows) return unit;
    }
    return "";
}

bool SystemdServiceControl::Start(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    return !unit.empty() && Systemctl(program_, {"start", unit + ".service"}, limit_) == 0 &&
           Query(windows_name) == ServiceState::kRunning;
}

bool SystemdServiceControl::Stop(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    return !unit.empty() && Systemctl(program_, {"stop", unit + ".service"}, limit_) == 0 &&
           Query(windows_name) == ServiceState::kStopped;
}

ServiceState SystemdServiceControl::Query(const std::string& windows_name) {
    const std::string unit = UnitOfService(windows_name);
    if (unit.empty()) return ServiceState::kUnknown;
    const int code =
        Systemctl(program_, {"is-active", unit + ".service"}, std::chrono::seconds(30));
    if (code == 0) return ServiceState::kRunning;
    return code > 0 ? ServiceState::kStopped : ServiceState::kUnknown;
}

}  // namespace va
