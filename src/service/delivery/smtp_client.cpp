/*
 * Sends mail and tests mail settings over libcurl's SMTP support. Connect, LogIn and Send all go
 * through Exchange, which checks the settings, shortens the time-outs to any deadline, creates or
 * reuses one curl handle and sets TLS, credentials and callbacks before a single
 * curl_easy_perform. During that call OnDebug records the server's replies in the handle's Heard,
 * which LogIn and FailureText read afterwards, and PastDeadline polls the atomic deadline, so
 * SetDeadline from another thread can cut an exchange short.
 */
#include "service/delivery/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/text.h"

namespace va {

namespace {

// call_once runs the global init a single time, however many clients are constructed and from
// whichever threads.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UploadSource {
    const std::string* data;
    std::size_t offset;
};

// Curl's read callback copies as much of the rest of the message as fits in size*count bytes;
// returning 0 at the end ends the upload. A 10000-byte message with a 4096-byte buffer is read as
// 4096, 4096, 1808, then 0.
size_t ReadChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<UploadSource*>(user);
    size_t room = size * count;
    size_t left = source->data->size() - source->offset;
    size_t n = left < room ? left : room;
    std::memcpy(buffer, source->data->data() + source->offset, n);
    source->offset += n;
    return n;
}

// Claims every byte of response data as handled, so none is written to standard output, curl's
// default destination.
size_t DiscardOutput(char*, size_t size, size_t count, void*) { return size * count; }

using Steady = std::chrono::steady_clock;

// Nanoseconds on the steady clock, the unit and clock SetDeadline stores, so the two compare
// directly.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

// Cuts an exchange short once the deadline has passed (called about once a second).
int PastDeadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort the transfer; a stored 0 means no deadline is set.
    auto* deadline = static_cast<const std::atomic<std::int64_t>*>(user);
    const std::int64_t at = deadline->load();
    return at != 0 && NowNs() >= at ? 1 : 0;
}

// What the server said during an exchange: its replies only, never a line the client
// sent, so never the login.
struct Heard {
    std::string last_reply;  // the last one before the client's QUIT
    // Set when an EHLO reply line holds exactly STARTTLS after the 250 code and its separator.
    bool offers_starttls = false;
    // Set on a 235 reply, the SMTP code for successful authentication.
    bool logged_in = false;
    // Once set, no later reply is recorded.
    bool quit = false;
};

// While CURLOPT_VERBOSE is on, curl passes every protocol line in both directions here; returning
// 0 lets it continue.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* heard = static_cast<Heard*>(user);
    std::string_view line(data, size);
    // Of the client's lines only QUIT is looked at: what follows it is no answer to the
    // exchange.
    if (type == CURLINFO_HEADER_OUT && line.starts_with("QUIT")) heard->quit = true;
    if (type != CURLINFO_HEADER_IN || heard->quit) return 0;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    heard->last_reply = std::string(line);
    if (line.starts_with("235")) heard->logged_in = true;
    // substr(4) skips the code and its separator, so both 250-STARTTLS and 250 starttls count.
    if (line.size() > 4 && line.starts_with("250") && EqualsIgnoreCase(line.substr(4), "STARTTLS"))
        heard->offers_starttls = true;
    return 0;
}

}  // namespace

// After TrimBlanks, so " TLS " names kImplicit and a blank word names kNone.
std::optional<SmtpTls> SmtpTlsNamed(std::string_view word) {
    word = TrimBlanks(word);
    if (word.empty() || EqualsIgnoreCase(word, "none")) return SmtpTls::kNone;
    if (EqualsIgnoreCase(word, "starttls")) return SmtpTls::kStartTls;
    if (EqualsIgnoreCase(word, "tls")) return SmtpTls::kImplicit;
    return std::nullopt;
}

// Owns the curl handle and the replies of its latest exchange; curl_easy_cleanup closes any
// connection curl keeps open.
struct SmtpClient::Handle {
    CURL* curl = nullptr;
    Heard heard;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

SmtpClient::SmtpClient(SmtpTimeouts timeouts) : timeouts_(timeouts) { GlobalInit(); }

SmtpClient::~SmtpClient() = default;

namespace {

// What went wrong in curl's words, with what an administrator can act on for the TLS
// failures, and the server's own reply when it refused.
std::string FailureText(CURLcode rc, const char* detail, const SmtpSettings& s,
                        const Heard& heard) {
    // Curl's error buffer is more specific than the code's generic text, so it is used whenever
    // curl filled it.
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_USE_SSL_FAILED:
            text =
                "the mail server does not offer STARTTLS (Mailsender/TLS is starttls; nothing "
                "was sent in clear): " +
                text;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            text = "the mail server's certificate does not verify against " +
                   (s.ca_file.empty() ? std::string("the system's certificate store")
                                      : "Mailsender/CAFile " + s.ca_file) +
                   ": " + text;
            break;
        case CURLE_SSL_CACERT_BADFILE:
            text = "Mailsender/CAFile " + s.ca_file + " cannot be read as certificates: " + text;
            break;
        case CURLE_SSL_CONNECT_ERROR:
            text = "the TLS handshake with the mail server failed: " + text;
            break;
        default:
            break;
    }
    // The last reply is added only if it is a 4xx or 5xx refusal and does not contain the
    // password.
    const std::string& reply = heard.last_reply;
    if (!reply.empty() && (reply[0] == '4' || reply[0] == '5') &&
        (s.password.empty() || reply.find(s.password) == std::string::npos)) {
        text += " (the server said: " + SingleLine(reply) + ")";
    }
    return text;
}

}  // namespace

