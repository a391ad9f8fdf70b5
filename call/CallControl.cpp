/*
 * Runs the two call lines of a phone window: it dials, answers, refuses and hangs up, and keeps
 * the buttons, prompts, timers and sounds in step. InstallHooks plugs it into the window, so
 * commands, keys, posted messages and timers arrive through hooks and end in Dial, SelectLine,
 * AnswerPhone, RefuseCall or HangUp. The line records belong to the window, and these methods act
 * on the state found there. HangUp returns a line to idle and raises its generation, which lets
 * code that waited in a dialog see that its call has ended.
 */
#include "call/CallControl.h"
#include "call/ICallPrivacy.h"

#include "call/Artwork.h"
#include "call/CNewNameDlg.h"
#include "call/CallPrompt.h"
#include "call/ControlIds.h"
#include "call/DirectoryHookup.h"
#include "call/HoldTalk.h"
#include "call/LinkQuality.h"
#include "contacts/CMissedCallList.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/SoundPlayer.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QKeyEvent>
#include <QListWidget>
#include <QVariant>

namespace hvn {

using namespace ids;

namespace {

// Dynamic property that holds this object's address on the window. The constructor sets it, Of
// reads it and the destructor clears it.
constexpr const char* kPropertyName = "hvnCallControl";

// Longest address taken from the direct dial (a host name is at most 255 characters).
constexpr int kAddressMax = 255;

}  // namespace

// Builds the helpers and publishes the pointer, but sets no hooks. An object made without Install
// therefore gets no commands, keys or timers from the window.
CallControl::CallControl(CPhoneDlg& dlg, ISoundPlayer* sounds)
    : dlg_(dlg), injectedSounds_(sounds) {
    holdTalk_ = std::make_unique<HoldTalk>(*this);
    linkQuality_ = std::make_unique<LinkQuality>(*this);
    if (auto* missed = dlg_.ControlAs<CMissedCallList>(kMissedCalls))
        missed->Attach(&dlg_.port(), kWmCallBack, &dlg_.prompter());
    // The address is stored as a plain integer and carries no ownership, so the destructor has to
    // clear it or Of would hand out a dangling pointer.
    dlg_.setProperty(kPropertyName, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
}

// Prompts are deleted here directly instead of through ClosePrompt, because Dismiss is deferred
// and a prompt holds a reference to this object, which is about to go.
CallControl::~CallControl() {
    dlg_.setProperty(kPropertyName, QVariant());
    // Prompt slots run from 0 to 2, while only 1 and 2 are lines; slot 0 has to be emptied as
    // well.
    for (int line = 0; line <= 2; ++line) {
        if (CallPrompt* p = Prompt(line)) {
            dlg_.prompt(line) = nullptr;
            delete p;
        }
    }
    for (int line = 1; line <= 2; ++line) {
        // The record stays in the window after this object is gone, so its pointer is set to null
        // once the connection is deleted.
        LineRecord& r = dlg_.line(line);
        delete r.connection;
        r.connection = nullptr;
    }
    // The window may have been given another voice socket, so its pointer is cleared only if it is
    // ours. The socket itself is freed after this body, when the members are destroyed.
    if (voice_ && dlg_.VoiceSocket() == voice_.get()) dlg_.setVoiceSocket(nullptr);
}

// The window takes ownership of the component, so the returned pointer must not be deleted. The
// hooks are set after that, on the finished object.
CallControl* CallControl::Install(CPhoneDlg& dlg, ISoundPlayer* sounds) {
    auto* calls = dlg.AddComponent(std::make_unique<CallControl>(dlg, sounds));
    calls->InstallHooks();
    return calls;
}

// An unset property converts to 0, which makes the result null.
CallControl* CallControl::Of(CPhoneDlg& dlg) {
    return reinterpret_cast<CallControl*>(dlg.property(kPropertyName).value<quintptr>());
}

// The lambdas capture this object, so they may run only while it lives. A command, message, timer
// or key hook returns true when it has dealt with the event and false to pass it on.
void CallControl::InstallHooks() {
    auto& ext = dlg_.ext;
    ext.loadServer = [this] { return LoadServer(); };
    ext.dial = [this](const QString& name, const QString& email) { Dial(name, email); };
    ext.hangUp = [this](int line) { HangUp(line); };
    ext.connect = [this](int line) { return Connect(line); };
    ext.connectConference = [this](int line) { return ConnectConference(line); };
    ext.addMissedCall = [this](const QString& name, const QString& email) {
        AddMissedCall(name, email);
    };
    ext.updateButtons = [this] { UpdateButtons(); };
    ext.teardown.push_back({QStringLiteral("Closing Control"), [this] { CloseControl(); }});
    ext.teardown.push_back({QStringLiteral("Closing Voice"), [this] { CloseVoice(); }});
    ext.teardown.push_back({QStringLiteral("Deleting Answer Dialogs"), [this] {
                                for (int line = 0; line <= 2; ++line) ClosePrompt(line);
                            }});

    ext.commandHooks.push_back([this](int id) {
        switch (id) {
            case kHangUp:
                if (ValidLine(dlg_.currentLine())) HangUp(dlg_.currentLine());
                return true;
            case kHold:
                holdTalk_->OnHold(true);
                return true;
            case kMute:
                holdTalk_->OnMute();
                return true;
            case kLine1:
                SelectLine(1);
                return true;
            case kLine2:
                SelectLine(2);
                return true;
            // With no entry selected the command still counts as handled, but nothing is dialed.
            case kSpeedDialList: {
                auto* list = dlg_.ControlAs<QListWidget>(kSpeedDialList);
                if (list && !list->selectedItems().isEmpty()) Dial();
                return true;
            }
            default:
                return false;
        }
    });
    ext.messageHooks.push_back([this](const WindowMessage& msg) {
        // The key hook below posts the two values used here: 13 for Enter in the speed dial list
        // and 56 for Ctrl+Shift+8. Other values are swallowed without effect.
        if (msg.id != kWmDialKey) return false;
        if (msg.wparam == 13) {
            auto* list = dlg_.ControlAs<QListWidget>(kSpeedDialList);
            if (list && !list->selectedItems().isEmpty()) Dial();
        } else if (msg.wparam == 56) {
            if (dlg_.line(1).state == kStateIdle) DialByAddress();
        }
        return true;
    });
    ext.timerHooks.push_back([this](int id) { return OnTimer(id); });
    // Ctrl+J and Ctrl+Shift+8 act when the letter is released, also when typed fast: the
    // modifiers let go before the letter still count, as they were down when it was pressed.
    struct Armed {
        bool j = false;
        bool eight = false;
    };
    // Shared ownership lets copies of the hook use one set of flags, and lets the lambda change
    // them although its captures are const.
    auto armed = std::make_shared<Armed>();
    ext.keyHooks.push_back([this, armed](QKeyEvent* e, bool press) {
        const bool ctrl = e->modifiers() & Qt::ControlModifier;
        const bool shift = e->modifiers() & Qt::ShiftModifier;
        const int key = e->key();
        // Repeats of a held T are left out, so one long press gives one TalkPressed and one
        // TalkReleased. They match no branch below and also end in false.
        if (key == Qt::Key_T && !e->isAutoRepeat()) {
            // T acts on press and on release and goes on to the window's own handling.
            if (press)
                holdTalk_->TalkPressed();
            else
                holdTalk_->TalkReleased();
            return false;
        }
        QWidget* list = dlg_.Control(kSpeedDialList);
        // The first Down (or Up) in a list with nothing selected selects its first entry, instead
        // of moving past an entry that only had the focus mark.
        if ((key == Qt::Key_Down || key == Qt::Key_Up) && !ctrl && list &&
            dlg_.focusWidget() == list) {
            auto* view = qobject_cast<QListWidget*>(list);
            // The press is consumed, as the list would otherwise move on from the row just
            // selected. After that the selection is no longer empty, so the release and later
            // arrows pass through.
            if (view && view->selectedItems().isEmpty() && view->count() > 0) {
                if (press) view->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
                return true;
            }
        }
        // The press is consumed too, so the list never sees Enter. Auto-repeat can produce
        // releases while the key is still down; skipping those makes one key stroke post one dial.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !ctrl && list &&
            dlg_.focusWidget() == list) {
            // Enter released in the speed dial list dials the selected entry.
            if (!press && !e->isAutoRepeat()) dlg_.port().Post(kWmDialKey, 13);
            return true;
        }
        // For example, Ctrl down, J down, Ctrl up, J up: the last event carries no Ctrl, but the
        // flag set by the press still lets it move the focus to the list.
        if (key == Qt::Key_J && (ctrl || (!press && armed->j))) {
            if (press) {
                armed->j = true;
            } else if (!e->isAutoRepeat()) {
                armed->j = false;
                if (list) list->setFocus(Qt::ShortcutFocusReason);
            }
            return true;
        }
        // With Shift down, many keyboard layouts report this key as an asterisk instead of 8, so
        // both codes are accepted.
        const bool eight = key == Qt::Key_8 || key == Qt::Key_Asterisk;
        if (eight && ((ctrl && shift) || (!press && armed->eight))) {
            if (press) {
                armed->eight = true;
            } else if (!e->isAutoRepeat()) {
                armed->eight = false;
                dlg_.port().Post(kWmDialKey, 56);
            }
            return true;
        }
        // A press that gets this far lacked its modifiers. It drops a flag left over from a
        // release that never arrived here, or the release of a plainly typed letter would count as
        // the shortcut.
        if (press && key == Qt::Key_J) armed->j = false;
        if (press && eight) armed->eight = false;
        if (ctrl && (key == Qt::Key_G || key == Qt::Key_H || key == Qt::Key_L)) {
            const int letter = key == Qt::Key_G ? 'G' : key == Qt::Key_H ? 'H' : 'L';
            // Acts once, on the real release. The press is consumed as well, so it does not reach
            // the window as typing.
            if (!press && !e->isAutoRepeat()) holdTalk_->RemoteChangeAudio(letter, shift);
            return true;
        }
        return false;
    });
    holdTalk_->AttachTalkArea();
}

// ---- helpers --------------------------------------------------------------------------------

ISoundPlayer& CallControl::Sounds() {
    // The choice is made on each call: the injected player, then the audio engine's, then an own
    // player made on first need. An engine set later therefore takes over from the own player.
    if (injectedSounds_) return *injectedSounds_;
    if (dlg_.audio) return dlg_.audio->Sounds();
    if (!ownSounds_) {
        ownSounds_ = SharedAudioBackend()->CreateSoundPlayer(
            [this](const QString& tag, const QString& text) {
                if (dlg_.debug().on()) DebugLog(tag, text);
            });
    }
    return *ownSounds_;
}

bool CallControl::PlaySound(const QString& file, unsigned flags) {
    return Sounds().PlaySound(QDir(dlg_.installDir()).filePath(file), flags);
}

// Gives null for a line outside 0 to 2, for an empty slot and for a slot that holds some other
// kind of object, so callers need only one test.
CallPrompt* CallControl::Prompt(int line) const {
    if (line < 0 || line > 2) return nullptr;
    return qobject_cast<CallPrompt*>(const_cast<CPhoneDlg&>(dlg_).prompt(line).data());
}

ISpeedDial& CallControl::SpeedDial() {
    if (dlg_.speedDial) return *dlg_.speedDial;
    if (!ownSpeedDial_) ownSpeedDial_ = MakeSpeedDialBook(dlg_);
    // The own book is made once, but its folder is set on every call so that it follows the
    // window's installation folder.
    ownSpeedDial_->SetFolder(dlg_.installDir());
    return *ownSpeedDial_;
}

int CallControl::MessageBox(const QString& text, const QString& caption, unsigned style) {
    Log("MESSAGEBOX", caption + QStringLiteral(": ") + text);
    return dlg_.prompter().MessageBox(text, caption, style);
}

void CallControl::Log(const char* tag, const QString& text) {
    if (dlg_.debug().on()) DebugLog(tag, text);
}

void CallControl::LogDetail(const char* tag, const QString& text) {
    if (dlg_.debug().detailed()) DebugLog(tag, text);
}

bool CallControl::RunningFullDuplex() {
    return dlg_.audio && dlg_.audio->FullDuplex() && !dlg_.settings().forceHalfDuplex;
}

// Closes an earlier prompt of the line first, so a slot holds one prompt at a time. The new one is
// stored before Open, so code that runs during Open can find it.
void CallControl::OpenPrompt(int line, int mode) {
    ClosePrompt(line);
    auto* p = new CallPrompt(*this, line, mode);
    dlg_.prompt(line) = p;
    p->Open();
}

// The slot is emptied before Dismiss, so a nested call finds no prompt and does nothing. Closing
// an empty slot is allowed.
void CallControl::ClosePrompt(int line) {
    CallPrompt* p = Prompt(line);
    dlg_.prompt(line) = nullptr;
    // Deferred: the prompt may be closing from its own button.
    if (p) p->Dismiss();
}

void CallControl::AddMissedCall(const QString& name, const QString& email) {
    Log("ADDMISSEDCALL", QStringLiteral("Missed call from %1 (%2)").arg(name, email));
    if (auto* missed = dlg_.ControlAs<CMissedCallList>(kMissedCalls))
        missed->AddMissedCall(name, email);
}

// ---- Dial -----------------------------------------------------------------------------------

void CallControl::Dial() {
    DialLine1(nullptr, nullptr);
}

void CallControl::Dial(const QString& name, const QString& email) {
    DialLine1(&name, &email);
}

void CallControl::DialLine1(const QString* name, const QString* email) {
    LineRecord& r = dlg_.line(1);
    if (r.state != kStateIdle) return;
    SelectLine(1);
    r.state = kStateFinding;
    UpdateButtons();
    QString n = name ? *name : QString(), e = email ? *email : QString();
    if (!name && !email) {
        // The state alone is not enough, as a hang-up followed by a new dial also leaves the line
        // in kStateFinding. If the count was 4 before the dialog and is 5 after it, the newer call
        // is left alone.
        const std::uint64_t generation = Generation(1);
        const bool ok = SpeedDial().ResolveSelectedEntry(n, e);
        // The New Name dialog runs its own event loop: a call may have come and gone.
        if (Generation(1) != generation || r.state != kStateFinding) return;
        if (!ok) {
            HangUp(1);
            return;
        }
    }
    r.name = n;
    r.email = e;
    const QString text = QStringLiteral("Finding(%1) %2 - %3").arg(1).arg(n, e);
    dlg_.SetStatus(text);
    Log("DIAL", text);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine1)) {
        b->setText(n);
        b->setEnabled(true);
    }
    OpenPrompt(1, CallPrompt::kOutgoing);
    // Without a lookup hook, or when it returns false, nothing would carry the call further, so
    // the line is freed at once.
    if (!dlg_.ext.dirLookup || !dlg_.ext.dirLookup(1, e)) HangUp(1);
}

