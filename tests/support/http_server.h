// A real HTTP server on a free loopback port (Python's http.server) that plays the
// update agent's central command server and download server. Stopped when the object
// goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va::test {

struct ReceivedForm {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // in order, decoded
};

class HttpServer {
  public:
    // Throws std::runtime_error saying why when the server cannot start. With tls the
    // server speaks HTTPS with a certificate for 127.0.0.1 signed by a CA made for it.
    static std::unique_ptr<HttpServer> Start(bool tls = false);
    ~HttpServer();

    int Port() const { return port_; }
    // "127.0.0.1:PORT", as Updater/Host names it.
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The files served by GET and HEAD.
    std::filesystem::path Files() const { return dir_ / "files"; }
    // What the read ("read") or write ("write") path answers from now on.
    void SetReply(const std::string& call, const std::string& bytes) const;
    // What the call answers once, before its usual reply.
    void SetReplyOnce(const std::string& call, const std::string& bytes) const;
    // Replies to posts go out at that many bytes a second from now on (0: at once).
    void SetTrickle(double bytes_per_second) const;
    // Replies to posts are signed with the private key file by the varchive-sign program,
    // for the nonce of each form, or for replayed_nonce when it is given; "" tool: unsigned.
    void SignRepliesWith(const std::string& tool, const std::filesystem::path& key,
                         const std::string& replayed_nonce = "") const;
    // Replies to posts wait that many seconds before they begin, from now on (0: none).
    void SetStall(double seconds) const;
    // The CA that signed the HTTPS certificate.
    std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
    // The forms received so far, oldest first.
    std::vector<ReceivedForm> Forms() const;

  private:
    HttpServer() = default;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace va::test
