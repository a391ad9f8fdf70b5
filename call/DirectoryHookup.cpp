/*
 * Connects the telephone window to the directory client, the speed dial book, referrals and a
 * small notice window. Install adds the component and InstallHooks fills the window's extension
 * points, so that commands, directory replies and timers arrive through its lambdas. Replies go to
 * replies_, which works on lines, settings and hooks through the IDirReplyHost methods. The flags
 * registrationWanted_ and loginRefused_ link registration with the personal information dialog:
 * they help decide whether new details are stored here or sent as a change to an existing account.
 */
#include "call/DirectoryHookup.h"
#include "call/PrivacyHookup.h"

#include "call/CNewNameDlg.h"
#include "call/CallControl.h"
#include "call/ControlIds.h"
#include "contacts/CSpeedDialDlg.h"
#include "contacts/SpeedDialBook.h"
#include "directory/CDirServer.h"
#include "directory/CReferral.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "platform/audio/SoundPlayer.h"
#include "shell/CPhoneApp.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace hvn {

using namespace ids;

namespace {

constexpr int kNoticeMs = 7000;

// Turns the "not found" marker of a setting into an empty string, so that the dialog shows a blank
// field and not the marker.
QString Unset(const QString& s) {
    return s == QLatin1String(kNotFound) ? QString() : s;
}

}  // namespace

// ---- the speed dial list --------------------------------------------------------------------

std::unique_ptr<SpeedDialBook> MakeSpeedDialBook(CPhoneDlg& dlg) {
    // The callbacks capture a pointer to the window and read it at each call, so the book sees the
    // current settings and online state. The window must therefore outlive the book. The
    // buddyStart callback is added later by InstallHooks, because it needs the directory client.
    SpeedDialBook::Host host;
    CPhoneDlg* d = &dlg;
    host.access = [d] { return d->settings().access; };
    host.online = [d] { return d->online() != 0; };
    host.newName = [d](QString* name, QString* email) {
        CNewNameDlg box(d, name, email, nullptr);
        return d->prompter().DoModal(box);
    };
    host.playSound = [d](const QString& file, unsigned flags) {
        // Call control is looked up when a sound is wanted, not when the book is made; without it
        // the sound is skipped.
        if (CallControl* calls = CallControl::Of(*d)) calls->PlaySound(file, flags);
    };
    host.notify = [d](const QString& text) {
        if (d->ext.notify) d->ext.notify(text);
    };
    host.log = [d](const char* tag, const QString& text) {
        if (d->debug().on()) DebugLog(tag, text);
    };
    return std::make_unique<SpeedDialBook>(d->ControlAs<QListWidget>(kSpeedDialList),
                                           d->installDir(), d->prompter(), std::move(host));
}

// ---- the notice window ----------------------------------------------------------------------

NoticeWindow::NoticeWindow(QWidget* owner) : QWidget(owner, Qt::Tool) {
    setObjectName(QStringLiteral("notice"));
    setWindowTitle(QStringLiteral("Halvern"));
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(this);
    // A label otherwise guesses whether its text is markup. Plain text shows angle brackets in a
    // message as they are.
    label_->setTextFormat(Qt::PlainText);
    layout->addWidget(label_);
}

void NoticeWindow::Notify(const QString& text) {
    label_->setText(text);
    adjustSize();
    show();
    raise();
    // Each notice starts its own timer, which hides the window only if its text is still the one
    // shown. With A shown at 0 s and B at 5 s, A's timer finds B at 7 s and leaves it, and B goes
    // at 12 s. The window as context cancels timers that are still pending when it is destroyed.
    QTimer::singleShot(kNoticeMs, this, [this, text] {
        if (label_->text() == text) hide();
    });
}

QString NoticeWindow::text() const {
    return label_->text();
}

// ---- the component --------------------------------------------------------------------------

DirectoryComponent::DirectoryComponent(CPhoneDlg& dlg) : dlg_(dlg), replies_(*this) {
    book_ = MakeSpeedDialBook(dlg_);
    // The client gets pointers to the window's timers and prompter, so the window must outlive it.
    CDirServer::Deps deps;
    deps.timers = &dlg_.timers();
    deps.prompter = &dlg_.prompter();
    deps.bind = dlg_.bindAddress();
    deps.folder = dlg_.installDir();
    dir_ = std::make_unique<CDirServer>(deps);
}

