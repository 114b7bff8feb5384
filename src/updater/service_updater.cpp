#include "updater/service_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/process.h"

namespace va {

namespace {

constexpr const char* kService = "VelaArchive";

void Line(LogFile& log, const std::string& text) { WriteLogLine(log, "VArchiveUpdater: " + text); }

// "" when the program is one to run: a regular file, executable, not writable by others,
// that answers --version with its name within 30 seconds; else why not.
std::string ProgramRuns(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) return "it does not exist";
    if (!S_ISREG(info.st_mode)) return "it is not a file";
    if ((info.st_mode & 022) != 0) return "others may write it";
    if (::access(program.c_str(), X_OK) != 0) return "it is not executable";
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

// Puts from in place of to with one rename; the program at to is kept as kept first (a
// hard link, so there is no moment without a program at to).
bool Swap(const std::filesystem::path& from, const std::filesystem::path& to,
          const std::filesystem::path& kept, std::string* error) {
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
    return true;
}

bool TakenUp(const ServiceUpdate& u) {
    const auto end = std::chrono::steady_clock::now() + u.take_up_limit;
    std::error_code ec;
    while (std::filesystem::exists(u.work_file, ec)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(u.poll);
    }
    return true;
}

}  // namespace

int RunServiceUpdate(const ServiceUpdate& u, ServiceControl& services, LogFile& log) {
    const std::filesystem::path fresh = u.program.string() + ".new";
    const std::filesystem::path old = u.program.string() + ".old";
    Line(log, "Updating " + u.program.string() + " from " + fresh.string() + "...");
    if (std::string why = ProgramRuns(fresh); !why.empty()) {
        // The service is restarted all the same: its next process reports the failure.
        Line(log, "ERROR: " + fresh.string() + " cannot be used: " + why +
                      ". The service keeps its program and is restarted.");
        if (!services.Stop(kService) || !services.Start(kService)) {
            Line(log, "ERROR: The service could not be restarted. Start it by hand!");
        }
        return 1;
    }
    if (!services.Stop(kService)) {
        Line(log, "ERROR: The service did not stop; nothing was changed.");
        return 1;
    }
    std::string error;
    if (!Swap(fresh, u.program, old, &error)) {
        Line(log, "ERROR: Unable to put " + fresh.string() + " in place: " + error +
                      ". The old program stays.");
        if (!services.Start(kService)) {
            Line(log, "ERROR: The service could not be started. Start it by hand!");
        }
        return 1;
    }
    Line(log,
         "New program in place; the old one kept as " + old.string() + ". Starting the service...");
    if (services.Start(kService) && TakenUp(u)) {
        Line(log, "VelaArchive updated and started.");
        return 0;
    }
    Line(log, "ERROR: The new VelaArchive did not take up " + u.work_file.string() + " within " +
                  std::to_string(u.take_up_limit.count()) +
                  " seconds; the old program is put back.");
    services.Stop(kService);
    const std::filesystem::path failed = u.program.string() + ".failed";
    if (!Swap(old, u.program, failed, &error)) {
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

}  // namespace va
