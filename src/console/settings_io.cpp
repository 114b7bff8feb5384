// Loading the settings into the window, the all-or-nothing save, the NBackup page's
// immediate save and the enabling rules.
#include <sys/stat.h>
#include <unistd.h>

#include <QEvent>
#include <QFocusEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/config_keys.h"
#include "common/sharelib.h"
#include "common/text_encoding.h"
#include "console/settings_form.h"
#include "console/widgets.h"
#include "platform/files.h"
#include "platform/text.h"

namespace va::console {

namespace {

// The key of shown_ for an entry.
std::string ShownKey(const IniFile::Entry& e) {
    // Section and key are joined with a newline and lowercased, so "General"/"Tab" and
    // "GENERAL"/"tab" both give "general\ntab" and match the same shown_ entry.
    std::string key = e.section + "\n" + e.key;
    for (char& ch : key) ch = char(std::tolower((unsigned char)ch));
    return key;
}

}  // namespace

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Only hours, minutes and seconds cross between the two types, so milliseconds on a QTime are lost
// when turned back into a TimeOfDay.
QTime ToQTime(const TimeOfDay& t) { return QTime(t.Hour(), t.Minute(), t.Second()); }
TimeOfDay FromQTime(const QTime& t) { return TimeOfDay(t.hour(), t.minute(), t.second()); }

// Why the settings are only shown ("" when the window may write them), and whether they
// can be shown at all. Each case says what it is; the window never writes when it cannot
// read.
struct SettingsAccess {
    // Empty means the window may write; any other text is shown in read_only_label and disables
    // the pages and the writing buttons in FormCreate.
    QString read_only;
    // False hides the whole notebook in FormCreate. A reason that leaves it true still lets the
    // values be shown.
    bool readable = true;
    bool windows1251 = false;  // the file's text is in the Windows code page
};

// `what` fills the second placeholder, so callers pass a phrase that reads after "is", such as
// "UTF-16 text".
QString NotSettings(const std::filesystem::path& file, const QString& what) {
    return QString(
               "%1 is %2, not a settings file VSetup can read: nothing is shown as the "
               "installation's settings, and nothing is written. Save it as plain text (UTF-8 "
               "or the Windows code page).")
        .arg(Q(file.string()), what);
}

// The checks run in a fixed order and the first failing one decides: folder, file existence, file
// kind, read permission, encoding, write bits, write permission, lock file, then a write test in
// the folder. A later check can assume the earlier ones passed; the encoding check, for example,
// opens a file already known to be a readable regular file.
SettingsAccess WhyReadOnly(const std::filesystem::path& file) {
    // Both helpers leave windows1251 false, because they are only used before the file's text has
    // been examined.
    auto unreadable = [](QString why) { return SettingsAccess{std::move(why), false}; };
    auto shown_only = [](QString why) { return SettingsAccess{std::move(why), true}; };
    const std::filesystem::path folder = file.parent_path();
    struct stat info {};
    // A folder that cannot be stat'ed makes the settings unreadable. ENOENT gets its own message;
    // any other errno is reported through strerror.
    if (::stat(folder.c_str(), &info) != 0) {
        return unreadable(
            errno == ENOENT
                ? QString("The installation folder %1 does not exist (is VARCHIVE_HOME "
                          "right?): nothing is shown as its settings, and nothing is written.")
                      .arg(Q(folder.string()))
                : QString("You may not see into %1 (%2): the installation's settings cannot "
                          "be shown. Start VSetup as root or as the owner of the installation.")
                      .arg(Q(folder.string()), Q(std::strerror(errno))));
    }
    // The folder exists here, so ENOENT means only that the file is missing. Any other error, such
    // as EACCES, makes it unreadable.
    if (::stat(file.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return unreadable(
                QString("You may not read %1 (%2): the installation's settings cannot be "
                        "shown. Start VSetup as root or as the owner of the installation.")
                    .arg(Q(file.string()), Q(std::strerror(errno))));
        }
        // An empty string from WriteTestIn means the folder accepted a test write, so a missing
        // file may be created by a later save.
        const std::string why = WriteTestIn(folder);
        // Default SettingsAccess: readable, writable and UTF-8. A missing file is shown with its
        // defaults and created on the first save.
        if (why.empty()) return {};
        return shown_only(QString("You may not create %1 (%2): the settings are shown read-only.")
                              .arg(Q(file.string()), Q(why)));
    }
    // Directories, devices and pipes stop here, before the file is opened for reading below.
    if (!S_ISREG(info.st_mode)) {
        return unreadable(
            QString("%1 is not a file: the settings cannot be shown, and nothing is written.")
                .arg(Q(file.string())));
    }
    if (::access(file.c_str(), R_OK) != 0) {
        return unreadable(
            QString("You may not read %1: the installation's settings cannot be shown. Start "
                    "VSetup as root or as the owner of the installation.")
                .arg(Q(file.string())));
    }
    // A file of another encoding (an editor's "Unicode" save) or of no text at all
    // would be read as defaults and get keys appended: it is only shown. Text is UTF-8 or
    // the Windows code page of the first installations; a file with a line of the latter
    // is written in it.
    std::ifstream in(file, std::ios::binary);
    // The whole file is read into memory once to classify its bytes.
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Either byte-order mark of UTF-16 is refused, because its text would not parse as key lines.
    const bool utf16 = content.starts_with("\xff\xfe") || content.starts_with("\xfe\xff");
    if (utf16) return unreadable(NotSettings(file, "UTF-16 text"));
    if (const std::optional<std::size_t> at = FirstNonTextByte(content)) {
        const auto line = std::count(content.begin(), content.begin() + std::ptrdiff_t(*at), '\n');
        return unreadable(NotSettings(
            file, QString("not text (byte 0x%1 in line %2)")
                      .arg(unsigned(static_cast<unsigned char>(content[*at])), 2, 16, QChar('0'))
                      .arg(line + 1)));
    }
    // Any text that fails the UTF-8 test is taken as the Windows code page. From here on every
    // result carries this flag, so a read-only view still decodes the name correctly.
    const bool windows1251 = !IsUtf8(content);
    auto shown = [windows1251](QString why) {
        return SettingsAccess{std::move(why), true, windows1251};
    };
    // A file without any write bit is not replaced, also not by root.
    if ((info.st_mode & 0222) == 0) {
        // The mask 0222 covers the owner, group and other write bits, so only a file with none of
        // them set is stopped here.
        return shown(QString("%1 is marked read-only (no write permission): the settings are shown "
                             "read-only. Give it write permission to change them.")
                         .arg(Q(file.string())));
    }
    if (::access(file.c_str(), W_OK) != 0) {
        // EROFS gets its own message because no change of user would help. Every other failure is
        // reported as missing permission.
        if (errno == EROFS) {
            return shown(QString("%1 lies on a read-only file system: the settings are "
                                 "shown read-only.")
                             .arg(Q(file.string())));
        }
        return shown(QString("You may not write %1 (start VSetup as root or as the owner of "
                             "the installation): the settings are shown read-only.")
                         .arg(Q(file.string())));
    }
    // Every write takes the lock beside the file; one this user may not open locks it out.
    const std::filesystem::path lock = file.string() + ".lock";
    // The lock file is checked only when it exists; the errno from the failed read check goes into
    // the message.
    if (::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), R_OK) != 0) {
        return shown(QString("You may not open the lock file %1 (%2): the settings are "
                             "shown read-only. Remove it, or give it to the owner of %3.")
                         .arg(Q(lock.string()), Q(std::strerror(errno)), Q(file.string())));
    }
    const std::string why = WriteTestIn(folder);
    // Writable. `shown` keeps the encoding flag, so a Windows code page file is later written back
    // in that code page.
    if (why.empty()) return shown("");
    return shown(QString("The settings cannot be written in %1 (%2): they are shown "
                         "read-only.")
                     .arg(Q(folder.string()), Q(why)));
}

