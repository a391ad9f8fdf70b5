#pragma once
// The first-run installation of the telephone and its registration with the desktop.
//
// DoInstall places the "Halvern" launcher on the desktop and in the applications menu, registers
// the uninstaller, asks the user to go on and to accept the licence, collects the personal
// information, tunes the audio, adds the person who referred the user to the speed dial list and
// marks the installation as done (Install = "0"). RegisterUrlProtocol makes the telephone the
// handler of hvn: addresses (at every start); ReplaceUpdater puts an updater delivered by an
// update ("hvnup1") in place of the old one.
//
// On this platform every registration has two forms: the keys of the settings store that the
// other programs read, and the freedesktop files a desktop uses (DesktopEntries.h).
#include "platform/Prompter.h"
#include "shell/DesktopEntries.h"

#include <QString>

#include <functional>
#include <memory>

namespace hvn {

class RegistryStore;
struct PhoneSettings;
struct DebugState;

// The installer's record in the installation folder: the files it put there, one a line. It
// marks the folder as an installation of ours (the uninstaller removes nothing without it).
inline constexpr const char* kInstallationRecord = ".halvern-installation";
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern";
inline constexpr const char* kUrlKey = "hvn";
inline constexpr const char* kUrlCommandKey = "hvn\\shell\\open\\command";
inline constexpr const char* kUrlIconKey = "hvn\\DefaultIcon";

// A telephone started from a folder our installer filled (it holds kInstallationRecord) makes
// that folder the installation folder (setting InstallDir), so that a folder the user chose at
// installation is the one the telephone, its entries, updates and the uninstaller use. True when
// the setting was written.
bool RecordInstallFolder(RegistryStore& store, const QString& programDir);

// The five values of the personal information dialog.
struct PersonalInfo {
    QString name, email, pw;
    bool listPublic = false;
    QString publicText;
};

class Installation {
  public:
    struct Host {
        IPrompter* prompter = nullptr;
        RegistryStore* store = nullptr;
        PhoneSettings* settings = nullptr;
        const DebugState* debug = nullptr;
        QString installDir;  // holds the installed programs
        // Installed by a distribution's package: the package placed the programs, the menu
        // entry and the hvn: handler, so the installation writes no launchers and registers no
        // uninstaller; the keys of the hvn: handler name the packaged program.
        bool packaged = false;
        QString packagedProgramDir;
        QString windowsDir;  // where the uninstaller is moved to
        DesktopPlaces places;
        std::function<void(const QString& tag, const QString& text)> log;
        std::function<void()> forceForeground;  // the main window
        std::function<void()> minimize;
        std::function<void()> restore;
        // The licence dialog (173): true on Agree.
        std::function<bool()> license;
        // The personal information dialog: true on OK (the values are then in `info`).
        std::function<bool(PersonalInfo& info)> personalInfo;
        // The audio tuning wizard: true when it completed.
        std::function<bool()> tuneAudio;
        std::function<bool()> saveSettings;
        std::function<void(const QString& name, const QString& email)> addName;
        std::function<void()> reloadNames;  // the speed dial list, not its first load
        std::function<void()> gettingStarted;
        // True once the telephone is ending (a SIGTERM while a dialog was up): every dialog then
        // returns at once, so asking again would loop for ever.
        std::function<bool()> ending;
    };

    explicit Installation(Host host);

    bool DoInstall();
    bool RegisterUninstaller();
    bool RegisterUrlProtocol();
    void ReplaceUpdater();

    // Texts of the questions.
    static QString ContinueQuestion();
    static QString QuitQuestion();

  private:
    bool Ask(const QString& text);
    bool Ending() const;
    void Log(const char* tag, const QString& text, bool always = false);
    QString Program(const char* name) const;
    void InstallIcons();

    Host h_;
};

}  // namespace hvn
