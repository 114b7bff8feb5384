// The status monitor and the service buttons. The service manager is called on a worker
// thread, one call at a time, and every call is bounded (the ServiceControl's own limit),
// so the window keeps answering; its result comes back to the window thread.
#include <sys/stat.h>

#include <QMetaObject>
#include <cerrno>
#include <cstring>

#include "console/settings_form.h"
#include "platform/files.h"
#include "platform/process_table.h"

namespace va::console {

namespace {

// The processes of the two programs the process table tells, by their Windows names and
// the names the same programs have here (the server itself, not its guardian). The
// service is not among them: VelaArchive RUN, STATUS and the other commands are processes
// of the same name.
constexpr std::initializer_list<const char*> kFirebird = {"fbserver.exe", "fb_inet_server.exe",
                                                          "firebird"};
constexpr std::initializer_list<const char*> kWardlock = {"Wardlock.exe"};

constexpr const char* kFirebirdService = "Firebirdserverdefaultinstance";

void ShowState(QLabel* label, bool running) {
    label->setText(running ? "Running OK" : "NOT Running");
    label->setStyleSheet(running ? "color: rgb(0,128,0); font-weight: bold;"
                                 : "color: red; font-weight: bold;");
}

// The service of this installation as its locks tell it: the service's own lock held by
// its process, or, without a service, a backup run (RUN by hand) holding the run lock. The
// tip names the holder.
void ShowServiceState(QLabel* label, const Paths& paths) {
    const std::filesystem::path service_lock = paths.ServiceLockFile();
    struct stat info {};
    if (::stat(service_lock.c_str(), &info) != 0 && errno != ENOENT && errno != ENOTDIR) {
        label->setText("Unknown");
        label->setStyleSheet("color: blue; font-weight: bold;");
        label->setToolTip(QString("%1 cannot be looked at (%2): whether the service runs is "
                                  "unknown. Start VSetup as root or as the owner of the "
                                  "installation.")
                              .arg(QString::fromStdString(service_lock.string()),
                                   QString::fromStdString(std::strerror(errno))));
        return;
    }
    if (const std::optional<std::string> holder = PidLock::Holder(service_lock)) {
        ShowState(label, true);
        std::string tip = "The service (" + *holder + ") holds " + service_lock.string() + ".";
        if (const std::optional<std::string> run = PidLock::Holder(paths.RunLockFile())) {
            tip += " A backup run (" + *run + ") is in progress.";
        }
        label->setToolTip(QString::fromStdString(tip));
    } else if (const std::optional<std::string> run = PidLock::Holder(paths.RunLockFile())) {
        label->setText("backup run in progress");
        label->setStyleSheet("color: rgb(0,0,160); font-weight: bold;");
        label->setToolTip(QString::fromStdString("No service runs; a backup run (" + *run +
                                                 ") holds " + paths.RunLockFile().string() + "."));
    } else {
        ShowState(label, false);
        label->setToolTip(QString::fromStdString("No process holds " + service_lock.string() +
                                                 ": no service runs on this installation."));
    }
}

}  // namespace

bool TForm1::AnyProcess(std::initializer_list<const char*> names) const {
    std::vector<ProcessInfo> processes;
    try {
        processes = system_.processes();
    } catch (const std::exception&) {
        return false;  // a process list that cannot be taken shows nothing running
    }
    for (const ProcessInfo& p : processes) {
        for (const char* name : names) {
            if (ProcessNameMatches(p.executable, name)) return true;
        }
    }
    return false;
}

void TForm1::Timer1Timer() {
    ApplyEnablingRules();
    ShowServiceState(vservstatuslabel, paths_);
    ShowState(vstatuslabel, AnyProcess(kFirebird));
    Watchdog(AnyProcess(kWardlock));
}

void TForm1::Watchdog(bool wardlock_runs) {
    statlab->setStyleSheet(wardlock_runs ? "color: rgb(0,128,0); font-weight: bold;"
                                         : "color: red; font-weight: bold;");
    if (ReadOnly() || service_busy_) return;
    const auto now = std::chrono::steady_clock::now();
    if (wardlockbox->isChecked() && !wardlock_runs) {
        if (now < watchdog_retry_) return;  // a failed start is not retried every tick
        OnWorker(
            [this] { return system_.services.Start("Wardlock"); },
            [this](bool ok, const QString& error) {
                if (ok) {
                    watchdog_backoff_ = std::chrono::seconds(10);
                    service_message->clear();
                    return;
                }
                watchdog_retry_ = std::chrono::steady_clock::now() + watchdog_backoff_;
                service_message->setText(QString("Wardlock did not start; next try in %1 s. %2")
                                             .arg(watchdog_backoff_.count())
                                             .arg(error));
                watchdog_backoff_ = std::min(watchdog_backoff_ * 2, std::chrono::seconds(300));
            });
        return;
    }
    if (!StoppingService && wardlock_runs && !wardlockbox->isChecked()) {
        if (now < watchdog_stop_retry_) return;  // a failed stop waits as a failed start does
        StoppingService = true;
        OnWorker([this] { return system_.services.Stop("Wardlock"); },
                 [this](bool ok, const QString& error) {
                     StoppingService = false;
                     if (ok) {
                         watchdog_stop_backoff_ = std::chrono::seconds(10);
                         service_message->clear();
                         return;
                     }
                     watchdog_stop_retry_ =
                         std::chrono::steady_clock::now() + watchdog_stop_backoff_;
                     service_message->setText(QString("Wardlock did not stop; next try in %1 s. %2")
                                                  .arg(watchdog_stop_backoff_.count())
                                                  .arg(error));
                     watchdog_stop_backoff_ =
                         std::min(watchdog_stop_backoff_ * 2, std::chrono::seconds(300));
                 });
    }
}

void TForm1::OnWorker(std::function<bool()> call, std::function<void(bool, QString)> done) {
    if (worker_.joinable()) worker_.join();
    service_busy_ = true;
    for (QPushButton* b : {SpeedButton2, SpeedButton3, SpeedButton7, SpeedButton8}) {
        b->setEnabled(false);
    }
    worker_ = std::thread([this, call = std::move(call), done = std::move(done)] {
        bool ok = false;
        QString error;
        try {
            ok = call();
            if (!ok) error = QString::fromStdString(system_.services.LastError());
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, ok, error, done] {
                service_busy_ = false;
                for (QPushButton* b : {SpeedButton7, SpeedButton8}) b->setEnabled(true);
                // Without the right to write StopVA the service buttons stay off.
                for (QPushButton* b : {SpeedButton2, SpeedButton3}) b->setEnabled(!ReadOnly());
                done(ok, error);
            },
            Qt::QueuedConnection);
    });
}

