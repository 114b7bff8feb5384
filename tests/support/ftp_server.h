// A real FTP server on a free loopback port (pyftpdlib) with one user. Stopped when the
// object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va::test {

// What the account may do, for servers that are stricter than the default one.
struct FtpAccount {
    std::string user = "uploader";
    std::string password = "ftp-Secret";
    std::string permissions = "elradfmwMT";  // pyftpdlib's letters; "f" is rename, "d" delete
    bool refuse_rename_onto_existing = false;
    // Every stored file is cut to half its size after the server said it was complete.
    bool keep_half = false;
    // Explicit TLS required for the login and the data, with a self-signed certificate
    // for 127.0.0.1 made for the server.
    bool tls = false;
    // Uploads are received no faster than this many bytes a second, as over a real line
    // (0: as fast as loopback goes).
    std::int64_t upload_bytes_per_second = 0;
};

// Makes a self-signed certificate for 127.0.0.1 with its key in one PEM file, and the
// certificate alone (what a client trusts) in another. Throws when openssl fails.
void MakeLoopbackCertificate(const std::filesystem::path& key_and_certificate,
                             const std::filesystem::path& certificate);

class FtpServer {
  public:
    // Throws std::runtime_error saying why when the server cannot start.
    static std::unique_ptr<FtpServer> Start(const FtpAccount& account = {});
    ~FtpServer();

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    // The user's login folder: what was uploaded lands here.
    std::filesystem::path Folder() const { return dir_ / "home"; }
    // With TLS: the server's certificate, for a client's CA file.
    std::filesystem::path Certificate() const { return dir_ / "server.crt"; }

  private:
    FtpServer() = default;
    TempDir dir_;
    int port_ = 0;
    std::string user_, password_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace va::test
