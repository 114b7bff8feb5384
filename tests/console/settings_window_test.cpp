// The settings window driven as an administrator drives it: load, edit, save, the rules
// between the controls, the password change and the folder windows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCloseEvent>
#include <QFocusEvent>
#include <QImage>
#include <QTabBar>
#include <QTimer>

#include "common/config_keys.h"
#include "console/folder_dialogs.h"
#include "console/password_dialog.h"
#include "console_support.h"
#include "service/held_settings.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ReadFile;

// A configuration with every key the console shows, as the programs write it.
void WriteFullConfiguration(Config& c) {
    c.WriteString("General", "ServerIP", "203.0.113.7");
    c.WriteInteger("General", "ServerPort", 8080);
    c.WriteBool("General", "OnTerminate", true);
    c.WriteBool("General", "PostDelete", false);
    c.WriteBool("General", "Guardian", false);
    c.WriteBool("General", "Fade", true);
    c.WriteInteger("General", "DelDays", 30);
    c.WriteInteger("General", "DelLogs", 60);
    c.WriteInteger("General", "DelBuffers", 90);
    c.WriteString("General", "ExcludeIPs", "10.0.0.5;10.0.0.6");
    c.WriteInteger("General", "ArchiveCount", 7);
    c.WriteInteger("General", "FTPArchiveCount", 3);
    c.WriteBool("General", "Archive2", true);
    c.WriteTime("General", "Time1", TimeOfDay(2, 30));
    c.WriteTime("General", "Time2", TimeOfDay(14, 15));
    c.WriteInteger("General", "Tab", 3);
    c.WriteInteger("General", "CurrentArchiveNumber", 4);  // not the console's
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "zip-Secret9");
    for (int k = 1; k <= 10; ++k) {
        c.WriteString("Datas", DataPathKey(k),
                      k <= 3 ? "/srv/db/DB" + std::to_string(k) + ".FDB" : "");
    }
    c.WriteInteger("Datas", "DbCount", 3);
    c.WriteString("Datas", "BackupPath", "/var/backups/va");
    c.WriteString("Datas", "ReserveBackupPath", "DISABLED");
    c.WriteString("Datas", "NETPath", "/mnt/share");
    c.WriteString("Datas", "NetMap", "/mnt/mapped");
    c.WriteBool("FTP", "FTPActive", true);
    c.WriteScrambled("FTP", "Host", "ftp.example.org");
    c.WriteInteger("FTP", "Port", 2121);
    c.WriteScrambled("FTP", "User", "uploader");
    c.WriteScrambled("FTP", "Pass", "ftp-Secret1");
    c.WriteBool("FTP", "Mode", true);
    c.WriteScrambled("FTP", "FTPFolder", "clinic");
    c.WriteBool("FTP", "TLS", true);
    c.WriteString("FTP", "CAFile", "/etc/ssl/certs/clinic-ca.pem");
    c.WriteString("ZIP", "Encryption", "AES256");
    c.WriteString("Firebird", "Server", "localhost/3050");
    c.WriteString("Firebird", "Username", "SYSDBA");
    c.WriteScrambled("Firebird", "Password", "fb-Secret2");
    c.WriteBool("Mailsender", "Active", true);
    c.WriteString("Mailsender", "Host", "mail.example.org");
    c.WriteInteger("Mailsender", "Port", 2525);
    c.WriteString("Mailsender", "Username", "mailer");
    c.WriteScrambled("Mailsender", "Password", "mail-Secret3");
    c.WriteInteger("Mailsender", "ConnectionTimeOut", 5000);
    c.WriteString("Mailsender", "DestinationMail", "admin@example.org");
    c.WriteBool("Mailsender", "SendOnSuccess", true);
    c.WriteString("Mailsender", "TLS", "starttls");
    c.WriteString("Mailsender", "CAFile", "/etc/ssl/certs/mail-ca.pem");
    c.WriteString("Updater", "Host", "updates.example.org");
    c.WriteInteger("Updater", "Port", 80);
    c.WriteInteger("Updater", "Passes", 12);
    c.WriteInteger("Updater", "TimeOut", 40);
    c.WriteBool("Updater", "AutoUpdate", true);
    c.WriteScrambled("VNetCopy", "Username", "HOST\\backup");
    c.WriteScrambled("VNetCopy", "Password", "net-Secret4");
    c.WriteInteger("NBACKUP", "NBActive", 1);
    c.WriteString("NBACKUP", "NBPath", "/var/backups/nb");
    c.WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
    c.WriteTime("NBACKUP", "HStart", TimeOfDay(7, 0));
    c.WriteTime("NBACKUP", "HEnd", TimeOfDay(19, 0));
    c.WriteInteger("NBACKUP", "HInterval", 120);
}

bool Close(console::TForm1& w) {
    QCloseEvent event;
    QApplication::sendEvent(&w, &event);
    return event.isAccepted();
}

