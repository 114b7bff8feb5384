/*
 * Implements the console's dialogs with Qt's static, modal QMessageBox and QFileDialog calls;
 * Error and Confirm always use the caption VSetup.
 */
#include "console/console_system.h"

#include <QFileDialog>
#include <QMessageBox>

namespace va::console {

// Called through a Dialogs reference, caption defaults to VSetup; called on a QtDialogs it has no
// default, since default arguments follow the static type.
void QtDialogs::Message(QWidget* parent, const QString& text, const QString& caption) {
    QMessageBox::information(parent, caption, text);
}

void QtDialogs::Error(QWidget* parent, const QString& text) {
    QMessageBox::warning(parent, "VSetup", text);
}

bool QtDialogs::Confirm(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, "VSetup", text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

QString QtDialogs::OpenFile(QWidget* parent, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
}

QString QtDialogs::SaveFile(QWidget* parent, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, QString(), QString(), filter);
}

}  // namespace va::console
