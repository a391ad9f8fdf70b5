/*
 * Carries out the first-run installation and the registrations around it, acting through the
 * callbacks, paths and settings in the Host. DoInstall leads: it writes launchers, icons and the
 * uninstaller, asks the user for consent, personal data and audio tuning, then saves and registers
 * the hvn: protocol. RecordInstallFolder is separate and must run before the installation folder
 * is read at process start. Optional callbacks are tested before use, but settings, store and
 * prompter are not, so the Host has to supply them. A packaged installation skips the desktop
 * files and program moves, which belong to the package manager.
 */
#include "shell/Installation.h"

#include "platform/Paths.h"
#include "platform/RegKey.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace hvn {

// True only when the stored folder was really changed; an unchanged folder, a missing record file
// and a registry failure all give false. Both sides are cleaned before comparing, so /opt/hvn/ and
// /opt/hvn count as the same.
bool RecordInstallFolder(RegistryStore& store, const QString& programDir) {
    const QFileInfo record(QDir(programDir).filePath(QString::fromLatin1(kInstallationRecord)));
    if (programDir.isEmpty() || !record.isFile()) return false;
    const QString folder = QDir::cleanPath(QFileInfo(programDir).absoluteFilePath());
    RegKey key(store);
    if (key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) != ERROR_SUCCESS)
        return false;
    QString now;
    if (key.QueryString(QStringLiteral("InstallDir"), &now, 254) == ERROR_SUCCESS &&
        QDir::cleanPath(now) == folder)
        return false;
    return key.SetString(QStringLiteral("InstallDir"), folder) == ERROR_SUCCESS;
}

Installation::Installation(Host host) : h_(std::move(host)) {}

QString Installation::ContinueQuestion() {
    return QStringLiteral(
               "Thank You for trying %1.\nWe will now run through some installation procedures "
               "including audio tuning.\nDo you wish to continue?")
        .arg(QStringLiteral("Halvern"));
}

QString Installation::QuitQuestion() {
    return QStringLiteral("Do you want to quit the installation of %1?")
        .arg(QStringLiteral("Halvern"));
}

// Only Yes counts as agreement; every other result of the box is taken as No.
bool Installation::Ask(const QString& text) {
    return h_.prompter->MessageBox(text, QStringLiteral("Halvern"), MB_YESNO | MB_ICONQUESTION) ==
           IDYES;
}

bool Installation::Ending() const {
    return h_.ending && h_.ending();
}

// With always set, a line is logged whatever the debug level, which the registry failures use.
// Without a log callback even those are dropped.
void Installation::Log(const char* tag, const QString& text, bool always) {
    if (!h_.log) return;
    if (always || (h_.debug && h_.debug->on())) h_.log(QString::fromLatin1(tag), text);
}

QString Installation::Program(const char* name) const {
    return QDir(h_.installDir).filePath(QString::fromLatin1(name));
}

// Returns true only after the whole sequence. The desktop files and uninstaller are set up before
// the first question, so a user who declines still has them.
bool Installation::DoInstall() {
    PhoneSettings& s = *h_.settings;
    Log("DOINSTALL", QStringLiteral("Starting Install..."));
    if (h_.forceForeground) h_.forceForeground();
    // The launcher on the desktop and in the applications menu; one that cannot be written is
    // skipped. A package brought its own menu entry and is removed by the package manager.
    const QString launcher = QString::fromLatin1(kLauncherFile);
    if (!h_.packaged) {
        if (!h_.places.desktopDir.isEmpty())
            WriteLauncher(QDir(h_.places.desktopDir).filePath(launcher), Program("hvn"),
                          h_.installDir);
        if (!h_.places.applicationsDir.isEmpty())
            WriteLauncher(QDir(h_.places.applicationsDir).filePath(launcher), Program("hvn"),
                          h_.installDir);
        InstallIcons();
        RegisterUninstaller();
    }

    if (!Ask(ContinueQuestion())) return false;
    // The licence comes before anything is asked of the user.
    if (h_.license && !h_.license()) return false;
    if (h_.minimize) h_.minimize();

    // Both an empty string and the kNotFound marker mean that a setting has no value.
    auto usable = [](const QString& v) { return !v.isEmpty() && v != QLatin1String(kNotFound); };
    // Name and e-mail are offered as defaults only when a referrer's address is stored, whereas
    // the password is offered whenever there is one.
    const bool referred = s.remail != QLatin1String(kNotFound);
    PersonalInfo info;
    info.name = usable(s.name) && referred ? s.name : QString();
    info.email = usable(s.email) && referred ? s.email : QString();
    info.pw = usable(s.pw) ? s.pw : QString();
    if (info.name == info.email) info.name.clear();
    info.listPublic = s.listPublic;
    info.publicText = s.publicText;
    if (h_.personalInfo) {
        for (;;) {
            // The dialog works on a copy, so whatever was typed before a cancel is dropped and the
            // next round starts from the same defaults.
            PersonalInfo edit = info;
            if (h_.personalInfo(edit)) {
                info = edit;
                break;
            }
            // Ending() is asked twice: first to spare the user the question when the program is
            // already closing, then to catch a close that began while the box was open. Answering
            // No opens the dialog again.
            if (Ending() || Ask(QuitQuestion()) || Ending()) return false;
        }
    }
    // From here the answers are in the settings object, but nothing is saved yet: quitting during
    // audio tuning returns before either save.
    s.name = info.name;
    s.email = info.email;
    s.pw = info.pw;
    s.listPublic = info.listPublic;
    s.publicText = info.publicText;

    if (h_.tuneAudio)
        while (!h_.tuneAudio())
            if (Ending() || Ask(QuitQuestion()) || Ending()) return false;

    if (referred) {
        // Saved first: the list load re-reads the settings and must keep what was gathered.
        if (h_.saveSettings) h_.saveSettings();
        if (h_.addName) h_.addName(s.rname, s.remail);
        if (h_.reloadNames) h_.reloadNames();
    }
    // Changed only after all questions are through, so the early returns above leave the install
    // setting as it was.
    s.install = QStringLiteral("0");
    if (h_.saveSettings) h_.saveSettings();
    // The result is ignored: a failed protocol registration does not undo an installation that is
    // already saved.
    RegisterUrlProtocol();
    if (h_.restore) h_.restore();
    if (h_.forceForeground) h_.forceForeground();
    if (h_.gettingStarted) h_.gettingStarted();
    return true;
}

