// The copies of a database entry's backup file TargetDB to the reserve folder, the
// network folder and the mapped destination file. No failure stops the run or sends a
// mail: each is logged and the next copy follows.
#pragma once

#include <string>

#include "service/service_context.h"

namespace va {

// The marker that switches a destination off (exact, upper case).
inline constexpr const char* kDisabled = "DISABLED";

// The reserve copy (held ReserveBackupPath), the network copy (Datas/NETPath read again)
// and the mapped copy (Datas/NetMap), in that order. Main thread. The path of the
// reserve copy when it was made; "" otherwise.
std::string CopyToDestinations(ServiceContext& ctx, const std::string& target_db);

// Connects the share with the VNetCopy credentials and copies target_db into folder;
// a failed connection of the reserve folder counts in General/MissedNetCopies. True
// when the copy was made.
bool CopyToShare(ServiceContext& ctx, const std::string& target_db, const std::string& folder,
                 bool count_missed);

}  // namespace va
