// Where the installation keeps its files. Built once at program start; every part
// receives it instead of using fixed paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace va {

// The value of an environment variable; nothing when it is unset or empty.
std::optional<std::string> EnvironmentVariable(const char* name);

class Paths {
  public:
    using EnvLookup = std::function<const char*(const char*)>;

    // The installation folder is VARCHIVE_HOME (default /var/lib/varchive); the download
    // folder is VARCHIVE_DOWNLOADS (default VUpdates inside the installation folder);
    // the nbackup tool is VARCHIVE_NBACKUP, else "nbackup" found on PATH; the maker's
    // programs live below VARCHIVE_PROGRAMS (default /opt).
    static Paths FromEnvironment(const EnvLookup& env = EnvLookup());

    Paths(std::filesystem::path home, std::filesystem::path downloads,
          std::filesystem::path nbackup_tool, std::filesystem::path programs_root = "/opt");

    const std::filesystem::path& Home() const { return home_; }
    const std::filesystem::path& Downloads() const { return downloads_; }
    const std::filesystem::path& NBackupTool() const { return nbackup_tool_; }
    const std::filesystem::path& ProgramsRoot() const { return programs_root_; }

    std::filesystem::path ConfigFile() const { return home_ / "vconfig.ini"; }
    std::filesystem::path MainLog() const { return home_ / "varchive.log"; }
    std::filesystem::path RunLog() const { return home_ / "LASTBACKUP.LOG"; }
    std::filesystem::path WindowLog() const { return home_ / "REAL_LOG.LOG"; }
    std::filesystem::path AgentLog() const { return home_ / "autoUpdate.log"; }
    std::filesystem::path ConsoleLog() const { return home_ / "vsetup.log"; }
    std::filesystem::path RegistryFile() const { return home_ / "registry.ini"; }
    // Held by the service for as long as it runs: one service per installation folder.
    std::filesystem::path ServiceLockFile() const { return home_ / "VelaArchive.lock"; }
    // Held by every backup run, the service's and RUN's alike.
    std::filesystem::path RunLockFile() const { return home_ / "backuprun.lock"; }
    // What each backup run made and proved, for STATUS and RESTORE.
    std::filesystem::path GenerationRecordsFile() const { return home_ / "generations.ini"; }
    // The running program (read from /proc/self/exe when the paths are built), the new
    // version a self-update downloads beside it, the service updater shipped beside it, and
    // the work file that carries a self-update's numbers across the restart.
    const std::filesystem::path& ProgramFile() const { return program_file_; }
    void SetProgramFile(std::filesystem::path program) { program_file_ = std::move(program); }
    std::filesystem::path NewProgramFile() const { return program_file_.string() + ".new"; }
    std::filesystem::path ArchiveUpdaterPath() const {
        return program_file_.parent_path() / "VArchiveUpdater";
    }
    std::filesystem::path ArchiveWorkFile() const { return downloads_ / "updVArchive.txt"; }
    // The work file once the new service took it up at its start, and once the service
    // updater is done (the new program passed its probation, or the old one is back): the
    // program that runs then reports whether it is the downloaded one.
    std::filesystem::path TakenWorkFile() const { return downloads_ / "updVArchive.txt.taken"; }
    std::filesystem::path DoneWorkFile() const { return downloads_ / "updVArchive.txt.done"; }
    // Held by the service updater for as long as it works on a hand-over.
    std::filesystem::path UpdaterLockFile() const { return home_ / "VArchiveUpdater.lock"; }
    // The update agent's record of the databases it holds during a run.
    std::filesystem::path AgentJournal() const { return home_ / "autoUpdate.journal"; }
    // The Remote Desktop helper the shutdown handler removes; nothing creates it.
    std::filesystem::path RunRdpBat() const { return home_ / "RunRdp.bat"; }

  private:
    std::filesystem::path home_;
    std::filesystem::path downloads_;
    std::filesystem::path nbackup_tool_;
    std::filesystem::path programs_root_;
    std::filesystem::path program_file_;
};

// A program path of the maker's catalogue ("C:\VMedics\Vmedic.exe") as it lies below the
// programs root here: the drive letter dropped and "\" made "/" ("/opt/VMedics/Vmedic.exe").
std::filesystem::path MapProgramPath(const std::string& windows_path,
                                     const std::filesystem::path& programs_root);

}  // namespace va
