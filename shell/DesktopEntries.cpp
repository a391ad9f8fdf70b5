/*
 * Puts the telephone on a freedesktop desktop: it writes desktop entries, copies theme icons and
 * edits the default-handler list. DesktopPlaces::Current only works out paths; callers hand these
 * to the other functions, which keep no state between calls. Launcher, uninstall entry and handler
 * list end in WriteText, while icons are copied separately. Values pass through EscapeValue, and
 * programs in Exec lines through QuoteExecArgument before that. RegisterSchemeHandler names the
 * launcher by file name alone, so WriteLauncher must also have put that file in the applications
 * folder for the default to lead anywhere.
 */
#include "shell/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#include <utime.h>

namespace hvn {
namespace {

// Creates missing parent folders, then replaces the file in one step through QSaveFile, so a
// failure before the commit leaves the old content in place. The mode ends as 0700 or 0600,
// whatever the file had before; a failed mode change does not alter the result.
bool WriteText(const QString& path, const QString& text, bool executable) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    // The result needs no test here: QSaveFile remembers a write error and commit() then returns
    // false.
    f.write(text.toUtf8());
    if (!f.commit()) return false;
    // A launcher on the desktop must be executable to be trusted by the file manager.
    QFile::setPermissions(
        path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                  (executable ? QFile::ExeOwner | QFile::ExeUser : QFile::Permissions()));
    return true;
}

// A value of a desktop entry: backslash, newline and tab written as escapes.
QString EscapeValue(QString v) {
    // Backslashes go first. Done last, this would double the ones that the newline and tab escapes
    // have just added.
    v.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    v.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    v.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    return v;
}

}  // namespace

DesktopPlaces DesktopPlaces::Current() {
    DesktopPlaces p;
    p.desktopDir = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    p.applicationsDir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    p.mimeAppsFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                     QStringLiteral("/mimeapps.list");
    p.iconsDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                 QStringLiteral("/icons");
    return p;
}

// Plain arguments pass unchanged; an empty one must become "" or it would vanish from the command
// line. Inside the quotes only the double quote, backtick, dollar sign and backslash take a
// backslash. For example, a$b 5% comes out as "a\$b 5%%".
QString QuoteExecArgument(const QString& arg) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
    bool plain = !arg.isEmpty();
    for (QChar c : arg)
        if (reserved.contains(c)) plain = false;
    QString out;
    if (plain) {
        out = arg;
    } else {
        out = QStringLiteral("\"");
        for (QChar c : arg) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    }
    // In an Exec line a percent sign starts a field code, so a literal one is doubled, inside
    // quotes as well.
    out.replace(QLatin1Char('%'), QLatin1String("%%"));
    return out;
}

bool WriteLauncher(const QString& path, const QString& program, const QString& workDir) {
    QString t;
    t += QStringLiteral("[Desktop Entry]\n");
    t += QStringLiteral("Type=Application\n");
    t += QStringLiteral("Name=Halvern\n");
    t += QStringLiteral("GenericName=Internet Telephone\n");
    t += QStringLiteral("Comment=Call the people on your speed dial list over the internet\n");
    t += QStringLiteral("Keywords=telephone;phone;call;voice;chat;internet;speed dial;\n");
    // The menu hides the entry once the program is gone.
    t += QStringLiteral("TryExec=") + EscapeValue(program) + QLatin1Char('\n');
    // Quoting comes before escaping because a reader undoes them in reverse. /opt/a$b/hvn is first
    // quoted to "/opt/a\$b/hvn", then written as "/opt/a\\$b/hvn". The %u is added after both,
    // since quoting would double its percent sign and the address would never be filled in.
    // TryExec takes a bare path, so it is escaped but not quoted.
    t +=
        QStringLiteral("Exec=") + EscapeValue(QuoteExecArgument(program)) + QStringLiteral(" %u\n");
    t += QStringLiteral("Path=") + EscapeValue(workDir) + QLatin1Char('\n');
    t += QStringLiteral("Icon=") + QLatin1String(kIconName) + QLatin1Char('\n');
    t += QStringLiteral("Terminal=false\n");
    t += QStringLiteral("Categories=Network;Telephony;\n");
    t += QStringLiteral("MimeType=") + QLatin1String(kUrlScheme) + QStringLiteral(";\n");
    t += QStringLiteral("StartupWMClass=") + QLatin1String(kWindowClass) + QLatin1Char('\n');
    return WriteText(path, t, true);
}

bool WriteUninstallEntry(const QString& path, const QString& uninstaller) {
    QString t;
    t += QStringLiteral("[Desktop Entry]\n");
    t += QStringLiteral("Type=Application\n");
    t += QStringLiteral("Name=Uninstall Halvern\n");
    t += QStringLiteral("Comment=Remove the Halvern telephone from this computer\n");
    t += QStringLiteral("Keywords=remove;uninstall;telephone;Halvern;\n");
    t += QStringLiteral("TryExec=") + EscapeValue(uninstaller) + QLatin1Char('\n');
    t += QStringLiteral("Exec=") + EscapeValue(QuoteExecArgument(uninstaller)) + QLatin1Char('\n');
    t += QStringLiteral("Icon=") + QLatin1String(kIconName) + QLatin1Char('\n');
    t += QStringLiteral("Terminal=false\n");
    t += QStringLiteral("Categories=Settings;\n");
    t += QStringLiteral("StartupWMClass=Halvern Uninstall\n");
    return WriteText(path, t, true);
}

