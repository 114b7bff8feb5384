/*
 * Starts and stops the pyftpdlib test server as a python3 child process, and makes the self-signed
 * loopback certificate that its TLS mode and the SMTP test server use. Start picks a port,
 * prepares the login folder and certificate, launches the script and blocks until the port accepts
 * connections; the destructor ends the process.
 */
#include "support/ftp_server.h"

#include <signal.h>

#include <stdexcept>

#include "support/net_wait.h"

namespace va::test {

void MakeLoopbackCertificate(const std::filesystem::path& key_and_certificate,
                             const std::filesystem::path& certificate) {
    const std::filesystem::path key = key_and_certificate.string() + ".key";
    ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-days", "2", "-keyout", key.string(), "-out", certificate.string()},
                         {}, key_and_certificate.string() + ".out");
    if (openssl.Wait(std::chrono::seconds(60)) != 0) {
        throw std::runtime_error("openssl could not make a certificate: " +
                                 ReadFile(key_and_certificate.string() + ".out"));
    }
    // The combined PEM holds the key followed by the certificate; the certificate file alone stays
    // for clients.
    WriteFile(key_and_certificate, ReadFile(key) + ReadFile(certificate));
}

std::unique_ptr<FtpServer> FtpServer::Start(const FtpAccount& account) {
    std::unique_ptr<FtpServer> server(new FtpServer());
    server->user_ = account.user;
    server->password_ = account.password;
    server->port_ = FreeLoopbackPort();
    std::filesystem::create_directory(server->Folder());
    // Stays empty without TLS, so the script then gets FTP_TEST_CERT with no value.
    std::string cert;
    if (account.tls) {
        cert = (server->dir_ / "server.pem").string();
        MakeLoopbackCertificate(cert, server->Certificate());
    }
    // The account options reach the script as environment entries, flags as "1" or "0"; the
    // password travels in the environment, not in the arguments.
    server->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/ftp_server.py",
                                 std::to_string(server->port_), server->Folder().string(),
                                 account.user, account.permissions},
        std::vector<std::string>{
            "FTP_TEST_PASSWORD=" + account.password,
            std::string("FTP_TEST_NO_REPLACE=") + (account.refuse_rename_onto_existing ? "1" : "0"),
            "FTP_TEST_CERT=" + cert,
            std::string("FTP_TEST_KEEP_HALF=") + (account.keep_half ? "1" : "0"),
            "FTP_TEST_UPLOAD_LIMIT=" + std::to_string(account.upload_bytes_per_second)},
        server->dir_ / "server.out");
    if (!WaitUntilListening(server->port_, *server->process_, std::chrono::seconds(20))) {
        throw std::runtime_error("FTP test server did not start: " +
                                 ReadFile(server->dir_ / "server.out"));
    }
    return server;
}

FtpServer::~FtpServer() {
    if (process_) {
        process_->Signal(SIGTERM);
        // Waits up to 5 seconds after SIGTERM; a negative result from Wait is answered with
        // SIGKILL.
        if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Signal(SIGKILL);
    }
}

}  // namespace va::test
