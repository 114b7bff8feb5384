// Every child starts with no signal blocked, whatever the thread that starts it has
// blocked: the service's threads block the stop signals to take them with sigwait.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/service_control.h"
#include "support/temp_dir.h"

namespace va {
namespace {

// The blocked-signal mask a child reported, as /proc shows it.
std::string BlockedIn(const std::filesystem::path& report) {
    const std::string text = test::ReadFile(report);
    const std::size_t at = text.find("SigBlk:");
    return at == std::string::npos ? "" : text.substr(at + 7, text.find('\n', at) - at - 7);
}

TEST(ChildSignals, NoChildInheritsTheStopSignalsItsStarterBlocked) {
    test::TempDir dir;
    const std::filesystem::path script = dir / "report.sh";
    const std::filesystem::path report = dir / "status";
    test::WriteFile(script, "#!/bin/sh\ncat /proc/self/status > " + report.string() + "\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));

    sigset_t stop, old;
    sigemptyset(&stop);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &old);

    SystemdServiceControl systemctl(std::chrono::seconds(10), script.string());
    systemctl.Query("VelaArchive");
    EXPECT_EQ(BlockedIn(report), "\t0000000000000000") << "started as systemctl";

    std::filesystem::remove(report);
    std::string why;
    std::optional<Process> child = Process::Start(script.string(), {}, {}, nullptr, &why);
    ASSERT_TRUE(child) << why;
    for (int i = 0; i < 200 && !child->Finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(BlockedIn(report), "\t0000000000000000") << "started as a program";

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// systemd cannot run here: a stand-in for systemctl that knows no Firebird unit.
TEST(ServiceControl, AReasonBelongsToItsOwnCallOnly) {
    test::TempDir dir;
    const std::filesystem::path script = dir / "systemctl";
    test::WriteFile(script,
                    "#!/bin/sh\n"
                    "case \"$*\" in\n"
                    "  *firebird3.0*) echo 'Unit firebird3.0.service not found.' >&2; exit 5;;\n"
                    "  *) exit 0;;\n"
                    "esac\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    SystemdServiceControl systemctl(std::chrono::seconds(10), script.string());
    EXPECT_FALSE(systemctl.Start("FirebirdServerDefaultInstance"));
    EXPECT_EQ(systemctl.LastError(), "Unit firebird3.0.service not found.");
    EXPECT_TRUE(systemctl.Start("VelaArchive"));
    EXPECT_EQ(systemctl.LastError(), "");
}

}  // namespace
}  // namespace va
