#include "service/backup/backup_run.h"

#include <cstdio>
#include <filesystem>

#include "common/config_keys.h"
#include "service/backup/archive.h"
#include "service/backup/database_backup.h"
#include "service/backup/restore.h"
#include "service/delivery/reports.h"
#include "service/delivery/share_copies.h"

namespace va {

namespace {

// Sends a report built by the caller and logs the outcome as E7.5 and E8 say.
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

// E7: an error escaped the database step.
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

// E8: an error escaped the restore step.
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

void ProcessEntry(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks,
                  int i) {
    Config& c = ctx.config;
    if (c.ReadBool("General", "StopVa", false) &&
        c.ReadBool("Updater", "UpdateInProgress", false)) {
        if (hooks.service_shutdown) hooks.service_shutdown();
    }
    const HeldSettings held = ctx.settings.Get();
    if (i <= 10) run.current_database = held.data_paths[std::size_t(i - 1)];
    if (run.current_database.empty()) {
        WriteLog(ctx.main_log,
                 "SYSTEM: " + DataPathKey(std::min(i, 10)) + " is empty. Skipping entry...");
        return;
    }
    ctx.window.ShowLog(">");
    WriteLog(ctx.main_log, "CurrentDatabase=" + run.current_database);
    ctx.window.ShowLog("CurrentDatabase=" + run.current_database);
    WriteLog(ctx.main_log, "MAILSENDER: Destination e-mail: " + held.destination_mail);
    run.backup_failed = false;
    run.restore_failed = false;
    run.folder_mode = false;

    const int number = held.current_archive_number;
    if (IsFolderEntry(run.current_database)) {
        run.target_db = FolderTargetName(run.current_database, held.backup_path, number);
        run.folder_mode = true;
        WriteLog(ctx.main_log, "FOLDER: Source=" + run.current_database);
        WriteLog(ctx.main_log, "FOLDER: Destination=" + run.target_db);
    } else {
        run.target_db = DatabaseTargetName(run.current_database, held.backup_path, number);
        run.restore_db = RestoreName(run.target_db);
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
            return;
        }
        try {
            DoRestore(ctx, run);
        } catch (const std::exception& e) {
            ReportEscapedRestoreError(ctx, run, e.what());
        }
    }

    ctx.window.ShowLog("");
    const bool post_delete = c.ReadBool("General", "PostDelete", false);
    WriteLog(ctx.main_log, "Before FTP DBFile:" + run.target_db);
    const HeldSettings now = ctx.settings.Get();
    if (now.zip_active) {
        MakeZipArchive(ctx, run, now.zip_password, post_delete);
        WriteLog(ctx.main_log, "Before colling FtpUpload");
        ftp.FtpUpload(ctx, ZipArchiveName(run.target_db));
        WriteLog(ctx.main_log, "After colling FtpUpload");
    } else if (!run.folder_mode) {
        WriteLog(ctx.main_log, "Before colling FtpUpload without zip");
        ftp.FtpUpload(ctx, run.target_db);
    }

    if (!run.folder_mode) {
        CopyToDestinations(ctx, run.target_db);
        // The backup file moved into the archive goes only now, so that the copies get it.
        if (now.zip_active && post_delete) RemovePackedBackup(ctx, run);
        DeleteScratchDatabase(ctx, run);
    }
}

}  // namespace

void ReadRunSettings(ServiceContext& ctx) {
    const Config& c = ctx.config;
    ctx.settings.Update([&](HeldSettings& h) {
        h.db_count = c.ReadInteger("Datas", "DbCount", h.db_count);
        h.reserve_backup_path = c.ReadString("Datas", "ReserveBackupPath", h.reserve_backup_path);
        for (std::size_t i = 0; i < h.data_paths.size(); ++i) {
            h.data_paths[i] = c.ReadString("Datas", DataPathKey(int(i) + 1), h.data_paths[i]);
        }
        h.backup_path = c.ReadString("Datas", "BackupPath", h.backup_path);
        h.net_path = c.ReadString("Datas", "NETPath", h.net_path);
        h.archive_count = c.ReadInteger("General", "ArchiveCount", h.archive_count);
        h.ftp_archive_count = c.ReadInteger("General", "FTPArchiveCount", h.ftp_archive_count);
        h.current_archive_number =
            c.ReadInteger("General", "CurrentArchiveNumber", h.current_archive_number);
        h.client_name = c.ReadString("General", "ClientName", h.client_name);
        h.send_to_vcp_office = c.ReadBool("General", "SendToVcpOffice", h.send_to_vcp_office);
        h.del_days = c.ReadInteger("General", "DelDays", h.del_days);
        h.del_logs = c.ReadInteger("General", "DelLogs", h.del_logs);
        h.del_buffers = c.ReadInteger("General", "DelBuffers", h.del_buffers);
        h.exclude_ips = c.ReadString("General", "ExcludeIPs", "");
        h.archive2 = c.ReadBool("General", "Archive2", h.archive2);
        h.invisible = c.ReadBool("General", "Invisible", h.invisible);
        h.mail_host = c.ReadString("Mailsender", "Host", h.mail_host);
        h.mail_port = c.ReadInteger("Mailsender", "Port", h.mail_port);
        h.mail_username = c.ReadString("Mailsender", "Username", h.mail_username);
        h.mail_password = c.ReadScrambled("Mailsender", "Password", h.mail_password);
        h.destination_mail = c.ReadString("Mailsender", "DestinationMail", h.destination_mail);
        h.connection_timeout_ms =
            c.ReadInteger("Mailsender", "ConnectionTimeOut", h.connection_timeout_ms);
        h.send_on_success = c.ReadBool("Mailsender", "SendOnSuccess", false);
        h.firebird_username = c.ReadString("Firebird", "Username", h.firebird_username);
        h.firebird_password = c.ReadScrambled("Firebird", "Password", h.firebird_password);
        h.firebird_server = c.ReadString("Firebird", "Server", h.firebird_server);
        h.update_host = c.ReadString("Updater", "Host", h.update_host);
        h.update_port = c.ReadInteger("Updater", "Port", h.update_port);
        h.update_passes = c.ReadInteger("Updater", "Passes", h.update_passes);
    });
}

void RunEntries(ServiceContext& ctx, RunState& run, FtpUploader& ftp, const RunHooks& hooks) {
    ctx.run_log.Rewrite();
    ReadRunSettings(ctx);
    WriteLog(ctx.main_log, "SYSTEM: Settings read.");
    if (ctx.settings.Get().current_archive_number == 0) {
        ctx.settings.Update([](HeldSettings& h) { h.current_archive_number = 1; });
        ctx.config.WriteInteger("General", "CurrentArchiveNumber", 1);
    }
    const std::string client_name = ctx.settings.Get().client_name;
    ctx.window.ShowLog(">>>");
    ctx.window.ShowLog("ClientName=" + client_name);
    WriteLog(ctx.main_log, "ClientName=" + client_name);

    const int count = ctx.settings.Get().db_count;
    int i = 0;
    do {
        ++i;
        ProcessEntry(ctx, run, ftp, hooks, i);
    } while (i < count);

    HeldSettings held = ctx.settings.Get();
    int number = held.current_archive_number + 1;
    if (number > held.archive_count) number = 1;
    ctx.settings.Update([&](HeldSettings& h) { h.current_archive_number = number; });
    ctx.config.WriteInteger("General", "CurrentArchiveNumber", number);
    WriteLog(ctx.main_log, "SYSTEM: Currentarchive number: " + std::to_string(number));
}

}  // namespace va
