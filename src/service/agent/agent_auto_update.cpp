// The update run: the check for a command, and the run from the connection test through
// downloads, blocking, copies, updates, the return of the databases, release and tests.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "service/agent/catalogue.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// Program type of a command that updates the service itself: DownloadPhase refuses it in a string
// of more than one command, and RunCommands hands such a run to HandOverToServiceUpdater instead
// of the database phases.
constexpr int kArchiveProgramType = 12;  // P_ARCHIVE: the service itself

}  // namespace

// True while the run holds the databases, or when an agent journal is on disk and no check since
// the start has yet taken it over; StartAutoUpdateIfCommand uses it to say whether a stopped run
// left databases to return.
bool TDMAuto::HoldsDatabases() const {
    if (holding_) return true;
    // After a stop in the middle of a run, until the first check has returned them.
    std::error_code ec;
    // The error code of exists is ignored: a journal that cannot be probed counts as absent.
    return !recovery_checked_ && std::filesystem::exists(paths_.AgentJournal(), ec);
}

// Lowers each of the six waits to at most cap, and leaves any that is already shorter; a cap of 5
// s turns a 30 s settle wait into 5 s and keeps a 2 s poll at 2 s.
void TDMAuto::CapWaits(std::chrono::milliseconds cap) {
    for (auto* wait : {&firebird_settle, &firebird_retry, &update_poll, &test_poll,
                       &programs_stop_wait, &hand_over_wait}) {
        *wait = std::min(*wait, cap);
    }
}

void TDMAuto::Report(int stage, int progress, const std::string& note, int idcommand) {
    // result_ goes out as the report's exit code, so each report carries the run's code as it
    // stands at that moment.
    LogAndReturnStatus(GUN, idcommand, stage, progress, result_, note);
}

// Scans every command and keeps the last one whose DatabaseType is the slot; with commands 1 (type
// 2, id 40) and 2 (type 2, id 41), slot 2 gives 41, and a slot no command names gives -1.
int TDMAuto::LastCommandOf(int slot) const {
    int id = -1;
    for (int k = 1; k <= CommandCount; ++k) {
        if (Commands[std::size_t(k)].DatabaseType == slot) id = Commands[std::size_t(k)].IDCommand;
    }
    return id;
}

// Rounded percentage of the current transfer; CopyDatabases sets max to 0 before each copy, so
// until a copy reports a size this gives 0 instead of dividing by zero.
int TDMAuto::TransferPercent() const {
    if (Progress.max <= 0) return 0;
    // For example, position 1536 of max 4096 is 37.5, which lround makes 38.
    return int(std::lround(double(Progress.position) * 100.0 / double(Progress.max)));
}

// Appends a local-time stamp in the form yyyymmdd_hhmmss, then ".WORK", directly to the data path,
// with no separator; the stamp only has one-second resolution, so two calls in the same second
// give the same name.
std::string TDMAuto::StampedWorkName(const std::string& data_path) const {
    const DateTime now = clock_.Now();
    // Thirty-two bytes hold the fifteen stamp characters and the terminator with room to spare.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", now.Year(), now.Month(),
                  now.Day(), now.Hour(), now.Minute(), now.Second());
    return data_path + stamp + ".WORK";
}

// Writes a line to the log only when it differs from the last line said this way, so a check that
// fails the same way at every poll logs once; clearing said_cannot_run_ lets the same line be said
// again.
void TDMAuto::SayOnce(const std::string& line) {
    if (said_cannot_run_ == line) return;
    said_cannot_run_ = line;
    AddToLog(line);
}