// The fields that must hold whole numbers, checked before anything is written.
struct NumberField {
    // The edit whose trimmed text is parsed; it takes focus when its text is refused.
    QLineEdit* edit;
    // The label used in the refusal message to name the field.
    const char* caption;
    // When true, an empty field counts as 0 instead of being sent to the parser.
    bool empty_is_zero;
    // Points at a local variable in CollectSettings that receives the parsed number.
    int* value;
};

}  // namespace

void TForm1::FormCreate() {
    // While loading_ is set, saveinfo returns at once and eventFilter does not save. Filling the
    // widgets below therefore writes nothing; the flag is cleared only at the end.
    loading_ = true;
    StoppingService = false;
    // Access is settled before any widget is filled, because the enabling of the pages and buttons
    // and the console log creation all depend on it.
    const SettingsAccess access = WhyReadOnly(config_.Path());
    read_only_reason_ = access.read_only;
    settings_windows1251_ = access.windows1251;
    // The reason is extended with the list of features turned off, since each of them writes to
    // the settings.
    read_only_label->setText(
        ReadOnly() ? read_only_reason_ +
                         " Off: the VelaArchive Start and Stop buttons, Update! and the "
                         "Wardlock watchdog (each writes to the settings)."
                   : QString());
    read_only_label->setVisible(ReadOnly());
    TabbedNotebook1->setEnabled(true);
    // When the file cannot be read, the notebook is hidden and no values are shown. When the file
    // is only read-only, the notebook stays visible but every page is disabled.
    TabbedNotebook1->setVisible(access.readable);
    for (int i = 0; i < TabbedNotebook1->count(); ++i) {
        TabbedNotebook1->widget(i)->setEnabled(!ReadOnly());
    }
    for (QWidget* b :
         std::initializer_list<QWidget*>{SpeedButton2, SpeedButton3, SpeedButton9, CheckBox2}) {
        b->setEnabled(!ReadOnly());
    }
    // One reading of the file for all the keys: a large file loads at once.
    const Config c = config_.Snapshot();
    // The console log is created only when the window may write, and only if it does not exist
    // yet. An IoError goes to stderr and does not stop the loading.
    if (!ReadOnly()) {
        try {
            std::error_code ec;
            if (!std::filesystem::exists(paths_.ConsoleLog(), ec)) {
                console_log_.Rewrite();
                console_log_.Close();
            }
        } catch (const IoError& e) {
            std::cerr << "VSetup: " << e.what() << std::endl;
        }
    }

    const NBackupSettings nb = ReadNBSettings(c);
    // Only the value 1 checks the box; any other number shows it unchecked.
    CBNBActive->setChecked(nb.nb_active == 1);
    EditDestination->setText(Q(nb.nb_path));
    DTPRunTime->setTime(ToQTime(nb.run_time));
    DTPHStart->setTime(ToQTime(nb.h_start));
    DTPHEnd->setTime(ToQTime(nb.h_end));
    EditHInterval->setText(QString::number(nb.h_interval));

    EditDelDays->setText(QString::number(c.Integer("General", "DelDays")));
    EditDelLogs->setText(QString::number(c.Integer("General", "DelLogs")));
    EditDelBuffers->setText(QString::number(c.Integer("General", "DelBuffers")));
    EditExIP->setText(Q(c.Text("General", "ExcludeIPs")));

    // A stored tab index outside 0..7 is pulled into range, so 12 opens tab 7 and -1 opens tab 0.
    TabbedNotebook1->setCurrentIndex(std::clamp(c.Integer("General", "Tab"), 0, 7));

    // Switch-backed combo boxes use index 1 for on and 0 for off; ApplyEnablingRules reads them
    // the same way.
    ComboBox2->setCurrentIndex(c.Switch("FTP", "FTPActive") ? 1 : 0);
    // An empty secret leaves the edit as it was, so whatever it held before loading stays.
    if (auto v = c.Secret("FTP", "Host"); !v.empty()) eftphost->setText(Q(v));
    ftp_port = c.Integer("FTP", "Port");
    eftpport->setText(QString::number(ftp_port));
    if (auto v = c.Secret("FTP", "User"); !v.empty()) eftpuser->setText(Q(v));
    if (auto v = c.Secret("FTP", "Pass"); !v.empty()) eftppass->setText(Q(v));
    eftpmode->setCurrentIndex(c.Switch("FTP", "Mode") ? 1 : 0);
    if (auto v = c.Secret("FTP", "FTPFolder"); !v.empty()) eftpfolder->setText(Q(v));
    CheckBoxFtpTls->setChecked(c.Switch("FTP", "TLS"));
    eftpcafile->setText(Q(c.Text("FTP", "CAFile")));
    UpdateFolderHint();

    EditZipPass->setText(Q(c.Secret("ZIP", "Pass")));
    LabYesNo->setText(EditZipPass->text().isEmpty() ? "No" : "Yes");
    CheckBox3->setChecked(c.Switch("ZIP", "Active"));
    // The comparison ignores case, so "aes256" also checks the box. Any other value unchecks it,
    // and the next save writes "PKWARE".
    CheckBoxAes->setChecked(EqualsIgnoreCase(c.Text("ZIP", "Encryption"), "AES256"));
    CheckBoxArchiveCopies->setChecked(c.Switch("ZIP", "ArchiveCopies"));
    CheckBox5->setChecked(c.Switch("General", "PostDelete"));
    wardlockbox->setChecked(c.Switch("General", "Guardian"));

    // The ten path edits map to data path keys 1 through 10; the key number is the index plus one.
    for (int k = 0; k < 10; ++k) {
        db[std::size_t(k)]->setText(Q(c.Text("Datas", DataPathKey(k + 1))));
    }
    Edit5->setText(QString::number(c.Integer("Updater", "TimeOut")));
    CheckBox4->setChecked(c.Switch("General", "Fade"));
    // An empty value leaves the edit untouched, so its placeholder text stays visible.
    auto text_or_placeholder = [](QLineEdit* edit, const std::string& value) {
        if (!value.empty()) edit->setText(Q(value));
    };
    text_or_placeholder(db11, c.Text("Datas", "BackupPath"));
    text_or_placeholder(db12, c.Text("Datas", "ReserveBackupPath"));
    // NETPath is kept in net_path and written back from that member, not from db13.
    net_path = Q(c.Text("Datas", "NETPath"));
    db13->setText(net_path);
    text_or_placeholder(db14, c.Text("Datas", "NetMap"));
    CheckBox6->setChecked(c.Switch("General", "OnTerminate"));
    CheckBox2->setChecked(c.Switch("Updater", "AutoUpdate"));
    server_ip = Q(c.Text("General", "ServerIP"));
    server_port = c.Integer("General", "ServerPort");
    ed1->setText(server_ip);
    ed2->setText(QString::number(server_port));
    Edit1->setText(Q(c.Text("Updater", "Host")));
    Edit4->setText(QString::number(c.Integer("Updater", "Port")));
    SpinEdit1->setValue(c.Integer("Updater", "Passes"));

    // These two are not shown in any widget; they are kept only to be written back unchanged.
    net_user = Q(c.Secret("VNetCopy", "Username"));
    net_pass = Q(c.Secret("VNetCopy", "Password"));

    ArchiveCountSpin->setValue(c.Integer("General", "ArchiveCount"));
    FTPArchiveCountSpin->setValue(c.Integer("General", "FTPArchiveCount"));
    SilentModeCheck->setChecked(c.Switch("General", "Archive2"));
    SilentStartTime->setTime(ToQTime(c.Time("General", "Time1")));
    SilentStopTime->setTime(ToQTime(c.Time("General", "Time2")));

    ComboBox3->setCurrentIndex(c.Switch("Mailsender", "Active") ? 1 : 0);
    CBSendOnSuccess->setChecked(c.Switch("Mailsender", "SendOnSuccess"));
    text_or_placeholder(mhostedit, c.Text("Mailsender", "Host"));
    mportedit->setText(QString::number(c.Integer("Mailsender", "Port")));
    text_or_placeholder(museredit, c.Text("Mailsender", "Username"));
    mail_password = Q(c.Secret("Mailsender", "Password"));
    mpassedit->setText(mail_password);
    // The stored TLS word is trimmed and matched against the choices defined for Mailsender/TLS.
    const std::optional<std::string> mail_tls =
        ChosenWord(*FindConfigKey("Mailsender", "TLS"), TrimBlanks(c.Text("Mailsender", "TLS")));
    // findData returns -1 for a value with no matching entry, and std::max turns that into index
    // 0.
    ComboBoxMailTls->setCurrentIndex(
        std::max(ComboBoxMailTls->findData(Q(mail_tls.value_or(""))), 0));
    mcafileedit->setText(Q(c.Text("Mailsender", "CAFile")));
    mctedit->setText(QString::number(c.Integer("Mailsender", "ConnectionTimeOut")));
    text_or_placeholder(mdestmailedit, c.Text("Mailsender", "DestinationMail"));

    text_or_placeholder(FbUserEdit, c.Text("Firebird", "Username"));
    fb_password = Q(c.Secret("Firebird", "Password"));
    FbPassEdit->setText(fb_password);
    text_or_placeholder(FbServerEdit, c.Text("Firebird", "Server"));

    // The database count is held to 1..10, so 0 shows as 1 and 15 shows as 10.
    DbCount->setValue(std::clamp(c.Integer("Datas", "DbCount"), 1, 10));
    CentreOnScreen(this);
    // The name as the file holds it, shown decoded; written back as it was while unchanged.
    client_name_bytes_ = c.Text("General", "ClientName");
    workstation = Q(ToUtf8(client_name_bytes_));
    DkcNameEdit->setText(workstation);
    // MarkNotSet runs on the same snapshot, so the italics reflect the file as it was just read.
    MarkNotSet(c);
    ApplyEnablingRules();
    // What the window shows now is what it would write: only a change is written later.
    shown_.clear();
    Config::Batch shown = CollectNBSettings();
    if (CollectSettings(shown)) {
        for (const IniFile::Entry& e : shown.Entries()) shown_[ShownKey(e)] = e.value;
    }
    loading_ = false;
}

