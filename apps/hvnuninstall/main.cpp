// hvnuninstall: removes the telephone from this home and the desktop. Takes no command line.
#include "platform/RegistryStore.h"
#include "platform/ui/QtPrompter.h"
#include "shell/CPhoneApp.h"
#include "uninstaller/CUninstallDlg.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern Uninstall"));
    // One uninstaller at a time for a home: a second one started meanwhile only says so.
    QLockFile lock(QDir(hvn::Paths::Home()).filePath(QStringLiteral(".hvnuninstall.lock")));
    if (!lock.tryLock(0)) {
        hvn::QtPrompter busy;
        busy.MessageBox(QStringLiteral("The uninstaller of Halvern is already running."),
                        QStringLiteral("Halvern Uninstall"), hvn::MB_OK | hvn::MB_ICONWARNING);
        return 1;
    }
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
    // The default folder's parent is the home; a folder the user chose keeps its parent.
    config.removeParent =
        QDir::cleanPath(config.installDir) == QDir::cleanPath(hvn::Paths::DefaultInstallDir());
    hvn::QtPrompter prompter;
    hvn::CUninstallDlg dlg(config, prompter);
    prompter.SetParent(&dlg);
    dlg.OnInitDialog();
    return dlg.exec() == QDialog::Accepted ? 0 : 1;
}
