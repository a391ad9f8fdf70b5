#pragma once
// The telephone's places on a freedesktop desktop: the "Halvern" launcher on the desktop and in
// the applications menu (halvern.desktop, which is also the handler of hvn: addresses), the
// "Uninstall Halvern" menu entry, and the x-scheme-handler/hvn default in mimeapps.list.
//
// Folders follow the XDG base directories: the desktop folder ($XDG_DESKTOP_DIR / user-dirs.dirs,
// else ~/Desktop), $XDG_DATA_HOME/applications and $XDG_CONFIG_HOME/mimeapps.list.
#include <QString>

namespace hvn {

struct DesktopPlaces {
    QString desktopDir;
    QString applicationsDir;
    QString mimeAppsFile;
    static DesktopPlaces Current();
};

inline constexpr const char* kLauncherFile = "halvern.desktop";
inline constexpr const char* kUninstallEntryFile = "halvern-uninstall.desktop";
inline constexpr const char* kUrlScheme = "x-scheme-handler/hvn";

// One argument of an Exec line, quoted as the desktop entry format wants it.
QString QuoteExecArgument(const QString& arg);

// The launcher that starts `program` in `workDir`; the hvn: address it is opened with becomes
// the program's command line. False when the file could not be written.
bool WriteLauncher(const QString& path, const QString& program, const QString& workDir);
bool WriteUninstallEntry(const QString& path, const QString& uninstaller);
// Makes halvern.desktop the default handler of hvn: addresses (other lines stay as they are).
bool RegisterSchemeHandler(const QString& mimeAppsFile);
// The handler of hvn: addresses named in mimeapps.list, empty when none.
QString SchemeHandler(const QString& mimeAppsFile);

}  // namespace hvn
