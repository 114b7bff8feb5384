// The folder window, the network-share window and the main window's browse handlers.
#include "console/folder_dialogs.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>

#include "console/settings_form.h"
#include "console/widgets.h"

namespace va::console {

// The model lists only folders, hidden ones included, without the . and .. entries, and is rooted
// at "/". Only column 0 (the name) stays visible, and the header is hidden.
FolderTree::FolderTree(QWidget* parent) : QTreeView(parent), model_(new QFileSystemModel(this)) {
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    model_->setRootPath("/");
    setModel(model_);
    for (int column = 1; column < model_->columnCount(); ++column) hideColumn(column);
    header()->hide();
    setRootIndex(model_->index("/"));
}

QString FolderTree::SelectedPath() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    // Reads the selection, not the cursor row, so the result is "" once Select has cleared the
    // selection, even if a row is still current.
    return selected.isEmpty() ? QString() : model_->filePath(selected.front());
}

void FolderTree::Select(const QString& path) {
    // An empty path, or a path the model cannot find, gives an invalid index. A path that is a
    // file fails the isDir test. In each of these cases the selection is cleared.
    const QModelIndex index = path.isEmpty() ? QModelIndex() : model_->index(path);
    if (!index.isValid() || !model_->isDir(index)) {
        clearSelection();
        return;
    }
    // setCurrentIndex also selects the row, so SelectedPath returns this folder until the user
    // clicks elsewhere.
    setCurrentIndex(index);
    scrollTo(index);
}