// Each size stands alone: one that cannot be read or written is skipped and not counted, and the
// rest go on. A missing source theme lists no sizes and gives 0.
int InstallIcons(const QString& from, const QString& iconsDir) {
    int copied = 0;
    const QString file = QLatin1String(kIconName) + QStringLiteral(".png");
    const QDir sizes(QDir(from).filePath(QStringLiteral("hicolor")));
    for (const QString& size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString source = sizes.filePath(size + QStringLiteral("/apps/") + file);
        // isFile() follows links, so isSymLink() is needed as well to turn links away. A file of
        // exactly 1048576 bytes still passes.
        const QFileInfo info(source);
        // Only plain files of a sane size (an icon, not whatever a link points at).
        if (!info.isFile() || info.isSymLink() || info.size() > 1024 * 1024) continue;
        const QString dir = QStringLiteral("%1/hicolor/%2/apps").arg(iconsDir, size);
        QFile in(source);
        if (!QDir().mkpath(dir) || !in.open(QIODevice::ReadOnly)) continue;
        QSaveFile out(dir + QLatin1Char('/') + file);
        if (!out.open(QIODevice::WriteOnly)) continue;
        out.write(in.readAll());
        if (out.commit()) ++copied;
    }
    // Icon themes notice new icons by the change time of the theme folder.
    if (copied)
        ::utime(QFile::encodeName(iconsDir + QStringLiteral("/hicolor")).constData(), nullptr);
    return copied;
}

// Walks the sizes present in the target theme, not those of the installation, so icons of an
// earlier set of sizes go too. The folders stay, as other programs may keep icons there.
void RemoveIcons(const QString& iconsDir) {
    const QDir sizes(QDir(iconsDir).filePath(QStringLiteral("hicolor")));
    const QString file = QLatin1String(kIconName) + QStringLiteral(".png");
    for (const QString& size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QFile::remove(sizes.filePath(size + QStringLiteral("/apps/") + file));
}

// Reads the whole list, changes or adds one line and writes everything back. A missing file gives
// no lines and is created with just the section and the entry.
bool RegisterSchemeHandler(const QString& mimeAppsFile) {
    QStringList lines;
    QFile in(mimeAppsFile);
    if (in.open(QIODevice::ReadOnly)) {
        QTextStream s(&in);
        while (!s.atEnd()) lines << s.readLine();
        in.close();
    }
    const QString entry =
        QLatin1String(kUrlScheme) + QLatin1Char('=') + QLatin1String(kLauncherFile);
    int section = -1, end = int(lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        const QString l = lines[i].trimmed();
        if (l.startsWith(QLatin1Char('['))) {
            if (section >= 0) {
                end = i;
                break;
            }
            if (l == QLatin1String("[Default Applications]")) section = i;
        }
    }
    if (section < 0) {
        if (!lines.isEmpty() && !lines.last().isEmpty()) lines << QString();
        lines << QStringLiteral("[Default Applications]") << entry;
    } else {
        bool replaced = false;
        for (int i = section + 1; i < end; ++i)
            if (lines[i].trimmed().startsWith(QLatin1String(kUrlScheme) + QLatin1Char('='))) {
                lines[i] = entry;
                replaced = true;
            }
        // With no entry to replace, the new one goes directly below the header, which keeps it
        // inside the section even when another section follows.
        if (!replaced) lines.insert(section + 1, entry);
    }
    // The file is the user's (other programs write it too): it keeps the mode it had.
    const bool existed = QFileInfo::exists(mimeAppsFile);
    const QFile::Permissions mode = QFileInfo(mimeAppsFile).permissions();
    const bool ok =
        WriteText(mimeAppsFile, lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), false);
    // WriteText has just set 0600, so the mode read before the write is put back. A newly created
    // file keeps 0600.
    if (ok && existed) QFile::setPermissions(mimeAppsFile, mode);
    return ok;
}

QString SchemeHandler(const QString& mimeAppsFile) {
    QFile in(mimeAppsFile);
    if (!in.open(QIODevice::ReadOnly)) return {};
    QTextStream s(&in);
    bool section = false;
    while (!s.atEnd()) {
        const QString l = s.readLine().trimmed();
        // Every header switches the flag on or off, so a key outside the default section is never
        // taken for the handler.
        if (l.startsWith(QLatin1Char('['))) section = l == QLatin1String("[Default Applications]");
        // The equals sign in the prefix keeps longer scheme names from matching, and the + 1 skips
        // it. From a value such as a.desktop;b.desktop; only a.desktop is returned.
        if (section && l.startsWith(QLatin1String(kUrlScheme) + QLatin1Char('=')))
            return l.mid(int(qstrlen(kUrlScheme)) + 1).section(QLatin1Char(';'), 0, 0);
    }
    return {};
}

}  // namespace hvn
