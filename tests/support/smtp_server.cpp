/*
 * Starts the aiosmtpd test server as a python3 child process and reads back the mail it stores.
 * Start picks a port, creates the mail folder, makes a loopback certificate unless the mode is
 * plain, and blocks until the port accepts connections. Mails lists the .eml files in that folder
 * and parses each with ParseMail; WaitForMails polls Mails until enough have arrived.
 */
#include "support/smtp_server.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/ftp_server.h"
#include "support/net_wait.h"

namespace va::test {

std::unique_ptr<SmtpServer> SmtpServer::Start(const std::string& user, const std::string& password,
                                              SmtpSecurity security) {
    std::unique_ptr<SmtpServer> server(new SmtpServer());
    server->user_ = user;
    server->password_ = password;
    server->port_ = FreeLoopbackPort();
    std::filesystem::create_directory(server->dir_ / "mail");
    std::string cert, mode;
    if (security != SmtpSecurity::kPlain) {
        cert = (server->dir_ / "server.pem").string();
        MakeLoopbackCertificate(cert, server->Certificate());
        // The mode reaches the script as SMTP_TEST_TLS: "starttls", "tls", or empty for plain.
        mode = security == SmtpSecurity::kStartTls ? "starttls" : "tls";
    }
    server->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/smtp_server.py",
                                 std::to_string(server->port_), (server->dir_ / "mail").string(),
                                 user},
        std::vector<std::string>{"SMTP_TEST_PASSWORD=" + password, "SMTP_TEST_TLS=" + mode,
                                 "SMTP_TEST_CERT=" + cert},
        server->dir_ / "server.out");
    if (!WaitUntilListening(server->port_, *server->process_, std::chrono::seconds(20))) {
        throw std::runtime_error("SMTP test server did not start: " +
                                 ReadFile(server->dir_ / "server.out"));
    }
    return server;
}

SmtpServer::~SmtpServer() {
    if (process_) {
        process_->Signal(SIGTERM);
        // Waits up to 10 seconds after SIGTERM; a negative result from Wait is answered with
        // SIGKILL.
        if (process_->Wait(std::chrono::seconds(10)) < 0) process_->Signal(SIGKILL);
    }
}

ReceivedMail ParseMail(const std::string& stored) {
    ReceivedMail mail;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at '\n' and drops a trailing '\r'; text that ends in a line end gives no empty last
    // line.
    while (start < stored.size()) {
        std::size_t end = stored.find('\n', start);
        if (end == std::string::npos) end = stored.size();
        std::string line = stored.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    std::size_t i = 0;
    auto header = [](const std::string& line, const char* name) -> std::optional<std::string> {
        std::string prefix = std::string(name) + ": ";
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        return std::nullopt;
    };
    // Headers run up to the first empty line; a later header of the same name replaces an earlier
    // one, and names match from the line start, so "To: " never matches "X-Envelope-To: ".
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        if (auto v = header(lines[i], "X-Envelope-From")) mail.envelope_from = *v;
        if (auto v = header(lines[i], "X-Envelope-To")) {
            std::size_t s = 0;
            // Splits at commas and keeps empty pieces: "a,b" gives two entries, "a," gives "a" and
            // "", and an empty value one empty entry.
            while (s <= v->size()) {
                std::size_t comma = v->find(',', s);
                if (comma == std::string::npos) comma = v->size();
                mail.envelope_to.push_back(v->substr(s, comma - s));
                s = comma + 1;
            }
        }
        if (auto v = header(lines[i], "From")) mail.from = *v;
        if (auto v = header(lines[i], "To")) mail.to = *v;
        if (auto v = header(lines[i], "Subject")) mail.subject = *v;
        if (auto v = header(lines[i], "Date")) mail.date = *v;
    }
    // The body, without the final line end of the message.
    mail.body.assign(lines.begin() + std::ptrdiff_t(std::min(i + 1, lines.size())), lines.end());
    return mail;
}

std::vector<ReceivedMail> SmtpServer::Mails() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "mail")) {
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    // The order is that of the sorted file names.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> mails;
    for (const auto& f : files) mails.push_back(ParseMail(ReadFile(f)));
    return mails;
}

std::vector<ReceivedMail> SmtpServer::WaitForMails(std::size_t count,
                                                   std::chrono::seconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<ReceivedMail> mails = Mails();
    // Reads at least once, then every 50 ms; at the deadline it returns what is there, which can
    // be fewer than count.
    while (mails.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mails = Mails();
    }
    return mails;
}

}  // namespace va::test
