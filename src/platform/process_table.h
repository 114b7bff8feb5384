// The running processes, read from /proc, and their termination.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace va {

struct ProcessInfo {
    pid_t pid = 0;
    std::string executable;  // the full path of its program (exe link, else argv[0])
};

// Every process this process may see, never itself.
std::vector<ProcessInfo> ListProcesses();

// The file-name part of the executable equals name, or the whole path does, compared
// without regard to case; a name ending in ".exe" also matches the same name without it.
bool ProcessNameMatches(const std::string& executable, const std::string& name);

// The processes that hold the file open; nothing when some process could not be looked
// at (another user's, without the rights), so that no answer is a guess.
std::optional<std::vector<pid_t>> ProcessesHoldingFile(const std::filesystem::path& file);

// SIGTERM, up to grace for the process to end, then SIGKILL; true once it is gone. Never
// this process.
bool TerminateProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace va