// The window's pointer to the book is cleared only if it still points to this one. The notice
// window is created at the first notice, so there may be none; deleting a null pointer does
// nothing.
DirectoryComponent::~DirectoryComponent() {
    if (dlg_.speedDial == book_.get()) dlg_.speedDial = nullptr;
    delete notice_.data();
}

// The hooks capture the component's address, so they are filled once the window owns the
// component. That address stays valid for as long as the window keeps it.
DirectoryComponent* DirectoryComponent::Install(CPhoneDlg& dlg) {
    auto* c = dlg.AddComponent(std::make_unique<DirectoryComponent>(dlg));
    c->InstallHooks();
    return c;
}

void DirectoryComponent::Log(const char* tag, const QString& text) {
    if (dlg_.debug().on()) DebugLog(tag, text);
}

void DirectoryComponent::Notify(const QString& text) {
    Log("NOTIFY", text);
    if (!notice_) notice_ = new NoticeWindow(&dlg_);
    notice_->Notify(text);
}

void DirectoryComponent::InstallHooks() {
    auto& ext = dlg_.ext;
    dlg_.speedDial = book_.get();
    // Gives the book its way to the directory client. The e-mail address and the buddy list are
    // read at the moment of the call, so changes made since start-up are included.
    book_->host().buddyStart = [this] {
        dir_->BuddyStart(dlg_.settings().email, book_->BuildBuddyList());
    };
    // A notify hook that is already in place is kept.
    if (!ext.notify) ext.notify = [this](const QString& text) { Notify(text); };
    if (auto* online = dlg_.ControlAs<QLabel>(kOnlineText))
        online->setText(QStringLiteral("Finding Net Phone Book.."));
    // The list is for calls by name: usable only once online (UpdateButtons); so is SEND.
    if (QWidget* list = dlg_.Control(kSpeedDialList)) list->setEnabled(false);
    if (QWidget* send = dlg_.Control(kSend)) send->setEnabled(false);
    ext.loadNames = [this](bool firstLoad) {
        LoadNames(firstLoad);
        return true;
    };
    ext.saveNames = [this] { book_->SaveSpeedDial(); };
    ext.startRegistration = [this] { StartRegistration(); };
    ext.changePersonalInfo = [this] { ChangePersonalInfo(); };
    // The debug level is handed to the client before the look-up, so that a level changed while
    // the telephone runs takes effect. The timer and teardown hooks do the same.
    ext.dirLookup = [this](int line, const QString& email) {
        dir_->SetDebug(dlg_.debug().level);
        dir_->DirLookup(line, dlg_.line(line).name, email);
        return true;
    };
    ext.stopLookup = [this](int line) { dir_->StopLookup(line); };
    // True marks a command as handled; false leaves it for others. The accessibility command
    // returns false although it does some work here, because the window itself must still switch
    // the setting.
    ext.commandHooks.push_back([this](int id) {
        switch (id) {
            case kCmdPersonalInfo:
            case kCmdPersonalInfo2:
                ChangePersonalInfo();
                return true;
            case kSend:
                OnSend();
                return true;
            case kEditSpeedDial:
                EditSpeedDial();
                return true;
            case kCmdAccessibility:
                // The window switches the setting; the names follow once it has.
                QTimer::singleShot(0, &dlg_, [this] { book_->RefreshDisplayTexts(); });
                return false;
            default:
                return false;
        }
    });
    ext.messageHooks.push_back([this](const WindowMessage& msg) {
        if (msg.id == kWmDirReply) {
            replies_.OnDirReply(msg.data);
            return true;
        }
        // A lost directory takes the same path as any other change to offline, so the label, the
        // online timer and the buttons follow together.
        if (msg.id == kWmDirLost) {
            SetOnline(0);
            return true;
        }
        return false;
    });
    ext.timerHooks.push_back([this](int id) {
        // The online tick belongs to this component and is taken out first. All other ids are
        // offered to the client, whose result says whether the timer was its own.
        if (id == kTimerOnline) {
            OnOnlineTick();
            return true;
        }
        dir_->SetDebug(dlg_.debug().level);
        return dir_->OnDirTimer(id);
    });
    // Goodbye while the window can still show the pending-change warning.
    ext.teardown.push_back({QStringLiteral("Freeing Names"), [this] {
                                dir_->SetDebug(dlg_.debug().level);
                                dir_->SayGoodbye();
                                // Stops the online tick, so that no download step is started while
                                // the window closes.
                                dlg_.timers().KillTimer(kTimerOnline);
                            }});
}

