// The main timer of the service module: one tick every 50 seconds drives the backup
// runs, the no-backup alarms, the reserve-share reconnection, the NBackup schedule, the
// update agent and the success report.
#include "common/run_schedule.h"
#include "platform/process.h"
#include "platform/share_connection.h"
#include "service/delivery/reports.h"
#include "service/host/service_module.h"

namespace va {

namespace {

// Ticks a run may stay flagged in progress before the timer clears the flag: 1000 ticks of 50
// seconds is about 14 hours.
constexpr int kBusyTickLimit = 1000;
// The share is retried when the count passes 117, so every 118 ticks, about 98 minutes at 50
// seconds a tick.
constexpr int kShareTicks = 117;
// A last backup before this moment counts as unknown.
const DateTime kEarliestBackup(2010, 1, 1);

}  // namespace

// The steps keep a fixed order: a run that LookAtTriggers requests near the end starts on the next
// tick, and the update agent waits while a run is requested.
void TVelaArchive::Timer1Timer() {
    if (stop_requested_) return;  // the service is ending: no new work
    bool ran_this_tick = false;
    update_check_ticks_ = std::uint8_t(update_check_ticks_ + 1);
    ++share_ticks_;
    {
        std::lock_guard lock(last_backup_mutex_);
        // A last backup time before kEarliestBackup is replaced by now, so the alarms do not count
        // from that old time.
        if (last_backup_time_ < kEarliestBackup) SetLastBackup(clock_.Now());
    }
    if (run_in_progress_) {
        // A run flagged past kBusyTickLimit ticks is taken as ended so that new runs can start;
        // the count restarts whenever no run is flagged.
        if (++busy_ticks_ > kBusyTickLimit) run_in_progress_ = false;
    } else {
        busy_ticks_ = 0;
    }
    if (share_ticks_ > kShareTicks) {
        share_ticks_ = 0;
        ShareResult ignored;
        ConnectDrive(config_.Secret("VNetCopy", "Username"), config_.Secret("VNetCopy", "Password"),
                     settings_.Get().reserve_backup_path, "", ignored);
    }
    ReadTickSettings();

    // While the update agent holds the databases, a due run and NBackup wait for it.
    const bool agent_holds = agent_->HoldsDatabases();
    // run_wait_logged_ keeps the waiting line to one per wait; the run's start clears it.
    if (run_requested_ && agent_holds && !run_wait_logged_) {
        run_wait_logged_ = true;
        WriteLog(main_log_, "TIMER: The update agent holds the databases; the backup run waits.");
    }
    if (!run_in_progress_ && run_requested_ && !agent_holds) {
        run_wait_logged_ = false;
        ran_this_tick = true;
        const RunOutcome outcome = RunBackupNow();
        if (!outcome.refused.empty()) SendErrorReport(context_, "backup", outcome.refused);
    }
    CheckAlarms();

    HeldSettings held = settings_.Get();
    // NBackup ticks only while no NBackup run is going and the agent does not hold the databases;
    // only a result it returns is reported.
    if (!nbackup_.NBRunning() && !agent_holds) {
        std::optional<NBackupRunResult> made =
            nbackup_.NBackupTick(held.data_paths[0], held.firebird_server, held.firebird_username,
                                 held.firebird_password, main_log_, config_);
        if (made) ReportNBackupFailure(*made);
    }
    // The agent runs only on an idle tick: no run in progress, none about to start unless the
    // agent holds it back, no NBackup, and no agent pass already going.
    if (!run_in_progress_ && (!run_requested_ || agent_holds) && !nbackup_.NBRunning() &&
        !auto_update_running_) {
        auto_update_running_ = true;
        // Clears auto_update_running_ when the block ends, also when the agent throws, so one
        // failed pass never blocks later ticks.
        struct Clear {
            bool& flag;
            ~Clear() { flag = false; }
        } clear{auto_update_running_};
        agent_->StartAutoUpdateIfCommand();
        if (const std::string alarm = agent_->TakeAlarm(); !alarm.empty()) {
            WriteLog(main_log_, "TIMER: " + alarm);
            SendErrorReport(context_, "update", alarm);
        }
    }

    LookAtTriggers();

    // The auto-update switch is reread every tick, so turning it off stops the next check.
    settings_.Update([&](HeldSettings& h) { h.Read(config_, {"Updater/AutoUpdate"}); });
    held = settings_.Get();
    // Example: with update_passes 60, a check is due on the 60th tick, about every 50 minutes; the
    // counter then restarts at 0.
    if (int(update_check_ticks_) >= held.update_passes && held.auto_update) {
        update_check_ticks_ = 0;
        WriteLog(main_log_, "Checking updatehost " + held.update_host + "...");
        settings_.Update([&](HeldSettings& h) {
            h.Read(config_, {"Updater/AutoUpdate", "Updater/Passes", "Updater/Host"});
        });
        CheckForUpdate();
    }

    // A success report follows only a run started on this tick, and never while the service is
    // stopping.
    if (ran_this_tick && !stop_requested_) SendSuccessReport();
}

void TVelaArchive::LookAtTriggers() {
    const DateTime now = clock_.Now();
    const HeldSettings held = settings_.Get();
    // The first tick looks back one minute: a trigger in the minute the service started in.
    const DateTime previous =
        last_tick_ == DateTime() ? now - std::chrono::seconds(60) : last_tick_;
    // A clock set more than five minutes back is only logged; previous then stays the old
    // last_tick_, which is later than now.
    if (last_tick_ != DateTime() && now < last_tick_ - std::chrono::minutes(5)) {
        WriteLog(main_log_, "TIMER: The clock went back from " + FormatDateTimeShort(last_tick_) +
                                " to " + FormatDateTimeShort(now) +
                                "; a trigger that already ran today does not run again.");
    }
    last_tick_ = now;
    struct Trigger {
        int slot;
        const char* name;
        TimeOfDay time;
        bool on;
    };
    for (const Trigger& t :
         {Trigger{0, "Time1", held.time1, true}, Trigger{1, "Time2", held.time2, held.archive2}}) {
        if (!t.on) continue;
        const RunSchedule::Check check = schedule_.Look(t.slot, t.time, previous, now);
        const std::string when = FormatTriggerTime(t.time);
        const std::string ago = FormatLateness(check.late);
        switch (check.verdict) {
            case RunSchedule::Verdict::kNotDue:
                continue;
            case RunSchedule::Verdict::kMissed: {
                const std::string text = std::string(t.name) + " " + when + " of " +
                                         FormatShortDate(check.at) + " passed " + ago +
                                         " ago (a pause of the service or a clock change); a run "
                                         "that late is not made up: the next comes at its time";
                WriteLog(main_log_, "TIMER: " + text);
                SendErrorReport(context_, "timer", text);
                continue;
            }
            case RunSchedule::Verdict::kLate:
                WriteLog(main_log_, "TIMER: " + std::string(t.name) + " " + when + " passed " +
                                        ago +
                                        " ago (a pause of the service or a clock change); "
                                        "running now");
                break;
            case RunSchedule::Verdict::kDue:
                break;
        }
        // A due trigger is dropped, not queued, while a run is in progress.
        if (run_in_progress_) continue;  // the run in progress is this trigger's run
        run_requested_ = true;
        if (t.slot == 0) {
            WriteLog(main_log_, "TIMERtoRun: " + FormatDateTimeShort(now) + ": ToRun:" + "-1");
        }
    }
}

// Each alarm fires once while armed and is disarmed as it fires; age is clock_.Elapsed() less the
// elapsed value kept with the last backup.
void TVelaArchive::CheckAlarms() {
    if (!alarm2_armed_ && !alarm7_armed_) return;
    DateTime last;
    std::chrono::seconds age;
    {
        std::lock_guard lock(last_backup_mutex_);
        last = last_backup_time_;
        age = clock_.Elapsed() - last_backup_elapsed_;
    }
    std::string text;
    // Both alarms can fire in one call at 7 days; text then keeps only the 7-day line, and one
    // mail goes out.
    if (age >= std::chrono::hours(48) && alarm2_armed_) {
        alarm2_armed_ = false;
        text =
            "VelaArchive not making archives from 2 days. Last backup:" + FormatDateTimeShort(last);
        WriteLog(main_log_, "Timer:" + text);
    }
    if (age >= std::chrono::hours(168) && alarm7_armed_) {
        alarm7_armed_ = false;
        text = "VelaArchive not making archives from 7 days!!! Last backup:" +
               FormatDateTimeShort(last);
        WriteLog(main_log_, "Timer:" + text);
    }
    if (text.empty()) return;
    const HeldSettings held = settings_.Get();
    Mailer::Report report = mailer_.Begin();
    report.SetSubject("VelaArchive not working on " + held.client_name + " !!!" + text);
    InitMailMessage(context_, report);
    AddErrorReportBody(context_, report, {"VArchive Error mail:" + text});
    report.SendMail(HeldSmtpSettings(context_));
}

void TVelaArchive::ReportNBackupFailure(const NBackupRunResult& made) {
    // A stop while the tool ran is not a failure of the chain.
    if (made.exit_code == 0 || made.exit_code == Process::kStillActive) return;
    const DateTime today = clock_.Now().DatePart();
    // Example: two failures on one date send one report; the first failure of the next date sends
    // again.
    if (last_nbackup_report_date_ == today) return;  // one report a day is enough
    last_nbackup_report_date_ = today;
    SendErrorReport(context_, "NBackup",
                    "nbackup could not make " + made.file + " (level " +
                        std::to_string(made.level_type - 1) +
                        "); exit code: " + std::to_string(made.exit_code));
}

// It only enables update_timer_ on loop_; nothing is checked within this tick.
void TVelaArchive::CheckForUpdate() { loop_.SetEnabled(update_timer_, true); }

}  // namespace va
