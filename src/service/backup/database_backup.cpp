#include "service/backup/database_backup.h"

#include <filesystem>
#include <thread>

#include "common/sharelib.h"
#include "common/step_progress.h"
#include "firebird/services.h"
#include "platform/files.h"
#include "service/backup/generation_inventory.h"
#include "service/backup/purges.h"
#include "service/delivery/reports.h"

namespace va {

namespace {

// What the backup will come to, for its progress: the size of the entry's last backup,
// else about that of the database.
std::int64_t ExpectedBackupBytes(const ServiceContext& ctx, const RunState& run) {
    std::int64_t expected = -1;
    try {
        if (std::optional<GenerationRecord> newest =
                NewestRecord(GenerationRecords(ctx.paths.GenerationRecordsFile()).ReadAll(),
                             run.entry, run.current_database, true)) {
            expected = newest->backup.bytes;
        }
    } catch (const IoError&) {
    }
    return expected > 0 ? expected : FileSizeOf(run.current_database);
}

// Mails the report of a failed backup (message m) in the body form SendToVcpOffice
// chooses, and sets RunErrorFlag.
void MailBackupFailure(ServiceContext& ctx, const std::string& m) {
    ctx.run_log.Close();
    const HeldSettings held = ctx.settings.Get();
    const std::string subject = "VelaArchive error during BACKUP on " + held.client_name;
    Mailer::Report report = ctx.mailer.Begin();
    report.SetSubject(subject);
    if (held.send_to_vcp_office) {
        LoadRunLogIntoBody(ctx, report);
    } else {
        report.MBody(subject);
        report.MBody(kVersionLine);
        report.MBody("Error: " + m);
        report.MBody("");
        report.MBody("");
        report.MBody("Last LOG won't be sent, because of current settings:");
        report.MBody("SentToVcp=0");
    }
    RereadServerAddress(ctx);
    InitMailMessage(ctx, report);
    ctx.mailer.SetRunErrorFlag();
    try {
        report.SendMail(HeldSmtpSettings(ctx));
    } catch (const std::exception& e) {
        ShowAndLog(ctx, std::string("MAILSENDER: Error: ") + e.what());
    }
}

void RemoveQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::string PartialBackupName(const std::string& target_db) { return target_db + ".part"; }

fb::ServiceTarget ServiceTargetOf(const ServiceContext& ctx) {
    const HeldSettings held = ctx.settings.Get();
    return fb::ServiceTarget{held.firebird_server, fb::Login{"SYSDBA", held.firebird_password, ""},
                             held.stall_limit, [&ctx] { return StopRequested(ctx); }};
}

bool DoBackup(ServiceContext& ctx, RunState& run) {
    WriteLog(ctx.run_log, "SYSTEM: Starting Backup procedure...");
    ctx.window.ShowLog("BACKUP: Performing sweep...");
    WriteLog(ctx.run_log, "SYSTEM: Performing sweep...");

    if (!std::filesystem::exists(run.current_database)) {
        const std::string line = "BACKUP: Error opening file " + run.current_database +
                                 ". File not found. Skipping backup...";
        WriteLog(ctx.main_log, line);
        run.last_error_text = "the database file is not found";
        // A wrong path must not pass unnoticed: it is reported as a failed backup.
        MailBackupFailure(ctx, line);
        return false;
    }
    WriteLog(ctx.main_log, "BACKUP: File " + run.current_database + " found OK!");

    const HeldSettings held = ctx.settings.Get();
    try {
        if (held.del_days > 0) DelOldActive(ctx, run);
        if (held.del_logs > 0) DelOldLogs(ctx, run);
        if (held.del_buffers > 0) DelOldBuffers(ctx, run);
    } catch (const std::exception& e) {
        run.last_error_text = e.what();
        WriteLog(ctx.main_log,
                 std::string("BACKUP: Error during deleting old transactions,logs..: ") + e.what());
    }

    WriteLog(ctx.main_log, "BACKUP: Starting Sweep procedure...");
    bool server_stalled = false;
    try {
        fb::Sweep(ServiceTargetOf(ctx), run.current_database);
    } catch (const fb::Error& e) {
        run.last_error_text = e.what();
        if (dynamic_cast<const fb::Cancelled*>(&e) != nullptr) {
            WriteLog(ctx.main_log, "BACKUP: Backup stopped.");
            return false;
        }
        ShowAndLog(ctx, std::string("BACKUP: Error during sweep: ") + e.what());
        server_stalled = dynamic_cast<const fb::Stalled*>(&e) != nullptr;
    }
    ctx.window.ShowLog("BACKUP: Sweep complete.");
    WriteLog(ctx.run_log, "BACKUP: Sweep complete.");
    WriteLog(ctx.main_log, "BACKUP: Sweep complete...");
    WriteLog(ctx.main_log, "BACKUP: Starting Backup procedure...");
    ctx.window.ShowLog("BACKUP: Starting Backup procedure...");
    WriteLog(ctx.run_log, "BACKUP: Using parameters: DataBase=" + run.current_database);
    WriteLog(ctx.run_log, "BACKUP: Using parameters: TargetDB=" + run.target_db);

    const std::string partial = PartialBackupName(run.target_db);
    RemoveQuietly(partial);
    // The server writes into a file that is already private: with its own mode (0644 under
    // the usual umask) others could open it while it is written, and read on afterwards.
    const std::string why = MakePrivateFileFor(partial, run.current_database);
    if (!why.empty()) {
        WriteLog(ctx.main_log, "BACKUP: Cannot make " + partial +
                                   " private before the server writes it (" + why +
                                   "); the server makes it with its own mode");
    }
    const bool made_for_server = why.empty() && std::filesystem::exists(partial);
    try {
        // A server that stopped answering the sweep would keep the backup waiting too.
        if (server_stalled) throw fb::Stalled(run.last_error_text);
        StepProgress shown(ctx.progress, "Backup of " + FileNamePart(run.current_database),
                           ctx.progress ? ExpectedBackupBytes(ctx, run) : -1);
        auto back_up = [&] {
            fb::Backup(ServiceTargetOf(ctx), run.current_database, partial,
                       [&](const std::string& line) {
                           WriteLog(ctx.run_log, "BACKUP: " + line);
                           if (ctx.progress) shown(FileSizeOf(partial));
                       });
        };
        try {
            back_up();
        } catch (const fb::Error& e) {
            // The server's account is not the database's owner or group (a database it
            // reaches through other rights): it may not open the file made for it. It makes
            // its own, and the backup is never lost for its privacy.
            if (!made_for_server || dynamic_cast<const fb::Cancelled*>(&e) != nullptr ||
                dynamic_cast<const fb::Stalled*>(&e) != nullptr ||
                std::string(e.what()).find("cannot open backup file") == std::string::npos)
                throw;
            WriteLog(ctx.main_log, "BACKUP: The server may not write " + partial +
                                       ", made private for it; it makes the file itself, with "
                                       "its own mode, while it writes");
            RemoveQuietly(partial);
            back_up();
        }
        shown.Finish(FileSizeOf(partial));
        std::error_code ec;
        // The server writes the file with its own mode; the backup is as private as the
        // database it holds.
        std::filesystem::permissions(partial, std::filesystem::perms(0640), ec);
        if (ec)
            WriteLog(ctx.main_log, "BACKUP: Cannot make " + partial + " private: " + ec.message());
        std::filesystem::rename(partial, run.target_db, ec);
        if (ec) throw fb::Error("cannot replace " + run.target_db + ": " + ec.message());
    } catch (const fb::Cancelled&) {
        RemoveQuietly(partial);
        WriteLog(ctx.main_log, "BACKUP: Backup stopped.");
        return false;
    } catch (const std::exception& e) {
        const std::string m = e.what();
        run.last_error_text = m;
        RemoveQuietly(partial);
        WriteLog(ctx.run_log, "BACKUP: EXCEPTION DURING BACKUP RAISED !!!");
        WriteLog(ctx.run_log, "BACKUP Error: " + m);
        WriteLog(ctx.run_log, std::string(65, '-'));
        WriteLog(ctx.run_log, "BACKUP: Starting MailSender to prepare MailMessage for sending...");
        ShowAndLog(ctx, "BACKUP: Error during backup: " + m);
        MailBackupFailure(ctx, m);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::max(0, ctx.settings.Get().connection_timeout_ms)));
        return false;
    }
    ctx.window.ShowLog("BACKUP: Backup OK!");
    WriteLog(ctx.run_log, "BACKUP: Backup OK!");
    WriteLog(ctx.main_log, "BACKUP: Backup OK!");
    return true;
}

}  // namespace va
