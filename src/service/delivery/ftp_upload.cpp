/*
 * Turns a backup file name into its rotated remote name, reads the FTP account from the
 * configuration, and runs one upload through the member FtpClient. FtpUpload checks the FTPActive
 * switch, connects, and works out the remote name. It then calls Put with a progress callback that
 * feeds bytes_sent_ and the progress display, and disconnects. Connection and upload failures are
 * logged, flagged on the mailer and mailed; a stop request ends the upload without a failure
 * report.
 */
#include "service/delivery/ftp_upload.h"

#include <charconv>
#include <filesystem>

#include "common/path_names.h"
#include "common/sharelib.h"
#include "common/step_progress.h"
#include "service/delivery/reports.h"

namespace va {

// Worked example: "DATA_7.Gbk_.zip" gives u = 5 and d = 7, so s = "7"; with 3 slots, 7 % 3 = 1 and
// the result is "DATA_" + "1" + ".Gbk_.zip". Without a "_" the number runs from the start of the
// name, and a "." before the first "_" leaves s empty, which is rejected. slots must be positive,
// as both callers check.
std::optional<std::string> FtpRemoteName(const std::string& f, int slots, std::string* bad_number) {
    // Positions count from 1; 0 means "not found", as the rotation rule is written.
    std::size_t u = f.find('_') == std::string::npos ? 0 : f.find('_') + 1;
    std::size_t d = f.find('.') == std::string::npos ? 0 : f.find('.') + 1;
    std::string s;
    if (d > u + 1) s = f.substr(u, d - u - 1);
    // One inner "_" is dropped, so "A_1_2.zip" reads the number 12 and becomes "A_" + k + ".zip".
    if (std::size_t under = s.find('_'); under != std::string::npos) s.erase(under, 1);
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || d == 0) {
        if (bad_number) *bad_number = s;
        return std::nullopt;
    }
    // A remainder of 0 maps to slots itself, so with 3 slots the number 6 becomes 3 and 7 becomes
    // 1.
    long long k = value % slots;
    if (k == 0) k = slots;
    return f.substr(0, u) + std::to_string(k) + f.substr(d - 1);
}

FtpSettings ReadFtpSettings(const Config& c) {
    // Fields follow declaration order: the Mode switch fills active_mode, so on means active mode,
    // and TLS fills tls.
    return FtpSettings{c.Secret("FTP", "Host"), c.Integer("FTP", "Port"), c.Secret("FTP", "User"),
                       c.Secret("FTP", "Pass"), c.Switch("FTP", "Mode"),  c.Switch("FTP", "TLS"),
                       c.Text("FTP", "CAFile")};
}

std::string RemoteNameOf(const std::string& file_name, int slots) {
    if (slots <= 0) return file_name;
    return FtpRemoteName(file_name, slots, nullptr).value_or(file_name);
}

namespace {

void MailFtpFailure(ServiceContext& ctx, const std::string& subject_start,
                    const std::string& short_body) {
    const HeldSettings held = ctx.settings.Get();
    Mailer::Report report = ctx.mailer.Begin();
    report.SetSubject(subject_start + held.client_name);
    AddErrorReportBody(ctx, report, {short_body});
    InitMailMessage(ctx, report);
    ctx.mailer.SetRunErrorFlag();
    report.SendMail(HeldSmtpSettings(ctx));
}

}  // namespace