// False only when the key cannot be created, and then the program is not moved and gets no menu
// entry. Later failures do not change the result.
bool Installation::RegisterUninstaller() {
    RegKey key(*h_.store);
    if (key.Create(Hive::LocalMachine, QString::fromLatin1(kUninstallKey)) != ERROR_SUCCESS) {
        Log("REGISTRYWRITEUNINSTALL", QStringLiteral("Unable to create key."), true);
        return false;
    }
    key.SetString(QStringLiteral("DisplayName"), QStringLiteral("Halvern"));
    const QString uninstaller = QDir(h_.windowsDir).filePath(QStringLiteral("hvnuninstall"));
    key.SetString(QStringLiteral("UninstallString"), uninstaller);
    key.Close();
    // The uninstaller runs from outside the installation folder so that it can remove it. A
    // failed move (no such file, one there already) is ignored.
    Paths::EnsureDir(h_.windowsDir);
    // A reinstallation brings a new one: it replaces the old, no second copy stays behind.
    if (QFileInfo(Program("hvnuninstall")).isFile() && QFile::exists(uninstaller))
        QFile::remove(uninstaller);
    // QFile::rename never overwrites, so an old copy has to be gone first. It is removed only if a
    // new one waits in the installation folder; otherwise a repeated run, with the program already
    // moved, would delete the sole copy.
    QFile::rename(Program("hvnuninstall"), uninstaller);
    if (!h_.places.applicationsDir.isEmpty())
        WriteUninstallEntry(
            QDir(h_.places.applicationsDir).filePath(QString::fromLatin1(kUninstallEntryFile)),
            uninstaller);
    return true;
}

// Stops at the first key that cannot be created, leaving earlier values in place and the desktop
// side undone. DoInstall may have written the launcher and icons already; writing them again gives
// the same files.
bool Installation::RegisterUrlProtocol() {
    struct Value {
        const char* key;
        const char* name;
        QString text;
    };
    const QString program =
        h_.packaged ? QDir(h_.packagedProgramDir).filePath(QStringLiteral("hvn")) : Program("hvn");
    // The %1 is stored literally as the place for the address; no arg() may be applied to it. Rows
    // with the same key stand together so that the loop below can reuse the open key.
    const Value values[] = {
        {kUrlKey, "", QStringLiteral("URL: Halvern Protocol")},
        {kUrlKey, "URL Protocol", QString()},
        {kUrlCommandKey, "", program + QStringLiteral(" %1")},
        {kUrlIconKey, "", program + QStringLiteral(",1")},
    };
    const char* opened = nullptr;
    RegKey key(*h_.store);
    for (const Value& v : values) {
        // Creates a key only when the row's key differs from the previous one, so the first two
        // rows share one Create call.
        if (!opened || qstrcmp(opened, v.key) != 0) {
            if (key.Create(Hive::ClassesRoot, QString::fromLatin1(v.key)) != ERROR_SUCCESS) {
                Log("REGISTRYWRITEURL", QStringLiteral("Unable to create key."), true);
                return false;
            }
            opened = v.key;
        }
        key.SetString(QString::fromLatin1(v.name), v.text);
    }
    // The desktop's form: the launcher in the applications menu handles hvn: addresses (the
    // package's menu entry does that through its MimeType).
    if (h_.packaged) return true;
    if (!h_.places.applicationsDir.isEmpty())
        WriteLauncher(QDir(h_.places.applicationsDir).filePath(QString::fromLatin1(kLauncherFile)),
                      program, h_.installDir);
    InstallIcons();
    if (!h_.places.mimeAppsFile.isEmpty()) RegisterSchemeHandler(h_.places.mimeAppsFile);
    return true;
}

// The hvn:: prefix is required: inside the class the plain name finds this member, not the free
// function that copies the files.
void Installation::InstallIcons() {
    // The installer leaves the icon theme's sizes in the installation folder.
    if (!h_.places.iconsDir.isEmpty())
        hvn::InstallIcons(QDir(h_.installDir).filePath(QStringLiteral("icons")),
                          h_.places.iconsDir);
}

// Without a fresh copy the present updater stays. With one, the old program is removed first
// because the rename would fail on an existing file; the fresh name is then gone, so another call
// does nothing.
void Installation::ReplaceUpdater() {
    if (h_.packaged) return;  // the package manager replaces the programs
    const QString fresh = Program("hvnup1");
    if (!QFile::exists(fresh)) return;
    QFile::remove(Program("hvnup"));
    QFile::rename(fresh, Program("hvnup"));
}

}  // namespace hvn
