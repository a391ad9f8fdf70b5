#include "shell/Sounds.h"

#include "shell/Packaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace hvn {

const QStringList& SoundFileNames() {
    static const QStringList names = {"ring.wav",   "mutedring.wav", "dial.wav", "busy.wav",
                                      "hangup.wav", "on.wav",        "off.wav"};
    return names;
}

QString SoundsSourceDir() {
    const QByteArray env = qgetenv("HVN_SOUNDS_DIR");
    if (!env.isEmpty()) return QFile::decodeName(env);
    // A packaged telephone takes the sounds its package installed.
    const QString packaged = PackagedSoundsDir();
    if (PackageBuild() && !packaged.isEmpty() && QDir(packaged).exists()) return packaged;
#ifdef HVN_BUILD_SOUNDS_DIR
    if (QDir(QStringLiteral(HVN_BUILD_SOUNDS_DIR)).exists())
        return QStringLiteral(HVN_BUILD_SOUNDS_DIR);
#endif
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/sounds");
    // `cmake --install` puts the sounds into the data folder, also in a build that is no package.
    if (!QDir(beside).exists() && !packaged.isEmpty() && QDir(packaged).exists()) return packaged;
    return beside;
}

int EnsureSounds(const QString& folder) {
    const QDir from(SoundsSourceDir());
    const QDir to(folder);
    int present = 0;
    for (const QString& name : SoundFileNames()) {
        if (!to.exists(name)) QFile::copy(from.filePath(name), to.filePath(name));
        // Looks again instead of using the copy's result, so a failed copy lowers the count: six
        // of the seven files present gives 6.
        if (to.exists(name)) ++present;
    }
    return present;
}

}  // namespace hvn