// Returns -5 when the log cannot be opened, -1 when the registry gives no database, 0 while an
// earlier run still holds databases or on a stop, and otherwise the number of databases in which a
// GUN was found.
int TDMAuto::StartAutoUpdateIfCommand() {
    if (ArchiveUpdaterStarted) return 0;  // the service updater has taken over
    try {
        std::error_code ec;
        // Opens the agent log once, keeping an existing file and creating a missing one, and
        // closes it; an IoError here ends the check before anything else is done.
        if (std::filesystem::exists(paths_.AgentLog(), ec)) {
            agent_log_.Reset();
        } else {
            agent_log_.Rewrite();
        }
        agent_log_.Close();
    } catch (const IoError& e) {
        LogToVComp(GUN, -1, 3, 10, -5,
                   "Unable to create log file:" + paths_.AgentLog().string() + ";" + e.what(),
                   IDWork);
        return -5;
    }
    try {
        // Must run before holding_ is read: it is what finds a journal left by a stopped run and
        // takes those databases back over.
        RecoverHeldDatabases();
        if (holding_) {
            // No new run while the last one still holds what it took.
            RetryRelease();
            return 0;
        }
        AddToLog("Vela Archive ver.3.00 AUTOUPDATE:Checking for commands...");
        if (!ArchiveUpdaterStarted) LogIfVArchiveUpdated();
        // A zero result means no database record came from the registry, so no GUN can be looked
        // up.
        if (FillDatabaseRecordFromRegistry() == 0) {
            SayOnce("ERROR:Database info not found in registry.Autoupdate will not run!");
            return -1;
        }
        // Asks the central server for a command of kind 12 under the current GUN; IDWork is stored
        // even when nothing comes back, and a run starts only for a zero result, a non-empty
        // command and a positive work id.
        auto ask = [this] {
            int idwork = 0;
            std::string cmd;
            const int r = GetVCompCommand(12, GUN, "", "", "", cmd, idwork);
            IDWork = idwork;
            if (r == 0 && !cmd.empty() && idwork > 0) {
                DoAutoUpdate(cmd);
                return true;
            }
            return false;
        };
        // Fast path: one GUN already known from an earlier check is asked again without reading
        // the databases.
        if (!GUN.empty() && GunDatabaseCount == 1) {
            said_cannot_run_.clear();  // it works again: a later fault is said anew
            return ask() ? GunDatabaseCount : 0;
        }

        GunDatabaseCount = 0;
        // The registered slots are copied once and put back before each slot, because a run
        // started by ask() refills Databases from its own command.
        const auto registered = Databases;  // a run in between fills the slots its own way
        for (int slot = 1; slot <= 3; ++slot) {
            Databases = registered;
            if (Databases[std::size_t(slot)].DataPath.empty()) continue;
            // A slot whose database yields no GUN is skipped and not counted.
            const std::string gun = GetGUN(slot);
            if (gun.empty()) continue;
            ++GunDatabaseCount;
            AddToLog("GUN found in database " + Databases[std::size_t(slot)].DataPath +
                     ". Reading commands...");
            GUN = gun;
            ask();
            // Once a run has handed over to the service updater, the remaining slots are not
            // asked.
            if (ArchiveUpdaterStarted) return GunDatabaseCount;
        }
        if (GunDatabaseCount > 0) said_cannot_run_.clear();
        if (GunDatabaseCount == 0) {
            SayOnce("ERROR:No GUN found in databases.Autoupdate will not run!");
        } else if (GunDatabaseCount > 1) {
            AddToLog("WARNING:Found " + std::to_string(GunDatabaseCount) +
                     " GUN in databases.All databases must be with the same GUN!");
        }
        return GunDatabaseCount;
    } catch (const AgentStopped&) {
        AddToLog(HoldsDatabases()
                     ? "Update run stopped by the service's stop; its databases are returned at "
                       "the next start."
                     : "Update check stopped by the service's stop.");
        return 0;
    }
}

// Resets the per-run counters, slots and update states before the phases, so nothing of an earlier
// run carries over; returns the run's final code.
int TDMAuto::DoAutoUpdate(const std::string& command_string) {
    CommandCount = 0;
    DatabaseCount = 0;
    result_ = 0;
    ErrorCount = 0;
    Progress.max = 100;
    holding_ = false;
    updates_.fill("none");
    recovery_checked_ = true;  // a journal from here on is this run's own
    AddToLog("---------- STARTING AUTO UPDATE PROCESS ----------");
    try {
        result_ = RunCommands(command_string);
    } catch (const AgentStopped&) {
        throw;  // the journal stays; the next start returns the databases
    } catch (const std::exception& e) {
        AddToLog(std::string("ERROR: The update run failed: ") + e.what());
        // A phase that failed by exception keeps a negative code it already set; a code of zero or
        // above becomes -1.
        if (result_ >= 0) result_ = -1;
    }
    // Any run that ends still holding databases, by failure or exception, moves them back here.
    if (holding_)
        ReturnEverything("The update run ended early (code " + std::to_string(result_) + ").");
    // If the return could not release every program, the release is retried at later checks.
    if (holding_) RetryRelease();  // from now on at each check, with growing pauses
    return result_;
}

