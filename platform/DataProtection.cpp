/*
 * Seals and opens byte blocks with one symmetric key that is kept in a file. Protect and Unprotect
 * check size and format first, then GetKey starts libsodium, checks the folder and reads the key
 * into a Key on the caller's stack, afresh for each call. Only sealing may create a missing key,
 * through CreateKey; a new key could open no block that exists already. Failures come back as
 * false, a KeyState or nullopt, with the reason written through the optional why pointer.
 */
#include "platform/DataProtection.h"

#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace hvn {
namespace {

constexpr char kMagic[4] = {'H', 'V', 'N', 'P'};
constexpr unsigned char kVersion = 1;
constexpr int kHeaderBytes = 5;
constexpr int kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr int kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kKeyBytes == 32 && kNonceBytes == 24 && kTagBytes == 16);
// Ties the sum written out in the header to libsodium's sizes: 5 + 24 + 16 = 45. A change on one
// side alone stops the build instead of shifting the offsets used below.
static_assert(kProtectOverhead == kHeaderBytes + kNonceBytes + kTagBytes);

// sodium_init gives 1 when the library was started before, so only a negative result is a failure.
// The result is kept for the life of the process: a failed start is not tried again.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;  // once, thread-safe
    return ready;
}

void Fail(QString* why, const QString& text) {
    if (why) *why = text;
}

// The key lives here only for the duration of one call.
struct Key {
    unsigned char bytes[kKeyBytes];
    Key() { sodium_memzero(bytes, sizeof bytes); }
    // sodium_memzero because the compiler may drop an ordinary memset on memory that is about to
    // go away.
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

// Missing means that no file exists, Bad that there is one which cannot be used. GetKey creates a
// key for Missing alone, so a refused key file is never replaced.
enum class KeyState { Ok, Missing, Bad };

// Others must not be able to swap the key file: the folder is ours (or root's) and writable
// by nobody else.
bool FolderSafe(const QByteArray& dir, QString* why) {
    struct stat st {};
    if (::stat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Fail(why, QStringLiteral("key folder %1 is missing").arg(QFile::decodeName(dir)));
        return false;
    }
    // 022 masks the write bits of group and others: a folder of mode 0755 passes, one of 0775
    // leaves 020 and is refused.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
        Fail(why,
             QStringLiteral("key folder %1 may be written by others").arg(QFile::decodeName(dir)));
        return false;
    }
    return true;
}

// read may return fewer bytes than asked, so it is repeated until n have arrived. A file that ends
// early (got is 0) is a failure, an interrupted call is not.
bool ReadAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

KeyState LoadKey(const QByteArray& file, Key* key, QString* why) {
    const QString name = QFile::decodeName(file);
    // With O_NOFOLLOW the open fails when the file itself is a symbolic link, which ends as Bad.
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            Fail(why, QStringLiteral("no key file %1").arg(name));
            return KeyState::Missing;
        }
        Fail(why, QStringLiteral("cannot open key file %1: %2").arg(name, strerror(errno)));
        return KeyState::Bad;
    }
    struct stat st {};
    KeyState state = KeyState::Ok;
    // The checks use the open descriptor, not the name, so they describe the very file that is
    // read even if the name is given to another one meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(why, QStringLiteral("key file %1 is not a regular file").arg(name));
        state = KeyState::Bad;
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        Fail(why, QStringLiteral("key file %1 is open to other users (needs mode 0600)").arg(name));
        state = KeyState::Bad;
    } else if (st.st_size != kKeyBytes) {
        Fail(why, QStringLiteral("key file %1 is not %2 bytes long").arg(name).arg(kKeyBytes));
        state = KeyState::Bad;
    } else if (!ReadAll(fd, key->bytes, kKeyBytes)) {
        Fail(why, QStringLiteral("cannot read key file %1").arg(name));
        state = KeyState::Bad;
    }
    ::close(fd);
    return state;
}

