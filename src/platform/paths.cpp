#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace va {

namespace {

std::filesystem::path FindOnPath(const std::string& name, const char* path_var) {
    if (path_var != nullptr) {
        std::stringstream dirs(path_var);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return name;
}

}  // namespace

std::optional<std::string> EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

Paths Paths::FromEnvironment(const EnvLookup& env) {
    auto get = [&](const char* name) -> const char* {
        const char* value = env ? env(name) : std::getenv(name);
        return (value != nullptr && *value != '\0') ? value : nullptr;
    };
    std::filesystem::path home = get("VARCHIVE_HOME") ? get("VARCHIVE_HOME") : "/var/lib/varchive";
    std::filesystem::path downloads = get("VARCHIVE_DOWNLOADS")
                                          ? std::filesystem::path(get("VARCHIVE_DOWNLOADS"))
                                          : home / "VUpdates";
    std::filesystem::path nbackup = get("VARCHIVE_NBACKUP")
                                        ? std::filesystem::path(get("VARCHIVE_NBACKUP"))
                                        : FindOnPath("nbackup", get("PATH"));
    return Paths(home, downloads, nbackup);
}

Paths::Paths(std::filesystem::path home, std::filesystem::path downloads,
             std::filesystem::path nbackup_tool)
    : home_(std::move(home)),
      downloads_(std::move(downloads)),
      nbackup_tool_(std::move(nbackup_tool)) {}

}  // namespace va
