/*
 * Runs the telephone's main window. The constructor lays out the controls and menus and files them
 * by id, and clicks, menu choices and restored settings go through OnCommand, where hooks held in
 * ext get the first chance before the built-in cases. Messages, timers and keys follow the same
 * pattern. Start-up has two stages: OnInitDialog loads the settings and sets the startup timer,
 * and its tick runs Initialize, which brings up servers, audio and clients. Shutdown goes through
 * Quit, which stops the timers, runs the teardown steps in a fixed order, saves, and posts
 * kWmQuit, whose handler ends the dialog.
 */
#include "call/CPhoneDlg.h"

#include "call/Artwork.h"
#include "call/BitmapButton.h"
#include "call/ControlIds.h"
#include "contacts/CMissedCallList.h"
#include "platform/Paths.h"
#include "platform/RegistryStore.h"
#include "platform/ui/QtPrompter.h"
#include "shell/CPhoneApp.h"
#include "shell/Command.h"
#include "shell/Sounds.h"
#include "shell/ui/CAboutBox.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <tuple>

namespace hvn {

using namespace ids;

namespace {

// Characters kept of the tray tip. "Halvern" has 7, so the cut in UpdateTrayIcon changes nothing
// until a tip grows past 17.
constexpr int kTrayTipMax = 17;

}  // namespace

CPhoneDlg::CPhoneDlg() : CPhoneDlg(Deps()) {}

// Takes what the caller supplies and makes its own where a dependency is missing. The prompter has
// to be settled before the settings store, which is built on it, and BuildControls has to run
// before BuildMenu, which takes the menu bar's width from the size fixed there.
CPhoneDlg::CPhoneDlg(Deps deps) : QDialog(nullptr), deps_(std::move(deps)) {
    if (deps_.prompter) {
        prompter_ = deps_.prompter;
    } else {
        // ownPrompter_ is filled in just this branch; prompter_ is a plain pointer either way, so
        // a prompter that is handed in stays the caller's and must outlive the window.
        ownPrompter_ = std::make_unique<QtPrompter>(this);
        prompter_ = ownPrompter_.get();
    }
    store_ = deps_.store ? deps_.store : &RegistryStore::Default();
    settingsStore_ = std::make_unique<SettingsStore>(
        *store_, *prompter_, [](const QString& tag, const QString& text) { DebugLog(tag, text); },
        &debug_);
    port_ = std::make_unique<MessagePort>(*this, this);
    timers_ = deps_.makeTimers ? deps_.makeTimers(*this) : std::make_unique<QtTimers>(*this, this);
    // Without a folder from the caller installDir_ stays empty here, while settings_ gets the
    // default. LoadSpeedDial copies the folder from the loaded settings into installDir_ later.
    installDir_ = deps_.installDir;
    settings_.installDir = installDir_.isEmpty() ? DefaultInstallDir() : installDir_;
    // The installation leaves its cookie in its folder, not wherever the telephone is started.
    settingsStore_->SetCookieDir(settings_.installDir);
    settings_.dirServer = DefaultDirServer();
    settings_.sknServer = DefaultSknServer();

    setWindowTitle(QStringLiteral("Halvern"));
    setWindowIcon(art::Icon(128));
    setObjectName(QStringLiteral("dlg%1").arg(kDlgPhone));
    BuildControls();
    BuildMenu();
}

// The application filter goes first, so key events raised while the components are being destroyed
// no longer reach the key hooks. Components are popped from the back: the one added last goes
// first and can still use those added before it.
CPhoneDlg::~CPhoneDlg() {
    qApp->removeEventFilter(this);
    if (tray_) tray_->hide();
    while (!components_.empty()) components_.pop_back();
}

void CPhoneDlg::SetLight(std::array<bool, 3>& lights, int& anyOn, int line, bool on, int id1,
                         int id2) {
    // Lines count from 1 and slot 0 of the array is unused, so other numbers are dropped before
    // they can index it.
    if (line < 1 || line > 2) return;
    lights[static_cast<size_t>(line)] = on;
    Control(line == 1 ? id1 : id2)->setVisible(on);
    // The window-wide flags choose the tray icon.
    const int any = lights[1] || lights[2];
    if (any != anyOn) {
        anyOn = any;
        UpdateTrayIcon(kTrayModify);
    }
}

void CPhoneDlg::SetTxLight(int line, bool on) {
    SetLight(txLights_, txLight_, line, on, kTx1, kTx2);
}

void CPhoneDlg::SetRxLight(int line, bool on) {
    SetLight(rxLights_, rxLight_, line, on, kRx1, kRx2);
}

void CPhoneDlg::ShowJitterBar(const QString& text) {
    ControlAs<QLabel>(kJitterBar)->setText(text);
}

// A command without a menu item is ignored. Setting the check from code does not emit triggered,
// so OnCommand is not run by this.
void CPhoneDlg::SetMenuCheck(int command, bool checked) {
    if (QAction* a = MenuAction(command)) a->setChecked(checked);
}

// An address given at construction wins over the one from Paths; a null QHostAddress means none
// was given.
QHostAddress CPhoneDlg::bindAddress() const {
    return deps_.bind.isNull() ? Paths::BindAddress() : deps_.bind;
}

// ---- the view -------------------------------------------------------------------------------

void CPhoneDlg::AddControl(int id, QWidget* w, int x, int y, int width, int height, bool visible) {
    // The object name and the ctrlId property carry the number, so a widget can be found by it
    // from outside as well as through Control.
    w->setObjectName(QStringLiteral("ctl%1").arg(id));
    w->setProperty("ctrlId", id);
    w->setGeometry(x, y, width, height);
    w->setVisible(visible);
    // The map finds widgets but does not own them; they belong to their Qt parent. Adding a second
    // widget under the same id would replace the first in the map and leave it on the window.
    controls_[id] = w;
}

// Creates the widgets once, at fixed pixel positions. Those a call needs, such as HANGUP, HOLD and
// MUTE, are made here too but start hidden, so that Control finds them from the beginning.
void CPhoneDlg::BuildControls() {
    // Positions follow the dialog resource's arrangement: speed dial list on top, the call
    // buttons and indicators below it, the status and savings lines at the bottom.
    setFixedSize(380, 560);
    const int top = 26;  // room for the menu bar
    auto label = [this](const QString& text) {
        auto* l = new QLabel(text, this);
        l->setTextFormat(Qt::PlainText);  // status lines show names other people chose
        return l;
    };
    // A button made here just reports its id to OnCommand. Ids without a case in the switch there,
    // such as kSend or kHold, have an effect through a command hook.
    auto button = [this](int id, const QString& caption) {
        auto* b = new BitmapButton(caption, this);
        connect(b, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        return b;
    };

    // The speed dial list under its group box "Double-Click on an entry to call...".
    auto* listBox = new QGroupBox(QStringLiteral("Double-Click on an entry to call..."), this);
    listBox->setObjectName(QStringLiteral("speedDialBox"));
    listBox->setGeometry(6, top, 258, 256);
    auto* list = new QListWidget(this);
    AddControl(kSpeedDialList, list, 10, top + 22, 250, 230, true);
    // The clicked item is not passed on: whoever handles kSpeedDialList has to ask the list which
    // row is current.
    connect(list, &QListWidget::itemDoubleClicked, this, [this] { OnCommand(kSpeedDialList); });

    auto* edit = new QPushButton(QStringLiteral("Edit Speed Di&al List"), this);
    connect(edit, &QPushButton::clicked, this, [this] { OnCommand(kEditSpeedDial); });
    AddControl(kEditSpeedDial, edit, 10, top + 258, 250, 24, true);

    auto* missed = new CMissedCallList(this);
    AddControl(kMissedCalls, missed, 10, top + 286, 250, 24, true);

    AddControl(kQuit, button(kQuit, QStringLiteral("&QUIT")), 280, top + 4, 84, 28, true);
    AddControl(kSend, button(kSend, QStringLiteral("&SEND")), 280, top + 36, 84, 28, true);
    AddControl(kHangUp, button(kHangUp, QStringLiteral("HANG&UP")), 280, top + 68, 84, 28, false);
    AddControl(kHold, button(kHold, QStringLiteral("HO&LD")), 280, top + 100, 84, 28, false);
    AddControl(kMute, button(kMute, QStringLiteral("&MUTE")), 280, top + 132, 84, 28, false);
    AddControl(kType, button(kType, QStringLiteral("&TYPE")), 280, top + 164, 84, 28, false);
    // HOLD shows the current line held, TYPE the chat window open, as MUTE and TALK show theirs.
    for (int id : {kHold, kType}) ControlAs<QPushButton>(id)->setCheckable(true);
    AddControl(kTalkButton, button(kTalkButton, QStringLiteral("TALK")), 280, top + 196, 84, 28,
               false);
    auto* talk = new QLabel(this);
    talk->setPixmap(art::Bitmap(QStringLiteral("TALKU"), QSize(84, 40)));
    talk->installEventFilter(this);
    AddControl(kTalkPicture, talk, 280, top + 200, 84, 40, false);
    auto* nothing = button(kNothing, QStringLiteral("NOTHING"));
    AddControl(kNothing, nothing, 368, top + 4, 6, 18, true);

    auto* line1 = new QRadioButton(QStringLiteral("Line 1 - Idle"), this);
    line1->setEnabled(false);
    // Radio buttons under one parent normally exclude each other. With that off, each line button
    // keeps its own mark, and a click flips that mark before OnCommand runs.
    line1->setAutoExclusive(false);
    connect(line1, &QRadioButton::clicked, this, [this] { OnCommand(kLine1); });
    // Each line with its hold row right under it: line 1, its hold texts, line 2 in its group
    // box, its hold texts.
    AddControl(kLine1, line1, 10, top + 316, 250, 22, true);
    auto* group2 = new QGroupBox(this);
    AddControl(kLine2Group, group2, 6, top + 354, 258, 30, false);
    auto* line2 = new QRadioButton(QStringLiteral("Line 2 - Idle"), this);
    line2->setEnabled(false);
    line2->setAutoExclusive(false);
    connect(line2, &QRadioButton::clicked, this, [this] { OnCommand(kLine2); });
    AddControl(kLine2, line2, 10, top + 358, 250, 22, false);

    // The logo stands where HOLD and MUTE are: it covers 100 to 164 below top, they cover 100 to
    // 128 and 132 to 160. It is also stacked above them, so it has to be hidden when they are
    // shown.
    auto* logo = new QLabel(this);
    logo->setPixmap(art::Icon(128).pixmap(64, 64, QIcon::Normal));
    AddControl(kLogo, logo, 290, top + 100, 64, 64, true);

    // The Tx and Rx lights: white on blue.
    auto light = [&](const QString& text) {
        QLabel* l = label(text);
        l->setAlignment(Qt::AlignCenter);
        l->setStyleSheet(QStringLiteral("background: rgb(0,0,255); color: white;"));
        return l;
    };
    // Beside their line, right of the group boxes (never over an edge).
    AddControl(kTx1, light(QStringLiteral("Tx")), 268, top + 319, 18, 16, false);
    AddControl(kRx1, light(QStringLiteral("Rx")), 288, top + 319, 18, 16, false);
    AddControl(kTx2, light(QStringLiteral("Tx")), 268, top + 361, 18, 16, false);
    AddControl(kRx2, light(QStringLiteral("Rx")), 288, top + 361, 18, 16, false);

    auto holdBitmap = [this]() {
        auto* l = new QLabel(this);
        l->setPixmap(art::Bitmap(QStringLiteral("HOLDU"), QSize(20, 16)));
        return l;
    };
    // A line's two hold marks share the row under it: "You are on hold" on the left, "Your
    // party is on hold" on the right.
    auto holdText = [&](const QString& text) {
        QLabel* l = label(text);
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() * 0.9);
        l->setFont(f);
        return l;
    };
    // One pass for each line, with the row's y and its four ids. Within a row the pieces follow
    // one another without overlap: mark from x 10 to 30, text 32 to 136, mark 138 to 158, text 160
    // to 286.
    for (const auto& [y, onHoldMark, onHoldText, partyMark, partyText] :
         {std::tuple{top + 338, kOnHoldBitmap1, kOnHoldText1, kPartyHoldBitmap1, kPartyHoldText1},
          std::tuple{top + 386, kOnHoldBitmap2, kOnHoldText2, kPartyHoldBitmap2,
                     kPartyHoldText2}}) {
        AddControl(onHoldMark, holdBitmap(), 10, y, 20, 16, false);
        AddControl(onHoldText, holdText(QStringLiteral("You are on hold")), 32, y, 104, 16, false);
        AddControl(partyMark, holdBitmap(), 138, y, 20, 16, false);
        AddControl(partyText, holdText(QStringLiteral("Your party is on hold")), 160, y, 126, 16,
                   false);
    }

    auto* status = label(QString());
    AddControl(kStatusLine, status, 10, top + 416, 360, 18, true);
    auto* online = label(QString());
    online->setAlignment(Qt::AlignCenter);
    // A label does not paint its palette's Window colour unless it fills its background; without
    // this the red set further down would not show.
    online->setAutoFillBackground(true);
    AddControl(kOnlineText, online, 10, top + 438, 250, 18, true);
    auto* jitter = label(QString());
    jitter->setAutoFillBackground(true);
    jitter->setStyleSheet(QStringLiteral("background: black; color: rgb(255,255,0);"));
    AddControl(kJitterBar, jitter, 266, top + 438, 84, 18, true);

    // The long distance savings: this call, all calls, and this call's time.
    AddControl(kSavingsBox, new QGroupBox(QStringLiteral("Long Distance Savings"), this), 6,
               top + 462, 364, 62, true);
    // These headings are placed directly and not put in the control map, since their text is fixed
    // and nothing looks them up by id.
    auto caption = [&](const QString& text, int x) {
        QLabel* l = label(text);
        l->setGeometry(x, top + 480, 80, 16);
        l->setStyleSheet(QStringLiteral("color: rgb(64,64,64);"));
    };
    caption(QStringLiteral("This call"), 14);
    caption(QStringLiteral("All calls"), 96);
    caption(QStringLiteral("Call time"), 178);
    // The starting texts equal what ShowSavings prints for zero ticks, so the first refresh with
    // empty counters changes nothing visible.
    AddControl(kSavingsCall, label(QStringLiteral("$0.00")), 14, top + 498, 80, 18, true);
    AddControl(kSavingsAll, label(QStringLiteral("$0.00")), 96, top + 498, 80, 18, true);
    AddControl(kCallTime, label(QStringLiteral("0:00")), 178, top + 498, 60, 18, true);
    auto* clear = new QPushButton(QStringLiteral("Clear Counte&rs"), this);
    connect(clear, &QPushButton::clicked, this, [this] { OnCommand(kClearCounters); });
    // Wider (to the left, up to the call time) where the font needs more for the caption.
    const int clearWidth = std::clamp(clear->sizeHint().width(), 112, 124);
    AddControl(kClearCounters, clear, 362 - clearWidth, top + 488, clearWidth, 26, true);

    auto* debugMark = label(QStringLiteral("d"));
    debugMark->setAlignment(Qt::AlignRight);
    AddControl(kDebugMark, debugMark, 354, top + 438, 14, 18, false);
    auto* conf = new QCheckBox(QStringLiteral("&CONF."), this);
    connect(conf, &QCheckBox::clicked, this, [this] { OnCommand(kConference); });
    // Right of the lights, between the two lines it joins.
    AddControl(kConference, conf, 308, top + 338, 66, 24, false);
    AddControl(kTButton, new QPushButton(QStringLiteral("T"), this), 10, top + 530, 20, 20, false);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(192, 192, 192));
    // The line buttons start disabled, so their captions are drawn in the disabled text colour;
    // this dark grey keeps them readable on the light grey window.
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(96, 96, 96));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(96, 96, 96));
    setPalette(pal);
    // The online text is green while online and red while offline; it starts offline.
    QPalette onlinePal = online->palette();
    onlinePal.setColor(QPalette::Window, QColor(255, 0, 0));
    online->setPalette(onlinePal);
    setAutoFillBackground(true);
    // No button of the window is a default button, and none presses itself on Enter: Enter
    // acts only where a key command gives it a meaning (the speed dial list).
    for (QPushButton* b : findChildren<QPushButton*>()) {
        // Push buttons inside a QDialog are auto-default unless told otherwise. The loop has to
        // come after the buttons are created, because a button added later would not be covered.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // Installed on the application, so keys are seen whichever child has the focus. The filter
    // then also sees other windows' events, which eventFilter sorts out by comparing the window.
    qApp->installEventFilter(this);
}

