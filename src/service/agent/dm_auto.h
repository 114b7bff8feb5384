// TDMAuto, the service's update agent: the command channel to the central server, the
// decoding of its commands with the catalogue of the maker's programs and their registry
// entries, and the downloads of updaters. One instance lives as long as the service; all
// of it runs on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/log_writers.h"
#include "common/update_signature.h"
#include "firebird/database.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "service/agent/http_client.h"
#include "service/agent/update_agent.h"

namespace va {

// A file or folder is at the path (an empty path is nothing), links followed.
inline bool Exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// The result of an update run that could not write its journal before it would have
// touched anything: nothing was blocked or stopped. A code of this system's own, apart
// from the codes the central server knows (-30 says programs blocked, Firebird in doubt).
inline constexpr int kJournalNotWritten = -35;

// One decoded command (TVCompCommand).
struct TVCompCommand {
    int IDCommand = 0;
    int ProgramType = 0;
    int DatabaseType = 0;
    int UpdateType = 0;
    int BackupType = 0;
    std::string Command;
    int UpdateResult = 0;
    std::string HTTPPath;
    std::string UpdateFileName;
    std::string ProgramPath;
};

// One database slot (TDatabases).
struct TDatabases {
    int UpdateType = -1;
    int BackupType = -1;
    std::string DataPath;
    std::string User;
    std::string Pass;
    std::string WorkPath;
    std::string CopyPath;
    int UpdateResult = 0;
    int Active = 0;
    int ShutDown = 0;
};

struct TProgress {
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t position = 0;
};

class TDMAuto final : public UpdateAgent {
  public:
    static constexpr int kMaxCommands = 10;

    // loop: the main thread's event loop, served during transfers and waits (none in
    // tests that need no timers). services: how other services are started and stopped
    // (systemd when none is given).
    TDMAuto(const Paths& paths, const Clock& clock, Config& config, EventLoop* loop,
            ServiceControl* services = nullptr);

    // --- The update run ---
    // StartAutoUpdateIfCommand: first returns the databases a stopped run left held, then
    // finds the GUN and asks for a command, running it. -5 (no agent log), -1 (no
    // database registered), 0 (short path, no command run) or GunDatabaseCount. Does
    // nothing (0) once this process has handed over to the service updater.
    int StartAutoUpdateIfCommand() override;
    bool HoldsDatabases() const override;
    std::string TakeAlarm() override { return std::exchange(alarm_, ""); }
    // How long a run that could not give back what it holds is tried again (with growing
    // pauses) before the backups go on all the same and a person is told.
    static constexpr std::chrono::minutes kReleaseRetryBound{60};
    // DoAutoUpdate: carries out the command string; the run's result code. Whatever way
    // the run ends, every database it moved is back under its own name (or the report says
    // which is not), Firebird runs and the client programs are released.
    int DoAutoUpdate(const std::string& command_string);
    // The service's stop: a run in progress ends at its next wait; its databases are
    // returned by the next start.
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    // Every fixed wait and poll of the agent at most this long (test installations).
    void CapWaits(std::chrono::milliseconds cap);

    // --- Service self-update ---
    // Writes the work file "IDWork;GUN;sha256 of VelaArchive.new;". True when written.
    bool CreateVArchiveUpdaterIDWorkFile(int id_command);
    // At the service's start: takes up the work file when this process's program is the
    // one downloaded (its ".taken" name), so that the service updater can begin its
    // probation whatever the schedule.
    void TakeUpHandOver() override;
    // Reads and removes the work file the service updater is done with (its ".done" name)
    // and sends the end report: 1000 when this process's program is the one downloaded,
    // otherwise the report that the update did not happen. True when a report of the end
    // was sent. A hand-over that no updater holds any more is given to VArchiveUpdater
    // RESUME.
    bool LogIfVArchiveUpdated();

    // --- The maker's signatures (Updater/PublicKey) ---
    // The result code of a reply or a download refused for its signature.
    static constexpr int kRefusedUnsigned = -11;
    struct Signing {
        bool required = false;         // Updater/PublicKey is set
        std::optional<UpdateKey> key;  // the key, when the setting is one
        std::string problem;           // why the setting is no key
    };
    Signing UpdateSigning() const;
    // "" when signature signs message with the maker's key; otherwise why not.
    static std::string SignatureProblem(const Signing& signing, const std::string& message,
                                        const std::string& signature);
    // Logs a refusal and raises the alarm, once until something verifies again.
    void RefuseUnsigned(const std::string& what, const std::string& why,
                        const std::string& first_bytes);