// Only the controls listed below are marked; every other control keeps its normal font and tip.
void TForm1::MarkNotSet(const Config& c) {
    struct Shown {
        QWidget* control;
        const char* section;
        const char* key;
    };
    const Shown shown[] = {
        {ArchiveCountSpin, "General", "ArchiveCount"},
        {FTPArchiveCountSpin, "General", "FTPArchiveCount"},
        {SilentStartTime, "General", "Time1"},
        {SilentStopTime, "General", "Time2"},
        {SilentModeCheck, "General", "Archive2"},
        {DbCount, "Datas", "DbCount"},
        {db11, "Datas", "BackupPath"},
        {db12, "Datas", "ReserveBackupPath"},
        {db14, "Datas", "NetMap"},
        {eftpport, "FTP", "Port"},
        {FbServerEdit, "Firebird", "Server"},
        {FbUserEdit, "Firebird", "Username"},
        {mhostedit, "Mailsender", "Host"},
        {mportedit, "Mailsender", "Port"},
        {mctedit, "Mailsender", "ConnectionTimeOut"},
        {ComboBoxMailTls, "Mailsender", "TLS"},
        {CheckBox2, "Updater", "AutoUpdate"},
        {SpinEdit1, "Updater", "Passes"},
    };
    // A key the file lacks shows the value every program takes for it, in italics, and
    // says so; a save writes it only when its control changes.
    for (const Shown& s : shown) {
        // The font is set on every call, so a key that later appears in the file loses its
        // italics.
        QFont font = s.control->font();
        const bool missing = !c.Has(s.section, s.key);
        font.setItalic(missing);
        s.control->setFont(font);
        // The control's own tip stays; the note comes after it.
        if (!s.control->property("va_tip").isValid()) {
            // The control's first tooltip is saved once under va_tip, so repeated calls never
            // stack the note onto itself.
            s.control->setProperty("va_tip", s.control->toolTip());
        }
        const QString tip = s.control->property("va_tip").toString();
        // An empty default is spelled out as "nothing" in the note.
        const std::string value = DefaultValue(s.section, s.key);
        const QString note = "Not set in the settings file: the service takes " +
                             (value.empty() ? QString("nothing") : Q(value)) + ".";
        // A key present in the file shows the original tip. A missing key shows only the note when
        // there was no tip, and otherwise the tip with the note on a new line.
        s.control->setToolTip(!missing ? tip : tip.isEmpty() ? note : tip + "\n" + note);
    }
}

