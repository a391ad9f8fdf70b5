/*
 * Creates the chat, message, sound diagnostics and quick help windows and runs the tuning wizard
 * on behalf of the main window. Install gives the object to the dialog and fills the dialog's
 * hooks with lambdas, so commands, window messages and line events arrive here and are passed to
 * the window they concern. The windows are held in QPointers, which turn null when a window is
 * deleted elsewhere. To show chat, diagnostics or quick help, the code computes a main window
 * frame that leaves room, moves the main window there and then places the helper. CreateWindows
 * must run before chat or diagnostics can be toggled, while quick help is created on demand.
 */
#include "call/AuxWindows.h"

#include "audio/AudioEngine.h"
#include "audio/AudioTuning.h"
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "audio/ui/TuningWizard.h"
#include "call/AuxPlacement.h"
#include "call/CallControl.h"
#include "call/ControlIds.h"
#include "call/MessageWindow.h"
#include "call/QuickHelpWindow.h"
#include "peer/PeerMessage.h"
#include "peer/ui/ChatWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QScreen>
#include <QTimer>

namespace hvn {

using namespace ids;

namespace {

// Calls `shown` with the window's visibility whenever it is shown or hidden.
class VisibilityWatch : public QObject {
  public:
    // The watched window is the parent, so Qt deletes the watch with it and the caller need not
    // keep the pointer.
    VisibilityWatch(QWidget* w, std::function<void(bool)> shown)
        : QObject(w), shown_(std::move(shown)) {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show) shown_(true);
        if (e->type() == QEvent::Hide) shown_(false);
        // False lets the event go on to the window; the watch only observes it.
        return false;
    }

  private:
    std::function<void(bool)> shown_;
};

// The diagnostics window's mixer lines: those of the engine's devices.
class EngineMixer : public IDiagnosticsMixer {
  public:
    explicit EngineMixer(AudioEngine& e) : e_(e) {}
    int VolumeMax() override { return e_.wavestream().GetVolumeMax(); }
    int Volume() override { return e_.wavestream().GetVolume(); }
    // The limit comes before the cast: 70000 becomes 65535, and a value too large for int cannot
    // turn negative.
    void SetVolume(unsigned v) override { e_.SetVolume(static_cast<int>(std::min(v, 65535u))); }
    unsigned MicVolume() override { return e_.wavein().GetMicVolume(); }
    int ReadMicVolume() override { return e_.wavein().ReadMicVolume(); }
    void SetMicVolume(unsigned v) override {
        e_.SetMicVolume(static_cast<int>(std::min(v, 65535u)));
    }

