#include "platform/share_connection.h"

#include <unistd.h>

#include <system_error>

namespace va {

bool ConnectDrive(const std::string& user, const std::string& password, const std::string& resource,
                  const std::string& /*drive_letter*/, ShareResult& result) {
    result = ShareResult{};
    std::error_code ec;
    if (user.size() > 200 || password.size() > 200) {
        result = {kErrorInvalidParameter, "The parameter is incorrect."};
    } else if (resource.empty() || !std::filesystem::is_directory(resource, ec)) {
        result = {kErrorBadNetPath, "The network path was not found."};
    } else if (::access(resource.c_str(), W_OK) != 0) {
        result = {kErrorAccessDenied, "Access is denied."};
    }
    return result.code == 0;
}

bool CopyFileReplacing(const std::filesystem::path& source,
                       const std::filesystem::path& destination, std::string& error) {
    std::error_code ec;
    std::filesystem::path partial = destination;
    partial += ".part";
    if (!std::filesystem::copy_file(source, partial,
                                    std::filesystem::copy_options::overwrite_existing, ec)) {
        error = ec.message();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
    std::filesystem::rename(partial, destination, ec);
    if (ec) {
        error = ec.message();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
    return true;
}

}  // namespace va
