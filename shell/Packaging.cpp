#include "shell/Packaging.h"

#include <QCoreApplication>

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
    return QCoreApplication::applicationDirPath();
}

}  // namespace hvn