// Only entries whose value differs from shown_, or that shown_ lacks, are written, all in one
// config_.Write call. shown_ is updated only after that call succeeds, so entries from a failed
// write are tried again on the next save.
bool TForm1::WriteChanged(const Config::Batch& batch) {
    Config::Batch changed;
    std::vector<IniFile::Entry> written;
    for (const IniFile::Entry& e : batch.Entries()) {
        auto shown = shown_.find(ShownKey(e));
        if (shown != shown_.end() && shown->second == e.value) continue;
        changed.WriteString(e.section, e.key, e.value);
        written.push_back(e);
    }
    // The flag is cleared on every call, including one with nothing to write, so it reflects only
    // the latest attempt.
    save_failed_ = false;
    // With no changes the file is not touched at all, and the result counts as success.
    if (written.empty()) return true;
    try {
        config_.Write(changed);
    } catch (const IniWriteError& e) {
        save_failed_ = true;
        system_.dialogs.Error(this, Q(e.Described()));
        return false;
    }
    for (const IniFile::Entry& e : written) shown_[ShownKey(e)] = e.value;
    return true;
}

bool TForm1::saveinfo() {
    // A read-only or still-loading window refuses without collecting. save_refused_ keeps its
    // previous value in that case.
    if (ReadOnly() || loading_) return false;
    Config::Batch b;
    // save_refused_ records only a refusal by CollectSettings, not a failed write; eventFilter
    // relies on it.
    save_refused_ = !CollectSettings(b);
    if (save_refused_ || !WriteChanged(b)) return false;
    for (const IniFile::Entry& e : b.Entries()) {
        // The stored name bytes follow what was just written, so CollectSettings compares later
        // edits against the saved name.
        if (e.section == "General" && e.key == "ClientName") client_name_bytes_ = e.value;
    }
    // These members are refreshed only after a successful save. The test mail uses server_ip,
    // server_port and mail_password, so it sends with the values last saved, not with unsaved
    // edits.
    mail_password = mpassedit->text();
    fb_password = FbPassEdit->text();
    server_ip = ed1->text();
    // If ed2 does not parse, the previous server_port is kept.
    server_port = ParseConfigInteger(S(ed2->text().trimmed())).value_or(server_port);
    return true;
}