// Builds the menus through one helper, which ties an item to OnCommand and files it in actions_ by
// id. OnCommand uses several of these items without a null check, so the jitter, half duplex,
// accessibility and hands free items must exist before it runs.
void CPhoneDlg::BuildMenu() {
    menuBar_ = new QMenuBar(this);
    menuBar_->setGeometry(0, 0, width(), 24);
    // Qt flips a checkable item before it emits triggered. The cases in OnCommand then set the
    // mark again from the stored value, so the value decides and not the click.
    auto add = [this](QMenu* menu, int id, const QString& text, bool checkable = false) {
        QAction* a = menu->addAction(text);
        a->setCheckable(checkable);
        a->setData(id);
        a->setObjectName(QStringLiteral("cmd%1").arg(id));
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        actions_[id] = a;
        return a;
    };
    QMenu* file = menuBar_->addMenu(QStringLiteral("&File"));
    add(file, kCmdExit, QStringLiteral("&Exit"));

    QMenu* options = menuBar_->addMenu(QStringLiteral("&Options"));
    // Checked from the start to match handsFree_, which OnInitDialog sets to 1; kCmdHandsFree
    // flips both together.
    add(options, kCmdHandsFree, QStringLiteral("&Hands Free"), true)->setChecked(true);
    add(options, kCmdDoNotDisturb, QStringLiteral("&Do Not Disturb"), true);
    add(options, kCmdQuickHelp, QStringLiteral("&Quick Help"), true);
    add(options, kCmdTuneAudio, QStringLiteral("&Tune Audio"));
    add(options, kCmdDiagnostics, QStringLiteral("&Sound Diagnostics"), true);
    // The items are not in an action group, so Qt does not make them exclusive. OnCommand moves
    // the mark among the automatic and the four fixed settings; the adaptive item is outside that
    // loop.
    QMenu* jitter = options->addMenu(QStringLiteral("&Compensate for Choppy Audio"));
    add(jitter, kCmdJitterAuto, QStringLiteral("&Automatic Compensation"), true);
    add(jitter, kCmdJitter100, QStringLiteral("&1. Slightly Choppy"), true);
    add(jitter, kCmdJitter250, QStringLiteral("&2. Choppy"), true);
    add(jitter, kCmdJitter500, QStringLiteral("&3. Moderately Choppy"), true);
    add(jitter, kCmdJitter1000, QStringLiteral("&4. Very Choppy"), true);
    add(jitter, kCmdJitterAdaptive, QStringLiteral("&5. Adaptive (Lowest Delay)"), true);
    add(options, kCmdPersonalInfo, QStringLiteral("Change &My Personal Information"));
    add(options, kCmdForceHalfDuplex, QStringLiteral("&Force Half Duplex"), true);
    add(options, kCmdAccessibility, QStringLiteral("&Enable Accessibility Features"), true);
    options->addSeparator();
    add(options, kCmdConcealment, QStringLiteral("Packet &Loss Concealment"), true);
    add(options, kCmdEchoCancel, QStringLiteral("Echo Ca&ncellation"), true);
    add(options, kCmdNoiseSuppress, QStringLiteral("Noise Su&ppression"), true);
    add(options, kCmdWideband, QStringLiteral("&Wideband Voice (Opus)"), true);
    add(options, kCmdSoundDevices, QStringLiteral("Sound De&vices..."));

    QMenu* book = menuBar_->addMenu(QStringLiteral("&Phone Book"));
    add(book, kCmdPublicPhoneBook, QStringLiteral("&View Public Phone Book"));
    // Needs an id of its own beside the similar Options item: actions_ holds one item per id, and
    // sharing one would drop the first from lookup.
    add(book, kCmdPersonalInfo2, QStringLiteral("&Change My Personal Info"));

    QMenu* help = menuBar_->addMenu(QStringLiteral("&Help"));
    add(help, kCmdGettingStarted, QStringLiteral("&Getting Started"));
    add(help, kCmdOnlineHelp, QStringLiteral("Online &Help And Support"));
    add(help, kCmdSupportEmail, QStringLiteral("&Send Email To Customer Support"));
    help->addSeparator();
    add(help, kCmdAbout, QStringLiteral("&About HVN..."));
}

