// What every step of the service works with: the installation's paths and clock, the
// configuration object, the main log, the run log, the log window, the mail reports and
// the held settings. The service module owns all of them for the life of the process.
#pragma once

#include <atomic>
#include <ostream>

#include "common/config.h"
#include "common/log_window.h"
#include "common/log_writers.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "service/delivery/mail.h"
#include "service/held_settings.h"

namespace va {

struct ServiceContext {
    const Paths& paths;
    const Clock& clock;
    Config& config;
    LogFile& main_log;
    LogFile& run_log;
    LogWindow& window;
    Mailer& mailer;
    SettingsStore& settings;
    // Set when the process has been asked to stop: long steps end at their next safe
    // point. None in tests that never stop.
    const std::atomic<bool>* stop_requested = nullptr;
    // Where the long steps draw how far they are (a terminal that watches a manual run);
    // none otherwise.
    std::ostream* progress = nullptr;
};

inline bool StopRequested(const ServiceContext& ctx) {
    return ctx.stop_requested != nullptr && ctx.stop_requested->load();
}

// A message for the log window and the main log alike.
inline void ShowAndLog(ServiceContext& ctx, const std::string& message) {
    ctx.window.ShowLog(message);
    WriteLog(ctx.main_log, message);
}

}  // namespace va