// Returns false without writing anything into b when a number or the workstation name is refused,
// so saveinfo writes nothing. The NBACKUP keys are not collected here.
bool TForm1::CollectSettings(Config::Batch& b) {
    // Every number first: a refused field names itself and nothing is written.
    int del_days = 0, del_logs = 0, del_buffers = 0, port = 0, updater_port = 0, timeout = 0,
        mail_port = 0, mail_timeout = 0;
    // The checks run in table order and stop at the first bad field. Only the three deletion
    // fields may be left empty.
    const NumberField numbers[] = {
        {EditDelDays, "Delete Old Active Transactions older than:", true, &del_days},
        {EditDelLogs, "Delete Logs(log,logs) older than:", true, &del_logs},
        {EditDelBuffers, "Delete Buffer(bufer,masterbufer) older than:", true, &del_buffers},
        {Edit4, "Update: Port", false, &updater_port},
        {Edit5, "Update: Connection timeout", false, &timeout},
        {ed2, "General: Port", false, &port},
        {mportedit, "Mail: Port", false, &mail_port},
        {mctedit, "Mail: Connection timeout", false, &mail_timeout},
    };
    for (const NumberField& f : numbers) {
        const QString text = f.edit->text().trimmed();
        if (text.isEmpty() && f.empty_is_zero) {
            *f.value = 0;
            continue;
        }
        std::optional<int> value = ParseConfigInteger(S(text));
        if (!value) {
            system_.dialogs.Error(
                this, QString("'%1' is not a valid integer value for \"%2\". Nothing was saved.")
                          .arg(text, f.caption));
            f.edit->setFocus();
            // Returning here leaves b empty, because every write to it comes after the validation.
            return false;
        }
        *f.value = *value;
    }
    // The workstation name in the file's encoding: a file of the Windows code page stays
    // one, so a name that code page cannot hold is refused.
    std::string client_name = client_name_bytes_;
    // The name is compared with the stored bytes as decoded. While it is unchanged, the original
    // bytes are written back exactly as they were.
    if (DkcNameEdit->text() != Q(ToUtf8(client_name_bytes_))) {
        client_name = S(DkcNameEdit->text());
        if (settings_windows1251_) {
            // A Windows code page file stays in that code page. A name it cannot encode refuses
            // the whole save.
            std::optional<std::string> encoded = ToWindows1251(client_name);
            if (!encoded) {
                system_.dialogs.Error(
                    this, QString("The workstation name '%1' has characters that the settings "
                                  "file's code page (Windows-1251) cannot hold. Nothing was "
                                  "saved.")
                              .arg(DkcNameEdit->text()));
                return false;
            }
            client_name = *encoded;
        }
    }
    // A bad FTP port does not stop the collection. The error is shown, the field is reset to the
    // last accepted port, and that value is written.
    if (std::optional<int> p = ParseConfigInteger(S(eftpport->text().trimmed()))) {
        ftp_port = *p;
    } else {
        system_.dialogs.Error(this, "Port field must contain numeric value!");
        eftpport->setText(QString::number(ftp_port));
    }

    // The current tab is saved, so moving to another tab alone changes this value.
    b.WriteInteger("General", "Tab", TabbedNotebook1->currentIndex());
    b.WriteBool("FTP", "FTPActive", ComboBox2->currentIndex() == 1);
    b.WriteScrambled("FTP", "Host", S(eftphost->text()));
    b.WriteInteger("FTP", "Port", ftp_port);
    b.WriteScrambled("FTP", "User", S(eftpuser->text()));
    b.WriteScrambled("FTP", "Pass", S(eftppass->text()));
    b.WriteBool("FTP", "Mode", eftpmode->currentIndex() == 1);
    b.WriteScrambled("FTP", "FTPFolder", S(eftpfolder->text()));
    b.WriteBool("FTP", "TLS", CheckBoxFtpTls->isChecked());
    b.WriteString("FTP", "CAFile", S(eftpcafile->text().trimmed()));
    WriteArchivePassword(config_, b, S(EditZipPass->text()));
    // The unchecked box writes "PKWARE"; no third value is produced.
    b.WriteString("ZIP", "Encryption", CheckBoxAes->isChecked() ? "AES256" : "PKWARE");
    b.WriteBool("ZIP", "ArchiveCopies", CheckBoxArchiveCopies->isChecked());
    b.WriteInteger("General", "DelDays", del_days);
    b.WriteInteger("General", "DelLogs", del_logs);
    b.WriteInteger("General", "DelBuffers", del_buffers);
    b.WriteString("General", "ExcludeIPs", S(EditExIP->text()));
    b.WriteBool("General", "Fade", CheckBox4->isChecked());
    b.WriteBool("ZIP", "Active", CheckBox3->isChecked());
    b.WriteBool("General", "PostDelete", CheckBox5->isChecked());
    b.WriteBool("General", "OnTerminate", CheckBox6->isChecked());
    b.WriteInteger("Updater", "TimeOut", timeout);
    b.WriteString("Updater", "Host", S(Edit1->text()));
    b.WriteInteger("Updater", "Port", updater_port);
    b.WriteInteger("Updater", "Passes", SpinEdit1->value());
    b.WriteBool("Updater", "AutoUpdate", CheckBox2->isChecked());
    b.WriteBool("General", "Archive2", SilentModeCheck->isChecked());
    b.WriteTime("General", "Time1", FromQTime(SilentStartTime->time()));
    b.WriteTime("General", "Time2", FromQTime(SilentStopTime->time()));
    b.WriteBool("General", "Guardian", wardlockbox->isChecked());
    b.WriteString("General", "ServerIP", S(ed1->text()));
    b.WriteInteger("General", "ServerPort", port);
    b.WriteScrambled("VNetCopy", "Username", S(net_user));
    b.WriteScrambled("VNetCopy", "Password", S(net_pass));
    b.WriteBool("Mailsender", "Active", ComboBox3->currentIndex() == 1);
    b.WriteString("Mailsender", "Host", S(mhostedit->text()));
    b.WriteInteger("Mailsender", "Port", mail_port);
    b.WriteString("Mailsender", "Username", S(museredit->text()));
    b.WriteBool("Mailsender", "SendOnSuccess", CBSendOnSuccess->isChecked());
    b.WriteScrambled("Mailsender", "Password", S(mpassedit->text()));
    b.WriteString("Mailsender", "TLS", S(ComboBoxMailTls->currentData().toString()));
    b.WriteString("Mailsender", "CAFile", S(mcafileedit->text().trimmed()));
    b.WriteInteger("Mailsender", "ConnectionTimeOut", mail_timeout);
    b.WriteString("Mailsender", "DestinationMail", S(mdestmailedit->text()));
    b.WriteString("Firebird", "Username", S(FbUserEdit->text()));
    b.WriteScrambled("Firebird", "Password", S(FbPassEdit->text()));
    b.WriteString("Firebird", "Server", S(FbServerEdit->text()));
    b.WriteInteger("Datas", "DbCount", DbCount->value());
    // All ten paths are written, including those above DbCount whose edits are disabled.
    for (int k = 0; k < 10; ++k) {
        b.WriteString("Datas", DataPathKey(k + 1), S(db[std::size_t(k)]->text()));
    }
    b.WriteString("Datas", "BackupPath", S(db11->text()));
    b.WriteString("Datas", "ReserveBackupPath", S(db12->text()));
    b.WriteString("Datas", "NETPath", S(net_path));
    b.WriteString("Datas", "NetMap", S(db14->text()));
    b.WriteInteger("General", "ArchiveCount", ArchiveCountSpin->value());
    // client_name holds either the unchanged stored bytes, or the edited text, encoded when the
    // file uses the Windows code page.
    b.WriteString("General", "ClientName", client_name);
    b.WriteInteger("General", "FTPArchiveCount", FTPArchiveCountSpin->value());
    return true;
}

