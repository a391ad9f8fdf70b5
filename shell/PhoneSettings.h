#pragma once
// Every persistent setting of the telephone, read from and written to the settings store under
// HKEY_LOCAL_MACHINE\Software\Brookfen\HVN.
#include <QString>

#include <cstdint>
#include <functional>

namespace hvn {

class RegistryStore;
class RegKey;
class IPrompter;
struct DebugState;

inline constexpr const char* kSettingsKey = "Software\\Brookfen\\HVN";
// "Not found": the value of a text setting that is not set.
inline constexpr const char* kNotFound = "NF";
inline constexpr const char* kDefaultCookie = "5A1E9C4B7D2F6E3A8B1C5D9E2F7A4C6B3E8D1F5A";

// The settings members of the main window, with the values they hold when the window is created
// (a setting that is "not read" when the store has no key keeps these).
struct PhoneSettings {
    QString install;  // "0" once the first-run installation has completed
    QString cookie = QString::fromLatin1(kDefaultCookie);
    QString name = QString::fromLatin1(kNotFound);
    QString email = QString::fromLatin1(kNotFound);
    QString pw = QString::fromLatin1(kNotFound);
    QString sknServer;  // defaults: build settings, see DefaultSknServer()/DefaultDirServer()
    QString dirServer;
    QString installDir;
    bool access = false;
    bool forceHalfDuplex = false;
    bool listPublic = false;
    QString publicText;
    std::int32_t micGain = 20000;        // `in`, 0..65535, -1 never tuned
    std::int32_t speakerVolume = 40000;  // `out`
    std::int32_t handsFreeLevel = 127;   // `level`, 127..255
    std::int32_t saved = 0;              // all-calls ticks of the 2 s call timer
    std::int32_t jitterDelay = 500;      // milliseconds; 0 with jitterAuto
    bool jitterAuto = false;
    std::int32_t quickHelp = 1;
    std::uint32_t updateStamp = 0;
    QString rname = QString::fromLatin1(kNotFound);
    QString remail = QString::fromLatin1(kNotFound);
    // `DIRKey`: the one-byte scramble key of the directory datagrams (0..255).
    std::uint32_t dirKey;
    PhoneSettings();
    // Voice extras (docs/voice-extras.md). Off here, as the original behaves; a store without
    // the values reads them as on (lossConcealment, echoCancel, noiseSuppress) and adaptive
    // jitter as on for an installation that never chose a jitter mode.
    bool lossConcealment = false;  // `LossConcealment`
    bool echoCancel = false;       // `EchoCancellation`
    bool noiseSuppress = false;    // `NoiseSuppression`
    bool jitterAdaptive = false;   // `AdaptiveJitter`; `jitter` is then stored as 1 (automatic)
    QString captureDevice;         // `CaptureDevice`: ALSA PCM name, empty: the default
    QString playbackDevice;        // `PlaybackDevice`
    // `WidebandVoice`: offer and accept Opus with telephones of this version (docs/opus.md); on
    // unless switched off, like the extras above.
    bool wideband = false;
};

QString DefaultDirServer();
QString DefaultSknServer();
// Installation folder used when the store holds no InstallDir value.
QString DefaultInstallDir();

// Longest password read back from the store, in bytes of UTF-8 (the personal information
// dialog keeps it in a 256-byte buffer). A longer stored password reads as "NF".
inline constexpr int kMaxPasswordBytes = 255;
// Longest line taken from hvn.ck.
inline constexpr int kMaxCookieFileChars = 254;

class SettingsStore {
  public:
    // `log` writes one debug-log line (DebugLog in the program). The store decides the level
    // itself: the "REGISTRYUPDATE" line goes out at any level, every other line only while
    // `debug` (may be null: level 0) is on. Neither the log nor a box ever shows the password.
    using Logger = std::function<void(const QString& tag, const QString& text)>;
    SettingsStore(RegistryStore& store, IPrompter& prompter, Logger log,
                  const DebugState* debug = nullptr);

    // Folder that holds hvn.ck; empty (the default) means the current directory.
    void SetCookieDir(const QString& dir) { cookieDir_ = dir; }
    // The store the settings live in (for components that keep values of their own there).
    RegistryStore& store() { return store_; }

    // Full read (referrer = false) or the referrer read (rname, remail only).
    // False when the key cannot be opened; the missing-key defaults are then in `s`.
    bool LoadSettings(PhoneSettings& s, bool referrer = false);
    // Writes every value; false only when the key cannot be created.
    bool SaveSettings(const PhoneSettings& s);
    // One value write. Success and ERROR_FILE_NOT_FOUND give ERROR_SUCCESS; any other result
    // shows the two error boxes and is returned.
    long WriteSettingValue(RegKey& key, const QString& name, std::uint32_t type,
                           const QByteArray& data);
    // The cookie of hvn.ck in `dir` (empty: the current directory), used once: the file is
    // deleted after reading. "NF" when there is none, it is empty or it cannot be read.
    static QString ReadCookieFile(const QString& dir = QString());

  private:
    void Trace(const char* tag, const QString& text) const;
    QString ReadPassword(RegKey& key) const;
    // The two error boxes of a value that could not be written.
    void ShowWriteError(const QString& name, long code);

    RegistryStore& store_;
    IPrompter& prompter_;
    Logger log_;
    const DebugState* debug_;
    QString cookieDir_;
};

}  // namespace hvn