class SettingsWindow : public ::testing::Test {
  protected:
    test::ConsoleHarness h_;
};

TEST_F(SettingsWindow, AFullConfigurationIsLoadedAndSavedBackUnchanged) {
    WriteFullConfiguration(h_.home.Settings());
    const std::string before = ReadFile(h_.home / "vconfig.ini");
    console::TForm1& w = h_.Open();
    // What the administrator sees.
    EXPECT_EQ(w.TabbedNotebook1->currentIndex(), 3);
    EXPECT_EQ(w.DkcNameEdit->text(), "Clinic One");
    EXPECT_EQ(w.eftphost->text(), "ftp.example.org");
    EXPECT_EQ(w.eftppass->text(), "ftp-Secret1");
    EXPECT_EQ(w.eftpmode->currentText(), "Active");
    EXPECT_EQ(w.ComboBox2->currentText(), "Enabled");
    EXPECT_EQ(w.eftpfolder->toolTip(), "ftp://ftp.example.org/clinic/");
    EXPECT_EQ(w.LabYesNo->text(), "Yes");
    EXPECT_TRUE(w.CheckBoxAes->isChecked());
    EXPECT_TRUE(w.CheckBoxFtpTls->isChecked());
    EXPECT_EQ(w.eftpcafile->text(), "/etc/ssl/certs/clinic-ca.pem");
    EXPECT_TRUE(w.eftpcafile->isEnabled());
    EXPECT_EQ(w.ComboBoxMailTls->currentText(), "STARTTLS");
    EXPECT_EQ(w.mcafileedit->text(), "/etc/ssl/certs/mail-ca.pem");
    EXPECT_TRUE(w.mcafileedit->isEnabled());
    EXPECT_EQ(w.SilentStartTime->time(), QTime(2, 30));
    EXPECT_EQ(w.db13->text(), "/mnt/share");
    EXPECT_EQ(w.net_user, "HOST\\backup");
    EXPECT_EQ(w.FbPassEdit->text(), "fb-Secret2");
    EXPECT_EQ(w.EditHInterval->text(), "120");
    EXPECT_FALSE(w.ReadOnly());
    // Nothing was written by loading; closing writes the same file back.
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), before);
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), before);
    EXPECT_TRUE(h_.dialogs.messages.empty());

    // An edit reaches the file; the page shown is remembered.
    w.TabbedNotebook1->setCurrentIndex(5);
    w.mhostedit->setText("smtp.example.org");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(h_.home.Settings().ReadString("Mailsender", "Host", ""), "smtp.example.org");
    EXPECT_EQ(h_.home.Settings().ReadInteger("General", "Tab", -1), 5);
    EXPECT_EQ(h_.home.Settings().ReadInteger("General", "CurrentArchiveNumber", 0), 4);
}

TEST_F(SettingsWindow, AKeyTheFileLacksShowsWhatTheServiceTakesAndSaysItIsNotSet) {
    // As a fresh installation leaves the file: one database, nothing of timer or mail.
    h_.home.Settings().WriteString("Datas", "DataPath01", "/srv/db/DB1.FDB");
    console::TForm1& w = h_.Open();
    Config c(h_.home / "vconfig.ini");
    HeldSettings service;
    service.Read(c, {"General/Time1", "General/Time2", "General/Archive2", "General/ArchiveCount",
                     "General/FTPArchiveCount", "Datas/BackupPath", "Mailsender/Port",
                     "Mailsender/ConnectionTimeOut", "Firebird/Username", "Updater/Passes",
                     "Updater/AutoUpdate"});
    EXPECT_EQ(w.SilentStartTime->time(), QTime(service.time1.Hour(), service.time1.Minute()));
    EXPECT_EQ(w.SilentStopTime->time(), QTime(service.time2.Hour(), service.time2.Minute()));
    EXPECT_EQ(w.SilentModeCheck->isChecked(), service.archive2);
    EXPECT_EQ(w.ArchiveCountSpin->value(), service.archive_count);
    EXPECT_EQ(w.FTPArchiveCountSpin->value(), service.ftp_archive_count);
    EXPECT_EQ(w.mportedit->text(), QString::number(service.mail_port));
    EXPECT_EQ(w.mportedit->text(), "25");
    EXPECT_EQ(w.mctedit->text(), QString::number(service.connection_timeout_ms));
    EXPECT_EQ(w.FbUserEdit->text().toStdString(), service.firebird_username);
    EXPECT_EQ(w.SpinEdit1->value(), service.update_passes);
    EXPECT_EQ(w.CheckBox2->isChecked(), service.auto_update);
    // No example looks like a value: an empty field says it is not set.
    EXPECT_TRUE(w.db11->text().isEmpty());
    EXPECT_TRUE(w.db11->placeholderText().startsWith("not set"))
        << w.db11->placeholderText().toStdString();
    for (QWidget* shown : std::initializer_list<QWidget*>{w.mportedit, w.SilentStartTime}) {
        EXPECT_TRUE(shown->font().italic());
        EXPECT_TRUE(shown->toolTip().contains("Not set in the settings file: the service takes "))
            << shown->toolTip().toStdString();
    }
    EXPECT_FALSE(w.DkcNameEdit->font().italic());
    // The pages of a fresh installation, for people to look at.
    const std::filesystem::path out = CONSOLE_SCREENS_DIR;
    std::filesystem::create_directories(out);
    for (int page : {1, 3, 5}) {  // Timer, Destinations, Mail
        w.TabbedNotebook1->setCurrentIndex(page);
        QApplication::processEvents();
        const std::filesystem::path file =
            out / ("fresh-" + w.TabbedNotebook1->tabText(page).toStdString() + ".png");
        EXPECT_TRUE(w.grab().toImage().save(QString::fromStdString(file.string()))) << file;
    }

    // Only Timer1 changes: the file gets it, and the service's Timer2 is still what the
    // window showed.
    w.SilentStartTime->setTime(QTime(3, 30));
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(c.ReadString("General", "Time1", ""), "3:30:00");
    EXPECT_FALSE(c.Has("General", "Time2"));
    service.Read(c, {"General/Time1", "General/Time2"});
    EXPECT_EQ(service.time1, TimeOfDay(3, 30));
    EXPECT_EQ(QTime(service.time2.Hour(), service.time2.Minute()), w.SilentStopTime->time());
}