// Phases run strictly in this order and the first that returns false ends the run with the result_
// it set.
int TDMAuto::RunCommands(const std::string& command_string) {
    // The phases in the order of their reports; each that fails has set result_ and made
    // its reports, and the run ends there.
    if (!ConnectPhase() || !DecodePhase(command_string) || !DownloadPhase()) return result_;
    if (Commands[1].ProgramType == kArchiveProgramType) return HandOverToServiceUpdater();
    WorkCopyMode = false;
    // Work-copy mode is on when any slot with a path is active with update type 3; then databases
    // are copied and moved to .WORK names, otherwise the updaters run on the databases in place
    // and blocking and copying are skipped.
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        WorkCopyMode |= !d.DataPath.empty() && d.UpdateType == 3 && d.Active == 1;
    }
    if (WorkCopyMode && !(BlockPhase() && CopyPhase())) return result_;
    if (!UpdatePhase()) return result_;
    if (!ReturnPhase() || !ReleasePhase() || !TestPhase()) return result_;
    return EndPhase();
}

// Connect: the central server answers the first report.
bool TDMAuto::ConnectPhase() {
    int r = 0;
    try {
        r = LogToVComp(GUN, -1, 3, 10, 0, "Test connection to VComp.", IDWork);
    } catch (const std::exception& e) {
        result_ = -10;
        AddToLog(std::string("No connection to VComp;") + e.what());
        AddToLog("EXIT with code:" + std::to_string(result_));
        return false;
    }
    if (r == -1) {
        result_ = -15;
        AddToLog("Function LOG_COMMAND return:-1.");
        AddToLog("EXIT with code:" + std::to_string(result_));
        return false;
    }
    if (r == 1) Report(3, 20, "Connection successfull.");
    if (GunDatabaseCount > 1) {
        Report(3, 20,
               "WARNING:Found " + std::to_string(GunDatabaseCount) +
                   " different GUN in databases.All databases must be with the same GUN!");
    }
    return true;
}

// Decode: the command string into commands, and the databases they name.
bool TDMAuto::DecodePhase(const std::string& command_string) {
    Report(3, 30, "Decoding VCommand:" + command_string);
    // Zero decoded commands ends the run with -20 before any database is looked up.
    CommandCount = DecodeVCommand(command_string);
    if (CommandCount == 0) {
        result_ = -20;
        Report(3, 30, "ERROR:Invalid VCommand.");
        return false;
    }
    Report(3, 50, "Successfully decoded:" + std::to_string(CommandCount) + " commands.");
    DatabaseCount = FillDatabaseRecord(CommandCount);
    if (DatabaseCount <= 0) {
        result_ = -21;
        Report(3, 50, "ERROR: no databases found in registry.");
        return false;
    }
    Report(3, 60, "Successfully decoded:" + std::to_string(DatabaseCount) + " databases.");
    Report(3, 100, "Decoding command OK.");
    return true;
}

