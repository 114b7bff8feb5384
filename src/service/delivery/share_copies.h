// The copies of a database entry's backup file TargetDB to the reserve folder, the
// network folder and the mapped destination file. No failure stops the run: each is
// logged, the next copy follows, and the caller learns which failed and why. A stop
// request ends the copy under way (its partial file is removed) and skips the others.
#pragma once

#include <future>
#include <sstream>
#include <string>

#include "common/log_writers.h"
#include "service/service_context.h"

namespace va {

// The marker that switches a destination off (exact, upper case).
inline constexpr const char* kDisabled = "DISABLED";

// What became of one copy.
struct CopyResult {
    bool configured = false;  // the destination is set and not DISABLED
    std::string path;         // the copy's file
    bool made = false;
    std::string error;     // the main log's lines of a failed copy, joined by line ends
    bool stopped = false;  // a stop request ended it: neither made nor failed
};

struct CopyResults {
    CopyResult reserve, network, mapped;
};

// The reserve copy (held ReserveBackupPath), the network copy (Datas/NETPath read again)
// and the mapped copy (Datas/NetMap), in that order. Any one thread at a time; on another
// thread than the main one, through CopiesBeside.
CopyResults CopyToDestinations(ServiceContext& ctx, const std::string& target_db);

// CopyToDestinations on a thread of its own, while the main thread goes on (uploads).
// The thread works with its own context: its log lines and the drawing of its progress
// are held, and Finish writes them after whatever the main thread wrote meanwhile, with
// the times they happened, so the log reads as if the copies had followed. It touches
// nothing of the run: the caller keeps its results in the records on the main thread.
class CopiesBeside {
  public:
    CopiesBeside(ServiceContext& ctx, std::string target_db);
    // Waits for the thread and writes what it held (also when Finish was not called).
    ~CopiesBeside();
    CopiesBeside(const CopiesBeside&) = delete;
    CopiesBeside& operator=(const CopiesBeside&) = delete;

    // Waits for the copies, writes their held lines and drawing, and returns their
    // results. Main thread, once. Throws what the copies threw.
    CopyResults Finish();

  private:
    void WriteHeld();

    ServiceContext& ctx_;
    LogFile held_log_;
    std::ostringstream drawn_;
    ServiceContext side_;
    std::future<CopyResults> results_;
};

// Connects the share with the VNetCopy credentials and copies target_db into folder;
// a failed connection of the reserve folder counts in General/MissedNetCopies. The
// copy's result.
CopyResult CopyToShare(ServiceContext& ctx, const std::string& target_db, const std::string& folder,
                       bool count_missed);

}  // namespace va
