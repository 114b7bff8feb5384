// The VSetup program: the settings console of the backup service.
#include <QApplication>

#include "console/settings_form.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    va::UseRestrictiveFileModes();
    QApplication app(argc, argv);
    QApplication::setApplicationName("VSetup");
    const va::Paths paths = va::Paths::FromEnvironment();
    va::console::QtDialogs dialogs;
    va::SystemdServiceControl services;
    // Locals are destroyed in reverse order, so the window goes before the dialogs and services it
    // was given.
    va::console::TForm1 window(paths, va::console::ConsoleSystem{dialogs, services});
    window.show();
    return app.exec();
}
