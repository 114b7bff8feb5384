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

}  // namespace va::fb
