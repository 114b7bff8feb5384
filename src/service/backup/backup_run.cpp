#include "service/backup/backup_run.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "common/config_keys.h"
#include "common/file_digest.h"
#include "common/sharelib.h"
#include "firebird/services.h"
#include "service/backup/archive.h"
#include "service/backup/database_backup.h"
#include "service/backup/generation_inventory.h"
#include "service/backup/generation_records.h"
#include "service/backup/leftovers.h"
#include "service/backup/restore.h"
#include "service/delivery/reports.h"
#include "service/delivery/share_copies.h"

namespace va {

namespace {

constexpr int kMaxEntries = 10;

// Sends a report built by the caller and logs whether it went out.
void SendGuarded(ServiceContext& ctx, Mailer::Report& report, const std::string& m,
                 const char* ok_line) {
    ctx.mailer.SetRunErrorFlag();
    try {
        report.SendMail(HeldSmtpSettings(ctx));
        ctx.window.ShowLog(ok_line);
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, std::string("MAILSENDER Error: ") + e.what());
        ctx.window.ShowLog("MAILSENDER Error: " + m + " . Error2: " + e.what());
    }
}

// An error escaped the database step.
void ReportEscapedBackupError(ServiceContext& ctx, RunState& run, const std::string& m) {
    run.backup_failed = true;
    run.last_error_text = m;
    WriteLog(ctx.main_log, "BACKUP: ");
    const HeldSettings held = ctx.settings.Get();
    Mailer::Report report = ctx.mailer.Begin();
    InitMailMessage(ctx, report);
    report.SetSubject("VelaArchive error during backup on ClientName = " + held.client_name);
    AddErrorReportBody(
        ctx, report,
        {"VelaArchive error during BACKUP on " + held.client_name,
         "Logfile won't be sent because of it's current settings.", "Error message:", m});
    ShowAndLog(ctx, "SYSTEM: Backup Error. " + m);
    if (m.find("connection lost to database") == std::string::npos) {
        SendGuarded(ctx, report, m, "SYSTEM: Final Sendmail OK");
    }
}

// An error escaped the restore step.
void ReportEscapedRestoreError(ServiceContext& ctx, RunState& run, const std::string& m) {
    run.restore_failed = true;
    run.last_error_text = m;
    WriteLog(ctx.main_log, "RESTORE: Error! ");
    Mailer::Report report = ctx.mailer.Begin();
    report.MBody("Error DURING RESTORE");
    report.SetSubject("VelaArchive Mailsender Report.");
    report.MBody(kVersionLine);
    report.MBody(m);
    InitMailMessage(ctx, report);
    ShowAndLog(ctx, "SYSTEM: Restore Error. " + m);
    SendGuarded(ctx, report, m, "Final Sendmail OK");
}

// The report of a step that failed for reason m ("ZIP", "backup", ...): logged by the
// caller, mailed here with RunErrorFlag set.
void MailStepError(ServiceContext& ctx, const std::string& step, const std::string& m) {
    ctx.mailer.SetRunErrorFlag();
    SendErrorReport(ctx, step, m);
}

// The target name of an entry, made distinct from the names earlier entries of this run
// took; a name changed so is logged.
std::string DistinctTargetName(ServiceContext& ctx, const HeldSettings& held, int entry,
                               int number) {
    const std::string& path = held.data_paths[std::size_t(entry - 1)];
    const std::string plain = IsFolderEntry(path)
                                  ? FolderTargetName(path, held.backup_path, number)
                                  : DatabaseTargetName(path, held.backup_path, number);
    const std::vector<std::string> paths(held.data_paths.begin(), held.data_paths.end());
    const std::string name = EntryTargetName(paths, held.backup_path, entry, number);
    if (name != plain) {
        WriteLog(ctx.main_log, "SYSTEM: " + FileNamePart(plain) +
                                   " is already the name of an earlier entry. Entry " +
                                   std::to_string(entry) + " is saved as " + FileNamePart(name));
    }
    return name;
}

void DeleteScratchDatabase(ServiceContext& ctx, const RunState& run) {
    std::error_code ec;
    if (std::filesystem::remove(run.restore_db, ec)) {
        ShowAndLog(ctx, "SYSTEM: File \"" + run.restore_db + "\" deleted successfully.");
        WriteLog(ctx.main_log, "SYSTEM: BackupRestreProcedure complete.");
        return;
    }
    const std::string m = ec ? ec.message() : "No such file or directory";
    ctx.window.ShowLog("FILESYSTEM: Error trying to delete file: " + run.restore_db);
    ctx.window.ShowLog("FILESYSTEM: ERROR: " + m);
    WriteLog(ctx.main_log, "FILESYSTEM: Error while deleting file: " + run.restore_db);
    WriteLog(ctx.main_log, "FILESYSTEM: ERROR: " + m);
}

// The file as the generation records keep it.
FileRecord RecordOf(const std::string& path) {
    return FileRecord{path, FileSizeOf(path), FileSha256(path),
                      FileModifiedTime(path).value_or(DateTime())};
}

// Keeps a copy of the backup in the record: the copy's place, or why it failed, which is
// mailed (area "NETWORK" or "MAPDRIVE") and counts as a failure of the run. A copy that a
// stop ended is neither.
void RecordCopy(ServiceContext& ctx, GenerationRecord& record, const FileRecord& copied,
                const CopyResult& copy, FileRecord GenerationRecord::*place,
                std::string GenerationRecord::*error, const char* area) {
    if (!copy.configured || copy.stopped) return;
    if (copy.made) {
        if (copied.bytes < 0) return;  // an unproven backup: nothing to check it by
        record.*place = FileRecord{copy.path, FileSizeOf(copy.path), copied.sha256,
                                   FileModifiedTime(copy.path).value_or(DateTime())};
        return;
    }
    record.*error = copy.error;
    MailStepError(ctx, area, copy.error);
}

// Stores what the run knows of the entry's generation. A failure is logged and, once a
// run, mailed: STATUS and RESTORE would not know this generation.
void Remember(ServiceContext& ctx, RunState& run, const GenerationRecord& record) {
    run.made = record;
    if (run.sequence == 0) return;
    try {
        GenerationRecords(ctx.paths.GenerationRecordsFile()).Put(record);
    } catch (const std::exception& e) {
        const std::string m = std::string("Cannot write the generation records: ") + e.what();
        ShowAndLog(ctx, "SYSTEM: " + m);
        if (!std::exchange(run.records_failed, true)) MailStepError(ctx, "backup", m);
    }
}

// Ends the service when the updater asked it to stop while an update is in progress.
void ShutDownWhenUpdating(ServiceContext& ctx, const RunHooks& hooks) {
    const Config& c = ctx.config;
    if (c.Switch("General", "StopVa") && c.Switch("Updater", "UpdateInProgress")) {
        if (hooks.service_shutdown) hooks.service_shutdown();
    }
}

// The record of the generation the entry is about to make.
GenerationRecord NewRecord(const RunState& run, int number) {
    GenerationRecord record;
    record.entry = run.entry;
    record.number = number;
    record.source = run.current_database;
    record.sequence = run.sequence;
    record.run_started = run.started;
    return record;
}

// Names what the entry makes: its backup or folder archive and, for a database, the
// scratch database of its test restore.
void NameTarget(ServiceContext& ctx, RunState& run, const HeldSettings& held, int number) {
    run.target_db = DistinctTargetName(ctx, held, run.entry, number);
    if (IsFolderEntry(run.current_database)) {
        run.folder_mode = true;
        WriteLog(ctx.main_log, "FOLDER: Source=" + run.current_database);
        WriteLog(ctx.main_log, "FOLDER: Destination=" + run.target_db);
    } else {
        run.restore_db = RestoreName(run.target_db);
    }
}

// Starts entry i: its names, its first log lines and its record. False when the entry is
// empty and is skipped.
bool StartEntry(ServiceContext& ctx, RunState& run, int i, GenerationRecord& record) {
    const HeldSettings held = ctx.settings.Get();
    run.entry = i;
    run.current_database = held.data_paths[std::size_t(i - 1)];
    run.restore_db.clear();
    if (run.current_database.empty()) {
        WriteLog(ctx.main_log, "SYSTEM: " + DataPathKey(i) + " is empty. Skipping entry...");
        return false;
    }
    ctx.window.ShowLog(">");
    WriteLog(ctx.main_log, "CurrentDatabase=" + run.current_database);
    ctx.window.ShowLog("CurrentDatabase=" + run.current_database);
    WriteLog(ctx.main_log, "MAILSENDER: Destination e-mail: " + held.destination_mail);
    run.backup_failed = false;
    run.restore_failed = false;
    run.folder_mode = false;
    run.last_error_text.clear();

    const int number = held.current_archive_number;
    record = NewRecord(run, number);
    NameTarget(ctx, run, held, number);
    return true;
}

// Backs the database up; an error that escapes the step is reported. True when the run
// made a fresh backup.
bool BackUpDatabase(ServiceContext& ctx, RunState& run) {
    bool fresh = false;
    try {
        fresh = DoBackup(ctx, run);
    } catch (const std::exception& e) {
        ReportEscapedBackupError(ctx, run, e.what());
    }
    if (run.backup_failed) {
        ShowAndLog(ctx, "SYSTEM: ERROR! Can't make Restore without Backup before it.");
        ShowAndLog(ctx, "SYSTEM: Skipping Restore procedure...");
    }
    if (!fresh) {
        // Whatever bears the backup's name now is not this run's backup: ship nothing.
        WriteLog(ctx.main_log, "SYSTEM: No fresh backup of " + run.current_database +
                                   ". Skipping restore, archive, upload and copies...");
    }
    return fresh;
}

// Restores the backup into the scratch database to prove it; an error that escapes the
// step is reported. True when the backup is proven.
bool TestRestore(ServiceContext& ctx, RunState& run) {
    bool proven = false;
    try {
        proven = DoRestore(ctx, run);
    } catch (const std::exception& e) {
        ReportEscapedRestoreError(ctx, run, e.what());
    }
    return proven;
}

// Keeps the test restore's outcome in the record: the proven backup's file and page
// buffers, or why the restore failed.
void RecordProof(ServiceContext& ctx, const RunState& run, GenerationRecord& record, bool proven) {
    record.state = proven ? GenerationRecord::kProven : GenerationRecord::kUnproven;
    if (proven) {
        record.backup = RecordOf(run.target_db);
        // What the backup sets, so that RESTORE may give its restore more cache and
        // put this value back afterwards: the database's own setting, which the backup
        // holds (the test restore ran with a cache of its own).
        try {
            record.page_buffers = fb::HeaderPageBuffers(ServiceTargetOf(ctx), run.current_database);
        } catch (const fb::Error& e) {
            WriteLog(ctx.main_log, "RESTORE: Cannot read the page buffers of " +
                                       run.current_database + ": " + e.what());
        }
    }
    if (!proven) record.restore_error = run.last_error_text;
}

// Backs the database up and proves the backup by a test restore, keeping the record's
// state as it goes. While the server restores, deflating gets the archive's stream made.
// False when the entry ends here: no fresh backup, or a stop was requested.
bool BackUpAndProve(ServiceContext& ctx, RunState& run, GenerationRecord& record,
                    std::optional<DeflateInAdvance>& deflating) {
    if (!BackUpDatabase(ctx, run)) return false;
    record.state = GenerationRecord::kTesting;
    record.backup.path = run.target_db;
    Remember(ctx, run, record);
    if (StopRequested(ctx)) return false;
    // The archive's deflate stream is made while the server restores: both only read
    // the finished backup file. Lines, reports and the archive's place keep their order.
    if (ctx.settings.Get().zip_active) deflating.emplace(ctx, run);
    const bool proven = TestRestore(ctx, run);
    if (StopRequested(ctx)) {
        DeleteScratchDatabase(ctx, run);
        return false;
    }
    RecordProof(ctx, run, record, proven);
    Remember(ctx, run, record);
    return true;
}

// Makes the entry's archive. A failure is kept in the record and, unless a stop caused
// it, logged and mailed. True when the archive was made.
bool PackArchive(ServiceContext& ctx, const RunState& run, GenerationRecord& record,
                 const HeldSettings& now, bool post_delete,
                 std::optional<DeflateInAdvance>& deflating) {
    bool packed = false;
    try {
        MakeZipArchive(ctx, run, ZipLock{now.zip_password, now.zip_encryption}, post_delete,
                       deflating ? &*deflating : nullptr);
        packed = true;
        record.archive = RecordOf(ZipArchiveName(run.target_db));
        record.archive_password = now.zip_password.empty() ? 0 : now.zip_password_generation;
        if (run.folder_mode) record.state = GenerationRecord::kPacked;
    } catch (const std::exception& e) {
        // The archive on disk is not this run's: nothing is uploaded for it.
        record.archive_error = e.what();
        if (StopRequested(ctx)) {
            WriteLog(ctx.main_log, "ZIP: Zip stopped.");
        } else {
            ShowAndLog(ctx, std::string("ZIP: Error creating Zip archive: ") + e.what());
            MailStepError(ctx, "ZIP", e.what());
        }
    }
    return packed;
}

// Uploads file by FTP and keeps in the record where it went, checked by the record's
// file sent, or why the upload failed.
void UploadAndRecord(ServiceContext& ctx, RunState& run, FtpUploader& ftp, GenerationRecord& record,
                     const std::string& file, FileRecord GenerationRecord::*sent) {
    if (auto remote = ftp.FtpUpload(ctx, file)) {
        record.ftp = FileRecord{*remote, (record.*sent).bytes, (record.*sent).sha256, {}};
        Remember(ctx, run, record);
    } else if (!ftp.LastError().empty()) {
        record.upload_error = ftp.LastError();
        Remember(ctx, run, record);
    }
}

// Starts the copies of a database entry to the reserve, network and mapped places beside
// the upload: the backup, or with archives (ZIP/ArchiveCopies) its archive. Nothing is
// started when a stop was requested, or when archives are asked for and none was made.
void StartCopies(ServiceContext& ctx, const RunState& run, const GenerationRecord& record,
                 bool archives, std::optional<CopiesBeside>& copies) {
    if (StopRequested(ctx)) return;
    if (archives && !record.archive.Present()) return;
    copies.emplace(ctx, archives ? ZipArchiveName(run.target_db) : run.target_db);
}

// Ends the copies after the upload: their lines follow the upload's, and the record keeps
// where each copy went. Asked for archives, a run without one copied nothing: the plain
// backup never leaves in its place, and the log says why.
void FinishCopies(ServiceContext& ctx, RunState& run, GenerationRecord& record, bool archives,
                  std::optional<CopiesBeside>& copies) {
    if (!copies) {
        if (StopRequested(ctx) || !archives) return;
        const std::string why = "NETWORK: No archive of " + run.target_db +
                                " was made; with ZIP/ArchiveCopies the backup itself is not "
                                "copied to the other places.";
        WriteLog(ctx.main_log, why);
        record.reserve_error = why;
        Remember(ctx, run, record);
        return;
    }
    const CopyResults made = copies->Finish();
    copies.reset();
    const FileRecord& copied = archives ? record.archive : record.backup;
    RecordCopy(ctx, record, copied, made.reserve, &GenerationRecord::reserve,
               &GenerationRecord::reserve_error, "NETWORK");
    RecordCopy(ctx, record, copied, made.network, &GenerationRecord::network,
               &GenerationRecord::network_error, "NETWORK");
    RecordCopy(ctx, record, copied, made.mapped, &GenerationRecord::mapped,
               &GenerationRecord::mapped_error, "MAPDRIVE");
    Remember(ctx, run, record);
}

// Packs the entry into its archive and uploads the archive; without archives, uploads the
// backup of a database. A database entry's copies to the other places are made beside the
// upload, the longest step on a real line; the log and the mails still read as if they
// followed it. True when the archive was made.
bool PackAndShip(ServiceContext& ctx, RunState& run, FtpUploader& ftp, GenerationRecord& record,
                 bool post_delete, std::optional<DeflateInAdvance>& deflating) {
    WriteLog(ctx.main_log, "Before FTP DBFile:" + run.target_db);
    const HeldSettings now = ctx.settings.Get();
    bool packed = false;
    if (now.zip_active) {
        packed = PackArchive(ctx, run, record, now, post_delete, deflating);
        if (!run.folder_mode || packed) Remember(ctx, run, record);
    }
    // From here until FinishCopies the copies' thread and the upload only read the files.
    const bool archives = ctx.config.Switch("ZIP", "ArchiveCopies");
    std::optional<CopiesBeside> copies;
    if (!run.folder_mode) StartCopies(ctx, run, record, archives, copies);
    if (!now.zip_active) {
        if (!run.folder_mode) {
            WriteLog(ctx.main_log, "Before colling FtpUpload without zip");
            UploadAndRecord(ctx, run, ftp, record, run.target_db, &GenerationRecord::backup);
        }
    } else if (packed && !StopRequested(ctx)) {
        WriteLog(ctx.main_log, "Before colling FtpUpload");
        UploadAndRecord(ctx, run, ftp, record, ZipArchiveName(run.target_db),
                        &GenerationRecord::archive);
        WriteLog(ctx.main_log, "After colling FtpUpload");
    }
    if (!run.folder_mode) FinishCopies(ctx, run, record, archives, copies);
    return packed;
}

// Removes the backup file that was moved into the archive and records whether it is gone.
void RemoveArchivedBackup(ServiceContext& ctx, RunState& run, GenerationRecord& record) {
    RemovePackedBackup(ctx, run);
    record.backup_removed = !std::filesystem::exists(run.target_db);
    Remember(ctx, run, record);
}

// One entry of the run, from its names to the copies. True when the entry produced a fresh backup:
// a database backed up, or a folder packed into its archive.
bool ProcessEntry(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks,
                  int i) {
    ShutDownWhenUpdating(ctx, hooks);
    GenerationRecord record;
    if (!StartEntry(ctx, run, i, record)) return false;
    // Holds the archive's stream made during the test restore until the entry ends.
    std::optional<DeflateInAdvance> deflating;
    if (!run.folder_mode && !BackUpAndProve(ctx, run, record, deflating)) return false;

    ctx.window.ShowLog("");
    const bool post_delete = ctx.config.Switch("General", "PostDelete");
    const bool packed = PackAndShip(ctx, run, ftp, record, post_delete, deflating);
    if (run.folder_mode) return packed;
    // The backup file moved into the archive goes only now, so that the copies get it.
    if (packed && post_delete) RemoveArchivedBackup(ctx, run, record);
    DeleteScratchDatabase(ctx, run);
    return true;
}

}  // namespace

