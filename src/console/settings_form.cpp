// The window itself: its pages and controls, the status column and the wiring of the
// controls to their handlers.
#include "console/settings_form.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include "console/folder_dialogs.h"
#include "console/password_dialog.h"
#include "console/widgets.h"

namespace va::console {

namespace {

// The same version text goes into the window title and into the General page's footer label.
constexpr const char* kVersion = "2.06";

// Returns an unparented line edit; whichever layout it is added to gives it its owner. The
// placeholder shows only while the text is empty, which is where the pages put their "not set"
// hints.
QLineEdit* Field(const QString& placeholder = {}) {
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    return edit;
}

// The range limits both typed values and arrow steps. For example, Spin(1, 10) for the database
// count keeps it from 1 to 10, one value for each of the ten database rows.
QSpinBox* Spin(int min, int max) {
    auto* spin = new QSpinBox;
    spin->setRange(min, max);
    return spin;
}

// "HH:mm" shows a 24-hour time with no seconds, so each picker edits to the minute.
QTimeEdit* TimePicker() {
    auto* picker = new QTimeEdit;
    picker->setDisplayFormat("HH:mm");
    return picker;
}

// A caption that acts when clicked.
QPushButton* CaptionButton(const QString& text) {
    // The button is flat, left-aligned and has no padding, so it lines up like the plain QLabel
    // captions in column 0 of the grids but still emits clicked.
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setStyleSheet("text-align: left; padding: 0px;");
    return button;
}

}  // namespace

// The header declares clock_ before console_log_, so the clock is already built when the log takes
// a reference to it. config_ is opened on the settings file's path before any page exists.
TForm1::TForm1(const Paths& paths, ConsoleSystem system)
    : paths_(paths),
      system_(system),
      config_(paths.ConfigFile()),
      console_log_(paths.ConsoleLog(), clock_) {
    setWindowTitle(QString("VSetup ") + kVersion);
    // The fallback is set before the pages are built and the settings are loaded, so it is already
    // in place for any log writes that FormCreate makes.
    console_log_.SetFallback(LogFile::ToStandardError);
    // The pages must exist before the sub-windows and Connect. Connect dereferences every control
    // pointer that BuildPages assigns.
    BuildPages();
    // Each sub-window takes a reference to this window. They are created after the pages, so they
    // can reach its controls.
    form4_ = std::make_unique<TForm4>(*this);
    form3_ = std::make_unique<TForm3>(*this);
    enter_pass_ = std::make_unique<TFormEnterPass>(*this);
    Connect();
    // Timer1 is the monitor tick: every 500 ms it calls Timer1Timer. It is parented to the window,
    // so Qt deletes it with the window.
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    // Settings are loaded before the first tick. The deferred-save lambdas in Connect check
    // loading_, so the control changes that loading makes do not start a save.
    FormCreate();
    Timer1->start();
}

// Timer1 is stopped so that no tick runs during teardown. A std::thread that is destroyed while
// still joinable ends the program, so the worker is joined if a service call is still running.
TForm1::~TForm1() {
    Timer1->stop();
    if (worker_.joinable()) worker_.join();
}

// The read-only banner goes on top. Below it is a row that holds the tab notebook and a status
// column of fixed width.
void TForm1::BuildPages() {
    auto* outer = new QVBoxLayout(this);
    // The banner starts hidden and is empty. It takes space only when it is shown.
    read_only_label = new QLabel;
    read_only_label->setWordWrap(true);
    read_only_label->setStyleSheet("color: rgb(160,0,0); font-weight: bold;");
    read_only_label->hide();
    outer->addWidget(read_only_label);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    TabbedNotebook1 = new QTabWidget;
    TabbedNotebook1->addTab(GeneralPage(), "General");
    TabbedNotebook1->addTab(TimerPage(), "Timer");
    TabbedNotebook1->addTab(DatabasesPage(), "Databases");
    TabbedNotebook1->addTab(DestinationsPage(), "Destinations");
    TabbedNotebook1->addTab(FirebirdPage(), "Firebird");
    TabbedNotebook1->addTab(MailPage(), "Mail");
    TabbedNotebook1->addTab(UpdatePage(), "Update");
    TabbedNotebook1->addTab(NBackupPage(), "NBackup");
    // Every page's tab stays in sight, whatever the status column shows.
    TabbedNotebook1->setUsesScrollButtons(false);
    // Stretch factor 1 gives the notebook all extra width. The status column stays at 200 pixels.
    row->addWidget(TabbedNotebook1, 1);
    QWidget* status = StatusColumn();
    status->setFixedWidth(200);
    row->addWidget(status);
    // The window is fixed at its size hint, but never smaller than 820x560. For example, a hint of
    // 760x600 gives 820x600. The user cannot resize it.
    setFixedSize(sizeHint().expandedTo(QSize(820, 560)));
}

QWidget* TForm1::GeneralPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("General preferences"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    // Each addRow both places the control and stores it in its member pointer, so the page and the
    // member cannot drift apart.
    form->addRow("Workstation name", DkcNameEdit = Field("not set"));
    form->addRow("Outer IP (or domain)", ed1 = Field());
    form->addRow("Port", ed2 = Field("not set: 0"));
    auto* boxes = new QGridLayout;
    // The options sit in a two-column grid, filled row by row. The fifth box sits alone in the
    // third row.
    boxes->addWidget(CheckBox6 = new QCheckBox("OnTerminate mailsend"), 0, 0);
    boxes->addWidget(CheckBox5 = new QCheckBox("Leave .ZIPs only"), 0, 1);
    boxes->addWidget(wardlockbox = new QCheckBox("Use Wardlock"), 1, 0);
    boxes->addWidget(CheckBox3 = new QCheckBox("Zip compressor"), 1, 1);
    boxes->addWidget(CheckBox4 = new QCheckBox("Visual fade fx"), 2, 0);
    CheckBox3->setToolTip("FTP module will NOT run if ZIP COMPRESSOR is not checked!");
    v->addLayout(boxes);
    auto* zip = new QHBoxLayout;
    auto* zip_label = new QLabel("Zip Password:");
    zip_label->setToolTip("FTP module will NOT run if ZIP COMPRESSOR is not checked!");
    zip->addWidget(zip_label);
    // "No" is only the starting text of the password indicator.
    zip->addWidget(LabYesNo = new QLabel("No"));
    zip->addWidget(BitBtnEnterPass = new QPushButton("Change..."));
    zip->addWidget(CheckBoxAes = new QCheckBox("AES-256 encryption"));
    CheckBoxAes->setToolTip(
        "Encrypt archives with AES-256 instead of the traditional zip encryption, which a few "
        "known bytes break. The receiving side needs an archiver that reads AES zip archives.");
    zip->addStretch();
    zip->addWidget(new QLabel("Wardlock:"));
    zip->addWidget(statlab = new QLabel("OK"));
    // The page owns this field, but it is in no layout and is hidden, so it never appears or takes
    // space.
    EditZipPass = new QLineEdit(page);
    EditZipPass->hide();
    v->addLayout(zip);
    v->addWidget(CheckBoxArchiveCopies = new QCheckBox("Copies are the archive"));
    CheckBoxArchiveCopies->setToolTip(
        "Send the encrypted archive, not the plain backup, to the reserve, network and mapped "
        "copies. A run whose archive fails then copies nothing.");
    // The notice wraps to the page width and starts hidden.
    v->addWidget(LabelOldArchives = new QLabel(
                     "Archives made before the change stay locked with the old password: keep "
                     "it. RESTORE takes it with --password-file FILE."));
    LabelOldArchives->setWordWrap(true);
    LabelOldArchives->hide();
    // Each purge field is free text. The placeholders say that an empty field means 0 and no
    // purge.
    auto* purge = new QFormLayout;
    purge->addRow("Delete Old Active Transactions older than: (days)",
                  EditDelDays = Field("not set: 0, no purge"));
    purge->addRow("Delete Logs(log,logs) older than: (days)",
                  EditDelLogs = Field("not set: 0, no purge"));
    purge->addRow("Delete Buffer(bufer,masterbufer) older than: (days)",
                  EditDelBuffers = Field("not set: 0, no purge"));
    purge->addRow("Exclude IPs:", EditExIP = Field());
    v->addLayout(purge);
    v->addStretch();
    v->addWidget(Label106 =
                     new QLabel(QString("Velacorp VelaArchive settings, version ") + kVersion));
    return page;
}

QWidget* TForm1::TimerPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Timers settings"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    // The local count cannot go below 1. The FTP count can be 0, which shows the special text
    // below.
    form->addRow("Backups", ArchiveCountSpin = Spin(1, 999999));
    form->addRow("FTP Backups:", FTPArchiveCountSpin = Spin(0, 999999));
    // 0 keeps the local names on the server, so it holds as many as "Backups".
    FTPArchiveCountSpin->setSpecialValueText("0: as many as Backups");
    form->addRow("Timer1", SilentStartTime = TimePicker());
    form->addRow("Timer2", SilentStopTime = TimePicker());
    // An empty label puts the check box under the two time pickers, in the field column.
    form->addRow("", SilentModeCheck = new QCheckBox("Enabled"));
    v->addStretch();
    return page;
}