// Gives null for an id that was not added, so callers that cannot be sure of the control have to
// test the result.
QWidget* CPhoneDlg::Control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QAction* CPhoneDlg::MenuAction(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void CPhoneDlg::SetStatus(const QString& text) {
    ControlAs<QLabel>(kStatusLine)->setText(text);
}

QString CPhoneDlg::Status() const {
    return ControlAs<QLabel>(kStatusLine)->text();
}

// A tick is two seconds of call: 30 make a minute, and a minute counts as 10 cents saved. With 75
// ticks, 75 / 30 * 0.10 gives $0.25, and the time is 75 / 30 = 2 minutes and 150 % 60 = 30
// seconds, shown as 2:30. Hours are not split off, so 1800 ticks read 60:00.
void CPhoneDlg::ShowSavings() {
    auto money = [](int ticks) {
        return QString::asprintf("$%.2f", static_cast<double>(ticks) / 30.0 * 0.10);
    };
    ControlAs<QLabel>(kSavingsAll)->setText(money(settings_.saved));
    ControlAs<QLabel>(kSavingsCall)->setText(money(currentTicks_));
    ControlAs<QLabel>(kCallTime)->setText(
        QString::asprintf("%d:%02d", currentTicks_ / 30, (currentTicks_ * 2) % 60));
}

void CPhoneDlg::UpdateTrayIcon(int op) {
    // When this returns early tray_ stays null, and HideToTray takes that as the sign to leave the
    // window on the desktop.
    if (!deps_.useTray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    if (op == kTrayDelete) {
        if (tray_) tray_->hide();
        return;
    }
    // The icon is created at the first call that needs it and reused afterwards; deleting only
    // hides it, and the show() at the end brings it back.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setObjectName(QStringLiteral("tray%1").arg(kTrayIconId));
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason r) {
                    // A click is posted as a message rather than handled here, so it passes the
                    // message hooks before OnWindowMessage restores the window.
                    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::Context)
                        port_->Post(kWmTrayNotify, kTrayIconId, 0);
                });
        // setContextMenu does not take ownership, so the menu is made a child of the window to be
        // freed with it.
        auto* menu = new QMenu(this);
        QAction* about = menu->addAction(QStringLiteral("&About hvn..."));
        connect(about, &QAction::triggered, this, [this] { OnCommand(kCmdAboutSys); });
        QAction* exit = menu->addAction(QStringLiteral("&Exit"));
        connect(exit, &QAction::triggered, this, [this] { OnCommand(kCmdExit); });
        tray_->setContextMenu(menu);
    }
    tray_->setToolTip(QStringLiteral("Halvern").left(kTrayTipMax));
    // The plain icon serves for adding and for both directions silent. Only a modify looks at the
    // lights, testing the pair first, because either single test would also match when both are
    // lit.
    int icon = 128;
    if (op == kTrayModify) {
        if (rxLight_ && txLight_)
            icon = 265;
        else if (rxLight_)
            icon = 264;
        else if (txLight_)
            icon = 174;
    }
    tray_->setIcon(art::Icon(icon));
    tray_->show();
}

