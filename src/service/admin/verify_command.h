// VelaArchive VERIFY [ENTRY [GENERATION]] [--repair] [--restore] [--json]: reads every file of
// every kept generation back, in every place the generation inventory knows (the local backup, the
// archive, the reserve, network and mapped copies, the FTP upload), and compares its size
// and SHA-256 with its record; archives are opened with the archive password and every
// member is read through, so that its CRC is checked too. FTP files are hashed as they
// arrive and never stored. It reads at Verify/MBPerSecond, at a low CPU and I/O priority,
// never while a backup run works (it waits for one, as RESTORE does). It writes nothing
// but its record (run_record.h), unless asked: --repair copies a good copy of a generation
// over a damaged or missing one of the same content, --restore restores every generation
// through the server into a scratch database that is proven and removed.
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
    bool repair = false;        // mend bad copies from a good one of the same content
    bool restore = false;       // also restore every generation into a scratch database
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

// What one entry's files showed, for its record.
// What a VERIFY found bad of one generation.
struct VerifiedGeneration {
    int number = 0;
    int files_bad = 0;
    bool lost = false;  // no good copy of it is left
};

struct VerifiedEntry {
    int index = 0;
    std::string path;
    int files_bad = 0;                    // DAMAGED, MISSING or UNREADABLE after any repair
    int generations_lost = 0;             // generations without a good copy
    bool whole = false;                   // every generation of it was read (no GENERATION given)
    std::vector<VerifiedGeneration> bad;  // the generations those are of
};

// What a VERIFY found, for its record, STATUS, the metrics and the mail.
struct VerifyOutcome {
    VerifyStatus status = VerifyStatus::kCannotRun;
    bool stopped = false;
    std::vector<VerifiedEntry> entries;  // the entries read, when it could read them
    std::vector<std::string> bad_lines;  // the lines of every file that is not good
    std::string summary;                 // the summary line, or why it could not run
};

// The request of the command's arguments (after VERIFY); nothing, with the reason in
// *error, when they do not fit.
std::optional<VerifyRequest> ParseVerifyArguments(const std::vector<std::string>& args,
                                                  std::string* error);

// Verifies, printing one line per file ("OK", "DAMAGED", "MISSING", "UNREADABLE") and a
// summary on out, or one JSON object with request.json. With request.repair, each bad copy
// that another place holds good is copied over (temp name, then rename; on FTP uploaded to
// a temp name, then renamed), read back, and said in a "REPAIRED" line; a file that
// matches its record is never touched. With request.restore, each generation is restored
// from its first good source into a scratch database beside the backups, proven as the
// run's test restore proves it ("RESTORED" or "NOT RESTORED"), and the scratch database
// is removed whatever happens. What goes wrong around the files (a run to wait for, a
// stop) goes to err. progress, when given, shows how far each file is. Stops at once when
// stop is set (SIGINT, SIGTERM, SIGHUP). No password is ever shown. *outcome, when given,
// receives what was found.
VerifyStatus RunVerify(const Paths& paths, const Config& config, const VerifyRequest& request,
                       std::ostream& out, std::ostream& err, std::ostream* progress,
                       const std::atomic<bool>* stop = nullptr, VerifyOutcome* outcome = nullptr);

}  // namespace va
