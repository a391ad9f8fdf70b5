#include "uninstaller/Uninstall.h"

#include "platform/RegistryStore.h"
#include "shell/Installation.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace hvn {

Uninstall::Uninstall(Config config) : c_(std::move(config)) {}

void Uninstall::Progress(const QString& text) {
    if (c_.progress) c_.progress(text);
}

QStringList Uninstall::ListFiles() const {
    QStringList names;
    const QDir dir(c_.installDir);
    if (c_.installDir.isEmpty() || !dir.exists()) return names;
    for (const QFileInfo& f :
         dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
        // Read-only by its mode (also for root, who may write anything).
        if (f.isFile() && !f.isSymLink() && (f.permissions() & QFile::WriteOwner))
            names << f.fileName();
    return names;
}

void Uninstall::Run(const QStringList& files) {
    // 1. The launchers and the uninstall entry.
    const QString launcher = QString::fromLatin1(kLauncherFile);
    if (!c_.places.desktopDir.isEmpty())
        QFile::remove(QDir(c_.places.desktopDir).filePath(launcher));
    if (!c_.places.applicationsDir.isEmpty()) {
        QFile::remove(QDir(c_.places.applicationsDir).filePath(launcher));
        QFile::remove(
            QDir(c_.places.applicationsDir).filePath(QString::fromLatin1(kUninstallEntryFile)));
    }
    if (!c_.places.iconsDir.isEmpty()) RemoveIcons(c_.places.iconsDir);
    // 2. The settings key and the uninstall entry.
    Progress(QStringLiteral("Purging Registry..."));
    if (c_.store) {
        c_.store->DeleteKey(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
        c_.store->DeleteKey(Hive::LocalMachine, QString::fromLatin1(kUninstallKey));
    }
    // 3. The installation's files, in list order; one that cannot go stays.
    const QDir dir(c_.installDir);
    for (const QString& name : files) {
        Progress(QStringLiteral("Deleting %1...").arg(name));
        // Only plain names of the folder: never a path that leads elsewhere.
        if (name.contains(QLatin1Char('/')) || name == QLatin1String("..")) continue;
        QFile::remove(dir.filePath(name));
    }
    // The icon theme's sizes the installer left in the folder, and their folders when empty.
    if (!c_.installDir.isEmpty()) {
        const QString icons = dir.filePath(QStringLiteral("icons"));
        RemoveIcons(icons);
        const QDir sizes(icons + QStringLiteral("/hicolor"));
        for (const QString& size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QDir().rmdir(sizes.filePath(size + QStringLiteral("/apps")));
            QDir().rmdir(sizes.filePath(size));
        }
        QDir().rmdir(sizes.path());
        QDir().rmdir(icons);
    }
    // 4. The folder and its parent, each only when empty.
    if (!c_.installDir.isEmpty()) {
        const QString parent = QFileInfo(QDir::cleanPath(c_.installDir)).absolutePath();
        QDir().rmdir(c_.installDir);
        QDir().rmdir(parent);
    }
    // 5. Its own file: a running program's file can go at once here; its folder when empty.
    if (!c_.ownFile.isEmpty()) {
        QFile::remove(c_.ownFile);
        QDir().rmdir(QFileInfo(c_.ownFile).absolutePath());
    }
    Progress(QStringLiteral("Uninstall complete"));
}

}  // namespace hvn