void CPhoneDlg::ForceForeground(QWidget* w) {
    // The window manager decides; show, raise and ask for activation is what can be done.
    w->show();
    // Clears just the minimised bit and adds the active one, so a maximised window stays
    // maximised.
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->raise();
    w->activateWindow();
}

// ---- debug log ------------------------------------------------------------------------------

void CPhoneDlg::StartDebug(int level) {
    // The old log is removed and the heading lines written only when debugging was off. Going from
    // level 1 to level 2 therefore continues the same log. The level itself is set after the
    // heading, so these lines are logged without asking debug_.on().
    if (debug_.level == 0) {
        QFile::remove(LogFilePath());
        DebugLog("STARTDEBUG",
                 QString::asprintf("Program Starting, Version %d.%d.%d", ProgramVersion.major,
                                   ProgramVersion.minor, ProgramVersion.patch));
        DebugLog("GETVERS", GetVers());
        if (ext.browserReport) {
            const QString browser = ext.browserReport();
            if (!browser.isEmpty()) DebugLog("GETBROWSERVERSION", browser);
        }
        DumpMixerType();
    }
    debug_.level = level;
    auto* mark = ControlAs<QLabel>(kDebugMark);
    // Level 0 leaves the mark as it is; hiding it is StopDebug's part. Level 1 shows a small d, a
    // higher one a capital D.
    if (level != 0) {
        mark->setText(level == 1 ? QStringLiteral("d") : QStringLiteral("D"));
        mark->show();
    }
    // The directory client and the play stream read the shared DebugState.
}

