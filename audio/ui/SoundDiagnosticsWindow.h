#pragma once
// "Sound Diagnostics" (dialog 155): the local and remote voice levels, the microphone and
// speaker states, the card's duplex mode, the play queue and jitter figures, the other party's
// settings as the link-quality replies report them, and three sliders for the hands-free level,
// the microphone sensitivity and the speaker volume. Level changes go to the main window
// (message 0x503) and straight to the mixer; the mouse position gives quick help (0x504).
#include "audio/AudioDiagnostics.h"
#include "platform/WindowMessages.h"

#include <QDialog>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QProgressBar;
class QSlider;

namespace hvn {

// The mixer lines the window reads and sets itself.
class IDiagnosticsMixer {
  public:
    virtual ~IDiagnosticsMixer() = default;
    virtual int VolumeMax() = 0;  // wave-output maximum, negative when unknown
    virtual int Volume() = 0;     // wave-output volume
    virtual void SetVolume(unsigned value) = 0;
    virtual unsigned MicVolume() = 0;
    // The microphone volume, or -1 when it cannot be read.
    virtual int ReadMicVolume() { return static_cast<int>(MicVolume()); }
    virtual void SetMicVolume(unsigned value) = 0;
};

class SoundDiagnosticsWindow : public QDialog, public IAudioDiagnostics, public ITimerClient {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 155;
    static constexpr int kHandsFreeSlider = 1049;
    static constexpr int kLocalGauge = 1023;
    static constexpr int kMicSlider = 1053;
    static constexpr int kRemoteGauge = 1026;
    static constexpr int kSpeakerSlider = 1051;
    static constexpr int kMicOff = 1092, kMicOn = 1093, kSpeakerOffPic = 1094, kSpeakerOnPic = 1095;
    static constexpr int kIconHandsFree = 1144, kIconMic = 1145, kIconSpeaker = 1146;
    static constexpr int kTextHandsFree = 1141, kTextMic = 1142, kTextSpeaker = 1143;
    static constexpr int kDuplexText = 1118;
    static constexpr int kRemoteGroup = 1101;
    static constexpr int kRemoteLevel1 = 1119, kRemoteSens1 = 1120, kRemoteVol1 = 1121;
    static constexpr int kRemoteLevel2 = 1122, kRemoteSens2 = 1123, kRemoteVol2 = 1124;
    static constexpr int kDelay1 = 1106, kDelay2 = 1112;
    static constexpr int kRemoteDuplex1 = 1105, kRemoteDuplex2 = 1110;
    static constexpr int kPackets1 = 1107, kPackets2 = 1111;
    static constexpr int kPlayQueue = 1104;
    static constexpr int kJitter = 1116;
    static constexpr int kLine2Label = 1125;
    static constexpr int kCodec1 = 1126, kCodec2 = 1127;  // the line's voice codec
    // How the line's call travels ("direct", "through the router", "relayed"); selectable, so
    // that a user can copy it into a message.
    static constexpr int kConnection1 = 1128, kConnection2 = 1129;
    static constexpr int kTimerFollow = 1001;
    static constexpr int kFollowMs = 400;
    static constexpr int kLevelMin = 127, kLevelMax = 255, kLevelSum = 382;
    static constexpr int kMicMax = 32767;

    // `port`: the main window; `handsFreeLevel`: its level at creation.
    SoundDiagnosticsWindow(QWidget* owner, MessagePort* port, IDiagnosticsMixer* mixer,
                           int handsFreeLevel,
                           std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers = {});
    ~SoundDiagnosticsWindow() override;

    // Shows the window beside `mainFrame` (pulled inside `screen`) and starts the follow timer.
    void Place(const QRect& mainFrame, const QRect& screen);

    // IAudioDiagnostics.
    void SetLocalLevel(int peak) override;
    void SetRemoteLevel(int peak) override;
    void ShowMicState(bool on) override;
    void ShowSpeakerState(bool on) override;
    void SetMicSlider(unsigned gain) override;
    void ShowPacketCount(const QString& text, int line) override;
    void ShowPlayQueue(const QString& text) override;
    void ShowJitter(const QString& text) override;
    void ShowDuplex(bool full) override;
    void ShowCodec(const QString& text, int line) override;

    void SetSpeakerSlider(int volume);
    void SetHandsFreeSlider(int level);
    void ShowDelay(int ms, int line);
    void ShowRemoteDuplex(int full, int line);
    // How the line's call travels, in plain words (empty: no call).
    void ShowConnection(const QString& text, int line);
    void SetRemoteHandsFree(int value, int line);
    void SetRemoteSensitivity(int value, int line);
    void SetRemoteVolume(int value, int line);
    // A line hung up: its displays and both gauges cleared.
    void ResetLine(int line);

    void OnTimer(int id) override;
    // The levels in the unit of each slider.
    int handsFreeLevel() const { return level_; }
    int micValue() const { return mic_; }
    int speakerValue() const { return speaker_; }
    int speakerMax() const { return max_; }
    QWidget* Control(int id) const;
    ITimers& timers() { return *timers_; }
    // Quick-help id of a control (0 for any other).
    static int HelpId(int controlId);
    // The control with quick help under a point of the window (0 for none).
    int ControlAt(const QPoint& at) const;
    // Called when the user closes the window.
    std::function<void()> onClosed;
    // Whether the mixer's levels are the user's now (false while the program itself has set a
    // passing level, as the ring does); empty: always.
    std::function<bool()> mixerIsUsers;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void Build();
    void Add(int id, QWidget* w, int x, int y, int width, int height);
    void OnHandsFreeAction(int action);
    void OnMicAction(int action);
    void OnSpeakerAction(int action);
    void PostLevel(int which, int value);
    void SetLevel(int level);
    void SetMic(int value, bool apply);
    void SetSpeaker(int value, bool apply);
    bool OnKey(QKeyEvent* k, bool press);
    void SetText(int id, const QString& text);
    void SetBar(int id, int value);

    MessagePort* port_;
    IDiagnosticsMixer* mixer_;
    std::unique_ptr<ITimers> timers_;
    int level_ = kLevelMin;
    int mic_ = 0;
    int speaker_ = 0;
    int max_ = 0;
    bool shift_ = false;
    bool ctrl_ = false;
    int lastHover_ = -1;
    bool updating_ = false;
    std::map<int, QWidget*> controls_;
    QSlider* handsFree_ = nullptr;
    QSlider* micSlider_ = nullptr;
    QSlider* speakerSlider_ = nullptr;
};

}  // namespace hvn