// Download: every command's updater (or the service's own program), before anything is
// blocked, so that a bad download costs nothing.
bool TDMAuto::DownloadPhase() {
    const std::string download_dir = paths_.Downloads().string() + "/";
    Report(4, 2, "Downloading files to:" + download_dir);
    {
        std::error_code ec;
        // Errors of create and permissions are ignored; only whether a directory stands there at
        // the end decides, and the folder is left readable only by its owner.
        std::filesystem::create_directories(paths_.Downloads(), ec);
        std::filesystem::permissions(paths_.Downloads(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        if (!std::filesystem::is_directory(paths_.Downloads(), ec)) {
            result_ = -25;
            Report(4, 2, "ERROR: unable to create download folder:" + download_dir);
            return false;
        }
    }
    CurrentIdCommand = -1;
    // The service's own update goes alone; nothing is downloaded for a string that mixes.
    for (int k = 1; k <= CommandCount && CommandCount > 1; ++k) {
        const TVCompCommand& c = Commands[std::size_t(k)];
        if (c.ProgramType != kArchiveProgramType) continue;
        result_ = -28;
        Report(4, 5, "ERROR: VArcive update must be done alone without another commands!!!",
               c.IDCommand);
        return false;
    }
    for (int k = 1; k <= CommandCount; ++k) {
        TVCompCommand& c = Commands[std::size_t(k)];
        const std::string program_name(agent::ProgramTypeName(c.ProgramType));
        // Reported under the previous command's id, since CurrentIdCommand is set only after this
        // check; for the first command that is -1.
        if (c.HTTPPath.empty()) {
            result_ = -28;
            Report(4, 5,
                   "ERROR: HTTP download path not set for command:" + std::to_string(k) +
                       " program type:" + std::to_string(c.ProgramType),
                   CurrentIdCommand);
            return false;
        }
        CurrentIdCommand = c.IDCommand;
        if (c.ProgramType == kArchiveProgramType) {
            if (!DownloadServiceUpdate(k)) return false;
            continue;
        }
        // The updater is saved as the command's update file name plus ".exe" in the download
        // folder.
        const std::string target = download_dir + c.UpdateFileName + ".exe";
        bool downloaded_before = false;
        // Two commands with the same HTTP path share one download; the later ones only report the
        // skip.
        for (int j = 1; j < k; ++j)
            downloaded_before |= Commands[std::size_t(j)].HTTPPath == c.HTTPPath;
        if (downloaded_before) {
            Report(4, 100, "Skipping downloaded for:" + program_name, c.IDCommand);
            continue;
        }
        // A positive code means a new file came, 0 means no newer version exists and the local
        // file is used, and a negative code is a failed download.
        const int code = CopyNewFile(1, c.HTTPPath, target, true);
        if (code > 0) {
            Report(
                4, 100,
                "Update for:" + program_name + " downloaded from:" + c.HTTPPath + " to " + target,
                c.IDCommand);
        } else if (code == 0) {
            Report(4, 100, "New version is not available.Working with local " + target,
                   c.IDCommand);
        } else {
            result_ = -27;
            Report(4, TransferPercent(),
                   "ERROR: Unable to download:" + c.HTTPPath +
                       ".CopyNewFile error code:" + std::to_string(code),
                   c.IDCommand);
        }
    }
    // Any code below -1 left by the loop (-27 here) stops the run before the client programs are
    // stopped.
    if (result_ < -1) return false;
    // The client programs are stopped only once every download is here (and, with the
    // maker's key, proven his): a download that fails or is refused costs the users nothing.
    KillAllVCPPrograms(result_, 4, 15);
    return true;
}

// Block: the journal first, then the client programs and Firebird are stopped.
bool TDMAuto::BlockPhase() {
    // Blocking the client programs. From here on the run holds the databases, so a
    // stop half-way must find them in the journal: without one, nothing is touched.
    holding_ = true;
    // A journal that cannot be written drops holding_ again, so nothing tries to return databases
    // this run never touched.
    if (!SaveJournal()) {
        holding_ = false;
        result_ = kJournalNotWritten;
        Report(5, 10,
               "ERROR: Unable to write " + paths_.AgentJournal().string() +
                   "; the databases are not touched.");
        return false;
    }
    Report(
        5, 10,
        "Stopping all programs on local computers. Wait about " + std::string("1") + " minutes...");
    // Only slots with a data path get a stop request.
    for (int slot = 1; slot <= 3; ++slot) {
        if (!Databases[std::size_t(slot)].DataPath.empty()) ShutDownProgram(slot);
    }
    // Written again so the journal reflects the slots after the stop requests; its result is not
    // checked here, the first write having already proven the journal writable.
    SaveJournal();
    // Gives the clients time to close; the wait may have been shortened by CapWaits.
    Wait(programs_stop_wait);
    Report(5, 100, "Programs stopped.");

    // Stopping Firebird.
    Report(6, 10, "Shutting down Firebird before copy databases...");
    if (!ShutDownFirebird(1)) {
        result_ = -30;
        Report(6, 10, "ERROR: Unable to shut down Firebird.");
        return false;
    }
    Wait(firebird_settle);
    Report(6, 100, "Firebird shut down successfully.");
    return true;
}

// Copy: the safety copies and the work files; Firebird is started again for the updates.
bool TDMAuto::CopyPhase() {
    // A failed copy has already run the emergency exit, which started Firebird and moved back what
    // it could.
    if (!CopyDatabases()) return false;

    Report(8, 5, "Starting Firebird before updates...");
    // Firebird was stopped in BlockPhase; the updaters need it running to work on the .WORK files.
    if (!StartFirebird(2)) {
        result_ = -120;
        Report(8, 5, "CRITICAL:Unable to start Firebird!");
        return false;
    }
    return true;
}

// Update: every database's updaters, each state kept in the journal.
bool TDMAuto::UpdatePhase() {
    Report(8, 10, "Checking for updates for every database...");
    for (int slot = 1; slot <= 3; ++slot) {
        // Marked before the journal write below, so a recovery treats every active work file as
        // possibly half updated.
        if (Databases[std::size_t(slot)].Active == 1) updates_[std::size_t(slot)] = "running";
    }
    // A recovery must know that a work file may be half updated before any updater runs.
    if (WorkCopyMode && !SaveJournal()) {
        updates_.fill("none");  // no updater ran: the work files are the databases as they were
        StopForJournal(8, "the updates");
        return false;
    }
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        // Added to the slot's earlier result; a total above zero counts as updated, zero or below
        // as failed.
        d.UpdateResult += StartUpdate(slot);
        if (d.Active == 1) updates_[std::size_t(slot)] = d.UpdateResult > 0 ? "ok" : "failed";
        // A write that fails here leaves "running" in the journal: a recovery then takes
        // the copy, which is always safe.
        if (WorkCopyMode) SaveJournal();
    }
    return true;
}

// Return: the databases back under their own names (or, without work copies, the errors
// counted).
bool TDMAuto::ReturnPhase() {
    if (WorkCopyMode) return ReturnDatabases();
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        if (!d.DataPath.empty() && d.Active == 1 && d.UpdateResult <= 0) ++ErrorCount;
    }
    return true;
}

