/*
 * Copies a backup file to up to three destinations in turn (a reserve share folder, a network
 * share folder and a mapped destination file), logs each outcome and records it in a CopyResult.
 * CopyToShare connects the share, updates counters in the configuration, then copies through
 * CopyShown, which draws progress and polls for a stop request. CopyToDestinations checks for a
 * stop between destinations. CopiesBeside runs CopyToDestinations on its own thread with a side
 * context whose log lines and drawing are held, and writes them out once that thread has been
 * waited for, in Finish or in the destructor.
 */
#include "service/delivery/share_copies.h"

#include "common/path_names.h"
#include "common/sharelib.h"
#include "common/step_progress.h"
#include "platform/ini_file.h"
#include "platform/share_connection.h"

namespace va {

namespace {

// Copies the backup over destination, drawing the copy's progress when somebody watches.
bool CopyShown(ServiceContext& ctx, const std::string& target_db, const std::string& destination,
               std::string& error) {
    // The size is looked up only when a progress stream exists; otherwise -1 goes to StepProgress
    // and to Finish.
    const std::int64_t size = ctx.progress ? FileSizeOf(target_db) : -1;
    StepProgress shown(ctx.progress, "Copy to " + destination, size);
    // The second callback lets the copy abort on a stop request, so a false result may be a stop
    // rather than an error; callers tell the two apart by asking StopRequested again.
    const bool ok = CopyFileReplacing(
        target_db, destination, error, [&](std::int64_t n) { shown(n); },
        [&ctx] { return StopRequested(ctx); });
    if (ok) shown.Finish(size);
    return ok;
}

// The context of the copies' thread: the run's, with the lines and the drawing held.
ServiceContext SideContext(ServiceContext& ctx, LogFile& held_log, std::ostream& drawn) {
    // held_log takes one slot of the run's context so the thread's lines are held rather than
    // written; config, settings and the other members are the run's own, shared with the main
    // thread.
    ServiceContext side{ctx.paths,   ctx.clock,  ctx.config, held_log,
                        ctx.run_log, ctx.window, ctx.mailer, ctx.settings};
    // Carries the run's stop request into the side context, which StopRequested consults during
    // the copies.
    side.stop_requested = ctx.stop_requested;
    // Progress goes to the held stream only when the run draws progress at all; WriteHeld passes
    // its text on later.
    side.progress = ctx.progress ? &drawn : nullptr;
    return side;
}

}  // namespace

CopyResult CopyToShare(ServiceContext& ctx, const std::string& target_db, const std::string& folder,
                       bool count_missed) {
    const std::string destination = JoinPath(folder, FileNamePart(target_db));
    // Starts as configured, neither made nor stopped; the error text builds up as lines are
    // logged.
    CopyResult result{true, destination, false, ""};
    // Each line goes to the main log and is appended to result.error, newline-separated, so the
    // caller gets the text the log got.
    auto log = [&](const std::string& line) {
        WriteLog(ctx.main_log, line);
        result.error += (result.error.empty() ? "" : "\n") + line;
    };
    const std::string user = ctx.config.Secret("VNetCopy", "Username");
    const std::string password = ctx.config.Secret("VNetCopy", "Password");
    ShareResult connection;
    // A failed connection does not stop the copy below; if that copy still succeeds, these lines
    // are cleared from result.error.
    if (!ConnectDrive(user, password, folder, "", connection)) {
        log("SYSTEM: NETWORK ERROR: Could not connect to network resource (target netcopy "
            "path).");
        log("SYSTEM: NETWORK ERROR: " + connection.description);
    } else {
        WriteLog(ctx.main_log, "SYSTEM: Network resource connected successfully.");
    }
    // The counters are bookkeeping: a settings file that cannot be written never keeps
    // the backup from its copy.
    try {
        // Only callers passing count_missed (the reserve copy in CopyToDestinations) count a
        // nonzero connection code as a missed copy.
        if (count_missed && connection.code != 0) {
            ctx.config.WriteInteger("General", "MissedNetCopies",
                                    ctx.config.Integer("General", "MissedNetCopies") + 1);
        }
        // The code is written on every call, zero included, so the file shows the last attempt's
        // outcome.
        ctx.config.WriteInteger("vnetcopy", "errorcode", connection.code);
    } catch (const IniWriteError& e) {
        WriteLog(ctx.main_log, std::string("SYSTEM: ") + e.what());
    }

    std::string error;
    if (CopyShown(ctx, target_db, destination, error)) {
        WriteLog(ctx.main_log, "NETWORK: File *** " + destination + " *** copied successfully.");
        result.made = true;
        result.error.clear();
        return result;
    }
    // A failure after a stop request is reported as stopped rather than failed, and its error text
    // is dropped.
    if (StopRequested(ctx)) {
        WriteLog(ctx.main_log, "NETWORK: Copy stopped.");
        result.stopped = true;
        result.error.clear();
        return result;
    }
    log("NETWORK: Error during netcopy: " + error);
    return result;
}

CopyResults CopyToDestinations(ServiceContext& ctx, const std::string& target_db) {
    // An empty destination is one never configured: nothing is copied there.
    CopyResults results;
    // The reserve path is taken from the held settings as they stand, without rereading the file.
    const std::string reserve = ctx.settings.Get().reserve_backup_path;
    if (!reserve.empty() && reserve != kDisabled) {
        results.reserve = CopyToShare(ctx, target_db, reserve, true);
    }

    // A stop skips the remaining destinations; their results stay default, with configured false.
    if (StopRequested(ctx)) return results;
    std::string net_path;
    // NETPath is reread under the store's lock, updating the held value, so an edit to the file is
    // picked up; a missing key keeps the held value.
    ctx.settings.Update([&](HeldSettings& h) {
        h.Read(ctx.config, {"Datas/NETPath"});
        net_path = h.net_path;
    });
    if (!net_path.empty() && net_path != kDisabled) {
        results.network = CopyToShare(ctx, target_db, net_path, false);
    }

    if (StopRequested(ctx)) return results;
    // NetMap is a full file path, not a folder: the copy goes to net_map itself, with no share
    // connection.
    const std::string net_map = ctx.config.Text("Datas", "NetMap");
    if (!net_map.empty() && net_map != kDisabled) {
        CopyResult& mapped = results.mapped;
        // No log lambda here; the same two error lines are composed by hand below.
        mapped = CopyResult{true, net_map, false, ""};
        std::string error;
        if (CopyShown(ctx, target_db, net_map, error)) {
            WriteLog(ctx.main_log, "MAPDRIVE: File copied successfully to " + net_map);
            mapped.made = true;
        } else if (StopRequested(ctx)) {
            WriteLog(ctx.main_log, "MAPDRIVE: Copy stopped.");
            mapped.stopped = true;
        } else {
            WriteLog(ctx.main_log, "MAPDRIVE: Error: unable to copy.");
            WriteLog(ctx.main_log, "MAPDRIVE: " + error);
            mapped.error = "MAPDRIVE: Error: unable to copy.\nMAPDRIVE: " + error;
        }
    }
    return results;
}

// Members initialize in declaration order (held_log_, drawn_, then side_), so side_ gets a
// constructed log and stream before the thread starts in the body.
CopiesBeside::CopiesBeside(ServiceContext& ctx, std::string target_db)
    : ctx_(ctx), held_log_(ctx.clock), side_(SideContext(ctx, held_log_, drawn_)) {
    results_ = std::async(std::launch::async, [this, target = std::move(target_db)] {
        return CopyToDestinations(side_, target);
    });
}

CopiesBeside::~CopiesBeside() {
    // An invalid future means Finish already took the results with get, so nothing is left to wait
    // for or write.
    if (!results_.valid()) return;
    results_.wait();
    // A destructor must not throw, so a failing write is reported on standard error instead.
    try {
        WriteHeld();
    } catch (const std::exception& e) {
        // The entry already ends with an error; the copies' lines still reach the journal.
        LogFile::ToStandardError("NETWORK: the lines of the copies", e.what());
    }
}

CopyResults CopiesBeside::Finish() {
    // get rethrows whatever the copies threw, after the held lines are written.
    results_.wait();
    WriteHeld();
    return results_.get();
}

void CopiesBeside::WriteHeld() {
    WriteHeldLines(ctx_.main_log, held_log_);
    if (ctx_.progress) {
        *ctx_.progress << drawn_.str() << std::flush;
        // Emptying the held drawing keeps a second WriteHeld from drawing it twice.
        drawn_.str("");
    }
}

}  // namespace va
