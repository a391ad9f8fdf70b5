/*
 * Connects the main window's menu commands, quick help and online display. Commands arrive through
 * a hook that answers true for those it handles; menu signals and an application-wide event filter
 * turn pointer movement into help numbers for the quick help window. Do Not Disturb and the online
 * state live in the window, and the ext callbacks link them to registration and the buttons.
 * Install must run after the menus and controls exist, since the hooks are attached to what is
 * found at that moment.
 */
#include "call/MainCommands.h"

#include "call/AuxWindows.h"
#include "call/ControlIds.h"
#include "call/QuickHelpWindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>

namespace hvn {

using namespace ids;

namespace {

// The controls the main window's mouse tracking explains.
constexpr int kTracked[] = {kSpeedDialList, kEditSpeedDial, kMissedCalls, kStatusLine, kOnlineText,
                            kLine1,         kLine2,         kQuit,        kSend,       kHangUp,
                            kTalkPicture,   kMute,          kHold,        kSavingsBox, kJitterBar,
                            kDebugMark,     kType};
// Shown only during a call; without one the mouse over them explains nothing.
constexpr int kCallOnly[] = {kHangUp, kHold, kMute, kType, kTalkPicture};

const char* const kPagePhoneBook = "/userdir.cgi";
const char* const kPageGettingStarted = "/hvn_gettingstarted.html";
const char* const kPageSupport = "/hvn_troubleshooting.html";
const char* const kPageSupportForm = "/support_public/fsr_form.html";

}  // namespace

MainCommands::MainCommands(CPhoneDlg& dlg, AuxWindows* aux) : dlg_(dlg), aux_(aux) {}

MainCommands::~MainCommands() {
    // The filter sits on the application object, so this component must be destroyed while the
    // QApplication still exists.
    qApp->removeEventFilter(this);
}

MainCommands* MainCommands::Install(CPhoneDlg& dlg, AuxWindows* aux) {
    // The window takes the component over; the returned pointer does not own it. The hooks capture
    // this, so they must not be called once the component is gone.
    auto* c = dlg.AddComponent(std::make_unique<MainCommands>(dlg, aux));
    c->InstallHooks();
    return c;
}

void MainCommands::InstallHooks() {
    auto& ext = dlg_.ext;
    ext.commandHooks.push_back([this](int id) {
        auto page = [this](const char* p) {
            // The callback is looked up when the command arrives, so it may be set after this
            // hook. The command counts as handled even without one.
            if (dlg_.ext.startBrowser) dlg_.ext.startBrowser(QString::fromLatin1(p));
            return true;
        };
        switch (id) {
            case kCmdDoNotDisturb:
                ToggleDoNotDisturb();
                return true;
            case kCmdPublicPhoneBook:
                return page(kPagePhoneBook);
            case kCmdGettingStarted:
                return page(kPageGettingStarted);
            case kCmdOnlineHelp:
                return page(kPageSupport);
            case kCmdSupportEmail:
                return page(kPageSupportForm);
            case kNothing:
                return true;

            default:
                return false;
        }
    });
    // A handler that is already set is kept, so the order of installation decides whose version
    // runs.
    if (!ext.setOnline) ext.setOnline = [this](bool on) { SetOnline(on); };
    WatchMenus();
    // Enter on the focus keeper does nothing (it is never the dialog's default button).
    if (auto* nothing = dlg_.ControlAs<QPushButton>(kNothing)) {
        nothing->setAutoDefault(false);
        nothing->setDefault(false);
    }
    // Mouse moves reach the window only with tracking on, for it and every control.
    dlg_.setMouseTracking(true);
    // This reaches only the controls that exist now; one created later needs tracking switched on
    // itself.
    for (QWidget* w : dlg_.findChildren<QWidget*>()) w->setMouseTracking(true);
    qApp->installEventFilter(this);
    // The missed-call list opens wide enough to show its entries whole.
    if (auto* missed = dlg_.ControlAs<QComboBox>(kMissedCalls)) {
        auto fit = [missed] {
            int widest = missed->width();
            const QFontMetrics fm(missed->view()->font());
            // The 40 pixels are added to the text width: a 200 pixel entry asks for 240. The list
            // is never narrower than the closed box.
            for (int i = 0; i < missed->count(); ++i)
                widest = std::max(widest, fm.horizontalAdvance(missed->itemText(i)) + 40);
            missed->view()->setMinimumWidth(widest);
        };
        connect(missed->model(), &QAbstractItemModel::rowsInserted, this, fit);
        connect(missed->model(), &QAbstractItemModel::dataChanged, this, fit);
        fit();
    }
}

void MainCommands::WatchMenus() {
    QMenuBar* bar = dlg_.findChild<QMenuBar*>();
    if (!bar) return;
    static constexpr int kPopupHelp[] = {kHelpFileMenu, kHelpOptionsMenu, kHelpPhoneBookMenu,
                                         kHelpHelpMenu};
    const QList<QAction*> tops = bar->actions();
    // The help numbers are matched by position, so they must follow the order of the menu bar.
    // Menus after the fourth get no help.
    for (int i = 0; i < tops.size() && i < 4; ++i) {
        QMenu* menu = tops[i]->menu();
        if (!menu) continue;
        const int popupId = kPopupHelp[i];
        connect(menu, &QMenu::aboutToShow, this, [this, popupId] { OnMenuHelp(popupId); });
        connect(menu, &QMenu::aboutToHide, this, [this] { OnMenuHelp(-1); });
        connect(menu, &QMenu::hovered, this, [this](QAction* a) {
            // Any entry that opens a submenu is explained as the jitter menu; a second submenu
            // would need its own number here.
            if (a->menu())
                OnMenuHelp(kHelpJitterMenu);  // the submenu's entry
            else if (a->data().isValid())
                OnMenuHelp(a->data().toInt());
        });
        for (QAction* a : menu->actions())
            if (QMenu* sub = a->menu())
                connect(sub, &QMenu::hovered, this,
                        [this](QAction* s) { OnMenuHelp(s->data().toInt()); });
    }
}

void MainCommands::OnMenuHelp(int id) {
    // Both the window set and the quick help window may be absent, and then help is dropped.
    if (aux_ && aux_->quickHelp()) aux_->quickHelp()->ShowMenuHelp(id);
}

int MainCommands::HelpId(int controlId) {
    // The savings figures and their button are the savings box.
    if (controlId == kSavingsCall || controlId == kSavingsAll || controlId == kCallTime ||
        controlId == kClearCounters)
        return kSavingsBox;
    for (int id : kTracked)
        if (id == controlId) return id;
    return 0;
}

void MainCommands::OnHover(int controlId) {
    if (!aux_ || !aux_->quickHelp()) return;
    const int id = HelpId(controlId);
    const bool inCall = dlg_.line(1).state >= kStateTalking || dlg_.line(2).state >= kStateTalking;
    // A held line still counts as a call, because the hold bits only raise its state. Without a
    // call, these controls return before the help window is told anything, while an untracked
    // control passes 0 on.
    if (!inCall)
        for (int hidden : kCallOnly)
            if (id == hidden) return;
    aux_->quickHelp()->ShowControlHelp(id);
}

bool MainCommands::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::WindowActivate && watched == &dlg_) {
        // No command button keeps the keyboard focus: the hidden NOTHING control takes it.
        if (QWidget* nothing = dlg_.Control(kNothing))
            nothing->setFocus(Qt::ActiveWindowFocusReason);
        return false;
    }
    if (e->type() != QEvent::MouseMove) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    // The filter sees the events of every window in the program, so moves over other windows are
    // dropped here.
    if (!w || w->window() != &dlg_) return false;
    // The direct child of the window under the pointer.
    const QPoint at = dlg_.mapFromGlobal(static_cast<QMouseEvent*>(e)->globalPosition().toPoint());
    QWidget* child = dlg_.childAt(at);
    while (child && child->parentWidget() != &dlg_) child = child->parentWidget();
    // Bare window area gives a null child, so hoverSeen_ lets the very first move through even
    // there. After that, moves within one control are ignored.
    if (child == lastHover_ && hoverSeen_) return false;
    lastHover_ = child;
    hoverSeen_ = true;
    // A control without the property gives 0, the same as no control.
    OnHover(child ? child->property("ctrlId").toInt() : 0);
    return false;
}

