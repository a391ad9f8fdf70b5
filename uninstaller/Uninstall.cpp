#include "uninstaller/Uninstall.h"

#include "platform/RegistryStore.h"
#include "shell/Installation.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace hvn {
namespace {

// Files the telephone itself writes in its folder (besides the user's data).
const char* const kWorkingFiles[] = {
    "hvn.msg",
    "hvn.ck",
    "update.run",
    "update.run.sig",
    "update.run.manifest",
    "update.run.manifest.sig",
    "hvnup1",
};
// (hvn.keys: the call keys remembered of the people on the list, beside it.)
const char* const kUserData[] = {"hvn.lst", "hvn.keys", "hvncache.ds"};

// A name of the record: a relative path below the folder, nothing that climbs out of it.
bool SafeName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.size() > 200) return false;
    for (const QString& part : name.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    return true;
}

}  // namespace

Uninstall::Uninstall(Config config) : c_(std::move(config)) {}

void Uninstall::Progress(const QString& text) {
    if (c_.progress) c_.progress(text);
}

bool Uninstall::IsOurInstallation() const {
    if (c_.installDir.isEmpty()) return false;
    const QFileInfo record(QDir(c_.installDir).filePath(QString::fromLatin1(kInstallationRecord)));
    return record.isFile() && !record.isSymLink();
}

bool Uninstall::Plain(const QString& name) const {
    // Every part of the path a real folder or file of ours, never a link that leads elsewhere.
    QString path = c_.installDir;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        path = QDir(path).filePath(part);
        if (QFileInfo(path).isSymLink()) return false;
    }
    return QFileInfo(path).isFile();
}

QStringList Uninstall::ListFiles() const {
    QStringList names;
    if (!IsOurInstallation()) return names;
    const QDir dir(c_.installDir);
    QFile record(dir.filePath(QString::fromLatin1(kInstallationRecord)));
    if (record.open(QIODevice::ReadOnly)) {
        int lines = 0;
        while (!record.atEnd() && ++lines <= 10000) {
            const QString name = QString::fromUtf8(record.readLine(512)).trimmed();
            if (name.startsWith(QLatin1Char('#')) || !SafeName(name)) continue;
            bool userData = false;
            for (const char* u : kUserData) userData |= name == QLatin1String(u);
            if (!userData && !names.contains(name) && Plain(name)) names << name;
        }
    }
    for (const char* f : kWorkingFiles)
        if (!names.contains(QLatin1String(f)) && Plain(QLatin1String(f))) names << QLatin1String(f);
    static const QRegularExpression partial(
        QStringLiteral("^update_\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.run$"));
    for (const QString& f : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (partial.match(f).hasMatch() && Plain(f)) names << f;
    names << QString::fromLatin1(kInstallationRecord);
    return names;
}

QStringList Uninstall::UserDataFiles() const {
    QStringList names;
    if (!IsOurInstallation()) return names;
    for (const char* f : kUserData)
        if (Plain(QLatin1String(f))) names << QLatin1String(f);
    return names;
}

void Uninstall::Run(const QStringList& files) {
    // 1. The launchers, the uninstall entry and the icons.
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
    // 3. The installation's files, in list order; one that cannot go stays. Only names below
    // the folder, never through a link, and only in a folder of ours.
    const QDir dir(c_.installDir);
    QStringList folders;
    if (IsOurInstallation()) {
        for (const QString& name : files) {
            Progress(QStringLiteral("Deleting %1...").arg(name));
            if (!SafeName(name) || !Plain(name)) continue;
            QFile::remove(dir.filePath(name));
            for (QString sub = QFileInfo(name).path(); sub != QLatin1String(".");
                 sub = QFileInfo(sub).path())
                if (!folders.contains(sub)) folders << sub;
        }
    }
    // Sub-folders the files were in, deepest first, each only when empty.
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.count('/') > b.count('/'); });
    for (const QString& sub : folders) dir.rmdir(sub);
    // 4. The folder (and, for the default folder, its parent), each only when empty.
    if (!c_.installDir.isEmpty()) {
        const QString parent = QFileInfo(QDir::cleanPath(c_.installDir)).absolutePath();
        QDir().rmdir(c_.installDir);
        if (c_.removeParent) QDir().rmdir(parent);
    }
    // 5. Its own file: a running program's file can go at once here; its folder when empty.
    if (!c_.ownFile.isEmpty()) {
        QFile::remove(c_.ownFile);
        QDir().rmdir(QFileInfo(c_.ownFile).absolutePath());
    }
    Progress(QStringLiteral("Uninstall complete"));
}

}  // namespace hvn
