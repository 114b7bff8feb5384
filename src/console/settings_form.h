// TForm1, the console's main window: every setting of vconfig.ini on eight pages, the
// service controls and status beside them, the test mail, the archive password change and
// the NBackup tools. The controls keep the names by which the settings table knows them.
//
// Everything runs on the window thread, except the service manager's calls, which run on
// one worker thread at a time and report back to the window; the nbackup runs serve the
// window's events while they wait. The window never blocks on a service or a tool.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/config.h"
#include "common/log_writers.h"
#include "console/console_system.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace va::console {

class TForm3;
class TForm4;
class TFormEnterPass;

class TForm1 : public QWidget {
  public:
    TForm1(const Paths& paths, ConsoleSystem system);
    ~TForm1() override;

    // FormCreate: loads every setting; nothing is written while loading.
    void FormCreate();
    // saveinfo: checks every field, then writes all settings but the NBackup page in one
    // write. False, with one message naming the field, when a field is refused; the file
    // is then unchanged. False without a message in a read-only console.
    bool saveinfo();
    // SaveNBInfo: writes the NBackup page's settings at once.
    void SaveNBInfo();
    // Timer1Timer: one monitor tick (enabling rules, process states, watchdog).
    void Timer1Timer();
    // Whether the settings can be written; when not, why.
    bool ReadOnly() const { return !read_only_reason_.isEmpty(); }
    // A service call in progress on the worker thread.
    bool ServiceBusy() const { return service_busy_; }

    // Button handlers.
    void SpeedButton1Click();  // test mail
    void SpeedButton2Click();  // start VelaArchive
    void SpeedButton3Click();  // stop Wardlock and VelaArchive
    void SpeedButton7Click();  // start Firebird
    void SpeedButton8Click();  // stop Firebird
    void SpeedButton9Click();  // update flag
    void BitBtnEnterPassClick();
    void BitBtnCreateBaseBackupsClick();
    void BitBtnRestoreClick();
    void BitBtnGetBackupFileClick();
    void BitBtnGetGDBFileClick();
    void BrowseButtonClick(int k);  // k = 1 to 10
    void OpenFolderWindow(int target);
    void SpeedButton4Click();
    // MakeNBRestore: the restore's parameter string from the chain, then the tool; its
    // exit code, -1 when the input is refused.
    int MakeNBRestore(const QString& backup_file, const QString& database_file);
    QString RestoreParameters() const { return restore_parameters_; }

    // Window state.
    QString net_path;                    // Datas/NETPath, shown in db13
    QString net_user, net_pass;          // VNetCopy/Username, Password (plain)
    QString fb_password, mail_password;  // as last loaded or saved (plain)
    QString workstation;                 // ClientName as loaded, decoded
    QString server_ip;
    int server_port = 0;
    int ftp_port = 21;  // as last loaded or saved
    int FolderTarget = 0;

    // Pages.
    QTabWidget* TabbedNotebook1;
    QLabel* read_only_label;
    // General
    QLineEdit *DkcNameEdit, *ed1, *ed2, *EditZipPass, *EditDelDays, *EditDelLogs, *EditDelBuffers,
        *EditExIP;
    QCheckBox *CheckBox6, *CheckBox5, *wardlockbox, *CheckBox3, *CheckBox4;
    QCheckBox* CheckBoxAes;            // ZIP/Encryption: AES256 when checked, PKWARE when not
    QCheckBox* CheckBoxArchiveCopies;  // ZIP/ArchiveCopies: the copies are the archive
    QLabel *LabYesNo, *statlab, *Label106;
    // Shown once the archive password was changed: the archives made before keep the old one.
    QLabel* LabelOldArchives;
    QPushButton* BitBtnEnterPass;
    // Timer
    QSpinBox *ArchiveCountSpin, *FTPArchiveCountSpin;
    QCheckBox* SilentModeCheck;
    QTimeEdit *SilentStartTime, *SilentStopTime;
    // Databases
    std::array<QLineEdit*, 10> db{};
    std::array<QPushButton*, 10> BrowseButton{};
    QSpinBox* DbCount;
    // Destinations
    QLineEdit *db11, *db12, *db13, *db14;
    QPushButton *SpeedButton22, *SpeedButton23, *SpeedButton25, *SpeedButton4;
    QPushButton *Label65, *Label67, *Label68;
    QComboBox *ComboBox2, *eftpmode;
    QLineEdit *eftphost, *eftpport, *eftpuser, *eftppass, *eftpfolder;
    QCheckBox* CheckBoxFtpTls;  // FTP/TLS
    QLineEdit* eftpcafile;      // FTP/CAFile; empty: the system's certificate store
    QLabel* Label76;
    // Firebird
    QLineEdit *FbServerEdit, *FbUserEdit, *FbPassEdit;
    // Mail
    QComboBox* ComboBox3;
    QLineEdit *mhostedit, *mportedit, *museredit, *mpassedit, *mctedit, *mdestmailedit;
    QComboBox* ComboBoxMailTls;  // Mailsender/TLS: each item's data is the file's word
    QLineEdit* mcafileedit;      // Mailsender/CAFile; empty: the system's certificate store
    QCheckBox* CBSendOnSuccess;
    QPushButton* SpeedButton1;
    // Update
    QLineEdit *Edit1, *Edit4, *Edit5;
    QSpinBox* SpinEdit1;
    // NBackup
    QCheckBox* CBNBActive;
    QLineEdit *EditDestination, *EditHInterval, *EditBackup, *EditRest;
    QTimeEdit *DTPRunTime, *DTPHStart, *DTPHEnd;
    QPushButton *BitBtnCreateBaseBackups, *BitBtnGetBackupFile, *BitBtnGetGDBFile, *BitBtnRestore;
    QLabel *LabCreate, *LabSize, *LabRestore, *LabSizeRestore;
    // Status column
    QLabel *vstatuslabel, *vservstatuslabel, *service_message;
    QPushButton *SpeedButton2, *SpeedButton3, *SpeedButton7, *SpeedButton8, *SpeedButton9;
    QCheckBox* CheckBox2;