void CallControl::DialByAddress() {
    if (dlg_.line(1).state != kStateIdle) return;
    SelectLine(1);
    QString name = QStringLiteral("*"), address;
    CNewNameDlg box(&dlg_, &name, &address, nullptr);
    if (dlg_.prompter().DoModal(box) != IDOK) return;
    LineRecord& r = dlg_.line(1);
    // While the dialog was up a call may have arrived on line 1.
    if (r.state != kStateIdle) return;
    // Cut before it is stored, so the record, the button and the connection all get the same
    // bounded text. An empty address ends the dial with the record unchanged.
    address = address.left(kAddressMax);
    if (address.isEmpty()) return;
    // The line shows the name given with the address, else the address.
    r.email = r.address = address;
    // The dialog starts with "*" as the name, and a leading star counts as no name given: "*" or
    // "*Ann" shows the address, "Ann" shows Ann.
    r.name =
        (name.isEmpty() || name.startsWith(QLatin1Char('*'))) ? address : name.left(kAddressMax);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine1)) {
        b->setText(r.name);
        b->setEnabled(true);
    }
    OpenPrompt(1, CallPrompt::kOutgoing);
    PlaySound(QStringLiteral("dial.wav"), kSndSync);
    if (r.state != kStateIdle) return;  // the prompt's Hangup during the sound
    const QString text =
        QStringLiteral("Connecting to %1 - %2 at %3").arg(r.name, r.email, r.address);
    dlg_.SetStatus(text);
    Log("DIAL", text);
    r.peerAddress = address;
    Connect(1);
}