  private:
    // Not owned: the engine must outlive the mixer.
    AudioEngine& e_;
};

// Two hex digits per byte, so "Hi" gives 4869 and control characters stay visible in the log.
QString Hex(QByteArrayView bytes) {
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

}  // namespace

// Without an engine mixer_ and tuning_ stay null: the diagnostics window gets no mixer and
// TuneAudio returns false.
AuxWindows::AuxWindows(CPhoneDlg& dlg, AudioEngine* engine) : dlg_(dlg), engine_(engine) {
    if (engine_) {
        mixer_ = std::make_unique<EngineMixer>(*engine_);
        tuning_ = std::make_unique<AudioTuning>(*engine_, dlg_);
        // `which` is 0 for hands-free, 1 for the microphone and 2 for the speaker, the same codes
        // as in ext.remoteLevel.
        tuning_->moveSlider = [this](int which, int value) {
            if (!diag_) return;
            if (which == 0) diag_->SetHandsFreeSlider(value);
            // Clamped while still signed, since -1 converted straight to unsigned would become a
            // huge level; here it becomes 0.
            if (which == 1) diag_->SetMicSlider(static_cast<unsigned>(std::clamp(value, 0, 65535)));
            if (which == 2) diag_->SetSpeakerSlider(value);
        };
        // The wizard a call ended opens again after the calls, while the levels are unknown.
        engine_->onCallsIdle = [this] {
            if (!reopenTuning_) return;
            // Cleared before the levels are tested, so one interrupted wizard leads to one attempt
            // to reopen, whatever the test says.
            reopenTuning_ = false;
            const PhoneSettings& s = dlg_.settings();
            // -1 marks an unknown level; a single unknown one is enough to open the wizard again.
            if (s.micGain != -1 && s.speakerVolume != -1 && s.handsFreeLevel != -1) return;
            // Waits for the event loop, so the modal wizard does not run inside the engine's
            // callback.
            QTimer::singleShot(0, &dlg_, [this] { dlg_.OnCommand(kCmdTuneAudio); });
        };
    }
}

AuxWindows::~AuxWindows() {
    // The engine's callbacks capture this object and may fire later, so they are detached before
    // the windows go.
    if (engine_) {
        engine_->SetDiagnostics(nullptr);
        engine_->onCallsIdle = {};
        engine_->onCallAudio = {};
    }
    // A window already deleted by a teardown step has a null QPointer, and deleting null does
    // nothing.
    delete quickHelp_;
    delete chat_;
    delete diag_;
    delete message_;
}

// The dialog owns the object from here on. No window is created yet, which leaves the caller time
// to set makeTimers or the screen on the returned pointer.
AuxWindows* AuxWindows::Install(CPhoneDlg& dlg, AudioEngine* engine) {
    auto* aux = dlg.AddComponent(std::make_unique<AuxWindows>(dlg, engine));
    aux->InstallHooks();
    return aux;
}

void AuxWindows::InstallHooks() {
    auto& ext = dlg_.ext;
    ext.createAuxWindows = [this] { CreateWindows(); };
    ext.createQuickHelp = [this](bool show) { CreateQuickHelp(show); };
    ext.lineEnded = [this](int line) {
        // The clear mark travels as a one-byte peer text, through the same call as real chat.
        if (chat_) chat_->ShowPeerText(line, QByteArray(1, ChatWindow::kClearMark));
        if (diag_) diag_->ResetLine(line);
    };
    ext.showLinkQuality = [this](int line) { ShowLinkQuality(line); };
    ext.announce = [this](const QString& text) {
        if (dlg_.debug().on()) DebugLog("NOTIFY", text);
        if (message_) message_->Notify(text);
    };
    // Copies the function assigned above, so this line must follow it.
    ext.notify = ext.announce;
    ext.remoteLevel = [this](int which, int value) {
        if (!diag_) return;
        if (which == 0) diag_->SetHandsFreeSlider(value);
        if (which == 1) diag_->SetMicSlider(static_cast<unsigned>(std::clamp(value, 0, 65535)));
        if (which == 2) diag_->SetSpeakerSlider(value);
    };
    // The order is chat, diagnostics, quick help; showAux reads its array in the same order.
    ext.auxVisibility = [this]() -> std::array<bool, 3> {
        return {chat_ && chat_->isVisible(), diag_ && diag_->isVisible(),
                quickHelp_ && quickHelp_->isVisible()};
    };
    ext.hideAux = [this] {
        for (QWidget* w : {static_cast<QWidget*>(chat_), static_cast<QWidget*>(diag_),
                           static_cast<QWidget*>(quickHelp_)})
            if (w) w->hide();
    };
    // Shows the windows directly, without the placement step, so the main window is not moved.
    ext.showAux = [this](std::array<bool, 3> shown) {
        if (shown[0] && chat_) chat_->show();
        if (shown[1] && diag_) diag_->show();
        if (shown[2] && quickHelp_) quickHelp_->show();
    };
    ext.teardown.push_back({QStringLiteral("Deleting Quick Help"), [this] { delete quickHelp_; }});
    ext.teardown.push_back({QStringLiteral("Deleting Chat Dialog"), [this] { delete chat_; }});
    ext.teardown.push_back({QStringLiteral("Deleting Diagnostics Dialog"), [this] {
                                // The engine must drop its pointer before the window it points to
                                // is deleted.
                                if (engine_) engine_->SetDiagnostics(nullptr);
                                delete diag_;
                                delete message_;
                            }});
    ext.commandHooks.push_back([this](int id) {
        switch (id) {
            case kType:
                ToggleChat();
                return true;
            case kCmdQuickHelp:
                ToggleQuickHelp();
                return true;
            case kCmdDiagnostics:
                ToggleDiagnostics();
                return true;
            case kCmdTuneAudio:
                TuneAudio();
                return true;
            default:
                return false;
        }
    });
    // A message known here counts as handled even when its window or the tuning object does not
    // exist.
    ext.messageHooks.push_back([this](const WindowMessage& msg) {
        switch (msg.id) {
            case kWmChat:
                OnWmChat(static_cast<int>(msg.wparam), msg.data);
                return true;
            case kWmQuickHelp:
                if (quickHelp_) quickHelp_->ShowControlHelp(static_cast<int>(msg.wparam));
                return true;
            case kWmTuning:
                if (tuning_)
                    tuning_->OnAudioTune(static_cast<int>(msg.wparam),
                                         static_cast<long long>(msg.lparam));
                return true;
            default:
                return false;
        }
    });
    // Looked up once, so call control must already be reachable through the dialog; otherwise
    // received chat is not connected.
    if (CallControl* calls = CallControl::Of(dlg_))
        calls->chatReceived = [this](int line, const QByteArray& text) {
            OnChatReceived(line, text);
        };
}

// ---- creation ---------------------------------------------------------------------------------

void AuxWindows::CreateWindows() {
    // Each window is created only when missing, so a second call leaves existing ones alone.
    if (!chat_) {
        chat_ = new ChatWindow(&dlg_, &dlg_.port());
        // TYPE shows the chat window open (by TYPE, by the peer's text, closed by its box).
        new VisibilityWatch(chat_, [this](bool shown) {
            if (auto* b = dlg_.ControlAs<QAbstractButton>(kType)) b->setChecked(shown);
        });
        chat_->log = [this](const char* tag, const QString& text) {
            if (dlg_.debug().on()) DebugLog(tag, text);
        };
    }
    if (!message_) message_ = new MessageWindow(&dlg_, makeTimers);
    if (!diag_) {
        // The window keeps working with a mixer owned here. The destructor deletes the window in
        // its body, before the members, and so the mixer, are destroyed.
        diag_ = new SoundDiagnosticsWindow(&dlg_, &dlg_.port(), mixer_.get(),
                                           dlg_.settings().handsFreeLevel, makeTimers);
        // Covers the window's own way of closing; ToggleDiagnostics clears the menu check itself.
        diag_->onClosed = [this] { dlg_.SetMenuCheck(kCmdDiagnostics, false); };
        // A ringing or calling line runs the speaker at full volume for the ring: that is no
        // level of the user's to follow. Nor are the wizard's passing levels.
        diag_->mixerIsUsers = [this] {
            // Covers the states from kStateFinding up to, but not including, kStateTalking; one
            // such line is enough to refuse.
            for (int n = 1; n <= 2; ++n)
                if (dlg_.line(n).state >= kStateFinding && dlg_.line(n).state < kStateTalking)
                    return false;
            return !(engine_ && engine_->TuningMode() != 0);
        };
        if (engine_) {
            engine_->SetDiagnostics(diag_);
            if (!engine_->DuplexText().isEmpty()) diag_->ShowDuplex(!engine_->HalfDuplex());
        }
    }
}

void AuxWindows::CreateQuickHelp(bool show) {
    if (!quickHelp_) {
        // The window gets a pointer to the setting itself, so the dialog's settings must outlive
        // it.
        quickHelp_ = new QuickHelpWindow(&dlg_, &dlg_.settings().quickHelp);
        quickHelp_->onClosed = [this] { dlg_.SetMenuCheck(kCmdQuickHelp, false); };
    }
    if (show) ShowQuickHelp();
}

// ---- placement --------------------------------------------------------------------------------

QRect AuxWindows::screen() const {
    // A screen set by setScreen wins, then the dialog's own screen without its reserved areas,
    // then a fixed size when there is no screen.
    if (!screen_.isNull()) return screen_;
    if (QScreen* s = dlg_.screen()) return s->availableGeometry();
    return QRect(0, 0, 1024, 768);
}

QRect AuxWindows::MainFrame() const {
    return dlg_.frameGeometry();
}

// Only the position is taken from `frame`, never the size. Both frameGeometry and move count the
// window's border, so the coordinates match.
void AuxWindows::MoveMain(const QRect& frame) {
    if (frame.topLeft() != MainFrame().topLeft()) dlg_.move(frame.topLeft());
}

void AuxWindows::ToggleChat() {
    if (!chat_) return;
    if (chat_->isVisible())
        chat_->hide();  // the main window stays where it is now
    else
        ShowChat();
}

void AuxWindows::ShowChat() {
    if (!chat_) return;
    // On a screen with bottom 767 the limit is 767 - 35 = 732. A main window ending at 600 would
    // need 810, so it moves up to end at 522 and the chat takes 523 to 732.
    const placement::Placed p = placement::Chat(MainFrame(), screen());
    MoveMain(p.main);
    chat_->setGeometry(p.child);
    chat_->show();
}

void AuxWindows::ToggleQuickHelp() {
    if (!quickHelp_) CreateQuickHelp(false);
    if (quickHelp_->isVisible()) {
        quickHelp_->hide();
        // Hiding by command also switches the stored setting off.
        dlg_.settings().quickHelp = 0;
        dlg_.SetMenuCheck(kCmdQuickHelp, false);
    } else {
        ShowQuickHelp();
    }
}

void AuxWindows::ShowQuickHelp() {
    // quickHelp_ must exist here; CreateQuickHelp and ToggleQuickHelp see to that first. With the
    // screen's right edge at 1023, a main window ending at 900 moves left by 900 + 180 - 1023 =
    // 57.
    const QRect main = placement::ForQuickHelp(MainFrame(), screen());
    MoveMain(main);
    quickHelp_->Place(main, screen());
    dlg_.SetMenuCheck(kCmdQuickHelp, true);
}

void AuxWindows::ToggleDiagnostics() {
    if (!diag_) return;
    if (diag_->isVisible()) {
        diag_->hide();
        dlg_.SetMenuCheck(kCmdDiagnostics, false);
        return;
    }
    const QRect main = placement::ForDiagnostics(MainFrame(), screen());
    MoveMain(main);
    // Uses the computed frame, because the window system may not have carried out the move yet.
    diag_->Place(main, screen());
    dlg_.SetMenuCheck(kCmdDiagnostics, true);
    // The quick help window stays in front.
    if (quickHelp_ && quickHelp_->isVisible()) {
        quickHelp_->hide();
        quickHelp_->show();
    }
}

// ---- the tuning wizard ------------------------------------------------------------------------

bool AuxWindows::TuneAudio() {
    // The modal loop keeps handling commands, so a second request can arrive while the wizard is
    // open; it is refused. A non-null tuning_ also means engine_ is set, which the code below
    // relies on.
    if (!tuning_ || wizard_) return false;
    TuningWizard wizard(
        &dlg_,
        [this](int wparam, long long lparam) {
            if (dlg_.debug().on()) DebugLog("ONAUDIOTUNE", QStringLiteral("%1").arg(wparam));
            tuning_->OnAudioTune(wparam, lparam);
        },
        makeTimers);
    // The wizard lives on the stack: this pointer and the callbacks below are valid only until
    // DoModal returns.
    wizard_ = &wizard;
    engine_->OnGainTuned([&wizard](unsigned gain) { wizard.SetTrackbarFromGain(gain); });
    // A call answered (or answered by the far side) meanwhile ends the wizard as Cancel does.
    engine_->onCallAudio = [this, &wizard](int) {
        tuning_->EndForCall([&wizard] { wizard.reject(); });
    };
    const bool done = tuning_->TuneAudio([&] { return dlg_.prompter().DoModal(wizard) == IDOK; },
                                         [this] { dlg_.SaveSpeedDial(); });
    // These callbacks hold a reference to the wizard, so they must be emptied before it goes out
    // of scope.
    engine_->onCallAudio = {};
    engine_->OnGainTuned({});
    wizard_ = nullptr;
    // Ended by a call while the levels are still unknown: it opens again once the calls are over.
    reopenTuning_ = tuning_->TakeInterrupted();
    return done;
}

// ---- chat ---------------------------------------------------------------------------------------

void AuxWindows::OnWmChat(int length, const QByteArray& block) {
    // The text ends at the first zero byte, or at the block's end without one; `length` is used
    // only in the log line.
    const qsizetype end = block.indexOf('\0');
    const QByteArray text = end < 0 ? block : block.left(end);
    if (dlg_.debug().on()) {
        const QString line = QStringLiteral("Chat sending (%1):%2").arg(length).arg(Hex(text));
        DebugLog("ONWMCHAT", line);
        dlg_.SetStatus(line);
    }
    CallControl* calls = CallControl::Of(dlg_);
    if (!calls) return;
    // Each piece goes to both lines before the next one, so the order of pieces is kept on each
    // line.
    for (const QByteArray& message : BuildChatMessages(text)) {
        for (int line = 1; line <= 2; ++line) {
            if (dlg_.line(line).state != kStateTalking) continue;  // held and conference: none
            const SendResult sent = calls->SendOnLine(line, message);
            if (sent.Failed()) {
                const QString error = QStringLiteral("WINSOCK ERROR SEND: %1").arg(sent.error);
                calls->Log("ONCHANGECHATME", error);
                dlg_.prompter().MessageBox(error, QStringLiteral("ERROR"), MB_OK);
                // The first failed send ends the whole message: remaining pieces and lines are
                // skipped, and one error box appears instead of several.
                return;
            }
        }
    }
}

void AuxWindows::OnChatReceived(int line, const QByteArray& text) {
    if (dlg_.debug().on()) DebugLog("PROCESSPENDINGDATA(CHAT)", Hex(text));
    if (!chat_) return;
    // Opening through ShowChat may move the main window; the visibility watch then updates TYPE.
    if (!chat_->isVisible()) ShowChat();
    chat_->ShowPeerText(line, text);
}

void AuxWindows::ShowLinkQuality(int line) {
    if (!diag_ || (line != 1 && line != 2)) return;
    const LineRecord& r = dlg_.line(line);
    diag_->ShowDelay(r.roundTrip, line);
    diag_->SetRemoteHandsFree(r.remoteLevel, line);
    diag_->SetRemoteSensitivity(r.remoteMic, line);
    diag_->SetRemoteVolume(r.remoteSpeaker, line);
    diag_->ShowRemoteDuplex(r.remoteReserved, line);
    QString connection;
    // Below talking, or without a connection, the text passed stays empty. Otherwise the optional
    // hook names the kind, and "direct" stands in when it is absent or returns nothing.
    if (r.state >= kStateTalking && r.connection) {
        if (dlg_.ext.connectionKind) connection = dlg_.ext.connectionKind(line);
        if (connection.isEmpty()) connection = QStringLiteral("direct");
    }
    diag_->ShowConnection(connection, line);
}

}  // namespace hvn