void CPhoneDlg::StopDebug() {
    // Cleared before the last line is logged, which is why that line is written without a
    // debug_.on() test.
    debug_.level = 0;
    Control(kDebugMark)->hide();
    DebugLog("STOPDEBUG", QStringLiteral("Debug Off"));
}

void CPhoneDlg::DumpMixerType() {
    if (ext.mixerReport) {
        DebugLog("DUMPMIXERTYPE", ext.mixerReport());
        return;
    }
    DebugLog("DUMPMIXERTYPE", QStringLiteral("mixerOpen returned %1").arg(-2));
}

// ---- start-up -------------------------------------------------------------------------------

int CPhoneDlg::DoModal() {
    // Runs before show(), so the window first appears with its settings applied. The startup timer
    // set in there is served once exec() runs the event loop.
    OnInitDialog();
    show();
    return exec();
}

// First stage of start-up: resets the members, loads settings and names, and then replays the
// loaded settings through OnCommand so that values, menu marks and buttons agree. The slower work
// waits for the timer set at the end.
bool CPhoneDlg::OnInitDialog() {
    auto log = [this](const QString& text) {
        if (debug_.on()) DebugLog("ONINITDIALOG", text);
    };
    // 1. The About item lives in the tray menu: the window manager owns the system menu.
    // 2. Debug level from the command line.
    const QString& cmd = PendingCommand();
    if (cmd.isEmpty()) {
        // Level 0 does not switch debugging on, but since the level is still 0 it does remove the
        // old log and write the heading lines.
        StartDebug(0);
    } else {
        const int level = DebugLevelFromCommand(cmd);
        if (level > 0) StartDebug(level);
        // The command is not run yet. It stays in PendingCommand, which RunCommand(true) reads and
        // then clears.
        startupCommandWaits_ = true;
    }
    // 3.
    SetStatus(QStringLiteral("Initializing Halvern"));
    log(QStringLiteral("Initializing Halvern"));
    UpdateTrayIcon(kTrayAdd);
    // 4. Members as at creation; the lines are cleared.
    timerGate_ = 10;
    online_ = 0;
    currentLine_ = 0;
    voiceBufferSize_ = 960;
    handsFree_ = 1;
    for (auto& l : lines_) l = LineRecord{};
    availableVersion_ = {0, 0, 0};
    // 5. Buttons and bitmaps were made with the controls.
    // 6.
    log(QStringLiteral("Loading Names"));
    // Fills settings_, which the savings, jitter, accessibility and half duplex steps below read;
    // it has to stay ahead of them.
    LoadSpeedDial(true);
    // 7.-9. The chat, message and diagnostics windows.
    log(QStringLiteral("Creating  Chat Window"));
    log(QStringLiteral("Creating  MessageBox Window"));
    log(QStringLiteral("Creating  Diag Window"));
    if (ext.createAuxWindows) ext.createAuxWindows();
    // 10.
    log(QStringLiteral("Hiding Line 2"));
    Control(kLine2)->hide();
    Control(kLine2Group)->hide();
    // 11.
    log(QStringLiteral("Setting Saved Text"));
    ShowSavings();
    // 12.
    log(QStringLiteral("Setting Jitter"));
    // Both values are copied first because the automatic command that follows sets jitterDelay to
    // 0. A stored 250 goes to 0 with the automatic item marked, then back to 250 with the 250 item
    // marked. A value outside the four cases, such as 300, ends as automatic.
    const int noted = settings_.jitterDelay;
    const bool adaptive = settings_.jitterAdaptive;
    OnCommand(kCmdJitterAuto);
    switch (noted) {
        case 100:
            OnCommand(kCmdJitter100);
            break;
        case 250:
            OnCommand(kCmdJitter250);
            break;
        case 500:
            OnCommand(kCmdJitter500);
            break;
        case 1000:
            OnCommand(kCmdJitter1000);
            break;
        default:
            break;
    }
    // Sent last, after the fixed delay has been put back, so the adaptive choice is applied on top
    // of it.
    if (adaptive) OnCommand(kCmdJitterAdaptive);
    // 13. Hot key Ctrl+Alt+Shift+R: a shortcut of the window (no global hot keys here).
    // 14.
    if (debug_.on()) {
        ControlAs<QLabel>(kDebugMark)->setText(debug_.level == 2 ? "D" : "d");
        Control(kDebugMark)->show();
    }
    // 15.
    if (settings_.access) {
        // The command toggles, so the flag is turned off first; the toggle then ends on true and
        // updates the mark, the buttons and the picture on the way. Sending it with the flag still
        // true would switch the features off. The half duplex flag below is replayed the same way.
        settings_.access = false;
        OnCommand(kCmdAccessibility);
    }
    if (settings_.forceHalfDuplex) {
        settings_.forceHalfDuplex = false;
        OnCommand(kCmdForceHalfDuplex);
    }
    for (auto& h : ext.settingsRead) h();
    // 16. The URL protocol registration belongs to the installation.
    if (ext.registerUrlProtocol) ext.registerUrlProtocol();
    // 17.
    log(QStringLiteral("Starting Timer"));
    // The delay lets the window appear before Initialize does its longer work. OnTimer stops this
    // timer at its first tick.
    timers_->SetTimer(kTimerStartup, 700);
    return true;
}