void ReadRunSettings(ServiceContext& ctx) {
    const Config& c = ctx.config;
    ctx.settings.Update([&](HeldSettings& h) {
        h.Read(c, {"Datas/DbCount",
                   "Datas/ReserveBackupPath",
                   "Datas/DataPath",
                   "Datas/BackupPath",
                   "Datas/NETPath",
                   "General/ArchiveCount",
                   "General/FTPArchiveCount",
                   "General/CurrentArchiveNumber",
                   "General/ClientName",
                   "General/SendToVcpOffice",
                   "General/DelDays",
                   "General/DelLogs",
                   "General/DelBuffers",
                   "General/Archive2",
                   "General/Invisible",
                   "Mailsender/Host",
                   "Mailsender/Port",
                   "Mailsender/Username",
                   "Mailsender/Password",
                   "Mailsender/DestinationMail",
                   "Mailsender/ConnectionTimeOut",
                   "Mailsender/Active",
                   "Mailsender/TLS",
                   "Mailsender/CAFile",
                   "Firebird/Username",
                   "Firebird/Password",
                   "Firebird/Server",
                   "Firebird/StallMinutes",
                   "Updater/Host",
                   "Updater/Port",
                   "Updater/Passes"});
        h.exclude_ips = c.Text("General", "ExcludeIPs");
        h.send_on_success = c.Switch("Mailsender", "SendOnSuccess");
    });
}