// Release: the client programs may start again.
bool TDMAuto::ReleasePhase() {
    Report(11, 2, "Enable starting programs on local computers(DB_STOP=0)...");
    // ends_run makes a database that stays blocked end the run with -300, so the tests and the end
    // report are skipped.
    if (!ReleaseAll(11, 2, result_, true)) return false;
    Report(11, 10, "Programs on local computers enabled successfully.");
    return true;
}

// Test: each updated program answers its test, when the run had no error.
bool TDMAuto::TestPhase() {
    // With any error counted, no program is tested and EndPhase reports the errors.
    if (ErrorCount == 0) {
        Report(11, 12, "Testing programs...");
        for (int k = 1; k <= CommandCount; ++k) {
            const TVCompCommand& c = Commands[std::size_t(k)];
            if (!Exists(c.ProgramPath)) {
                result_ = -400;
                // Progress climbs ten per command: command 1 reports 22, command 3 reports 42.
                Report(11, 10 * k + 12,
                       "Unable to test program. File not found:" + c.ProgramPath +
                           ". Test program manually!",
                       c.IDCommand);
                return false;
            }
            // Any answer other than 1 is a failed test and ends the run with -300.
            if (TestProgram(k) != 1) {
                result_ = -300;
                Report(11, 10 * k + 12,
                       "CRITICAL: Unable to test program:" + c.ProgramPath +
                           ". Test program manually!",
                       c.IDCommand);
                return false;
            }
        }
        Report(11, 100, "Testing programs completed successfully.");
    }
    return true;
}

// The end of the run: its one report of stage 12 at 100 %.
int TDMAuto::EndPhase() {
    // 300 means the run finished but errors were counted; 1000 means it finished cleanly.
    if (ErrorCount > 0) {
        result_ = 300;
        Report(12, 100,
               "---------- Auto update process ended with " + std::to_string(ErrorCount) +
                   " ERRORS!----------");
    } else {
        result_ = 1000;
        Report(12, 100, "---------- AUTO UPDATE PROCESS ENDED OK----------");
    }
    return result_;
}

// Enables every slot with a path; a failure counts only for a slot this run blocked (ShutDown 1),
// and only when every slot counted is enabled are holding_ and the journal cleared.
bool TDMAuto::ReleaseAll(int stage, int progress, int exit_code, bool ends_run) {
    bool all = true;
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        if (d.DataPath.empty()) continue;
        const bool blocked_by_us = d.ShutDown == 1;
        if (EnableProgram(slot) || !blocked_by_us) continue;
        all = false;
        const std::string note = "CRITICAL: Unable to set DB_STOP=0 for database:" + d.DataPath +
                                 ".Activate manually DB_STOP to 0!";
        // When this release ends the run, the first failure sets -300, reports at stage 11 with
        // progress 2·slot+2 (slot 2 gives 6) and returns at once, so later slots are not tried.
        if (ends_run) {
            result_ = -300;
            LogAndReturnStatus(GUN, -1, 11, 2 * slot + 2, -300, note);
            return false;
        }
        LogAndReturnStatus(GUN, -1, stage, progress, exit_code, note);
    }
    if (all) {
        // The journal then records that nothing is held, so a later start finds nothing to return.
        holding_ = false;
        SaveJournal();
    }
    return all;
}