TEST(HeldSettingsDefaults, EveryHeldSettingStartsAsTheKeyTablesDefault) {
    const HeldSettings held;
    EXPECT_EQ(held.archive_count, 1);
    EXPECT_EQ(held.current_archive_number, 1);
    EXPECT_EQ(held.mail_port, 25);
    EXPECT_EQ(held.firebird_username, "SYSDBA");
    EXPECT_EQ(held.zip_encryption, "PKWARE");
    EXPECT_EQ(held.mail_tls, "none");
    EXPECT_EQ(held.mail_ca_file, "");
    EXPECT_EQ(held.stall_limit, std::chrono::minutes(10));
    EXPECT_EQ(held.time1, TimeOfDay());
    EXPECT_FALSE(held.auto_update);
}

TEST_F(SettingsWindow, ARefusedNumberNamesItsFieldAndChangesNothing) {
    WriteFullConfiguration(h_.home.Settings());
    const std::string before = ReadFile(h_.home / "vconfig.ini");
    console::TForm1& w = h_.Open();
    w.TabbedNotebook1->setCurrentIndex(0);
    w.DkcNameEdit->setText("Renamed");
    w.EditDelDays->setText("abc");
    EXPECT_FALSE(Close(w));  // the window stays open
    ASSERT_EQ(h_.dialogs.messages.size(), 1u);
    EXPECT_EQ(h_.dialogs.messages[0],
              "'abc' is not a valid integer value for \"Delete Old Active Transactions older "
              "than:\". Nothing was saved.");
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), before);

    // An empty field is 0; a bad FTP port keeps the last one and the save goes on.
    w.EditDelDays->setText("");
    w.eftpport->setText("x");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(h_.dialogs.messages.back(), "Port field must contain numeric value!");
    EXPECT_EQ(h_.dialogs.messages.size(), 2u);
    Config& c = h_.home.Settings();
    EXPECT_EQ(c.ReadInteger("General", "DelDays", -1), 0);
    EXPECT_EQ(c.ReadInteger("FTP", "Port", -1), 2121);
    EXPECT_EQ(c.ReadString("General", "ClientName", ""), "Renamed");
}

