#include "service/delivery/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace va {

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UploadSource {
    const std::string* data;
    std::size_t offset;
};

size_t ReadChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<UploadSource*>(user);
    size_t room = size * count;
    size_t left = source->data->size() - source->offset;
    size_t n = left < room ? left : room;
    std::memcpy(buffer, source->data->data() + source->offset, n);
    source->offset += n;
    return n;
}

size_t DiscardOutput(char*, size_t size, size_t count, void*) { return size * count; }

using Steady = std::chrono::steady_clock;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

// Cuts an exchange short once the deadline has passed (called about once a second).
int PastDeadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* deadline = static_cast<const std::atomic<std::int64_t>*>(user);
    const std::int64_t at = deadline->load();
    return at != 0 && NowNs() >= at ? 1 : 0;
}

}  // namespace

struct SmtpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

SmtpClient::SmtpClient(SmtpTimeouts timeouts) : timeouts_(timeouts) { GlobalInit(); }

SmtpClient::~SmtpClient() = default;

namespace {

SmtpResult Perform(CURL* curl, char* error_buffer) {
    error_buffer[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) return {};
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return {false, text};
}

}  // namespace

SmtpResult SmtpClient::Connect(const SmtpSettings& settings) { return Send(settings, "", {}, ""); }

SmtpResult SmtpClient::Send(const SmtpSettings& settings, const std::string& sender,
                            const std::vector<std::string>& recipients,
                            const std::string& message) {
    bool connect_only = sender.empty() && recipients.empty() && message.empty();
    if (settings.host.empty()) return {false, "mail is not configured (Mailsender/Host is empty)"};
    if (!connect_only && recipients.empty()) return {false, "No recipients have been specified"};
    // The time-outs, shortened to what is left before the deadline.
    using std::chrono::milliseconds;
    milliseconds total = timeouts_.total;
    if (const std::int64_t at = deadline_ns_.load(); at != 0) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(at - NowNs()));
        // Less than a second is no time to greet a server, let alone send a mail.
        if (left < std::chrono::seconds(1)) return {false, "no time left before the service stops"};
        total = std::min(total, left);
    }
    if (!handle_) {
        handle_ = std::make_unique<Handle>();
        handle_->curl = curl_easy_init();
        if (!handle_->curl) return {false, "cannot create the SMTP client"};
    }
    CURL* curl = handle_->curl;
    char error_buffer[CURL_ERROR_SIZE];
    curl_easy_reset(curl);
    // No port is the mail port.
    const int port = settings.port > 0 ? settings.port : 25;
    std::string url = "smtp://" + settings.host + ":" + std::to_string(port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::min<milliseconds>(timeouts_.connect, total).count()));
    // Whole seconds, rounded up: the overall limit below ends the exchange in time.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     long(std::chrono::ceil<std::chrono::seconds>(
                              std::min<milliseconds>(timeouts_.response, total))
                              .count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(total.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, PastDeadline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline_ns_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardOutput);
    if (!settings.username.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings.username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
    }
    if (connect_only) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
        return Perform(curl, error_buffer);
    }

    std::string from = "<" + sender + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* rcpt = nullptr;
    for (const std::string& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    UploadSource source{&message, 0};
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    SmtpResult result = Perform(curl, error_buffer);
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_slist_free_all(rcpt);
    return result;
}

void SmtpClient::Disconnect() { handle_.reset(); }

void SmtpClient::SetDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

}  // namespace va
