#include "updater/service_updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/file_digest.h"
#include "common/self_update_work_file.h"
#include "platform/files.h"
#include "platform/process.h"

namespace va {

namespace {

constexpr const char* kService = "VelaArchive";

void Line(LogFile& log, const std::string& text) { WriteLogLine(log, "VArchiveUpdater: " + text); }

bool Exists(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

// "" when the program is one to run: a regular file, executable, not writable by others,
// that answers --version with its name within 30 seconds; else why not.
std::string ProgramRuns(const std::filesystem::path& program) {
    const std::filesystem::path out = program.string() + ".version";
    std::string error;
    std::optional<Process> check = Process::Start(
        "/bin/sh", {"-c", "exec \"$0\" --version > \"$1\" 2>&1", program.string(), out.string()},
        {}, nullptr, &error);
    if (!check) return "it cannot start: " + error;
    for (int i = 0; i < 300 && !check->Finished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!check->Finished()) {
        check->Terminate(std::chrono::seconds(1));
        return "--version did not end within 30 seconds";
    }
    const std::string said = ReadWholeFile(out).value_or("");
    std::error_code ec;
    std::filesystem::remove(out, ec);
    if (check->ExitCode() != 0 || !said.starts_with("VelaArchive")) {
        return "--version ended with code " + std::to_string(check->ExitCode()) + " and said \"" +
               said.substr(0, said.find('\n')) + "\"";
    }
    return "";
}

// The new program as opened (never through a link): "" when it may be installed, else why
// not; *identity gets the opened file's device and inode.
std::string CheckNewProgram(const std::filesystem::path& fresh, struct stat* identity) {
    UniqueFd fd(::open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ELOOP) return "it is a symbolic link, which is never installed";
        return std::string("it cannot be opened: ") + std::strerror(errno);
    }
    if (::fstat(fd.Get(), identity) != 0) return std::string("fstat: ") + std::strerror(errno);
    if (!S_ISREG(identity->st_mode)) return "it is not a file";
    if ((identity->st_mode & 022) != 0) return "others may write it";
    if (identity->st_uid != 0 && identity->st_uid != ::geteuid()) {
        return "it belongs to another user";
    }
    if ((identity->st_mode & 0100) == 0) return "it is not executable";
    return ProgramRuns(fresh);
}

bool SameFile(const std::filesystem::path& path, const struct stat& identity) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev &&
           now.st_ino == identity.st_ino;
}

// Puts from in place of to with one rename; the program at to is kept as kept first (a
// hard link, so there is no moment without a program at to). With identity, from must
// still be that file (checked before and after the rename; a file put in its place
// meanwhile is moved back out).
bool Swap(const std::filesystem::path& from, const std::filesystem::path& to,
          const std::filesystem::path& kept, const struct stat* identity, std::string* error) {
    if (identity && !SameFile(from, *identity)) {
        *error = from.string() + " is no longer the file that was checked";
        return false;
    }
    const std::filesystem::path link = kept.string() + ".part";
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_hard_link(to, link, ec);
    if (!ec) std::filesystem::rename(link, kept, ec);
    if (!ec) std::filesystem::rename(from, to, ec);
    if (ec) {
        std::filesystem::remove(link, ec);
        *error = ec.message();
        return false;
    }
    if (identity && !SameFile(to, *identity)) {
        std::filesystem::rename(kept, to, ec);
        *error = "the file put in place is not the one that was checked; the old program is back";
        return false;
    }
    return true;
}

bool Running(ServiceControl& services) {
    return services.Query(kService) == ServiceState::kRunning;
}

// Puts the old program back and starts it. Always 1: the old program runs (or is said
// not to).
int RollBack(const ServiceUpdate& u, ServiceControl& services, LogFile& log) {
    // Done, whatever follows: the old program reports that the update did not happen.
    std::error_code ec;
    std::filesystem::rename(Exists(u.taken) ? u.taken : u.work_file, u.done, ec);
    const std::filesystem::path old = u.program.string() + ".old";
    const std::filesystem::path failed = u.program.string() + ".failed";
    services.Stop(kService);
    std::string error;
    if (!Swap(old, u.program, failed, nullptr, &error)) {
        Line(log, "CRITICAL: Unable to put the old program back: " + error + ". Do it by hand!");
        return 1;
    }
    if (!services.Start(kService)) {
        Line(log, "CRITICAL: The old VelaArchive is back but does not start. Start it by hand!");
        return 1;
    }
    Line(log, "The old VelaArchive is back and started; the new one is kept as " + failed.string() +
                  ".");
    return 1;
}

// The new program runs as the service (or is about to): it must take up the work file and
// then keep running for the probation. Gives the verdict, or rolls back.
int WatchNewService(const ServiceUpdate& u, ServiceControl& services, LogFile& log) {
    const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
    const auto take_up_end = std::chrono::steady_clock::now() + u.take_up_limit;
    while (!Exists(u.taken)) {
        if (std::chrono::steady_clock::now() >= take_up_end) {
            Line(log, "ERROR: The new VelaArchive did not take up " + u.work_file.string() +
                          " within " + seconds(u.take_up_limit) +
                          " seconds; the old program is put back.");
            return RollBack(u, services, log);
        }
        std::this_thread::sleep_for(u.poll);
    }
    Line(log, "The new VelaArchive took up the work file; watching it for " + seconds(u.probation) +
                  " seconds...");
    const auto probation_end = std::chrono::steady_clock::now() + u.probation;
    while (std::chrono::steady_clock::now() < probation_end) {
        if (!Running(services)) {
            Line(log,
                 "ERROR: The new VelaArchive stopped within its probation; the old program "
                 "is put back.");
            return RollBack(u, services, log);
        }
        std::this_thread::sleep_for(u.poll);
    }
    std::error_code ec;
    std::filesystem::rename(u.taken, u.done, ec);
    if (ec) {
        Line(log, "ERROR: Unable to give the verdict (" + u.done.string() + "): " + ec.message() +
                      "; the old program is put back.");
        return RollBack(u, services, log);
    }
    Line(log, "VelaArchive updated and started.");
    return 0;
}

}  // namespace

