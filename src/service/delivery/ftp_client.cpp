/*
 * Moves backup files to and from an FTP server through one reused libcurl easy handle. Each
 * operation resets the handle with CommonOptions, sets its own URL and options, and runs it
 * through Perform. Perform refuses active mode over TLS on the affected libcurl versions, wires
 * progress and cancellation into the transfer, and turns curl errors into FtpResult text. Put
 * uploads under a ".part" name and renames it onto the final name, with fallbacks for servers that
 * cannot. Get, Read and List fetch a file, a stream or a list of names. The public calls create
 * Handle when needed; Store, Commands, Exists and RemoteSize expect it to exist already.
 */
#include "service/delivery/ftp_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace va {

namespace {

struct Progress {
    // Either pointer may be null or point to an empty function; OnProgress checks each before
    // calling it.
    const std::function<void(std::int64_t)>* on_progress;
    const std::function<bool()>* cancelled;
};

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* progress = static_cast<Progress*>(user);
    // Reports the bytes uploaded once any have been sent, and otherwise the bytes downloaded, so
    // one callback serves both Put and Get.
    if (progress->on_progress && *progress->on_progress) {
        (*progress->on_progress)(ulnow > 0 ? ulnow : dlnow);
    }
    // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Perform reports
    // as "stopped".
    return progress->cancelled && *progress->cancelled && (*progress->cancelled)() ? 1 : 0;
}

// Swallows any body so libcurl's default of writing it to stdout is not used. Returning the full
// count avoids a write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string Escaped(CURL* curl, const std::string& name) {
    char* e = curl_easy_escape(curl, name.c_str(), int(name.size()));
    // Percent-encodes the name for the URL so special characters stay part of the file name. If
    // encoding fails, the raw name is used.
    std::string out = e ? e : name;
    curl_free(e);
    return out;
}

}  // namespace

struct FtpClient::Handle {
    // curl_easy_init may return null, and the destructor checks for that.
    CURL* curl = curl_easy_init();
    // libcurl writes the detail of the last failure here through CURLOPT_ERRORBUFFER.
    char error_buffer[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

FtpClient::FtpClient(FtpTimeouts timeouts) : timeouts_(timeouts) {
    static std::once_flag once;
    // curl_global_init runs once per process, however many clients are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FtpClient::~FtpClient() = default;

namespace {

void CommonOptions(CURL* curl, const FtpSettings& s, const FtpTimeouts& t, char* error_buffer) {
    // The handle is reused, so it is reset first; otherwise the last call's upload, NOBODY, quote
    // list or write target would carry over. The reset also clears the error-buffer option, which
    // is set again on the next line.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Stops libcurl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    // libcurl takes these counts as seconds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(t.connect.count()));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(t.stall.count()));
    // Together with LOW_SPEED_TIME, a transfer moving less than 1 byte per second for the stall
    // time is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(t.stall.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // TCP keepalive sends its first probe after 20 s idle, then one every 5 s.
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 20L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
    // Binary transfer mode, so no line-ending conversion alters the files.
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // In active mode, "-" lets libcurl use the default address for the data connection.
    if (s.active_mode) curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    if (s.tls) {
        // CURLUSESSL_ALL requires TLS on both the control and data connections; the call fails
        // instead of falling back to clear text.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Without FTP/CAFile, libcurl's default certificate store is used.
        if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
    }
}

// libcurl 7.87 and 7.88 open the data connection of active mode without TLS even when TLS
// is required: the data would cross in clear text (or the server refuses it).
std::optional<std::string> ActiveTlsRefusal(const FtpSettings& s) {
    if (!s.tls || !s.active_mode) return std::nullopt;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->version_num < 0x075700 || info->version_num >= 0x080000) return std::nullopt;
    return std::string("active mode over TLS is refused: this system's libcurl ") + info->version +
           " would send the data connection of active mode in clear text; set "
           "FTP/Mode to passive";
}

// What went wrong, in words an administrator can act on for the TLS failures.
std::string FailureText(CURLcode rc, const char* detail, const FtpSettings& s) {
    // libcurl's own detail text is preferred over the generic text for the code.
    const std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_USE_SSL_FAILED:
            return "the FTP server does not offer TLS (FTP/TLS is on; nothing was sent in clear "
                   "text): " +
                   text;
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the FTP server's certificate does not verify against " +
                   (s.ca_file.empty() ? std::string("the system's certificate store")
                                      : "FTP/CAFile " + s.ca_file) +
                   ": " + text;
        case CURLE_SSL_CACERT_BADFILE:
            return "FTP/CAFile " + s.ca_file + " cannot be read as certificates: " + text;
        case CURLE_SSL_CONNECT_ERROR:
            return "the TLS handshake with the FTP server failed: " + text;
        default:
            return text;
    }
}

}  // namespace

FtpResult FtpClient::Perform(const FtpSettings& settings,
                             const std::function<void(std::int64_t)>* on_progress) {
    // The refusal comes before any network traffic, with text telling the administrator to switch
    // to passive mode.
    if (auto refused = ActiveTlsRefusal(settings)) return {false, *refused, ""};
    CURL* curl = handle_->curl;
    // Lives on the stack only for the duration of curl_easy_perform; each call through Perform
    // sets the progress data anew.
    Progress progress{on_progress, &cancelled_};
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    // Cleared so a detail from an earlier failure is not reported for this one.
    handle_->error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) return {};
    // Cancellation through OnProgress ends up here.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return {false, "stopped", ""};
    return {false, FailureText(rc, handle_->error_buffer, settings), ""};
}

