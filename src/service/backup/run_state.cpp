#include "service/backup/run_state.h"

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

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < NameStart(path)) return path + extension;
    return path.substr(0, dot) + extension;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || IsSeparator(folder.back())) return folder + name;
    return folder + "/" + name;
}

std::string DatabaseTargetName(const std::string& database, const std::string& backup_folder,
                               int number) {
    return JoinPath(backup_folder,
                    ChangeFileExt(FileNamePart(database), "_" + std::to_string(number) + ".Gbk"));
}

std::string FolderTargetName(const std::string& folder, const std::string& backup_folder,
                             int number) {
    std::string without_separator = folder;
    while (IsFolderEntry(without_separator)) without_separator.pop_back();
    return JoinPath(backup_folder, FileNamePart(without_separator) + "_" + std::to_string(number));
}

std::string RestoreName(const std::string& target_db) {
    return ChangeFileExt(target_db, ".VRestore");
}

std::string ZipArchiveName(const std::string& target_db) { return target_db + "_.zip"; }

}  // namespace va
