/*
 * Runs the scheduled nbackup jobs of the NBACKUP section. NBackupTick chooses a daily or an hourly
 * run, Make checks the backup chain, MakeNBackup takes the next counter under a file lock and
 * builds the target name, and RunNBackup starts the tool, waits for it and logs the result. The
 * scheduler keeps the previous tick's time, the last hourly slot, the daily RunSchedule and a flag
 * that is set while a run is in progress. RunShellLogged and RunProgramLogged start other programs
 * and write the same kind of log lines.
 */
#include "common/sharelib.h"

#include <filesystem>
#include <iostream>

#include "common/path_names.h"
#include "platform/files.h"
#include "platform/process.h"

namespace va {

namespace {

// It is only written into log lines here; nothing reads it to choose an action.
constexpr const char* kVerb = "open";
// How long a tool is given to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kStopGrace(10);

// Sets a flag for the life of the object.
struct Running {
    // The destructor clears the flag also when the guarded call throws.
    explicit Running(bool& flag) : flag(flag) { flag = true; }
    ~Running() { flag = false; }
    bool& flag;
};

// Any level type outside 1 to 3 falls to h_count, which the hourly runs use as level type 4.
int& Counter(NBackupSettings& s, int level_type) {
    switch (level_type) {
        case 1:
            return s.m_count;
        case 2:
            return s.w_count;
        case 3:
            return s.d_count;
        default:
            return s.h_count;
    }
}

}  // namespace

NBackupSettings ReadNBSettings(const Config& c) {
    NBackupSettings s;
    s.nb_active = c.Integer("NBACKUP", "NBActive");
    s.run_time = c.Time("NBACKUP", "RunTime");
    s.nb_path = c.Text("NBACKUP", "NBPath");
    s.h_start = c.Time("NBACKUP", "HStart");
    s.h_end = c.Time("NBACKUP", "HEnd");
    s.h_interval = c.Integer("NBACKUP", "HInterval");
    s.m_count = c.Integer("NBACKUP", "MCount");
    s.w_count = c.Integer("NBACKUP", "WCount");
    s.d_count = c.Integer("NBACKUP", "DCount");
    s.h_count = c.Integer("NBACKUP", "HCount");
    return s;
}

void WriteNBCounters(Config& c, const NBackupSettings& s) {
    c.WriteInteger("NBACKUP", "MCount", s.m_count);
    c.WriteInteger("NBACKUP", "WCount", s.w_count);
    c.WriteInteger("NBACKUP", "DCount", s.d_count);
    c.WriteInteger("NBACKUP", "HCount", s.h_count);
}

std::string NBackupFileName(const NBackupSettings& s, int level_type) {
    std::string name = "NB_";
    // Each level up to level_type adds its counter: m 3, w 2 and d 5 at level type 3 give
    // "NB_3_2_5.nbk" in nb_path.
    name.append(std::to_string(s.m_count));
    for (int level = 2; level <= level_type; ++level) {
        const int count = level == 2 ? s.w_count : level == 3 ? s.d_count : s.h_count;
        name.append("_").append(std::to_string(count));
    }
    return JoinPath(s.nb_path, name + ".nbk");
}

std::string NBackupDatabaseName(const std::string& server, const std::string& database) {
    // Only the part from the first "/" is kept, so "srv/3050" and "db.fdb" give
    // "localhost/3050:db.fdb"; without a slash the result is "localhost:db.fdb".
    std::size_t slash = server.find('/');
    std::string port = slash == std::string::npos ? "" : server.substr(slash);
    return "localhost" + port + ":" + database;
}

std::int64_t FileSizeOf(const std::string& path) {
    std::error_code ec;
    // -1 marks a missing file or one that is not regular, as well as a failed size query.
    if (!std::filesystem::is_regular_file(path, ec)) return -1;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : std::int64_t(size);
}

// The parameters are split into words to start the program and are logged as given.
bool RunShellLogged(const std::string& program, const std::string& parameters, LogFile& log) {
    return RunProgramLogged(program, SplitWords(parameters), parameters, log);
}

bool RunProgramLogged(const std::string& program, const std::vector<std::string>& args,
                      const std::string& logged_parameters, LogFile& log, std::string* error,
                      bool detached) {
    WriteLogLine(log, std::string("Executing ShellExecute:") + kVerb + " " + " " + program + " " +
                          logged_parameters);
    std::string why;
    // error is set whether or not the start succeeded.
    bool started = detached ? StartDetached(program, args, &why)
                            : Process::Start(program, args, {}, nullptr, &why).has_value();
    WriteLogLine(log, "ShellExecute" + program + (started ? " OK!" : " FAILED!"));
    if (error) *error = why;
    return started;
}

NBackupScheduler::NBackupScheduler(std::string tool, const Clock& clock, ChildWait wait,
                                   HistoryLevels history)
    : tool_(std::move(tool)), clock_(clock), wait_(std::move(wait)), history_(std::move(history)) {}

std::optional<NBackupRunResult> NBackupScheduler::NBackupTick(const std::string& database,
                                                              const std::string& server,
                                                              const std::string& user,
                                                              const std::string& password,
                                                              LogFile& log, Config& config) {
    // The settings are reread on each tick, so changes to the configuration apply without a
    // restart.
    const NBackupSettings s = ReadNBSettings(config);
    if (s.nb_active != 1) return std::nullopt;
    const DateTime now = clock_.Now();
    // A tick during a run returns before last_tick_ moves, so the next tick's span still covers
    // any trigger passed meanwhile.
    if (nb_running_) return std::nullopt;
    // The first tick looks back one minute: a run in the minute the service started in.
    const DateTime previous =
        last_tick_ == DateTime() ? now - std::chrono::seconds(60) : last_tick_;
    last_tick_ = now;
    const RunSchedule::Check daily = daily_.Look(0, s.run_time, previous, now);
    const std::string late = FormatLateness(daily.late);
    if (daily.verdict == RunSchedule::Verdict::kMissed) {
        WriteLogLine(log, "NBackup: RunTime " + FormatTriggerTime(s.run_time) + " of " +
                              FormatShortDate(daily.at) + " passed " + late +
                              " ago; a run that late is not made up.");
    } else if (daily.verdict != RunSchedule::Verdict::kNotDue) {
        if (daily.verdict == RunSchedule::Verdict::kLate) {
            WriteLogLine(log, "NBackup: RunTime " + FormatTriggerTime(s.run_time) + " passed " +
                                  late + " ago; running now.");
        }
        Running running(nb_running_);
        // The daily-type run stands for an hourly slot at the same moment.
        last_hourly_slot_ = daily.at;
        // The first of the month gives level type 1, a day whose DayOfWeek is 4 gives 2, and any
        // other day gives 3.
        const int level_type = daily.at.Day() == 1 ? 1 : daily.at.DayOfWeek() == 4 ? 2 : 3;
        return Make(level_type, database, server, user, password, log, config);
    }
    // The hourly window's last slot at or before now: HStart, then every HInterval minutes
    // up to HEnd's whole minute. Only the last slot passed is made, once.
    if (s.h_interval <= 0) return std::nullopt;
    // These are minutes since midnight; any seconds in HStart and HEnd are dropped.
    const std::int64_t start = s.h_start.SecondsSinceMidnight() / 60;
    const std::int64_t end = s.h_end.SecondsSinceMidnight() / 60;
    const std::int64_t minute =
        std::min<std::int64_t>(now.TimeOfDayPart().SecondsSinceMidnight() / 60, end);
    if (minute < start) return std::nullopt;
    // Example: HStart 8:00, HEnd 18:30, HInterval 60 and now 10:17 give minute 617 and slot 480 +
    // 137 / 60 * 60 = 600, which is 10:00. After HEnd the minute stays at 1110, so the slot is
    // 18:00.
    const std::int64_t slot_minute = start + (minute - start) / s.h_interval * s.h_interval;
    const DateTime slot = now.DatePart() + std::chrono::minutes(slot_minute);
    // A slot runs only on the tick whose span first crosses it, never twice, and not more than
    // kCatchUp after it.
    if (slot <= previous || slot == last_hourly_slot_ || now - slot > RunSchedule::kCatchUp)
        return std::nullopt;
    Running running(nb_running_);
    last_hourly_slot_ = slot;
    return Make(4, database, server, user, password, log, config);
}

std::optional<NBackupRunResult> NBackupScheduler::Make(int level_type, const std::string& database,
                                                       const std::string& server,
                                                       const std::string& user,
                                                       const std::string& password, LogFile& log,
                                                       Config& config) {
    std::error_code ec;
    // Without a local database file nothing is made, and the tick reports no run.
    if (!std::filesystem::is_regular_file(database, ec)) return std::nullopt;
    level_type = LevelTypeTheChainAllows(level_type, database, server, user, password, log);
    NBackupRunResult result{level_type, "", 0};
    // No progress callback is passed, and the made file's name lands in result.file.
    result.exit_code = MakeNBackup(level_type, database, server, user, nullptr, log, config,
                                   password, &result.file);
    return result;
}

int NBackupScheduler::LevelTypeTheChainAllows(int level_type, const std::string& database,
                                              const std::string& server, const std::string& user,
                                              const std::string& password, LogFile& log) {
    // Level type 1 needs no earlier backup, and without a history reader the scheduled level
    // stands.
    if (!history_ || level_type == 1) return level_type;
    std::set<int> levels;
    try {
        levels = history_(database, server, user, password);
    } catch (const std::exception& e) {
        WriteLogLine(log, "NBackup: Cannot read the backup history of " + database + ": " +
                              e.what() + ". Making level " + std::to_string(level_type - 1) +
                              " as scheduled.");
        return level_type;
    }
    // nbackup makes level L on the last backup of level L - 1.
    int level = level_type - 1;
    while (level > 0 && levels.count(level - 1) == 0) --level;
    // Example: level type 4 wants nbackup level 3. The history {0, 1} lacks 2, so level drops to
    // 2, whose base 1 exists, and level type 3 is made. An empty history ends at level 0, a level
    // type 1 run.
    if (level != level_type - 1) {
        WriteLogLine(log, "NBackup: No level " + std::to_string(level_type - 2) +
                              " backup in the history of " + database + ". Making level " +
                              std::to_string(level) + " instead of level " +
                              std::to_string(level_type - 1) + ".");
    }
    // This converts back from nbackup level to level type.
    return level + 1;
}

int NBackupScheduler::MakeNBackup(int level_type, const std::string& database,
                                  const std::string& server, const std::string& user,
                                  const ProgressText& progress, LogFile& log, Config& config,
                                  const std::string& password, std::string* made_file) {
    std::error_code ec;
    // A missing database returns kSkipped before any counter is taken.
    if (!std::filesystem::is_regular_file(database, ec)) return kSkipped;
    std::string file;
    {
        // The counters are reread and written inside the lock, so runs that take this lock each
        // get a number of their own. The number stays used even when the run fails.
        FileLock counters(config.Path().string() + ".counters.lock");
        NBackupSettings s = ReadNBSettings(config);
        ++Counter(s, level_type);
        file = NBackupFileName(s, level_type);
        WriteNBCounters(config, s);
    }
    const std::string level = std::to_string(level_type - 1);
    const std::string target = NBackupDatabaseName(server, database);
    // The logged form hides the password, which reaches the tool only through ISC_PASSWORD in its
    // environment.
    const std::string logged = " -U " + user + " -P xxxxxx -B " + level + " " + target + " " + file;
    if (made_file) *made_file = file;
    return RunNBackup({"-U", user, "-B", level, target, file}, logged, {"ISC_PASSWORD=" + password},
                      progress, log, file);
}

int NBackupScheduler::RunNBackup(const std::vector<std::string>& args,
                                 const std::string& logged_parameters,
                                 const std::vector<std::string>& secret_env,
                                 const ProgressText& progress, LogFile& log,
                                 const std::string& target_file, Work work) {
    const bool restore = work == Work::kRestore;
    const std::string unable = restore ? "UNABLE to restore NBackup:" : "UNABLE to create NBackup:";
    WriteLogLine(log, (restore ? "Restoring NBackup:" : "Creating new NBackup:") + target_file);
    std::string error;
    last_output_.clear();
    // What the tool says is kept for the caller, and still reaches standard error.
    std::optional<TempFile> output;
    try {
        // A temp file that cannot be made only loses the captured output; the tool still runs.
        output.emplace("varchive-nbackup");
    } catch (const IoError&) {
    }
    std::optional<Process> child = Process::Start(tool_, args, secret_env, wait_.wake, &error,
                                                  output ? output->Path().string() : "");
    struct KeepOutput {
        std::optional<TempFile>& file;
        std::string& text;
        // This runs on every return below, so last_output_ holds the tool's output with trailing
        // newlines and blanks trimmed, whether the tool failed to start, was stopped or ended.
        ~KeepOutput() {
            if (!file) return;
            text = ReadWholeFile(file->Path()).value_or("");
            if (!text.empty()) std::cerr << text << (text.ends_with('\n') ? "" : "\n");
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        }
    } keep{output, last_output_};
    if (!child) {
        WriteLogLine(log, std::string("Unable to ShellExecute:") + kVerb + " " + tool_ + " " +
                              logged_parameters);
        if (progress) {
            WriteLogLine(log, std::string("Unable to ShellExecute:") + kVerb + " " + " " + tool_ +
                                  logged_parameters);
        }
        return kNotStarted;
    }
    if (progress) progress("0");
    // wait_ returning false means the wait ended before the tool did. Only if Terminate then
    // succeeds is the partial target deleted and kStillActive returned; otherwise the exit code is
    // read as usual.
    if (!wait_.wait([&] { return child->Finished(); }) && child->Terminate(kStopGrace)) {
        // The program is ending: the tool goes with it, never left running on its own.
        WriteLogLine(log, "NBackup stopped:" + target_file + "; the program is ending.");
        std::error_code ignored;
        std::filesystem::remove(target_file, ignored);
        WriteLogLine(log, unable + target_file + ".Run:" + kVerb + " " + tool_ + " " +
                              logged_parameters +
                              ";Exit code:" + std::to_string(Process::kStillActive));
        return Process::kStillActive;
    }
    const int code = child->ExitCode();
    // The size is given in whole MiB: 5368709120 bytes gives "5120 MB;0", and a missing file gives
    // -1 / 1048576, which is 0.
    if (progress) progress(std::to_string(FileSizeOf(target_file) / 1048576) + " MB;0");
    // A nonzero code is logged as a failure together with the command, with the password hidden;
    // the code is returned either way.
    if (code != 0) {
        WriteLogLine(log, unable + target_file + ".Run:" + kVerb + " " + tool_ + " " +
                              logged_parameters + ";Exit code:" + std::to_string(code));
    } else {
        WriteLogLine(log, (restore ? "NBackup restored:" : "NBackup created:") + target_file +
                              ";Exit code:" + "0");
    }
    return code;
}

}  // namespace va
