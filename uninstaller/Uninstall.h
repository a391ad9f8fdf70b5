#pragma once
// What the uninstaller removes, in order: the launchers (desktop and applications menu), the
// "Uninstall Halvern" entry and the icons, the settings key and the uninstall key, the files of
// the installation folder that are ours, the folder when it is empty (and its parent, for the
// default folder), and its own program file. Every step runs even when an earlier one failed;
// failures are skipped silently.
//
// Ours means: the folder holds the installer's record (kInstallationRecord) and the file is
// named in it, or it is one the telephone writes there (the hand-off file, update files, the
// updater waiting to be swapped in). The user's data, the speed dial list (hvn.lst) and the
// directory server cache (hvncache.ds), go only when the user asks for it. A folder without the
// record is not an installation of ours: nothing in it is touched.
//
// What stays: the hvn: address keys and the desktop's handler choice for them, other files of the
// home (the settings store file, the debug log), anything else in the installation folder (which
// then stays too).
#include "shell/DesktopEntries.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace hvn {

class RegistryStore;

class Uninstall {
  public:
    struct Config {
        RegistryStore* store = nullptr;
        QString installDir;
        QString ownFile;  // the uninstaller's own program file
        DesktopPlaces places;
        // Also remove the parent of the folder when it is empty (the default folder's home).
        bool removeParent = false;
        std::function<void(const QString& text)> progress;  // text 1000
    };

    explicit Uninstall(Config config);
    // True when the folder holds the record of our installer.
    bool IsOurInstallation() const;
    // The files of the installation folder that will be deleted (list box 1002), relative to it:
    // those the installer's record names and those the telephone writes, that exist as plain
    // files (no links); the record itself comes last. Empty when the folder is not ours.
    QStringList ListFiles() const;
    // The user's data in the folder (hvn.lst, hvn.keys, hvncache.ds) that exists.
    QStringList UserDataFiles() const;
    void Run(const QStringList& files);

  private:
    void Progress(const QString& text);
    bool Plain(const QString& name) const;
    Config c_;
};

}  // namespace hvn
