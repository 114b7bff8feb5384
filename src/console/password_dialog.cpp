// The archive password change: the dialog and the main window's handler.
#include "console/password_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "console/settings_form.h"

namespace va::console {

TFormEnterPass::TFormEnterPass(TForm1& main) : QDialog(&main), main_(main) {
    setWindowTitle("Change Password");
    // The title bar has no close button, so the dialog closes only through OK, Cancel or the
    // Escape key.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* v = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    v->addLayout(form);
    form->addRow("Old Password:", EditOld = new QLineEdit);
    form->addRow("New Password:", EditNew = new QLineEdit);
    form->addRow("Retype new password:", EditVerify = new QLineEdit);
    for (QLineEdit* e : {EditOld, EditNew, EditVerify}) e->setEchoMode(QLineEdit::Password);
    EditOld->setStyleSheet("background: rgb(192,220,192);");  // money green
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1 = new QPushButton("OK"));
    buttons->addWidget(BitBtn2 = new QPushButton("Cancel"));
    v->addLayout(buttons);
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
    // The dialog is fixed at its size hint and cannot be resized.
    setFixedSize(sizeHint());
}

void TFormEnterPass::BitBtn1Click() {
    // The old password is compared with the current archive password. When no password is set, an
    // empty old field passes.
    if (EditOld->text() != main_.EditZipPass->text()) {
        main_.Dialogs().Message(this, "Old password wrong!");
        return;
    }
    if (EditNew->text() != EditVerify->text()) {
        main_.Dialogs().Message(this, "New password must match in both fields!");
        return;
    }
    accept();
}

void TForm1::BitBtnEnterPassClick() {
    TFormEnterPass& dialog = *enter_pass_;
    // The same dialog is reused, so its fields are cleared before each use to keep earlier entries
    // from showing.
    for (QLineEdit* e : {dialog.EditOld, dialog.EditNew, dialog.EditVerify}) e->clear();
    if (dialog.exec() != QDialog::Accepted) return;
    // These checks repeat the dialog's own checks against the main window's current values.
    if (dialog.EditOld->text() != EditZipPass->text()) {
        system_.dialogs.Error(this, "Old password wrong!");
        return;
    }
    if (dialog.EditNew->text() != dialog.EditVerify->text()) {
        system_.dialogs.Error(this, "New password must match in both fields!");
        return;
    }
    const bool had_password = !EditZipPass->text().isEmpty();
    EditZipPass->setText(dialog.EditNew->text());
    LabYesNo->setText(EditZipPass->text().isEmpty() ? "No" : "Yes");
    // The old-archives note appears only when a password existed and has changed. For example,
    // going from "" to "abc" leaves the note hidden, while going from "abc" to "" shows it.
    if (had_password && dialog.EditNew->text() != dialog.EditOld->text()) LabelOldArchives->show();
    system_.dialogs.Message(this, "Password changed successfully.");
}

}  // namespace va::console