    // --- Command channel ---
    // GetVCompCommand: asks the central server for a command. The status of a valid
    // reply, else -1; vcommand gets the reply's first field, idwork its third when valid.
    int GetVCompCommand(int tipprog, const std::string& gun, const std::string& rcz,
                        const std::string& uin, const std::string& eik, std::string& vcommand,
                        int& idwork);
    // LogToVComp: reports one step; the status of a valid reply, else -1.
    int LogToVComp(const std::string& gun, int idcommand, int stage, int progress_in_stage,
                   int exit_code, const std::string& note, int idwork);
    // LogAndReturnStatus: the step in the agent log, then LogToVComp with IDWork.
    int LogAndReturnStatus(const std::string& gun, int idcommand, int stage, int progress_in_stage,
                           int exit_code, const std::string& note);
    // AddToLog: one line in autoUpdate.log (made single-line first).
    void AddToLog(const std::string& text);
    // AddToLog, but a line said last time is not said again.
    void SayOnce(const std::string& line);

    // --- Command decoding and catalogue ---
    // The number of decoded commands; 0 when any command is faulty, when none is
    // complete, or when there are more than kMaxCommands.
    int DecodeVCommand(const std::string& command_string);
    int FillDatabaseRecord(int command_count);
    int FillDatabaseRecordFromRegistry();
    bool GetRegistryData(int program_type, int slot);
    bool GetRegistryDataForDatabase(int slot);

    // --- Downloads ---
    // True when the server's file is newer than dfile (or dfile is missing). *found, when
    // given, says whether the server answered for its file at all.
    bool IsNewFile(const std::string& sfile, const std::string& dfile, bool show_error,
                   bool* found = nullptr);
    // The result codes 4, 2, 1, 0, -3, -5, -6, -10 and kRefusedUnsigned (-11).
    int CopyNewFile(int tip, const std::string& sfile, const std::string& dfile, bool show_error);
    // Downloads sfile into dfile (through dfile + ".part", renamed only when complete and
    // as long as the server said). True when the whole file arrived.
    bool HTTPCopyFile(const std::string& sfile, const std::string& dfile);
    // Progress of a database copy, reported in steps of 10 % (stage 7).
    void FastCopyFileProgress(const std::string& file_name, std::int64_t current_size,
                              std::int64_t total_size, bool& can_continue);

    // --- Database and server control ---
    // ConnectIBD: "" when the slot's database (use_db 1: DataPath, 2: WorkPath) is open
    // through the configured server, else the error.
    std::string ConnectIBD(int slot, int use_db);
    std::string GetGUN(int slot);
    bool ShutDownProgram(int slot);
    bool EnableProgram(int slot);
    // Stops the Firebird server and proves it is down: the service is stopped and its
    // port refuses connections (a refused login proves nothing).
    bool ShutDownFirebird(int test_db);
    bool StartFirebird(int test_db);
    // The server runs and takes connections (whether a database opens or not).
    bool FirebirdServes();
    bool ServiceStop(const std::string& machine, const std::string& service);
    bool ServiceStart(const std::string& machine, const std::string& service);
    // The safety copy DataPath + ".COPY": written to ".COPY.part" with the original's owner,
    // group and mode, synced and compared, then renamed; an old copy goes only then.
    bool CreateDBCopy(int slot);

    // --- Updater runs, program tests, process control ---
    // Runs the updaters of the slot's commands one after the other, following their
    // status files; the number that ended "OK".
    int StartUpdate(int slot);
    // Starts command k's program in test mode; 1 when its status file says "OK".
    int TestProgram(int k);
    // Terminates every process of that program (SIGTERM, a bounded wait, SIGKILL, checked
    // gone); nonzero when the last one ended.
    int KillTask(const std::string& exe_file_name);
    void KillAllVCPPrograms(int result, int stage, int progress);
    // The status file of a command: DownloadDir + UpdateFileName + ProgramType + ".txt".
    std::string StatusFile(const TVCompCommand& c) const;

    // The update server's base address: Updater/Scheme (http or https, in any letter case)
    // + "://" + Updater/Host (which may carry ":port"). Another scheme is logged as an
    // error and left in the address, where the HTTP client refuses it.
    std::string ServerBase();