// The array slot k (0 to 9) holds the row captioned "Db k+1". Connect passes k+1 to
// BrowseButtonClick, so the third row is db[2], captioned "Db 3", and its button calls
// BrowseButtonClick(3).
QWidget* TForm1::DatabasesPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Database sources"));
    auto* grid = new QGridLayout;
    v->addLayout(grid);
    for (int k = 0; k < 10; ++k) {
        grid->addWidget(new QLabel(QString("Db %1").arg(k + 1)), k, 0);
        grid->addWidget(db[std::size_t(k)] = Field("not set"), k, 1);
        grid->addWidget(BrowseButton[std::size_t(k)] = new QPushButton("Browse..."), k, 2);
    }
    auto* count = new QFormLayout;
    count->addRow("Databases count", DbCount = Spin(1, 10));
    // The spin box stays editable so its arrows work. Its internal line edit is made read-only, so
    // the count can change only one step at a time and always stays within 1 to 10.
    DbCount->setReadOnly(false);
    DbCount->findChild<QLineEdit*>()->setReadOnly(true);  // arrows only
    v->addLayout(count);
    v->addStretch();
    return page;
}

// The row order (primary, secondary, network sharing, network mapped) matches the OpenFolderWindow
// targets 1, 2 and 4 that Connect gives the Browse buttons. The network row has a Setup button
// instead.
QWidget* TForm1::DestinationsPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Local & LAN backup destinations"));
    auto* grid = new QGridLayout;
    v->addLayout(grid);
    grid->addWidget(new QLabel("Primary"), 0, 0);
    grid->addWidget(db11 = Field("not set: no backup can be made"), 0, 1);
    grid->addWidget(SpeedButton22 = new QPushButton("Browse"), 0, 2);
    // The captions of the secondary, network and mapped rows are buttons. In Connect, clicking one
    // writes "DISABLED" into its field.
    grid->addWidget(Label65 = CaptionButton("Secondary"), 1, 0);
    grid->addWidget(db12 = Field("not set: no reserve copy"), 1, 1);
    grid->addWidget(SpeedButton23 = new QPushButton("Browse"), 1, 2);
    grid->addWidget(Label67 = CaptionButton("Network sharing"), 2, 0);
    grid->addWidget(db13 = Field(), 2, 1);
    // The network field cannot be typed in. Its text comes from net_path, which the Setup button
    // and the caption set.
    db13->setReadOnly(true);
    grid->addWidget(SpeedButton4 = new QPushButton("&Setup"), 2, 2);
    grid->addWidget(Label68 = CaptionButton("Network mapped"), 3, 0);
    grid->addWidget(db14 = Field("not set: no mapped copy"), 3, 1);
    grid->addWidget(SpeedButton25 = new QPushButton("Browse"), 3, 2);
    v->addWidget(BoldLabel("FTP destination"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    // Index 0 is "Disabled" and index 1 is "Enabled". Connect reapplies the enabling rules on each
    // change.
    ComboBox2 = new QComboBox;
    ComboBox2->addItems({"Disabled", "Enabled"});
    form->addRow(Label76 = new QLabel("FTP module"), ComboBox2);
    form->addRow("Host", eftphost = Field("not set"));
    form->addRow("Port", eftpport = Field("not set: 21"));
    form->addRow("User", eftpuser = Field());
    form->addRow("Password", eftppass = Field());
    eftppass->setEchoMode(QLineEdit::Password);
    form->addRow("Folder root", eftpfolder = Field("not set: the login folder"));
    // "Passive" is index 0, so a new combo starts in passive mode.
    eftpmode = new QComboBox;
    eftpmode->addItems({"Passive", "Active"});
    form->addRow("Mode", eftpmode);
    form->addRow("", CheckBoxFtpTls = new QCheckBox("Use TLS (FTPS)"));
    CheckBoxFtpTls->setToolTip(
        "Explicit TLS for the login and every transfer; the upload fails rather than go in clear "
        "text.");
    form->addRow("CA file", eftpcafile = Field("not set: the system's certificates"));
    eftpcafile->setToolTip(
        "The certificates that the FTP server's certificate is checked "
        "against; empty for the system's store.");
    v->addStretch();
    return page;
}

QWidget* TForm1::FirebirdPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Firebird settings"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    form->addRow("Server", FbServerEdit = Field("not set: the local server"));
    form->addRow("User", FbUserEdit = Field("not set: SYSDBA"));
    form->addRow("Password", FbPassEdit = Field());
    FbPassEdit->setEchoMode(QLineEdit::Password);
    v->addStretch();
    return page;
}

