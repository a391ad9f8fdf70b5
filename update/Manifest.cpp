/*
 * Builds, parses and checks the text that ties an installer's bytes to a version. VerifyUpdate is
 * the path from files: it reads the manifest and its signature, lets CheckManifest test signature,
 * form and version in that order, and only then loads the installer for CheckInstaller. Each step
 * relies on the one before, so the size and hash compared at the end come from text whose
 * signature has already matched. Results reach the caller's manifest only on success, and failed
 * checks leave a clause in *why that fits after "The update was not installed:".
 */
#include "update/Manifest.h"

#include "shell/CPhoneApp.h"
#include "update/CDownload.h"
#include "update/Signature.h"

#include <QFile>
#include <QList>

#include <algorithm>

#include <sodium.h>

namespace hvn {
namespace {

constexpr char kFirstLine[] = "Halvern update manifest 1";
constexpr int kHashBytes = 32;

bool Fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

// A decimal number of at most `digits` digits, no sign, no leading space.
bool Number(const QByteArray& t, int digits, std::int64_t* out) {
    // The digit limit also keeps the conversion below from overflowing: callers pass at most 10
    // digits, so the largest value is 9999999999, which fits 64 bits.
    if (t.isEmpty() || t.size() > digits) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    *out = t.toLongLong();
    return true;
}

// Needs exactly three parts of one to three digits: "1.2.0" gives 1, 2 and 0, while "1.2" and
// "1.2.1000" fail. The outputs are written only after all three parts have parsed.
bool Version(const QByteArray& t, int* major, int* minor, int* build) {
    const QList<QByteArray> parts = t.split('.');
    if (parts.size() != 3) return false;
    std::int64_t v[3];
    for (int i = 0; i < 3; ++i)
        if (!Number(parts[i], 3, &v[i])) return false;
    *major = int(v[0]);
    *minor = int(v[1]);
    *build = int(v[2]);
    return true;
}

// *ok is false both for a file that cannot be opened and for one over `max`. With a limit of 64, a
// 70-byte file is read to 65 bytes and refused, and a 64-byte file passes. A shorter file passes
// too, so an exact size is the caller's to check.
QByteArray ReadSmall(const QString& path, qint64 max, bool* ok) {
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    if (!*ok) return {};
    // What the file holds, at most one byte over the limit: read(max + 1) alone would set
    // aside the largest size an installer may have for every file, however small.
    const QByteArray data = f.read(std::min<qint64>(max, f.size()) + 1);
    *ok = data.size() <= max;
    return data;
}

}  // namespace

QString UpdateManifest::VersionText() const {
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(build);
}

long UpdateManifest::Number() const {
    return VersionNumber(major, minor, build);
}

QByteArray InstallerHash(const QByteArray& data) {
    // sodium_init returns 1 when the library was already started, so only a negative value is a
    // failure. The empty result then cannot equal the 32-byte hash of a parsed manifest, and
    // CheckInstaller refuses.
    if (sodium_init() < 0) return {};
    QByteArray hash(kHashBytes, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), kHashBytes,
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()), nullptr, 0);
    return hash;
}

// The numbers are written as given, but ParseManifest reads back only parts from 0 to 999. The
// text must keep matching that parser byte for byte, including the final line feed.
QByteArray MakeManifest(const QByteArray& installer, int major, int minor, int build) {
    return QByteArray(kFirstLine) + '\n' +
           QStringLiteral("version %1.%2.%3\n").arg(major).arg(minor).arg(build).toLatin1() +
           "size " + QByteArray::number(installer.size()) + '\n' + "blake2b-256 " +
           InstallerHash(installer).toHex() + '\n';
}

bool InstallerHeaderVersion(const QByteArray& installer, int* major, int* minor, int* build) {
    // The header is the shell text before the archive; its version line comes first.
    const QByteArray head = installer.left(4096);
    for (const QByteArray& line : head.split('\n')) {
        // What follows this marker is archive data, where a chance match must not count as the
        // version.
        if (line.startsWith("__HALVERN_ARCHIVE__")) break;
        // The first such line decides, even if its number is malformed. The prefix takes 9
        // characters and the closing quote 1: version="1.2.0" has 15, so mid(9, 5) yields 1.2.0.
        if (line.startsWith("version=\"") && line.endsWith('"'))
            return Version(line.mid(9, line.size() - 10), major, minor, build);
    }
    return false;
}

