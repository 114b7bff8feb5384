// Updater runs, program tests and process control.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/sharelib.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "service/agent/catalogue.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// The program names KillAllVCPPrograms tries to stop, in this order.
const char* const kKillList[] = {"VMedic.exe",           "VelaDent.exe",       "VRegistry.exe",
                                 "VLabExpert.exe",       "VelaHIS.exe",        "updateVM_SIMP.exe",
                                 "updateVlabexpert.exe", "updateVelaDent.exe", "UpdVMedics.exe",
                                 "updVlabPro.exe",       "UpdVDent.exe",       "pdateVHIS.exe",
                                 "VArchiveUpdater.exe"};

// The first line of a status file, at most 4096 bytes of it; nothing when it cannot be
// read (with the reason in *error).
std::optional<std::string> FirstLine(const std::string& file, std::string* error) {
    // Binary mode keeps both \r and \n in the buffer so either can end the line below.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    std::string line(4096, '\0');
    in.read(line.data(), std::streamsize(line.size()));
    // gcount trims the buffer to what was read. An empty file gives an empty string rather than
    // nullopt, which ParseStatusLine then treats as unreadable.
    line.resize(std::size_t(in.gcount()));
    if (std::size_t end = line.find_first_of("\r\n"); end != std::string::npos) line.resize(end);
    return line;
}

}  // namespace

// Rounds current*100/max to the nearest integer, clamped to 0..100. Example: 37 of 120 gives
// 30.83, so 31; 250 of 200 gives 100. With max ≤ 0, current is taken as the percent itself.
int ProgressPercent(int current, int max) {
    const double percent = max > 0 ? double(current) * 100.0 / max : double(current);
    return int(std::nearbyint(std::clamp(percent, 0.0, 100.0)));
}

// "OK;…" means done and "ER;…" means error; anything else with a ';' is read as
// "max;current;note". Example: "200;50;copying" gives max "200", current "50", note "copying".
// "200;copying" makes current equal max, which is 100%. The numbers are not checked here.
StatusLine ParseStatusLine(const std::string& line) {
    StatusLine s;
    s.text = line;
    const std::size_t first = line.find(';');
    if (first == std::string::npos) return s;  // kNotReadable
    const std::string head = line.substr(0, first);
    if (head == "OK") {
        s.kind = StatusLine::kOk;
        return s;
    }
    if (head == "ER") {
        s.kind = StatusLine::kError;
        return s;
    }
    s.kind = StatusLine::kProgress;
    s.max_text = head;
    std::string rest = line.substr(first + 1);
    const std::size_t second = rest.find(';');
    if (second == std::string::npos) {
        s.current_text = head;  // one ";": current takes the value of max
        s.note = rest;
    } else {
        s.current_text = rest.substr(0, second);
        s.note = rest.substr(second + 1);
    }
    return s;
}

// Example: UpdateFileName "updateVM_SIMP" with ProgramType 1 gives Downloads/updateVM_SIMP1.txt.
// TestProgram uses the same name.
std::string TDMAuto::StatusFile(const TVCompCommand& c) const {
    return (paths_.Downloads() / (c.UpdateFileName + std::to_string(c.ProgramType) + ".txt"))
        .string();
}

