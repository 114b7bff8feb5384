/*
 * Prints what a backup run would do now, entry by entry, and then runs CHECK on the same settings,
 * so the plan and the tests of its places come out together. Nothing is read from or written to
 * the backup places here. The generation, the target names and the archive names come from the
 * same naming helpers the backup run uses. The exit status is CHECK's alone: the plan lines never
 * make the command fail.
 */
#include "service/admin/dry_run.h"

#include <string>
#include <vector>

#include "common/path_names.h"
#include "service/admin/check_command.h"
#include "service/backup/archive.h"
#include "service/backup/generation_inventory.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"

namespace va {

namespace {

// A place that is empty or reads "DISABLED" counts as switched off for the copy lines.
bool Configured(const std::string& place) { return !place.empty() && place != "DISABLED"; }

std::string ArchiveLock(const Config& c) {
    // With no password, no lock is reported whatever ZIP/Encryption says.
    if (c.Secret("ZIP", "Pass").empty()) return "no password";
    const std::optional<ZipEncryption> e = ZipEncryptionNamed(c.Text("ZIP", "Encryption"));
    if (!e) return "an encryption it cannot make (ZIP/Encryption): no archive";
    return *e == ZipEncryption::kAes256 ? "AES-256" : "PKWARE";
}

}  // namespace

int RunDryRun(const Paths& paths, const Config& c, std::ostream& out) {
    // An ArchiveCount of 0 or below still means one generation.
    const int archive_count = std::max(1, c.Integer("General", "ArchiveCount"));
    int number = c.Integer("General", "CurrentArchiveNumber");
    // An out-of-range current number falls back to 1, e.g. count 3 with number 5 prints generation
    // 1.
    if (number < 1 || number > archive_count) number = 1;
    const std::string backup_folder = c.Text("Datas", "BackupPath");
    const bool zip = c.Switch("ZIP", "Active");
    const bool ftp = c.Switch("FTP", "FTPActive");
    const int ftp_slots = c.Integer("General", "FTPArchiveCount");
    const bool archive_copies = c.Switch("ZIP", "ArchiveCopies");
    const std::string reserve = c.Text("Datas", "ReserveBackupPath");
    const std::string network = c.Text("Datas", "NETPath");
    const std::string mapped = c.Text("Datas", "NetMap");

    out << "DRY RUN: nothing is backed up, packed, uploaded, copied or mailed.\n";
    out << "Generation " << number << " of " << archive_count
        << " (General/CurrentArchiveNumber, ArchiveCount) into " << backup_folder << "\n";
    const std::vector<std::string> entry_paths = ConfiguredEntryPaths(c);
    // Numbering starts at 1 because EntryTargetName and the printed "Entry" lines count from 1; an
    // empty path is skipped but keeps its number, so later entries keep theirs.
    for (int i = 1; i <= int(entry_paths.size()); ++i) {
        const std::string& path = entry_paths[std::size_t(i - 1)];
        if (path.empty()) continue;
        const bool folder = IsFolderEntry(path);
        const std::string target = EntryTargetName(entry_paths, backup_folder, i, number);
        out << "Entry " << i << " " << path << (folder ? " (a folder)" : "") << ":\n";
        // Folder entries are only packed, so they get no server backup or test restore line.
        if (!folder) {
            out << "  sweep, purges and backup through the server to " << target
                << ", proven by a test restore into " << RestoreName(target) << "\n";
        }
        const std::string archive = ZipArchiveName(target);
        if (zip) {
            out << "  archive " << archive << " (" << ArchiveLock(c) << ")\n";
        } else if (folder) {
            out << "  nothing: a folder is only packed, and ZIP/Active is off\n";
            continue;
        } else {
            out << "  no archive (ZIP/Active is off)\n";
        }
        // The upload takes the archive when zipping is on and the plain backup file otherwise.
        const std::string sent = zip ? archive : target;
        if (ftp) {
            out << "  upload of " << FileNamePart(sent) << " to " << ReadFtpSettings(c).host
                << " as " << RemoteNameOf(FileNamePart(sent), ftp_slots)
                << (c.Switch("FTP", "TLS") ? " (TLS)" : " (in clear)") << "\n";
        }
        // Folder entries end after the upload line, so they get no copies line.
        if (folder) continue;
        const std::string copied = archive_copies ? archive : target;
        std::string copies;
        if (Configured(reserve)) copies += "; reserve " + JoinPath(reserve, FileNamePart(copied));
        if (Configured(network)) copies += "; network " + JoinPath(network, FileNamePart(copied));
        if (Configured(mapped)) copies += "; mapped " + mapped;
        // substr(2) drops the leading "; " of the first copy place, e.g. "; reserve /r/A" becomes
        // "reserve /r/A".
        out << "  copies: " << (copies.empty() ? std::string("none") : copies.substr(2))
            << (archive_copies && !copies.empty() ? " (the archive)" : "") << "\n";
    }
    // Mail is reported as active only when both the switch is on and a host is set.
    if (c.Switch("Mailsender", "Active") && !c.Text("Mailsender", "Host").empty()) {
        out << "Mail: failures and alarms"
            << (c.Switch("Mailsender", "SendOnSuccess") ? ", and each successful run," : "")
            << " to " << c.Text("Mailsender", "DestinationMail") << " through "
            << c.Text("Mailsender", "Host") << "\n";
    } else {
        out << "Mail: none (Mailsender/Active is off or Mailsender/Host is empty)\n";
    }
    out << "What CHECK says of these settings:\n";
    // false: CHECK sends no test mail during a dry run.
    return RunCheck(paths, c, false, out);
}

}  // namespace va
