#pragma once
// The main window's remaining commands and indicators: do-not-disturb, the pages of the maker's
// site, the menu help and the mouse tracking that feed the quick help window, and the colours
// of the online text.
#include "call/CPhoneDlg.h"

#include <QObject>

class QMenu;

namespace hvn {

class AuxWindows;

class MainCommands : public QObject, public PhoneComponent {
    Q_OBJECT
  public:
    MainCommands(CPhoneDlg& dlg, AuxWindows* aux);
    ~MainCommands() override;
    static MainCommands* Install(CPhoneDlg& dlg, AuxWindows* aux);

    // "&Do Not Disturb".
    void ToggleDoNotDisturb();
    // The online state when the directory component does not show it itself.
    void SetOnline(bool on);
    // Quick-help identifier of a main-window control (0: any other).
    static int HelpId(int controlId);
    // Menu help: the identifier for a popup (by its place) or a command.
    void OnMenuHelp(int id);
    // The mouse moved over this control of the main window.
    void OnHover(int controlId);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void InstallHooks();
    void WatchMenus();

    CPhoneDlg& dlg_;
    AuxWindows* aux_;
    QWidget* lastHover_ = nullptr;
    bool hoverSeen_ = false;
};

}  // namespace hvn
