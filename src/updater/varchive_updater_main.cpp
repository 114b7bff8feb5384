// The VArchiveUpdater program: started by the update agent with UPDATE, it outlives the
// service it updates. VARCHIVE_UPDATER_WAIT_S bounds the wait for the new service (300 s
// by default); VARCHIVE_SYSTEMCTL names a stand-in for systemctl (test installations).
#include <cstdlib>
#include <iostream>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "updater/service_updater.h"

int main(int argc, char** argv) {
    va::UseRestrictiveFileModes();
    if (argc != 2 || !va::EqualsIgnoreCase(va::TrimBlanks(argv[1]), "UPDATE")) {
        std::cerr << "usage: VArchiveUpdater UPDATE" << std::endl;
        return 2;
    }
    const va::Paths paths = va::Paths::FromEnvironment();
    va::ServiceUpdate update;
    update.program = paths.ProgramFile().parent_path() / "VelaArchive";
    update.work_file = paths.ArchiveWorkFile();
    if (std::optional<std::string> wait = va::EnvironmentVariable("VARCHIVE_UPDATER_WAIT_S")) {
        update.take_up_limit = std::chrono::seconds(std::max(1, std::atoi(wait->c_str())));
    }
    va::SystemClock clock;
    va::LogFile log(paths.AgentLog(), clock);
    log.SetFallback(va::LogFile::ToStandardError);
    va::SystemdServiceControl services(
        std::chrono::seconds(120),
        va::EnvironmentVariable("VARCHIVE_SYSTEMCTL").value_or("systemctl"));
    return va::RunServiceUpdate(update, services, log);
}
