// VArchiveUpdater: swaps a downloaded VelaArchive in for the running one. It checks the
// new program (the file it opened, never a link), arms a dead man's switch, stops the
// service, keeps the old program as VelaArchive.old, puts the new one in place with one
// rename and starts the service again. The new service takes up the self-update's work
// file at its start; the updater then watches it through a probation and only then gives
// the work file its ".done" name, which the new service reports as a success. A new service
// that does not start, take up the file or last the probation is replaced by the old
// program again. Every step leaves its line in the agent log.
//
// The dead man's switch is a second VArchiveUpdater (RESUME --after PID), started apart
// from this one (under systemd as a unit of its own), which waits for this process to end.
// When it ended without finishing, the switch finishes or undoes the hand-over: it starts
// the service, and either sees the new program through its probation or, when the swap
// never happened, leaves the old one running (which reports the failure). The service
// starts the same RESUME at its start when a hand-over is under way and no updater holds
// it, as after a power cut.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "common/log_writers.h"
#include "platform/paths.h"
#include "platform/service_control.h"

namespace va {

struct ServiceUpdate {
    std::filesystem::path program;    // the installed VelaArchive
    std::filesystem::path updater;    // this program, for the dead man's switch
    std::filesystem::path work_file;  // written by the agent before the hand-over
    std::filesystem::path taken;      // the work file taken up by the new service
    std::filesystem::path done;       // the work file once the updater is done
    std::filesystem::path lock_file;  // held while an updater works on the hand-over
    std::chrono::seconds take_up_limit{300};
    // How long the new service must run after taking up the work file: longer than a
    // main-timer tick (50 s) and the agent check that follows it.
    std::chrono::seconds probation{120};
    std::chrono::milliseconds poll{1000};

    static ServiceUpdate For(const Paths& paths);
};

// Runs the update; the exit status: 0 when the new program runs as the service, 1 when
// the service runs (or was left) with its old program.
int RunServiceUpdate(const ServiceUpdate& update, ServiceControl& services, LogFile& log);

// The dead man's switch and the recovery at a start: waits for the process after (when
// not 0) to end, then finishes or undoes a hand-over that nobody holds. 0 when nothing
// was left to do or the new program passed; 1 otherwise.
int ResumeServiceUpdate(const ServiceUpdate& update, ServiceControl& services, LogFile& log,
                        pid_t after);

}  // namespace va
