/*
 * Reads the distinct nbackup levels from the database's backup history in one transaction, which
 * is committed once all rows are fetched.
 */
#include "firebird/backup_history.h"

#include "firebird/database.h"

namespace va::fb {

std::set<int> BackupHistoryLevels(const std::string& dsn, const Login& login) {
    Attachment db = Attachment::Connect(dsn, login);
    Transaction tra = db.StartTransaction();
    std::set<int> levels;
    for (const Row& row : db.Query(tra,
                                   "select distinct rdb$backup_level as lvl "
                                   "from rdb$backup_history")) {
        // Query hands every column back as text, so the level is parsed back into an int.
        levels.insert(std::stoi(row.Text("LVL")));
    }
    tra.Commit();
    return levels;
}

}  // namespace va::fb