FtpResult FtpClient::Connect(const FtpSettings& settings) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    CommonOptions(handle_->curl, settings, timeouts_, handle_->error_buffer);
    // NOBODY on the root URL logs in and reaches the directory without transferring a file.
    std::string url = "ftp://" + settings.host + ":" + std::to_string(settings.port) + "/";
    curl_easy_setopt(handle_->curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_->curl, CURLOPT_NOBODY, 1L);
    return Perform(settings, nullptr);
}

namespace {

std::string BaseUrl(const FtpSettings& s) {
    return "ftp://" + s.host + ":" + std::to_string(s.port) + "/";
}

}  // namespace

FtpResult FtpClient::Store(const FtpSettings& settings, std::FILE* file, std::int64_t size,
                           const std::string& remote,
                           const std::function<void(std::int64_t)>& on_progress) {
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings) + Escaped(curl, remote);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Rewound on every call so a resend from StoreWhole starts at byte 0. With READDATA set and no
    // read function, libcurl reads the FILE* with fread.
    std::fseek(file, 0, SEEK_SET);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    // Gives libcurl the upload's length in advance.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    return Perform(settings, &on_progress);
}

FtpResult FtpClient::Commands(const FtpSettings& settings,
                              std::initializer_list<std::string> commands) {
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_slist* list = nullptr;
    // Each command is sent after login as a quote command; if one fails, the whole call fails.
    for (const std::string& command : commands) list = curl_slist_append(list, command.c_str());
    curl_easy_setopt(curl, CURLOPT_QUOTE, list);
    FtpResult result = Perform(settings, nullptr);
    // The option is cleared before the list is freed, so the handle never points at freed memory.
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(list);
    return result;
}

bool FtpClient::Exists(const FtpSettings& settings, const std::string& remote) {
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings) + Escaped(curl, remote);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // A header-only request for that file; the result is just whether libcurl's request succeeded.
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    return Perform(settings, nullptr).ok;
}

std::int64_t FtpClient::RemoteSize(const FtpSettings& settings, const std::string& remote) {
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings) + Escaped(curl, remote);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_off_t length = -1;
    if (!Perform(settings, nullptr).ok ||
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return std::int64_t(length);
}

FtpResult FtpClient::StoreWhole(const FtpSettings& settings, std::FILE* file, std::int64_t size,
                                const std::string& remote,
                                const std::function<void(std::int64_t)>& on_progress) {
    // A server may answer that a transfer is complete and keep less than was sent: the
    // size it then reports says so. Such a transfer is sent once more, then it fails.
    FtpResult sent;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        sent = Store(settings, file, size, remote, on_progress);
        // A cancelled upload is returned as it stands, without a size check.
        if (!sent.ok || (cancelled_ && cancelled_())) return sent;
        const std::int64_t held = RemoteSize(settings, remote);
        // For example, if 1000 bytes are sent and the server holds 600, the file is sent again;
        // 600 a second time ends in the error below.
        if (held < 0 || held == size) return sent;  // a server without SIZE is believed
        sent = {false,
                "the server holds " + std::to_string(held) + " of the " + std::to_string(size) +
                    " bytes sent as " + remote + " although it said the transfer was complete",
                ""};
    }
    return sent;
}