std::optional<std::string> FtpUploader::FtpUpload(ServiceContext& ctx, const std::string& file) {
    WriteLog(ctx.main_log, "SYSTEM: Reading FTP settings...");
    last_error_.clear();
    const Config& c = ctx.config;
    const bool active = c.Switch("FTP", "FTPActive");
    const FtpSettings settings = ReadFtpSettings(c);
    c.Secret("FTP", "FTPFolder");  // read with the others; files go to the login folder
    if (!active) {
        WriteLog(ctx.main_log, "FTP: FTP module is not active. Skipping...");
        WriteLog(ctx.main_log, "FTP: Closing FTP module...");
        return std::nullopt;
    }
    WriteLog(ctx.main_log, "FTP: FTP module is active.");
    WriteLog(ctx.main_log,
             settings.active_mode ? "FTP: Passive mode=False." : "FTP: Passive mode=True.");
    if (settings.tls) WriteLog(ctx.main_log, "FTP: TLS required (AUTH TLS).");

    client_.CancelWhen([&ctx] { return StopRequested(ctx); });
    FtpResult connected = client_.Connect(settings);
    // A stop during the connection ends the upload with no error text recorded and no mail sent.
    if (StopRequested(ctx)) {
        client_.Disconnect();
        WriteLog(ctx.main_log, "FTP: Upload stopped.");
        return std::nullopt;
    }
    if (connected.ok) {
        WriteLog(ctx.main_log, "FTP: Connected.");
    } else {
        // A failed connection is logged and mailed, but the code still goes on to Put below, whose
        // result decides what is returned.
        ctx.mailer.SetRunErrorFlag();
        WriteLog(ctx.main_log, "FTP: Connection error: " + connected.error);
        last_error_ = "Connection error: " + connected.error;
        MailFtpFailure(ctx, "VelaArchive error during connection to FTP on  ",
                       "VArchive Error mail:" + connected.error);
    }

    const std::string local_name = FileNamePart(file);
    std::string remote = local_name;
    const int slots = ctx.settings.Get().ftp_archive_count;
    // A name with no readable number keeps its local name on the server; only the log shows why.
    if (slots > 0) {
        std::string bad;
        if (auto rotated = FtpRemoteName(local_name, slots, &bad)) {
            remote = *rotated;
        } else {
            WriteLog(ctx.main_log, "FTP: Error creating FTP Archive filename:" + bad);
        }
    }

    std::optional<std::string> uploaded;
    try {
        const std::int64_t size = FileSizeOf(file);
        WriteLog(ctx.main_log, "FTP: uploading...:" + file + " to:" + remote);
        StepProgress shown(ctx.progress, "Upload " + local_name, size);
        // The callback keeps the latest count in bytes_sent_, which the failure text below reports
        // next to the file size.
        FtpResult put = client_.Put(settings, file, remote, [&](std::int64_t sent) {
            bytes_sent_ = sent;
            shown(sent);
        });
        if (put.ok) shown.Finish(size);
        shown.Done();
        // Stop is checked before success, so a transfer that completed while a stop was requested
        // returns nothing and records no error.
        if (StopRequested(ctx)) {
            WriteLog(ctx.main_log, "FTP: Upload stopped.");
        } else if (put.ok) {
            WriteLog(ctx.main_log, "FTP: Uploaded:" + file + " to:" + remote);
            uploaded = remote;
            if (!put.warning.empty()) WriteLog(ctx.main_log, "FTP: " + put.warning);
        } else {
            ctx.mailer.SetRunErrorFlag();
            const std::string counts = "Byte send:" + std::to_string(bytes_sent_) + ";" +
                                       "File size:" + std::to_string(size) + ";";
            WriteLog(ctx.main_log, "FTP: Upload error: " + counts + put.error);
            last_error_ = "Upload error: " + counts + put.error;
            // Mailed also when every byte was sent: the file may still not be in place.
            MailFtpFailure(ctx, "VelaArchive error during upload archive file on  ",
                           "VArchive Error mail: " + counts + put.error);
        }
        client_.Disconnect();
        WriteLog(ctx.main_log, "FTP: Disconnected.");
    } catch (const std::exception& e) {
        WriteLog(ctx.main_log, "FTP: Second try except on ftp.Put OK.");
        if (last_error_.empty()) last_error_ = e.what();
    }
    WriteLog(ctx.main_log, "FTP: Closing FTP module...");
    return uploaded;
}

}  // namespace va
