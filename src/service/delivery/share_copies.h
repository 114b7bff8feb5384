// The copies of a database entry's backup file TargetDB to the reserve folder, the
// network folder and the mapped destination file. No failure stops the run: each is
// logged, the next copy follows, and the caller learns which failed and why.
#pragma once

#include <string>

#include "service/service_context.h"

namespace va {

// The marker that switches a destination off (exact, upper case).
inline constexpr const char* kDisabled = "DISABLED";

// What became of one copy.
struct CopyResult {
    bool configured = false;  // the destination is set and not DISABLED
    std::string path;         // the copy's file
    bool made = false;
    std::string error;  // the main log's lines of a failed copy, joined by line ends
};

struct CopyResults {
    CopyResult reserve, network, mapped;
};

// The reserve copy (held ReserveBackupPath), the network copy (Datas/NETPath read again)
// and the mapped copy (Datas/NetMap), in that order. Main thread.
CopyResults CopyToDestinations(ServiceContext& ctx, const std::string& target_db);

// Connects the share with the VNetCopy credentials and copies target_db into folder;
// a failed connection of the reserve folder counts in General/MissedNetCopies. The
// copy's result.
CopyResult CopyToShare(ServiceContext& ctx, const std::string& target_db, const std::string& folder,
                       bool count_missed);

}  // namespace va