TEST_F(SettingsWindow, TheEnablingRulesFollowTheirControls) {
    h_.home.Settings().WriteInteger("Datas", "DbCount", 3);
    h_.home.Settings().WriteBool("Mailsender", "Active", false);  // without the key: on
    console::TForm1& w = h_.Open();
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(w.db[std::size_t(k)]->isEnabled(), k < 3) << k;
        EXPECT_EQ(w.BrowseButton[std::size_t(k)]->isEnabled(), k < 3) << k;
    }
    // Mail and FTP fields follow their module; eftpfolder stays enabled.
    EXPECT_FALSE(w.mhostedit->isEnabled());
    EXPECT_FALSE(w.SpeedButton1->isEnabled());
    w.ComboBox3->setCurrentIndex(1);
    EXPECT_TRUE(w.mhostedit->isEnabled());
    EXPECT_TRUE(w.SpeedButton1->isEnabled());
    EXPECT_FALSE(w.eftphost->isEnabled());
    EXPECT_TRUE(w.eftpfolder->isEnabled());
    w.ComboBox2->setCurrentIndex(1);
    EXPECT_TRUE(w.eftphost->isEnabled());
    // Timer2 follows "Enabled"; the Update fields follow "AutoUpdate".
    w.SilentModeCheck->setChecked(false);
    EXPECT_FALSE(w.SilentStopTime->isEnabled());
    EXPECT_TRUE(w.SilentStartTime->isEnabled());
    w.CheckBox2->setChecked(false);
    EXPECT_FALSE(w.Edit1->isEnabled());
    // The FTP module's caption warns while the zip compressor is off.
    w.CheckBox3->setChecked(false);
    EXPECT_EQ(w.Label76->toolTip(),
              "Zip compressor is NOT active. FTP module can't work regular until Zip compressor "
              "is active.");
    w.CheckBox3->setChecked(true);
    EXPECT_EQ(w.Label76->toolTip(), "Zip compressor is active. FTP module will work fine.");
    // Clicking a caption switches its destination off.
    QTest::mouseClick(w.Label65, Qt::LeftButton);
    EXPECT_EQ(w.db12->text(), "DISABLED");
    QTest::mouseClick(w.Label68, Qt::LeftButton);
    EXPECT_EQ(w.db14->text(), "DISABLED");
    QTest::mouseClick(w.Label67, Qt::LeftButton);
    EXPECT_EQ(w.db13->text(), "DISABLED");
    EXPECT_EQ(w.net_path, "DISABLED");
    // Entering the workstation name saves all settings.
    w.DkcNameEdit->setText("Clinic Two");
    w.TabbedNotebook1->setCurrentIndex(0);
    w.activateWindow();
    w.ed1->setFocus();
    w.DkcNameEdit->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(h_.home.Settings().ReadString("Datas", "ReserveBackupPath", ""), "DISABLED");
    EXPECT_EQ(h_.home.Settings().ReadString("General", "ClientName", ""), "Clinic Two");
}

TEST_F(SettingsWindow, TheNBackupPageIsWrittenAsItChanges) {
    h_.home.Settings().WriteInteger("NBACKUP", "HInterval", 0);
    h_.home.Settings().WriteTime("NBACKUP", "RunTime", TimeOfDay(3, 15));
    const std::string before = ReadFile(h_.home / "vconfig.ini");
    console::TForm1& w = h_.Open();
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), before);  // loading writes nothing
    w.EditHInterval->setText("9x");
    QTest::qWait(1200);
    EXPECT_EQ(h_.home.Settings().ReadInteger("NBACKUP", "HInterval", -1), 0);
    // Typing is written within a second, once for all its keystrokes.
    for (const char* typed : {"/", "/v", "/va", "/var", "/var/", "/var/n", "/var/nb"}) {
        w.EditDestination->setText(typed);
    }
    EXPECT_EQ(h_.home.Settings().ReadString("NBACKUP", "NBPath", ""), "");
    QTest::qWait(1200);
    EXPECT_EQ(h_.home.Settings().ReadString("NBACKUP", "NBPath", ""), "/var/nb");
    w.CBNBActive->click();
    EXPECT_EQ(h_.home.Settings().ReadInteger("NBACKUP", "NBActive", -1), 1);
    EXPECT_EQ(h_.home.Settings().ReadString("NBACKUP", "RunTime", ""), "3:15:00");
}

TEST_F(SettingsWindow, WithoutTheRightToWriteTheWindowIsReadOnlyAndSaysWhy) {
    WriteFullConfiguration(h_.home.Settings());
    const std::string before = ReadFile(h_.home / "vconfig.ini");
    ::chmod((h_.home / "vconfig.ini").c_str(), 0440);
    console::TForm1& w = h_.Open();
    EXPECT_TRUE(w.ReadOnly());
    EXPECT_TRUE(w.read_only_label->isVisible());
    EXPECT_TRUE(w.read_only_label->text().contains("read-only"));
    EXPECT_FALSE(w.DkcNameEdit->isEnabled());
    EXPECT_TRUE(Close(w));  // closes without a save and without a message
    EXPECT_TRUE(h_.dialogs.messages.empty());
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), before);
}

TEST_F(SettingsWindow, ValuesTheWindowCannotShowAreNeverRewrittenUnlessTheirControlChanged) {
    // What an editor or an older program left: values the window cannot show, comments after
    // numbers, more entries than it has fields, a list longer than a read, LF line ends and
    // no timer section at all.
    const std::string odd =
        "[General]\nClientName=Clinic Odd\nTime1=25:99\nDelDays=30 ; one month\n"
        "ExcludeIPs=" +
        std::string(5279, '1') +
        "\n"
        "[Mailsender]\nPort=25 # smtp\nHost=mail.example.org\n"
        "[Datas]\nDbCount=42\nDataPath01=/srv/db/ONE.FDB\n";
    test::WriteFile(h_.home / "vconfig.ini", odd);
    console::TForm1& w = h_.Open();
    EXPECT_FALSE(w.ReadOnly());
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), odd);  // byte for byte
    EXPECT_TRUE(h_.dialogs.messages.empty());

    // A change writes its own key and nothing else, with the file's own line ends.
    w.DkcNameEdit->setText("Clinic Even");
    EXPECT_TRUE(Close(w));
    std::string expected = odd;
    expected.replace(expected.find("Clinic Odd"), 10, "Clinic Even");
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), expected);
    // The NBackup page writes what changed on it, and no default of the other keys.
    w.CBNBActive->click();
    ASSERT_TRUE(w.CBNBActive->isChecked());
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), expected + "\n[NBACKUP]\nNBActive=1\n");
}