// OK and Cancel side by side.
static QHBoxLayout* OkCancelRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// Qt::Window makes this a separate top-level window that is still owned by the main window. It is
// built once and only shown and hidden.
TForm3::TForm3(TForm1& main) : QWidget(&main, Qt::Window), main_(main) {
    setWindowTitle("Select folder");
    auto* v = new QVBoxLayout(this);
    v->addWidget(BoldLabel("Select folder"));
    v->addWidget(ShellTreeView1 = new FolderTree(this));
    v->addWidget(Edit1 = new QLineEdit);
    Edit1->setReadOnly(true);
    v->addLayout(OkCancelRow(SpeedButton1 = new QPushButton("OK"),
                             CancelButton = new QPushButton("Cancel")));
    resize(360, 420);
    // Edit1 only mirrors the clicked folder for display. TakePath reads the tree again instead of
    // reading this field.
    connect(ShellTreeView1, &QTreeView::clicked, this,
            [this] { Edit1->setText(ShellTreeView1->SelectedPath()); });
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { TakePath(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

void TForm3::Open(int target) {
    // The target is stored in the main window so that TakePath knows which field to fill. Zero
    // means the window is not open.
    main_.FolderTarget = target;
    // Target 1 reads db11, target 2 reads db12, and any other value reads db14.
    const QLineEdit* field = target == 1 ? main_.db11 : target == 2 ? main_.db12 : main_.db14;
    ShellTreeView1->Select(field->text());
    // Shows "" when the field's folder was not found and the selection was cleared.
    Edit1->setText(ShellTreeView1->SelectedPath());
    main_.setEnabled(false);
    setEnabled(true);
    CentreOnScreen(this);
    show();
}

void TForm3::TakePath() {
    const QString path = ShellTreeView1->SelectedPath();
    // A path of "" is written as it is. Targets other than 1, 2 and 4 write nothing. Cancel then
    // resets the target and hides the window.
    switch (main_.FolderTarget) {
        case 1:
            main_.db11->setText(path);
            break;
        case 2:
            main_.db12->setText(path);
            break;
        case 4:
            main_.db14->setText(path);
            break;
        default:
            break;
    }
    Cancel();
}

void TForm3::Cancel() {
    // Resetting the target to 0 lets closeEvent tell an open window from one that was already
    // left.
    main_.FolderTarget = 0;
    hide();
    main_.setEnabled(true);
    main_.activateWindow();
}

void TForm3::closeEvent(QCloseEvent* event) {
    // A title-bar close while the window is open goes through Cancel, so the main window is
    // enabled again.
    if (main_.FolderTarget != 0) Cancel();
    event->accept();
}

TForm4::TForm4(TForm1& main) : QWidget(&main, Qt::Window), main_(main) {
    setWindowTitle("LAN backup setup");
    auto* v = new QVBoxLayout(this);
    v->addWidget(BoldLabel("Local network sharing setup"));
    v->addWidget(ShellTreeView1 = new FolderTree(this));
    auto* form = new QFormLayout;
    form->addRow("Remote user", Edit2 = new QLineEdit);
    form->addRow("Password", Edit3 = new QLineEdit);
    Edit3->setEchoMode(QLineEdit::Password);
    v->addLayout(form);
    v->addWidget(new QLabel("NOTE: LAN sharing module works based on the following model:"));
    v->addWidget(new QLabel("ComputerName\\USER"));
    v->addLayout(OkCancelRow(SpeedButton1 = new QPushButton("&OK"),
                             CancelButton = new QPushButton("Cancel")));
    resize(380, 460);
    // Each click updates main_.net_path straight away. Cancel puts back the value saved by Open.
    connect(ShellTreeView1, &QTreeView::clicked, this,
            [this] { main_.net_path = ShellTreeView1->SelectedPath(); });
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { TakeShare(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

void TForm4::Open() {
    Edit2->setText(main_.net_user);
    Edit3->setText(main_.net_pass);
    // This snapshot is what Cancel restores, and what TakeShare keeps when no folder is selected.
    path_at_open_ = main_.net_path;
    ShellTreeView1->Select(main_.net_path);
    main_.setEnabled(false);
    setEnabled(true);
    CentreOnScreen(this);
    show();
}

void TForm4::TakeShare() {
    const QString selected = ShellTreeView1->SelectedPath();
    // With no selection, for example a share that is not mounted here, the path stays as it was
    // when the window opened.
    main_.net_path = selected.isEmpty() ? path_at_open_ : selected;
    main_.db13->setText(main_.net_path);
    main_.net_user = Edit2->text();
    main_.net_pass = Edit3->text();
    // In read-only mode the credentials change only in memory. A write error is shown, but the
    // in-memory values stay changed and the window still closes.
    if (!main_.ReadOnly()) {
        Config::Batch b;
        b.WriteScrambled("VNetCopy", "Username", main_.net_user.toStdString());
        b.WriteScrambled("VNetCopy", "Password", main_.net_pass.toStdString());
        try {
            main_.Settings().Write(b);
        } catch (const IniWriteError& e) {
            main_.Dialogs().Message(this, QString::fromStdString(e.Described()));
        }
    }
    Leave();
}

void TForm4::Cancel() {
    main_.net_path = path_at_open_;  // a folder clicked before Cancel is not taken
    Leave();
}

void TForm4::Leave() {
    hide();
    main_.setEnabled(true);
    // show() is called as well, so the main window reappears even if it had been hidden.
    main_.show();
    main_.activateWindow();
}

void TForm4::closeEvent(QCloseEvent* event) {
    // Only a visible window is cancelled, so a close that happens after the window was hidden
    // changes nothing.
    if (isVisible()) Cancel();
    event->accept();
}

void TForm1::OpenFolderWindow(int target) { form3_->Open(target); }

void TForm1::SpeedButton4Click() { form4_->Open(); }

// k is 1-based: k=1 fills db[0]. A cancelled file dialog returns "", which leaves the field
// unchanged.
void TForm1::BrowseButtonClick(int k) {
    const QString file =
        system_.dialogs.OpenFile(this, QString(), "Firebird database (*.gdb *.GDB *.fdb *.FDB)");
    if (!file.isEmpty()) db[std::size_t(k - 1)]->setText(file);
}

}  // namespace va::console
