// The VArchiveUpdater program: started by the update agent with UPDATE, it outlives the
// service it updates. RESUME [--after PID] finishes or undoes a hand-over that an updater
// left half done (the dead man's switch, and the service at its start).
// VARCHIVE_UPDATER_WAIT_S bounds the wait for the new service to take up the work file
// (300 s by default), VARCHIVE_UPDATER_PROBATION_S its probation (120 s);
// VARCHIVE_SYSTEMCTL names a stand-in for systemctl (test installations).
#include <cstdlib>
#include <iostream>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "updater/service_updater.h"

namespace {

std::chrono::seconds SecondsFrom(const char* variable, std::chrono::seconds fallback) {
    if (std::optional<std::string> value = va::EnvironmentVariable(variable)) {
        return std::chrono::seconds(std::max(1, std::atoi(value->c_str())));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    va::UseRestrictiveFileModes();
    const bool update = argc == 2 && va::EqualsIgnoreCase(va::TrimBlanks(argv[1]), "UPDATE");
    const bool resume = (argc == 2 || (argc == 4 && std::string(argv[2]) == "--after")) &&
                        va::EqualsIgnoreCase(va::TrimBlanks(argv[1]), "RESUME");
    if (!update && !resume) {
        std::cerr << "usage: VArchiveUpdater UPDATE | RESUME [--after PID]" << std::endl;
        return 2;
    }
    const va::Paths paths = va::Paths::FromEnvironment();
    va::ServiceUpdate u = va::ServiceUpdate::For(paths);
    u.take_up_limit = SecondsFrom("VARCHIVE_UPDATER_WAIT_S", u.take_up_limit);
    u.probation = SecondsFrom("VARCHIVE_UPDATER_PROBATION_S", u.probation);
    va::SystemClock clock;
    va::LogFile log(paths.AgentLog(), clock);
    log.SetFallback(va::LogFile::ToStandardError);
    va::SystemdServiceControl services(
        std::chrono::seconds(120),
        va::EnvironmentVariable("VARCHIVE_SYSTEMCTL").value_or("systemctl"));
    if (resume) {
        const pid_t after = argc == 4 ? pid_t(std::atoi(argv[3])) : 0;
        return va::ResumeServiceUpdate(u, services, log, after);
    }
    return va::RunServiceUpdate(u, services, log);
}
