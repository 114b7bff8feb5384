// Database and server control: the agent's connection, the GUN, blocking and releasing
// the client programs, stopping and starting the Firebird server, the safety copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "common/sharelib.h"
#include "platform/files.h"
#include "platform/network.h"
#include "service/agent/dm_auto.h"
#include "service/agent/fast_copy.h"

namespace va {

namespace {

// Service names handed to services_. The guardian is tried first when stopping or starting, and
// the server instance only if that fails; kServer alone is queried for state.
constexpr const char* kGuardian = "FirebirdGuardianDefaultInstance";
constexpr const char* kServer = "FirebirdServerDefaultInstance";

}  // namespace

// Sleeps for how_long in slices of at most 200 ms and checks stop_ between them, so a stop request
// ends the wait within one slice. With loop_ set, each slice waits through loop_->WaitFor with the
// stop test as its predicate; otherwise it is a plain sleep. For example, 450 ms gives slices of
// 200, 200 and 50 ms, each plus 1 ms.
void TDMAuto::Wait(std::chrono::milliseconds how_long) {
    // stop_ is optional. With none set, the wait always runs its full length.
    auto stopping = [this] { return stop_ != nullptr && stop_->load(); };
    const auto end = std::chrono::steady_clock::now() + how_long;
    // In slices, so that a stop is seen within a fraction of a second.
    for (auto now = std::chrono::steady_clock::now(); now < end && !stopping();
         now = std::chrono::steady_clock::now()) {
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(200));
        // duration_cast truncates, so a remainder below 1 ms would become a zero wait and the loop
        // would spin. The added millisecond makes every slice advance the clock.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                        std::chrono::milliseconds(1);
        if (loop_) {
            loop_->WaitFor(stopping, ms);
        } else {
            std::this_thread::sleep_for(ms);
        }
    }
    // Thrown also when how_long is zero or negative, if a stop is already pending. Callers such as
    // ShutDownFirebird then leave through the exception instead of returning.
    if (stopping()) throw AgentStopped();
}

std::string TDMAuto::FirebirdServer() const { return config_.Text("Firebird", "Server"); }

// Drops any current attachment, then attaches to the slot's DataPath (use_db 1) or WorkPath
// (use_db 2) with the slot's user and password. Returns an empty string on success, otherwise text
// beginning "ERROR:". ibd_name_ keeps the chosen path for the callers' log lines. The new
// attachment stays open in IBD until the next ConnectIBD or CloseIBD.
std::string TDMAuto::ConnectIBD(int slot, int use_db) {
    std::string result;
    if (IBD) {
        // A failed disconnect is ignored; the old attachment is discarded either way.
        try {
            IBD->Disconnect();
        } catch (const fb::Error&) {
        }
        IBD.reset();
    }
    // slot indexes Databases unchecked. The callers in this code pass 1 to 3.
    const TDatabases& d = Databases[std::size_t(slot)];
    if (use_db == 1) {
        ibd_name_ = d.DataPath;
    } else if (use_db == 2) {
        ibd_name_ = d.WorkPath;
    } else {
        result = "ERROR: unknown useDB parameter:" + std::to_string(use_db);
    }
    const std::string dsn = fb::DatabaseDsn(FirebirdServer(), ibd_name_);
    try {
        IBD = fb::Attachment::Connect(dsn, fb::Login{d.User, d.Pass, "WIN1251"});
    } catch (const fb::Error& e) {
        result = std::string("ERROR:") + e.what();
        // A server without its character-set module still takes the agent's statements,
        // which are plain ASCII.
        if (std::string(e.what()).find("CHARACTER SET WIN1251 is not defined") !=
            std::string::npos) {
            // The retry uses the same DSN and credentials and changes only the character set. Its
            // success clears the first error.
            try {
                IBD = fb::Attachment::Connect(dsn, fb::Login{d.User, d.Pass, "NONE"});
                AddToLog("WARNING: The server knows no WIN1251; connected to " + ibd_name_ +
                         " without a character set.");
                result.clear();
            } catch (const fb::Error& again) {
                result = std::string("ERROR:") + again.what();
            }
        }
    }
    return result;
}

