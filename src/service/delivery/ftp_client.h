// A small FTP client over libcurl: login, and binary store of one local file into the
// login folder, in active or passive mode, in clear or over explicit TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace va {

struct FtpSettings {
    std::string host;
    int port = 21;
    std::string user;
    std::string password;
    bool active_mode = false;
    // Explicit TLS (AUTH TLS) for the control and every data connection, never falling
    // back to clear text; the server's certificate is verified against ca_file, or the
    // system's store when that is empty.
    bool tls = false;
    std::string ca_file;
};

struct FtpTimeouts {
    std::chrono::seconds connect{60};
    // A transfer or a reply that makes no progress for this long fails.
    std::chrono::seconds stall{6000};
};

struct FtpResult {
    bool ok = true;
    std::string error;    // never holds the password
    std::string warning;  // something to log although the operation succeeded
};

class FtpClient {
  public:
    explicit FtpClient(FtpTimeouts timeouts = {});
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Connects and logs in.
    FtpResult Connect(const FtpSettings& settings);
    // Stores the local file as remote_name, replacing a file of that name. The data goes
    // to remote_name + ".part" first, which is renamed once the transfer is complete (and
    // the size the server reports for it is the size sent: a short one is sent once more);
    // the old file is deleted only when the server refuses to rename onto it, and an
    // account that may not rename gets the file stored straight under remote_name (and
    // the ".part" removed when allowed). A failure at any stage is a failed Put.
    // on_progress receives the running count of bytes sent.
    FtpResult Put(const FtpSettings& settings, const std::string& local_file,
                  const std::string& remote_name,
                  const std::function<void(std::int64_t)>& on_progress);
    // Asked about once a second during every exchange; true aborts it.
    void CancelWhen(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
    void Disconnect();
    // Downloads remote_name from the login folder into local_file (created new).
    // on_progress receives the running count of bytes received.
    FtpResult Get(const FtpSettings& settings, const std::string& remote_name,
                  const std::string& local_file,
                  const std::function<void(std::int64_t)>& on_progress);
    // Streams remote_name from the login folder to on_data, block by block, storing
    // nothing; on_data returning false ends the transfer (a failed Read, "stopped").
    // *missing, when given, tells whether the server said there is no such file.
    FtpResult Read(const FtpSettings& settings, const std::string& remote_name,
                   const std::function<bool(const char*, std::size_t)>& on_data,
                   bool* missing = nullptr);
    // Renames a file of the login folder.
    FtpResult Rename(const FtpSettings& settings, const std::string& from, const std::string& to);
    // Deletes a file of the login folder.
    FtpResult Delete(const FtpSettings& settings, const std::string& remote_name);
    // The names in the login folder (NLST). Nothing on failure, with the reason in *error.
    std::optional<std::vector<std::string>> List(const FtpSettings& settings, std::string* error);
    // The file's size by SIZE; -1 when the server does not tell.
    std::int64_t RemoteSize(const FtpSettings& settings, const std::string& remote);

  private:
    FtpResult Store(const FtpSettings& settings, std::FILE* file, std::int64_t size,
                    const std::string& remote,
                    const std::function<void(std::int64_t)>& on_progress);
    FtpResult Perform(const FtpSettings& settings,
                      const std::function<void(std::int64_t)>* on_progress);
    FtpResult Commands(const FtpSettings& settings, std::initializer_list<std::string> commands);
    bool Exists(const FtpSettings& settings, const std::string& remote);
    // Store, then the size the server reports for the file compared with what was sent.
    FtpResult StoreWhole(const FtpSettings& settings, std::FILE* file, std::int64_t size,
                         const std::string& remote,
                         const std::function<void(std::int64_t)>& on_progress);

    struct Handle;
    FtpTimeouts timeouts_;
    std::function<bool()> cancelled_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace va