// ---- answering ------------------------------------------------------------------------------

void CallControl::StartCallAudio(int line) {
    // In half duplex the microphone opens here only in hands-free mode and the speaker is not
    // switched on; full duplex opens both. The engine is told of the call before either one.
    if (!dlg_.audio) return;
    dlg_.audio->CallAudioStarting(line);
    const bool full = RunningFullDuplex();
    if (full || dlg_.HandsFree()) dlg_.audio->MicOn(line);
    if (full) dlg_.audio->SpeakerOn(line);
}

// Answers a ringing incoming call: it stops the no-answer timer, sends the answer, and only then
// closes the prompt, starts the audio and marks the line as talking.
void CallControl::AnswerPhone(int line) {
    if (!ValidLine(line)) return;
    LineRecord& r = dlg_.line(line);
    Log("ANSWERPHONE", QStringLiteral("Answering Line %1").arg(line));
    // Only a call that rings here can be answered (a stale prompt changes nothing).
    if (r.state != kStateCalling || r.outgoing != 0) return;
    // 1.-2.
    dlg_.timers().KillTimer(line);
    // The codec this side picks from the caller's offer (none from an old caller: GSM).
    const QStringList codec = dlg_.audio ? dlg_.audio->CodecAnswer(line) : QStringList();
    // Sent before the audio starts or the state changes, so a failed send leaves only a ringing
    // line for HangUp to clear.
    const SendResult sent =
        SendOnLine(line, BuildAnswer(dlg_.settings().name, kProgramVersion, codec));
    if (sent.Failed()) {
        Log("ANSWERPHONE", QStringLiteral("Unable to send Caller ID: %1").arg(sent.error));
        HangUp(line);
        return;
    }
    // 3.-5.
    ClosePrompt(line);
    // Skipped when the other line is in plain talk, since a call's audio is then in use already.
    // The test has to come before SelectLine below, which may put that line on hold.
    if (dlg_.line(line == 1 ? 2 : 1).state != kStateTalking) StartCallAudio(line);
    if (dlg_.audio) dlg_.audio->SetVolume(dlg_.settings().speakerVolume);
    // 6.
    r.state = kStateTalking;
    if (auto* b = dlg_.ControlAs<QAbstractButton>(line == 1 ? kLine1 : kLine2)) {
        b->setEnabled(true);
        b->setText(r.callerName);
    }
    // Needs the state set above and puts a talking line that was current on hold, so that
    // answering moves the user to the new call.
    SelectLine(line);
    dlg_.setCurrentLine(line);
    UpdateButtons();
    // 7.-8.
    dlg_.timers().SetTimer(kTimerCallTick, kCallTickMs);
    if (dlg_.settings().jitterAuto && dlg_.audio) dlg_.audio->StartCallJitter();
}