    // Agent state.
    std::string GUN;
    int IDWork = -1;
    std::array<TVCompCommand, kMaxCommands + 1> Commands{};  // 1 to CommandCount
    int CommandCount = 0;
    std::array<TDatabases, 4> Databases{};  // 1 to 3
    int DatabaseCount = 0;
    TProgress Progress;
    double NextProgressStep = 0;
    int CurrentIdCommand = -1;
    std::optional<fb::Attachment> IBD;  // the agent's connection, open until the next one

    // Waits of the procedures; tests shorten them, the counts of polls stay.
    std::chrono::milliseconds firebird_settle{5000};
    std::chrono::milliseconds firebird_retry{10000};
    std::chrono::milliseconds update_poll{2000};
    std::chrono::milliseconds test_poll{10000};
    std::chrono::milliseconds programs_stop_wait{60000};  // after blocking the client programs
    std::chrono::milliseconds hand_over_wait{5000};       // before starting the service updater
    bool WorkCopyMode = false;                            // updaters work on the ".WORK" files
    int GunDatabaseCount = 0;
    bool ArchiveUpdaterStarted = false;
    // The reason the agent cannot work, said once per service start, not at every tick.
    std::string said_cannot_run_;
    int ErrorCount = 0;
    // Called right after each move of a database file, before anything else happens
    // (tests end the run there, as a power cut would).
    std::function<void(const std::string& from, const std::string& to)> after_move;

  private:
    // The steps of DoAutoUpdate up to the point where the run ends: its phases in order.
    int RunCommands(const std::string& command_string);
    bool ConnectPhase();
    bool DecodePhase(const std::string& command_string);
    bool DownloadPhase();
    bool BlockPhase();
    bool CopyPhase();
    bool UpdatePhase();
    bool ReturnPhase();
    bool ReleasePhase();
    bool TestPhase();
    int EndPhase();
    // A report for the run: the exit code is the result code at that moment.
    void Report(int stage, int progress, const std::string& note, int idcommand = -1);
    int TransferPercent() const;
    // The IDCommand of the last command for the slot; -1 when none.
    int LastCommandOf(int slot) const;
    // The stamped name of an old ".WORK" file: P + yyyyMMdd_hhmmss + ".WORK".
    std::string StampedWorkName(const std::string& data_path) const;
    // Copy phase: copies and moves every active database to ".WORK"; false after its
    // emergency exit.
    bool CopyDatabases();
    void CopyPhaseEmergencyExit();
    // Return phase: moves every database back and releases the programs; false when the
    // run ended on the way.
    bool ReturnDatabases();
    // Release of all slots; failures reported as the caller says. False when a slot the
    // agent had blocked stayed blocked.
    bool ReleaseAll(int stage, int progress, int exit_code, bool ends_run);
    // The database opens through the server and its GUN can be read: "" or the error.
    std::string ProveDatabase(int slot);
    // A database that does not open after its return goes aside and its copy comes back.
    bool ReplaceUnprovenDatabase(int slot, const std::string& why);
    // What a run that ended early still holds: moved back, Firebird started, programs
    // released, each with its report. Also the recovery of a stopped run.
    void ReturnEverything(const std::string& why);
    // Writes the journal of the held databases (removes it when nothing is held); false,
    // with its log line, when it cannot be written.
    bool SaveJournal();
    void RecoverHeldDatabases();
    // While a run that ended still holds the databases: tries to return and release them
    // again when its pause is over, and gives up (the journal kept as ".failed", the alarm
    // set) once kReleaseRetryBound has passed.
    void RetryRelease();
    // Keeps the journal as ".failed" and lets the backups run: what is held stays held.
    void GiveUpHolding(const std::string& why);
    // Moves a database file with the journal written ahead: the journal names the move
    // (from, to) before it happens, so that a recovery knows both places the file may be.
    // A move that takes a database away from its own name happens only with that journal
    // on disk (required); a move that returns one goes ahead without it. False with *why.
    enum class Moved { kYes, kNo, kNoJournal };
    Moved MoveDatabaseFile(int slot, const std::string& from, const std::string& to, bool required,
                           std::string* why);
    // The report of a journal that cannot be written in the middle of a run: the run
    // stops there (kJournalNotWritten) and returns what it holds.
    void StopForJournal(int stage, const std::string& before_what);
    // The file that is to become the slot's database: "" when it is under its own name
    // already or nowhere to be found. By how far its updates came: a work file whose
    // updates ended well (or never started), else the safety copy.
    std::string ReturnSourceOf(int slot) const;
    // The download of the service's own new program (P_ARCHIVE); false when the run ends there.
    bool DownloadServiceUpdate(int k);
    // The hand-over to the service updater; the run's result code.
    int HandOverToServiceUpdater();
    // Reads one registry entry into the slot; not_found_line is logged, with "%s" made the
    // DataPath, when the file does not exist.
    bool ReadRegistryEntry(const std::string& key, std::string_view default_file_name, int slot,
                           const std::string& not_found_line);
    // The server's time of sfile; nothing when the header request fails.
    std::optional<DateTime> SourceTime(const std::string& sfile);
    void ResetSlot(int slot) { Databases[std::size_t(slot)] = TDatabases{}; }
    void ProgressReport(int stage, const char* what, double percent);
    bool InternetConnected() const;
    void Wait(std::chrono::milliseconds how_long);
    std::string FirebirdServer() const;
    bool FirebirdPortAccepts() const;
    bool SetDbStop(int slot, int value);
    void CloseIBD();
    int FirstActiveSlot() const;
    // Updater/CAFile: what https:// calls verify the server against ("" for the system's).
    std::string CaFile() const;