void MainCommands::SetOnline(bool on) {
    dlg_.online() = on ? 1 : 0;
    if (auto* text = dlg_.ControlAs<QLabel>(kOnlineText)) {
        text->setText(on ? QStringLiteral("Online") : QStringLiteral("Finding Net Phone Book.."));
        QPalette pal = text->palette();
        pal.setColor(QPalette::Window, on ? QColor(0, 255, 0) : QColor(255, 0, 0));
        text->setPalette(pal);
    }
    if (!on) dlg_.timers().KillTimer(kTimerOnline);
    if (dlg_.ext.updateButtons) dlg_.ext.updateButtons();
}

void MainCommands::ToggleDoNotDisturb() {
    // This is a reference, so the assignments below change the window's own flag.
    int& dnd = dlg_.doNotDisturb();
    if (dnd) {
        dnd = 0;
        dlg_.SetMenuCheck(kCmdDoNotDisturb, false);
        if (dlg_.ext.startRegistration) dlg_.ext.startRegistration();
        return;
    }
    dnd = 1;
    if (dlg_.ext.stopRegistration) dlg_.ext.stopRegistration();
    // Going offline writes its own "Finding Net Phone Book.." text, so the Do Not Disturb text
    // must be set after it or it would be overwritten.
    if (dlg_.ext.setOnline) dlg_.ext.setOnline(false);
    if (auto* text = dlg_.ControlAs<QLabel>(kOnlineText))
        text->setText(QStringLiteral("Do Not Disturb..."));
    dlg_.SetMenuCheck(kCmdDoNotDisturb, true);
}

}  // namespace hvn
