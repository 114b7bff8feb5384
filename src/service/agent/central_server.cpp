#include "service/agent/central_server.h"

#include "service/agent/http_client.h"

namespace va::agent {

std::string CentralServerBase(const Config& config) {
    const std::string scheme = config.ReadString("Updater", "Scheme", "http");
    return (scheme == "https" ? "https" : "http") + std::string("://") +
           config.ReadString("Updater", "Host", "");
}

std::string ProbeCentralServer(const Config& config, std::chrono::seconds limit) {
    HttpClient client(HttpSettings{limit, limit, config.ReadString("Updater", "CAFile", "")});
    const HttpResult head = client.Head(CentralServerBase(config) + kReadPath);
    // A script that takes only forms may refuse the head (405): it is there all the same.
    if (head.ok || head.status == 405) return "";
    return head.error;
}

}  // namespace va::agent