QWidget* TForm1::MailPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Mailsender settings"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    ComboBox3 = new QComboBox;
    ComboBox3->addItems({"Disabled", "Enabled"});
    form->addRow("Mailsender module", ComboBox3);
    form->addRow("SMTP host", mhostedit = Field("not set"));
    form->addRow("Port", mportedit = Field("not set: 25"));
    form->addRow("Username", museredit = Field());
    form->addRow("Password", mpassedit = Field());
    mpassedit->setEchoMode(QLineEdit::Password);
    ComboBoxMailTls = new QComboBox;
    // The displayed text and the item data differ only in case for two of the three items. Code
    // that reads the setting should use the item data, not the text.
    ComboBoxMailTls->addItem("none", "none");
    ComboBoxMailTls->addItem("STARTTLS", "starttls");
    ComboBoxMailTls->addItem("TLS", "tls");
    form->addRow("TLS", ComboBoxMailTls);
    ComboBoxMailTls->setToolTip(
        "none: the login and the reports in clear text. STARTTLS: TLS required before the "
        "login (port 587, as most relays want). TLS: TLS from the first byte (port 465). A "
        "mail fails rather than go in clear text.");
    form->addRow("CA file", mcafileedit = Field("not set: the system's certificates"));
    mcafileedit->setToolTip(
        "The certificates that the mail server's certificate is checked against; empty for "
        "the system's store.");
    // The timeout is free text. Its placeholder reads "not set: 0".
    form->addRow("Connection timeout", mctedit = Field("not set: 0"));
    form->addRow("Destination e-mail", mdestmailedit = Field("not set"));
    v->addWidget(CBSendOnSuccess = new QCheckBox("Send e-mail on success backup procedure"));
    v->addWidget(SpeedButton1 = new QPushButton("&Test connection"));
    v->addStretch();
    return page;
}

