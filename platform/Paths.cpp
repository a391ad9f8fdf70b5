/*
 * Builds file paths, a socket name and a bind address from environment variables, with fixed
 * defaults behind them. The installation's own paths append a name to Home(), which creates the
 * root folder on the way, so asking for a path can touch the disk. Nothing is cached, so a
 * variable changed at run time moves later results.
 */
#include "platform/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace hvn::Paths {
namespace {

// A variable set to an empty string counts as unset.
QString EnvOr(const char* name, const QString& fallback) {
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? fallback : QString::fromLocal8Bit(v);
}

QString XdgDir(const char* var, const char* homeRelative) {
    return EnvOr(var, QDir::homePath() + QLatin1Char('/') + QLatin1String(homeRelative));
}

}  // namespace

bool EnsureDir(const QString& path) {
    if (path.isEmpty()) return false;
    QDir dir(path);
    // An existing folder returns here and keeps the permissions it has.
    if (dir.exists()) return true;
    if (!QDir().mkpath(path)) return false;
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return true;
}

QString Home() {
    // Cleaning makes "/a/" and "/a" the same home, which InstanceSocketName() needs to hash both
    // to one name.
    const QString home =
        QDir::cleanPath(EnvOr("HVN_HOME", XdgDir("XDG_DATA_HOME", ".local/share") + "/halvern"));
    EnsureDir(home);
    return home;
}

QString RegistryFile() {
    return Home() + "/registry.db";
}
QString DefaultInstallDir() {
    return Home() + "/program";
}
QString LogFile() {
    return Home() + "/hvn.log";
}
QString WindowsDir() {
    return Home() + "/windows";
}
QString DesktopDir() {
    return Home() + "/desktop";
}

QString ProtectionKeyFile() {
    return EnvOr("HVN_KEY_FILE", XdgDir("XDG_CONFIG_HOME", ".config") + "/halvern/protect.key");
}

QString InstanceSocketName() {
    // Local socket names are global per user; derive one from the home so two homes never meet.
    const QByteArray h =
        QCryptographicHash::hash(Home().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // Always 24 characters: the prefix of 8 plus 16 hex digits, 64 bits of the hash.
    return QStringLiteral("halvern-") + QString::fromLatin1(h);
}

QHostAddress BindAddress() {
    const QByteArray v = qgetenv("HVN_BIND");
    QHostAddress a;
    if (!v.isEmpty() && a.setAddress(QString::fromLatin1(v)) &&
        a.protocol() == QAbstractSocket::IPv4Protocol)
        return a;
    return QHostAddress(QHostAddress::AnyIPv4);
}

}  // namespace hvn::Paths
