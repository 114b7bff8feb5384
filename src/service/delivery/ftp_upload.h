// FtpUpload: one file of a backup run to the FTP server, under a remote name that folds
// the archive number into FTPArchiveCount slots. Failures are logged and mailed; they
// never stop the run, and no transfer waits longer than the time-outs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/delivery/ftp_client.h"
#include "service/service_context.h"

namespace va {

// The rotated remote name of a file name ("DATA_7.Gbk_.zip" with 3 slots gives
// "DATA_1.Gbk_.zip"); nothing when the number between the first "_" and the first "."
// cannot be read, with that text in *bad_number.
std::optional<std::string> FtpRemoteName(const std::string& file_name, int slots,
                                         std::string* bad_number);

// The FTP server and account of the configuration file (FTP/Host, Port, User, Pass, Mode).
FtpSettings ReadFtpSettings(const Config& config);

// The name a local file has on the server: rotated into slots when slots > 0 and the
// name carries a number, else unchanged.
std::string RemoteNameOf(const std::string& file_name, int slots);

class FtpUploader {
  public:
    explicit FtpUploader(FtpTimeouts timeouts = {}) : client_(timeouts) {}

    // Uploads the local file (a full path) when FTP/FTPActive is on. Main thread. The
    // remote name when the file is in place on the server; nothing otherwise, with the
    // reason in LastError() when the upload failed (not when FTP is off or stopped).
    std::optional<std::string> FtpUpload(ServiceContext& ctx, const std::string& file);
    const std::string& LastError() const { return last_error_; }

    // FtpBytesSent: the running count of the latest transfer; never reset.
    std::int64_t BytesSent() const { return bytes_sent_; }

  private:
    FtpClient client_;
    std::int64_t bytes_sent_ = 0;
    std::string last_error_;
};

}  // namespace va
