// The NBackup page's tools: the base files of a new chain and the restore from a chain.
// The tool runs while the window goes on serving its events.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/sharelib.h"
#include "console/settings_form.h"
#include "firebird/database.h"
#include "platform/files.h"

namespace va::console {

namespace {

// The NBackup counter of a level type: 1 monthly, 2 weekly, 3 daily, 4 hourly.
int& NBCounter(NBackupSettings& s, int level_type) {
    return level_type == 1   ? s.m_count
           : level_type == 2 ? s.w_count
           : level_type == 3 ? s.d_count
                             : s.h_count;
}
int NBCounter(NBackupSettings&& s, int level_type) { return NBCounter(s, level_type); }

}  // namespace

namespace {

// Counts a tool run for as long as it lasts.
struct RunningTool {
    explicit RunningTool(int& runs) : runs_(runs) { ++runs_; }
    ~RunningTool() { --runs_; }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;
    int& runs_;
};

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
    const RunningTool running(nbackup_runs_);
    NBackupScheduler tool(paths_.NBackupTool().string(), clock_, WindowWait());
    const char* steps[] = {"Creating monthly backup...", "Creating weekly backup...",
                           "Creating daily backup..."};
    const char* levels[] = {"monthly", "weekly", "daily"};
    QStringList made;
    try {
        for (int level_type = 1; level_type <= 3; ++level_type) {
            LabCreate->setText(steps[level_type - 1]);
            const int before = NBCounter(ReadNBSettings(config_), level_type);
            std::string file;
            const int code = tool.MakeNBackup(
                level_type, db[0]->text().toStdString(), FbServerEdit->text().toStdString(),
                FbUserEdit->text().toStdString(),
                [this](const std::string& size) { LabSize->setText(QString::fromStdString(size)); },
                console_log_, config_, fb_password.toStdString(), &file);
            if (code == 0) {
                made << QString::fromStdString(file);
                if (level_type == 3) {
                    system_.dialogs.Message(
                        this, "The base NBackup files were created: " + made.join(", ") + ".");
                }
                continue;
            }
            // The counters count files that were made: this level's goes back.
            {
                FileLock counters(config_.Path().string() + ".counters.lock");
                NBackupSettings now = ReadNBSettings(config_);
                if (NBCounter(now, level_type) == before + 1) {
                    NBCounter(now, level_type) = before;
                    WriteNBCounters(config_, now);
                }
            }
            const QString why =
                code == NBackupScheduler::kSkipped
                    ? "the database " + db[0]->text() + " is not a file on this machine"
                : !tool.LastOutput().empty() ? QString::fromStdString(tool.LastOutput()) +
                                                   QString(" (exit code %1)").arg(code)
                                             : QString("nbackup ended with exit code %1").arg(code);
            system_.dialogs.Error(this, QString("Unable to create the %1 NBackup file: %2")
                                            .arg(levels[level_type - 1], why));
            break;
        }
    } catch (const IniWriteError& e) {
        system_.dialogs.Error(this, QString::fromStdString(e.Described()));
    } catch (const std::exception& e) {
        system_.dialogs.Error(this, QString::fromStdString(e.what()));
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
    const RunningTool running(nbackup_runs_);
    const QString target = EditRest->text();
    if (QFileInfo::exists(target)) {
        system_.dialogs.Error(this, "Destination file already exists, please use different name.");
    } else {
        LabRestore->setText("Restoring from backup....");
        // The size of the database as it grows.
        QTimer growing;
        connect(&growing, &QTimer::timeout, this, [this, target] {
            LabSizeRestore->setText(
                QString("%1 MB").arg(FileSizeOf(target.toStdString()) / 1048576));
        });
        growing.start(500);
        const int result = MakeNBRestore(EditBackup->text(), target);
        growing.stop();
        QString problem;
        if (result == 0) problem = ProveNBRestore(target);
        if (result == 0 && problem.isEmpty()) {
            system_.dialogs.Message(this, "Restore completed successfully.");
        } else if (result == 0) {
            // What nbackup made is never removed: it may be the only copy of the data.
            system_.dialogs.Error(this, problem);
        } else if (result != -1) {
            // A failed run leaves nothing behind: a retry may take the same name.
            std::error_code ignored;
            std::filesystem::remove(target.toStdString(), ignored);
            system_.dialogs.Error(
                this, "Error! Unable to restore NBackup with parameters:" + restore_parameters_);
        }
        LabRestore->clear();
        LabSizeRestore->clear();
    }
    BitBtnRestore->setEnabled(true);
}

QString TForm1::ProveNBRestore(const QString& database) {
    // The restored database belongs to the server's user, as the installation's databases
    // do (the first entry's owner, or the firebird account when that entry is the one
    // lost), so that the server may open it.
    const std::string path = database.toStdString();
    const std::string given = GiveToServerAccount(path, db[0]->text().toStdString(), "firebird");
    if (!given.empty()) {
        return QString(
                   "The restored database %1 is kept, but it cannot be given to the server's "
                   "user (%2): give it with chown firebird:firebird %1")
            .arg(database, QString::fromStdString(given));
    }
    try {
        fb::Attachment db = fb::Attachment::Connect(
            fb::DatabaseDsn(FbServerEdit->text().toStdString(), path),
            fb::Login{FbUserEdit->text().isEmpty() ? "SYSDBA" : FbUserEdit->text().toStdString(),
                      fb_password.toStdString(), ""});
        fb::Transaction tra = db.StartTransaction();
        db.Query(tra, "select count(*) as n from rdb$relations");
        tra.Commit();
    } catch (const fb::Error& e) {
        const QString folder = QFileInfo(database).absolutePath();
        return QString(
                   "The restored database %1 is kept, but it does not open through the "
                   "server: %2. The server's user must be able to enter %3 and read and "
                   "write the file (chown firebird:firebird %1; chmod o+x %3).")
            .arg(database, QString::fromStdString(e.what()), folder);
    }
    return "";
}

int TForm1::MakeNBRestore(const QString& backup_file, const QString& database_file) {
    restore_parameters_ = " -R " + database_file + " ";
    if (backup_file.isEmpty() || database_file.isEmpty()) {
        system_.dialogs.Error(this, "Backup or GDB file not selected!");
        return -1;
    }
    const QString name = QFileInfo(backup_file).fileName();
    if (!name.startsWith("NB_")) {
        system_.dialogs.Error(this, "Invalid file name:" + backup_file);
        return -1;
    }
    // Every level of the chain up to the chosen file: NB_4, NB_4_11, NB_4_11_41...
    const int name_start = int(backup_file.size() - name.size());
    std::vector<std::string> args = {"-R", database_file.toStdString()};
    QStringList missing;
    auto take = [&](int end) {
        const QString candidate = backup_file.left(name_start + end) + ".nbk";
        if (QFileInfo::exists(candidate)) {
            restore_parameters_ += candidate + " ";
            args.push_back(candidate.toStdString());
        } else {
            missing << candidate;
        }
    };
    int i = 4;  // from the second digit of the first number
    for (; i < name.size() && name[i] != '.'; ++i) {
        if (name[i] == '_') take(i);
    }
    take(i);
    if (!missing.isEmpty()) {
        // A chain with a gap restores a database that lacks the changes of the missing level.
        system_.dialogs.Error(this,
                              "The chain lacks " + missing.join(", ") + ": nothing was restored.");
        return -1;
    }
    NBackupScheduler tool(paths_.NBackupTool().string(), clock_, WindowWait());
    return tool.RunNBackup(
        args, restore_parameters_.toStdString(), {},
        [this](const std::string& size) { LabSizeRestore->setText(QString::fromStdString(size)); },
        console_log_, database_file.toStdString(), NBackupScheduler::Work::kRestore);
}

}  // namespace va::console