// Does nothing when there is no attachment. Disconnect errors are swallowed, so IBD is always
// reset afterwards.
void TDMAuto::CloseIBD() {
    if (!IBD) return;
    try {
        IBD->Disconnect();
    } catch (const fb::Error&) {
    }
    IBD.reset();
}

// Attaches to the slot's DataPath and reads the gun column of the first row of obshta in a
// transaction of its own. Returns an empty string when the connection fails, the table is empty or
// the query fails; only the connection failure and the query failure are logged. On success the
// attachment is left open.
std::string TDMAuto::GetGUN(int slot) {
    const std::string error = ConnectIBD(slot, 1);
    if (!error.empty()) {
        AddToLog("WARNING: Unable to connect to database:" + ibd_name_ + "." + error +
                 " to read GUN.");
        return "";
    }
    try {
        fb::Transaction tra = IBD->StartTransaction();
        std::vector<fb::Row> rows = IBD->Query(tra, " select gun from obshta ");
        tra.Commit();
        return rows.empty() ? std::string() : rows[0].Text("GUN");
    } catch (const fb::Error& e) {
        AddToLog("WARNING: Unable to read GUN for database:" + ibd_name_ + ";" + e.what());
        return "";
    }
}

// Sets the DB_STOP generator to 1 for value 1 and to 0 for any other value. For 1, the SHUTDOWN
// event is posted in the same transaction, so both take effect together at the commit. The
// attachment is left open afterwards.
bool TDMAuto::SetDbStop(int slot, int value) {
    const std::string error = ConnectIBD(slot, 1);
    if (!error.empty()) {
        AddToLog("ERROR: Unable to connect to database:" + ibd_name_ + "." + error);
        return false;
    }
    try {
        fb::Transaction tra = IBD->StartTransaction();
        IBD->Execute(tra,
                     value == 1 ? " SET GENERATOR DB_STOP TO 1 " : " SET GENERATOR DB_STOP TO 0 ");
        if (value == 1) {
            IBD->Execute(tra, " execute block  AS  BEGIN  POST_EVENT 'SHUTDOWN'; END ");
        }
        tra.Commit();  // the event reaches the client programs with the commit
    } catch (const fb::Error& e) {
        AddToLog("ERROR: Unable to set DB_STOP to " + std::to_string(value) +
                 " for database:" + ibd_name_ + ";" + e.what());
        return false;
    }
    // Recorded only after the commit succeeded, so a failed statement leaves ShutDown unchanged.
    Databases[std::size_t(slot)].ShutDown = value;
    return true;
}

bool TDMAuto::ShutDownProgram(int slot) { return SetDbStop(slot, 1); }

bool TDMAuto::EnableProgram(int slot) { return SetDbStop(slot, 0); }

// Reads the Server setting as "host" or "host/port". An empty setting means localhost, and a
// missing or unparsable port means 3050. For example, "db1/3051" probes db1:3051, and "db1" probes
// db1:3050.
bool TDMAuto::FirebirdPortAccepts() const {
    std::string server = FirebirdServer();
    std::string host = server.empty() ? "localhost" : server;
    int port = 3050;
    if (std::size_t slash = host.find('/'); slash != std::string::npos) {
        port = ParseConfigInteger(host.substr(slash + 1)).value_or(3050);
        host.erase(slash);
    }
    return PortAccepts(host, port);
}

bool TDMAuto::FirebirdServes() {
    // A service manager that cannot tell (no systemd) leaves the answer to the port.
    return FirebirdPortAccepts() && services_->Query(kServer) != ServiceState::kStopped;
}

