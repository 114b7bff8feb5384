/*
 * Starts test helper processes through posix_spawn and tracks them until they end. Each child's
 * environment is the current one with NAME=value overrides applied, and its output goes to a file.
 * Exit state is found by polling waitpid and is cached once the child is reaped. RunCommand builds
 * on this to run a tool to its end, and FreeLoopbackPort asks the kernel for an unused port.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace va::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const std::filesystem::path& output_file) {
    // An inherited entry is dropped when its "NAME=" prefix matches an override. The comparison
    // includes the '=', so FIREBIRD=x replaces FIREBIRD but keeps FIREBIRD_LOCK. An override
    // without '=' compares an empty prefix and so drops every inherited entry.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool overridden = false;
        for (const std::string& o : env) {
            if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
        }
        if (!overridden) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawnp needs mutable char* arrays, so the strings are copied. They must live until the
    // call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null so a child never waits on input. The dup2 must follow the open of
    // fd 1 so that stderr shares the output file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Returns an error number instead of setting errno, which is why strerror takes rc.
    int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && Running()) {
        ::kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

bool ChildProcess::Running() {
    // A child can be reaped only once, so after reaping the cached status answers.
    if (status_ >= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A signal death maps above 128; SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // r == 0 means still running. A waitpid error reports "not running" while status_ stays -1.
    return r == 0;
}

// Only signals an unreaped child, so a pid the system has reused is never hit.
void ChildProcess::Signal(int signal) {
    if (Running()) ::kill(pid_, signal);
}

// Polls every 20 ms and returns -1 at the deadline without touching the child.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

RunResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::seconds timeout) {
    TempDir dir;
    std::filesystem::path out = dir / "output";
    ChildProcess child(argv, env, out);
    int code = child.Wait(timeout);
    // On timeout the child is killed and reaped before throwing. The child is destroyed before
    // dir, which holds its output.
    if (code < 0) {
        child.Signal(SIGKILL);
        child.Wait(std::chrono::seconds(5));
        throw std::runtime_error(argv[0] + " did not end within the time allowed");
    }
    return RunResult{code, ReadFile(out)};
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again, so the port is only free at this moment.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace va::test