// Handles only the commands aimed at this slot, in command order, and returns how many finished
// OK. A command that cannot be started ends the whole call with the count so far. One that fails
// or times out only moves on to the next command.
int TDMAuto::StartUpdate(int slot) {
    int count = 0;
    int last_progress = 0;
    const TDatabases& d = Databases[std::size_t(slot)];
    for (int k = 1; k <= CommandCount; ++k) {
        TVCompCommand& c = Commands[std::size_t(k)];
        if (c.DatabaseType != slot) continue;
        const std::string status_file = StatusFile(c);
        const std::string db_path = WorkCopyMode ? d.WorkPath : d.DataPath;
        const std::string updater = (paths_.Downloads() / (c.UpdateFileName + ".exe")).string();
        std::error_code ec;
        // A stale status file must go; otherwise an earlier OK would be read as this run's result.
        std::filesystem::remove(status_file, ec);
        if (std::filesystem::exists(status_file, ec)) {
            AddToLog("ERROR:Unable to delete result file:" + status_file);
            return count;
        }
        LogAndReturnStatus(GUN, c.IDCommand, 8, 10, count,
                           "Starting update: " + updater + " on:" + db_path);
        const std::string words = std::string(agent::ProgramTypeName(c.ProgramType)) + " " +
                                  std::string(agent::UpdateTypeName(c.UpdateType)) + " " +
                                  std::string(agent::BackupTypeName(c.BackupType)) + " " + db_path +
                                  " " + status_file;
        // A program that others may change is never run as the service.
        const std::string unsafe = OthersMayChange(updater);
        if (!unsafe.empty()) AddToLog("Not run: " + unsafe);
        // When the program is unsafe, RunProgramLogged is never called.
        if (!unsafe.empty() || !RunProgramLogged(updater, {"-s2", "-sp" + words},
                                                 "  -s2 -sp\"" + words + "\"", agent_log_)) {
            AddToLog("ERROR:Unable to run: " + updater);
            return count;
        }
        enum { kWaiting, kFinished, kFailed, kNotRunning } state = kWaiting;
        int polls = 0;
        // Each poll waits update_poll. A status file still absent after more than 150 polls means
        // the updater is not running. Polling stops after 1800 polls at most, and a line is logged
        // every 300 polls.
        do {
            Wait(update_poll);
            if (std::filesystem::exists(status_file, ec)) {
                std::string error;
                std::optional<std::string> line = FirstLine(status_file, &error);
                if (!line) {
                    AddToLog("ERROR: Unable to open/read status file:" + status_file + ";" + error);
                } else {
                    const StatusLine s = ParseStatusLine(*line);
                    if (s.kind == StatusLine::kNotReadable) {
                        AddToLog("ERROR: Empty status file:" + status_file);
                    } else if (s.kind == StatusLine::kOk) {
                        state = kFinished;
                    } else if (s.kind == StatusLine::kError) {
                        LogAndReturnStatus(GUN, c.IDCommand, 8, last_progress, count,
                                           "ERROR: " + *line + " " + status_file);
                        state = kFailed;
                    } else {
                        // Unparsable numbers are reported, but polling goes on.
                        std::optional<int> max = ParseConfigInteger(s.max_text);
                        std::optional<int> current = ParseConfigInteger(s.current_text);
                        if (!max) {
                            LogAndReturnStatus(GUN, c.IDCommand, 8, last_progress, count,
                                               "ERROR: Unable to read max progress:" + *line +
                                                   " .Log file:" + status_file);
                        } else if (!current) {
                            LogAndReturnStatus(GUN, c.IDCommand, 8, last_progress, count,
                                               "ERROR: Unable to read current progress:" + *line +
                                                   " .Log file:" + status_file);
                        } else {
                            last_progress = ProgressPercent(*current, *max);
                            LogAndReturnStatus(GUN, c.IDCommand, 8, last_progress, count, s.note);
                        }
                    }
                }
            } else if (polls > 150) {
                state = kNotRunning;
            }
            ++polls;
            if (polls % 300 == 0) {
                AddToLog("Waiting for update:" + std::to_string(polls / 300) + " minutes....");
            }
        } while (state == kWaiting && polls < 1800);

        // Only an OK result counts; an ER line was already reported inside the loop.
        if (state == kFinished) {
            LogAndReturnStatus(GUN, c.IDCommand, 8, 100, count,
                               "Update finished OK: " + updater + " on:" + db_path);
            ++count;
            ++c.UpdateResult;
        } else if (state == kNotRunning) {
            LogAndReturnStatus(GUN, c.IDCommand, 8, 0, count,
                               "ERROR: Update not running :" + updater + " on:" + db_path +
                                   " waited:" + std::to_string(polls * 2) + "seconds.");
        } else if (state == kWaiting) {
            LogAndReturnStatus(GUN, c.IDCommand, 8, last_progress, count,
                               "ERROR: Update timeout:" + updater + " on:" + db_path +
                                   " waited:" + std::to_string(polls * 2 / 60) + "minutes.");
        }
    }
    return count;
}

