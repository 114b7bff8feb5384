// The Firebird Services API: sweep, backup and restore, run by the server named in the
// settings, as a given user. Output lines are handed over one by one as the server
// sends them, on the caller's thread. Every failure throws fb::Error with the server's
// text; a server that stops answering makes the call fail with Stalled after the target's
// stall limit instead of blocking the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "firebird/fb_error.h"

namespace va::fb {

using LineHandler = std::function<void(const std::string& line)>;

// The service manager of a server: "" for the local one (reached over "localhost"),
// else "host" or "host/port".
// stall_limit: how long the server may leave the service without any answer (it answers
// at least once a second while it works) before the run counts as stalled.
struct ServiceTarget {
    std::string server;
    Login login;
    std::chrono::seconds stall_limit{std::chrono::minutes(10)};
    // Asked about once a second; true ends the wait with Cancelled.
    std::function<bool()> cancelled = nullptr;
};

// A service run given up because the program is stopping.
class Cancelled : public Error {
  public:
    using Error::Error;
};

// A service run whose server stopped answering.
class Stalled : public Error {
  public:
    using Error::Error;
};

// Sweeps the database (a path as the server sees it) and waits for the sweep to end.
void Sweep(const ServiceTarget& target, const std::string& database);

// Writes a logical backup of the database into backup_file, without garbage collection
// and with verbose output, handing every output line to on_line until the end.
void Backup(const ServiceTarget& target, const std::string& database,
            const std::string& backup_file, const LineHandler& on_line);

// How a restore treats its target.
enum class RestoreMode { kReplaceOrCreate, kCreateOnly };

// Restores backup_file into database (replacing an existing one, or failing on it when
// mode says create only), with the page size (0: the backup's own), with verbose output:
// every line goes to on_line. The restore counts only when the server's output reached
// its closing line: a backup that ends early, which the server restores in part without
// an error, throws Incomplete.
// page_buffers, when not 0, is the cache the server gives the restore; it stays the
// database's setting until SetPageBuffers changes it.
void Restore(const ServiceTarget& target, const std::string& backup_file,
             const std::string& database, int page_size, const LineHandler& on_line,
             RestoreMode mode = RestoreMode::kReplaceOrCreate, int page_buffers = 0);

// Fills buffer with up to size bytes of a backup; 0 at its end. Throws to end the
// restore with that error. Called on a worker thread, never at once with itself.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Restores a backup that the server reads from this process, as the standard input of
// the restore: nothing of it is written to disk on this side. The same rules as Restore;
// a source that throws or ends early fails the restore with its error.
void RestoreFromStream(const ServiceTarget& target, const ByteSource& source,
                       const std::string& database, int page_size, const LineHandler& on_line,
                       RestoreMode mode = RestoreMode::kReplaceOrCreate, int page_buffers = 0);

// The page buffers the database's header holds (0: the server's default), as the
// server's header statistics say. Throws fb::Error.
int HeaderPageBuffers(const ServiceTarget& target, const std::string& database);

// Sets the page buffers of the database's header (0: the server's default).
void SetPageBuffers(const ServiceTarget& target, const std::string& database, int page_buffers);

// A restore whose server output ended before its closing line.
class Incomplete : public Error {
  public:
    using Error::Error;
};

// True for the line with which the server closes a restore that reached its end.
bool IsRestoreClosingLine(const std::string& line);

}  // namespace va::fb