// Second stage of start-up, run from the timer with the window visible. It can stop early: a
// failed network or server step quits without asking, a codec failure is noticed through quitting_
// or ended_, and a refused installation posts kWmQuit. The later steps then do not run.
void CPhoneDlg::Initialize() {
    auto log = [this](const QString& text) {
        if (debug_.on()) DebugLog("INITIALIZE", text);
    };
    auto status = [&](const QString& text) {
        SetStatus(text);
        log(text);
    };
    // 1.
    ForceForeground(this);
    // 2.
    log(QStringLiteral("Creating  Tip Window"));
    if (ext.createQuickHelp) ext.createQuickHelp(settings_.quickHelp != 0);
    // 3.
    setFocus();
    // 4.
    status(QStringLiteral("Initializing Winsock..."));
    if (!InitWinsock()) {
        Quit(false);
        return;
    }
    // 5.
    status(QStringLiteral("Initializing Servers..."));
    if (!LoadServer()) {
        Quit(false);
        return;
    }
    // 6.
    status(QStringLiteral("Initializing Audio..."));
    InitWave();
    StartCompression();
    if (quitting_ || ended_) return;  // the codec could not be opened: the program ends
    // 7.
    if (settings_.install != QLatin1String("0")) {
        // Settings are read again before installing, this time with the second argument true, so
        // DoInstall works on freshly loaded values.
        settingsStore_->LoadSettings(settings_, true);
        if (!DoInstall()) {
            prompter_->MessageBox(QStringLiteral("%1 not installed.").arg("Halvern"),
                                  QStringLiteral("Halvern"), MB_OK | MB_ICONERROR);
            // Ends through the message directly and not through Quit, so neither the teardown
            // steps nor the save of settings run on this path.
            port_->Post(kWmQuit);
            return;
        }
    }
    // 8.
    if (settings_.name == QLatin1String(kNotFound) || settings_.email == QLatin1String(kNotFound))
        if (ext.changePersonalInfo) ext.changePersonalInfo();
    // 9.
    if (settings_.micGain == -1 || settings_.speakerVolume == -1 || settings_.handsFreeLevel == -1)
        OnCommand(kCmdTuneAudio);
    // 10.-12. The download client, the directory registration and the updater rename.
    if (ext.startClients) ext.startClients();
    status(QStringLiteral("Registering with Server..."));
    if (ext.startRegistration) ext.startRegistration();
    if (ext.replaceUpdater) ext.replaceUpdater();
    // Reached only when no step above returned early, so the flag means start-up went through to
    // the end.
    initialized_ = true;
}

bool CPhoneDlg::InitWinsock() {
    if (debug_.on()) DebugLog("INITWINSOCK", QStringLiteral("Initializing Winsock"));
    // The socket layer needs no start-up on this platform.
    return true;
}

bool CPhoneDlg::LoadServer() {
    // A missing hook counts as success, here and in DoInstall, so the window can start without
    // those components attached.
    return ext.loadServer ? ext.loadServer() : true;
}

void CPhoneDlg::InitWave() {
    if (ext.initWave) ext.initWave();
}

void CPhoneDlg::StartCompression() {
    // The hook gives no result back. Initialize learns of a failure by looking at quitting_ and
    // ended_ after this call.
    if (ext.startCompression) ext.startCompression();
}

bool CPhoneDlg::DoInstall() {
    return ext.doInstall ? ext.doInstall() : true;
}

// ---- settings -------------------------------------------------------------------------------

bool CPhoneDlg::LoadSpeedDial(bool firstLoad) {
    // Loading comes first because the folder used below may come from the settings. Settings
    // changed in memory but not saved would be lost here, so callers save before reloading.
    settingsStore_->LoadSettings(settings_);
    // The installation folder becomes the folder every file but the log is opened in.
    if (deps_.installDir.isEmpty()) installDir_ = settings_.installDir;
    Paths::EnsureDir(installDir_);
    // The sounds are seen to on the first load only; later calls, such as the one after the
    // accessibility switch, just refresh settings and names.
    if (firstLoad) EnsureSounds(installDir_);
    if (ext.loadNames) return ext.loadNames(firstLoad);
    return true;
}

bool CPhoneDlg::SaveSpeedDial() {
    // The names are saved even if the settings could not be; the returned value speaks for the
    // settings alone.
    const bool ok = SaveSettings();
    if (ext.saveNames) ext.saveNames();
    return ok;
}

bool CPhoneDlg::SaveSettings() {
    return settingsStore_->SaveSettings(settings_);
}

// ---- commands -------------------------------------------------------------------------------

void CPhoneDlg::RunCommand(bool fromStart) {
    // Takes the start command from memory, or a later one from the hand-off file in the
    // installation folder. The text is a copy, so clearing PendingCommand at the end does not
    // touch it.
    const QString text = fromStart ? PendingCommand() : ReadHandoffFile(installDir_);
    const ParsedCommand cmd = ParseCommand(text);
    // Other kinds of command do nothing here, but the pending text is still cleared, so it is not
    // run twice.
    if (cmd.kind == ParsedCommand::Kind::Call) Dial(cmd.name, cmd.email);
    PendingCommand().clear();
}

void CPhoneDlg::Dial(const QString& name, const QString& email) {
    if (ext.dial) {
        ext.dial(name, email);
        return;
    }
    // Until the line model is wired in, a dial is only shown.
    const QString text = QStringLiteral("Finding(%1) %2 - %3").arg(1).arg(name, email);
    SetStatus(text);
    if (debug_.on()) DebugLog("DIAL", text);
}

