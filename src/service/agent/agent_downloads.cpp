// Update downloads (only when the server's file is newer) and the progress reports of
// downloads and database copies.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/file_digest.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "platform/files.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// Always two decimals: for example, 37.5 gives "37.50".
std::string TwoDecimals(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

}  // namespace

// Sends a HEAD request with the current CA file. The announced length is kept for HTTPCopyFile
// even when the request fails. On success the server's time is returned and also kept in
// source_time_.
std::optional<DateTime> TDMAuto::SourceTime(const std::string& sfile) {
    download_client_.SetCaFile(CaFile());
    agent::HttpResult head = download_client_.Head(sfile);
    last_content_length_ = head.content_length;
    if (!head.ok || !head.server_time) return std::nullopt;
    source_time_ = *head.server_time;
    return source_time_;
}

// Returns true when the server's file is newer than dfile, or when dfile has no modification time.
// Returns false when the server gives no file or no time. found, if given, tells whether the
// server gave a time.
bool TDMAuto::IsNewFile(const std::string& sfile, const std::string& dfile, bool show_error,
                        bool* found) {
    std::optional<DateTime> source = SourceTime(sfile);
    if (found) *found = source.has_value();
    if (!source) {
        if (show_error) AddToLog("ERROR:Check update file not found:" + sfile);
        return false;
    }
    if (std::optional<DateTime> local = FileModifiedTime(dfile)) {
        local_time_ = *local;
        AddToLog("Source DateTime:" + FormatDateTimeShort(*source) +
                 "; Destination DateTime:" + FormatDateTimeShort(*local));
        return *source > *local;
    }
    AddToLog("Destination file not found:" + dfile);
    return true;
}

// Result codes. -10: no server file, or no download folder. 0: the local file is not older. 2:
// replaced and the old file deleted. 1: replaced but the .ex file remains. 4: first download with
// no local file. -3: the old file could not be moved aside. -6: the download or the final rename
// failed. -5: the first download failed. kRefusedUnsigned: a signature refusal.
int TDMAuto::CopyNewFile(int /*tip*/, const std::string& sfile, const std::string& dfile,
                         bool show_error) {
    std::optional<DateTime> source = SourceTime(sfile);
    if (!source) {
        if (show_error) AddToLog("ERROR:Download update file not found:" + sfile);
        return -10;
    }
    std::error_code ec;
    if (std::optional<DateTime> local = FileModifiedTime(dfile)) {
        local_time_ = *local;
        if (!(*source > *local)) {
            if (show_error) {
                AddToLog("WARNING:New version is not available.Working with local:" + dfile + "(" +
                         FormatDateTimeShort(*local) + ")");
            }
            return 0;
        }
        if (loop_) loop_->ProcessPending();
        // The new version arrives whole beside the old one before the old one moves.
        const std::string old = ChangeFileExt(dfile, ".ex");
        if (!HTTPCopyFile(sfile, dfile + ".new-download")) {
            if (download_refused_) return kRefusedUnsigned;
            if (show_error) AddToLog("ERROR:Unable to copy from:" + sfile + " to:" + dfile);
            return -6;
        }
        std::filesystem::rename(dfile, old, ec);
        if (ec) {
            std::filesystem::remove(dfile + ".new-download", ec);
            if (show_error) AddToLog("ERROR:Unable to rename old file:" + dfile);
            return -3;
        }
        std::filesystem::rename(dfile + ".new-download", dfile, ec);
        if (ec) {
            std::filesystem::rename(old, dfile, ec);
            if (show_error) AddToLog("ERROR:Unable to copy from:" + sfile + " to:" + dfile);
            return -6;
        }
        // The local time is set to the server's, so the next check finds them equal and returns 0
        // until the server's file changes.
        SetFileModifiedTime(dfile, *source);
        if (std::filesystem::remove(old, ec)) {
            AddToLog("New version downloaded succesfully from:" + sfile + " to " + dfile +
                     ". Old version deleted:" + old);
            return 2;
        }
        if (show_error) AddToLog("WARRNING:Unable to delete old file:" + old);
        return 1;
    }
    if (loop_) loop_->ProcessPending();
    const std::filesystem::path folder = std::filesystem::path(dfile).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (!ec) std::filesystem::permissions(folder, std::filesystem::perms(0700), ec);
        if (ec) {
            AddToLog("ERROR:Unable to create download path:" + folder.string());
            return -10;
        }
    }
    if (HTTPCopyFile(sfile, dfile)) {
        SetFileModifiedTime(dfile, *source);
        AddToLog("New version downloaded succesfully from:" + sfile + " to " + dfile);
        return 4;
    }
    const std::string old = ChangeFileExt(dfile, ".ex");
    // A .ex left by an interrupted replacement is restored as dfile when the fresh download fails.
    if (std::filesystem::exists(old, ec)) std::filesystem::rename(old, dfile, ec);
    if (download_refused_) return kRefusedUnsigned;
    if (show_error) AddToLog("ERROR:Unable to download new version from:" + sfile + " to " + dfile);
    return -5;
}

