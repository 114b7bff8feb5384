/*
 * Builds the installation's paths from environment values with defaults, and maps catalogue
 * program paths given in Windows form onto a folder here. FromEnvironment reads each setting
 * through an optional lookup (the process environment when none is given) and treats empty values
 * as unset. It then passes the resolved folders to the constructor, which also records the running
 * program's own path.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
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
            // An empty PATH entry, as in "a::b", is skipped instead of meaning the current folder.
            if (dir.empty()) continue;
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    // No executable of that name was found in any PATH folder, so the bare name is returned as
    // given.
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
        // An empty value counts as unset, so VARCHIVE_HOME= falls back to the default just like an
        // unset variable.
        const char* value = env ? env(name) : std::getenv(name);
        return (value != nullptr && *value != '\0') ? value : nullptr;
    };
    // A folder named with trailing slashes is the folder without them.
    auto folder = [](std::filesystem::path p) {
        while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
        // E.g. "/srv/va/" becomes "/srv/va"; "/" has no relative path and stays as it is.
        return p;
    };
    std::filesystem::path home =
        folder(get("VARCHIVE_HOME") ? get("VARCHIVE_HOME") : "/var/lib/varchive");
    // The default download folder follows home, so moving VARCHIVE_HOME moves it too; an explicit
    // VARCHIVE_DOWNLOADS is used as given apart from trailing slashes.
    std::filesystem::path downloads =
        get("VARCHIVE_DOWNLOADS") ? folder(get("VARCHIVE_DOWNLOADS")) : home / "VUpdates";
    // The nbackup setting names a file, so it is not passed through the folder trimming.
    std::filesystem::path nbackup = get("VARCHIVE_NBACKUP")
                                        ? std::filesystem::path(get("VARCHIVE_NBACKUP"))
                                        : FindOnPath("nbackup", get("PATH"));
    std::filesystem::path programs =
        folder(get("VARCHIVE_PROGRAMS") ? get("VARCHIVE_PROGRAMS") : "/opt");
    return Paths(home, downloads, nbackup, programs);
}

Paths::Paths(std::filesystem::path home, std::filesystem::path downloads,
             std::filesystem::path nbackup_tool, std::filesystem::path programs_root)
    : home_(std::move(home)),
      downloads_(std::move(downloads)),
      nbackup_tool_(std::move(nbackup_tool)),
      programs_root_(std::move(programs_root)) {
    std::error_code ec;
    // On failure ec is set and program_file_ stays an empty path, which SetProgramFile can replace
    // later.
    program_file_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::filesystem::path MapProgramPath(const std::string& windows_path,
                                     const std::filesystem::path& programs_root) {
    std::string path = windows_path;
    // Only a leading letter and colon are dropped: "C:\VMedics\Vmedic.exe" becomes
    // "\VMedics\Vmedic.exe", then "VMedics/Vmedic.exe" once the separators are turned and the
    // leading ones stripped.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha((unsigned char)path[0])) {
        path.erase(0, 2);
    }
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Stripping the leading slashes keeps the result below programs_root, since joining an
    // absolute path would replace the root; a path left empty, such as "C:\", maps to an empty
    // path.
    return path.empty() ? std::filesystem::path() : programs_root / path;
}

}  // namespace va
