// The service's self-update: the download of the new program beside the running one, the
// work file that carries the run's numbers across the restart, the hand-over to the
// service updater, and the end report of the next process.
#include <filesystem>

#include "common/config.h"
#include "common/file_digest.h"
#include "common/self_update_work_file.h"
#include "common/sharelib.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

constexpr const char* kNotUpdated = "---------- VArchive is not updated! ----------";
constexpr const char* kUpdatedOk =
    "---------- VArchive started! AUTO UPDATE PROCESS ENDED OK----------";

}  // namespace

bool TDMAuto::DownloadServiceUpdate(int k) {
    const TVCompCommand& c = Commands[std::size_t(k)];
    const std::string target = paths_.NewProgramFile().string();
    bool found = false;
    const bool newer = IsNewFile(c.HTTPPath, paths_.ProgramFile().string(), true, &found);
    if (!found) {
        // A server without the program is a failed download, never "up to date".
        result_ = -27;
        Report(4, TransferPercent(),
               "ERROR: Unable to download:" + c.HTTPPath + ".CopyNewFile error code:-10",
               c.IDCommand);
        return true;
    }
    if (newer) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        if (std::filesystem::exists(target, ec)) {
            result_ = -27;
            Report(4, 5, "ERROR:Unable to delete file:" + target, CurrentIdCommand);
            return false;
        }
    }
    const int code = newer ? CopyNewFile(1, c.HTTPPath, target, true) : 0;
    if (code > 0) {
        Report(4, 100,
               "Update for:" + std::string("P_ARCHIVE") + " downloaded from:" + c.HTTPPath +
                   " to " + target,
               c.IDCommand);
        return true;
    }
    if (code == 0) {
        result_ = 1000;
        Report(12, 100,
               "---------- VArchive is up to date, no need to update! AUTO UPDATE PROCESS ENDED "
               "OK ----------");
        return false;
    }
    result_ = -27;
    Report(4, TransferPercent(),
           "ERROR: Unable to download:" + c.HTTPPath +
               ".CopyNewFile error code:" + std::to_string(code),
           c.IDCommand);
    return true;
}

int TDMAuto::HandOverToServiceUpdater() {
    const TVCompCommand& c = Commands[1];
    const std::string updater = paths_.ArchiveUpdaterPath().string();
    Report(11, 20, "Starting " + updater + " UPDATE ", c.IDCommand);
    if (!CreateVArchiveUpdaterIDWorkFile(c.IDCommand)) {
        result_ = 300;
        Report(12, 100, kNotUpdated);
        return result_;
    }
    Wait(hand_over_wait);
    ArchiveUpdaterStarted = true;
    std::string error;
    if (!RunProgramLogged(updater, {"UPDATE"}, " UPDATE ", agent_log_, &error, true)) {
        // Nobody will take the work file up: this process goes on taking commands.
        std::error_code ec;
        std::filesystem::remove(paths_.ArchiveWorkFile(), ec);
        ArchiveUpdaterStarted = false;
        Report(11, 20, "ERROR:Unable to run: " + updater + ";Error:" + error, c.IDCommand);
        result_ = 300;
        Report(12, 100, kNotUpdated);
        return result_;
    }
    return result_;
}

bool TDMAuto::CreateVArchiveUpdaterIDWorkFile(int id_command) {
    const std::filesystem::path file = paths_.ArchiveWorkFile();
    try {
        const std::string digest = FileSha256(paths_.NewProgramFile());
        if (digest.empty()) {
            throw IoError("cannot read " + paths_.NewProgramFile().string());
        }
        WriteFileAtomically(file, std::to_string(IDWork) + ";" + GUN + ";" + digest + ";", 0600);
        return true;
    } catch (const std::exception& e) {
        AddToLog(std::string("On eception:") + e.what());
        LogAndReturnStatus(
            GUN, id_command, 11, 30, -5,
            "Unable to create VArchiveUpdaterIDWorkFile:" + file.string() + e.what());
        return false;
    }
}

void TDMAuto::TakeUpHandOver() {
    const std::filesystem::path work = paths_.ArchiveWorkFile();
    std::error_code ec;
    if (!std::filesystem::exists(work, ec)) return;
    const std::optional<SelfUpdateWorkFile> fields = ReadSelfUpdateWorkFile(work);
    if (!fields || fields->digest.empty() || fields->digest != FileSha256(paths_.ProgramFile())) {
        return;
    }
    // The new program: the updater now watches it through its probation.
    std::filesystem::rename(work, paths_.TakenWorkFile(), ec);
    AddToLog(ec ? "ERROR:Unable to take up " + work.string() + ":" + ec.message()
                : "VArchiveUpdateFile taken up:" + paths_.TakenWorkFile().string());
}

bool TDMAuto::LogIfVArchiveUpdated() {
    const std::filesystem::path file = paths_.DoneWorkFile();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // A hand-over under way that no updater holds any more (it and its switch ended,
        // as in a power cut): another updater finishes or undoes it, once per process.
        const bool under_way = std::filesystem::exists(paths_.ArchiveWorkFile(), ec) ||
                               std::filesystem::exists(paths_.TakenWorkFile(), ec);
        if (under_way && !resume_started_ && !PidLock::Holder(paths_.UpdaterLockFile())) {
            resume_started_ = true;
            std::string error;
            const std::string updater = paths_.ArchiveUpdaterPath().string();
            AddToLog(StartDetached(updater, {"RESUME"}, &error)
                         ? "A self-update was left half done; started " + updater + " RESUME"
                         : "ERROR:Unable to run " + updater + " RESUME:" + error);
        }
        return false;
    }
    AddToLog("VArchiveUpdateFile found:" + file.string());
    const std::optional<SelfUpdateWorkFile> fields = ReadSelfUpdateWorkFile(file);
    std::filesystem::remove(file, ec);
    if (!fields) {
        AddToLog("Unable to read:" + file.string() + "." + "the file cannot be read");
        return false;
    }
    if (!fields->whole) return false;
    const std::string& id_text = fields->idwork;
    const int idwork = ParseConfigInteger(id_text).value_or(0);
    const std::string& gun = fields->gun;
    const std::string& digest = fields->digest;
    if (idwork <= 0 || gun.empty()) {
        AddToLog("Error IDWOR or GUN not found in file:" + file.string() +
                 ";IDWORK:" + std::to_string(idwork) + ";GUN:" + gun + ";");
        return false;
    }
    // Only the downloaded program may say it runs: when the old program is back, it
    // reports that the update did not happen.
    if (!digest.empty() && digest != FileSha256(paths_.ProgramFile())) {
        LogToVComp(gun, -1, 12, 100, 300, kNotUpdated, idwork);
        AddToLog("gun:" + gun + ";iw:" + id_text + kNotUpdated +
                 " The running program is not the downloaded one.");
        return true;
    }
    LogToVComp(gun, -1, 12, 100, 1000, kUpdatedOk, idwork);
    AddToLog("gun:" + gun + ";iw:" + id_text + kUpdatedOk);
    return true;
}

}  // namespace va