QWidget* TForm1::UpdatePage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(BoldLabel("Updates settings"));
    auto* form = new QFormLayout;
    v->addLayout(form);
    form->addRow("Host", Edit1 = Field("not set"));
    form->addRow("Port", Edit4 = Field("not set: 0"));
    // The pass count runs from 0 to 999999. The label below gives the length of one pass.
    form->addRow("Passes", SpinEdit1 = Spin(0, 999999));
    form->addRow("Connection timeout", Edit5 = Field("not set: 0"));
    v->addWidget(new QLabel("1 pass = 31seconds (1 rountine cycle in VelaArchive)"));
    v->addStretch();
    auto* support = new QLabel(
        "Support: Velacorp support team, Monday to Friday 9:00 to 18:00,\n"
        "tel. 02/4470963.");
    support->setWordWrap(true);
    v->addWidget(support);
    return page;
}

// The activity check box sits above a group that holds the destination, the run time and the
// hourly window. Below the group are the base-backup row and the restore row, each with two labels
// for results.
QWidget* TForm1::NBackupPage() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    CBNBActive = new QCheckBox("Active");
    // Red bold text sets the activity box apart from the ordinary check boxes on the other pages.
    CBNBActive->setStyleSheet("color: red; font-weight: bold;");
    v->addWidget(CBNBActive);
    auto* settings = new QGroupBox;
    auto* form = new QFormLayout(settings);
    form->addRow("Destination path:", EditDestination = Field());
    form->addRow("Run time:", DTPRunTime = TimePicker());
    auto* hourly = new QHBoxLayout;
    hourly->addWidget(new QLabel("Hourly archive from"));
    hourly->addWidget(DTPHStart = TimePicker());
    hourly->addWidget(new QLabel("to"));
    hourly->addWidget(DTPHEnd = TimePicker());
    hourly->addWidget(new QLabel("on every"));
    hourly->addWidget(EditHInterval = Field());
    EditHInterval->setMaximumWidth(60);
    hourly->addWidget(new QLabel("minutes"));
    // addRow with a single layout spans both form columns, so the hourly line uses the full width.
    form->addRow(hourly);
    v->addWidget(settings);
    auto* create = new QHBoxLayout;
    create->addWidget(BitBtnCreateBaseBackups = new QPushButton("Create base backup files"));
    // Both labels start empty. The base-backup handler is the only code wired to this row's
    // button.
    create->addWidget(LabCreate = new QLabel);
    create->addWidget(LabSize = new QLabel);
    create->addStretch();
    v->addLayout(create);
    auto* restore = new QFormLayout;
    auto* backup_row = new QHBoxLayout;
    backup_row->addWidget(EditBackup = Field());
    backup_row->addWidget(BitBtnGetBackupFile = new QPushButton("..."));
    restore->addRow("Backup file:", backup_row);
    auto* gdb_row = new QHBoxLayout;
    gdb_row->addWidget(EditRest = Field());
    gdb_row->addWidget(BitBtnGetGDBFile = new QPushButton("..."));
    restore->addRow("GDB file:", gdb_row);
    v->addLayout(restore);
    auto* run = new QHBoxLayout;
    run->addWidget(BitBtnRestore = new QPushButton("Restore from backup"));
    run->addWidget(LabRestore = new QLabel);
    run->addWidget(LabSizeRestore = new QLabel);
    run->addStretch();
    v->addLayout(run);
    MakeBold(BitBtnCreateBaseBackups);
    MakeBold(BitBtnRestore);
    v->addStretch();
    return page;
}