void RunEntries(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks,
                RunOutcome& outcome) {
    try {
        ctx.run_log.Rewrite();
    } catch (const IoError& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: Cannot empty the run log: ") + e.what());
    }
    ReadRunSettings(ctx);
    WriteLog(ctx.main_log, "SYSTEM: Settings read.");
    for (int ignored : IgnoredDataPaths(ctx.config)) {
        WriteLog(ctx.main_log, "SYSTEM: " + IgnoredDataPathText(ctx.config, ignored));
    }
    RemoveLeftoverFiles(ctx);
    HeldSettings held = ctx.settings.Get();
    const int last_number = std::max(held.archive_count, 1);
    if (held.current_archive_number < 1 || held.current_archive_number > last_number) {
        if (held.current_archive_number != 0) {
            WriteLog(ctx.main_log, "SYSTEM: CurrentArchiveNumber " +
                                       std::to_string(held.current_archive_number) +
                                       " is outside 1.." + std::to_string(last_number) +
                                       ". Starting again at 1.");
        }
        ctx.settings.Update([](HeldSettings& h) { h.current_archive_number = 1; });
        ctx.config.WriteInteger("General", "CurrentArchiveNumber", 1);
    }
    run.started = ctx.clock.Now();
    run.records_failed = false;
    try {
        run.sequence = GenerationRecords(ctx.paths.GenerationRecordsFile()).BeginRun();
    } catch (const std::exception& e) {
        run.sequence = 0;
        const std::string m = std::string("Cannot write the generation records: ") + e.what();
        ShowAndLog(ctx, "SYSTEM: " + m);
        run.records_failed = true;
        MailStepError(ctx, "backup", m);
    }
    const std::string client_name = ctx.settings.Get().client_name;
    ctx.window.ShowLog(">>>");
    ctx.window.ShowLog("ClientName=" + client_name);
    WriteLog(ctx.main_log, "ClientName=" + client_name);

    const int count = std::min(held.db_count, kMaxEntries);
    int i = 0;
    do {
        ++i;
        if (StopRequested(ctx)) break;
        try {
            run.current_database.clear();
            run.made.reset();
            const bool fresh = ProcessEntry(ctx, run, ftp, hooks, i);
            if (fresh) ++outcome.fresh_entries;
            if (!run.current_database.empty()) {
                RunOutcome::Entry made;
                made.index = i;
                made.path = run.current_database;
                made.fresh = fresh;
                if (!fresh) made.why = run.last_error_text;
                if (run.made) {
                    made.generation = run.made->number;
                    made.failed_steps = FailedSteps(*run.made);
                    if (run.sequence == 0) made.failed_steps.push_back("its record was not kept");
                }
                if (fresh && run.made && run.made->Good()) {
                    ++outcome.proven_entries;
                    made.proven = true;
                    made.backup_bytes = run.made->backup.bytes;
                    made.archive_bytes = run.made->archive.bytes;
                    made.complete =
                        (!ctx.settings.Get().zip_active || run.made->archive.Present()) &&
                        made.failed_steps.empty();
                }
                outcome.entries.push_back(made);
            }
        } catch (const std::exception& e) {
            RunOutcome::Entry failed;
            failed.index = i;
            failed.path = run.current_database;
            failed.why = e.what();
            outcome.entries.push_back(failed);
            // A step that failed unexpectedly ends this entry only; the others still run.
            ShowAndLog(ctx, "SYSTEM: Error in entry " + std::to_string(i) + ": " + e.what());
            MailStepError(ctx, "backup of entry " + std::to_string(i), e.what());
            if (!run.restore_db.empty() && std::filesystem::exists(run.restore_db)) {
                DeleteScratchDatabase(ctx, run);
            }
        }
    } while (i < count);

    outcome.records_failed = run.records_failed;
    // Whatever failed has set the error flag with its report; the outcome keeps it.
    struct NoteError {
        ServiceContext& ctx;
        RunOutcome& outcome;
        ~NoteError() { outcome.error_reported = ctx.mailer.RunErrorFlag(); }
    } note_error{ctx, outcome};
    if (StopRequested(ctx)) {
        // The entries not done keep their files of this number; the next run redoes it.
        outcome.stopped = true;
        ShowAndLog(ctx, "SYSTEM: Stop requested. The run ends here; the archive number stays " +
                            std::to_string(ctx.settings.Get().current_archive_number) + ".");
        return;
    }
    if (outcome.fresh_entries == 0) {
        const std::string m = "No entry produced a fresh backup in this run.";
        ShowAndLog(ctx, "SYSTEM: " + m);
        // The entries' own reports, when there were any, have told the administrator.
        if (!ctx.mailer.RunErrorFlag()) MailStepError(ctx, "backup", m);
    }

    // A run that made no fresh backup leaves the number: its slot still holds the oldest
    // generation, and writing the next one would replace a newer good one.
    if (outcome.fresh_entries == 0) {
        WriteLog(ctx.main_log, "SYSTEM: Currentarchive number: " +
                                   std::to_string(ctx.settings.Get().current_archive_number));
        return;
    }
    held = ctx.settings.Get();
    int number = held.current_archive_number % std::max(held.archive_count, 1) + 1;
    try {
        number = RotationSlot(GenerationRecords(ctx.paths.GenerationRecordsFile()).ReadAll(),
                              held.current_archive_number, held.archive_count);
    } catch (const IoError& e) {
        // Without records the numbers go round.
        WriteLog(ctx.main_log, std::string("SYSTEM: ") + e.what());
    }
    ctx.settings.Update([&](HeldSettings& h) { h.current_archive_number = number; });
    try {
        ctx.config.WriteInteger("General", "CurrentArchiveNumber", number);
    } catch (const IniWriteError& e) {
        // The next run would use this run's number again and replace its files.
        ShowAndLog(ctx, std::string("SYSTEM: ") + e.what());
        MailStepError(ctx, "backup", std::string(e.what()) + " (CurrentArchiveNumber)");
    }
    WriteLog(ctx.main_log, "SYSTEM: Currentarchive number: " + std::to_string(number));
}

}  // namespace va
