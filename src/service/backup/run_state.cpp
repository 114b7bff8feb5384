#include "service/backup/run_state.h"

namespace va {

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
