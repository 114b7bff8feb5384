// What the benchmarks share: their database and their command line.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/firebird_server.h"

namespace va::bench {

using Clock = std::chrono::steady_clock;

// The seconds since a moment.
inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs a command (two hours at most); throws with its output when it fails.
inline test::RunResult Run(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
    test::RunResult r = test::RunCommand(args, env, std::chrono::seconds(7200));
    if (r.exit_code != 0) throw std::runtime_error(args[0] + " failed: " + r.output);
    return r;
}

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
