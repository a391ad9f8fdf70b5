/*
 * Loads the server's key pair from its file, or makes the file first when there is none. A new
 * file is read back through LoadServerIdentity, so both ways end in the same checks. Only the
 * secret key is stored; the public key is computed from it at each load. Buffers that held the
 * secret are wiped before returning.
 */
#include "secure/ServerIdentity.h"

#include "secure/SecureWire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvn::secure {

namespace {

void Say(QString* why, const QString& text) {
    if (why) *why = text;
}

ServerKeyPair FromSecret(const unsigned char* sk) {
    ServerKeyPair k;
    k.secretKey = QByteArray(reinterpret_cast<const char*>(sk), 32);
    k.publicKey = QByteArray(32, '\0');
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(k.publicKey.data()), sk);
    return k;
}

}  // namespace

std::optional<ServerKeyPair> LoadServerIdentity(const QString& path, QString* why) {
    if (!Init()) {
        Say(why, QStringLiteral("libsodium cannot start"));
        return std::nullopt;
    }
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes a symbolic link in the last part of the path fail here. The checks below
    // use the open descriptor, so they concern the very file that is read, even if the name is
    // pointed elsewhere meanwhile.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Say(why, QStringLiteral("cannot open the identity file %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    struct stat st {};
    // One byte more than a valid file holds: a longer file then reads as 41 bytes and is refused
    // instead of being cut to 40.
    unsigned char buf[kServerKeyFileBytes + 1];
    ssize_t n = -1;
    QString problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = QStringLiteral("is not a regular file");
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("belongs to another user");
    else if ((st.st_mode & 077) != 0)
        problem = QStringLiteral("may be read or written by others (it must be mode 0600)");
    else if ((n = ::read(fd, buf, sizeof buf)) != kServerKeyFileBytes ||
             std::memcmp(buf, kServerKeyMagic, 8) != 0)
        problem = QStringLiteral("is not an hvnd identity file");
    ::close(fd);
    if (!problem.isEmpty()) {
        sodium_memzero(buf, sizeof buf);
        Say(why, QStringLiteral("the identity file %1 %2").arg(path, problem));
        return std::nullopt;
    }
    ServerKeyPair k = FromSecret(buf + 8);
    sodium_memzero(buf, sizeof buf);
    return k;
}

std::optional<ServerKeyPair> LoadOrCreateServerIdentity(const QString& path, QString* why) {
    if (!Init()) {
        Say(why, QStringLiteral("libsodium cannot start"));
        return std::nullopt;
    }
    // exists() follows links and is false for a dangling one, so links are asked for separately.
    // They go to LoadServerIdentity, which refuses them.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return LoadServerIdentity(path, why);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        Say(why, QStringLiteral("cannot make the folder %1").arg(folder));
        return std::nullopt;
    }
    unsigned char buf[kServerKeyFileBytes];
    std::memcpy(buf, kServerKeyMagic, 8);
    randombytes_buf(buf + 8, 32);
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        // The mode given to open is reduced by the umask, so it is set again exactly. A short
        // write or a failed fsync counts as failure.
        ok = ::fchmod(fd, 0600) == 0 &&
             ::write(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
    }
    sodium_memzero(buf, sizeof buf);
    if (!ok) {
        Say(why, QStringLiteral("cannot write the identity file %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        // Removes only a file this call created. If open failed because another process made the
        // file first, fd is negative and that file stays.
        if (fd >= 0) ::unlink(name.constData());
        return std::nullopt;
    }
    return LoadServerIdentity(path, why);
}

}  // namespace hvn::secure