// Writes a fresh key to a private temporary file and links it into place, so that the key file
// appears whole or not at all; when another process got there first its key is used.
KeyState CreateKey(const QByteArray& file, Key* key, QString* why) {
    const QString name = QFile::decodeName(file);
    // mkstemp writes the final name over the six X in place. The file lies beside the key file
    // because link works only within one file system.
    QByteArray tmp = file + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        Fail(why, QStringLiteral("cannot create key file %1: %2").arg(name, strerror(errno)));
        return KeyState::Bad;
    }
    randombytes_buf(key->bytes, kKeyBytes);
    // The order matters: mode first, then the bytes, then fsync, so that the contents are on disk
    // before the key file's name can refer to them.
    const bool written =
        ::fchmod(fd, 0600) == 0 && WriteAll(fd, key->bytes, kKeyBytes) && ::fsync(fd) == 0;
    ::close(fd);
    KeyState state = KeyState::Ok;
    if (!written) {
        Fail(why, QStringLiteral("cannot write key file %1").arg(name));
        state = KeyState::Bad;
    } else if (::link(tmp.constData(), file.constData()) != 0) {
        // Unlike rename, link never replaces an existing file but reports EEXIST, so a key already
        // in use by another process stays.
        if (errno == EEXIST) {
            // Overwrites the random key made above, which must not seal anything since it was
            // never stored under the final name.
            state = LoadKey(file, key, why);  // another process created it meanwhile
            if (state == KeyState::Missing) state = KeyState::Bad;
        } else {
            Fail(why, QStringLiteral("cannot create key file %1: %2").arg(name, strerror(errno)));
            state = KeyState::Bad;
        }
    } else {
        // The fsync above covers the file's contents; the new name is an entry of the folder,
        // which needs its own.
        const QByteArray dir = QFile::encodeName(QFileInfo(name).absolutePath());
        const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    ::unlink(tmp.constData());
    if (state != KeyState::Ok) sodium_memzero(key->bytes, kKeyBytes);
    return state;
}

bool GetKey(bool create, Key* key, QString* why) {
    if (!SodiumReady()) {
        Fail(why, QStringLiteral("libsodium failed to start"));
        return false;
    }
    const QString path = Paths::ProtectionKeyFile();
    const QString dirName = QFileInfo(path).absolutePath();
    // Only sealing creates the folder, but the check of its owner and mode below applies to
    // opening as well.
    if (create && !Paths::EnsureDir(dirName)) {
        Fail(why, QStringLiteral("cannot create key folder %1").arg(dirName));
        return false;
    }
    if (!FolderSafe(QFile::encodeName(dirName), why)) return false;
    const QByteArray file = QFile::encodeName(path);
    KeyState state = LoadKey(file, key, why);
    if (state == KeyState::Missing && create) state = CreateKey(file, key, why);
    return state == KeyState::Ok;
}

}  // namespace

std::optional<QByteArray> Protect(const QByteArray& plain, QString* why) {
    // The largest plain is 1048576 - 45 = 1048531 bytes, so whatever is sealed here stays within
    // the size Unprotect accepts.
    if (plain.size() > kMaxSealedBytes - kProtectOverhead) {
        Fail(why, QStringLiteral("data too large to protect"));
        return std::nullopt;
    }
    Key key;
    if (!GetKey(true, &key, why)) return std::nullopt;
    // For 10 plain bytes the block has 55: magic at 0-3, version at 4, nonce at 5-28, ciphertext
    // at 29-38, tag at 39-54.
    QByteArray out(kProtectOverhead + plain.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(p, kMagic, sizeof kMagic);
    p[4] = kVersion;
    unsigned char* nonce = p + kHeaderBytes;
    // A nonce must not repeat under one key. At 24 bytes random choice is enough, with no counter
    // to store, and equal data gives different blocks.
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    // The header goes in as additional data, so magic and version must be in place before this
    // call. The null argument is a parameter this cipher does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.constData()),
        static_cast<unsigned long long>(plain.size()), p, kHeaderBytes, nullptr, nonce, key.bytes);
    if (written != static_cast<unsigned long long>(plain.size() + kTagBytes)) {
        Fail(why, QStringLiteral("sealing failed"));
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> Unprotect(const QByteArray& sealed, QString* why) {
    // The lower bound keeps the nonce and tag inside the block and the plain size from going
    // negative; exactly 45 bytes is a sealed empty array.
    if (sealed.size() < kProtectOverhead || sealed.size() > kMaxSealedBytes) {
        Fail(why, QStringLiteral("not a protected block (size %1)").arg(sealed.size()));
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(sealed.constData());
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || p[4] != kVersion) {
        Fail(why, QStringLiteral("not a protected block of a known version"));
        return std::nullopt;
    }
    Key key;
    if (!GetKey(false, &key, why)) return std::nullopt;
    const unsigned char* nonce = p + kHeaderBytes;
    const unsigned char* cipher = nonce + kNonceBytes;
    const auto cipherBytes =
        static_cast<unsigned long long>(sealed.size() - kHeaderBytes - kNonceBytes);
    // cipherBytes includes the tag: a block of 55 bytes has 55 - 5 - 24 = 26, which leaves 26 - 16
    // = 10 plain bytes.
    QByteArray plain(static_cast<int>(cipherBytes) - kTagBytes, '\0');
    unsigned long long got = 0;
    // The tag covers header and ciphertext under this key and nonce. A changed block and a wrong
    // key fail alike, hence one message for both.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                   &got, nullptr, cipher, cipherBytes, p,
                                                   kHeaderBytes, nonce, key.bytes) != 0) {
        sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
        Fail(why, QStringLiteral("the protected block was changed or sealed with another key"));
        return std::nullopt;
    }
    return plain;
}

}  // namespace hvn
