// What a database's own backup history says about its nbackup chain.
#pragma once

#include <set>
#include <string>

#include "firebird/fb_error.h"

namespace va::fb {

// The nbackup levels recorded in the database's backup history (RDB$BACKUP_HISTORY),
// read through the server (dsn as DatabaseDsn makes it). Throws fb::Error.
std::set<int> BackupHistoryLevels(const std::string& dsn, const Login& login);

}  // namespace va::fb