// Turns a ringing call away, also when the no-answer timer runs out. The caller is recorded and
// told before HangUp, which clears the names and closes the connection.
void CallControl::RefuseCall(int line) {
    if (!ValidLine(line)) return;
    LineRecord& r = dlg_.line(line);
    // Stops the timer whichever way the refusal came, so it cannot fire later against a new call
    // on this line.
    dlg_.timers().KillTimer(line);
    // A connection that never said who called (the caller-ID wait ran out) is no missed call.
    if (!r.callerName.isEmpty() || !r.callerEmail.isEmpty())
        AddMissedCall(r.callerName, r.callerEmail);
    if (r.connection) {
        const SendResult sent = SendOnLine(line, BuildNoAnswer());
        if (sent.Failed())
            Log("ONTIMER", QStringLiteral("Unable to send NOANSWER: %1").arg(sent.error));
    }
    // Cleared before HangUp, whose spoken announcement then falls back to the line's own name
    // field.
    r.callerName.clear();
    r.callerEmail.clear();
    HangUp(line);
}

// ---- HangUp ---------------------------------------------------------------------------------

void CallControl::HangUp(int line) {
    // Apart from this range check there is no test of the state: a line can be hung up while
    // finding, ringing, talking or idle, and the steps below cope with a missing connection,
    // prompt or engine.
    if (!ValidLine(line)) return;
    LineRecord& r = dlg_.line(line);
    Log("HANGUP", QStringLiteral("Hanging Up Line %1").arg(line));
    // Raised before any hook or sound runs, so code waiting in a dialog notices the end even if
    // the line is soon in use again.
    ++generation_[static_cast<size_t>(line)];
    if (privacy_) privacy_->OnLineEnded(line);
    // 1.-2.
    if (dlg_.ext.stopLookup) dlg_.ext.stopLookup(line);
    r.state = kStateIdle;
    // 3.
    if (dlg_.line(1).state == kStateIdle) {
        if (dlg_.audio) {
            dlg_.audio->SpeakerOff(line);
            dlg_.audio->MicOff(line);
        }
        PlaySound(QStringLiteral("hangup.wav"), kSndAsync);
        if (dlg_.settings().access && dlg_.ext.announce) {
            // Has to be read before the names are cleared below. An incoming caller's name is
            // preferred to the dialed one.
            const QString who = r.callerName.isEmpty() ? r.name : r.callerName;
            dlg_.ext.announce(QStringLiteral("%1 has Hungup").arg(who));
        }
        dlg_.timers().KillTimer(kTimerCallTick);
        dlg_.currentTicks() = 0;
        if (dlg_.audio)
            dlg_.audio->OnLineIdle(line);
        else
            dlg_.ShowJitterBar(QString());
    } else if (dlg_.audio) {
        dlg_.audio->OnLineIdle(line);
    }
    // 4.
    r.name.clear();
    r.callerName.clear();
    r.email.clear();
    r.peerAddress.clear();
    r.voicePort = kPeerPort;
    // 5.
    if (CLineSocket* c = r.connection) {
        // Taken out of the record before Close, so code that runs during the close finds no
        // connection and cannot delete it a second time.
        r.connection = nullptr;
        c->Close();
        delete c;
    }
    // 6.-7.
    ClosePrompt(line);
    dlg_.timers().KillTimer(line);
    // 8.
    dlg_.SetStatus(QString());
    const bool one = line == 1;
    if (auto* b = dlg_.ControlAs<QAbstractButton>(one ? kLine1 : kLine2)) {
        b->setText(one ? QStringLiteral("Line 1 - Idle") : QStringLiteral("Line 2 - Idle"));
        b->setEnabled(false);
        b->setChecked(false);
    }
    for (int id :
         one ? std::array<int, 4>{kOnHoldBitmap1, kOnHoldText1, kPartyHoldBitmap1, kPartyHoldText1}
             : std::array<int, 4>{kOnHoldBitmap2, kOnHoldText2, kPartyHoldBitmap2, kPartyHoldText2})
        if (QWidget* w = dlg_.Control(id)) w->hide();
    // 9.-10.
    UpdateButtons();
    r.remoteLevel = 0;
    r.remoteMic = 0;
    r.remoteSpeaker = 0;
    r.lqmCounter = 0;
    // 11.
    if (dlg_.ext.lineEnded) dlg_.ext.lineEnded(line);
    // 12. All four lights and the window-wide flags; the tray icon follows.
    for (int l = 1; l <= 2; ++l) {
        dlg_.SetTxLight(l, false);
        dlg_.SetRxLight(l, false);
    }
    // 13.
    r.roundTrip = -1;
    // Reset before the hook below runs, so that the display does not read figures of the ended
    // call.
    r.remoteReserved = -1;
    if (dlg_.ext.showLinkQuality) dlg_.ext.showLinkQuality(line);
    // 14.
    dlg_.setCurrentLine(0);
    if (dlg_.line(1).state >= kStateTalking) SelectLine(1);
    if (dlg_.line(2).state >= kStateTalking) SelectLine(2);
    // 15.
    dlg_.SaveSettings();
}