bool ParseManifest(const QByteArray& text, UpdateManifest* out) {
    if (text.size() > kMaxManifestBytes || !text.endsWith('\n')) return false;
    // The last line feed is cut off first, otherwise split would return a fifth, empty item and
    // the count below would fail.
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    if (lines.size() != 4 || lines[0] != kFirstLine) return false;
    UpdateManifest m;
    if (!lines[1].startsWith("version ") || !Version(lines[1].mid(8), &m.major, &m.minor, &m.build))
        return false;
    // Ten digits can exceed a 32-bit number, hence the 64-bit size field. The upper limit is the
    // same one VerifyUpdate applies when it reads the installer.
    if (!lines[2].startsWith("size ") || !Number(lines[2].mid(5), 10, &m.size) ||
        m.size > CDownload::kMaxFileSize)
        return false;
    const QByteArray hex = lines[3].startsWith("blake2b-256 ") ? lines[3].mid(12) : QByteArray();
    if (hex.size() != 2 * kHashBytes) return false;
    // fromHex skips characters that are not hex digits instead of failing, so they have to be
    // ruled out here. 64 checked digits then always give 32 bytes.
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    m.hash = QByteArray::fromHex(hex);
    *out = m;
    return true;
}

bool CheckManifest(const QByteArray& text, const QByteArray& signature,
                   const QByteArray& publisherKey, long runningVersion, UpdateManifest* out,
                   QString* why) {
    if (publisherKey.size() != kPublisherKeyBytes)
        return Fail(why, QStringLiteral("this program has no publisher key to check it with"));
    if (text.isEmpty() || signature.isEmpty())
        return Fail(why, QStringLiteral("it comes without the publisher's signed description"));
    // The signature covers the raw text and is checked before parsing, so nothing in an unsigned
    // manifest is interpreted.
    if (!VerifyData(text, signature, publisherKey))
        return Fail(why, QStringLiteral("it is not signed by the publisher of Halvern"));
    UpdateManifest m;
    if (!ParseManifest(text, &m))
        return Fail(why, QStringLiteral("its signed description cannot be read"));
    // An equal version is refused as well: with 1.2.0 running, a manifest for 1.2.0 fails and one
    // for 1.2.1 goes on.
    if (m.Number() <= runningVersion)
        return Fail(why, QStringLiteral("it is version %1, not newer than the version you have")
                             .arg(m.VersionText()));
    if (out) *out = m;
    return true;
}

bool CheckInstaller(const QByteArray& installer, const UpdateManifest& manifest, QString* why) {
    // The size comes first because it costs nothing; the whole installer is hashed only when the
    // lengths agree.
    if (installer.size() != manifest.size || InstallerHash(installer) != manifest.hash)
        return Fail(why, QStringLiteral("it is not the file the publisher signed"));
    // The version the installer's header names, when it names one, is the manifest's.
    int major = 0, minor = 0, build = 0;
    // A header without a readable version skips this comparison, and the size and hash alone
    // decide.
    if (InstallerHeaderVersion(installer, &major, &minor, &build) &&
        (major != manifest.major || minor != manifest.minor || build != manifest.build))
        return Fail(why, QStringLiteral("the version inside it is not the one it was signed as"));
    return true;
}

bool VerifyUpdate(const QString& installer, const QString& manifestFile,
                  const QString& manifestSignatureFile, const QByteArray& publisherKey,
                  long runningVersion, UpdateManifest* out, QString* why) {
    bool ok = false;
    const QByteArray text = ReadSmall(manifestFile, kMaxManifestBytes, &ok);
    if (!ok)
        return Fail(why, QStringLiteral("it comes without the publisher's signed description"));
    const QByteArray signature = ReadSmall(manifestSignatureFile, kSignatureBytes, &ok);
    // ReadSmall refuses only longer files, so a short signature has to be caught by the size
    // comparison.
    if (!ok || signature.size() != kSignatureBytes)
        return Fail(why, QStringLiteral("it is not signed by the publisher of Halvern"));
    UpdateManifest m;
    // The installer, by far the largest file, is loaded only once the manifest has passed.
    if (!CheckManifest(text, signature, publisherKey, runningVersion, &m, why)) return false;
    const QByteArray data = ReadSmall(installer, CDownload::kMaxFileSize, &ok);
    if (!ok) return Fail(why, QStringLiteral("the installer cannot be read"));
    if (!CheckInstaller(data, m, why)) return false;
    if (out) *out = m;
    return true;
}

}  // namespace hvn
