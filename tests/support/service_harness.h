// The service's shared state for testing the steps of a backup run: a temporary
// installation, a hand-set clock, the logs, the log window, the mail reports and the
// held settings, pointed at the test's SMTP server (and Firebird server, when given).
#pragma once

#include "service/service_context.h"
#include "support/firebird_server.h"
#include "support/installation.h"
#include "support/manual_clock.h"
#include "support/smtp_server.h"

namespace va::test {

struct ServiceHarness {
    ServiceHarness(const FirebirdServer& firebird, const SmtpServer& smtp) : ServiceHarness(smtp) {
        settings.Update([&](HeldSettings& h) {
            h.firebird_server = firebird.Host();
            h.firebird_password = firebird.Password();
        });
    }

    explicit ServiceHarness(const SmtpServer& smtp) {
        home.UseMailServer(smtp.Port(), smtp.User(), smtp.Password(), "admin@example.org");
        settings.Update([&](HeldSettings& h) {
            h.client_name = "Clinic";
            h.mail_host = "127.0.0.1";
            h.mail_port = smtp.Port();
            h.mail_username = smtp.User();
            h.mail_password = smtp.Password();
            h.destination_mail = "admin@example.org";
        });
    }

    Installation home;
    Paths paths{home.Home(), home / "VUpdates", "nbackup"};
    ManualClock clock;
    LogFile main_log{paths.MainLog(), clock};
    LogFile run_log{paths.RunLog(), clock};
    LogWindow window{clock};
    Mailer mailer{main_log, window};
    SettingsStore settings;
    ServiceContext ctx{paths, clock, home.Settings(), main_log, run_log, window, mailer, settings};
};

}  // namespace va::test
