#include "service/delivery/ftp_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace va {

namespace {

struct Progress {
    const std::function<void(std::int64_t)>* on_progress;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* progress = static_cast<Progress*>(user);
    if (progress->on_progress && *progress->on_progress) (*progress->on_progress)(ulnow);
    return 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string Escaped(CURL* curl, const std::string& name) {
    char* e = curl_easy_escape(curl, name.c_str(), int(name.size()));
    std::string out = e ? e : name;
    curl_free(e);
    return out;
}

}  // namespace

struct FtpClient::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

FtpClient::FtpClient(FtpTimeouts timeouts) : timeouts_(timeouts) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FtpClient::~FtpClient() = default;

namespace {

void CommonOptions(CURL* curl, const FtpSettings& s, const FtpTimeouts& t, char* error_buffer) {
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(t.connect.count()));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(t.stall.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(t.stall.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 20L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    if (s.active_mode) curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
}

FtpResult Perform(CURL* curl, char* error_buffer) {
    error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) return {};
    return {false, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)};
}

}  // namespace

FtpResult FtpClient::Connect(const FtpSettings& settings) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    char error_buffer[CURL_ERROR_SIZE];
    CommonOptions(handle_->curl, settings, timeouts_, error_buffer);
    std::string url = "ftp://" + settings.host + ":" + std::to_string(settings.port) + "/";
    curl_easy_setopt(handle_->curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_->curl, CURLOPT_NOBODY, 1L);
    return Perform(handle_->curl, error_buffer);
}

FtpResult FtpClient::Put(const FtpSettings& settings, const std::string& local_file,
                         const std::string& remote_name,
                         const std::function<void(std::int64_t)>& on_progress) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_file.c_str(), "rb"));
    if (!file) return {false, "Cannot open file " + local_file};
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    char error_buffer[CURL_ERROR_SIZE];
    CommonOptions(curl, settings, timeouts_, error_buffer);
    const std::string partial = remote_name + ".part";
    std::string url = "ftp://" + settings.host + ":" + std::to_string(settings.port) + "/" +
                      Escaped(curl, partial);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, file.get());
    std::fseek(file.get(), 0, SEEK_END);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(ftello(file.get())));
    std::fseek(file.get(), 0, SEEK_SET);
    Progress progress{&on_progress};
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    // Once the data is complete: remove an old file of the final name (servers that do
    // not rename over a file), then rename the new file to it.
    std::string dele = "*DELE " + remote_name;
    std::string rnfr = "RNFR " + partial;
    std::string rnto = "RNTO " + remote_name;
    curl_slist* after = nullptr;
    after = curl_slist_append(after, dele.c_str());
    after = curl_slist_append(after, rnfr.c_str());
    after = curl_slist_append(after, rnto.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, after);
    FtpResult result = Perform(curl, error_buffer);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(after);
    return result;
}

void FtpClient::Disconnect() { handle_.reset(); }

}  // namespace va
