// A small HTTP(S) client over libcurl for the update agent: form posts to the central
// server, header requests and downloads. http:// as the central server speaks by default;
// https:// verifies the server's certificate (the system's store or a CA file). Redirects
// are not followed. Any status of 400 or more is a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/date_time.h"

namespace va::agent {

struct HttpSettings {
    std::chrono::seconds connect{40};
    std::chrono::seconds stall{120};  // no byte for this long fails a transfer
    std::string ca_file;              // for https: the CA file, "" for the system's store
    // A request that has not ended by then fails, however its bytes trickle in.
    std::chrono::seconds total{60};
};

// The longest reply of a post that is read: a command reply holds at most ten commands.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// The reply header that carries the maker's signature of a command reply.
inline constexpr const char* kSignatureHeader = "X-VArchive-Signature";

struct HttpResult {
    bool ok = false;
    long status = 0;
    std::string body;       // of a post
    std::string error;      // why it failed
    std::string signature;  // the kSignatureHeader of the reply, "" when none
    // Of a header request: the server's time of the file (Last-Modified, else Date) as
    // local time, and the announced length (-1 when none).
    std::optional<DateTime> server_time;
    std::int64_t content_length = -1;
};

class HttpClient {
  public:
    explicit HttpClient(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Posts the fields (in order, values percent-encoded) as a form. A reply longer than
    // kMaxReplyBytes fails, with its first bytes in the error.
    HttpResult PostForm(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& fields);
    // A small text by GET (a signature), as long as a post's reply may be.
    HttpResult GetText(const std::string& url);
    // A HEAD request.
    HttpResult Head(const std::string& url);
    // Downloads url into the open file; only a 200 answer is a download. on_progress gets the bytes
    // received so far and the announced total (-1 when none); returning false aborts the transfer.
    HttpResult Get(const std::string& url, std::FILE* file,
                   const std::function<bool(std::int64_t, std::int64_t)>& on_progress);
    // Closes the connection (the client stays usable).
    void Disconnect();
    // The CA file that https:// calls verify the server against ("" for the system's).
    void SetCaFile(std::string ca_file) { settings_.ca_file = std::move(ca_file); }

  private:
    struct Handle;
    HttpResult Perform(const std::string& url);
    HttpResult ReadBody(const std::string& url);
    HttpSettings settings_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace va::agent
