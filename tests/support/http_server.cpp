/*
 * Runs the Python http.server script as a child process on a free loopback port and steers it
 * through files in its temporary folder. Start builds the folder, with TLS also a CA and a server
 * certificate, and waits until the port accepts connections. The setters write or remove control
 * files there (reply-<call>, reply-<call>-once, trickle, stall, signer), and Forms parses the
 * forms.log found in that folder.
 */
#include "support/http_server.h"

#include <signal.h>

#include <stdexcept>

#include "support/net_wait.h"

namespace va::test {

namespace {

// Decodes form encoding: '+' becomes a space and "%XY" the byte with hex value XY, so "a%3Db+c"
// gives "a=b c"; a '%' without two characters after it is kept as it is.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A CA and a certificate for 127.0.0.1 that it signed, made with openssl in folder.
void MakeCertificates(const std::filesystem::path& folder) {
    // Each step runs openssl found on the PATH and throws with its output on a nonzero exit, so no
    // later step runs on a file that was not made.
    auto run = [&](std::vector<std::string> args) {
        RunResult r = RunCommand(args, {});
        if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.output);
    };
    const std::string f = folder.string() + "/";
    WriteFile(folder / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "ca.key",
         "-out", f + "ca.pem", "-days", "2", "-subj", "/CN=VelaArchive test CA"});
    // A fresh server key and signing request; the CA then signs it with the extension, and
    // -CAcreateserial writes the serial file beside ca.pem.
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "server.key", "-out",
         f + "server.csr", "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey",
         f + "ca.key", "-CAcreateserial", "-out", f + "server.pem", "-days", "2", "-extfile",
         f + "san.ext"});
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::Start(bool tls) {
    std::unique_ptr<HttpServer> server(new HttpServer());
    server->port_ = FreeLoopbackPort();
    std::filesystem::create_directories(server->Files());
    std::vector<std::string> argv = {"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/http_server.py",
                                     std::to_string(server->port_), server->dir_.Path().string()};
    if (tls) {
        MakeCertificates(server->dir_.Path());
        // The certificate and key paths are passed as two extra arguments only with TLS.
        argv.push_back((server->dir_ / "server.pem").string());
        argv.push_back((server->dir_ / "server.key").string());
    }
    server->process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{},
                                                      server->dir_ / "server.out");
    if (!WaitUntilListening(server->port_, *server->process_, std::chrono::seconds(20))) {
        throw std::runtime_error("HTTP test server did not start: " +
                                 ReadFile(server->dir_ / "server.out"));
    }
    return server;
}

HttpServer::~HttpServer() {
    if (process_) {
        process_->Signal(SIGTERM);
        if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Signal(SIGKILL);
    }
}

void HttpServer::SetReply(const std::string& call, const std::string& bytes) const {
    WriteFile(dir_ / ("reply-" + call), bytes);
}

void HttpServer::SetTrickle(double bytes_per_second) const {
    std::error_code ec;
    // Zero or less removes the file, and a file that is not there is ignored through ec; a rate is
    // written by std::to_string, so 1500 becomes "1500.000000".
    if (bytes_per_second <= 0) {
        std::filesystem::remove(dir_ / "trickle", ec);
    } else {
        WriteFile(dir_ / "trickle", std::to_string(bytes_per_second));
    }
}

void HttpServer::SignRepliesWith(const std::string& tool, const std::filesystem::path& key,
                                 const std::string& replayed_nonce) const {
    std::error_code ec;
    if (tool.empty()) {
        std::filesystem::remove(dir_ / "signer", ec);
    } else {
        // Three lines: tool, key path, and the replayed nonce, which is an empty last line when
        // not given.
        WriteFile(dir_ / "signer", tool + "\n" + key.string() + "\n" + replayed_nonce);
    }
}

void HttpServer::SetStall(double seconds) const {
    std::error_code ec;
    if (seconds <= 0) {
        std::filesystem::remove(dir_ / "stall", ec);
    } else {
        WriteFile(dir_ / "stall", std::to_string(seconds));
    }
}

void HttpServer::SetReplyOnce(const std::string& call, const std::string& bytes) const {
    // Written aside and renamed, so that the server never answers half of it.
    WriteFile(dir_ / ("reply-" + call + "-once.part"), bytes);
    std::filesystem::rename(dir_ / ("reply-" + call + "-once.part"),
                            dir_ / ("reply-" + call + "-once"));
}

// One form per line, path and body split at the first tab; lines without a tab are skipped.
std::vector<ReceivedForm> HttpServer::Forms() const {
    std::vector<ReceivedForm> forms;
    const std::string log = ReadFile(dir_ / "forms.log");
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ReceivedForm form{line.substr(0, tab), {}};
        std::string body = line.substr(tab + 1);
        // The body splits at '&' and each pair at its first '='; a pair without '=' gets an empty
        // value, so "a=1&b" gives ("a","1") and ("b","").
        while (!body.empty()) {
            std::size_t amp = body.find('&');
            std::string pair = body.substr(0, amp);
            body = amp == std::string::npos ? "" : body.substr(amp + 1);
            std::size_t eq = pair.find('=');
            form.fields.emplace_back(
                PercentDecoded(pair.substr(0, eq)),
                eq == std::string::npos ? "" : PercentDecoded(pair.substr(eq + 1)));
        }
        forms.push_back(std::move(form));
    }
    return forms;
}

}  // namespace va::test
