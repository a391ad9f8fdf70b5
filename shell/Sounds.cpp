/*
 * Fills a folder with the telephone's sound files, copying each missing one from a source folder
 * and leaving those already there untouched.
 */
#include "shell/Sounds.h"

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
    // A variable that is set but empty counts as unset.
    if (!env.isEmpty()) return QFile::decodeName(env);
#ifdef HVN_BUILD_SOUNDS_DIR
    if (QDir(QStringLiteral(HVN_BUILD_SOUNDS_DIR)).exists())
        return QStringLiteral(HVN_BUILD_SOUNDS_DIR);
#endif
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sounds");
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
