#pragma once
// The telephone's places on a freedesktop desktop: the "Halvern" launcher on the desktop and in
// the applications menu (halvern.desktop, which is also the handler of hvn: addresses), the
// "Uninstall Halvern" menu entry, and the x-scheme-handler/hvn default in mimeapps.list.
//
// Folders follow the XDG base directories: the desktop folder ($XDG_DESKTOP_DIR / user-dirs.dirs,
// else ~/Desktop), $XDG_DATA_HOME/applications, $XDG_DATA_HOME/icons (the user's icon themes) and
// $XDG_CONFIG_HOME/mimeapps.list.
#include <QString>

namespace hvn {

struct DesktopPlaces {
    QString desktopDir;
    QString applicationsDir;
    QString mimeAppsFile;
    QString iconsDir;  // holds hicolor/<size>x<size>/apps/halvern.png
    static DesktopPlaces Current();
};

inline constexpr const char* kLauncherFile = "halvern.desktop";
inline constexpr const char* kUninstallEntryFile = "halvern-uninstall.desktop";
inline constexpr const char* kUrlScheme = "x-scheme-handler/hvn";
// The icon's name in the icon theme, and the window class the telephone's windows carry.
inline constexpr const char* kIconName = "halvern";
inline constexpr const char* kWindowClass = "Halvern";

// One argument of an Exec line, quoted as the desktop entry format wants it.
QString QuoteExecArgument(const QString& arg);

// The launcher that starts `program` in `workDir`; the hvn: address it is opened with becomes
// the program's command line. False when the file could not be written.
bool WriteLauncher(const QString& path, const QString& program, const QString& workDir);
bool WriteUninstallEntry(const QString& path, const QString& uninstaller);
// Copies the icon theme folders under `from` (hicolor/<size>x<size>/apps/halvern.png, as the
// installer leaves them in the installation folder) into `iconsDir`; the number copied.
int InstallIcons(const QString& from, const QString& iconsDir);
// Removes halvern.png from every size of the hicolor theme under `iconsDir`.
void RemoveIcons(const QString& iconsDir);
// Makes halvern.desktop the default handler of hvn: addresses (other lines stay as they are).
bool RegisterSchemeHandler(const QString& mimeAppsFile);
// The handler of hvn: addresses named in mimeapps.list, empty when none.
QString SchemeHandler(const QString& mimeAppsFile);

}  // namespace hvn
