// Child processes for test fixtures: real servers and command-line tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace va::test {

// A started child process; killed and reaped when the owner goes.
class ChildProcess {
  public:
    // Starts argv[0] (searched on PATH) with the current environment plus env
    // ("NAME=value" entries), stdout and stderr going to output_file.
    // Throws std::runtime_error when it cannot start.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int signal);
    // The exit status (or 128 + signal); -1 when it has not ended within the timeout.
    int Wait(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

struct RunResult {
    int exit_code;
    std::string output;
};

// Runs a command to its end (at most timeout) and returns its exit code and output.
RunResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

// The loopback port of a listening socket nobody holds right now.
int FreeLoopbackPort();

}  // namespace va::test
