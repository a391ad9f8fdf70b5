#include "shell/PhoneSettings.h"

#include "directory/DirWire.h"
#include "platform/DataProtection.h"
#include "platform/Paths.h"
#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#ifndef HVN_DEFAULT_DIR_SERVER
#error "HVN_DEFAULT_DIR_SERVER comes from the build (CMake cache variable of the same name)"
#endif
#ifndef HVN_DEFAULT_SKN_SERVER
#error "HVN_DEFAULT_SKN_SERVER comes from the build (CMake cache variable of the same name)"
#endif

namespace hvn {
namespace {

const QString kNF = QString::fromLatin1(kNotFound);

// Read limits of the text values, in characters.
constexpr int kShortText = 63;
constexpr int kEmailText = 127;
constexpr int kInstallDirText = 254;
// A protected block larger than this cannot hold a password we accept; not even opened.
constexpr int kMaxPasswordBlock = kMaxPasswordBytes + kProtectOverhead;

QString ReadText(RegKey& key, const char* name, int limit, const QString& fallback) {
    QString out;
    return key.QueryString(QString::fromLatin1(name), &out, limit) == ERROR_SUCCESS ? out
                                                                                    : fallback;
}

// A "0"/"1" setting: on exactly when the stored text is "1".
bool ReadFlag(RegKey& key, const char* name) {
    return ReadText(key, name, kShortText, QString()) == QLatin1String("1");
}

std::int32_t ReadNumber(RegKey& key, const char* name, std::int32_t fallback) {
    std::uint32_t n = 0;
    if (key.QueryDword(QString::fromLatin1(name), &n) != ERROR_SUCCESS) return fallback;
    return static_cast<std::int32_t>(n);
}

bool IsHexCookie(const QString& cookie) {
    for (const QChar c : cookie) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex) return false;
    }
    return true;
}

// A password taken from one of the text forms: valid UTF-8, at least one character, none below
// 32 (password characters never are; a scrambled byte that decodes to a control character means
// the value is not what it claims to be).
std::optional<QString> AcceptPassword(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxPasswordBytes) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    if (utf8.hasError()) return std::nullopt;
    for (const QChar c : text)
        if (c.unicode() < 32) return std::nullopt;
    return text;
}

// The missing-key column: what a read sets when the key cannot be opened at all.
void ApplyMissingKey(PhoneSettings& s) {
    s.name = s.email = s.pw = kNF;
    s.rname = s.remail = kNF;
    s.micGain = s.speakerVolume = s.handsFreeLevel = -1;
    s.sknServer = DefaultSknServer();
    s.dirServer = DefaultDirServer();
    s.quickHelp = 1;
    s.cookie = QString::fromLatin1(kDefaultCookie);
    s.dirKey = dirwire::kDefaultDirKey;
    // A first start: the voice extras as a store without their values reads them.
    s.lossConcealment = s.echoCancel = s.noiseSuppress = s.jitterAdaptive = true;
    s.wideband = true;
}

QByteArray DwordBytes(std::uint32_t n) {
    return RegValue::Dword(n).data;
}
QByteArray TextBytes(const QString& text) {
    return text.toUtf8();
}
QByteArray FlagBytes(bool on) {
    return on ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
}

}  // namespace

PhoneSettings::PhoneSettings() : dirKey(dirwire::kDefaultDirKey) {}

QString DefaultDirServer() {
    return QStringLiteral(HVN_DEFAULT_DIR_SERVER);
}
QString DefaultSknServer() {
    return QStringLiteral(HVN_DEFAULT_SKN_SERVER);
}
QString DefaultInstallDir() {
    return Paths::DefaultInstallDir();
}

SettingsStore::SettingsStore(RegistryStore& store, IPrompter& prompter, Logger log,
                             const DebugState* debug)
    : store_(store), prompter_(prompter), log_(std::move(log)), debug_(debug) {}

void SettingsStore::Trace(const char* tag, const QString& text) const {
    if (debug_ && debug_->on() && log_) log_(QString::fromLatin1(tag), text);
}

// ---- hvn.ck ---------------------------------------------------------------------------------

QString SettingsStore::ReadCookieFile(const QString& dir) {
    const QString folder = dir.isEmpty() ? QDir::currentPath() : dir;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/hvn.ck"));
    // Non-blocking, so that a FIFO of that name cannot hang the start; only a regular file is
    // read. A file that cannot be opened or is not regular is left where it is: nothing of it
    // was used, and the stored cookie serves meanwhile.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kNF;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNF;
    }
    // The first line, at most 254 characters: bytes up to the first line feed, as fgets would
    // give them. Never more than 254 bytes are read, whatever the file holds.
    char buf[kMaxCookieFileChars];
    int have = 0;
    bool failed = false;
    while (have < kMaxCookieFileChars) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - static_cast<size_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<int>(n);
    }
    ::close(fd);
    if (failed) return kNF;  // unreadable (an I/O error): left in place as above
    ::unlink(path.constData());

    QByteArray line(buf, have);
    if (const int lf = line.indexOf('\n'); lf >= 0) line.truncate(lf + 1);
    // A NUL ends the text, as it would a C string; then the trailing line feed (and the CR of a
    // CR LF line) goes.
    if (const int nul = line.indexOf('\0'); nul >= 0) line.truncate(nul);
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    // An empty file, or an empty first line, delivers no cookie.
    if (line.isEmpty()) return kNF;
    // One character per byte: anything that is not plain ASCII fails the hexadecimal check later.
    return QString::fromLatin1(line);
}

