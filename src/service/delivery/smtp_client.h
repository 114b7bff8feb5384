// An SMTP client over libcurl: in clear, with STARTTLS required, or over TLS from the
// first byte; user name and password authentication when a user name is given. One
// connection per Connect/Send/Disconnect cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace va {

struct SmtpSettings {
    std::string host;
    int port = 25;
    std::string username;
    std::string password;
    // Mailsender/Active: off, the service sends nothing and logs each mail it did not send.
    bool active = true;
    // Mailsender/TLS: "none" (the login and the mail in clear), "starttls" (STARTTLS
    // required before the login, never falling back to clear) or "tls" (TLS from the first
    // byte, smtps). Any other word sends nothing.
    std::string tls = "none";
    // Mailsender/CAFile: what the server's certificate is verified against (with its host
    // name); empty for the system's store.
    std::string ca_file = {};
};

enum class SmtpTls { kNone, kStartTls, kImplicit };

// The mode a Mailsender/TLS word names, in any letter case (empty, as a missing key, is
// none); nothing for another word.
std::optional<SmtpTls> SmtpTlsNamed(std::string_view word);

struct SmtpTimeouts {
    std::chrono::seconds connect{60};
    std::chrono::seconds response{60};  // longest wait for any one server reply
    std::chrono::seconds total{300};    // longest one exchange may take
};

// An error of the client; the message never holds the password.
struct SmtpResult {
    bool ok = true;
    std::string error;
};

class SmtpClient {
  public:
    explicit SmtpClient(SmtpTimeouts timeouts = {});
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Connects, greets, starts TLS as the settings ask and authenticates, then says NOOP.
    // A server that offers no login is taken as it is: it may relay without one. The
    // caller's thread; blocks at most the time-outs.
    SmtpResult Connect(const SmtpSettings& settings);
    // The same on a new connection, but with a user name set the server must have taken
    // the login: one that offered none fails.
    SmtpResult LogIn(const SmtpSettings& settings);
    // Sends one message (headers and body, CR LF lines) from sender to recipients,
    // over the open connection or a new one.
    SmtpResult Send(const SmtpSettings& settings, const std::string& sender,
                    const std::vector<std::string>& recipients, const std::string& message);
    // Closes the connection.
    void Disconnect();

    // No exchange goes on past this moment (any thread may set it, also during an
    // exchange, which is then cut short). The default is no limit beyond the time-outs.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);

  private:
    SmtpResult Exchange(const SmtpSettings& settings, const std::string& sender,
                        const std::vector<std::string>& recipients, const std::string& message,
                        bool connect_only);

    std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
    struct Handle;
    SmtpTimeouts timeouts_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace va