bool TDMAuto::ServiceStop(const std::string& machine, const std::string& service) {
    (void)machine;  // services are controlled on this machine only
    // The result of services_->Stop decides success; only a failure is logged.
    if (!services_->Stop(service)) {
        AddToLog("ERROR:Service " + service + " did not stop within the limit.");
        return false;
    }
    return true;
}

bool TDMAuto::ServiceStart(const std::string& machine, const std::string& service) {
    (void)machine;
    // A service that is already running counts as started, and Start is not called.
    if (services_->Query(service) == ServiceState::kRunning) return true;
    if (!services_->Start(service)) {
        AddToLog("ERROR:Service " + service + " did not start within the limit.");
        return false;
    }
    return true;
}

// Scans slots 1 to 3 in order and returns the first one that has a DataPath and Active == 1.
// Returns 0 when there is none, so entry 0 of Databases is never chosen.
int TDMAuto::FirstActiveSlot() const {
    for (int slot = 1; slot <= 3; ++slot) {
        const TDatabases& d = Databases[std::size_t(slot)];
        if (!d.DataPath.empty() && d.Active == 1) return slot;
    }
    return 0;
}

bool TDMAuto::ShutDownFirebird(int test_db) {
    // The agent's own attachment is closed first, so it does not hold the server while the server
    // stops.
    CloseIBD();
    bool ok = ServiceStop("", kGuardian);
    if (!ok) ok = ServiceStop("", kServer);
    if (!ok) {
        AddToLog("ERROR:Unable to stop service FirebirdServerDefaultInstancee.");
        return false;
    }
    AddToLog(
        "Firebird shut down successfully: FirebirdGuardianDefaultInstance/"
        "FirebirdServerDefaultInstancee");
    // Wait throws AgentStopped on a stop request, and the exception leaves this method with the
    // service already stopped.
    Wait(firebird_settle);
    const int slot = FirstActiveSlot();
    // With no active slot the method returns false even though the services stopped; the slot is
    // used only for the log lines.
    if (slot == 0) return false;
    const std::string path = Databases[std::size_t(slot)].DataPath;
    // Down means: the service is stopped and the server's port refuses connections. A
    // refused login proves nothing.
    auto down = [&] {
        (void)test_db;
        return services_->Query(kServer) != ServiceState::kRunning && !FirebirdPortAccepts();
    };
    if (down()) {
        AddToLog("Testing Firebird shut down: OK. (" + path + ")");
        return true;
    }
    AddToLog(
        "WARNNING:Firebird test-> Firebird is still running, waiting 10 more seconds to shut "
        "down...");
    // One further check after firebird_retry, then the server counts as still running.
    Wait(firebird_retry);
    if (down()) {
        AddToLog("Testing Firebird shut down: OK. (" + path + ")");
        return true;
    }
    AddToLog("ERROR:Firebird test-> Firebird is still running.");
    return false;
}

// Starts the guardian, or else the server instance, and waits firebird_settle. It then proves the
// start by attaching to the first active slot: test_db 1 uses DataPath and 2 uses WorkPath. The
// test attachment is closed again on success.
bool TDMAuto::StartFirebird(int test_db) {
    bool ok = ServiceStart("", kGuardian);
    if (!ok) ok = ServiceStart("", kServer);
    if (!ok) {
        AddToLog("ERROR:Unable to start FirebirdServerDefaultInstance!");
        return false;
    }
    AddToLog(
        "Firebird started successfully: FirebirdGuardianDefaultInstance/"
        "FirebirdServerDefaultInstance");
    Wait(firebird_settle);
    const int slot = FirstActiveSlot();
    if (slot == 0) return false;
    if (ConnectIBD(slot, test_db).empty()) {
        AddToLog("Testing Firebird start:Connection OK.");
        CloseIBD();
        return true;
    }
    AddToLog("CRITICAL:Firebird test-> No connection to firebird database:" +
             Databases[std::size_t(slot)].DataPath);
    return false;
}