    TForm3* Form3() const { return form3_.get(); }
    TForm4* Form4() const { return form4_.get(); }
    TFormEnterPass* FormEnterPass() const { return enter_pass_.get(); }
    Config& Settings() { return config_; }
    console::Dialogs& Dialogs() { return system_.dialogs; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Entering the workstation name field saves all settings.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildPages();
    QWidget* GeneralPage();
    QWidget* TimerPage();
    QWidget* DatabasesPage();
    QWidget* DestinationsPage();
    QWidget* FirebirdPage();
    QWidget* MailPage();
    QWidget* UpdatePage();
    QWidget* NBackupPage();
    QWidget* StatusColumn();
    void Connect();
    void UpdateFolderHint();
    void ApplyEnablingRules();
    // Runs call on the worker thread, then done(ok, error text) on the window thread.
    void OnWorker(std::function<bool()> call, std::function<void(bool, QString)> done);
    void ServiceButton(const QString& service, bool start, const QString& success,
                       const QString& error_prefix, std::function<void(bool)> next = nullptr);
    void Watchdog(bool wardlock_runs);
    bool AnyProcess(std::initializer_list<const char*> names) const;

    // The settings as the window shows them: the main save's keys and the NBackup page's.
    // False (after a message naming the field) when a number is refused.
    bool CollectSettings(Config::Batch& batch);
    Config::Batch CollectNBSettings() const;
    // Writes the keys whose value differs from what the window loaded or last wrote, so
    // that a value the window cannot show is never rewritten unless its control changed.
    // True when nothing needed writing or the write succeeded.
    // Marks the controls whose key the file lacks.
    void MarkNotSet(const Config& config);
    bool WriteChanged(const Config::Batch& batch);
    // Writes one control flag; a failure is a message with its reason, and false.
    bool WriteFlag(const char* section, const char* key, bool value);
    // Gives a database the chain restore made to the server's user and opens it through
    // the server; "" when it opens, else what is wrong.
    QString ProveNBRestore(const QString& database);

    const Paths& paths_;
    ConsoleSystem system_;
    Config config_;
    SystemClock clock_;
    LogFile console_log_;
    QString read_only_reason_;
    // The settings file's text is in the Windows code page (Windows-1251), not UTF-8.
    bool settings_windows1251_ = false;
    // General/ClientName as the file holds it (loaded or last written), in its encoding.
    std::string client_name_bytes_;
    QString restore_parameters_;
    QTimer* Timer1;
    QTimer* time_save_timer_ = nullptr;  // a timer field's change, written within a second
    QTimer* nb_save_timer_ = nullptr;    // the NBackup page's typing, written within a second
    bool loading_ = false;
    // Each key's value as the window loaded or last wrote it (by lower-case
    // "section\nkey").
    std::map<std::string, std::string> shown_;
    bool save_failed_ = false;   // the last save could not be written
    int nbackup_runs_ = 0;       // NBackup tool runs in progress (the window waits for them)
    bool save_refused_ = false;  // the last save refused a field (and said which)
    bool StoppingService = false;
    std::atomic<bool> service_busy_{false};
    std::thread worker_;
    // The watchdog is not started again before this moment after a failed start.
    std::chrono::steady_clock::time_point watchdog_retry_{};
    std::chrono::seconds watchdog_backoff_{10};
    // The same for a watchdog that will not stop.
    std::chrono::steady_clock::time_point watchdog_stop_retry_{};
    std::chrono::seconds watchdog_stop_backoff_{10};
    std::unique_ptr<TForm3> form3_;
    std::unique_ptr<TForm4> form4_;
    std::unique_ptr<TFormEnterPass> enter_pass_;
};

}  // namespace va::console
