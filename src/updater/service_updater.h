// VArchiveUpdater: swaps a downloaded VelaArchive in for the running one. It checks that
// the new program runs, stops the service, keeps the old program as VelaArchive.old,
// puts the new one in place with one rename and starts the service again. When the new
// service has not taken up the self-update's work file in time, the old program goes
// back and is started. Every step leaves its line in the agent log.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/log_writers.h"
#include "platform/service_control.h"

namespace va {

struct ServiceUpdate {
    std::filesystem::path program;    // the installed VelaArchive
    std::filesystem::path work_file;  // taken up by the new service at its first check
    std::chrono::seconds take_up_limit{300};
    std::chrono::milliseconds poll{1000};
};

// Runs the update; the exit status: 0 when the new program runs as the service, 1 when
// the service runs (or was left) with its old program.
int RunServiceUpdate(const ServiceUpdate& update, ServiceControl& services, LogFile& log);

}  // namespace va