TEST_F(SettingsWindow, TheStrongFormsAreWrittenOnlyWhenTheirBoxesChange) {
    // A word for the encryption the window has no box for stays as it is, and so does a
    // word for the mail's TLS that it has no item for.
    test::WriteFile(h_.home / "vconfig.ini",
                    "[ZIP]\nActive=1\nEncryption=AES\n[FTP]\nFTPActive=1\n[Mailsender]\nTLS=ssl\n");
    console::TForm1& w = h_.Open();
    EXPECT_FALSE(w.CheckBoxAes->isChecked());
    EXPECT_FALSE(w.CheckBoxFtpTls->isChecked());
    EXPECT_FALSE(w.eftpcafile->isEnabled());
    EXPECT_EQ(w.ComboBoxMailTls->currentText(), "none");
    EXPECT_FALSE(w.mcafileedit->isEnabled());
    EXPECT_TRUE(Close(w));
    Config& c = h_.home.Settings();
    EXPECT_EQ(c.ReadString("ZIP", "Encryption", ""), "AES");
    EXPECT_EQ(c.ReadString("FTP", "TLS", "missing"), "missing");
    EXPECT_EQ(c.ReadString("Mailsender", "TLS", ""), "ssl");
    EXPECT_EQ(c.ReadString("Mailsender", "CAFile", "missing"), "missing");

    w.CheckBoxAes->setChecked(true);
    w.CheckBoxFtpTls->setChecked(true);
    EXPECT_TRUE(w.eftpcafile->isEnabled());
    w.eftpcafile->setText(" /etc/ssl/certs/ca.pem ");
    w.ComboBoxMailTls->setCurrentText("TLS");
    EXPECT_TRUE(w.mcafileedit->isEnabled());
    w.mcafileedit->setText(" /etc/ssl/certs/mail-ca.pem ");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(c.ReadString("ZIP", "Encryption", ""), "AES256");
    EXPECT_TRUE(c.ReadBool("FTP", "TLS", false));
    EXPECT_EQ(c.ReadString("FTP", "CAFile", ""), "/etc/ssl/certs/ca.pem");
    EXPECT_EQ(c.ReadString("Mailsender", "TLS", ""), "tls");
    EXPECT_EQ(c.ReadString("Mailsender", "CAFile", ""), "/etc/ssl/certs/mail-ca.pem");
    w.ComboBoxMailTls->setCurrentText("STARTTLS");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(c.ReadString("Mailsender", "TLS", ""), "starttls");
    w.CheckBoxAes->setChecked(false);
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(c.ReadString("ZIP", "Encryption", ""), "PKWARE");
    // The copies are the archive only when the box says so.
    EXPECT_EQ(c.ReadString("ZIP", "ArchiveCopies", "missing"), "missing");
    w.CheckBoxArchiveCopies->setChecked(true);
    EXPECT_TRUE(Close(w));
    EXPECT_TRUE(c.Switch("ZIP", "ArchiveCopies"));
}

TEST_F(SettingsWindow, AFileOfAnotherEncodingOrNoTextIsOnlyShown) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"UTF-16", std::string("\xff\xfe[\0G\0e\0n\0", 10), "is UTF-16 text"},
        {"binary",
         std::string("\x7f"
                     "ELF\0\0\0\x01",
                     8),
         "is not text"},
        // Junk without a NUL byte: control bytes, or 0x98 in a line that is not UTF-8.
        {"binary without NUL bytes",
         "\x7f"
         "ELF\x02\x01\x01\x03\xff\xfe",
         "is not text (byte 0x7f in line 1)"},
        {"junk after settings", "[General]\r\nClientName=Clinic\r\n\x89PNG\x1a\x0b\xc0",
         "is not text (byte 0x1a in line 3)"},
        {"no letter of the code page", "[General]\nClientName=\xca\x98\xeb\n",
         "is not text (byte 0x98 in line 2)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::WriteFile(h_.home / "vconfig.ini", k.bytes);
        console::TForm1& w = h_.Open();
        EXPECT_TRUE(w.ReadOnly());
        EXPECT_TRUE(w.read_only_label->text().contains(k.says))
            << w.read_only_label->text().toStdString();
        EXPECT_TRUE(Close(w));
        EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), k.bytes);
    }
}

