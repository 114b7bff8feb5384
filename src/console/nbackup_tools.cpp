// The NBackup page's tools: the base files of a new chain and the restore from a chain.
// The tool runs while the window goes on serving its events.
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

#include "common/sharelib.h"
#include "console/settings_form.h"

namespace va::console {

namespace {

// A wait that serves the window's events until the tool has ended.
ChildWait WindowWait() {
    return ChildWait{[] {},
                     [](const std::function<bool()>& finished) {
                         while (!finished()) {
                             QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                             QThread::msleep(20);
                         }
                         return true;
                     }};
}

}  // namespace

void TForm1::BitBtnCreateBaseBackupsClick() {
    if (!system_.dialogs.Confirm(this, "Create base(monthly,weekly,daily) Nbackup files ?")) {
        return;
    }
    BitBtnCreateBaseBackups->setEnabled(false);
    NBackupScheduler tool(paths_.NBackupTool().string(), clock_, WindowWait());
    const char* steps[] = {"Creating monthly backup...", "Creating weekly backup...",
                           "Creating daily backup..."};
    try {
        for (int level_type = 1; level_type <= 3; ++level_type) {
            LabCreate->setText(steps[level_type - 1]);
            tool.MakeNBackup(
                level_type, db[0]->text().toStdString(), FbServerEdit->text().toStdString(),
                FbUserEdit->text().toStdString(),
                [this](const std::string& size) { LabSize->setText(QString::fromStdString(size)); },
                console_log_, config_, fb_password.toStdString());
        }
    } catch (const std::exception& e) {
        system_.dialogs.Message(this, QString::fromStdString(e.what()));
    }
    LabCreate->clear();
    LabSize->clear();
    BitBtnCreateBaseBackups->setEnabled(true);
}

void TForm1::BitBtnGetBackupFileClick() {
    EditBackup->setText(system_.dialogs.OpenFile(this, EditDestination->text(), "*.nbk"));
}

void TForm1::BitBtnGetGDBFileClick() { EditRest->setText(system_.dialogs.SaveFile(this, "*.gdb")); }

void TForm1::BitBtnRestoreClick() {
    BitBtnRestore->setEnabled(false);
    if (QFileInfo::exists(EditRest->text())) {
        system_.dialogs.Message(this,
                                "Destination file already exists, please use different name.");
    } else {
        LabRestore->setText("Restoring from backup....");
        const int result = MakeNBRestore(EditBackup->text(), EditRest->text());
        system_.dialogs.Message(
            this, result == 0
                      ? QString("Restore completed successfully.")
                      : "Error! Unable to restore NBackup with parameters:" + restore_parameters_);
        LabRestore->clear();
        LabSizeRestore->clear();
    }
    BitBtnRestore->setEnabled(true);
}

int TForm1::MakeNBRestore(const QString& backup_file, const QString& database_file) {
    restore_parameters_ = " -R " + database_file + " ";
    if (backup_file.isEmpty() || database_file.isEmpty()) {
        system_.dialogs.Message(this, "Backup or GDB file not selected!");
        return -1;
    }
    const QString name = QFileInfo(backup_file).fileName();
    if (!name.startsWith("NB_")) {
        system_.dialogs.Message(this, "Invalid file name:" + backup_file);
        return -1;
    }
    // Every level of the chain up to the chosen file: NB_4, NB_4_11, NB_4_11_41...
    const int name_start = int(backup_file.size() - name.size());
    std::vector<std::string> args = {"-R", database_file.toStdString()};
    auto take = [&](int end) {
        const QString candidate = backup_file.left(name_start + end) + ".nbk";
        if (QFileInfo::exists(candidate)) {
            restore_parameters_ += candidate + " ";
            args.push_back(candidate.toStdString());
        }
    };
    int i = 4;  // from the second digit of the first number
    for (; i < name.size() && name[i] != '.'; ++i) {
        if (name[i] == '_') take(i);
    }
    take(i);
    NBackupScheduler tool(paths_.NBackupTool().string(), clock_, WindowWait());
    return tool.RunNBackup(
        args, restore_parameters_.toStdString(), {},
        [this](const std::string& size) { LabSizeRestore->setText(QString::fromStdString(size)); },
        console_log_, database_file.toStdString());
}

}  // namespace va::console