// Both status values start as "Wait..." in blue bold. Under them are the five service buttons, the
// update option and a wrapped message label.
QWidget* TForm1::StatusColumn() {
    auto* column = new QGroupBox;
    auto* v = new QVBoxLayout(column);
    v->addWidget(BoldLabel("Status"));
    auto* form = new QFormLayout;
    form->addRow("Firebird:", vstatuslabel = new QLabel("Wait..."));
    form->addRow("VelaArchive:", vservstatuslabel = new QLabel("Wait..."));
    for (QLabel* l : {vstatuslabel, vservstatuslabel}) {
        l->setStyleSheet("color: blue; font-weight: bold;");
    }
    v->addLayout(form);
    v->addWidget(SpeedButton2 = new QPushButton("Start VA Service"));
    v->addWidget(SpeedButton3 = new QPushButton("S&top VA Service"));
    v->addWidget(SpeedButton7 = new QPushButton("Start FB Service"));
    v->addWidget(SpeedButton8 = new QPushButton("Stop FB Service"));
    v->addWidget(SpeedButton9 = new QPushButton("Update!"));
    SpeedButton2->setToolTip("Start VelaArchive Service manually");
    SpeedButton3->setToolTip("Stop VelaArchive Service manually");
    SpeedButton7->setToolTip("Start FIREBIRD Service manually");
    SpeedButton8->setToolTip("Stop FIREBIRD Service manually");
    // The four service buttons change only their pressed colour. The update button has its own
    // full style, so a disabled style is needed to keep it from looking active when greyed.
    for (QPushButton* b : {SpeedButton2, SpeedButton3, SpeedButton7, SpeedButton8}) {
        b->setStyleSheet("QPushButton:pressed { color: lime; }");
    }
    SpeedButton9->setStyleSheet(
        "QPushButton { color: rgb(255,217,0); background-color: rgb(64,64,64); font-weight: "
        "bold; } QPushButton:disabled { color: rgb(150,150,150); background-color: "
        "rgb(200,200,200); }");
    v->addWidget(CheckBox2 = new QCheckBox("AutoUpdate"));
    CheckBox2->setToolTip(
        "Активира автоматичният ъпдейтър. Проверка за нов ъпдейт се прави през интервал от "
        "време, измерван в пасове....");
    // The message label starts empty and wraps inside the fixed 200-pixel column.
    v->addWidget(service_message = new QLabel);
    service_message->setWordWrap(true);
    v->addStretch();
    return column;
}