// For each active slot: a copy first, then any old .WORK set aside, then the database renamed to
// .WORK with the journal updated; the first failure stops the loop, and a code below -1 sends the
// run to the emergency exit.
bool TDMAuto::CopyDatabases() {
    Report(7, 2, "Making copy of databases...");
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        if (d.DataPath.empty() || d.Active != 1) continue;
        // Progress is reset so TransferPercent reads 0 until this copy reports its size.
        NextProgressStep = 0;
        Progress.max = 0;
        CurrentIdCommand = LastCommandOf(slot);
        if (!CreateDBCopy(slot)) {
            result_ = -40;
            ++ErrorCount;
            LogAndReturnStatus(GUN, CurrentIdCommand, 7, 2, 10,
                               "ERROR: Unable to create copy:" + d.DataPath);
            break;  // the emergency exit moves back what was moved before the server starts
        }
        Report(7, 100, "Copy created:" + d.DataPath + ".COPY");
        const std::string work = d.DataPath + ".WORK";
        // A .WORK left by an earlier run is renamed aside with a time stamp; failing that counts
        // an error but the copy goes on.
        if (Exists(work)) {
            const std::string stamped = StampedWorkName(d.DataPath);
            LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 0,
                               "WARNING:Old .WORK file found.");
            std::string why;
            if (MoveDatabaseFile(slot, work, stamped, false, &why) == Moved::kYes) {
                LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 0,
                                   "Old work DB renamed to:" + stamped);
            } else {
                ++ErrorCount;
                AddToLog("Why " + work + " could not be renamed: " + why);
                LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 11,
                                   "ERROR:Unable to rename old work DB:" + work + " to:" + stamped);
            }
        }
        std::string why;
        // The rename that makes the run hold the database; a move that could not be journalled
        // stops the run instead of leaving a .WORK the journal does not know.
        const Moved moved = MoveDatabaseFile(slot, d.DataPath, work, true, &why);
        if (moved == Moved::kNoJournal) {
            StopForJournal(7, "moving " + d.DataPath);
            break;
        }
        if (moved == Moved::kNo) {
            result_ = -41;
            ++ErrorCount;
            AddToLog("Why " + d.DataPath + " could not be renamed: " + why);
            LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 12,
                               "ERROR:Unable to rename original DB:" + d.DataPath + " to:" + work);
            break;
        }
        // Recorded only after a successful move, so the emergency exit and a recovery move back
        // exactly the databases that were moved.
        d.WorkPath = work;
        SaveJournal();
    }
    // Codes of -1 or above let the run go on; a break that left no lower code also ends up here.
    if (result_ >= -1) return true;
    CopyPhaseEmergencyExit();
    return false;
}

// Moves each .WORK back under its own name and journals each success, then starts Firebird;
// programs are enabled only when every database is back.
void TDMAuto::CopyPhaseEmergencyExit() {
    bool all_back = true;
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        if (d.WorkPath.empty()) continue;
        std::string why;
        if (MoveDatabaseFile(slot, d.WorkPath, d.DataPath, false, &why) == Moved::kYes) {
            d.WorkPath.clear();
            SaveJournal();
        } else {
            all_back = false;
            AddToLog("Why " + d.WorkPath + " could not be renamed: " + why);
            LogAndReturnStatus(
                GUN, CurrentIdCommand, 7, TransferPercent(), 13,
                "ERROR:Unable to rename working DB:" + d.WorkPath + " to:" + d.DataPath);
        }
    }
    LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 0,
                       "Starting Firebird for emergency EXIT!");
    StartFirebird(1);
    // A database still under its .WORK name keeps the programs blocked.
    if (all_back) {
        LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), 0,
                           "Enable starting programs on local computers(DB_STOP=0) on emergency "
                           "EXIT!");
        ReleaseAll(7, TransferPercent(), 0, false);
    }
    LogAndReturnStatus(GUN, CurrentIdCommand, 7, TransferPercent(), result_, "EMERGENCY EXIT!");
}