void DirectoryComponent::LoadNames(bool firstLoad) {
    // The folder is set again at each load, before anything is read, so the book follows the
    // window's present folder.
    book_->SetFolder(dlg_.installDir());
    book_->LoadSpeedDial(firstLoad);
}

// ---- personal information -------------------------------------------------------------------

void DirectoryComponent::ChangePersonalInfo() {
    PhoneSettings& s = dlg_.settings();
    // The dialog edits copies, so Cancel leaves the settings untouched. The list flag travels as
    // an int because the dialog writes through a pointer to int.
    QString name = Unset(s.name), email = Unset(s.email), password = Unset(s.pw);
    QString description = s.publicText;
    int listPublic = s.listPublic ? 1 : 0;
    CPersonalInfoDlg box(&dlg_, &name, &email, &password, &listPublic, &description,
                         dlg_.prompter());
    if (dlg_.prompter().DoModal(box) != IDOK) return;
    // One missing value out of name, e-mail and password is enough to count as having no identity.
    const bool noIdentity = s.name == QLatin1String(kNotFound) ||
                            s.email == QLatin1String(kNotFound) || s.pw == QLatin1String(kNotFound);
    if (noIdentity || loginRefused_) {
        // No account to change yet (or the server refused the one stored): the values become
        // the identity now, and the next registration creates or checks the account.
        s.name = name;
        s.email = email;
        s.pw = password;
        s.listPublic = listPublic != 0;
        s.publicText = description;
        dlg_.SaveSettings();
        Log("CHANGEPERSONALINFO", QStringLiteral("Identity set to %1 - %2").arg(name, email));
        // Registration starts here only if it was asked for before or was refused. If
        // StartRegistration came first and found no name, it left registrationWanted_ set, and
        // entering the details now completes that start.
        if (loginRefused_ || registrationWanted_) {
            loginRefused_ = false;
            StartRegistration();
        }
        return;
    }
    // With an account in place the change goes to the directory client, and the stored settings
    // are not altered here.
    dir_->SetDebug(dlg_.debug().level);
    dir_->ChangeNames(name, email, password, listPublic != 0, description);
    // Both menu entries are disabled once the change is handed over, so that a second one cannot
    // be started from the menu meanwhile. EnablePersonalInfoMenus turns them on again.
    for (int cmd : {kCmdPersonalInfo, kCmdPersonalInfo2})
        if (QAction* a = dlg_.MenuAction(cmd)) a->setEnabled(false);
}

// ---- SEND and the editor --------------------------------------------------------------------

void DirectoryComponent::OnSend() {
    QString name, email, message;
    CNewNameDlg box(&dlg_, &name, &email, &message);
    if (dlg_.prompter().DoModal(box) != IDOK) return;
    // Someone already in the list ends the command here, with neither a second entry nor a
    // referral.
    if (book_->IsInSpeedDial(name, email, false)) return;
    book_->AddToSpeedDial(name, email);
    StartReferral(name, email, message);
}

void DirectoryComponent::EditSpeedDial() {
    // The editor is given the folder and not the book, so the window saves before it opens and
    // loads the list again afterwards. The reload follows Cancel as well, since the dialog's
    // result is not looked at.
    dlg_.SaveSettings();
    {
        CSpeedDialDlg box(&dlg_, dlg_.installDir(), dlg_.prompter());
        dlg_.prompter().DoModal(box);
    }
    dlg_.LoadSpeedDial(false);
}

// ---- online ---------------------------------------------------------------------------------

