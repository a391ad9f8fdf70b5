#pragma once
// What the uninstaller removes, in order: the launchers (desktop and applications menu) and the
// "Uninstall Halvern" entry, the settings key and the uninstall key, the plain files of the
// installation folder, the folder and its parent when they are empty, and its own program file.
// Every step runs even when an earlier one failed; failures are skipped silently.
//
// What stays: the hvn: address keys and the desktop's handler choice for them, other files of the
// home (the settings store file, the debug log), read-only files and sub-folders of the
// installation folder (which then stays too).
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
        std::function<void(const QString& text)> progress;  // text 1000
    };

    explicit Uninstall(Config config);
    // The plain files of the installation folder that will be deleted (list box 1002): regular,
    // writable files; no folders, no links, nothing read-only.
    QStringList ListFiles() const;
    void Run(const QStringList& files);

  private:
    void Progress(const QString& text);
    Config c_;
};

}  // namespace hvn