TEST_F(SettingsWindow, AWindows1251NameShowsItsLettersAndTheFileStaysWindows1251) {
    // "Клиника Едно" as the consoles of the first installations wrote it.
    const std::string windows1251 =
        "[General]\r\nClientName=\xca\xeb\xe8\xed\xe8\xea\xe0 \xc5\xe4\xed\xee\r\n"
        "ServerIP=203.0.113.7\r\n";
    test::WriteFile(h_.home / "vconfig.ini", windows1251);
    console::TForm1& w = h_.Open();
    EXPECT_FALSE(w.ReadOnly()) << w.read_only_label->text().toStdString();
    EXPECT_EQ(w.DkcNameEdit->text(), QString::fromUtf8("Клиника Едно"));
    EXPECT_EQ(w.workstation, QString::fromUtf8("Клиника Едно"));
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), windows1251);  // unchanged, byte for byte

    // A new name goes into the file in the file's own code page.
    w.DkcNameEdit->setText(QString::fromUtf8("Клиника Две"));
    EXPECT_TRUE(Close(w));
    std::string renamed = windows1251;
    renamed.replace(renamed.find("\xca"), 12, "\xca\xeb\xe8\xed\xe8\xea\xe0 \xc4\xe2\xe5");
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), renamed);
    EXPECT_TRUE(h_.dialogs.messages.empty());

    // A name the code page cannot hold is refused by name, and nothing is written.
    w.DkcNameEdit->setText(QString::fromUtf8("Клиника ☘"));
    EXPECT_FALSE(Close(w));
    ASSERT_EQ(h_.dialogs.errors.size(), 1u);
    EXPECT_EQ(h_.dialogs.errors[0],
              "The workstation name 'Клиника ☘' has characters that the settings file's code "
              "page (Windows-1251) cannot hold. Nothing was saved.");
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), renamed);
    // The field's focus coming back as the box closes asks nothing again.
    QFocusEvent back(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QApplication::sendEvent(w.DkcNameEdit, &back);
    EXPECT_EQ(h_.dialogs.errors.size(), 1u);

    // A UTF-8 file stays UTF-8, whatever the name.
    test::WriteFile(h_.home / "vconfig.ini", "[General]\nClientName=Clinic One\n");
    console::TForm1& utf8 = h_.Open();
    utf8.DkcNameEdit->setText(QString::fromUtf8("Клиника ☘"));
    EXPECT_TRUE(Close(utf8));
    EXPECT_EQ(ReadFile(h_.home / "vconfig.ini"), "[General]\nClientName=Клиника ☘\n");
}

TEST_F(SettingsWindow, ASaveThatCannotBeWrittenSaysWhyNeverCrashesAndMayBeLeft) {
    console::TForm1& w = h_.Open();
    ASSERT_FALSE(w.ReadOnly());
    // The settings file becomes a folder while the window is open.
    std::filesystem::remove(h_.home / "vconfig.ini");
    std::filesystem::create_directory(h_.home / "vconfig.ini");
    for (QPushButton* button : {w.SpeedButton2, w.SpeedButton3, w.SpeedButton9}) {
        h_.dialogs.messages.clear();
        button->click();  // each writes a flag: a message with its reason, never an abort
        ASSERT_EQ(h_.dialogs.messages.size(), 1u) << button->text().toStdString();
        EXPECT_TRUE(h_.dialogs.messages[0].starts_with("Unable to write to " +
                                                       (h_.home / "vconfig.ini").string() + ": "))
            << h_.dialogs.messages[0];
    }
    EXPECT_TRUE(h_.services.Calls().empty());  // no stop without StopVA recorded

    w.DkcNameEdit->setText("Clinic Two");
    h_.dialogs.confirm = false;
    EXPECT_FALSE(Close(w));  // kept open when the changes are not to be discarded
    ASSERT_EQ(h_.dialogs.questions.size(), 1u);
    EXPECT_NE(h_.dialogs.questions[0].find("discard the changes"), std::string::npos);
    h_.dialogs.confirm = true;
    EXPECT_TRUE(Close(w));
}