// Copies the slot's DataPath to DataPath.COPY through a DataPath.COPY.part file. It checks the
// free space, copies with progress reports, gives the part the original's mode and owner, syncs
// it, checks its size and only then replaces any old copy. CopyPath is set only when everything
// succeeded.
bool TDMAuto::CreateDBCopy(int slot) {
    TDatabases& d = Databases[std::size_t(slot)];
    const std::string src = d.DataPath;
    const std::string dst = src + ".COPY";
    const std::string partial = dst + ".part";
    const std::string n = std::to_string(slot);
    struct stat original {};
    // The stat result supplies the size for the space test and the final check, and the mode and
    // owner for the copy.
    if (src.empty() || ::stat(src.c_str(), &original) != 0) {
        AddToLog("ERROR:Database " + n + " not exists:" + src);
        return false;
    }
    // The copy needs room for all of it (an old .COPY stays until the new one is whole).
    struct statvfs room {};
    const std::string folder = std::filesystem::path(src).parent_path().string();
    // If statvfs fails, the space test is skipped rather than refusing the copy. For example, 1000
    // free blocks of 4096 bytes give 4096000 bytes, so a 5000000-byte database is refused.
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &room) == 0 &&
        std::int64_t(room.f_bavail) * std::int64_t(room.f_frsize) <
            std::int64_t(original.st_size)) {
        AddToLog("ERROR:Database " + n + ": not enough free space for COPY:" + dst + " needs " +
                 std::to_string(original.st_size) + " bytes, " +
                 std::to_string(std::int64_t(room.f_bavail) * std::int64_t(room.f_frsize)) +
                 " free.");
        return false;
    }
    std::error_code ec;
    // A part left by an earlier run is removed, so the copy starts from nothing.
    std::filesystem::remove(partial, ec);
    AddToLog("Creating copy from:" + src + " to:" + dst + " ...");
    bool copied = false;
    try {
        copied = CopyFileWithProgress(
            src, partial, 0,
            [this](const std::string& name, std::int64_t current, std::int64_t total, bool& go) {
                // Every chunk is forwarded to FastCopyFileProgress, which always lets the copy
                // continue.
                FastCopyFileProgress(name, current, total, go);
            });
    } catch (const std::exception& e) {
        AddToLog(std::string("ERROR:") + e.what());
    }
    if (copied) {
        // The server must open the copy as it opens the original.
        UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
        // The steps short-circuit, so the first failure marks the copy failed. fchown is attempted
        // only when the effective user is root; otherwise the copy keeps the agent's owner.
        copied = fd.Valid() && ::fchmod(fd.Get(), original.st_mode & 07777) == 0 &&
                 (::geteuid() != 0 || ::fchown(fd.Get(), original.st_uid, original.st_gid) == 0) &&
                 ::fsync(fd.Get()) == 0 && FileSizeOf(partial) == std::int64_t(original.st_size);
    }
    if (!copied) {
        std::filesystem::remove(partial, ec);
        AddToLog("ERROR:Unable to create COPY file:" + dst);
        return false;
    }
    if (std::filesystem::exists(dst, ec)) {
        AddToLog("Deleting old COPY file....:" + dst);
        // If the old copy cannot be deleted, the new part is discarded and the old copy is kept.
        if (!std::filesystem::remove(dst, ec)) {
            AddToLog("ERROR:Database " + n + ":Unable to delete old COPY:" + dst);
            std::filesystem::remove(partial, ec);
            return false;
        }
        AddToLog("COPY file deleted successfully");
    }
    // The part sits in the same folder as the target, so the rename makes the complete .COPY
    // appear in one step.
    std::filesystem::rename(partial, dst, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        AddToLog("ERROR:Unable to create COPY file:" + dst);
        return false;
    }
    d.CopyPath = dst;
    AddToLog("COPY file created successfully:" + dst);
    return true;
}

}  // namespace va
