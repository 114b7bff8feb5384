// The database the benchmarks work on: about one kilobyte a row.
#pragma once

#include <filesystem>
#include <string>

#include "support/firebird_server.h"

namespace va::bench {

// Writes megabytes × 1000 rows of a 1000-character payload, so 300 MB gives 300000 rows.
inline void CreateBenchDatabase(const test::FirebirdServer& server,
                                const std::filesystem::path& path, int megabytes) {
    // Switching the terminator to "^" keeps the semicolons inside the execute block from ending
    // the statement. The table is committed before the rows are inserted.
    server.CreateDatabase(
        path,
        "create table items (id integer primary key, payload varchar(1000));\ncommit;\n"
        "set term ^;\nexecute block as declare i integer = 0; begin\n"
        "  while (i < " +
            std::to_string(megabytes * 1000) +
            ") do begin\n"
            "    insert into items values (:i, lpad(uuid_to_char(gen_uuid()), 1000, '*'));\n"
            "    i = i + 1;\n  end\nend^\nset term ;^\n");
}

}  // namespace va::bench
