// VelaArchive RESTORE ENTRY [GENERATION] TARGET [--replace] [--unproven]: gives a database
// back from
// one of its backup generations. The generation is the newest good one the generation
// records name, or the one asked for. Its sources are tried in turn (the local archive,
// the local backup file, the reserve copy, the FTP upload), each checked against its
// record before the server sees a byte; the server reads the backup straight from this
// process, so no unencrypted copy is ever written. The restore counts only when the
// server reached its end and the database opens with every index active.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/date_time.h"
#include "platform/paths.h"

namespace va {

struct RestoreRequest {
    std::string entry;              // the entry's number or its database path
    std::optional<int> generation;  // nothing: the newest good one
    std::string target;
    bool replace = false;
    bool unproven = false;      // a named generation whose test restore failed is taken too
    std::string password_file;  // --password-file: an earlier archive password, a file's line
    // The earlier archive password, from that file or VARCHIVE_ZIP_PASSWORD (never an
    // argument: others see the process list); tried on archives ZIP/Pass does not open.
    std::optional<std::string> earlier_password;
};

// The request of the command's arguments (after RESTORE); nothing, with the reason in
// *error, when they do not fit.
std::optional<RestoreRequest> ParseRestoreArguments(const std::vector<std::string>& args,
                                                    std::string* error);

// Runs the restore. One restore per target at a time (a lock beside it); a backup run in
// progress is waited for. Success: a line on out and 0. A source that cannot be used is
// one line on err, and the next source is tried. Failure, or stop set (SIGINT, SIGTERM,
// SIGHUP): one line on err, 1, and TARGET as it was: the server restores into a new file
// beside it, which takes TARGET's name only once proven. progress, when given, receives the steps'
// progress. The zip password is never shown. server_down, when given, tells whether a
// failure was the Firebird server's: it did not answer at all, or stopped answering.
int RunRestore(const Paths& paths, const Config& config, const RestoreRequest& request,
               const DateTime& now, std::ostream& out, std::ostream& err, std::ostream* progress,
               const std::atomic<bool>* stop = nullptr, bool* server_down = nullptr);

}  // namespace va
