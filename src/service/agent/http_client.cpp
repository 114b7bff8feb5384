/*
 * Runs every request over one libcurl easy handle that is made on first use and then kept, so
 * later calls can reuse its connection. Each public call resets the handle, sets its own options
 * and hands over to Perform, which adds the options all requests share and turns the curl code and
 * status into an HttpResult. PostForm and GetText collect the reply in memory through ReadBody
 * with a size cap. Get streams into the caller's file and reports progress. Disconnect drops the
 * handle, and the next call makes a new one.
 */
#include "service/agent/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <mutex>

namespace va::agent {

namespace {

// Keeps the reply up to one byte past the longest taken, so that a longer one ends the
// transfer (a write that takes less than it was given fails it).
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // Space left before the cap is passed by one byte. With the 64 KiB cap (65536), a body of
    // 65000 bytes and a chunk of 1000 bytes, room is 65537 - 65000 = 537. The body then reaches
    // 65537 bytes and the callback returns 0, so curl aborts with a write error.
    const std::size_t room = kMaxReplyBytes + 1 - std::min(body->size(), kMaxReplyBytes + 1);
    body->append(data, std::min(room, size * count));
    return body->size() > kMaxReplyBytes ? 0 : size * count;
}

size_t WriteFile(char* data, size_t size, size_t count, void* user) {
    // libcurl treats a count below size * count, as on a full disk, as a failed transfer.
    return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(user));
}

// Lives on Get's stack only while Perform runs. It points at the caller's callback, which may be
// empty.
struct ProgressState {
    const std::function<bool(std::int64_t, std::int64_t)>* on_progress = nullptr;
};

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* state = static_cast<ProgressState*>(user);
    if (state->on_progress && *state->on_progress) {
        // A total of 0 means curl does not know the length yet, so the callback gets -1. A false
        // answer returns nonzero, which makes curl abort the transfer.
        return (*state->on_progress)(dlnow, dltotal > 0 ? dltotal : -1) ? 0 : 1;
    }
    return 0;
}

std::optional<DateTime> LocalTime(curl_off_t seconds) {
    // Both -1 (no Last-Modified from curl) and 0 (no Date header) mean there is no time.
    if (seconds <= 0) return std::nullopt;
    std::time_t t = std::time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    return DateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
}

// The Date header of the response, as seconds since the epoch; 0 when missing.
curl_off_t DateHeader(CURL* curl) {
    curl_header* header = nullptr;
    // Index 0 takes the first Date header. Request -1 takes the last request of the transfer.
    if (curl_easy_header(curl, "Date", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return 0;
    time_t t = curl_getdate(header->value, nullptr);
    // curl_getdate gives -1 for text it cannot parse, and that is folded into 0.
    return t > 0 ? curl_off_t(t) : 0;
}

}  // namespace

// Owns the easy handle and the error buffer that CURLOPT_ERRORBUFFER points at, so the buffer
// lives exactly as long as the handle.
struct HttpClient::Handle {
    CURL* curl = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
    static std::once_flag once;
    // curl_global_init must run before the first easy handle. call_once runs it once per process,
    // even when clients are built on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

// Closes the kept connection by destroying the handle. Every public call makes a fresh one when it
// is missing.
void HttpClient::Disconnect() { handle_.reset(); }

// Precondition: handle_ exists and the caller has already reset it and set its own options.
// Perform adds only the shared ones.
HttpResult HttpClient::Perform(const std::string& url) {
    CURL* curl = handle_->curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
    // Lets the timeouts work without signals, which a multithreaded process needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(settings_.connect.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A transfer that moves less than 1 byte per second for `stall` seconds is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(settings_.stall.count()));
    if (settings_.total.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(settings_.total.count() * 1000));
    // A redirect comes back as its 3xx status and is not followed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "VelaArchive update agent");
    // Clears the message of an earlier request so that it is not reported again.
    handle_->error[0] = '\0';
    HttpResult result;
    CURLcode rc = curl_easy_perform(curl);
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (rc != CURLE_OK) {
        // The detailed buffer text is preferred over curl's generic text for the code.
        result.error = handle_->error[0] ? handle_->error : curl_easy_strerror(rc);
    } else if (result.status >= 400) {
        result.error = "the server answered " + std::to_string(result.status);
    } else {
        result.ok = true;
        curl_header* signature = nullptr;
        if (curl_easy_header(curl, kSignatureHeader, 0, CURLH_HEADER, -1, &signature) == CURLHE_OK)
            result.signature = signature->value;
    }
    return result;
}

HttpResult HttpClient::PostForm(const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    curl_easy_reset(curl);
    std::string form;
    for (const auto& [name, value] : fields) {
        char* escaped = curl_easy_escape(curl, value.c_str(), int(value.size()));
        // Only values are escaped, and names go in as given. For example, {"a","x y"},{"b","1"}
        // gives "a=x%20y&b=1".
        form += (form.empty() ? "" : "&") + name + "=" + (escaped ? escaped : "");
        curl_free(escaped);
    }
    // CURLOPT_POSTFIELDS keeps only the pointer. `form` stays alive because ReadBody runs the
    // transfer before this function returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(form.size()));
    return ReadBody(url);
}

HttpResult HttpClient::GetText(const std::string& url) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    curl_easy_reset(handle_->curl);
    return ReadBody(url);
}

HttpResult HttpClient::ReadBody(const std::string& url) {
    CURL* curl = handle_->curl;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    HttpResult result = Perform(url);
    if (body.size() > kMaxReplyBytes) {
        // The body stands at cap + 1 bytes here, and only its first 80 are kept for the message.
        // It is then emptied so the caller never gets a partial reply.
        body.resize(80);
        result.ok = false;
        result.error = "the reply is longer than " + std::to_string(kMaxReplyBytes) +
                       " bytes and is refused; it began: " + body;
        body.clear();
    }
    result.body = std::move(body);
    return result;
}

HttpResult HttpClient::Head(const std::string& url) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // Asks curl to read Last-Modified into CURLINFO_FILETIME_T.
    curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    HttpResult result = Perform(url);
    if (result.ok) {
        curl_off_t modified = -1, length = -1;
        curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &modified);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Without Last-Modified the Date header is used. With neither, LocalTime gets 0 and
        // server_time stays empty.
        result.server_time = LocalTime(modified > 0 ? modified : DateHeader(curl));
        result.content_length = length >= 0 ? std::int64_t(length) : -1;
    }
    return result;
}

HttpResult HttpClient::Get(const std::string& url, std::FILE* file,
                           const std::function<bool(std::int64_t, std::int64_t)>& on_progress) {
    if (!handle_) handle_ = std::make_unique<Handle>();
    CURL* curl = handle_->curl;
    curl_easy_reset(curl);
    // Must outlive Perform, because curl calls OnProgress with its address.
    ProgressState progress{&on_progress};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    // The xferinfo callback is called only once progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    // A status of 400 or more fails inside curl with an error code, so an error page is not
    // written into the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    HttpResult result = Perform(url);
    // Only a 200 is the file: a redirect (never followed) or any other answer is not.
    if (result.ok && result.status != 200) {
        result.ok = false;
        result.error = "the server answered " + std::to_string(result.status) + ", not the file";
    }
    curl_off_t length = -1;
    // The announced length is read even on failure. It is -1 when the server sent none.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    result.content_length = length >= 0 ? std::int64_t(length) : -1;
    return result;
}

}  // namespace va::agent