void TForm1::SaveNBInfo() {
    // The NBACKUP keys are written on their own, without the rest of the form. WriteChanged
    // reports any write error; its result is not used here.
    if (ReadOnly()) return;
    WriteChanged(CollectNBSettings());
}

Config::Batch TForm1::CollectNBSettings() const {
    Config::Batch b;
    b.WriteInteger("NBACKUP", "NBActive", CBNBActive->isChecked() ? 1 : 0);
    b.WriteString("NBACKUP", "NBPath", S(EditDestination->text()));
    b.WriteTime("NBACKUP", "RunTime", FromQTime(DTPRunTime->time()));
    b.WriteTime("NBACKUP", "HStart", FromQTime(DTPHStart->time()));
    b.WriteTime("NBACKUP", "HEnd", FromQTime(DTPHEnd->time()));
    b.WriteInteger("NBACKUP", "HInterval",
                   ParseConfigInteger(S(EditHInterval->text().trimmed())).value_or(0));
    return b;
}

void TForm1::ApplyEnablingRules() {
    // Index 1 means active, the same mapping FormCreate uses to load the combo.
    const bool mail = ComboBox3->currentIndex() == 1;
    for (QWidget* w :
         std::initializer_list<QWidget*>{mhostedit, mportedit, museredit, mpassedit,
                                         ComboBoxMailTls, mctedit, mdestmailedit, SpeedButton1}) {
        w->setEnabled(mail);
    }
    // The CA file is enabled only while mail is active and the TLS choice is not the first entry.
    mcafileedit->setEnabled(mail && ComboBoxMailTls->currentIndex() != 0);
    const bool ftp = ComboBox2->currentIndex() == 1;
    for (QWidget* w : std::initializer_list<QWidget*>{eftphost, eftpport, eftpuser, eftppass,
                                                      eftpmode, CheckBoxFtpTls}) {
        w->setEnabled(ftp);
    }
    // The FTP CA file is enabled only while FTP is active and TLS is checked.
    eftpcafile->setEnabled(ftp && CheckBoxFtpTls->isChecked());
    // Only the stop time follows silent mode; the start time stays enabled either way.
    SilentStopTime->setEnabled(SilentModeCheck->isChecked());
    // All four updater fields are enabled only while AutoUpdate (CheckBox2) is checked.
    for (QWidget* w : std::initializer_list<QWidget*>{Edit1, Edit4, SpinEdit1, Edit5}) {
        w->setEnabled(CheckBox2->isChecked());
    }
    // Label76 turns green when the ZIP compressor box is checked and red otherwise, with a tooltip
    // giving the reason.
    if (CheckBox3->isChecked()) {
        Label76->setStyleSheet("color: rgb(0,120,0);");
        Label76->setToolTip("Zip compressor is active. FTP module will work fine.");
    } else {
        Label76->setStyleSheet("color: red;");
        Label76->setToolTip(
            "Zip compressor is NOT active. FTP module can't work regular until Zip compressor "
            "is active.");
    }
    for (int k = 0; k < 10; ++k) {
        // The first DbCount rows are enabled. With DbCount 3, rows 0 to 2 are enabled and rows 3
        // to 9 are disabled, along with their browse buttons.
        const bool used = k < DbCount->value();
        db[std::size_t(k)]->setEnabled(used);
        BrowseButton[std::size_t(k)]->setEnabled(used);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // After a refused save, the field's focus coming back with its window (as the message
    // box closes) is no entering: a refused name would otherwise be refused again at once.
    if (watched == DkcNameEdit && event->type() == QEvent::FocusIn && !loading_) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        const bool window_back =
            reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
        // Each qualifying focus-in saves the whole form, not only the name.
        if (!(window_back && save_refused_)) saveinfo();
    }
    // The event is passed on and not consumed, so the edit still receives its focus normally.
    return QWidget::eventFilter(watched, event);
}

}  // namespace va::console
