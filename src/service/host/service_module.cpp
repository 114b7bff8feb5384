#include "service/host/service_module.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "common/config_keys.h"
#include "firebird/backup_history.h"
#include "service/admin/run_record.h"
#include "service/agent/central_server.h"
#include "service/backup/archive.h"
#include "service/backup/backup_run.h"
#include "service/backup/restore_work.h"
#include "service/delivery/reports.h"

namespace va {

namespace {

constexpr std::chrono::milliseconds kUpdateTimerInterval(1000);
// The lock file that allows one backup run at a time on the installation.
// The time the stop report may take, and the time all mail of a stop may take.
constexpr std::chrono::seconds kStopReportTime(45);
constexpr std::chrono::seconds kStopTime(95);

}  // namespace

TVelaArchive::TVelaArchive(const Paths& paths, const Clock& clock, LogWindow& window,
                           EventLoop& loop, Options options)
    : paths_(paths),
      clock_(clock),
      window_(window),
      loop_(loop),
      main_log_(paths.MainLog(), clock),
      run_log_(paths.RunLog(), clock),
      config_(paths.ConfigFile()),
      mailer_(main_log_, window_, options.smtp_timeouts),
      context_{paths_,  clock_,  config_,   main_log_,       run_log_,
               window_, mailer_, settings_, &stop_requested_},
      ftp_(options.ftp_timeouts),
      nbackup_(paths.NBackupTool().string(), clock,
               ChildWait{[&loop] { loop.Wake(); },
                         [&loop](const std::function<bool()>& finished) {
                             return loop.WaitFor(finished, std::chrono::hours(24 * 365 * 10));
                         }},
               [](const std::string& database, const std::string& server, const std::string& user,
                  const std::string& password) {
                   return fb::BackupHistoryLevels(fb::DatabaseDsn(server, database),
                                                  fb::Login{user, password, ""});
               }),
      dm_auto_(paths, clock, config_, &loop),
      timer1_(loop.AddTimer(options.timer1_interval, false, [this] { Timer1Timer(); })),
      update_timer_(loop.AddTimer(kUpdateTimerInterval, true, [this] { UpdateTimerTimer(); })) {
    // A line the logs cannot take (a full disk) goes to standard error, which systemd
    // keeps in the journal, and the step that wrote it goes on to its mail.
    main_log_.SetFallback(LogFile::ToStandardError);
    run_log_.SetFallback(LogFile::ToStandardError);
    dm_auto_.SetStopFlag(&stop_requested_);
    if (options.agent_wait_cap.count() > 0) dm_auto_.CapWaits(options.agent_wait_cap);
}

DateTime TVelaArchive::LastBackupTime() const {
    std::lock_guard lock(last_backup_mutex_);
    return last_backup_time_;
}

void TVelaArchive::ServiceExecute(ControlRequests& requests) {
    StartSequence();
    RequestLoop(requests);
    EndSequence();
}

void TVelaArchive::StartSequence() {
    run_in_progress_ = false;
    {
        std::lock_guard lock(last_backup_mutex_);
        SetLastBackup(clock_.Now());
    }
    run_log_.Rewrite();
    run_log_.Reset();
    // A main log someone removed (by hand, or a rotation that made no new one) is started
    // anew: a missing log never keeps the backups from running.
    const bool log_missing = !std::filesystem::exists(paths_.MainLog());
    if (log_missing) main_log_.Rewrite();
    main_log_.Reset();
    config_created_ = true;
    WriteLog(main_log_,
             "---------------------- SERVICE START ServiceExecute ------------------------");
    if (log_missing)
        WriteLog(main_log_,
                 "SYSTEM: " + paths_.MainLog().string() + " was missing; a new one is started.");
    WriteLog(main_log_, "SYSTEM: Vela Archive 3.00 Initialization...");
    WriteLog(main_log_, "SYSTEM: Reading settings...");
    ReadStartSettings();
    WriteLog(main_log_, "SYSTEM: Settings READ.");
    settings_.Update([&](HeldSettings& h) { h.Read(config_, {"General/ClientName"}); });
    WriteLog(main_log_, "SYSTEM: ClientName=" + settings_.Get().client_name);
    const ClosedToOthers closed = CloseSettingsToOthers(paths_.ConfigFile());
    for (const std::string& line : closed.closed) WriteLog(main_log_, "SYSTEM: " + line);
    for (const std::string& line : closed.failed) WriteLog(main_log_, "SYSTEM: " + line);
    agent_->TakeUpHandOver();
    // A RESTORE killed before its new database took the target's name leaves that file and
    // its work folder: they go now, not first at the night's run.
    RemoveStaleRestoreWork(
        paths_.Home(), [&](const std::string& line) { WriteLog(main_log_, "SYSTEM: " + line); });
    // Said at once, not first at the run that cannot make its archives.
    if (config_.Switch("ZIP", "Active") && !config_.Secret("ZIP", "Pass").empty()) {
        const std::string problem = ZipEncryptionProblem(config_.Text("ZIP", "Encryption"));
        if (!problem.empty()) WriteLog(main_log_, "ZIP: " + problem);
    }
    ReadTickSettings();
    LogSchedule();
    if (config_.Switch("Updater", "AutoUpdate")) {
        if (const std::string note = agent::UnauthenticatedUpdatesNote(config_); !note.empty())
            WriteLog(main_log_, "SYSTEM: Warning: " + note + ".");
    }
    window_.ShowLog("SYSTEM: Starting Timer...");
    loop_.SetEnabled(timer1_, true);
}

void TVelaArchive::LogSchedule() {
    const HeldSettings held = settings_.Get();
    const DateTime now = clock_.Now();
    std::string line =
        "TIMER: Next runs: Time1 at " + FormatDateTimeShort(NextTrigger(held.time1, now));
    line += held.archive2 ? ", Time2 at " + FormatDateTimeShort(NextTrigger(held.time2, now))
                          : std::string(", Time2 off (General/Archive2)");
    WriteLog(main_log_, line);
}

void TVelaArchive::SetLastBackup(DateTime last) {
    // A time read from the file has aged by the wall clock so far; from now on it ages
    // by elapsed time.
    last_backup_time_ = last;
    const std::chrono::seconds age = std::max(std::chrono::seconds(0), clock_.Now() - last);
    last_backup_elapsed_ = clock_.Elapsed() - age;
}

void TVelaArchive::ReadStartSettings() {
    std::lock_guard last_backup_lock(last_backup_mutex_);
    settings_.Update([&](HeldSettings& h) { ReadStartSettings(h); });
}

void TVelaArchive::ReadStartSettings(HeldSettings& h) {
    // The mail login is read at start too, so that a report sent before the first run
    // can authenticate.
    h.Read(config_, {"Datas/ReserveBackupPath", "Datas/DataPath",
                     "General/SendToVcpOffice", "General/DelDays",
                     "General/DelLogs",         "General/DelBuffers",
                     "General/Time1",           "General/Time2",
                     "Mailsender/Port",         "Mailsender/Host",
                     "Mailsender/Active",       "Mailsender/Username",
                     "Mailsender/Password",     "Mailsender/DestinationMail",
                     "Mailsender/TLS",          "Mailsender/CAFile",
                     "Firebird/Username",       "Firebird/Password",
                     "Firebird/Server",         "General/ArchiveCount",
                     "General/FTPArchiveCount", "General/CurrentArchiveNumber"});
    h.exclude_ips = config_.Text("General", "ExcludeIPs");
    SetLastBackup(config_.ReadMoment("General", "LastBackupTime", last_backup_time_));
    // A number the file lacks is written, so that the file says which slot comes next.
    if (h.current_archive_number == 0 || !config_.Has("General", "CurrentArchiveNumber")) {
        h.current_archive_number = 1;
        config_.WriteInteger("General", "CurrentArchiveNumber", 1);
    }
}

void TVelaArchive::RequestLoop(ControlRequests& requests) {
    // The first stop or shutdown request ends the loop; its handler's errors are told
    // to the platform (standard error) and the stop proceeds. A reload request reads the
    // settings again and the loop goes on.
    ControlRequest request = requests.Wait();
    while (request == ControlRequest::kReload) {
        WriteLog(main_log_, "SYSTEM: SIGHUP received. Reading settings again...");
        ReadStartSettings();
        ReadTickSettings();
        LogSchedule();
        request = requests.Wait();
    }
    RequestStop();
    // systemd kills the service TimeoutStopSec (120 s) after the stop: the stop report may
    // take part of the time, the destroy report what is left, with a margin.
    const auto stop_started = std::chrono::steady_clock::now();
    mailer_.LimitSendingUntil(stop_started + kStopReportTime);
    try {
        if (request == ControlRequest::kShutdown) {
            ServiceShutdown();
        } else {
            ServiceStop();
        }
    } catch (const std::exception& e) {
        std::cerr << kServiceName << ": error in the "
                  << (request == ControlRequest::kShutdown ? "shutdown" : "stop")
                  << " handler: " << e.what() << std::endl;
    }
    mailer_.LimitSendingUntil(stop_started + kStopTime);
}

void TVelaArchive::EndSequence() {
    window_.ShowLog("SYSTEM: Shutting down service...");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
}

void TVelaArchive::UpdateTimerTimer() {
    if (!config_created_) return;
    settings_.Update([&](HeldSettings& h) {
        h.Read(config_, {"Updater/Host", "General/ClientName", "General/ServerIP"});
    });
}

void TVelaArchive::ReadTickSettings() {
    settings_.Update([&](HeldSettings& h) {
        h.Read(config_, {"General/Time1", "General/Time2", "General/Archive2", "ZIP/Active",
                         "ZIP/Pass", "ZIP/PassGeneration", "ZIP/Encryption"});
    });
}

RunOutcome TVelaArchive::BackupRestoreProc() {
    run_in_progress_ = true;
    run_requested_ = false;
    struct End {
        TVelaArchive& module;
        ~End() {
            module.loop_.SetEnabled(module.timer1_, true);
            module.run_in_progress_ = false;
            module.run_requested_ = false;
        }
    } end{*this};
    RunOutcome outcome;
    RunEntries(context_, run_, ftp_, RunHooks{[this] { ServiceShutdown(); }}, outcome);
    return outcome;
}

RunOutcome TVelaArchive::RunBackupNow() {
    mailer_.ClearRunErrorFlag();
    // One backup run at a time per installation, whichever program starts it.
    std::optional<PidLock> only_run;
    try {
        std::string holder;
        only_run = PidLock::TryAcquire(paths_.RunLockFile(), &holder);
        if (!only_run) {
            RunOutcome refused;
            refused.refused = "Another backup run (" + holder +
                              ") is in progress on this installation. This run is not started.";
            WriteLog(main_log_, "SYSTEM: " + refused.refused);
            mailer_.SetRunErrorFlag();
            run_requested_ = false;
            return refused;
        }
    } catch (const IoError& e) {
        WriteLog(main_log_, std::string("SYSTEM: Cannot take the run lock: ") + e.what() +
                                ". Running all the same.");
    }
    const DateTime started = clock_.Now();
    const RunOutcome outcome = BackupRestoreProc();
    const DateTime finished = clock_.Now();
    // Only a run that made a proven backup moves the time the no-backup alarms count from.
    if (outcome.proven_entries > 0) {
        {
            std::lock_guard lock(last_backup_mutex_);
            SetLastBackup(finished);
        }
        try {
            config_.WriteMoment("General", "LastBackupTime", finished);
        } catch (const IniWriteError& e) {
            WriteLog(main_log_, std::string("SYSTEM: ") + e.what() + " (LastBackupTime)");
        }
    }
    RecordRun(context_, outcome, started, finished,
              config_.ReadMoment("General", "LastBackupTime", DateTime()));
    WriteLog(main_log_, "TIMER: Main event finished at " + FormatDateTimeShort(finished));
    run_requested_ = false;
    return outcome;
}

void TVelaArchive::SendSuccessReport() {
    const HeldSettings held = settings_.Get();
    if (mailer_.RunErrorFlag() || !held.send_on_success) return;
    try {
        Mailer::Report report = mailer_.Begin();
        report.SetSubject("Successful backup procedure:" + held.client_name);
        report.MBody("ClientName=" + held.client_name);
        report.MBody(kVersionLine);
        InitMailMessage(context_, report);
        report.SendMail(HeldSmtpSettings(context_));
        WriteLog(main_log_, "Mail for success backup procedure send.");
    } catch (const std::exception& e) {
        WriteLog(main_log_,
                 std::string("Error during send mail for success backup procedure:") + e.what());
    }
}

void TVelaArchive::RequestStop() { stop_requested_ = true; }

int TVelaArchive::RunOnce(RunOutcome* made) {
    main_log_.Reset();
    config_created_ = true;
    ReadStartSettings();
    settings_.Update([&](HeldSettings& h) { h.Read(config_, {"General/ClientName"}); });
    ReadTickSettings();
    std::error_code ec;
    if (std::filesystem::exists(paths_.AgentJournal(), ec)) {
        // An update run holds (or a stopped one left) the databases moved aside.
        const std::string why = "The update agent holds the databases (" +
                                paths_.AgentJournal().string() + "); no backup run now.";
        WriteLog(main_log_, "SYSTEM: " + why);
        std::cerr << kServiceName << ": " << why << std::endl;
        return 1;
    }
    const RunOutcome outcome = RunBackupNow();
    if (made) *made = outcome;
    if (!outcome.refused.empty()) {
        std::cerr << kServiceName << ": " << outcome.refused << std::endl;
        return 1;
    }
    if (stop_requested_) return 1;
    SendSuccessReport();
    return outcome.Failed() ? 1 : 0;
}

}  // namespace va
