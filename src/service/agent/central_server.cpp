/*
 * Builds the central server's address from the Updater settings, says when the update channel is
 * unsigned or in clear, and probes the read call with a head request, which carries no form and so
 * takes no command.
 */
#include "service/agent/central_server.h"

#include <cctype>

#include "service/agent/http_client.h"

namespace va::agent {

std::string CentralServerScheme(const Config& config) {
    std::string scheme = config.Text("Updater", "Scheme");
    // Lower-cased so that "HTTPS" or "Http" match the names compared below; the unsigned char cast
    // keeps tolower defined for bytes above 127.
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    return scheme.empty() ? "http" : scheme;
}

std::string CentralServerBase(const Config& config) {
    return CentralServerScheme(config) + "://" + config.Text("Updater", "Host");
}

std::string UnauthenticatedUpdatesNote(const Config& config) {
    if (!config.Text("Updater", "PublicKey").empty()) return "";
    std::string note =
        "updates are not authenticated (Updater/PublicKey is empty): the central server's "
        "commands and downloads are obeyed and run as root as they come";
    if (CentralServerScheme(config) == "http") note += ", and they travel in clear (http)";
    return note;
}

std::string ProbeCentralServer(const Config& config, std::chrono::seconds limit) {
    // The one limit fills every time bound of the settings; Updater/CAFile is what an https server
    // is verified against.
    HttpClient client(HttpSettings{limit, limit, config.Text("Updater", "CAFile"), limit});
    const HttpResult head = client.Head(CentralServerBase(config) + kReadPath);
    // A script that takes only forms may refuse the head (405): it is there all the same.
    if (head.ok || head.status == 405) return "";
    return head.error;
}

}  // namespace va::agent
