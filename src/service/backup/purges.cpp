/*
 * Purges rows older than a day count from the current database: log tables, buffer tables, and
 * attachments listed in the server's monitoring table. Each purge writes an opening line, connects
 * as SYSDBA with the held settings, and runs each delete in its own transaction. The cut-off is
 * the clock's time minus that many days. A purge returns false, after a log line, when it cannot
 * connect or a delete fails.
 */
#include "service/backup/purges.h"

#include <optional>
#include <vector>

#include "firebird/database.h"

namespace va {

namespace {

struct DeleteStatement {
    const char* sql;
    const char* report;  // what the log line says after the count
};

// What a purge is: its log prefix, its opening line and its day count.
struct Purge {
    const char* prefix;   // "DelLogs:"
    const char* opening;  // "DelLogs: Deleting old logs:"
};

// With days 30 the cut-off is now minus 720 hours; with 0 it is now, so every row dated up to this
// moment matches.
DateTime CutOff(const ServiceContext& ctx, int days) {
    return ctx.clock.Now() - std::chrono::hours(24) * days;
}

// What every purge begins with: the opening line, the connection and its line.
std::optional<fb::Attachment> Connect(ServiceContext& ctx, const RunState& run,
                                      const Purge& purge) {
    HeldSettings held = ctx.settings.Get();
    WriteLog(ctx.main_log, std::string(purge.opening) + run.current_database);
    // Only fb::Error is caught here; any other exception reaches the caller.
    try {
        fb::Attachment db =
            fb::Attachment::Connect(fb::DatabaseDsn(held.firebird_server, run.current_database),
                                    fb::Login{"SYSDBA", held.firebird_password, ""});
        WriteLog(ctx.main_log, std::string(purge.prefix) + " Conected to db.");
        return db;
    } catch (const fb::Error& e) {
        WriteLog(ctx.main_log, std::string(purge.prefix) + " Unable to connect to db:" + e.what());
        return std::nullopt;
    }
}

bool RunDeletes(ServiceContext& ctx, const RunState& run, const Purge& purge, int days,
                const std::vector<DeleteStatement>& statements) {
    std::optional<fb::Attachment> db = Connect(ctx, run, purge);
    if (!db) return false;
    for (const DeleteStatement& statement : statements) {
        // The transaction is started outside the try, so a failure to start it reaches the caller
        // rather than being logged here.
        fb::Transaction tra = db->StartTransaction();
        try {
            // The count logged is the row count Execute reports for this statement alone.
            std::int64_t rows = db->Execute(tra, statement.sql, {{"otdata", CutOff(ctx, days)}});
            tra.Commit();
            WriteLog(ctx.main_log,
                     std::string(purge.prefix) + std::to_string(rows) + statement.report);
        } catch (const fb::Error& e) {
            // Rollback is attempted only when the transaction is still active, since a failed
            // Commit may already have ended it.
            if (tra.Active()) tra.Rollback();
            WriteLog(ctx.main_log, std::string(purge.prefix) + " Unable to delete:" + e.what());
            // The first failing statement stops the purge; statements before it stay committed.
            return false;
        }
    }
    return true;
}

}  // namespace

bool DelOldLogs(ServiceContext& ctx, const RunState& run) {
    return RunDeletes(
        ctx, run, {"DelLogs:", "DelLogs: Deleting old logs:"}, ctx.settings.Get().del_logs,
        {{" delete from log where (data<=:otdata) ", " records deleted from table log."},
         {" delete from logs where (data<=:otdata) ", " records deleted from table logs."},
         {" delete from ZUZUVAZAVA_LOG where (date_cr<=:otdata) ",
          " records deleted from table ZUZUVAZAVA_LOG."}});
}

bool DelOldBuffers(ServiceContext& ctx, const RunState& run) {
    // Rows in bufer are deleted first, through the subquery on masterbufer. If masterbufer were
    // purged first, that subquery would find no old masters and their bufer rows would remain.
    return RunDeletes(ctx, run, {"DelBuffers:", "DelBuffers: Deleting old buffers:"},
                      ctx.settings.Get().del_buffers,
                      {{" delete from bufer where fidmaster in (select id from masterbufer where "
                        "data<=:otdata) ",
                        " records deleted from table bufer."},
                       {" delete from masterbufer where (data<=:otdata) ",
                        " records deleted from table masterbufer."}});
}

bool DelOldActive(ServiceContext& ctx, const RunState& run) {
    const Purge purge{"DelOAT:", "DelOAT: Deleting old active transactions:"};
    std::optional<fb::Attachment> db = Connect(ctx, run, purge);
    if (!db) return false;
    const HeldSettings held = ctx.settings.Get();
    // With no excluded address, the condition and its two parameters are left out entirely.
    const bool exclude = !held.exclude_ips.empty();
    // The server shows a remote address with its port ("10.0.0.5/49152"): an attachment
    // from the excluded address is spared whatever its port.
    const std::string condition = exclude ? " and (MON$REMOTE_ADDRESS<>:ExcludeIPS)\n"
                                            " and (MON$REMOTE_ADDRESS not starting with "
                                            ":ExcludeIPSPort)\n"
                                          : "";
    fb::Params params = {{"otdata", CutOff(ctx, held.del_days)}};
    if (exclude) {
        params["ExcludeIPS"] = held.exclude_ips;
        params["ExcludeIPSPort"] = held.exclude_ips + "/";
    }

    // A failure of the listing reaches the caller.
    fb::Transaction listing = db->StartTransaction();
    // Every listed attachment is logged before deletion, so the log records what the delete is
    // about to remove.
    std::vector<fb::Row> rows =
        db->Query(listing,
                  "select * from MON$ATTACHMENTS where (mon$timestamp<=:otdata) \n" + condition +
                      "order by mon$timestamp ",
                  params);
    for (const fb::Row& row : rows) {
        WriteLog(ctx.main_log, "DelOAT:" + row.Text("MON$TIMESTAMP") + "->" +
                                   row.Text("MON$REMOTE_ADDRESS") + "->" +
                                   row.Text("MON$REMOTE_PROCESS") + "->" +
                                   row.Text("MON$ATTACHMENT_NAME"));
    }
    // Committing ends the listing's snapshot; the delete runs in a new transaction and sees the
    // monitoring table afresh.
    listing.Commit();

    fb::Transaction deletion = db->StartTransaction();
    try {
        // The cut-off is taken again, slightly later than the listing's. The delete can therefore
        // reach attachments that crossed it in between.
        params["otdata"] = CutOff(ctx, held.del_days);
        db->Execute(deletion,
                    " delete  from MON$ATTACHMENTS where (mon$timestamp<=:otdata)\n" + condition,
                    params);
        deletion.Commit();
    } catch (const fb::Error& e) {
        if (deletion.Active()) deletion.Rollback();
        WriteLog(ctx.main_log, std::string("SYSTEM: Unable to delete:") + e.what());
        return false;
    }
    // The count is the listing's row count, not a count of rows the delete removed, so the two can
    // differ.
    WriteLog(ctx.main_log,
             "DelOAT: Old active trransaction deleted:" + std::to_string(rows.size()));
    if (exclude) WriteLog(ctx.main_log, "DelOAT: Excluded IPs:" + held.exclude_ips);
    return true;
}

}  // namespace va
