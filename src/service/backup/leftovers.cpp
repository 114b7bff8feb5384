/*
 * Clears the temporary files that an interrupted run can leave in the backup folder, the reserve
 * and network folders and the mapped copy's folder. A file is removed only when its own directory
 * entry is a regular file or a link and its name matches a pattern the run itself makes. A folder
 * that is empty, disabled or cannot be listed is skipped.
 */
#include "service/backup/leftovers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "common/path_names.h"
#include "platform/share_connection.h"
#include "service/backup/archive.h"
#include "service/backup/restore_work.h"
#include "service/delivery/share_copies.h"

namespace va {

namespace {

// name ends with marker followed by exactly six letters or digits (a mkstemp name).
bool EndsWithTemporary(std::string_view name, std::string_view marker) {
    // For example, with marker "_.zip." the name "x_.zip.Ab12Cd" passes: its last six characters
    // are letters or digits and the marker directly precedes them.
    if (name.size() < marker.size() + 6) return false;
    std::string_view tail = name.substr(name.size() - 6);
    return name.substr(name.size() - 6 - marker.size(), marker.size()) == marker &&
           std::all_of(tail.begin(), tail.end(),
                       [](char c) { return std::isalnum((unsigned char)c); });
}

// Backup folder patterns: the partial backup, the scratch restore file and the zip library's two
// kinds of temporary archive.
bool IsBackupLeftover(std::string_view name) {
    return name.ends_with(".Gbk.part") || name.ends_with(".VRestore") ||
           EndsWithTemporary(name, "_.zip.") ||
           name.ends_with(std::string("_.zip") + kDeflateStreamSuffix);
}

// Copy destinations hold only partial backups and partial copies, so the backup folder's archive
// and restore patterns are not matched here.
bool IsCopyLeftover(std::string_view name) {
    return name.ends_with(".Gbk.part") || EndsWithTemporary(name, kCopyPartSuffix);
}

void RemoveFrom(ServiceContext& ctx, const std::string& folder,
                bool (*leftover)(std::string_view)) {
    if (folder.empty() || folder == kDisabled) return;
    std::error_code ec;
    // The error-code overload leaves the iterator at its end when the folder cannot be opened, so
    // a missing folder removes nothing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code status_error;
        // symlink_status does not follow a link, so a link is judged by itself and directories are
        // never touched; a status that cannot be read matches neither test and the entry is
        // skipped.
        const auto status = entry.symlink_status(status_error);
        const bool plain_or_link =
            std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status);
        if (!plain_or_link || !leftover(name)) continue;
        std::error_code removed;
        if (std::filesystem::remove(entry.path(), removed)) {  // a link itself, never its target
            WriteLog(ctx.main_log, "SYSTEM: Removed leftover file " + entry.path().string());
        } else {
            WriteLog(ctx.main_log, "FILESYSTEM: Cannot remove leftover file " +
                                       entry.path().string() + ": " + removed.message());
        }
    }
}

}  // namespace

void RemoveLeftoverFiles(ServiceContext& ctx) {
    const HeldSettings held = ctx.settings.Get();
    RemoveStaleRestoreWork(ctx.paths.Home(), [&](const std::string& line) {
        WriteLog(ctx.main_log, "SYSTEM: " + line);
    });
    RemoveFrom(ctx, held.backup_path, IsBackupLeftover);
    RemoveFrom(ctx, held.reserve_backup_path, IsCopyLeftover);
    RemoveFrom(ctx, held.net_path, IsCopyLeftover);
    // NetMap names the mapped copy's file, so its parent folder is the one cleaned.
    const std::string net_map = ctx.config.Text("Datas", "NetMap");
    if (!net_map.empty() && net_map != kDisabled) {
        RemoveFrom(ctx, std::filesystem::path(net_map).parent_path().string(), IsCopyLeftover);
    }
}

}  // namespace va