    std::unique_ptr<ServiceControl> own_services_;
    ServiceControl* services_;
    std::string ibd_name_;  // the database name of the last ConnectIBD
    const Paths& paths_;
    const Clock& clock_;
    Config& config_;
    EventLoop* loop_;
    LogFile agent_log_;
    std::unique_ptr<agent::HttpClient> read_client_;  // kept for the process
    // A download that has not ended within the hour has failed.
    agent::HttpClient download_client_{agent::HttpSettings{
        std::chrono::seconds(40), std::chrono::seconds(120), "", std::chrono::hours(1)}};
    DateTime source_time_;
    DateTime local_time_;
    std::int64_t last_content_length_ = -1;  // of the last header request
    int result_ = 0;                         // of the run in progress
    // The stage and progress of the last report sent: a clean-up reports in the stage in
    // which the run failed, so that only the run's true end is stage 12 at 100 %.
    int last_stage_ = 0;
    int last_progress_ = 0;
    // The run has blocked the client programs and not yet released them.
    bool holding_ = false;
    // Per slot: how far its updates have come ("none", "running", "ok", "failed").
    std::array<std::string, 4> updates_{};
    // Per slot: the move in progress (from, to), written to the journal before it happens.
    std::array<std::pair<std::string, std::string>, 4> pending_moves_{};
    const std::atomic<bool>* stop_ = nullptr;
    bool recovery_checked_ = false;  // the journal of a stopped run was looked at
    // The retries of a run that ended holding the databases: since when, and when next.
    std::optional<DateTime> holding_since_;
    DateTime next_release_try_;
    std::chrono::minutes release_pause_{1};
    std::string alarm_;
    bool refusal_raised_ = false;    // an unsigned reply or download was mailed
    bool download_refused_ = false;  // the last HTTPCopyFile failed for its signature
    bool resume_started_ = false;    // VArchiveUpdater RESUME was started by this process
};

// A run ended by the service's stop.
struct AgentStopped : std::runtime_error {
    AgentStopped() : std::runtime_error("the service is stopping") {}
};

// The fields of a read reply: command, status and work number, after the line end is
// cut off. Anything after a third "|" is ignored.
struct ReadReply {
    std::string vcommand;
    std::string status;
    std::string work;
};
ReadReply SplitReadReply(std::string body);
// The status field of a write reply, after its clean-ups (line end, byte-order mark, a
// leading "|").
std::string WriteReplyStatus(std::string body);

// The first line of an updater's or a tested program's status file.
struct StatusLine {
    enum Kind { kNotReadable, kOk, kError, kProgress } kind = kNotReadable;
    std::string text;
    std::string max_text, current_text, note;  // of a progress line
};
StatusLine ParseStatusLine(const std::string& line);
// The percent a progress line reports: current of max (current itself when max is not
// positive), within 0 to 100 whatever numbers the program wrote.
int ProgressPercent(int current, int max);

// CutFromString: the text of s before the first delimiter, removed from s with the
// delimiter; all of s (leaving it empty) when the delimiter does not occur.
std::string CutFromString(std::string& s, const std::string& delimiter);

}  // namespace va