// ---- SelectLine, timers, buttons ------------------------------------------------------------

void CallControl::SelectLine(int line) {
    if (!ValidLine(line)) return;
    const int current = dlg_.currentLine();
    // The line already current is not switched to: holding and releasing it would send the peer
    // two hold toggles back to back.
    if (line == current) {
        // A click can flip a checkable button by itself, so the marks are set again although the
        // line stays the same.
        if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine1)) b->setChecked(line == 1);
        if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine2)) b->setChecked(line == 2);
        return;
    }
    // OnHold takes no line number, so the order matters: the old line is held while it is still
    // current, and the new one is released below, after the switch.
    if (ValidLine(current) && dlg_.line(current).state == kStateTalking) holdTalk_->OnHold(true);
    dlg_.setCurrentLine(line);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine1)) b->setChecked(line == 1);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine2)) b->setChecked(line == 2);
    if (dlg_.line(line).state & kHeldHere) holdTalk_->OnHold(true);
    ShowHoldState();
}

bool CallControl::OnTimer(int id) {
    switch (id) {
        case kTimerNoAnswer1:
        case kTimerNoAnswer2:
            RefuseCall(id);
            return true;
        case kTimerCallTick:
            if (dlg_.line(1).state >= kStateTalking) {
                ++dlg_.currentTicks();
                ++dlg_.settings().saved;
                linkQuality_->DoLQM(1, LinkQuality::kSend);
            }
            dlg_.ShowSavings();
            if (dlg_.audio) dlg_.audio->EvaluateJitter();
            return true;
        default:
            return false;
    }
}

