/*
 * Starts child programs through posix_spawnp and tracks their end. Start spawns the child and
 * hands its pid to a shared State, where a reaper thread blocks in waitpid, records the exit code,
 * wakes waiters and then calls on_exit. The Process handle and the reaper both hold that State, so
 * it lives until the later of them ends. StartDetached launches a program meant to outlive this
 * process, through systemd-run under systemd and otherwise in a new session, and keeps no handle.
 * SplitWords turns a parameter string into argument words without a shell.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/spawn_attributes.h"

extern char** environ;

namespace va {

std::vector<std::string> SplitWords(const std::string& parameters) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        char c = parameters[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < parameters.size()) {
                // Inside double quotes a backslash takes the next character as it is; inside
                // single quotes it stays a plain backslash, so 'd\e' gives d\e.
                word += parameters[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '"' || c == '\'') {
            // Opening a quote marks a word as begun, so "" on its own still yields an empty word.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < parameters.size()) {
            word += parameters[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// exit_code and finished are atomic so Finished and ExitCode read them without the mutex; the
// mutex and ended let Terminate wait for the reaper's update.
struct Process::State {
    pid_t pid = -1;
    std::atomic<int> exit_code{Process::kStillActive};
    std::atomic<bool> finished{false};
    std::thread reaper;
    std::mutex mutex;
    std::condition_variable ended;
};

namespace {

// Starts the program; its pid, or nothing with the reason in *error. The child starts
// with no signal blocked and the stop signals at their defaults, whatever this process
// does with them, so that it can be stopped like any program; with new_session it leads
// a session of its own and outlives this process's terminal and process group.
std::optional<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env, bool new_session,
                           std::string* error, const std::string& output_file = "") {
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& x : extra_env) {
            std::size_t eq = x.find('=');
            // The comparison covers the name and its "=", so "KEY=1" replaces an inherited "KEY=0"
            // but not "KEYS=0".
            replaced |= entry.compare(0, eq + 1, x, 0, eq + 1) == 0;
        }
        if (!replaced) env_strings.push_back(entry);
    }
    // The extra entries are appended after the kept inherited ones, so a name given in extra_env
    // appears once.
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const SpawnAttributes attr(new_session);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!output_file.empty()) {
        posix_spawn_file_actions_addopen(&files, 1, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Standard output is opened as fd 1 in the child and fd 2 made a copy of it, so both
        // streams go to one file, truncated at each start.
        posix_spawn_file_actions_adddup2(&files, 1, 2);
    }
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value rather than errno, which is why rc is
    // passed to strerror.
    int rc = posix_spawnp(&pid, program.c_str(), &files, attr.Get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        if (error) *error = std::strerror(rc);
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::optional<Process> Process::Start(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra_env,
                                      std::function<void()> on_exit, std::string* error,
                                      const std::string& output_file) {
    std::optional<pid_t> pid = Spawn(program, args, extra_env, false, error, output_file);
    if (!pid) return std::nullopt;
    auto state = std::make_shared<State>();
    state->pid = *pid;
    // The lambda keeps its own shared_ptr to State, so State stays alive while the reaper waits
    // even after the Process is destroyed.
    state->reaper = std::thread([state, on_exit = std::move(on_exit)] {
        int status = 0;
        while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            // finished is set under the mutex that Terminate holds while checking its wait
            // predicate, so Terminate cannot miss the notify that follows.
            std::lock_guard lock(state->mutex);
            // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL
            // (9) gives 137.
            state->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            state->finished = true;
        }
        state->ended.notify_all();
        // on_exit runs after waiters are woken and outside the lock, on the reaper thread.
        if (on_exit) on_exit();
    });
    return Process(state);
}

Process::~Process() {
    if (!state_) return;
    // A child still running is left to run; its reaper goes on without the owner.
    if (state_->finished) {
        // finished is set before on_exit runs, so this join can still wait for the callback to
        // return.
        state_->reaper.join();
    } else {
        // The detached reaper keeps State alive through its own shared_ptr and ends when the child
        // does.
        state_->reaper.detach();
    }
}

bool Process::Finished() const { return state_->finished; }

bool Process::Terminate(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return false;
    ::kill(state_->pid, SIGTERM);
    // wait_for releases the mutex while waiting, letting the reaper set finished; after SIGKILL
    // the wait has no limit, since that signal cannot be caught or ignored.
    if (!state_->ended.wait_for(lock, grace, [&] { return state_->finished.load(); })) {
        ::kill(state_->pid, SIGKILL);
        state_->ended.wait(lock, [&] { return state_->finished.load(); });
    }
    return true;
}

int Process::ExitCode() const { return state_->exit_code; }

bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   std::string* error) {
    // Under systemd the service's stop ends every process of its unit, also one in a
    // session of its own: the program then runs as a transient unit of its own.
    const char* invocation = std::getenv("INVOCATION_ID");
    // systemd sets INVOCATION_ID for the processes of a unit, so its presence marks running under
    // systemd.
    if (invocation != nullptr && *invocation != '\0' &&
        ::access("/usr/bin/systemd-run", X_OK) == 0) {
        std::vector<std::string> words = {"--collect", "--quiet", "--no-ask-password",
                                          "--unit=varchive-updater-" + std::to_string(::getpid())};
        for (char** e = environ; *e != nullptr; ++e) {
            // Only the VARCHIVE_ variables are handed on; the transient unit does not inherit this
            // process's environment.
            if (std::string_view(*e).starts_with("VARCHIVE_"))
                words.push_back("--setenv=" + std::string(*e));
        }
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        // The wait below is for systemd-run itself: its exit status tells whether the unit was
        // started, not how the program ends.
        std::optional<pid_t> pid = Spawn("/usr/bin/systemd-run", words, {}, false, error);
        if (!pid) return false;
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        if (error) *error = "systemd-run could not start " + program;
        return false;
    }
    std::optional<pid_t> pid = Spawn(program, args, {}, true, error);
    if (!pid) return false;
    // Reaped while this process lives; adopted by init when it ends first.
    std::thread([p = *pid] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace va
