#pragma once
// Plugs the first-run installation into the telephone: DoInstall at start-up while Install is
// not "0", the hvn: handler at every start, the updater swap at the end of start-up, and the
// pages of the maker's web site for the menu commands.
//
// The installation and the desktop registration run only for a telephone started from its
// installation folder (an installed copy); a telephone run from a build folder registers nothing
// with the desktop, since the entries would name programs that are not installed.
#include "call/CPhoneDlg.h"
#include "shell/Browser.h"
#include "shell/Installation.h"

#include <functional>

namespace hvn {

class SpeedDialBook;

class FirstRunInstall : public PhoneComponent {
  public:
    struct Options {
        SpeedDialBook* book = nullptr;  // the names file (AddNameToDatabase)
        // Overrides for tests; empty: the real ones.
        std::function<bool()> runsInstalled;
        std::function<bool()> license;
        std::function<bool()> tuneAudio;
        BrowserLauncher launcher = BrowserLauncher::System();
    };
    static FirstRunInstall* Install(CPhoneDlg& dlg, Options options);
    // The tuning wizard of the window: true when the user completed it.
    void SetTuneAudio(std::function<bool()> tune) { options_.tuneAudio = std::move(tune); }

    FirstRunInstall(CPhoneDlg& dlg, Options options);
    bool RunsInstalled() const;
    Installation MakeInstallation();
    void OpenPage(const QString& path);

  private:
    CPhoneDlg& dlg_;
    Options options_;
};

}  // namespace hvn
