// What the telephone reads at its start and from a second start, from where it enters: the
// command line (RunCommand at the start), the hand-off file hvn.msg (RunCommand on the hand-off
// message), the cookie file hvn.ck, and the settings values in the settings store, the password
// in each of its stored forms included.
//
// Input: byte 0 % 4 picks what the rest is:
//   0  the command line: arguments separated by NUL bytes, each in the locale's encoding
//   1  the bytes of hvn.msg in the installation folder
//   2  the bytes of hvn.ck
//   3  settings values: steps of one byte (the value's name), one byte (its form: text, bytes,
//      number, no type, or a password sealed with this user's key) and the data (16-bit length
//      modulo 600, then the bytes)
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "call/ControlIds.h"
#include "platform/DataProtection.h"
#include "platform/RegKey.h"
#include "shell/CPhoneApp.h"
#include "shell/Command.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

PhoneRig* g = nullptr;
RegistryStore* g_settings = nullptr;  // a store of its own: the telephone's stays as it started
QString g_cookieDir;

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write an input file");
    f.write(bytes);
}

// The line model after a command: the dial was taken (the directory look-up is not there, so it
// ends at once) or refused; either way line 1 is idle again.
void CheckAfterCommand() {
    g->Pump();
    const LineRecord& r = g->dlg->line(1);
    Check(r.state == kStateIdle && !r.connection, "a command left line 1 in a call");
    Check(r.name.size() <= kCommandFieldMax && r.email.size() <= kCommandFieldMax,
          "a command's name or e-mail is longer than 50");
    Check(PendingCommand().isEmpty(), "the command line is left pending");
}

void CommandLine(Input& in) {
    QStringList parts;
    for (const QByteArray& arg : in.Rest().split('\0')) parts << QString::fromLocal8Bit(arg);
    const QString text = parts.join(QLatin1Char(' '));
    const ParsedCommand cmd = ParseCommand(text);
    Check(cmd.name.size() <= kCommandFieldMax && cmd.email.size() <= kCommandFieldMax,
          "a parsed field is longer than 50");
    DebugLevelFromCommand(text);
    PendingCommand() = text;
    g->dlg->RunCommand(true);
    CheckAfterCommand();
}

void HandoffFile(Input& in) {
    const QString folder = g->dlg->installDir();
    const QString path = QDir(folder).filePath(QString::fromLatin1(kHandoffFile));
    WriteFile(path, in.Rest());
    g->dlg->port().Post(kWmHandoffCommand);
    g->dlg->port().DeliverPosted();
    Check(!QFile::exists(path), "the hand-off file is still there after it was read");
    CheckAfterCommand();
}

bool IsHex(const QString& s) {
    for (QChar c : s)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    return true;
}