// Downloads into dfile.part and keeps the part only if every check passes: a complete transfer, a
// synced file, both announced lengths, an ELF or "#!" start, and a signature when signing is
// required. The part then gets mode 0700 and is renamed to dfile; on any failure it is removed.
bool TDMAuto::HTTPCopyFile(const std::string& sfile, const std::string& dfile) {
    const std::string partial = dfile + ".part";
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    // "wbx" fails if the file exists, which is why any old part is removed first. If the file
    // reappears in between, fopen fails and the method returns false.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(partial.c_str(), "wbx"),
                                                            std::fclose);
    if (!file) return false;
    Progress.position = 0;
    // An unknown length from HEAD gives 0, and then no progress is reported.
    Progress.max = last_content_length_ > 0 ? last_content_length_ : 0;
    NextProgressStep = 0;
    agent::HttpResult got =
        download_client_.Get(sfile, file.get(), [&](std::int64_t received, std::int64_t) {
            // Reported against the length the header request announced, and only then.
            Progress.position = received;
            if (Progress.max > 0) {
                ProgressReport(4, "HTTPCopy:", double(received) * 100.0 / double(Progress.max));
            }
            if (loop_) loop_->ProcessPending();
            // The callback returns false once the event loop has a quit request.
            return !(loop_ && loop_->QuitRequested());
        });
    download_client_.Disconnect();
    bool ok = got.ok && std::fflush(file.get()) == 0 && ::fsync(fileno(file.get())) == 0;
    file.reset();
    const std::int64_t size = FileSizeOf(partial);
    // A GET that announces its own length must match it too. A negative length skips this test.
    if (ok && got.content_length >= 0 && size != got.content_length) ok = false;
    // Every download is a program the agent will run: a page or a text in its place (a
    // proxy's error, a login page) is refused before it could replace the cached one.
    if (ok) {
        std::string start(60, '\0');
        std::ifstream in(partial, std::ios::binary);
        in.read(start.data(), std::streamsize(start.size()));
        start.resize(std::size_t(in.gcount()));
        // The literal is split because "\x7fELF" would read E and F as further hex digits of the
        // escape.
        if (!start.starts_with("\x7f"
                               "ELF") &&
            !start.starts_with("#!")) {
            AddToLog("ERROR:The download of " + sfile + " is not a program; it begins: " + start);
            ok = false;
        }
    }
    // The file the header request announced, or none: a length that differs is refused.
    if (ok && last_content_length_ >= 0 && size != last_content_length_) {
        AddToLog("ERROR:The download of " + sfile + " has " + std::to_string(size) +
                 " bytes where its header announced " + std::to_string(last_content_length_));
        ok = false;
    }
    // With the maker's key set, only a file the maker signed (NAME.sig beside it) stays.
    download_refused_ = false;
    if (ok) {
        const Signing signing = UpdateSigning();
        if (signing.required) {
            agent::HttpResult sig = download_client_.GetText(sfile + ".sig");
            download_client_.Disconnect();
            // An empty why means the signature over the part's SHA-256 was accepted.
            const std::string why =
                !sig.ok
                    ? "it has no signature (" + sfile + ".sig: " + sig.error + ")"
                    : SignatureProblem(signing, SignedFileMessage(FileSha256(partial)), sig.body);
            if (!why.empty()) {
                std::string start(80, '\0');
                std::ifstream in(partial, std::ios::binary);
                in.read(start.data(), std::streamsize(start.size()));
                start.resize(std::size_t(in.gcount()));
                RefuseUnsigned("The download of " + sfile, why, start);
                download_refused_ = true;
                ok = false;
            }
        }
    }
    if (ok) {
        ::chmod(partial.c_str(), 0700);  // updaters are run; nobody else may change them
        std::filesystem::rename(partial, dfile, ec);
        ok = !ec;
    }
    if (!ok) std::filesystem::remove(partial, ec);
    return ok;
}

void TDMAuto::ProgressReport(int stage, const char* what, double percent) {
    // NextProgressStep is reset to 0 by HTTPCopyFile at the start of each download.
    if (percent < NextProgressStep) return;
    // One report a 10 % step, however many steps one chunk of data crossed.
    NextProgressStep = (int(percent) / 10 + 1) * 10;
    LogAndReturnStatus(GUN, CurrentIdCommand, stage, int(std::nearbyint(percent)), 0,
                       what + TwoDecimals(percent) + "%");
}

void TDMAuto::FastCopyFileProgress(const std::string&, std::int64_t current_size,
                                   std::int64_t total_size, bool& can_continue) {
    // Sizes are scaled to hundreds of bytes and rounded. For example, 150 of 1000 bytes gives
    // position 2 of 10, which is reported as 20 %.
    Progress.max = std::llround(double(total_size) / 100.0);
    Progress.position = std::llround(double(current_size) / 100.0);
    if (Progress.max > 0) {
        ProgressReport(7, "FastCopy:", double(Progress.position) * 100.0 / double(Progress.max));
    }
    if (loop_) loop_->ProcessPending();
    can_continue = true;
}

// services_ points either at the ServiceControl the caller passed, which the agent does not own,
// or at an owned SystemdServiceControl created only when none was passed.
TDMAuto::TDMAuto(const Paths& paths, const Clock& clock, Config& config, EventLoop* loop,
                 ServiceControl* services)
    : own_services_(services ? nullptr : std::make_unique<SystemdServiceControl>()),
      services_(services ? services : own_services_.get()),
      paths_(paths),
      clock_(clock),
      config_(config),
      loop_(loop),
      agent_log_(paths.AgentLog(), clock) {
    agent_log_.SetFallback(LogFile::ToStandardError);
}

}  // namespace va
