// Child processes: start a program with its parameter string split into words as a
// shell would split them (no shell is involved), and learn when it has ended without
// polling: a reaper thread waits for the child and calls back. A child starts with no
// signal blocked, whatever the starting thread blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace va {

// The words of a parameter string: blanks separate words; double and single quotes
// group, and a backslash escapes the next character, as in a POSIX shell.
std::vector<std::string> SplitWords(const std::string& parameters);

class Process {
  public:
    // The exit code while the child still runs (the value Windows reports).
    static constexpr int kStillActive = 259;

    // Starts program (a path, or a name searched on PATH) with the arguments and, added
    // to this process's environment, the entries of extra_env ("NAME=value"; the way to
    // hand a child a secret without showing it in the process list). on_exit runs on the
    // reaper thread when the child has ended. Nothing when it cannot start, with the
    // reason in *error. With output_file, the child's standard output and error go there.
    static std::optional<Process> Start(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra_env,
                                        std::function<void()> on_exit, std::string* error,
                                        const std::string& output_file = "");

    Process(Process&&) = default;
    Process& operator=(Process&&) = default;
    ~Process();

    bool Finished() const;
    // Ends a child that still runs: SIGTERM, then SIGKILL when it has not ended within
    // grace; returns once it has ended. False when it had ended already.
    bool Terminate(std::chrono::milliseconds grace);
    // The exit status, 128 + signal for a killed child, kStillActive while running.
    int ExitCode() const;

  private:
    struct State;
    explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Starts program so that it outlives this process and the stop of its service: in a
// session of its own, or, under systemd, as a transient unit (the VARCHIVE_ settings of
// this process go with it). Does not wait for it. False when it could not start, with
// the reason in *error.
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   std::string* error);

}  // namespace va
