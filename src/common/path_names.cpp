/*
 * Splits and joins path names at the last "/" or "\", whichever comes later.
 */
#include "common/path_names.h"

namespace va {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::size_t NameStart(const std::string& path) {
    std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? 0 : at + 1;
}

}  // namespace

bool IsFolderEntry(const std::string& path) { return !path.empty() && IsSeparator(path.back()); }

std::string FileNamePart(const std::string& path) { return path.substr(NameStart(path)); }

std::string FolderNamePart(const std::string& folder) {
    // Every trailing separator is stripped first, so "/srv/Scans//" gives "Scans" and "/" gives
    // "".
    std::string trimmed = folder;
    while (IsFolderEntry(trimmed)) trimmed.pop_back();
    return FileNamePart(trimmed);
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    std::size_t dot = path.find_last_of('.');
    // A dot before the name's start lies in a folder name: "/srv/a.b/log" with ".txt" gives
    // "/srv/a.b/log.txt".
    if (dot == std::string::npos || dot < NameStart(path)) return path + extension;
    return path.substr(0, dot) + extension;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    // An empty folder gives the name alone.
    if (folder.empty() || IsSeparator(folder.back())) return folder + name;
    return folder + "/" + name;
}

}  // namespace va
