// The journal of the databases an update run holds. It is written ahead of every move of
// a database file (saying from where to where) and after it, so that the next start can
// find each database wherever a stop or a power cut left it and return it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/encrypt_pass.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// True only when both paths can be stat'ed and share a device and an inode, so they are two names
// for one file. If either path is missing, the result is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

// Slots are indexed 1 to 3. When nothing is held and no slot has a work file or a pending move,
// the journal is deleted, and success means it is really gone. Otherwise the whole journal is
// rebuilt: a [Run] section with GUN and IDWork, then one [SlotN] section per slot that has a
// DataPath. Returns false after logging when the write throws IoError.
bool TDMAuto::SaveJournal() {
    bool moved = false;
    for (int slot = 1; slot <= 3; ++slot) {
        // Any slot with a WorkPath or a pending move keeps the journal alive, even after holding_
        // has been cleared.
        moved |= !Databases[std::size_t(slot)].WorkPath.empty() ||
                 !pending_moves_[std::size_t(slot)].first.empty();
    }
    std::error_code ec;
    if (!holding_ && !moved) {
        // A removal error is ignored here; the Exists check that follows decides the result.
        std::filesystem::remove(paths_.AgentJournal(), ec);
        return !Exists(paths_.AgentJournal().string());
    }
    std::string text = "[Run]\nGUN=" + GUN + "\nIDWork=" + std::to_string(IDWork) + "\n";
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        // Slots without a DataPath get no section. On recovery they then read back an empty
        // DataPath and are skipped.
        if (d.DataPath.empty()) continue;
        const auto& [from, to] = pending_moves_[std::size_t(slot)];
        // These keys are the ones RecoverHeldDatabases reads back; ShutDown is stored as Blocked.
        // MoveFrom and MoveTo are empty unless a move is pending for this slot.
        text += "[Slot" + std::to_string(slot) + "]\nDataPath=" + d.DataPath +
                "\nUser=" + EncryptPass(d.User, kScramble) +
                "\nPass=" + EncryptPass(d.Pass, kScramble) +
                "\nActive=" + std::to_string(d.Active) + "\nBlocked=" + std::to_string(d.ShutDown) +
                "\nWork=" + d.WorkPath + "\nUpdates=" + updates_[std::size_t(slot)] +
                "\nMoveFrom=" + from + "\nMoveTo=" + to + "\n";
    }
    try {
        // Mode 0600 restricts the file to its owner, because it carries the scrambled user and
        // password.
        WriteFileAtomically(paths_.AgentJournal(), text, 0600);
        return true;
    } catch (const IoError& e) {
        AddToLog(std::string("ERROR:Unable to write the journal of held databases:") + e.what());
        return false;
    }
}

// The move is recorded and the journal written before the file is touched, so a stop mid-move
// leaves MoveFrom/MoveTo on disk. If the journal cannot be written and the move is required,
// nothing moves and kNoJournal is returned with the reason. If it is not required, the move goes
// ahead anyway. after_move runs only on success. The pending entry is cleared in memory, but the
// journal keeps it until the next SaveJournal.
TDMAuto::Moved TDMAuto::MoveDatabaseFile(int slot, const std::string& from, const std::string& to,
                                         bool required, std::string* why) {
    pending_moves_[std::size_t(slot)] = {from, to};
    if (!SaveJournal() && required) {
        // Cleared so that a later SaveJournal does not record a move that never started.
        pending_moves_[std::size_t(slot)] = {};
        if (why) *why = "the journal " + paths_.AgentJournal().string() + " cannot be written";
        return Moved::kNoJournal;
    }
    const bool moved = MoveFileNoReplace(from, to, why);
    if (moved && after_move) after_move(from, to);
    pending_moves_[std::size_t(slot)] = {};
    return moved ? Moved::kYes : Moved::kNo;
}

void TDMAuto::StopForJournal(int stage, const std::string& before_what) {
    result_ = kJournalNotWritten;
    ++ErrorCount;
    Report(stage, last_progress_,
           "ERROR: Unable to write " + paths_.AgentJournal().string() + "; the run stops before " +
               before_what + " and returns what it holds.");
}

// Picks the file to put back at DataPath, or "" when the slot is unused or the database is already
// in place. Example: DataPath missing, updates "none", WorkPath empty and DataPath.WORK present,
// so DataPath.WORK is returned. With updates "failed", only DataPath.COPY can be returned.
std::string TDMAuto::ReturnSourceOf(int slot) const {
    const TDatabases& d = Databases[std::size_t(slot)];
    if (d.DataPath.empty() || Exists(d.DataPath)) return "";
    const std::string work = d.WorkPath.empty() ? d.DataPath + ".WORK" : d.WorkPath;
    const std::string copy = d.DataPath + ".COPY";
    const std::string& state = updates_[std::size_t(slot)];
    // A work file whose updates broke off or failed is never taken for the database.
    if (state == "running" || state == "failed") return Exists(copy) ? copy : "";
    if (Exists(work)) return work;
    return Exists(copy) ? copy : "";
}