void CookieFile(Input& in) {
    const QString path = QDir(g_cookieDir).filePath(QStringLiteral("hvn.ck"));
    WriteFile(path, in.Rest());
    {
        // An empty settings key: the file is read only when the key is there, and what a
        // settings input stored before must not decide this input.
        g_settings->DeleteKey(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
        RegKey key(*g_settings);
        key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
    }
    ScriptedPrompter prompter;
    SettingsStore settings(*g_settings, prompter, nullptr);
    settings.SetCookieDir(g_cookieDir);
    PhoneSettings s;
    settings.LoadSettings(s);
    Check(!QFile::exists(path), "hvn.ck is still there after it was read");
    Check(!s.cookie.isEmpty() && s.cookie.size() <= kMaxCookieFileChars && IsHex(s.cookie),
          "the cookie taken is not hexadecimal text of at most 254 characters");
}

const char* const kNames[] = {"Install",
                              "cookie",
                              "name",
                              "email",
                              "pw",
                              "SKNServer",
                              "DIRServer",
                              "InstallDir",
                              "Access",
                              "ForceHalfDuplex",
                              "ListPublic",
                              "PublicText",
                              "in",
                              "QuickHelp",
                              "out",
                              "level",
                              "saved",
                              "jitter",
                              "updatestamp",
                              "rname",
                              "remail",
                              "DIRKey",
                              "LossConcealment",
                              "EchoCancellation",
                              "NoiseSuppression",
                              "AdaptiveJitter",
                              "CaptureDevice",
                              "PlaybackDevice",
                              "DownloadServer",
                              "DownloadPort",
                              "WebHost",
                              "PublisherKey"};

// A text form holds a password of printable characters; a sealed one holds what this user's
// telephone sealed (any text).
bool ValidPassword(const QString& pw, bool sealed) {
    if (pw == QLatin1String(kNotFound)) return true;
    if (pw.toUtf8().size() > kMaxPasswordBytes) return false;
    if (sealed) return true;
    if (pw.isEmpty()) return false;
    for (QChar c : pw)
        if (c.unicode() < 32) return false;
    return true;
}

bool Same(const PhoneSettings& a, const PhoneSettings& b) {
    return a.install == b.install && a.cookie == b.cookie && a.name == b.name &&
           a.email == b.email && a.pw == b.pw && a.sknServer == b.sknServer &&
           a.dirServer == b.dirServer && a.installDir == b.installDir && a.access == b.access &&
           a.forceHalfDuplex == b.forceHalfDuplex && a.listPublic == b.listPublic &&
           a.publicText == b.publicText && a.micGain == b.micGain &&
           a.speakerVolume == b.speakerVolume && a.handsFreeLevel == b.handsFreeLevel &&
           a.saved == b.saved &&
           // Adaptive jitter is saved as automatic (for telephones that know no adaptive mode).
           (a.jitterAdaptive ? b.jitterAuto
                             : a.jitterDelay == b.jitterDelay && a.jitterAuto == b.jitterAuto) &&
           a.jitterAdaptive == b.jitterAdaptive && a.lossConcealment == b.lossConcealment &&
           a.echoCancel == b.echoCancel && a.noiseSuppress == b.noiseSuppress &&
           a.captureDevice == b.captureDevice && a.playbackDevice == b.playbackDevice &&
           a.quickHelp == b.quickHelp && a.updateStamp == b.updateStamp && a.dirKey == b.dirKey;
}

void SettingsValues(Input& in) {
    g_settings->DeleteKey(Hive::LocalMachine, QString::fromLatin1(kSettingsKey));
    bool pwSealed = false;
    {
        RegistryStore::Batch batch(*g_settings);
        RegKey key(*g_settings);
        Check(key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS,
              "cannot create the settings key");
        while (in.More()) {
            const QString name = QString::fromLatin1(kNames[in.U8() % std::size(kNames)]);
            const std::uint8_t form = in.U8() % 5;
            const QByteArray bytes = in.Piece(600);
            static const std::uint32_t kTypes[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_NONE};
            long written = ERROR_SUCCESS;
            if (form == 4) {
                const std::optional<QByteArray> sealed = Protect(bytes);
                Check(sealed.has_value(), "cannot seal a password");
                written = key.SetValue(name, RegValue{REG_BINARY, *sealed});
            } else {
                written = key.SetValue(name, RegValue{kTypes[form], bytes});
            }
            // A value the store refused (a number of other than four bytes) leaves the last one.
            if (written == ERROR_SUCCESS && name == QLatin1String("pw")) pwSealed = form == 4;
        }
    }
    ScriptedPrompter prompter;
    SettingsStore settings(*g_settings, prompter, nullptr);
    settings.SetCookieDir(g_cookieDir);
    PhoneSettings first;
    settings.LoadSettings(first);
    Check(ValidPassword(first.pw, pwSealed), "a password read back that no form allows");
    Check(IsHex(first.cookie), "a cookie that is not hexadecimal");
    Check(first.name.size() <= 63 && first.email.size() <= 127 && first.installDir.size() <= 254,
          "a text setting longer than its limit");
    ReadInstallDir(*g_settings);
    // What was read is what the telephone writes back at its end; read again it is the same.
    Check(settings.SaveSettings(first), "the settings cannot be written back");
    Check(prompter.History().empty(), "writing the settings back raised a box");
    PhoneSettings second;
    settings.LoadSettings(second);
    Check(Same(first, second), "settings read, written and read again changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new PhoneRig;  // lives as long as the process
    const QString home = ProcessHome();
    g_settings = new RegistryStore(QDir(home).filePath(QStringLiteral("settings-input.db")));
    g_cookieDir = QDir(home).filePath(QStringLiteral("cookie"));
    QDir().mkpath(g_cookieDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    switch (in.U8() % 4) {
        case 0:
            CommandLine(in);
            break;
        case 1:
            HandoffFile(in);
            break;
        case 2:
            CookieFile(in);
            break;
        case 3:
            SettingsValues(in);
            break;
    }
    g->Reset();
    return 0;
}