TEST_F(SettingsWindow, EachReasonForReadOnlyIsSaidAndWhatIsOffIsOff) {
    // Marked read-only: root may not write it either, and is not told to become root.
    WriteFullConfiguration(h_.home.Settings());
    ::chmod((h_.home / "vconfig.ini").c_str(), 0444);
    console::TForm1& w = h_.Open();
    EXPECT_TRUE(w.ReadOnly());
    const std::string line = w.read_only_label->text().toStdString();
    EXPECT_NE(line.find("is marked read-only"), std::string::npos) << line;
    EXPECT_NE(line.find("Off: the VelaArchive Start and Stop buttons, Update! and the Wardlock "
                        "watchdog"),
              std::string::npos)
        << line;
    for (QPushButton* button : {w.SpeedButton2, w.SpeedButton3, w.SpeedButton9}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
    EXPECT_TRUE(w.TabbedNotebook1->isVisible());  // its settings are shown, read-only
    EXPECT_EQ(w.DkcNameEdit->text(), "Clinic One");
    EXPECT_TRUE(Close(w));

    // No installation folder: nothing is shown as if it were the installation's settings.
    std::filesystem::remove_all(h_.home.Home());
    console::TForm1& missing = h_.Open();
    EXPECT_TRUE(missing.ReadOnly());
    EXPECT_NE(missing.read_only_label->text().toStdString().find("does not exist"),
              std::string::npos);
    EXPECT_FALSE(missing.TabbedNotebook1->isVisible());
    EXPECT_TRUE(Close(missing));
    EXPECT_FALSE(std::filesystem::exists(h_.home.Home()));
    std::filesystem::create_directories(h_.home.Home());  // for the harness to clean up
}

TEST_F(SettingsWindow, ThePasswordChangeChecksTheOldPasswordAndTheRepeat) {
    h_.home.Settings().WriteScrambled("ZIP", "Pass", "old-Pw");
    console::TForm1& w = h_.Open();
    console::TFormEnterPass& d = *w.FormEnterPass();
    struct Case {
        const char* what;
        QString old_pw, new_pw, verify;
        bool accepted;
        std::string message;
        QString zip_after, yes_no;
        bool old_archives_note;  // archives made before keep the old password: said from then on
    } cases[] = {
        {"wrong old", "nope", "a", "a", false, "Old password wrong!", "old-Pw", "Yes", false},
        {"no repeat", "old-Pw", "a", "b", false, "New password must match in both fields!",
         "old-Pw", "Yes", false},
        {"changed", "old-Pw", "new-Pw", "new-Pw", true, "Password changed successfully.", "new-Pw",
         "Yes", true},
        {"emptied", "new-Pw", "", "", true, "Password changed successfully.", "", "No", true},
        {"none set: old left empty", "", "x", "x", true, "Password changed successfully.", "x",
         "Yes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h_.dialogs.messages.clear();
        QTimer::singleShot(0, [&] {
            d.EditOld->setText(c.old_pw);
            d.EditNew->setText(c.new_pw);
            d.EditVerify->setText(c.verify);
            QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
            if (d.isVisible()) QTest::mouseClick(d.BitBtn2, Qt::LeftButton);  // then Cancel
        });
        w.BitBtnEnterPassClick();
        ASSERT_FALSE(h_.dialogs.messages.empty());
        EXPECT_EQ(h_.dialogs.messages.front(), c.message);
        EXPECT_EQ(w.EditZipPass->text(), c.zip_after);
        EXPECT_EQ(w.LabYesNo->text(), c.yes_no);
        EXPECT_EQ(!w.LabelOldArchives->isHidden(), c.old_archives_note);
    }
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(h_.home.Settings().ReadScrambled("ZIP", "Pass", "?"), "x");
    // The change is counted, so that the records tell the archives of the old password.
    EXPECT_GE(h_.home.Settings().Integer("ZIP", "PassGeneration"), 2);
}

TEST_F(SettingsWindow, TheFolderAndShareWindowsFillTheirFieldsAndCredentials) {
    test::TempDir folder;
    console::TForm1& w = h_.Open();
    // Network mapped: only db14 changes, on OK.
    const QString before12 = w.db12->text();
    w.OpenFolderWindow(4);
    EXPECT_FALSE(w.isEnabled());
    console::TForm3& f3 = *w.Form3();
    f3.ShellTreeView1->Select(QString::fromStdString(folder.Path().string()));
    QTest::mouseClick(f3.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(w.db14->text().toStdString(), folder.Path().string());
    EXPECT_EQ(w.db12->text(), before12);
    EXPECT_TRUE(w.isEnabled());
    EXPECT_EQ(w.FolderTarget, 0);

    // The share window: OK takes the folder and writes the credentials at once.
    w.SpeedButton4Click();
    console::TForm4& f4 = *w.Form4();
    f4.ShellTreeView1->Select(QString::fromStdString(folder.Path().string()));
    f4.Edit2->setText("HOST\\user");
    f4.Edit3->setText("share-Pw");
    QTest::mouseClick(f4.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(w.db13->text().toStdString(), folder.Path().string());
    EXPECT_EQ(h_.home.Settings().ReadScrambled("VNetCopy", "Username", ""), "HOST\\user");
    EXPECT_EQ(h_.home.Settings().ReadScrambled("VNetCopy", "Password", ""), "share-Pw");
    EXPECT_TRUE(w.isEnabled());

    // A database path from its file dialog; a cancelled dialog changes nothing.
    h_.dialogs.open_answer = "/srv/db/PICKED.FDB";
    w.BrowseButtonClick(1);
    EXPECT_EQ(w.db[0]->text(), "/srv/db/PICKED.FDB");
    h_.dialogs.open_answer = "";
    w.BrowseButtonClick(1);
    EXPECT_EQ(w.db[0]->text(), "/srv/db/PICKED.FDB");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(h_.home.Settings().ReadString("Datas", "NETPath", ""), folder.Path().string());
}

TEST_F(SettingsWindow, TheFolderWindowsNeverTakeAFolderNobodyPicked) {
    test::TempDir folder, other;
    const QString picked = QString::fromStdString(folder.Path().string());
    Config& c = h_.home.Settings();
    c.WriteString("Datas", "BackupPath", folder.Path().string());
    c.WriteString("Datas", "NETPath", "/mnt/share-not-mounted-here");
    c.WriteScrambled("VNetCopy", "Password", "old-Pw");
    console::TForm1& w = h_.Open();
    console::TForm3& f3 = *w.Form3();

    // OK without a click keeps the field's folder: the window opens on it.
    w.OpenFolderWindow(1);
    EXPECT_EQ(f3.Edit1->text(), picked);
    QTest::mouseClick(f3.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(w.db11->text(), picked);
    // Cancel and the title bar's close leave the field as it was, whatever was clicked.
    for (bool title_bar : {false, true}) {
        w.OpenFolderWindow(1);
        f3.ShellTreeView1->Select(QString::fromStdString(other.Path().string()));
        if (title_bar) {
            f3.close();
        } else {
            QTest::mouseClick(f3.CancelButton, Qt::LeftButton);
        }
        EXPECT_EQ(w.db11->text(), picked);
        EXPECT_TRUE(w.isEnabled());
    }
    // An empty field and no click: the empty path, never the tree's first folder.
    w.db14->setText("");
    w.OpenFolderWindow(4);
    QTest::mouseClick(f3.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(w.db14->text(), "");

    // The share window: retyping only the password keeps a share this machine cannot show.
    console::TForm4& f4 = *w.Form4();
    w.SpeedButton4Click();
    f4.Edit3->setText("new-Pw");
    QTest::mouseClick(f4.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(w.db13->text(), "/mnt/share-not-mounted-here");
    EXPECT_EQ(c.ReadScrambled("VNetCopy", "Password", ""), "new-Pw");
    // Cancel takes neither a clicked folder nor the credentials typed.
    w.SpeedButton4Click();
    f4.ShellTreeView1->Select(QString::fromStdString(other.Path().string()));
    f4.Edit3->setText("typed-Pw");
    f4.close();
    EXPECT_EQ(w.db13->text(), "/mnt/share-not-mounted-here");
    EXPECT_EQ(c.ReadScrambled("VNetCopy", "Password", ""), "new-Pw");
    EXPECT_TRUE(Close(w));
    EXPECT_EQ(c.ReadString("Datas", "NETPath", ""), "/mnt/share-not-mounted-here");
    EXPECT_EQ(c.ReadString("Datas", "BackupPath", ""), folder.Path().string());
}

TEST_F(SettingsWindow, EveryPageAndDialogIsDrawnForPeopleToLookAt) {
    WriteFullConfiguration(h_.home.Settings());
    console::TForm1& w = h_.Open();
    h_.processes = {{10, "/usr/sbin/firebird"}};
    w.Timer1Timer();  // the status column as the administrator sees it
    const std::filesystem::path out = CONSOLE_SCREENS_DIR;
    std::filesystem::create_directories(out);
    auto save = [&](QWidget* widget, const std::string& name) {
        widget->show();
        QApplication::processEvents();
        const QImage image = widget->grab().toImage();
        const std::filesystem::path file = out / (name + ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()))) << name;
        EXPECT_GT(std::filesystem::file_size(file), 1000u) << name;
        EXPECT_GT(image.width(), 200) << name;
    };
    // Nothing is cut off: every tab is in sight and every page fits its notebook.
    QTabBar* tabs = w.TabbedNotebook1->tabBar();
    EXPECT_LE(tabs->tabRect(tabs->count() - 1).right(), tabs->width());
    for (int page = 0; page < w.TabbedNotebook1->count(); ++page) {
        w.TabbedNotebook1->setCurrentIndex(page);
        QWidget* shown = w.TabbedNotebook1->currentWidget();
        EXPECT_LE(shown->minimumSizeHint().width(), shown->width()) << page;
        EXPECT_LE(shown->minimumSizeHint().height(), shown->height()) << page;
        char name[32];
        std::snprintf(name, sizeof name, "%d-", page + 1);
        save(&w, name + w.TabbedNotebook1->tabText(page).toStdString());
    }
    save(w.Form3(), "dialog-select-folder");
    w.Form3()->hide();
    save(w.Form4(), "dialog-lan-backup-setup");
    w.Form4()->hide();
    save(w.FormEnterPass(), "dialog-change-password");
    w.FormEnterPass()->hide();
    w.setEnabled(true);
    EXPECT_TRUE(Close(w));

    // The read-only window, with the line that says why and what is off.
    ::chmod((h_.home / "vconfig.ini").c_str(), 0444);
    console::TForm1& read_only = h_.Open();
    save(&read_only, "read-only-window");
}

}  // namespace
}  // namespace va
