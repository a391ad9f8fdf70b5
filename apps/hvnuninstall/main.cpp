// hvnuninstall: removes the telephone from this home and the desktop. Takes no command line.
#include "platform/RegistryStore.h"
#include "platform/ui/QtPrompter.h"
#include "shell/CPhoneApp.h"
#include "uninstaller/CUninstallDlg.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern Uninstall"));
    hvn::RegistryStore& store = hvn::RegistryStore::Default();
    hvn::Uninstall::Config config;
    config.store = &store;
    config.installDir = hvn::ReadInstallDir(store);
    // Its own file goes only where the installation put it (never a copy in a build folder).
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString registered =
        QFileInfo(QDir(hvn::Paths::WindowsDir()).filePath("hvnuninstall")).canonicalFilePath();
    const QString installed =
        QFileInfo(QDir(config.installDir).filePath("hvnuninstall")).canonicalFilePath();
    if (!self.isEmpty() && (self == registered || self == installed)) config.ownFile = self;
    config.places = hvn::DesktopPlaces::Current();
    hvn::QtPrompter prompter;
    hvn::CUninstallDlg dlg(config, prompter);
    prompter.SetParent(&dlg);
    dlg.OnInitDialog();
    return dlg.exec() == QDialog::Accepted ? 0 : 1;
}
