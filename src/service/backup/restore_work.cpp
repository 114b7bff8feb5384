/*
 * Keeps the journal of a restore in progress and undoes what a killed restore left behind. A
 * RestoreWork makes a fresh folder named with kPrefix, locks it with a PidLock, and writes the
 * journal through Note before each step; its destructor deletes the folder. RemoveStaleRestoreWork
 * later finds such folders whose lock no live process holds and reads their journals. Undo then,
 * according to the phase, deletes an unproven new file or puts the old database back. Finally the
 * lock left beside the target and the folder itself are removed.
 */
#include "service/backup/restore_work.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ini_file.h"

namespace va {

namespace fs = std::filesystem;

namespace {

// Marks the work folders. RemoveStaleRestoreWork only touches entries whose names start with it.
constexpr const char* kPrefix = ".varchive-restore-";

struct Journal {
    std::string target, made, aside, phase;
};

Journal ReadJournal(const fs::path& folder) {
    const IniFile journal(folder / "journal");
    // A missing key reads as "", which Undo and PutBack treat as nothing being there.
    auto read = [&](const char* key) { return journal.Read("Restore", key).value_or(""); };
    return Journal{read("Target"), read("Made"), read("Aside"), read("Phase")};
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // Any error, such as either file missing, counts as not the same file.
    return fs::equivalent(a, b, ec) && !ec;
}

void Remove(const std::string& file, const std::string& what,
            const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    // symlink_status makes a dangling link count as present, and fs::remove then deletes the link
    // itself, not what it points to.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    if (fs::remove(file, ec)) {
        log("Removed " + file + ", " + what);
    } else {
        log("Cannot remove " + file + ", " + what + ": " + ec.message());
    }
}

void PutBack(const Journal& journal, const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    // The old database is only moved back when it still exists under the aside name and nothing
    // holds the target's name, so an existing target is never touched here.
    if (journal.aside.empty() || !fs::exists(fs::symlink_status(journal.aside, ec))) return;
    if (fs::exists(fs::symlink_status(journal.target, ec))) return;
    std::string error;
    if (MoveFileNoReplace(journal.aside, journal.target, &error)) {
        log("Put " + journal.target + " back from " + journal.aside +
            ", where a stopped restore had moved it");
    } else {
        log("Cannot put " + journal.target + " back from " + journal.aside + ": " + error);
    }
}

// Undoes the steps of a stopped restore that its journal names.
void Undo(const Journal& journal, const std::function<void(const std::string&)>& log) {
    if (journal.target.empty()) return;
    std::error_code ec;
    // An empty Made marks a journal in the older layout, where the server wrote the target itself.
    // In phase restoring that target is unproven and is deleted, and in either phase the aside
    // copy is then moved back.
    if (journal.made.empty()) {
        // A restore of an older version wrote into the target itself.
        if (journal.phase == RestoreWork::kRestoring) {
            Remove(journal.target, "which a stopped restore left unproven", log);
        }
        if (journal.phase == RestoreWork::kAside || journal.phase == RestoreWork::kRestoring) {
            PutBack(journal, log);
        }
        return;
    }
    const bool made_left = fs::exists(fs::symlink_status(journal.made, ec));
    // If Made is gone in phase swapping, the rename onto the target already happened, so the new
    // database is kept.
    if (journal.phase == RestoreWork::kSwapping && !made_left) {
        // The proven database took the target's name before the stop: that stays.
        log("The restore into " + journal.target + " was stopped after its proven database " +
            "took the name" +
            (journal.aside.empty() ? "" : "; the old database is kept as " + journal.aside));
        return;
    }
    // Phases fetching and done have nothing outside the folder, so nothing is removed for them.
    if (journal.phase == RestoreWork::kRestoring) {
        Remove(journal.made, "which a stopped restore of " + journal.target + " left unproven",
               log);
    } else if (journal.phase == RestoreWork::kSwapping) {
        Remove(journal.made,
               "which a stopped restore had proven but not yet named " + journal.target + "; " +
                   journal.target + " keeps the old database",
               log);
    }
    // After a stopped swap, the old database is moved back, unless the aside name is only a second
    // link to the target; then just that extra name is dropped.
    if (journal.phase == RestoreWork::kSwapping && !journal.aside.empty()) {
        if (SameFile(journal.aside, journal.target)) {
            // The second name of the old database, made for the swap: the target keeps it.
            std::error_code removed;
            fs::remove(journal.aside, removed);
        } else {
            PutBack(journal, log);
        }
    }
}

// Removes the lock a stopped restore left beside its target, unless a restore holds it.
void RemoveTargetLock(const std::string& target) {
    if (target.empty()) return;
    const fs::path lock_file = RestoreLockOf(target);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock_file, ec))) return;
    try {
        // Getting the lock shows no live restore holds it, and the file is then removed while
        // still held. If the lock cannot be got, the file stays.
        const std::optional<PidLock> held = PidLock::TryAcquire(lock_file, nullptr);
        if (held) fs::remove(lock_file, ec);
    } catch (const IoError&) {
        // Left for the next restore of that target, which takes it over.
    }
}

}  // namespace

