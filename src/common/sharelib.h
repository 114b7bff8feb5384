// The NBackup unit shared by the service and the console: the level schedule of
// incremental physical backups of the first database with Firebird's nbackup tool, the
// runs of the tool, and a logged program start.
//
// Level types: 1 monthly (nbackup level 0, counter MCount, NB_M.nbk), 2 weekly (level 1,
// WCount, NB_M_W.nbk), 3 daily (level 2, DCount, NB_M_W_D.nbk), 4 hourly (level 3,
// HCount, NB_M_W_D_H.nbk). Counters only grow, so every file name is unique and a lower
// level's name is a prefix of the names that follow it in the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log_writers.h"
#include "common/run_schedule.h"
#include "platform/clock.h"

namespace va {

struct NBackupSettings {
    int nb_active = 0;
    TimeOfDay run_time;
    std::string nb_path;
    TimeOfDay h_start;
    TimeOfDay h_end;
    int h_interval = 0;
    int m_count = 0;
    int w_count = 0;
    int d_count = 0;
    int h_count = 0;
};

// ReadNBSettings: the ten NBACKUP keys, each with the key table's default.
NBackupSettings ReadNBSettings(const Config& config);
// WriteNBCounters: MCount, WCount, DCount and HCount, in this order.
void WriteNBCounters(Config& config, const NBackupSettings& settings);

// The file of a level type for the counters (already advanced): NBPath + "/NB_M[_W[_D[_H]]].nbk".
std::string NBackupFileName(const NBackupSettings& settings, int level_type);

// The database as the tool is given it: through the server on this machine, on the
// configured server's port ("localhost/3051:/db/a.fdb"). The tool needs the file to be
// local, and reaches it through the server so that the password is checked and the
// server's own attachments do not conflict with it.
std::string NBackupDatabaseName(const std::string& server, const std::string& database);

// FileSizeOf: the size in bytes; -1 when the path is missing or a folder.
std::int64_t FileSizeOf(const std::string& path);

// How the calling program waits for a child while its own events go on.
struct ChildWait {
    // Called on another thread when the child has ended.
    std::function<void()> wake;
    // Waits, serving the program's events, until finished() is true; false when the
    // program is ending first.
    std::function<bool(const std::function<bool()>& finished)> wait;
};

// Optional progress text of the console; the service passes none.
using ProgressText = std::function<void(const std::string&)>;

// RunShellLogged: starts program with its parameter string and does not wait. True when
// it started. Logs "Executing ShellExecute:..." and the outcome.
bool RunShellLogged(const std::string& program, const std::string& parameters, LogFile& log);
// The same with the arguments given one by one (a path with blanks stays one argument);
// logged_parameters is what the log shows. The reason of a failed start goes to *error.
// A detached program outlives this process and its service (StartDetached).
bool RunProgramLogged(const std::string& program, const std::vector<std::string>& args,
                      const std::string& logged_parameters, LogFile& log,
                      std::string* error = nullptr, bool detached = false);

// The nbackup levels the database's backup history holds (database path, configured
// server, user, password); throws when the history cannot be read.
using HistoryLevels =
    std::function<std::set<int>(const std::string& database, const std::string& server,
                                const std::string& user, const std::string& password)>;

// What a scheduled run did: the level type it made, the file and the tool's exit code.
struct NBackupRunResult {
    int level_type = 0;
    std::string file;
    int exit_code = 0;
};

class NBackupScheduler {
  public:
    // The exit code reported when the tool could not be started.
    static constexpr int kNotStarted = 1000;
    // What MakeNBackup returns when the database file is missing and nothing ran.
    static constexpr int kSkipped = -1;

    // history, when given, is asked before every scheduled run (see NBackupTick).
    NBackupScheduler(std::string tool, const Clock& clock, ChildWait wait,
                     HistoryLevels history = nullptr);

    // One scheduler step: the daily-type run at RunTime (at most one a day; the first of
    // the month beats Wednesday) or the hourly run of a slot in the window. database is
    // the file path (a folder or a missing file is skipped silently); server the
    // configured Firebird server (see NBackupDatabaseName). A level whose base is missing
    // from the database's backup history (a fresh installation) cannot be made: the
    // lower level is made instead, as its own level type, and the choice is logged.
    // Returns what a run did, nothing when no run was due.
    std::optional<NBackupRunResult> NBackupTick(const std::string& database,
                                                const std::string& server, const std::string& user,
                                                const std::string& password, LogFile& log,
                                                Config& config);

    // One run of a level type. Nothing happens, and no number is used, when the database
    // is not a file (missing, or a folder). *made_file, when given, receives the file name. The
    // number is taken under the counters' lock and written back before the tool starts, so two
    // programs never write the same file name, and a failed run still uses its number. The password
    // reaches the tool through its environment and shows as "xxxxxx" in the log. Returns the tool's
    // exit code.
    int MakeNBackup(int level_type, const std::string& database, const std::string& server,
                    const std::string& user, const ProgressText& progress, LogFile& log,
                    Config& config, const std::string& password, std::string* made_file = nullptr);

    // What a run of the tool does to target_file, and so what its log lines say.
    enum class Work { kBackup, kRestore };
    // RunNBackup: runs the tool with the arguments and waits for it, serving the program's
    // events. logged_parameters is what the log shows of the arguments; target_file is the
    // backup file made, or the database restored. Returns the exit code, kNotStarted when
    // it could not start, 259 when the program ended first.
    int RunNBackup(const std::vector<std::string>& args, const std::string& logged_parameters,
                   const std::vector<std::string>& secret_env, const ProgressText& progress,
                   LogFile& log, const std::string& target_file, Work work = Work::kBackup);

    bool NBRunning() const { return nb_running_; }

    // What the tool wrote (standard output and error) in the last run; "" when nothing.
    const std::string& LastOutput() const { return last_output_; }

  private:
    // The level type to make instead of the one due, as the backup history allows.
    int LevelTypeTheChainAllows(int level_type, const std::string& database,
                                const std::string& server, const std::string& user,
                                const std::string& password, LogFile& log);
    std::optional<NBackupRunResult> Make(int level_type, const std::string& database,
                                         const std::string& server, const std::string& user,
                                         const std::string& password, LogFile& log, Config& config);

    std::string last_output_;
    std::string tool_;
    const Clock& clock_;
    ChildWait wait_;
    HistoryLevels history_;
    bool nb_running_ = false;
    // As for the backup runs, a run is due when its moment lies in the span since the
    // tick before: a late tick never loses it.
    DateTime last_tick_;         // the zero date: no tick yet
    RunSchedule daily_;          // the day the daily-type run was taken for
    DateTime last_hourly_slot_;  // the moment of the hourly slot last taken
};

}  // namespace va