void DirectoryComponent::SetOnline(int on) {
    // Compares on and off, not the numbers, and returns when nothing changes. A repeated "online"
    // therefore does not restart the timer or redraw the label.
    if ((on != 0) == (dlg_.online() != 0)) return;
    auto* label = dlg_.ControlAs<QLabel>(kOnlineText);
    QPalette pal = label ? label->palette() : QPalette();
    if (on) {
        dlg_.SetStatus(QString());
        if (label) label->setText(QStringLiteral("Online"));
        pal.setColor(QPalette::Window, QColor(0, 200, 0));
        dlg_.online() = 1;
        dlg_.timers().SetTimer(kTimerOnline, kOnlineTickMs);
    } else {
        if (label) label->setText(QStringLiteral("Finding Net Phone Book.."));
        pal.setColor(QPalette::Window, QColor(255, 0, 0));
        dlg_.online() = 0;
        dlg_.timers().KillTimer(kTimerOnline);
    }
    if (label) {
        label->setPalette(pal);
        label->repaint();
    }
    Log("SETONLINE", label ? label->text() : QString::number(on));
    // Runs last, because the list and SEND depend on the online value set above.
    if (dlg_.ext.updateButtons) dlg_.ext.updateButtons();
}

void DirectoryComponent::OnOnlineTick() {
    // Each online tick may move a download forward by one step. Nothing happens while offline or
    // when no component has supplied downloadStep.
    if (!dlg_.online()) return;
    if (!dlg_.ext.downloadStep) return;
    if (dlg_.line(1).state < kStateTalking) {
        dlg_.ext.downloadStep(1);
        return;
    }
    // In a call only while no voice goes either way (the Tx and Rx lights are all off).
    for (int id : {kTx1, kRx1, kTx2, kRx2})
        if (QWidget* w = dlg_.Control(id); w && !w->isHidden()) return;
    dlg_.ext.downloadStep(2);
}

// ---- IDirReplyHost --------------------------------------------------------------------------

PhoneSettings& DirectoryComponent::Settings() {
    return dlg_.settings();
}

const DebugState& DirectoryComponent::Debug() {
    return dlg_.debug();
}

std::array<std::uint8_t, 3>& DirectoryComponent::AvailableVersion() {
    return dlg_.availableVersion();
}

QString DirectoryComponent::LineEmail(int line) {
    // Only a line that is finding someone waits for a look-up answer.
    const LineRecord& r = dlg_.line(line);
    return r.state == kStateFinding ? r.email : QString();
}

QString DirectoryComponent::LineName(int line) {
    return dlg_.line(line).name;
}

void DirectoryComponent::SetLineAddress(int line, const QString& address) {
    // Both fields get the looked-up address. The conference code reads peerAddress first and uses
    // address only when that is empty, so setting one alone could leave an old value in use.
    dlg_.line(line).address = address;
    dlg_.line(line).peerAddress = address;
}

void DirectoryComponent::HangUp(int line) {
    if (dlg_.ext.hangUp) dlg_.ext.hangUp(line);
}

void DirectoryComponent::Connect(int line) {
    if (dlg_.ext.connect) dlg_.ext.connect(line);
}

void DirectoryComponent::SetStatus(const QString& text) {
    dlg_.SetStatus(text);
}

void DirectoryComponent::BuddyUpdate(const QString& email, const QString& presence) {
    book_->BuddyUpdate(email, presence);
}

QString DirectoryComponent::BuildBuddyList() {
    return book_->BuildBuddyList();
}

bool DirectoryComponent::OfferUpdate() {
    // Without an update hook the answer is false.
    return dlg_.ext.offerUpdate ? dlg_.ext.offerUpdate() : false;
}

bool DirectoryComponent::CommandWaits() {
    return !PendingCommand().isEmpty();
}

void DirectoryComponent::RunPendingCommand() {
    dlg_.RunCommand(true);
}

