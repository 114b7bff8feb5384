// What the benchmarks share: their database and their command line.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/firebird_server.h"

namespace va::bench {

// A database of about the size given, one kilobyte a row.
inline void CreateBenchDatabase(const test::FirebirdServer& server,
                                const std::filesystem::path& path, int megabytes) {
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

// Runs the benchmark for every size on the command line (300 MB when none is given).
// Returns the exit status.
template <typename RunSize>
int RunForSizes(int argc, char** argv, const char* name, RunSize run_size) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes.push_back(300);
    try {
        for (int size : sizes) run_size(size);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

}  // namespace va::bench
