// VelaArchive RESTORE ENTRY [GENERATION] TARGET [--replace]: gives a database back from
// one of its backup generations, from the local archive, else the local backup file,
// else the reserve copy, else the FTP server; restores it through the server into TARGET
// and proves it as the test restore does, before it reports success.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/date_time.h"

namespace va {

struct RestoreRequest {
    std::string entry;              // the entry's number or its database path
    std::optional<int> generation;  // nothing: the newest one there is
    std::string target;
    bool replace = false;
};

// The request of the command's arguments (after RESTORE); nothing, with the reason in
// *error, when they do not fit.
std::optional<RestoreRequest> ParseRestoreArguments(const std::vector<std::string>& args,
                                                    std::string* error);

// Runs the restore. Success: a line on out and 0. Failure: one clear line on err, 1,
// and no file left behind (an old TARGET moved aside with --replace is put back).
// progress, when given, receives the steps' progress lines (bytes and percent). The
// zip password is never shown.
int RunRestore(const Config& config, const RestoreRequest& request, const DateTime& now,
               std::ostream& out, std::ostream& err, std::ostream* progress);

}  // namespace va