// ---- reading --------------------------------------------------------------------------------

QString SettingsStore::ReadPassword(RegKey& key) const {
    RegValue v;
    if (key.QueryValue(QStringLiteral("pw"), &v) != ERROR_SUCCESS) return kNF;
    if (v.type == REG_BINARY) {
        if (v.data.size() > kMaxPasswordBlock) {
            Trace(
                "LOADSETTINGS",
                QStringLiteral("pw: protected block of %1 bytes is too large").arg(v.data.size()));
            return kNF;
        }
        QString why;
        const std::optional<QByteArray> plain = Unprotect(v.data, &why);
        if (!plain) {
            Trace("LOADSETTINGS", QStringLiteral("pw: cannot unprotect (%1)").arg(why));
            return kNF;
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(*plain);
        if (utf8.hasError() || plain->size() > kMaxPasswordBytes) {
            Trace("LOADSETTINGS", QStringLiteral("pw: protected data is not a password"));
            return kNF;
        }
        return text;
    }
    if (v.type != REG_SZ) {
        Trace("LOADSETTINGS", QStringLiteral("pw: value of type %1 ignored").arg(v.type));
        return kNF;
    }
    // A text value written by an installation: the bytes up to the first NUL.
    QByteArray bytes = v.data;
    if (const int nul = bytes.indexOf('\0'); nul >= 0) bytes.truncate(nul);
    if (bytes.isEmpty()) return kNF;
    const auto first = static_cast<unsigned char>(bytes[0]);
    std::optional<QString> pw;
    if (first < 32) {
        // Scrambled: the first byte is the key k, every following byte is XOR-ed with it.
        QByteArray clear = bytes.mid(1);
        for (char& c : clear) c = static_cast<char>(c ^ static_cast<char>(first));
        pw = AcceptPassword(clear);
    } else {
        pw = AcceptPassword(bytes);
    }
    if (!pw) {
        Trace("LOADSETTINGS",
              QStringLiteral("pw: text value of %1 bytes is not a password").arg(bytes.size()));
        return kNF;
    }
    return *pw;
}

bool SettingsStore::LoadSettings(PhoneSettings& s, bool referrer) {
    RegKey key(store_);
    if (const long r = key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
        r != ERROR_SUCCESS) {
        Trace("LOADSETTINGS", QStringLiteral("Unable to open key (%1).").arg(r));
        ApplyMissingKey(s);
        return false;
    }
    if (referrer) {
        s.rname = ReadText(key, "rname", kShortText, kNF);
        s.remail = ReadText(key, "remail", kEmailText, kNF);
        return true;
    }

    s.install = ReadText(key, "Install", kShortText, kNF);

    QString cookie = ReadCookieFile(cookieDir_);
    if (cookie == kNF) {
        cookie = ReadText(key, "cookie", kShortText, QString::fromLatin1(kDefaultCookie));
    } else {
        Trace("LOADSETTINGS", QStringLiteral("cookie taken from hvn.ck"));
    }
    if (!IsHexCookie(cookie)) {
        Trace("LOADSETTINGS", QStringLiteral("cookie %1 is not hexadecimal, default used")
                                  .arg(DumpText(cookie.toUtf8().left(kShortText))));
        cookie = QString::fromLatin1(kDefaultCookie);
    }
    s.cookie = cookie;

    s.name = ReadText(key, "name", kShortText, kNF);
    s.email = ReadText(key, "email", kEmailText, kNF);
    s.pw = ReadPassword(key);

    s.sknServer = ReadText(key, "SKNServer", kShortText, DefaultSknServer());
    s.dirServer = ReadText(key, "DIRServer", kShortText, DefaultDirServer());
    s.installDir = ReadText(key, "InstallDir", kInstallDirText, DefaultInstallDir());

    s.access = ReadFlag(key, "Access");
    s.forceHalfDuplex = ReadFlag(key, "ForceHalfDuplex");
    s.listPublic = ReadFlag(key, "ListPublic");
    s.publicText = ReadText(key, "PublicText", kShortText, QString());

    s.micGain = ReadNumber(key, "in", -1);
    s.quickHelp = ReadNumber(key, "QuickHelp", -1);
    s.speakerVolume = ReadNumber(key, "out", -1);
    s.handsFreeLevel = ReadNumber(key, "level", -1);
    s.saved = ReadNumber(key, "saved", 0);
    const std::int32_t jitter = ReadNumber(key, "jitter", 500);
    s.jitterAuto = jitter == 1;
    s.jitterDelay = s.jitterAuto ? 0 : jitter;
    s.updateStamp = static_cast<std::uint32_t>(ReadNumber(key, "updatestamp", 0));
    {
        const std::int32_t k = ReadNumber(key, "DIRKey", dirwire::kDefaultDirKey);
        s.dirKey = (k >= 0 && k <= 255) ? static_cast<std::uint32_t>(k) : dirwire::kDefaultDirKey;
    }
    // Voice extras: on unless switched off; adaptive jitter unless a jitter mode was chosen.
    auto flagOr = [&](const char* name, bool fallback) {
        return ReadText(key, name, kShortText,
                        fallback ? QStringLiteral("1") : QStringLiteral("0")) == QLatin1String("1");
    };
    s.lossConcealment = flagOr("LossConcealment", true);
    s.echoCancel = flagOr("EchoCancellation", true);
    s.noiseSuppress = flagOr("NoiseSuppression", true);
    // The jitter mode as read stays: the window selects adaptive over it (and a telephone that
    // knows no adaptive mode finds automatic, as saved).
    s.jitterAdaptive = flagOr("AdaptiveJitter", ReadNumber(key, "jitter", -1) == -1);
    s.captureDevice = ReadText(key, "CaptureDevice", kShortText, QString());
    s.playbackDevice = ReadText(key, "PlaybackDevice", kShortText, QString());
    s.wideband = flagOr("WidebandVoice", true);
    return true;
}

// ---- writing --------------------------------------------------------------------------------

long SettingsStore::WriteSettingValue(RegKey& key, const QString& name, std::uint32_t type,
                                      const QByteArray& data) {
    const long r = key.SetValue(name, RegValue{type, data});
    if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    ShowWriteError(name, r);
    return r;
}

void SettingsStore::ShowWriteError(const QString& name, long code) {
    const QString caption = QStringLiteral("Halvern");
    prompter_.MessageBox(QStringLiteral("[Setting SubKey %1 - %2]").arg(name).arg(code), caption,
                         MB_OK | MB_ICONERROR);
    prompter_.MessageBox(ErrorText(code), caption, MB_OK | MB_ICONERROR);
}

bool SettingsStore::SaveSettings(const PhoneSettings& s) {
    // One transaction for the whole save: a crash in the middle leaves the previous settings.
    RegistryStore::Batch batch(store_);
    RegKey key(store_);
    if (const long r = key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
        r != ERROR_SUCCESS) {
        // Written at any debug level.
        if (log_) log_(QStringLiteral("REGISTRYUPDATE"), QStringLiteral("Unable to create key."));
        return false;
    }
    // Each value is its own committed write; a value that fails leaves the others as written.
    auto text = [&](const char* name, const QString& value) {
        WriteSettingValue(key, QString::fromLatin1(name), REG_SZ, TextBytes(value));
    };
    auto flag = [&](const char* name, bool on) {
        WriteSettingValue(key, QString::fromLatin1(name), REG_SZ, FlagBytes(on));
    };
    auto number = [&](const char* name, std::uint32_t value) {
        WriteSettingValue(key, QString::fromLatin1(name), REG_DWORD, DwordBytes(value));
    };

    text("install", s.install);
    text("cookie", s.cookie);
    text("name", s.name);
    text("email", s.email);
    {
        // Never stored readable: when the data protection cannot seal it, the value is not
        // written (what the store held stays) and the failure is reported like a failed write.
        QString why;
        const std::optional<QByteArray> sealed = Protect(s.pw.toUtf8(), &why);
        if (sealed) {
            WriteSettingValue(key, QStringLiteral("pw"), REG_BINARY, *sealed);
        } else {
            Trace("SAVESETTINGS", QStringLiteral("pw: cannot protect (%1)").arg(why));
            ShowWriteError(QStringLiteral("pw"), ERROR_CANTWRITE);
        }
    }
    text("SKNServer", s.sknServer);
    text("DIRServer", s.dirServer);
    text("InstallDir", s.installDir);
    flag("Access", s.access);
    flag("ForceHalfDuplex", s.forceHalfDuplex);
    flag("ListPublic", s.listPublic);
    text("PublicText", s.publicText);
    number("in", static_cast<std::uint32_t>(s.micGain));
    number("out", static_cast<std::uint32_t>(s.speakerVolume));
    number("level", static_cast<std::uint32_t>(s.handsFreeLevel));
    number("saved", static_cast<std::uint32_t>(s.saved));
    // Adaptive is stored as automatic too: a telephone without it falls back to automatic.
    number("jitter",
           s.jitterAuto || s.jitterAdaptive ? 1u : static_cast<std::uint32_t>(s.jitterDelay));
    number("QuickHelp", static_cast<std::uint32_t>(s.quickHelp));
    number("updatestamp", s.updateStamp);
    number("DIRKey", s.dirKey);
    flag("LossConcealment", s.lossConcealment);
    flag("EchoCancellation", s.echoCancel);
    flag("NoiseSuppression", s.noiseSuppress);
    flag("AdaptiveJitter", s.jitterAdaptive);
    text("CaptureDevice", s.captureDevice);
    text("PlaybackDevice", s.playbackDevice);
    flag("WidebandVoice", s.wideband);
    key.Close();
    return true;
}

}  // namespace hvn