// Stops Firebird, then for each moved slot brings back the updated .WORK or, when its updates
// failed, the .COPY; any rename failure or missing file after it ends the run with a CRITICAL
// code.
bool TDMAuto::ReturnDatabases() {
    Report(8, 95, "Shutting down Firebird before rename work/copy to original databases..");
    if (!ShutDownFirebird(2)) {
        result_ = -125;
        Report(8, 5, "CRITICAL:Unable to stop Firebird!");
        return false;
    }
    std::vector<int> from_copy, from_work;
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        if (d.DataPath.empty() || d.Active != 1 || d.WorkPath.empty()) continue;
        CurrentIdCommand = LastCommandOf(slot);
        // The same test as the update state: a summed result above zero.
        const bool updated = d.UpdateResult > 0;
        if (updated) {
            Report(8, 100,
                   "Renaming updated work DB to original DB:" + d.WorkPath + " to:" + d.DataPath,
                   CurrentIdCommand);
        } else {
            LogAndReturnStatus(GUN, CurrentIdCommand, 8, 95, 20,
                               "ERROR: Updates NOT executed successfully on work DB:" + d.WorkPath +
                                   ". Returning database from Copy file:" + d.DataPath);
            Report(8, 95, "Renaming Copy DB to original DB:" + d.CopyPath + " to:" + d.DataPath,
                   CurrentIdCommand);
        }
        // A failed work file stays for inspection under its own name.
        const std::string& source = updated ? d.WorkPath : d.CopyPath;
        std::string why;
        if (MoveDatabaseFile(slot, source, d.DataPath, false, &why) != Moved::kYes) {
            // -130 for a work file, -150 for a copy that cannot be renamed; -140 and -160 below
            // for the file being absent after the rename.
            result_ = updated ? -130 : -150;
            AddToLog("Why " + source + " could not be renamed: " + why);
            Report(8, 95,
                   (updated ? "CRITICAL:Unable to rename working DB:"
                            : "CRITICAL:Unable to rename Copy DB:") +
                       source + " to:" + d.DataPath,
                   CurrentIdCommand);
            return false;
        }
        d.WorkPath.clear();
        // Journalled after each database, so a stop here returns only the ones still moved.
        SaveJournal();
        if (!Exists(d.DataPath)) {
            result_ = updated ? -140 : -160;
            Report(
                8, 95,
                std::string(updated ? "CRITICAL:Original DB file not found after .WORK renaming:"
                                    : "CRITICAL:Original DB file not found after .COPY renaming:") +
                    d.DataPath,
                CurrentIdCommand);
            return false;
        }
        Report(8, 100, "Original DB:" + d.DataPath + (updated ? " ready." : " ready from .COPY."),
               CurrentIdCommand);
        (updated ? from_work : from_copy).push_back(slot);
    }

    // Every database is back; the run ends as one whose updates failed when one came from
    // its copy. A database returned from its work file must open before the run goes on.
    const bool emergency = !from_copy.empty();
    Report(10, 50, emergency ? "Starting Firebird for emergency Exit..." : "Starting Firebird...");
    // A server that runs but cannot open a returned database is up: the proof below
    // finds the database.
    if (!StartFirebird(1) && !FirebirdServes()) {
        result_ = -200;
        Report(10, 50, "CRITICAL:Unable to start Firebird on end of update.");
        return false;
    }
    Report(10, 100,
           emergency ? "Firebird started successfully for emergency Exit."
                     : "Firebird started successfully.");
    // Each updated database must open; one that does not is replaced by its copy, and only a
    // failed replacement stops the run.
    for (int slot : from_work) {
        CurrentIdCommand = LastCommandOf(slot);
        const std::string error = ProveDatabase(slot);
        if (!error.empty() && !ReplaceUnprovenDatabase(slot, error)) return false;
    }
    // After an emergency exit the programs are enabled here, each copied database is reported for
    // manual updates, and the run ends with -180 so the tests are skipped.
    if (!emergency) return true;
    Report(11, 2, "Enable starting programs on local computers for emergency exit(DB_STOP=0)...");
    if (!ReleaseAll(11, 2, result_, true)) return false;
    for (int slot : from_copy) {
        LogAndReturnStatus(GUN, LastCommandOf(slot), 8, 95, 20,
                           "ERROR: Updates NOT executed successfully on work DB:" +
                               Databases[std::size_t(slot)].DataPath +
                               ".WORK.Run updates manually!");
    }
    result_ = -180;
    return false;
}

// Opens the slot's database, runs one query in a transaction and commits; returns the error text,
// or empty when all of it worked, and always closes the connection.
std::string TDMAuto::ProveDatabase(int slot) {
    std::string error = ConnectIBD(slot, 1);
    if (error.empty()) {
        try {
            fb::Transaction tra = IBD->StartTransaction();
            IBD->Query(tra, " select gun from obshta ");
            tra.Commit();
        } catch (const fb::Error& e) {
            error = e.what();
        }
    }
    CloseIBD();
    return error;
}

// Sets the updated database aside under a stamped .WORK name and puts the .COPY back; returns
// false only when one of the two moves fails (-150), and true even when the copy then does not
// open, which is only reported.
bool TDMAuto::ReplaceUnprovenDatabase(int slot, const std::string& why) {
    TDatabases& d = Databases[std::size_t(slot)];
    // Counted as an error, so the tests are skipped and the run ends with 300.
    ++ErrorCount;
    const std::string aside = StampedWorkName(d.DataPath);
    LogAndReturnStatus(GUN, CurrentIdCommand, 10, 100, 20,
                       "ERROR: Updated DB does not open:" + d.DataPath + ";" + why +
                           ". Returning database from Copy file, the updated one kept as:" + aside);
    std::string error;
    if (MoveDatabaseFile(slot, d.DataPath, aside, true, &error) != Moved::kYes ||
        MoveDatabaseFile(slot, d.DataPath + ".COPY", d.DataPath, false, &error) != Moved::kYes) {
        result_ = -150;
        Report(10, 100,
               "CRITICAL:Unable to return Copy DB:" + d.DataPath + ".COPY to:" + d.DataPath + ";" +
                   error);
        return false;
    }
    const std::string again = ProveDatabase(slot);
    Report(10, 100,
           again.empty() ? "Original DB:" + d.DataPath + " ready from .COPY."
                         : "CRITICAL:Copy DB does not open either:" + d.DataPath + ";" + again);
    return true;
}

