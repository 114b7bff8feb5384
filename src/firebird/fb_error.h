// Errors of the Firebird client: the message is the server's own text (its lines joined
// by "; "), as log lines and mails quote it. It never holds a password.
#pragma once

#include <stdexcept>
#include <string>

namespace va::fb {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