// Single entry for buttons, menu items and settings replayed at start. Hooks are asked in order
// and the first that returns true ends the command, so a hook can also replace a built-in case. An
// id that neither a hook nor the switch knows is ignored.
void CPhoneDlg::OnCommand(int id) {
    for (auto& h : ext.commandHooks)
        if (h(id)) return;
    switch (id) {
        case kQuit:
        case kCmdExit:
            Quit(true);
            break;
        case kCmdAbout:
        case kCmdAboutSys:
            ShowAbout();
            break;
        case kClearCounters:
            // Both counters go to zero and the total is saved at once, so the cleared value is
            // there at the next start. The ticks of the current call are not part of the settings.
            currentTicks_ = 0;
            settings_.saved = 0;
            ShowSavings();
            SaveSettings();
            break;
        case kCmdJitterAuto:
        case kCmdJitter100:
        case kCmdJitter250:
        case kCmdJitter500:
        case kCmdJitter1000: {
            static const std::map<int, int> delays = {{kCmdJitterAuto, 0},
                                                      {kCmdJitter100, 100},
                                                      {kCmdJitter250, 250},
                                                      {kCmdJitter500, 500},
                                                      {kCmdJitter1000, 1000}};
            settings_.jitterAuto = id == kCmdJitterAuto;
            // at() finds its key for certain, since the case labels above are the same five ids as
            // the map. The loop then marks the chosen item and unmarks the other four.
            settings_.jitterDelay = delays.at(id);
            for (const auto& [cmd, ms] : delays) MenuAction(cmd)->setChecked(cmd == id);
            break;
        }
        case kCmdForceHalfDuplex:
            settings_.forceHalfDuplex = !settings_.forceHalfDuplex;
            MenuAction(kCmdForceHalfDuplex)->setChecked(settings_.forceHalfDuplex);
            break;
        case kCmdAccessibility:
            // Toggles rather than sets, which is why OnInitDialog clears the flag before replaying
            // it.
            settings_.access = !settings_.access;
            MenuAction(kCmdAccessibility)->setChecked(settings_.access);
            // With the features on, the six command buttons are ordinary buttons with captions.
            for (int button : {kQuit, kSend, kHangUp, kType, kMute, kHold})
                if (auto* b = ControlAs<BitmapButton>(button)) b->SetOwnerDrawn(!settings_.access);
            if (auto* talk = ControlAs<QLabel>(kTalkPicture)) {
                const QString up =
                    settings_.access ? QStringLiteral("TALKTU") : QStringLiteral("TALKU");
                talk->setPixmap(art::Bitmap(up, talk->size()));
                // Keeps the picture's name on the label, because a pixmap cannot be asked which
                // one it is.
                talk->setProperty("bitmap", up);
            }
            // The change is kept, and the names show (or lose) their prefix.
            SaveSettings();
            // Has to follow the save: it reads the settings back, and without the save the old
            // stored value would undo the switch just made.
            LoadSpeedDial(false);
            break;
        case kCmdHandsFree: {
            // Not part of settings_, so the choice lasts for this run; OnInitDialog starts with
            // hands free on.
            handsFree_ = !handsFree_;
            MenuAction(kCmdHandsFree)->setChecked(handsFree_ != 0);
            // In half duplex the direction changes with the mode while a line talks.
            const bool talking =
                lines_[1].state == kStateTalking || lines_[2].state == kStateTalking;
            // Without an audio object this is false, but then the test below skips the switch as
            // well. Forcing half duplex overrides what the device could do.
            const bool fullDuplex = audio && audio->FullDuplex() && !settings_.forceHalfDuplex;
            if (audio && talking && !fullDuplex) {
                // One direction is closed before the other opens, so in half duplex the microphone
                // and speaker are not asked to run together. Hands free opens the microphone;
                // leaving it goes back to the speaker.
                if (handsFree_) {
                    audio->SpeakerOff(0);
                    audio->MicOn(0);
                } else {
                    audio->MicOff(0);
                    audio->SpeakerOn(0);
                }
            }
            break;
        }
        default:
            break;
    }
}

void CPhoneDlg::ShowAbout() {
    CAboutBox box(availableVersion_, installDir_, this);
    prompter_->DoModal(box);
    // Read after the modal box has closed. The quit is posted, so this method and its callers
    // return before the dialog ends.
    if (box.getNewVersion()) {
        port_->Post(kWmQuit);
    }
}

// ---- messages and timers --------------------------------------------------------------------

void CPhoneDlg::OnWindowMessage(const WindowMessage& msg) {
    // Hooks see a message before the built-in cases, and the first to return true keeps it from
    // them, kWmQuit included.
    for (auto& h : ext.messageHooks)
        if (h(msg)) return;
    switch (msg.id) {
        case kWmHandoffCommand:
            RunCommand(false);
            break;
        case kWmTrayNotify:
            RestoreFromTray(false);
            break;
        case kWmCallBack:
            // The data holds two UTF-8 texts with a zero byte between them, name first: "Ann",
            // zero, "ann" dials Ann at ann.
            Dial(QString::fromUtf8(msg.data.left(msg.data.indexOf('\0'))),
                 QString::fromUtf8(msg.data.mid(msg.data.indexOf('\0') + 1)));
            break;
        case kWmQuit:
            // Set before done(), so a close event raised while the dialog ends does not start Quit
            // again. The owner is told last, when the dialog already has its result.
            ended_ = true;
            done(0);
            if (deps_.onEnded) deps_.onEnded();
            break;
        default:
            break;
    }
}

void CPhoneDlg::OnTimer(int id) {
    // Quit sets -1. Ticks that come in while its question is open or during the teardown are
    // dropped here, before logging and hooks.
    if (timerGate_ == -1) return;
    // The repeating ticks (call tick, the playout's poll, directory and online timers) log only
    // in detail.
    const bool tick = id == kTimerCallTick || id == kTimerPlayout || id == kTimerOnline ||
                      (id >= kTimerDirFirst && id <= kTimerDirLast);
    if (tick ? debug_.detailed() : debug_.on())
        DebugLog("TIMER", QStringLiteral("Timer event on line %1").arg(id));
    if (id == kTimerStartup) {
        // Stopped before Initialize and not after it, since that can open dialogs whose event loop
        // would deliver another tick and start it a second time.
        timers_->KillTimer(kTimerStartup);
        Initialize();
        return;
    }
    for (auto& h : ext.timerHooks)
        if (h(id)) return;
}