void TForm1::ServiceButton(const QString& service, bool start, const QString& success,
                           const QString& error_prefix, std::function<void(bool)> next) {
    const std::string name = service.toStdString();
    OnWorker([this, name,
              start] { return start ? system_.services.Start(name) : system_.services.Stop(name); },
             [this, success, error_prefix, next](bool ok, const QString& error) {
                 if (ok) {
                     if (!next) system_.dialogs.Message(this, success);
                 } else {
                     system_.dialogs.Error(this, error_prefix + error);
                 }
                 if (next) next(ok);
             });
}

bool TForm1::WriteFlag(const char* section, const char* key, bool value) {
    if (ReadOnly()) return false;
    try {
        config_.WriteBool(section, key, value);
        return true;
    } catch (const IniWriteError& e) {
        system_.dialogs.Error(this, QString::fromStdString(e.Described()));
        return false;
    }
}

void TForm1::SpeedButton2Click() {
    if (!WriteFlag("General", "StopVA", false)) return;
    ServiceButton("VelaArchive", true, "VelaArchive service started successfully.",
                  "Error while starting service \"VelaArchive\": ");
}

void TForm1::SpeedButton3Click() {
    // StopVA keeps the watchdog from starting the service again: no stop without it.
    if (!WriteFlag("General", "StopVA", true)) return;
    StoppingService = true;
    // The watchdog first; a failure there suppresses the success message of the second.
    ServiceButton(
        "Wardlock", false, "Wardlock service stopped successfully.",
        "Error while stopping service \"Wardlock\": ", [this](bool wardlock_ok) {
            if (wardlock_ok) {
                system_.dialogs.Message(this, "Wardlock service stopped successfully.");
            }
            ServiceButton(
                "VelaArchive", false, "VelaArchive service stopped successfully.",
                "Error while stopping service \"VelaArchive\": ", [this, wardlock_ok](bool ok) {
                    StoppingService = false;
                    if (ok && wardlock_ok) {
                        system_.dialogs.Message(this, "VelaArchive service stopped successfully.");
                    }
                });
        });
}

void TForm1::SpeedButton7Click() {
    ServiceButton(kFirebirdService, true, "Firdbird Service started successfully.",
                  "Error while starting service \"Firebird Servce - Default Instance\": ");
}

void TForm1::SpeedButton8Click() {
    // The server serves every client's databases: stopping it ends all their work with them.
    if (!system_.dialogs.Confirm(
            this,
            "Stopping the Firebird server ends every connection to every database on it, the "
            "work of all its clients included. Stop the Firebird server?")) {
        return;
    }
    ServiceButton(kFirebirdService, false, "Firdbird Service stopped successfully.",
                  "Error while stopping service \"Firebird Servce - Default Instance\": ");
}

void TForm1::SpeedButton9Click() { WriteFlag("Updater", "UpdateInProgress", true); }

}  // namespace va::console
