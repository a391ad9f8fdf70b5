#pragma once
// The main window's helper windows and their wiring: the chat window, the message window, the
// sound diagnostics window, the quick help window and the audio tuning wizard. Each window is a
// component of its own (peer/ui, audio/ui, call/); this plugs them into the window's hooks:
// creation at start-up, TYPE, "&Quick Help", "&Sound Diagnostics" and "&Tune Audio" with the
// placement against the screen edges, the chat messages both ways, the link-quality figures,
// the announcements, the level sliders, hiding to the tray and the teardown.
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "call/CPhoneDlg.h"
#include "call/MessageWindow.h"
#include "call/QuickHelpWindow.h"
#include "peer/ui/ChatWindow.h"

#include <QByteArray>
#include <QPointer>

#include <memory>

namespace hvn {

class AudioEngine;
class AudioTuning;
class CallControl;
class TuningWizard;

class AuxWindows : public PhoneComponent {
  public:
    // `engine`: the audio engine the wizard and the diagnostics window work with (may be null).
    AuxWindows(CPhoneDlg& dlg, AudioEngine* engine);
    ~AuxWindows() override;
    static AuxWindows* Install(CPhoneDlg& dlg, AudioEngine* engine);

    void CreateWindows();
    void CreateQuickHelp(bool show);

    // TYPE: shows the chat window under the main window (moving it up when needed) or hides it.
    void ToggleChat();
    void ShowChat();
    void ToggleQuickHelp();
    void ShowQuickHelp();
    void ToggleDiagnostics();
    // "&Tune Audio": true when the user pressed Done.
    bool TuneAudio();

    // 0x502 from the chat window: the text goes to every talking line, in pieces.
    void OnWmChat(int length, const QByteArray& block);
    // Chat text received on a line.
    void OnChatReceived(int line, const QByteArray& text);
    // The diagnostics window shows a line's link-quality figures.
    void ShowLinkQuality(int line);

    ChatWindow* chat() const { return chat_; }
    MessageWindow* messages() const { return message_; }
    SoundDiagnosticsWindow* diagnostics() const { return diag_; }
    QuickHelpWindow* quickHelp() const { return quickHelp_; }
    AudioTuning* tuning() const { return tuning_.get(); }
    // The wizard while it runs.
    TuningWizard* wizard() const { return wizard_; }
    // The screen the windows are kept on (tests set one; default the main window's screen).
    QRect screen() const;
    void setScreen(const QRect& r) { screen_ = r; }
    // Timers for the windows (tests give manual ones); null: real timers.
    std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers;

  private:
    void InstallHooks();
    bool reopenTuning_ = false;  // a call ended the wizard
    QRect MainFrame() const;
    void MoveMain(const QRect& frame);

    CPhoneDlg& dlg_;
    AudioEngine* engine_;
    std::unique_ptr<IDiagnosticsMixer> mixer_;
    std::unique_ptr<AudioTuning> tuning_;
    QPointer<ChatWindow> chat_;
    QPointer<MessageWindow> message_;
    QPointer<SoundDiagnosticsWindow> diag_;
    QPointer<QuickHelpWindow> quickHelp_;
    TuningWizard* wizard_ = nullptr;
    QRect screen_;
};

}  // namespace hvn