void TForm1::Connect() {
    // Each combo listed below reapplies the enabling rules whenever its index changes.
    auto combo_changed = [this](QComboBox* combo) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { ApplyEnablingRules(); });
    };
    combo_changed(ComboBox2);
    combo_changed(ComboBox3);
    combo_changed(ComboBoxMailTls);
    connect(eftphost, &QLineEdit::textChanged, this, [this] { UpdateFolderHint(); });
    connect(eftpfolder, &QLineEdit::textChanged, this, [this] { UpdateFolderHint(); });
    // Arrow clicks and keystrokes are written at most once a second, and at once on close.
    time_save_timer_ = new QTimer(this);
    // Single shot: one save for each burst of changes. The timer fires once 1000 ms after it
    // starts.
    time_save_timer_->setSingleShot(true);
    time_save_timer_->setInterval(1000);
    connect(time_save_timer_, &QTimer::timeout, this, [this] { saveinfo(); });
    nb_save_timer_ = new QTimer(this);
    nb_save_timer_->setSingleShot(true);
    nb_save_timer_->setInterval(1000);
    connect(nb_save_timer_, &QTimer::timeout, this, [this] { SaveNBInfo(); });
    // The timer starts only if it is idle, so the first change of a burst fixes the deadline.
    // Changes at 0.0, 0.4 and 0.9 s give one save at 1.0 s. The loading_ check keeps FormCreate's
    // own control updates from scheduling a save.
    auto soon = [this](QTimer* timer) {
        if (!loading_ && !timer->isActive()) timer->start();
    };
    for (QTimeEdit* t : {SilentStartTime, SilentStopTime}) {
        // soon is captured by value. It holds this, so the lambda reaches the timer members when
        // it runs.
        connect(t, &QTimeEdit::timeChanged, this, [this, soon] { soon(time_save_timer_); });
    }
    DkcNameEdit->installEventFilter(this);
    // These boxes, together with the database count below, change which controls the enabling
    // rules leave active.
    for (QCheckBox* box : {SilentModeCheck, CheckBox2, CheckBox3, CheckBoxFtpTls}) {
        connect(box, &QCheckBox::toggled, this, [this] { ApplyEnablingRules(); });
    }
    connect(DbCount, &QSpinBox::valueChanged, this, [this] { ApplyEnablingRules(); });
    // The NBackup page is written as it changes: a click at once, typing within a second.
    connect(CBNBActive, &QCheckBox::clicked, this, [this] {
        nb_save_timer_->stop();
        if (!loading_) SaveNBInfo();
    });
    // Text and time changes on the NBackup page share one deferred save, written at most a second
    // after the first change.
    auto nb_changed = [this, soon] { soon(nb_save_timer_); };
    connect(EditDestination, &QLineEdit::textChanged, this, nb_changed);
    connect(EditHInterval, &QLineEdit::textChanged, this, nb_changed);
    for (QTimeEdit* t : {DTPRunTime, DTPHStart, DTPHEnd}) {
        connect(t, &QTimeEdit::timeChanged, this, nb_changed);
    }
    // Each button calls its handler by name. The handlers are members, so the sub-windows can also
    // call them.
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
    connect(SpeedButton2, &QPushButton::clicked, this, [this] { SpeedButton2Click(); });
    connect(SpeedButton3, &QPushButton::clicked, this, [this] { SpeedButton3Click(); });
    connect(SpeedButton7, &QPushButton::clicked, this, [this] { SpeedButton7Click(); });
    connect(SpeedButton8, &QPushButton::clicked, this, [this] { SpeedButton8Click(); });
    connect(SpeedButton9, &QPushButton::clicked, this, [this] { SpeedButton9Click(); });
    connect(BitBtnEnterPass, &QPushButton::clicked, this, [this] { BitBtnEnterPassClick(); });
    connect(BitBtnCreateBaseBackups, &QPushButton::clicked, this,
            [this] { BitBtnCreateBaseBackupsClick(); });
    connect(BitBtnRestore, &QPushButton::clicked, this, [this] { BitBtnRestoreClick(); });
    connect(BitBtnGetBackupFile, &QPushButton::clicked, this,
            [this] { BitBtnGetBackupFileClick(); });
    connect(BitBtnGetGDBFile, &QPushButton::clicked, this, [this] { BitBtnGetGDBFileClick(); });
    // k runs from 1 to 10 to match the captions. The array index is k-1.
    for (int k = 1; k <= 10; ++k) {
        connect(BrowseButton[std::size_t(k - 1)], &QPushButton::clicked, this,
                [this, k] { BrowseButtonClick(k); });
    }
    // Targets 1, 2 and 4 are the primary, secondary and mapped folders. Target 3 is not used here,
    // because the network share has its own Setup dialog.
    connect(SpeedButton22, &QPushButton::clicked, this, [this] { OpenFolderWindow(1); });
    connect(SpeedButton23, &QPushButton::clicked, this, [this] { OpenFolderWindow(2); });
    connect(SpeedButton25, &QPushButton::clicked, this, [this] { OpenFolderWindow(4); });
    connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
    // Clicking a caption only changes the field. The value is written when the settings are next
    // saved.
    connect(Label65, &QPushButton::clicked, this, [this] { db12->setText("DISABLED"); });
    connect(Label68, &QPushButton::clicked, this, [this] { db14->setText("DISABLED"); });
    // Unlike the Windows console, the share is switched off as well, as the caption promises.
    connect(Label67, &QPushButton::clicked, this, [this] {
        // net_path is set first, so the read-only field and the value the save takes from net_path
        // agree.
        net_path = "DISABLED";
        db13->setText(net_path);
    });
}

