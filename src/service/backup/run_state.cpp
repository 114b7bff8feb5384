/*
 * Builds the file names a backup run gives each entry: its target, the scratch restore database
 * and the zip archive. When two entries of a run would share a target name, it builds a distinct
 * one for the later entry.
 */
#include "service/backup/run_state.h"

#include <cctype>
#include <set>

namespace va {

std::string DatabaseTargetName(const std::string& database, const std::string& backup_folder,
                               int number) {
    std::string extension = "_";
    extension.append(std::to_string(number)).append(".Gbk");
    // For example, /db/Data.fdb in folder /b with number 3 gives /b/Data_3.Gbk.
    return JoinPath(backup_folder, ChangeFileExt(FileNamePart(database), extension));
}

std::string FolderTargetName(const std::string& folder, const std::string& backup_folder,
                             int number) {
    return JoinPath(backup_folder, FolderNamePart(folder) + "_" + std::to_string(number));
}

std::string RestoreName(const std::string& target_db) {
    return ChangeFileExt(target_db, ".VRestore");
}

std::string ZipArchiveName(const std::string& target_db) { return target_db + "_.zip"; }

std::string WithEntryNumber(const std::string& target_db, int entry) {
    const std::size_t name_start = target_db.size() - FileNamePart(target_db).size();
    std::size_t under = target_db.find_last_of('_');
    // Only an underscore inside the file name counts; without one, the entry number is appended at
    // the end. For example, /b/X.Gbk with entry 2 gives /b/X.Gbk-2, and /b/MY_DATA_1.Gbk gives
    // /b/MY_DATA-2_1.Gbk.
    if (under == std::string::npos || under < name_start) under = target_db.size();
    return target_db.substr(0, under) + "-" + std::to_string(entry) + target_db.substr(under);
}

std::string EntryTargetName(const std::vector<std::string>& entry_paths,
                            const std::string& backup_folder, int entry, int number) {
    auto key = [](std::string name) {
        for (char& ch : name) ch = char(std::tolower((unsigned char)ch));
        return name;
    };
    std::set<std::string> taken;
    // Names are rebuilt from entry 1 so each entry sees the names earlier ones took, compared in
    // lower case. For example, C:/a/data.fdb then C:/b/DATA.fdb give data_1.Gbk and DATA-2_1.Gbk.
    // An empty or out-of-range entry ends at "".
    for (int i = 1; i <= entry && i <= int(entry_paths.size()); ++i) {
        const std::string& path = entry_paths[std::size_t(i - 1)];
        if (path.empty()) continue;
        std::string name = IsFolderEntry(path) ? FolderTargetName(path, backup_folder, number)
                                               : DatabaseTargetName(path, backup_folder, number);
        if (taken.count(key(name)) != 0) name = WithEntryNumber(name, i);
        if (i == entry) return name;
        taken.insert(key(name));
    }
    return "";
}

}  // namespace va