FtpResult FtpClient::Put(const FtpSettings& settings, const std::string& local_file,
                         const std::string& remote_name,
                         const std::function<void(std::int64_t)>& on_progress) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_file.c_str(), "rb"));
    if (!file) return {false, "Cannot open file " + local_file, ""};
    std::fseek(file.get(), 0, SEEK_END);
    // The size comes from the end position; Store rewinds the file before sending.
    const std::int64_t size = ftello(file.get());
    if (!handle_) handle_ = std::make_unique<Handle>();

    // The data goes to a partial name first, so the previous generation stays whole
    // until a complete new file is on the server.
    const std::string partial = remote_name + ".part";
    FtpResult sent = StoreWhole(settings, file.get(), size, partial, on_progress);
    // A stop after the partial upload leaves both the .part file and the old remote file as they
    // are.
    if (!sent.ok || (cancelled_ && cancelled_())) return sent;

    const std::string rnfr = "RNFR " + partial;
    const std::string rnto = "RNTO " + remote_name;
    FtpResult renamed = Commands(settings, {rnfr, rnto});
    if (renamed.ok) return renamed;
    // Servers that do not rename onto an existing file: remove the old one, then rename.
    if (Exists(settings, remote_name) && Commands(settings, {"DELE " + remote_name}).ok) {
        renamed = Commands(settings, {rnfr, rnto});
        if (renamed.ok) return renamed;
    }
    // An account that may not rename at all: store straight to the final name.
    FtpResult direct = StoreWhole(settings, file.get(), size, remote_name, on_progress);
    if (!direct.ok) {
        return {false,
                "the complete file " + partial + " could not be renamed (" + renamed.error +
                    ") nor stored as " + remote_name + " (" + direct.error + ")",
                ""};
    }
    FtpResult removed = Commands(settings, {"DELE " + partial});
    if (!removed.ok) {
        direct.warning = "the partial file " + partial + " could not be removed: " + removed.error;
    }
    return direct;
}

FtpResult FtpClient::Rename(const FtpSettings& settings, const std::string& from,
                            const std::string& to) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    return Commands(settings, {"RNFR " + from, "RNTO " + to});
}

FtpResult FtpClient::Delete(const FtpSettings& settings, const std::string& remote_name) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    return Commands(settings, {"DELE " + remote_name});
}

void FtpClient::Disconnect() { handle_.reset(); }

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
    // Returns the bytes written. A short write gives less than size × count, and libcurl then ends
    // the transfer with a write error.
    return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

FtpResult FtpClient::Get(const FtpSettings& settings, const std::string& remote_name,
                         const std::string& local_file,
                         const std::function<void(std::int64_t)>& on_progress) {
    // The "x" mode opens only a file that does not exist yet, so an existing local file is never
    // overwritten.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_file.c_str(), "wbx"));
    if (!file) return {false, "Cannot create file " + local_file, ""};
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings) + Escaped(curl, remote_name);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file.get());
    FtpResult result = Perform(settings, &on_progress);
    // Buffered data is flushed before reporting, so a failed write shows as a failure; FileCloser
    // closes the file on return.
    if (std::fflush(file.get()) != 0 && result.ok)
        result = {false, "cannot write " + local_file, ""};
    return result;
}

namespace {

struct DataSink {
    const std::function<bool(const char*, std::size_t)>* on_data;
    bool refused = false;
};

size_t ToSink(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<DataSink*>(user);
    if (!(*sink->on_data)(data, size * count)) {
        sink->refused = true;
        // Returning 0 makes libcurl end with a write error; refused tells that case apart from a
        // network failure.
        return 0;  // ends the transfer
    }
    return size * count;
}

}  // namespace

FtpResult FtpClient::Read(const FtpSettings& settings, const std::string& remote_name,
                          const std::function<bool(const char*, std::size_t)>& on_data,
                          bool* missing) {
    if (missing) *missing = false;
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings) + Escaped(curl, remote_name);
    DataSink sink{&on_data};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    FtpResult result = Perform(settings, nullptr);
    // A stop by on_data takes precedence over whatever curl returned.
    if (sink.refused) return {false, "stopped", ""};
    if (!result.ok && missing) {
        // 550 is the FTP reply for an unavailable file; only that reply sets missing to true.
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        *missing = code == 550;
    }
    return result;
}

std::optional<std::vector<std::string>> FtpClient::List(const FtpSettings& settings,
                                                        std::string* error) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    CommonOptions(curl, settings, timeouts_, handle_->error_buffer);
    std::string url = BaseUrl(settings);
    std::string listing;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Asks for names only, collected into listing by Collect.
    curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &listing);
    FtpResult result = Perform(settings, nullptr);
    if (!result.ok) {
        // error is filled only when a pointer is given; a failed listing returns nullopt.
        if (error) *error = result.error;
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    // Splits on \n, drops a trailing \r and skips empty lines: "a.gbk\r\nb.gbk\r\n" gives a.gbk
    // and b.gbk.
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string name = listing.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

}  // namespace va