void TDMAuto::RecoverHeldDatabases() {
    // Runs at most once per process, even when the journal is absent.
    if (recovery_checked_) return;
    recovery_checked_ = true;
    const std::filesystem::path journal = paths_.AgentJournal();
    std::error_code ec;
    if (!std::filesystem::exists(journal, ec)) return;
    IniFile in(journal);
    for (int slot = 1; slot <= 3; ++slot) {
        // Every slot is reset first, so no state from before the restart survives into the
        // recovered slots.
        ResetSlot(slot);
        updates_[std::size_t(slot)] = "none";
        pending_moves_[std::size_t(slot)] = {};
        const std::string section = "Slot" + std::to_string(slot);
        TDatabases& d = Databases[std::size_t(slot)];
        d.DataPath = in.Read(section, "DataPath").value_or("");
        if (d.DataPath.empty()) continue;
        d.User = EncryptPass(in.Read(section, "User").value_or(""), kDescramble);
        d.Pass = EncryptPass(in.Read(section, "Pass").value_or(""), kDescramble);
        // Only the exact text "1" counts; a missing key means inactive and not blocked.
        d.Active = in.Read(section, "Active").value_or("0") == "1" ? 1 : 0;
        d.ShutDown = in.Read(section, "Blocked").value_or("0") == "1" ? 1 : 0;
        d.CopyPath = d.DataPath + ".COPY";
        updates_[std::size_t(slot)] = in.Read(section, "Updates").value_or("none");
        // A move the journal announced may have happened or not; one made by link and
        // unlink may have left both names. Where the file is counts, not the journal's
        // last word.
        const std::string from = in.Read(section, "MoveFrom").value_or("");
        const std::string to = in.Read(section, "MoveTo").value_or("");
        // If both names reach one inode, the link was made but the unlink was not, so dropping the
        // source name finishes the move. If only one name exists, SameFile is false and nothing
        // changes.
        if (!from.empty() && !to.empty() && SameFile(from, to)) ::unlink(from.c_str());
        const std::string work = d.DataPath + ".WORK";
        // WorkPath comes from disk rather than the journal's Work key. It is set only when
        // DataPath is gone and DataPath.WORK exists.
        d.WorkPath = !Exists(d.DataPath) && Exists(work) ? work : "";
    }
    if (std::string gun = in.Read("Run", "GUN").value_or(""); !gun.empty()) GUN = gun;
    // A missing or unparsable IDWork keeps the current value.
    IDWork = ParseConfigInteger(in.Read("Run", "IDWork").value_or("")).value_or(IDWork);
    CommandCount = 0;
    // The recovered run is marked failed (result 300, one error) before anything is returned.
    result_ = 300;
    ErrorCount = 1;
    holding_ = true;
    ReturnEverything("RECOVERY: An update run was stopped while it held the databases.");
    // What could not be returned is reported; backups go on (and fail loudly) instead of
    // waiting for ever.
    if (holding_ || std::filesystem::exists(journal, ec)) {
        GiveUpHolding("Not every database could be returned after a stopped update run");
    }
}

// Renaming to ".failed" keeps the journal for inspection, while RecoverHeldDatabases, which looks
// only for the plain name, will not replay it. A rename error is ignored.
void TDMAuto::GiveUpHolding(const std::string& why) {
    holding_ = false;
    holding_since_.reset();
    const std::filesystem::path journal = paths_.AgentJournal();
    const std::filesystem::path kept = journal.string() + ".failed";
    std::error_code ec;
    std::filesystem::rename(journal, kept, ec);
    const std::string line =
        why + "; the journal is kept as:" + kept.string() + ". Backups run again.";
    AddToLog("CRITICAL:" + line);
    alarm_ = "The update agent: " + line + " See " + paths_.AgentLog().string() + ".";
}

// The first call only starts the clock and schedules a try one minute later; calls before
// next_release_try_ do nothing. After each failed try the pause doubles up to 16 minutes (1, 2, 4,
// 8, 16, 16…). The bound is measured from the first call and checked only after a failed try.
void TDMAuto::RetryRelease() {
    const DateTime now = clock_.Now();
    if (!holding_since_) {
        holding_since_ = now;
        release_pause_ = std::chrono::minutes(1);
        next_release_try_ = now + release_pause_;
        return;
    }
    if (now < next_release_try_) return;
    ReturnEverything("The update run ended holding the databases; trying again.");
    if (!holding_) {
        holding_since_.reset();
        return;
    }
    if (now - *holding_since_ >= kReleaseRetryBound) {
        GiveUpHolding("The databases of an update run could not be released within " +
                      std::to_string(kReleaseRetryBound.count()) + " minutes");
        return;
    }
    release_pause_ = std::min(release_pause_ * 2, std::chrono::minutes(16));
    next_release_try_ = now + release_pause_;
}

}  // namespace va