SmtpResult SmtpClient::Connect(const SmtpSettings& settings) {
    return Exchange(settings, "", {}, "", true);
}

SmtpResult SmtpClient::LogIn(const SmtpSettings& settings) {
    // Discarding the handle forces a new connection, so authentication happens again and its 235
    // reply can be seen.
    Disconnect();  // a connection left open would not show the login
    SmtpResult result = Connect(settings);
    // Success stands when no user name was set or a 235 was heard; otherwise the server took the
    // connection without authenticating.
    if (!result.ok || settings.username.empty() || handle_->heard.logged_in) return result;
    std::string why =
        "the mail server offered no login (no AUTH in its answer to EHLO), so "
        "Mailsender/Username " +
        settings.username + " was not logged in";
    if (handle_->heard.offers_starttls && SmtpTlsNamed(settings.tls) == SmtpTls::kNone)
        why += "; it offers STARTTLS: set Mailsender/TLS to starttls";
    return {false, why};
}

SmtpResult SmtpClient::Send(const SmtpSettings& settings, const std::string& sender,
                            const std::vector<std::string>& recipients,
                            const std::string& message) {
    return Exchange(settings, sender, recipients, message, false);
}

SmtpResult SmtpClient::Exchange(const SmtpSettings& settings, const std::string& sender,
                                const std::vector<std::string>& recipients,
                                const std::string& message, bool connect_only) {
    if (settings.host.empty()) return {false, "mail is not configured (Mailsender/Host is empty)"};
    const std::optional<SmtpTls> tls = SmtpTlsNamed(settings.tls);
    if (!tls) {
        return {false, "Mailsender/TLS is \"" + SingleLine(settings.tls) +
                           "\", which is none of none, starttls and tls: nothing is sent"};
    }
    if (!connect_only && recipients.empty()) return {false, "No recipients have been specified"};
    // The time-outs, shortened to what is left before the deadline.
    using std::chrono::milliseconds;
    milliseconds total = timeouts_.total;
    // The deadline is loaded once to size the time-outs; PastDeadline still watches later changes.
    if (const std::int64_t at = deadline_ns_.load(); at != 0) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(at - NowNs()));
        // Less than a second is no time to greet a server, let alone send a mail.
        if (left < std::chrono::seconds(1)) return {false, "no time left before the service stops"};
        // With total 300 s and 90 s left, the exchange gets 90 s.
        total = std::min(total, left);
    }
    // The handle is reused across exchanges so curl can keep its connection open between them.
    if (!handle_) {
        handle_ = std::make_unique<Handle>();
        handle_->curl = curl_easy_init();
        if (!handle_->curl) return {false, "cannot create the SMTP client"};
    }
    CURL* curl = handle_->curl;
    // Clears the previous exchange's replies so LogIn and FailureText see only this one's.
    handle_->heard = Heard{};
    char error_buffer[CURL_ERROR_SIZE];
    // Every option, including the error buffer of an earlier call, is cleared while the connection
    // cache stays, so each exchange sets all its options afresh.
    curl_easy_reset(curl);
    // No port is the mail port: 465 for TLS from the first byte, 25 else.
    const int port = settings.port > 0 ? settings.port : *tls == SmtpTls::kImplicit ? 465 : 25;
    std::string url = std::string(*tls == SmtpTls::kImplicit ? "smtps://" : "smtp://") +
                      settings.host + ":" + std::to_string(port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps curl from using signals for its time-outs, which a multi-threaded program needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (*tls == SmtpTls::kNone) {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
    } else {
        // Required: a server without STARTTLS fails the exchange before the login.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        // Verifies both the certificate chain and that the certificate matches the host name.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.ca_file.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::min<milliseconds>(timeouts_.connect, total).count()));
    // Whole seconds, rounded up: the overall limit below ends the exchange in time.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     long(std::chrono::ceil<std::chrono::seconds>(
                              std::min<milliseconds>(timeouts_.response, total))
                              .count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(total.count()));
    // Progress callbacks must be on for PastDeadline to be called at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, PastDeadline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline_ns_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardOutput);
    // The server's replies reach OnDebug (and nothing reaches standard error).
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &handle_->heard);
    // Verbose mode is what makes curl call OnDebug.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    if (!settings.username.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings.username.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
    }
    auto perform = [&]() -> SmtpResult {
        // Cleared before each perform so a stale message is not taken for this one's.
        error_buffer[0] = '\0';
        const CURLcode rc = curl_easy_perform(curl);
        if (rc == CURLE_OK) return {};
        return {false, FailureText(rc, error_buffer, settings, handle_->heard)};
    };
    if (connect_only) {
        // Makes curl send NOOP after greeting, STARTTLS and login, with no mail transaction.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
        return perform();
    }

    std::string from = "<" + sender + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* rcpt = nullptr;
    // curl_slist_append copies each string, so the temporary built in the loop may go.
    for (const std::string& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    UploadSource source{&message, 0};
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    SmtpResult result = perform();
    // The option is cleared before the list is freed so the reused handle keeps no pointer to it.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_slist_free_all(rcpt);
    return result;
}

// The next exchange creates a new handle and so a new connection.
void SmtpClient::Disconnect() { handle_.reset(); }

void SmtpClient::SetDeadline(std::chrono::steady_clock::time_point deadline) {
    // An atomic store, seen by PastDeadline on the exchanging thread at its next call.
    deadline_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

}  // namespace va
