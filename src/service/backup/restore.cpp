/*
 * Runs the test restore of a backup and checks what it produced. DoRestore moves RestoreDB into
 * the backup folder and streams the server's restore output into the run log, while the progress
 * display follows the growing scratch file. It then calls ProveRestoredDatabase, which opens the
 * restored database and rejects it if any index is inactive. Any fb::Error from the restore or
 * from that check takes the same path: it sets LastErrorText, goes to both logs and the window,
 * and is mailed through MailRestoreFailure. A stop (fb::Cancelled) is only logged.
 */
#include "service/backup/restore.h"

#include <algorithm>

#include "common/sharelib.h"
#include "common/step_progress.h"
#include "firebird/database.h"
#include "firebird/services.h"
#include "service/backup/database_backup.h"
#include "service/delivery/reports.h"

namespace va {

namespace {

// The test restore keeps the page size stored in the backup: a smaller one can leave
// indices with wide keys inactive, failing the proof of a sound backup.
constexpr int kBackupsOwnPageSize = 0;

void MailRestoreFailure(ServiceContext& ctx, const std::string& m) {
    const HeldSettings held = ctx.settings.Get();
    Mailer::Report report = ctx.mailer.Begin();
    report.SetSubject("VelaArchive error during RESTORE on " + held.client_name);
    InitMailMessage(ctx, report);
    AddErrorReportBody(ctx, report, {"VArchive Error during Restore: " + m});
    // The run's error flag is set before SendMail is called, whatever sending then does.
    ctx.mailer.SetRunErrorFlag();
    report.SendMail(HeldSmtpSettings(ctx));
}

}  // namespace

void ProveRestoredDatabase(const HeldSettings& held, const std::string& database) {
    std::string problem;
    try {
        // Connects as SYSDBA with the held Firebird password. A failure here or in the query below
        // becomes the "does not open" problem.
        fb::Attachment db =
            fb::Attachment::Connect(fb::DatabaseDsn(held.firebird_server, database),
                                    fb::Login{"SYSDBA", held.firebird_password, ""});
        fb::Transaction tra = db.StartTransaction();
        std::vector<fb::Row> inactive =
            db.Query(tra,
                     "select trim(rdb$index_name) as name from rdb$indices "
                     "where rdb$index_inactive = 1 order by rdb$index_name");
        tra.Commit();
        for (const fb::Row& row : inactive) {
            // Joins the names with ", ": inactive IDX_A and IDX_B give "IDX_A, IDX_B".
            problem += (problem.empty() ? "" : ", ") + row.Text("NAME");
        }
        if (!problem.empty()) problem = "indices left inactive by the restore: " + problem;
    } catch (const fb::Error& e) {
        problem = std::string("the restored database does not open: ") + e.what();
    }
    // Thrown outside the try, so the inactive-index message is not replaced by the "does not open"
    // one.
    if (!problem.empty()) throw fb::Error(problem);
}

int RestoreCache(std::int64_t backup_bytes) {
    // Computes backup_bytes × 3 / 4096, clamped to 2048..16384. For example, 20,000,000 bytes give
    // 14648; 1,000,000 give 732, which is raised to 2048; 100 MiB give 76800, which is cut to
    // 16384.
    return int(std::clamp<std::int64_t>(backup_bytes * 3 / 4096, 2048, 16384));
}

bool DoRestore(ServiceContext& ctx, RunState& run) {
    ctx.window.ShowLog("RESTORE: Starting Restore procedure...");
    WriteLog(ctx.main_log, "RESTORE: Starting Restore procedure...");
    WriteLog(ctx.run_log, "RESTORE_START_");
    const HeldSettings held = ctx.settings.Get();
    // The scratch database is put in the backup folder under RestoreDB's own file name:
    // /mnt/x/DATA_1.VRestore with backup path /srv/b becomes /srv/b/DATA_1.VRestore.
    run.restore_db = JoinPath(held.backup_path, FileNamePart(run.restore_db));
    const std::string original = "RESTORE: Original filename: " + run.target_db;
    const std::string target = "RESTORE: Target filename: " + run.restore_db;
    ctx.window.ShowLog(original);
    ctx.window.ShowLog(target);
    WriteLog(ctx.main_log, original);
    WriteLog(ctx.main_log, target);
    WriteLog(ctx.run_log, original);
    WriteLog(ctx.run_log, target);

    // Lines that only trace the restore's progress, for a developer: with General/DebugLog.
    const bool debug = ctx.config.Switch("General", "DebugLog");
    try {
        // The restored database comes to about the size of the one backed up.
        StepProgress shown(ctx.progress, "Test restore of " + FileNamePart(run.current_database),
                           ctx.progress ? FileSizeOf(run.current_database) : -1);
        fb::Restore(
            ServiceTargetOf(ctx), run.target_db, run.restore_db, kBackupsOwnPageSize,
            [&](const std::string& line) {
                // Each output line from the server moves the progress on to the scratch file's
                // current size.
                if (ctx.progress) shown(FileSizeOf(run.restore_db));
                if (debug) WriteLog(ctx.main_log, "3333 " + run.target_db);
                WriteLog(ctx.run_log, line);
                if (!debug) return;
                WriteLog(ctx.main_log, "sdd " + run.target_db);
                WriteLog(ctx.run_log, "dddd: " + run.target_db);
                ctx.window.ShowLog("dddd: " + run.target_db);
            },
            fb::RestoreMode::kReplaceOrCreate, RestoreCache(FileSizeOf(run.target_db)));
        shown.Finish(FileSizeOf(run.restore_db));
        // This runs inside the try, so a failed check is reported and mailed like a failed
        // restore.
        ProveRestoredDatabase(held, run.restore_db);
    } catch (const fb::Cancelled&) {
        WriteLog(ctx.main_log, "RESTORE: Restore stopped.");
        return false;
    } catch (const fb::Error& e) {
        const std::string m = e.what();
        run.last_error_text = m;
        ShowAndLog(ctx, "RESTORE: Error during Restore: " + m);
        WriteLog(ctx.run_log, "RESTORE Error: Error during Restore: " + m);
        MailRestoreFailure(ctx, m);
        return false;
    }
    ctx.window.ShowLog("RESTORE: Restore OK!");
    WriteLog(ctx.main_log, "RESTORE: Restore OK!");
    return true;
}

}  // namespace va