ServiceUpdate ServiceUpdate::For(const Paths& paths) {
    ServiceUpdate u;
    u.program = paths.ProgramFile().parent_path() / "VelaArchive";
    u.updater = paths.ArchiveUpdaterPath();
    u.work_file = paths.ArchiveWorkFile();
    u.taken = paths.TakenWorkFile();
    u.done = paths.DoneWorkFile();
    u.lock_file = paths.UpdaterLockFile();
    return u;
}

int RunServiceUpdate(const ServiceUpdate& u, ServiceControl& services, LogFile& log) {
    std::optional<PidLock> lock;
    try {
        std::string holder;
        lock = PidLock::TryAcquire(u.lock_file, &holder);
        if (!lock) {
            Line(log, "ERROR: Another VArchiveUpdater (" + holder + ") works on the update.");
            return 1;
        }
    } catch (const IoError& e) {
        Line(log, std::string("ERROR: ") + e.what());
        return 1;
    }
    const std::filesystem::path fresh = u.program.string() + ".new";
    Line(log, "Updating " + u.program.string() + " from " + fresh.string() + "...");
    // The service is restarted when nothing is changed: its next process reports the
    // failure.
    auto keep_old = [&](const std::string& why) {
        Line(log, "ERROR: " + why + ". The service keeps its program and is restarted.");
        std::error_code ec;
        std::filesystem::remove(fresh, ec);
        if (!services.Stop(kService) || !services.Start(kService)) {
            Line(log, "ERROR: The service could not be restarted. Start it by hand!");
        }
        return 1;
    };
    struct stat identity {};
    if (std::string why = CheckNewProgram(fresh, &identity); !why.empty()) {
        return keep_old(fresh.string() + " cannot be used: " + why);
    }
    // The switch: should this process end before it is done, another one finishes.
    std::string error;
    if (!StartDetached(u.updater.string(), {"RESUME", "--after", std::to_string(::getpid())},
                       &error)) {
        return keep_old("Unable to arm the dead man's switch (" + error + ")");
    }
    if (!services.Stop(kService)) {
        Line(log, "ERROR: The service did not stop; nothing was changed.");
        return 1;
    }
    const std::filesystem::path old = u.program.string() + ".old";
    if (!Swap(fresh, u.program, old, &identity, &error)) {
        Line(log, "ERROR: Unable to put " + fresh.string() + " in place: " + error +
                      ". The old program stays.");
        std::error_code ec;
        std::filesystem::remove(fresh, ec);
        if (!services.Start(kService)) {
            Line(log, "ERROR: The service could not be started. Start it by hand!");
        }
        return 1;
    }
    Line(log,
         "New program in place; the old one kept as " + old.string() + ". Starting the service...");
    if (!services.Start(kService)) {
        Line(log, "ERROR: The new VelaArchive did not start; the old program is put back.");
        return RollBack(u, services, log);
    }
    return WatchNewService(u, services, log);
}

int ResumeServiceUpdate(const ServiceUpdate& u, ServiceControl& services, LogFile& log,
                        pid_t after) {
    // The updater it watches may still be at work. Its own waits are bounded, so a process
    // of that number after all of them (its number used again) is not the updater.
    if (after > 0) {
        const auto longest = u.take_up_limit + u.probation + std::chrono::minutes(10);
        const auto end = std::chrono::steady_clock::now() + longest;
        while ((::kill(after, 0) == 0 || errno == EPERM) &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(u.poll);
        }
    }
    std::optional<PidLock> lock;
    try {
        std::string holder;
        lock = PidLock::TryAcquire(u.lock_file, &holder);
    } catch (const IoError& e) {
        Line(log, std::string("ERROR: ") + e.what());
        return 1;
    }
    if (!lock) return 0;  // another updater is at work
    const std::filesystem::path fresh = u.program.string() + ".new";
    const std::filesystem::path& under_way = Exists(u.taken) ? u.taken : u.work_file;
    std::error_code ec;
    if (!Exists(under_way)) {
        // Nothing half done: at most a downloaded program nobody will install.
        std::filesystem::remove(fresh, ec);
        if (Exists(u.done) && !Running(services)) services.Start(kService);
        return 0;
    }
    Line(log, "A hand-over was left half done; finishing it.");
    std::filesystem::remove(fresh, ec);
    const std::string digest =
        ReadSelfUpdateWorkFile(under_way).value_or(SelfUpdateWorkFile{}).digest;
    const bool swapped = !digest.empty() && digest == FileSha256(u.program);
    if (!Running(services) && !services.Start(kService)) {
        Line(log, "ERROR: The service does not start.");
        if (swapped) return RollBack(u, services, log);
        Line(log, "CRITICAL: The old VelaArchive does not start. Start it by hand!");
        return 1;
    }
    if (!swapped) {
        // The old program runs and reports that the update did not happen.
        std::filesystem::rename(under_way, u.done, ec);
        Line(log, "The swap never happened; the old VelaArchive runs.");
        return 1;
    }
    return WatchNewService(u, services, log);
}

}  // namespace va