void CallControl::UpdateButtons() {
    const bool online = dlg_.online() != 0;
    if (QWidget* w = dlg_.Control(kSend)) w->setEnabled(online);
    for (int cmd : {kCmdPersonalInfo, kCmdPersonalInfo2})
        if (QAction* a = dlg_.MenuAction(cmd)) a->setEnabled(online);
    if (QWidget* w = dlg_.Control(kSpeedDialList))
        w->setEnabled(online && dlg_.line(1).state == kStateIdle);
    // The comparison takes in the held states too, so the call buttons stay visible during a hold.
    const bool inCall = dlg_.line(1).state >= kStateTalking;
    if (QWidget* w = dlg_.Control(kLogo)) w->setVisible(!inCall);
    if (QAction* a = dlg_.MenuAction(kCmdTuneAudio)) a->setEnabled(!inCall);
    for (int id : {kHangUp, kTalkPicture, kMute, kType, kHold})
        if (QWidget* w = dlg_.Control(id)) w->setVisible(inCall);
    // Without a call the chat window goes, as TYPE takes it away.
    if (!inCall && dlg_.ext.auxVisibility && dlg_.ext.auxVisibility()[0]) dlg_.OnCommand(kType);
    ShowHoldState();
    if (buttonsUpdated) buttonsUpdated();
}

void CallControl::ShowHoldState() {
    const int line = dlg_.currentLine();
    // With no current line the button ends up unchecked. The lower bound keeps a line that is not
    // yet in a call from showing as held.
    const bool held = ValidLine(line) && dlg_.line(line).state >= kStateTalking &&
                      (dlg_.line(line).state & kHeldHere) != 0;
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kHold)) b->setChecked(held);
}

}  // namespace hvn
