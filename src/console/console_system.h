// What the console needs of the world around its window: message boxes and file
// dialogs, the service manager and the process table. The program gives the real ones;
// tests answer the dialogs and play the services and processes.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "platform/process_table.h"
#include "platform/service_control.h"

class QWidget;

namespace va::console {

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A plain message box with an OK button.
    virtual void Message(QWidget* parent, const QString& text,
                         const QString& caption = "VSetup") = 0;
    // A message box that tells of a failure, with the warning icon and an OK button.
    virtual void Error(QWidget* parent, const QString& text) = 0;
    // A question with the buttons Yes and No; true for Yes.
    virtual bool Confirm(QWidget* parent, const QString& text) = 0;
    // An open-file dialog in folder with the filter; "" when cancelled.
    virtual QString OpenFile(QWidget* parent, const QString& folder, const QString& filter) = 0;
    // A save-file dialog with the filter; "" when cancelled.
    virtual QString SaveFile(QWidget* parent, const QString& filter) = 0;
};

// QMessageBox and QFileDialog.
class QtDialogs final : public Dialogs {
  public:
    void Message(QWidget* parent, const QString& text, const QString& caption) override;
    void Error(QWidget* parent, const QString& text) override;
    bool Confirm(QWidget* parent, const QString& text) override;
    QString OpenFile(QWidget* parent, const QString& folder, const QString& filter) override;
    QString SaveFile(QWidget* parent, const QString& filter) override;
};

struct ConsoleSystem {
    Dialogs& dialogs;
    // Used from a worker thread, one call at a time.
    ServiceControl& services;
    std::function<std::vector<ProcessInfo>()> processes = ListProcesses;
};

}  // namespace va::console
