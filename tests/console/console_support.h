// The console window in a temporary installation, with the dialogs answered, the service
// manager played and the process table given by the test.
#pragma once

#include <QApplication>
#include <QTest>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "console/settings_form.h"
#include "support/installation.h"

// Test messages show a QString as its text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace va::test {

// Records every message; answers questions and file dialogs as told.
class RecordingDialogs final : public console::Dialogs {
  public:
    void Message(QWidget*, const QString& text, const QString& caption) override {
        messages.push_back(text.toStdString());
        captions.push_back(caption.toStdString());
        if (on_message) on_message(text.toStdString());  // the box is open until this returns
    }
    // A failure's box: one more message, and marked as an error.
    void Error(QWidget*, const QString& text) override {
        messages.push_back(text.toStdString());
        captions.push_back("VSetup");
        errors.push_back(text.toStdString());
    }
    bool Confirm(QWidget*, const QString& text) override {
        questions.push_back(text.toStdString());
        return confirm;
    }
    QString OpenFile(QWidget*, const QString& folder, const QString&) override {
        opened_in = folder.toStdString();
        return QString::fromStdString(open_answer);
    }
    QString SaveFile(QWidget*, const QString&) override {
        return QString::fromStdString(save_answer);
    }
    std::vector<std::string> messages, captions, questions, errors;
    // Called with each plain message's text before its box is clicked away.
    std::function<void(const std::string&)> on_message;
    bool confirm = true;
    std::string open_answer, save_answer, opened_in;
};

// Services by name (any letter case): running or not, and whether they may change.
class TestServices final : public ServiceControl {
  public:
    bool Start(const std::string& name) override { return Change(name, true); }
    bool Stop(const std::string& name) override { return Change(name, false); }
    ServiceState Query(const std::string& name) override {
        std::lock_guard lock(mutex_);
        return running[Key(name)] ? ServiceState::kRunning : ServiceState::kStopped;
    }
    std::string LastError() const override { return error; }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls;
    }
    std::map<std::string, bool> running;  // by lower-case name
    std::map<std::string, bool> refuses;  // by lower-case name
    std::string error = "Unit not found.";

  private:
    static std::string Key(std::string name) {
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    bool Change(const std::string& name, bool start) {
        std::lock_guard lock(mutex_);
        calls.push_back((start ? "start " : "stop ") + Key(name));
        if (refuses[Key(name)]) return false;
        running[Key(name)] = start;
        return true;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls;
};

struct ConsoleHarness {
    ConsoleHarness() { home.Settings().WriteString("General", "ClientName", "Clinic One"); }
    // Opens the window on the installation as it is now.
    console::TForm1& Open() {
        window = std::make_unique<console::TForm1>(
            paths, console::ConsoleSystem{dialogs, services, [this] { return processes; }});
        window->show();
        return *window;
    }
    // Waits until the service call in progress has come back to the window.
    void WaitForServices() {
        for (int i = 0; i < 1000 && window->ServiceBusy(); ++i) QTest::qWait(10);
        EXPECT_FALSE(window->ServiceBusy()) << "a service call did not come back";
        QTest::qWait(10);
    }

    Installation home;
    Paths paths{home.Home(), home / "VUpdates", "nbackup"};
    RecordingDialogs dialogs;
    TestServices services;
    std::vector<ProcessInfo> processes;
    std::unique_ptr<console::TForm1> window;
};

}  // namespace va::test
