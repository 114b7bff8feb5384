// A plain-SMTP client over libcurl: no TLS, user name and password authentication when
// a user name is given. One connection per Connect/Send/Disconnect cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace va {

struct SmtpSettings {
    std::string host;
    int port = 25;
    std::string username;
    std::string password;
    // Mailsender/Active: off, the service sends nothing and logs each mail it did not send.
    bool active = true;
};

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

    // Connects, greets and authenticates. The caller's thread; blocks at most the
    // time-outs.
    SmtpResult Connect(const SmtpSettings& settings);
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
    std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
    struct Handle;
    SmtpTimeouts timeouts_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace va
