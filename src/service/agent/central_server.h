// Where the update agent finds the central command server: Updater/Scheme ("http" or
// "https") and Updater/Host ("name" or "name:port"), and the two calls it makes there.
#pragma once

#include <chrono>
#include <string>

#include "common/config.h"

namespace va::agent {

inline constexpr const char* kReadPath = "/vupdate/vupdateRead.php";
inline constexpr const char* kWritePath = "/vupdate/vupdateWrite.php";

// Updater/Scheme in lower case; "http" when empty. Any other value than "http" and
// "https" is kept as it is, and the HTTP client refuses it: it is never taken as http.
std::string CentralServerScheme(const Config& config);

// "http://host[:port]" or "https://..." as the settings name it.
std::string CentralServerBase(const Config& config);

// What an administrator should know of the update channel's trust: "" when
// Updater/PublicKey is set (every reply and download must carry the maker's signature);
// otherwise that updates are not authenticated, and with http that they travel in clear.
std::string UnauthenticatedUpdatesNote(const Config& config);

// Asks the central server for the head of its read call, without a form, so that no
// command is taken from it. "" when it answers; otherwise why not. An https server is
// verified against Updater/CAFile (or the system's store).
std::string ProbeCentralServer(const Config& config, std::chrono::seconds limit);

}  // namespace va::agent