// Moves back every database the run still holds, restarts Firebird, proves the ones whose updates
// succeeded and releases the programs; it serves both a failed run and a recovery at start.
void TDMAuto::ReturnEverything(const std::string& why) {
    // Reported in the stage that failed (a recovery at a start has none: stage 12, short of
    // its end); only the last report, once everything is back, is stage 12 at 100 %.
    const int stage = last_stage_ > 0 ? last_stage_ : 12;
    // A stage-12 report is capped at 99 so only the final report reaches 100; last_stage_ 0 with
    // progress 100 gives stage 12 at 99, while stage 8 at 95 stays as it is.
    const int progress = stage == 12 ? std::min(last_progress_, 99) : last_progress_;
    Report(stage, progress, why + " Returning the databases it holds...");
    bool moves = false;
    // Programs and Firebird are stopped only when at least one file must move.
    for (int slot = 1; slot <= 3; ++slot) moves |= !ReturnSourceOf(slot).empty();
    if (moves) {
        // An updater that still works on a moved database must not go on after its return.
        KillAllVCPPrograms(result_, stage, progress);
        if (!ShutDownFirebird(1)) {
            Report(stage, progress,
                   "WARNING: Firebird did not stop; the databases are moved back all the same.");
        }
    }
    std::vector<std::string> missing;
    for (int slot = 1; slot <= 3; ++slot) {
        TDatabases& d = Databases[std::size_t(slot)];
        if (d.DataPath.empty()) continue;
        const std::string source = ReturnSourceOf(slot);
        // Nothing to move: a database present under its name needs no return, and an active one
        // that is absent is listed as missing.
        if (source.empty()) {
            if (Exists(d.DataPath)) {
                d.WorkPath.clear();
            } else if (d.Active == 1) {
                missing.push_back(d.DataPath);
            }
            continue;
        }
        std::string error;
        // Each return is journalled at once, so a stop in between leaves only the rest to move.
        if (MoveDatabaseFile(slot, source, d.DataPath, false, &error) == Moved::kYes) {
            Report(stage, progress, "Database returned:" + source + " to:" + d.DataPath);
            d.WorkPath.clear();
            SaveJournal();
        } else {
            Report(stage, progress,
                   "CRITICAL:Unable to return database:" + source + " to:" + d.DataPath + ";" +
                       error + ". The database stays as:" + source);
            missing.push_back(d.DataPath);
        }
    }
    // The server runs for the databases that are here, whatever else is missing.
    if (!StartFirebird(1) && !FirebirdServes()) {
        result_ = -200;
        Report(12, 100, "CRITICAL:Unable to start Firebird on end of update.");
        return;
    }
    // A database whose updates ended well is proven as the run's own return proves it.
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        // Only databases whose updater finished well and that are present are proven.
        if (d.Active != 1 || updates_[std::size_t(slot)] != "ok" || !Exists(d.DataPath)) continue;
        CurrentIdCommand = LastCommandOf(slot);
        const std::string error = ProveDatabase(slot);
        // A database counts as missing only when its replacement failed and nothing stands under
        // its name.
        if (!error.empty() && !ReplaceUnprovenDatabase(slot, error) && !Exists(d.DataPath)) {
            missing.push_back(d.DataPath);
        }
    }
    // Any missing database sets -140 and the report lists the paths joined by ", ".
    if (!missing.empty()) {
        result_ = -140;
        ReleaseAll(stage, progress, result_, false);
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        Report(12, 100,
               "CRITICAL:Database file missing:" + list +
                   ". Programs on local computers stay blocked. Return it manually!");
        return;
    }
    // The closing report is made only when every blocked program was enabled; otherwise
    // ReleaseAll's own CRITICAL report stands.
    if (ReleaseAll(stage, progress, result_, false)) {
        Report(12, 100, "Databases returned and programs on local computers enabled.");
    }
}

}  // namespace va
