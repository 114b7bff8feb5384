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
    // The selected folder; "" when none is selected.
    QString SelectedPath() const;
    void Select(const QString& path);

  private:
    QFileSystemModel* model_;
};

class TForm3 : public QWidget {
  public:
    explicit TForm3(TForm1& main);
    // Opening for a target field (1 Primary, 2 Secondary, 4 Network mapped).
    void Open(int target);
    // SpeedButton1Click and FormClose: the selected path goes into the target field.
    void TakePath();

    FolderTree* ShellTreeView1;
    QLineEdit* Edit1;
    QPushButton* SpeedButton1;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    TForm1& main_;
};

class TForm4 : public QWidget {
  public:
    explicit TForm4(TForm1& main);
    void Open();
    // SpeedButton1Click and FormClose: share path and credentials taken; the credentials
    // are written at once.
    void TakeShare();

    FolderTree* ShellTreeView1;
    QLineEdit *Edit2, *Edit3;
    QPushButton* SpeedButton1;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    TForm1& main_;
};

}  // namespace va::console
