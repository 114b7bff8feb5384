// TFormEnterPass, the dialog that changes the archive password: the old password, the
// new one twice. It checks them before it closes with OK.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

namespace va::console {

class TForm1;

class TFormEnterPass : public QDialog {
  public:
    explicit TFormEnterPass(TForm1& main);

    // BitBtn1Click: closes with OK only when the old password is the current one and the
    // new one was typed the same twice; otherwise says why and stays open.
    void BitBtn1Click();

    QLineEdit *EditOld, *EditNew, *EditVerify;
    QPushButton *BitBtn1, *BitBtn2;

  private:
    TForm1& main_;
};

}  // namespace va::console
