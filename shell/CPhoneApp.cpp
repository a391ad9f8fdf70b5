#include "shell/CPhoneApp.h"

#include "platform/Paths.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "platform/SingleInstance.h"
#include "platform/WindowMessages.h"
#include "shell/Command.h"
#include "shell/Installation.h"
#include "shell/PhoneSettings.h"

#include <QCoreApplication>
#include <QThread>

namespace hvn {

QString& PendingCommand() {
    static QString command;
    return command;
}

QString ReadInstallDir(RegistryStore& store) {
    RegKey key(store);
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) != ERROR_SUCCESS)
        return DefaultInstallDir();
    QString dir;
    if (key.QueryString(QStringLiteral("InstallDir"), &dir, 254) != ERROR_SUCCESS)
        dir = DefaultInstallDir();
    return dir;
}

CPhoneApp::CPhoneApp(RegistryStore& store, Hooks hooks) : store_(store), hooks_(std::move(hooks)) {}

bool CPhoneApp::InitInstance(const QString& commandLine) {
    // An installed copy in a folder of the user's choice: that folder is the installation.
    RecordInstallFolder(store_, QCoreApplication::applicationDirPath());
    installDir_ = ReadInstallDir(store_);
    PendingCommand() = commandLine;

    if (SingleInstance::IsRunning() || (hooks_.claimInstance && !hooks_.claimInstance())) {
        // Another telephone runs: hand the command over and end without a window.
        forwarded_ = true;
        SingleInstance::Raise();
        // The running telephone may still be starting (its picture shows): its folder may not
        // be there yet.
        Paths::EnsureDir(installDir_);
        WriteHandoffFile(installDir_, PendingCommand());
        SingleInstance::Post(kWmHandoffCommand);
        QThread::msleep(static_cast<unsigned long>(hooks_.forwardWaitMs));
        return false;
    }

    if (hooks_.showStartupPicture) hooks_.showStartupPicture(hooks_.startupPictureMs);

    if (hooks_.initSockets && !hooks_.initSockets()) {
        if (hooks_.message)
            hooks_.message(QStringLiteral("Windows sockets initialization failed."));
        return false;
    }
    if (hooks_.runMainWindow) hooks_.runMainWindow();
    return false;
}

}  // namespace hvn