void DirectoryComponent::StartReferral(const QString& name, const QString& email,
                                       const QString& message) {
    CReferral::Deps deps;
    deps.prompter = &dlg_.prompter();
    deps.bind = dlg_.bindAddress();
    deps.host = dlg_.settings().sknServer;
    // The callback receives the referral that ended, and its address picks out the one entry to
    // erase; others still running stay in the list.
    deps.ended = [this](CReferral* done) {
        // Deleted after the event that ended it has returned.
        QTimer::singleShot(0, &dlg_, [this, done] {
            std::erase_if(referrals_, [done](const auto& r) { return r.get() == done; });
        });
    };
    auto r = std::make_unique<CReferral>(deps);
    // The plain pointer is kept because r is empty after the move. The list owns the referral
    // before Start runs, so it outlives this function.
    CReferral* raw = r.get();
    referrals_.push_back(std::move(r));
    const PhoneSettings& s = dlg_.settings();
    raw->Start(s.name, s.email, name, email, message, s.cookie, &dlg_, dlg_.debug().level);
}

void DirectoryComponent::StartBrowser(const QString& page) {
    if (dlg_.ext.startBrowser) dlg_.ext.startBrowser(page);
}

void DirectoryComponent::SaveSettings() {
    dlg_.SaveSettings();
}

void DirectoryComponent::EnablePersonalInfoMenus() {
    // Undoes the disabling done by ChangePersonalInfo. A menu entry that does not exist is
    // skipped.
    for (int cmd : {kCmdPersonalInfo, kCmdPersonalInfo2})
        if (QAction* a = dlg_.MenuAction(cmd)) a->setEnabled(true);
}

void DirectoryComponent::PlaySoundSync(const QString& file) {
    if (CallControl* calls = CallControl::Of(dlg_)) calls->PlaySound(file, kSndSync);
}

int DirectoryComponent::MessageBox(const QString& text, const QString& caption, unsigned style) {
    Log("MESSAGEBOX", caption + QStringLiteral(": ") + text);
    return dlg_.prompter().MessageBox(text, caption, style);
}

void DirectoryComponent::StartRegistration() {
    const PhoneSettings& s = dlg_.settings();
    // Set before the check for a name, so that a start which fails for lack of details is
    // remembered and ChangePersonalInfo can carry it out later.
    registrationWanted_ = true;
    if (s.name == QLatin1String(kNotFound) || s.email == QLatin1String(kNotFound)) {
        // Nobody to register (the first start's dialog was cancelled): no account is made for
        // "NF"; the personal information command stays open for the user.
        dlg_.SetStatus(QStringLiteral("Please enter your personal information (Options menu)"));
        Log("STARTREGISTRATION", QStringLiteral("No personal information"));
        // The early return leaves the client unstarted, and the dialog is then the user's way
        // forward, so its menu entries must be enabled.
        EnablePersonalInfoMenus();
        return;
    }
    // The sealed login: the setting may carry the server's key ("host#key").
    QString host = s.dirServer;
    if (PrivacyComponent* privacy = PrivacyComponent::Of(dlg_))
        dir_->SetLogin(privacy->LoginFor(s.dirServer, &host),
                       [privacy](auto verdict) { privacy->OnKeyVerdict(verdict); });
    // Host, key and folder are set before StartRegistration uses the client. The host comes after
    // the login step, because LoginFor is given its address and may change it; without a privacy
    // component the setting is used as it stands.
    dir_->SetHostName(host);
    // Only the low eight bits of the setting are kept: 300 would become 44.
    dir_->SetKey(static_cast<std::uint8_t>(s.dirKey));
    dir_->SetFolder(dlg_.installDir());
    dir_->StartRegistration(s.name, s.email, s.pw, s.cookie, &dlg_.port(), dlg_.debug().level,
                            s.listPublic, s.publicText);
}

void DirectoryComponent::StopRegistration() {
    dir_->StopRegistration();
    loginRefused_ = true;
}

void DirectoryComponent::StopLookup(int line) {
    dir_->StopLookup(line);
}

void DirectoryComponent::BuddyStart(const QString& email, const QString& list) {
    dir_->BuddyStart(email, list);
}

void DirectoryComponent::SetTimeout(const QString& text) {
    dir_->SetTimeout(text);
}

void DirectoryComponent::SetUseCache(QChar c) {
    dir_->SetUseCache(c);
}

}  // namespace hvn
