/*
 * Reads /proc to list visible processes with their program paths, to find the processes that have
 * a given file open, and to end a process by pid. Open files are matched by device and inode
 * rather than by name. Termination polls for the process to vanish and counts a zombie as gone,
 * since only its parent can remove it.
 */
#include "platform/process_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "platform/files.h"

namespace va {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower((unsigned char)c));
    return text;
}

// Gone, or a zombie that only waits for its parent.
bool Gone(pid_t pid) {
    // Signal 0 sends nothing; any failure of kill counts as gone.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::size_t paren = stat.rfind(')');
    // The state letter follows the command name's closing parenthesis and a space; rfind is used
    // because the name itself may contain ')'. E.g. in "42 (a) b) Z 1" the 'Z' lies two characters
    // after the last ')'.
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
    std::vector<ProcessInfo> processes;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; entries such as "self" or "sys" are
        // skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (pid == self) continue;
        std::error_code link_error;
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", link_error).string();
        // The kernel appends " (deleted)" (10 characters) when the program file was removed or
        // replaced, so that suffix is trimmed off.
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        if (exe.empty()) {
            std::string cmdline = ReadWholeFile(entry.path() / "cmdline").value_or("");
            // When the exe link cannot be read, argv[0] from cmdline stands in; a process whose
            // cmdline is empty too is left out.
            exe = cmdline.substr(0, cmdline.find('\0'));
        }
        if (!exe.empty()) processes.push_back({pid, exe});
    }
    return processes;
}

bool ProcessNameMatches(const std::string& executable, const std::string& name) {
    const std::string path = Lower(executable);
    const std::string file = Lower(std::filesystem::path(executable).filename().string());
    std::string wanted = Lower(name);
    if (file == wanted || path == wanted) return true;
    // E.g. "Vmedic.exe" also matches "/opt/VMedics/vmedic", but only by file-name part once ".exe"
    // is dropped.
    if (wanted.ends_with(".exe")) {
        wanted.resize(wanted.size() - 4);
        return file == wanted;
    }
    return false;
}

std::optional<std::vector<pid_t>> ProcessesHoldingFile(const std::filesystem::path& file) {
    struct stat wanted {};
    // A file that cannot be stat'ed counts as held by no one: an empty list, not an unknown
    // answer.
    if (::stat(file.c_str(), &wanted) != 0) return std::vector<pid_t>{};
    std::vector<pid_t> holders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code fd_error;
        std::filesystem::directory_iterator fds(entry.path() / "fd", fd_error);
        if (fd_error) {
            // The fd folder could not be opened: while the process exists, the rights are lacking
            // and the whole answer becomes unknown.
            if (std::filesystem::exists(entry.path())) return std::nullopt;  // not ours to see
            continue;                                                        // it just ended
        }
        for (const auto& fd : fds) {
            struct stat open_file {};
            // stat follows each fd link to the open file itself, so the file matches by device and
            // inode even when opened under another path.
            if (::stat(fd.path().c_str(), &open_file) == 0 && open_file.st_dev == wanted.st_dev &&
                open_file.st_ino == wanted.st_ino) {
                holders.push_back(pid_t(std::stol(name)));
                // One match is enough to list the process, and its remaining descriptors are not
                // looked at.
                break;
            }
        }
    }
    return holders;
}

bool TerminateProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0 || pid == ::getpid()) return false;
    // When SIGTERM cannot be sent, the answer is what Gone says at once, with no wait and no
    // SIGKILL.
    if (::kill(pid, SIGTERM) != 0) return Gone(pid);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polled every 50 ms, since a process that is not a child cannot be waited for with waitpid.
    while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Gone(pid)) {
        ::kill(pid, SIGKILL);
        // After SIGKILL up to 5 s more is allowed in 20 ms steps; the final Gone check decides the
        // result either way.
        const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!Gone(pid) && std::chrono::steady_clock::now() < kill_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return Gone(pid);
}

}  // namespace va
