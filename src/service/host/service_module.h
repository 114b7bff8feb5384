// TVelaArchive, the service module: it owns the logs, the configuration object, the
// held settings, the mail reports and the two timers, and runs the start sequence and
// the termination handlers.
//
// Threads: the start sequence, the request loop and the stop and shutdown handlers run
// on the service thread; the timers and ServiceDestroy on the main thread, which runs
// the event loop. Held settings and flags are safe to use from both.
#pragma once

#include <atomic>
#include <mutex>

#include "common/config.h"
#include "common/log_window.h"
#include "common/log_writers.h"
#include "common/run_schedule.h"
#include "common/sharelib.h"
#include "platform/clock.h"
#include "platform/control_requests.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "service/agent/dm_auto.h"
#include "service/backup/backup_run.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"
#include "service/delivery/mail.h"
#include "service/held_settings.h"
#include "service/service_context.h"

namespace va {

inline constexpr const char* kServiceName = "VelaArchive";
inline constexpr const char* kServiceDescription =
    "VelaArchive: proven backups of the Firebird databases";

class TVelaArchive {
  public:
    struct Options {
        std::chrono::milliseconds timer1_interval{50000};
        SmtpTimeouts smtp_timeouts;
        FtpTimeouts ftp_timeouts;
        // Every fixed wait of the update agent at most this long (test installations).
        std::chrono::milliseconds agent_wait_cap{0};
    };

    TVelaArchive(const Paths& paths, const Clock& clock, LogWindow& window, EventLoop& loop,
                 Options options);
    TVelaArchive(const Paths& paths, const Clock& clock, LogWindow& window, EventLoop& loop)
        : TVelaArchive(paths, clock, window, loop, Options{}) {}
    TVelaArchive(const TVelaArchive&) = delete;
    TVelaArchive& operator=(const TVelaArchive&) = delete;

    // ServiceExecute: the start sequence, then stop and shutdown requests until one of
    // them ends the service, then the closing pause. Service thread. Throws IoError when
    // a log cannot be opened or written at start; the service then does not run.
    void ServiceExecute(ControlRequests& requests);
    // The parts of ServiceExecute: the start sequence ends with Timer1 on.
    void StartSequence();
    void RequestLoop(ControlRequests& requests);
    void EndSequence();

    // Termination handlers. ServiceStop and ServiceShutdown: service thread (the backup
    // run also calls ServiceShutdown); ServiceDestroy: main thread at process end.
    void ServiceStop();
    void ServiceShutdown();
    void ServiceDestroy();

    // Timer events, main thread.
    void Timer1Timer();
    void UpdateTimerTimer();

    // BackupRestoreProc: one backup run with its flags; whatever happens it ends with
    // both flags clear and Timer1 on. Errors of unguarded steps reach the caller.
    RunOutcome BackupRestoreProc();
    // The run part of a main-timer tick: clears RunErrorFlag, runs and records the time of
    // the last backup. A run is refused (logged, RunErrorFlag set) while another process
    // runs one on the same installation.
    RunOutcome RunBackupNow();
    // The success report of a tick that ran a backup: sent when SendOnSuccess is on and
    // the run made no error report.
    void SendSuccessReport();
    // CheckForUpdate: keeps UpdateTimer on.
    void CheckForUpdate();
    // The update agent the main timer calls on idle ticks (TDMAuto unless replaced).
    void SetUpdateAgent(UpdateAgent& agent) { agent_ = &agent; }
    // RUN: one backup run at once, as a timer-started run, outside the service. Returns
    // the exit status: 0 when the run set no error flag, 1 otherwise; *made, when given,
    // receives what the run did of each entry. Throws IoError when the main log is missing.
    int RunOnce(RunOutcome* made = nullptr);
    // Re-reads the settings a tick reads: Time1, Time2, Archive2 and the zip settings.
    void ReadTickSettings();

    // Shared state.
    LogFile& MainLog() { return main_log_; }
    LogFile& RunLog() { return run_log_; }
    LogWindow& Window() { return window_; }
    Mailer& Mail() { return mailer_; }
    Config& Configuration() { return config_; }
    ServiceContext& Context() { return context_; }
    HeldSettings Held() const { return settings_.Get(); }
    DateTime LastBackupTime() const;
    bool Timer1Enabled() const { return loop_.Enabled(timer1_); }
    const RunState& Run() const { return run_; }
    const NBackupScheduler& NBackup() const { return nbackup_; }
    bool AutoUpdateRunning() const { return auto_update_running_; }
    void RequestRun() { run_requested_ = true; }
    // Asks the work in progress to end at its next safe point (any thread); the stop and
    // shutdown requests do this first.
    void RequestStop();
    bool RunRequested() const { return run_requested_; }
    bool RunInProgress() const { return run_in_progress_; }

  private:
    void ReadStartSettings();
    // Takes `last` as the time of the last backup (the caller holds last_backup_mutex_).
    void SetLastBackup(DateTime last);
    void ReadStartSettings(HeldSettings& h);
    // Five lines: stars, the text, stars, "", "".
    void WriteStarBlock(LogFile& log, const std::string& text);
    bool RereadOnTerminate();
    // The two-day and seven-day no-backup alarms, once a tick.
    // Requests the run when a trigger time passed since the tick before; says a late or
    // missed one.
    void LookAtTriggers();
    // Logs when each trigger comes next.
    void LogSchedule();
    void CheckAlarms();
    // Mails a failed scheduled NBackup run, at most once a day.
    void ReportNBackupFailure(const NBackupRunResult& made);

    const Paths& paths_;
    const Clock& clock_;
    LogWindow& window_;
    EventLoop& loop_;
    LogFile main_log_;
    LogFile run_log_;
    Config config_;
    Mailer mailer_;
    SettingsStore settings_;
    ServiceContext context_;
    RunState run_;
    FtpUploader ftp_;
    NBackupScheduler nbackup_;
    TDMAuto dm_auto_;
    UpdateAgent* agent_ = &dm_auto_;
    EventLoop::TimerId timer1_;
    EventLoop::TimerId update_timer_;

    std::atomic<bool> config_created_{false};
    mutable std::mutex last_backup_mutex_;
    DateTime last_backup_time_;
    // The clock's elapsed time at the last backup: the no-backup alarms count from it, so
    // that a clock set forward or back raises no alarm and hides none.
    std::chrono::seconds last_backup_elapsed_{0};
    std::atomic<bool> run_requested_{false};
    std::atomic<bool> run_in_progress_{false};
    std::atomic<bool> stop_requested_{false};

    // Scheduling state of the main timer (main thread only).
    int busy_ticks_ = 0;
    int share_ticks_ = 0;
    std::uint8_t update_check_ticks_ = 0;
    DateTime last_tick_;                 // the clock at the tick before (zero before the first)
    RunSchedule schedule_;               // which trigger has given its run for which day
    DateTime last_nbackup_report_date_;  // the day a failed scheduled NBackup was last mailed
    bool alarm2_armed_ = true;
    bool alarm7_armed_ = true;
    bool auto_update_running_ = false;
    bool run_wait_logged_ = false;  // a due run waiting for the update agent was logged
};

}  // namespace va
