// Network destinations: connecting a share and copying a file onto it. A share here is
// a folder that is mounted on this machine; "connecting" checks that it is reachable and
// writable and reports the failure with a Windows-style result code, as the settings
// and logs of the system expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace va {

inline constexpr int kErrorAccessDenied = 5;       // "Access is denied."
inline constexpr int kErrorBadNetPath = 53;        // "The network path was not found."
inline constexpr int kErrorInvalidParameter = 87;  // "The parameter is incorrect."

struct ShareResult {
    int code = 0;             // 0 when connected
    std::string description;  // the readable text of a failure
};

// ConnectDrive: true when resource is a reachable, writable folder. User name and
// password are at most 200 characters each; no drive letter is ever assigned.
bool ConnectDrive(const std::string& user, const std::string& password, const std::string& resource,
                  const std::string& drive_letter, ShareResult& result);

// What the temporary name of a copy adds to the destination's name, before six random
// characters ("DATA_1.Gbk.part-a1B2c3").
inline constexpr const char* kCopyPartSuffix = ".part-";

// Copies source over destination: written to a new file of a unique name beside the
// destination (never through an existing file or link) with the source's mode, and
// renamed when complete, so an interrupted copy never replaces a good one. False, with
// the system's description of the failure, when it fails. on_progress, when given, gets
// the bytes copied so far. stopped, when given, is asked before every block: once it says
// true the copy ends, its file is removed and the result is false.
bool CopyFileReplacing(const std::filesystem::path& source,
                       const std::filesystem::path& destination, std::string& error,
                       const std::function<void(std::int64_t)>& on_progress = {},
                       const std::function<bool()>& stopped = {});

}  // namespace va
