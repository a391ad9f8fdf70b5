// hvnup: installs a new version of the telephone once the telephone has ended.
//   hvnup 1      the installer (update.run) is already downloaded
//   hvnup 2      download it first (also with no argument)
// Runs in the installation folder; settings come from the store of $HVN_HOME.
#include "platform/Paths.h"
#include "platform/RegistryStore.h"
#include "shell/CPhoneApp.h"
#include "update/DownloadSettings.h"
#include "updater/UpdaterDlg.h"

#include <QApplication>
#include <QDir>
#include <QStringList>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern Upgrade"));
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList parts;
    for (int i = 1; i < argc; ++i) parts << QString::fromLocal8Bit(argv[i]);

    hvn::RegistryStore& store = hvn::RegistryStore::Default();
    hvn::UpdaterDlg::Deps deps;
    deps.argument = parts.join(QLatin1Char(' '));
    deps.dir = hvn::ReadInstallDir(store);
    hvn::Paths::EnsureDir(deps.dir);
    QDir::setCurrent(deps.dir);
    deps.server = hvn::ReadDownloadServer(store);
    deps.publisherKey = hvn::ReadPublisherKey(store);
    deps.onEnded = [] { QCoreApplication::exit(0); };
    hvn::UpdaterDlg dlg(std::move(deps));
    dlg.OnInitDialog();
    dlg.show();
    return app.exec();
}
