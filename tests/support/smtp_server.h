// A real SMTP server on a free loopback port (aiosmtpd), requiring a user name and
// password, in clear or over TLS. Stopped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va::test {

struct ReceivedMail {
    std::string envelope_from;
    std::vector<std::string> envelope_to;
    std::string from;               // header
    std::string to;                 // header
    std::string subject;            // header, as sent
    std::string date;               // header
    std::vector<std::string> body;  // lines without their line ends
};

// How the server speaks. With TLS it has a self-signed certificate for 127.0.0.1 made
// for it.
enum class SmtpSecurity {
    kPlain,     // the login in clear
    kStartTls,  // nothing but EHLO, NOOP and QUIT before STARTTLS; the login only after it
    kTls,       // TLS from the first byte
};

class SmtpServer {
  public:
    // Throws std::runtime_error saying why when the server cannot start.
    static std::unique_ptr<SmtpServer> Start(const std::string& user = "mailer",
                                             const std::string& password = "mail-secret",
                                             SmtpSecurity security = SmtpSecurity::kPlain);
    static std::unique_ptr<SmtpServer> Start(SmtpSecurity security) {
        return Start("mailer", "mail-secret", security);
    }
    ~SmtpServer();

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    // With TLS: the server's certificate, for a client's CA file.
    std::filesystem::path Certificate() const { return dir_ / "server.crt"; }

    // The messages received so far, oldest first.
    std::vector<ReceivedMail> Mails() const;
    // Waits until at least count messages arrived (or the timeout passed).
    std::vector<ReceivedMail> WaitForMails(
        std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) const;

  private:
    SmtpServer() = default;
    TempDir dir_;
    int port_ = 0;
    std::string user_, password_;
    std::unique_ptr<ChildProcess> process_;
};

// Reads one stored message.
ReceivedMail ParseMail(const std::string& stored);

}  // namespace va::test