// The tooltip shows the folder URL that the host and folder fields form, with the folder text
// inserted as typed.
void TForm1::UpdateFolderHint() {
    eftpfolder->setToolTip("ftp://" + eftphost->text() + "/" + eftpfolder->text() + "/");
}

void TForm1::closeEvent(QCloseEvent* event) {
    // While any NBackup run is counted as active, closing is refused, so the run can still report
    // its result into this window.
    if (nbackup_runs_ > 0) {
        // The window shows the run's result: it stays until the run has ended.
        system_.dialogs.Message(this,
                                "An NBackup run is in progress; close VSetup when it "
                                "has ended and shown its result.");
        event->ignore();
        return;
    }
    // The pending time save is dropped because saveinfo below writes the same keys. saveinfo
    // leaves out the NBackup page, so a pending NBackup save is written here first.
    time_save_timer_->stop();
    if (nb_save_timer_->isActive()) {
        nb_save_timer_->stop();
        SaveNBInfo();
    }
    // A read-only console closes without calling saveinfo. If the save fails to write, the user
    // may confirm closing and lose the changes. If a field is refused, save_failed_ stays false,
    // the close is ignored, and the window stays open on the field that saveinfo named.
    if (ReadOnly() || saveinfo()) {
        event->accept();
    } else if (save_failed_ &&
               system_.dialogs.Confirm(this,
                                       "The settings could not be saved. Close VSetup and "
                                       "discard the changes?")) {
        event->accept();
    } else {
        event->ignore();  // a refused number keeps the window open on its field
    }
}

}  // namespace va::console