// Returns 1 only when the status file reads "OK;…". Any other line with a ';', including a
// progress line, fails the test at once. No file after more than 6 polls means the program is not
// working, and polling stops after 30 polls.
int TDMAuto::TestProgram(int k) {
    const TVCompCommand& c = Commands[std::size_t(k)];
    const std::string status_file = StatusFile(c);
    std::error_code ec;
    std::filesystem::remove(status_file, ec);
    if (std::filesystem::exists(status_file, ec)) {
        LogAndReturnStatus(GUN, c.IDCommand, 11, 0, 0,
                           "ERROR:Unable to delete result file:" + status_file);
        return 0;
    }
    LogAndReturnStatus(GUN, c.IDCommand, 11, 20, 0,
                       "Starting " + c.ProgramPath + " TEST " + status_file + " for test ...");
    std::string error = OthersMayChange(c.ProgramPath);
    if (!error.empty() || !RunProgramLogged(c.ProgramPath, {"TEST", status_file},
                                            " TEST " + status_file, agent_log_, &error)) {
        LogAndReturnStatus(GUN, c.IDCommand, 11, 20, 0,
                           "ERROR:Unable to run: " + c.ProgramPath + ";Error:" + error);
        return 0;
    }
    AddToLog("Program started :" + c.ProgramPath);
    enum { kWaiting, kPassed, kNotWorking } state = kWaiting;
    int polls = 0;
    do {
        Wait(test_poll);
        if (std::filesystem::exists(status_file, ec)) {
            std::optional<std::string> line = FirstLine(status_file, &error);
            if (!line) {
                LogAndReturnStatus(
                    GUN, c.IDCommand, 11, 20, 0,
                    "ERROR: Unable to open/read status file:" + status_file + ";" + error);
            } else {
                const StatusLine s = ParseStatusLine(*line);
                if (s.kind == StatusLine::kNotReadable) {
                    AddToLog("ERROR: Empty status file:" + status_file);
                } else if (s.kind == StatusLine::kOk) {
                    state = kPassed;
                } else {
                    LogAndReturnStatus(GUN, c.IDCommand, 11, 30, 0,
                                       "ERROR:not found OK; in status file:" + status_file);
                    return 0;
                }
            }
        } else if (polls > 6) {
            state = kNotWorking;
        }
        ++polls;
        // Example: the first poll reports 29 and the eighth reports 92.
        LogAndReturnStatus(GUN, c.IDCommand, 11, 9 * polls + 20, 0, "Waiting test on program...");
        AddToLog("Waiting for update:" + std::to_string(polls * 10) + " seconds....");
    } while (state == kWaiting && polls < 30);

    if (state == kPassed) {
        LogAndReturnStatus(GUN, c.IDCommand, 11, 100, 1, "Test finished OK: " + c.ProgramPath);
        return 1;
    }
    if (state == kNotWorking) {
        LogAndReturnStatus(GUN, c.IDCommand, 11, 0, 0,
                           "ERROR: " + c.ProgramPath + " not working !!!" + "Test it manually!");
    } else {
        LogAndReturnStatus(GUN, c.IDCommand, 11, 0, 0,
                           "ERROR: Timeout:" + c.ProgramPath + ".Test it manually!");
    }
    return 0;
}

// Every matching process gets up to 10 seconds to terminate. The result reflects only the last
// match: 1 if it ended, and 0 if it did not or if nothing matched.
int TDMAuto::KillTask(const std::string& exe_file_name) {
    int result = 0;
    for (const ProcessInfo& p : ListProcesses()) {
        if (!ProcessNameMatches(p.executable, exe_file_name)) continue;
        result = TerminateProcess(p.pid, std::chrono::seconds(10)) ? 1 : 0;
    }
    return result;
}

// Reported under command id -1. A name is logged as stopped only when KillTask returned 1.
void TDMAuto::KillAllVCPPrograms(int result, int stage, int progress) {
    LogAndReturnStatus(GUN, -1, stage, progress, result,
                       "Stopping all running Velacorp Medical software on server...");
    for (const char* name : kKillList) {
        if (KillTask(name) != 0) {
            LogAndReturnStatus(GUN, -1, stage, progress, result,
                               std::string(name) + " -> Stopped.");
        }
    }
}

}  // namespace va
