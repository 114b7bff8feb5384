// The status monitor against a process table and the service buttons against a service
// manager, both played by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "console_support.h"
#include "platform/files.h"

namespace va {
namespace {

class ServiceMonitor : public ::testing::Test {
  protected:
    void Tick() {
        h_.window->Timer1Timer();
        h_.WaitForServices();
    }
    test::ConsoleHarness h_;
};

TEST_F(ServiceMonitor, TheTickShowsTheProgramsByTheirNames) {
    console::TForm1& w = h_.Open();
    EXPECT_EQ(w.vstatuslabel->text(), "Wait...");
    struct Case {
        const char* what;
        std::vector<std::string> executables;
        bool service_holds_its_lock;  // the service runs on the installation
        const char* firebird;
        const char* service;
    } cases[] = {
        {"nothing", {"/usr/bin/bash"}, false, "NOT Running", "NOT Running"},
        {"the classic server alone",
         {"/opt/firebird/bin/fb_inet_server"},
         false,
         "Running OK",
         "NOT Running"},
        {"both here",
         {"/usr/sbin/firebird", "/opt/velaarchive/bin/VelaArchive"},
         true,
         "Running OK",
         "Running OK"},
        // VelaArchive STATUS, CHECK or RESTORE by hand: a process of the name, no service.
        {"a command of the service's program",
         {"/usr/sbin/firebird", "/opt/velaarchive/bin/VelaArchive"},
         false,
         "Running OK",
         "NOT Running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h_.processes.clear();
        for (const std::string& e : c.executables) h_.processes.push_back({1234, e});
        std::optional<PidLock> service;
        if (c.service_holds_its_lock) {
            service = PidLock::TryAcquire(h_.home / "VelaArchive.lock", nullptr);
            ASSERT_TRUE(service);
        }
        Tick();
        EXPECT_EQ(w.vstatuslabel->text(), c.firebird);
        EXPECT_EQ(w.vservstatuslabel->text(), c.service);
    }
}

TEST_F(ServiceMonitor, TheServiceIsShownByItsLockAndABackupRunWithoutItAsThat) {
    console::TForm1& w = h_.Open();
    // A backup run by hand (VelaArchive RUN) while no service runs.
    h_.processes = {{4321, "/opt/velaarchive/bin/VelaArchive"}};
    std::optional<PidLock> run = PidLock::TryAcquire(h_.paths.RunLockFile(), nullptr);
    ASSERT_TRUE(run);
    Tick();
    EXPECT_EQ(w.vservstatuslabel->text(), "backup run in progress");
    const std::string pid = "pid " + std::to_string(::getpid());
    EXPECT_TRUE(w.vservstatuslabel->toolTip().contains(QString::fromStdString(pid)))
        << w.vservstatuslabel->toolTip().toStdString();

    // The service's own run: the service runs.
    std::optional<PidLock> service = PidLock::TryAcquire(h_.home / "VelaArchive.lock", nullptr);
    ASSERT_TRUE(service);
    Tick();
    EXPECT_EQ(w.vservstatuslabel->text(), "Running OK");
    EXPECT_TRUE(w.vservstatuslabel->toolTip().contains("A backup run (" +
                                                       QString::fromStdString(pid) + ")"))
        << w.vservstatuslabel->toolTip().toStdString();

    // The service ended: its lock file stays behind, held by nobody.
    service.reset();
    run.reset();
    ASSERT_TRUE(std::filesystem::exists(h_.home / "VelaArchive.lock"));
    Tick();
    EXPECT_EQ(w.vservstatuslabel->text(), "NOT Running");
    EXPECT_TRUE(w.vservstatuslabel->styleSheet().contains("red"));
}

TEST_F(ServiceMonitor, TheWatchdogFollowsUseWardlockAndAFailedStartWaitsBeforeTheNextTry) {
    console::TForm1& w = h_.Open();
    // Unchecked and stopped: nothing happens.
    Tick();
    EXPECT_TRUE(h_.services.Calls().empty());
    // Checked: the next tick starts it.
    w.wardlockbox->setChecked(true);
    Tick();
    EXPECT_EQ(h_.services.Calls(), (std::vector<std::string>{"start wardlock"}));
    h_.processes = {{77, "/usr/sbin/Wardlock"}};
    Tick();
    EXPECT_EQ(h_.services.Calls().size(), 1u);
    EXPECT_TRUE(w.statlab->styleSheet().contains("0,128,0"));
    // Unchecked while it runs: the next tick stops it.
    w.wardlockbox->setChecked(false);
    Tick();
    EXPECT_EQ(h_.services.Calls().back(), "stop wardlock");

    // A watchdog that will not start is not tried on every tick, and the reason shows.
    h_.processes.clear();
    h_.services.refuses["wardlock"] = true;
    w.wardlockbox->setChecked(true);
    const std::size_t before = h_.services.Calls().size();
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(h_.services.Calls().size(), before + 1);
    EXPECT_TRUE(w.service_message->text().contains("Unit not found."))
        << w.service_message->text().toStdString();
    EXPECT_TRUE(w.statlab->styleSheet().contains("red"));

    // Nor is a watchdog that will not stop.
    h_.processes = {{77, "/usr/sbin/Wardlock"}};
    w.wardlockbox->setChecked(false);
    const std::size_t running = h_.services.Calls().size();
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(h_.services.Calls().size(), running + 1);
    EXPECT_EQ(h_.services.Calls().back(), "stop wardlock");
    EXPECT_TRUE(w.service_message->text().startsWith("Wardlock did not stop; next try in "))
        << w.service_message->text().toStdString();
}

TEST_F(ServiceMonitor, TheButtonsStartAndStopTheServicesAndSayHowItWent) {
    console::TForm1& w = h_.Open();
    Config& c = h_.home.Settings();
    // Start VA: StopVA is written first, also when the start fails.
    h_.services.refuses["velaarchive"] = true;
    w.SpeedButton2Click();
    h_.WaitForServices();
    EXPECT_EQ(c.ReadString("General", "StopVA", ""), "0");
    EXPECT_EQ(h_.dialogs.messages.back(),
              "Error while starting service \"VelaArchive\": Unit not found.");
    h_.services.refuses.clear();
    w.SpeedButton2Click();
    h_.WaitForServices();
    EXPECT_EQ(h_.dialogs.messages.back(), "VelaArchive service started successfully.");

    // Stop VA without a watchdog: its error, and no success for the service, which stops.
    h_.dialogs.messages.clear();
    h_.services.refuses["wardlock"] = true;
    w.SpeedButton3Click();
    h_.WaitForServices();
    h_.WaitForServices();
    EXPECT_EQ(c.ReadString("General", "StopVA", ""), "1");
    EXPECT_EQ(
        h_.dialogs.messages,
        (std::vector<std::string>{"Error while stopping service \"Wardlock\": Unit not found."}));
    EXPECT_FALSE(h_.services.running["velaarchive"]);
    EXPECT_EQ(h_.services.Calls().back(), "stop velaarchive");

    // Firebird by its service name.
    h_.dialogs.messages.clear();
    w.SpeedButton7Click();
    h_.WaitForServices();
    w.SpeedButton8Click();
    h_.WaitForServices();
    EXPECT_EQ(h_.dialogs.messages,
              (std::vector<std::string>{"Firdbird Service started successfully.",
                                        "Firdbird Service stopped successfully."}));
    EXPECT_EQ(h_.services.Calls().back(), "stop firebirdserverdefaultinstance");
    // Stopping the server ends every client's work with it: only when confirmed.
    ASSERT_EQ(h_.dialogs.questions.size(), 1u);
    EXPECT_NE(h_.dialogs.questions[0].find("ends every connection to every database on it"),
              std::string::npos)
        << h_.dialogs.questions[0];
    w.SpeedButton7Click();
    h_.WaitForServices();
    const std::size_t calls = h_.services.Calls().size();
    h_.dialogs.messages.clear();
    h_.dialogs.confirm = false;
    w.SpeedButton8Click();
    h_.WaitForServices();
    EXPECT_EQ(h_.dialogs.questions.size(), 2u);
    EXPECT_EQ(h_.services.Calls().size(), calls);
    EXPECT_TRUE(h_.services.running["firebirdserverdefaultinstance"]);
    EXPECT_TRUE(h_.dialogs.messages.empty());
    h_.dialogs.confirm = true;

    // Update! raises the flag.
    w.SpeedButton9Click();
    EXPECT_EQ(c.ReadString("Updater", "UpdateInProgress", ""), "1");
}

}  // namespace
}  // namespace va
