// The journal of the databases an update run holds: written at every change of their
// files, so that the next start can return them when the run was stopped half-way.
#include <filesystem>

#include "common/encrypt_pass.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "service/agent/dm_auto.h"

namespace va {

bool TDMAuto::SaveJournal() {
    bool moved = false;
    for (int slot = 1; slot <= 3; ++slot) moved |= !Databases[std::size_t(slot)].WorkPath.empty();
    std::error_code ec;
    if (!holding_ && !moved) {
        std::filesystem::remove(paths_.AgentJournal(), ec);
        return true;
    }
    std::string text = "[Run]\nGUN=" + GUN + "\nIDWork=" + std::to_string(IDWork) + "\n";
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        if (d.DataPath.empty()) continue;
        text += "[Slot" + std::to_string(slot) + "]\nDataPath=" + d.DataPath +
                "\nUser=" + EncryptPass(d.User, kScramble) +
                "\nPass=" + EncryptPass(d.Pass, kScramble) +
                "\nActive=" + std::to_string(d.Active) + "\nBlocked=" + std::to_string(d.ShutDown) +
                "\nWork=" + d.WorkPath + "\nUpdates=" + updates_[std::size_t(slot)] + "\n";
    }
    try {
        WriteFileAtomically(paths_.AgentJournal(), text, 0600);
        return true;
    } catch (const IoError& e) {
        AddToLog(std::string("ERROR:Unable to write the journal of held databases:") + e.what());
        return false;
    }
}

void TDMAuto::RecoverHeldDatabases() {
    if (recovery_checked_) return;
    recovery_checked_ = true;
    const std::filesystem::path journal = paths_.AgentJournal();
    std::error_code ec;
    if (!std::filesystem::exists(journal, ec)) return;
    IniFile in(journal);
    for (int slot = 1; slot <= 3; ++slot) {
        ResetSlot(slot);
        updates_[std::size_t(slot)] = "none";
        const std::string section = "Slot" + std::to_string(slot);
        TDatabases& d = Databases[std::size_t(slot)];
        d.DataPath = in.Read(section, "DataPath").value_or("");
        if (d.DataPath.empty()) continue;
        d.User = EncryptPass(in.Read(section, "User").value_or(""), kDescramble);
        d.Pass = EncryptPass(in.Read(section, "Pass").value_or(""), kDescramble);
        d.Active = in.Read(section, "Active").value_or("0") == "1" ? 1 : 0;
        d.ShutDown = in.Read(section, "Blocked").value_or("0") == "1" ? 1 : 0;
        d.WorkPath = in.Read(section, "Work").value_or("");
        d.CopyPath = d.DataPath + ".COPY";
        updates_[std::size_t(slot)] = in.Read(section, "Updates").value_or("none");
    }
    if (std::string gun = in.Read("Run", "GUN").value_or(""); !gun.empty()) GUN = gun;
    IDWork = ParseConfigInteger(in.Read("Run", "IDWork").value_or("")).value_or(IDWork);
    CommandCount = 0;
    result_ = 300;
    ErrorCount = 1;
    holding_ = true;
    ReturnEverything("RECOVERY: An update run was stopped while it held the databases.");
    if (std::filesystem::exists(journal, ec)) {
        // What could not be returned is reported; backups go on (and fail loudly) instead
        // of waiting for ever.
        holding_ = false;
        const std::filesystem::path kept = journal.string() + ".failed";
        std::filesystem::rename(journal, kept, ec);
        AddToLog("CRITICAL:Not every database could be returned; the journal is kept as:" +
                 kept.string());
    }
}

}  // namespace va