// ---- shutdown -------------------------------------------------------------------------------

bool CPhoneDlg::Quit(bool ask) {
    auto log = [this](const QString& text) {
        if (debug_.on()) DebugLog("QUIT", text);
    };
    // A repeated call, for example from the close box during the teardown, reports success without
    // running the steps again.
    if (quitting_) return true;
    // Closed before the question is asked, so timers do no work behind the open message box.
    // Answering anything but Yes opens the gate again and leaves the telephone running.
    timerGate_ = -1;
    log(QStringLiteral("Program stoping"));
    if (lines_[1].state > 0 || lines_[2].state > 0) {
        if (ask &&
            prompter_->MessageBox(QStringLiteral("Hangup all calls and quit?"),
                                  QStringLiteral("Halvern"), MB_YESNO | MB_ICONQUESTION) != IDYES) {
            timerGate_ = 10;
            return false;
        }
        // Calls are hung up before the teardown begins, while the control and voice parts they use
        // still exist. A line that is idle is left out.
        if (ext.hangUp) {
            if (lines_[1].state > 0) ext.hangUp(1);
            if (lines_[2].state > 0) ext.hangUp(2);
        }
    }
    // Set only after the question, so a refused quit can be asked for again later.
    quitting_ = true;
    // The fixed teardown order; each component registered its step under the step's log text.
    auto step = [&](const char* text) {
        const QString t = QString::fromLatin1(text);
        log(t);
        // Runs the entries whose name equals the log text exactly, in the order they were
        // registered. A step nobody registered is only logged, and changing a text here would cut
        // off its component without an error.
        for (const auto& [name, run] : ext.teardown)
            if (name == t && run) run();
    };
    step("Closing Control");
    step("Closing Voice");
    step("Deleting Compressor");
    step("Deleting Download");
    step("Deleting Answer Dialogs");
    UpdateTrayIcon(kTrayDelete);
    step("Deleting Quick Help");
    step("Deleting Chat Dialog");
    step("Deleting Diagnostics Dialog");
    log(QStringLiteral("Saving Settings"));
    // Comes before the "Freeing Names" step below, as the hook that saves the names still needs
    // them.
    SaveSpeedDial();
    for (const auto& [name, run] : ext.teardown)
        if (name == QLatin1String("Freeing Names") && run) run();
    // Posted rather than ended here, so the caller can finish with the window still there; the
    // handler for kWmQuit calls done().
    port_->Post(kWmQuit);
    return true;
}

void CPhoneDlg::closeEvent(QCloseEvent* e) {
    // The close event itself is refused every time. Quit decides, and if it goes ahead the window
    // ends through kWmQuit; if the user says no, it simply stays open.
    e->ignore();
    if (!ended_) Quit(true);
}

void CPhoneDlg::reject() {
    // Escape does not close the telephone; QUIT, Exit and the close box do.
}

void CPhoneDlg::changeEvent(QEvent* e) {
    // The base class handles the event first. hiddenToTray_ keeps a further state change from
    // hiding the window again, which would overwrite the noted visibility of the other windows
    // with "hidden".
    QDialog::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        !hiddenToTray_)
        HideToTray();
}

void CPhoneDlg::HideToTray() {
    // Without a tray nothing could bring a hidden window back: stay an ordinary minimised window.
    if (!tray_ || !tray_->isVisible()) return;
    hiddenToTray_ = true;
    // Noted before hideAux runs, because afterwards the windows would report themselves hidden and
    // RestoreFromTray would have nothing to bring back.
    if (ext.auxVisibility) {
        auto v = ext.auxVisibility();
        chatShown_ = v[0];
        diagShown_ = v[1];
        quickHelpShown_ = v[2];
    }
    if (ext.hideAux) ext.hideAux();
    hide();
}

void CPhoneDlg::RestoreFromTray(bool clearForegroundLock) {
    // Cleared first, so that minimising the window after this hides it to the tray again.
    hiddenToTray_ = false;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    ForceForeground(this);
    if (ext.showAux) ext.showAux({chatShown_, diagShown_, quickHelpShown_});
}

// Handles keys for the whole window ahead of the focused child. Hooks come first, then the
// window's own key commands on release, then the Enter rule; returning true keeps the key from the
// child.
bool CPhoneDlg::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyRelease || e->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        // The filter sits on the application, so keys meant for other windows, dialogs of this
        // program included, arrive here too and are passed on untouched.
        if (w && w->window() == this) {
            auto* k = static_cast<QKeyEvent*>(e);
            for (auto& h : ext.keyHooks)
                if (h(k, e->type() == QEvent::KeyPress)) return true;
            // Acting on release and skipping auto-repeat makes a held key count once; on repeated
            // presses Ctrl+D would flick debugging on and off.
            if (e->type() == QEvent::KeyRelease && !k->isAutoRepeat() &&
                OnKeyRelease(k->key(), k->modifiers()))
                return true;
            // Enter left over presses no command button (nor the one made default by focus).
            if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
                (w == this || qobject_cast<QAbstractButton*>(w)))
                return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// Returns true when the key was a command, and eventFilter then swallows it. Ctrl+D switches level
// 1 on from off, and off from either level. Ctrl+Shift+D goes to level 2 from 0 or 1, and off from
// 2. The Shift tests keep the two apart.
bool CPhoneDlg::OnKeyRelease(int key, Qt::KeyboardModifiers mods) {
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    if (key == Qt::Key_D && ctrl && !shift) {
        if (debug_.level == 0)
            StartDebug(1);
        else
            StopDebug();
        return true;
    }
    if (key == Qt::Key_D && ctrl && shift) {
        if (debug_.level == 2)
            StopDebug();
        else
            StartDebug(2);
        return true;
    }
    if (key == Qt::Key_R && ctrl && shift && (mods & Qt::AltModifier)) {
        RestoreFromTray(true);
        return true;
    }
    return false;
}

}  // namespace hvn
