// VelaArchive VERIFY [ENTRY [GENERATION]] [--json]: reads every file of every kept
// generation back, in every place the generation inventory knows (the local backup, the
// archive, the reserve, network and mapped copies, the FTP upload), and compares its size
// and SHA-256 with its record; archives are opened with the archive password and every
// member is read through, so that its CRC is checked too. FTP files are hashed as they
// arrive and never stored. It reads at Verify/MBPerSecond, at a low CPU and I/O priority,
// never while a backup run works (it waits for one, as RESTORE does), and writes nothing.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/config.h"
#include "platform/paths.h"

namespace va {

struct VerifyRequest {
    std::string entry;              // the entry's number or its path; "": every entry
    std::optional<int> generation;  // nothing: every generation of the entry
    bool json = false;
    std::string password_file;  // --password-file: an earlier archive password, a file's line
    // The earlier archive password, from that file or VARCHIVE_ZIP_PASSWORD (never an
    // argument: others see the process list); tried on archives ZIP/Pass does not open.
    std::optional<std::string> earlier_password;
};

// The exit status, as a monitoring plugin's.
enum class VerifyStatus {
    kAllGood = 0,         // every file read back as its record says
    kSomeBad = 1,         // a copy is bad, but every generation still has a good one
    kGenerationLost = 2,  // a generation has no good copy left
    kCannotRun = 3,       // bad arguments, settings or records, or stopped
};

// The request of the command's arguments (after VERIFY); nothing, with the reason in
// *error, when they do not fit.
std::optional<VerifyRequest> ParseVerifyArguments(const std::vector<std::string>& args,
                                                  std::string* error);

// Verifies, printing one line per file ("OK", "DAMAGED", "MISSING", "UNREADABLE") and a
// summary on out, or one JSON object with request.json. What goes wrong around the files
// (a run to wait for, a stop) goes to err. progress, when given, shows how far each file
// is. Stops at once when stop is set (SIGINT, SIGTERM, SIGHUP). No password is ever shown.
VerifyStatus RunVerify(const Paths& paths, const Config& config, const VerifyRequest& request,
                       std::ostream& out, std::ostream& err, std::ostream* progress,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace va