fs::path RestoreLockOf(const fs::path& target) {
    // For example, /data/db.fdb gives /data/.db.fdb.varchive-restore-lock.
    return target.parent_path() / ("." + target.filename().string() + ".varchive-restore-lock");
}

RestoreWork::RestoreWork(const fs::path& home) {
    std::string name = (home / (std::string(kPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters with a unique suffix and creates the folder with mode
    // 0700.
    if (::mkdtemp(name.data()) == nullptr) {
        throw IoError("cannot make a work folder in " + home.string() + ": " +
                      std::strerror(errno));
    }
    path_ = name;
    std::string holder;
    // The folder is locked at once. RemoveStaleRestoreWork spares a folder without a lock file
    // only during its first minute, which covers the gap between mkdtemp and this line.
    lock_ = PidLock::TryAcquire(path_ / "lock", &holder);
}

RestoreWork::~RestoreWork() {
    std::error_code ignored;
    // The body runs before lock_ is destroyed, so the folder is removed while still held. Errors
    // are ignored.
    fs::remove_all(path_, ignored);
}

void RestoreWork::Note(const fs::path& target, const fs::path& made, const fs::path& aside,
                       const char* phase) {
    // Uses the [Restore] section and keys that ReadJournal reads back, with file mode 0600.
    WriteFileAtomically(path_ / "journal",
                        "[Restore]\nTarget=" + target.string() + "\nMade=" + made.string() +
                            "\nAside=" + aside.string() + "\nPhase=" + phase + "\n",
                        0600);
}

void RemoveStaleRestoreWork(const fs::path& home,
                            const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    // Because ec is passed, a home folder that cannot be read yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(home, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code status_error;
        // Only real directories with the prefix qualify; symbolic links are skipped.
        if (!name.starts_with(kPrefix) || !entry.is_directory(status_error) ||
            entry.is_symlink(status_error)) {
            continue;
        }
        const fs::path lock_file = entry.path() / "lock";
        if (!fs::exists(lock_file, status_error)) {
            // A folder just made, whose maker has not locked it yet, is left alone.
            const auto age =
                fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), status_error);
            // A folder whose age cannot be read is also spared.
            if (status_error || age < std::chrono::minutes(1)) continue;
        }
        std::optional<PidLock> held;
        try {
            held = PidLock::TryAcquire(lock_file, nullptr);
        } catch (const IoError&) {
            held.reset();
        }
        // A folder is taken over when its lock is got, or when it has no lock file and is over a
        // minute old. If the lock cannot be got while its file exists, a live restore owns the
        // folder.
        if (!held && fs::exists(lock_file, status_error)) continue;  // a live restore
        const Journal journal = ReadJournal(entry.path());
        // Undo runs while this process holds the folder's lock in held, which lasts to the end of
        // the iteration.
        Undo(journal, log);
        RemoveTargetLock(journal.target);
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
        // Each folder gives one log line, whether it was removed or not.
        log(removed ? "Cannot remove the work folder " + entry.path().string() + ": " +
                          removed.message()
                    : "Removed the work folder of a stopped restore " + entry.path().string());
    }
}

}  // namespace va
