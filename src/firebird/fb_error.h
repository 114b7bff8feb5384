// Errors of the Firebird client: the message is the server's own text (its lines joined
// by "; "), as log lines and mails quote it. It never holds a password.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace va::fb {

// What a failed call of the server says, beside its text: the server's error codes, and
// the operating system's error where a file operation of the server failed (its number
// from the local server, its text from a remote one).
struct ErrorCodes {
    std::vector<std::intptr_t> codes;
    int os_error = 0;
    std::string os_error_text;
};

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    Error(const std::string& text, ErrorCodes codes)
        : std::runtime_error(text), codes_(std::move(codes)) {}

    // The server may not make or open a file it was told to (its user lacks the right).
    bool FileNotPermitted() const;
    // The backup tool of the server could not read on in the backup it was given: the
    // backup ends early or is damaged.
    bool BackupUnreadable() const;
    // The server could not be reached, or stopped answering on the way.
    bool ServerUnreachable() const;
    const ErrorCodes& Codes() const { return codes_; }

  private:
    ErrorCodes codes_;
};

// Who connects: user, password and the connection character set (may be empty).
struct Login {
    std::string user;
    std::string password;
    std::string lc_ctype;
};

// Where the client finds a database: always through a server ("server:path"), the local
// one ("localhost") when none is configured. A plain path would open the file in this
// process, beside the running server and, as root, without checking the password.
inline std::string DatabaseDsn(const std::string& server, const std::string& database) {
    return (server.empty() ? std::string("localhost") : server) + ":" + database;
}

// The service manager of the configured server, the local one when none is configured.
inline std::string ServiceManagerName(const std::string& server) {
    return (server.empty() ? std::string("localhost") : server) + ":service_mgr";
}

}  // namespace va::fb
