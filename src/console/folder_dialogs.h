// TForm3, the folder window that fills the Primary, Secondary and Network mapped
// destinations, and TForm4, the network-share window with the share's credentials. Both
// live as long as the main window and are only shown and hidden; while one is shown the
// main window is disabled.
#pragma once

#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QWidget>

namespace va::console {

class TForm1;

// A tree of the local folders, hidden ones included.
class FolderTree : public QTreeView {
  public:
    explicit FolderTree(QWidget* parent);
    // The folder the user selected (or Select chose); "" when none is selected, whatever
    // row the tree's cursor is on.
    QString SelectedPath() const;
    // Selects the folder and shows it; clears the selection when it is not a folder here.
    void Select(const QString& path);

  private:
    QFileSystemModel* model_;
};

class TForm3 : public QWidget {
  public:
    explicit TForm3(TForm1& main);
    // Opening for a target field (1 Primary, 2 Secondary, 4 Network mapped), on the
    // field's current folder.
    void Open(int target);
    // SpeedButton1Click (OK): the selected path goes into the target field ("" when none is
    // selected).
    void TakePath();
    // Cancel and the title bar's close: the field stays as it was.
    void Cancel();

    FolderTree* ShellTreeView1;
    QLineEdit* Edit1;
    QPushButton* SpeedButton1;
    QPushButton* CancelButton;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    TForm1& main_;
};

class TForm4 : public QWidget {
  public:
    explicit TForm4(TForm1& main);
    void Open();
    // SpeedButton1Click (OK): share path and credentials taken; the credentials are written
    // at once. With no folder selected (a share not mounted here) the path stays.
    void TakeShare();
    // Cancel and the title bar's close: path and credentials stay as they were.
    void Cancel();

    FolderTree* ShellTreeView1;
    QLineEdit *Edit2, *Edit3;
    QPushButton* SpeedButton1;
    QPushButton* CancelButton;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Leave();

    TForm1& main_;
    QString path_at_open_;
};

}  // namespace va::console
