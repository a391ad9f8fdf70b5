/*
 * Keeps one process-wide flag for the kind of installation, preset at compile time and replaceable
 * at run time, and supplies the texts and folders that go with it. The notice about a second copy
 * runs its checks from cheap file tests to the settings store, and shows its box only when all of
 * them pass.
 */
#include "shell/Packaging.h"

#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/PhoneSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace hvn {
namespace {
#ifdef HVN_PACKAGE_BUILD
bool g_packaged = true;
#else
bool g_packaged = false;
#endif
}  // namespace

bool PackageBuild() {
    return g_packaged;
}

void SetPackageBuild(bool packaged) {
    g_packaged = packaged;
}

QString PackagedSoundsDir() {
#ifdef HVN_INSTALL_SOUNDS_DIR
    return QStringLiteral(HVN_INSTALL_SOUNDS_DIR);
#else
    return QString();
#endif
}

QString PackageUpdatesText() {
    return QStringLiteral(
        "This Halvern was installed by your system's package manager, which also brings its "
        "updates (for example \"sudo apt upgrade\").");
}

QString PackagedProgramDir() {
    // Qt needs the QCoreApplication object to exist before this call.
    return QCoreApplication::applicationDirPath();
}

QString RunInstallationNotice(const QString& installDir) {
    return QStringLiteral(
               "Halvern is also installed in %1 by its .run installer, and the applications menu "
               "starts that copy.\n\nTo use the Halvern of your package manager, remove the other "
               "copy with \"Uninstall Halvern\" in the applications menu. Your settings, names "
               "and password stay.")
        .arg(QDir::toNativeSeparators(installDir));
}

bool TellAboutRunInstallation(const QString& installDir, const QString& ownProgram,
                              RegistryStore& store, IPrompter& prompter) {
    const QFileInfo other(QDir(installDir).filePath(QStringLiteral("hvn")));
    if (!other.isFile() || !other.isExecutable()) return false;
    // Canonical paths resolve symbolic links, so a program started through a link to the other
    // copy counts as that copy and gets no notice.
    if (other.canonicalFilePath() == QFileInfo(ownProgram).canonicalFilePath()) return false;
    RegKey key(store);
    // The key comes before the box: without it the notice could not be remembered and would return
    // at every start.
    if (key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) != ERROR_SUCCESS)
        return false;
    QString told;
    if (key.QueryString(QStringLiteral("RunCopyNotice"), &told, 8) == ERROR_SUCCESS &&
        told == QLatin1String("1"))
        return false;
    prompter.MessageBox(RunInstallationNotice(installDir), QStringLiteral("Halvern"),
                        MB_OK | MB_ICONINFORMATION);
    // Written only after the box returns, so a telephone that ends while it is up tells the user
    // again next time.
    key.SetString(QStringLiteral("RunCopyNotice"), QStringLiteral("1"));
    return true;
}

}  // namespace hvn
