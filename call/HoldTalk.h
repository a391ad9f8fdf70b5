#pragma once
// Hold, mute, TALK and the remote audio commands. All act on the window's current line.
//
//   hold      the HOLD button toggles bit 0x10 of the current line and tells the peer (type 3);
//             a type 3 from the peer toggles bit 0x100; each bit has its indicator pair
//   mute      MUTE closes or reopens the microphone; while muted nothing else reopens it
//   TALK      press (mouse on the TALK picture, or the T key) turns the line to sending,
//             release turns it back
//   remote    Ctrl+G/H/L (Shift: up) ask the peer to change its microphone gain, hands-free
//             threshold or speaker volume by 5 %; a received command changes this side's
#include <QObject>

#include <cstdint>

namespace hvn {

class CallControl;
class CPhoneDlg;

class HoldTalk : public QObject {
  public:
    explicit HoldTalk(CallControl& calls);

    // local: the HOLD button and line switching; !local: the peer's hold message (the caller
    // makes the message's line current around the call).
    void OnHold(bool local);
    void OnMute();
    bool Muted() const;
    void TalkPressed();
    void TalkReleased();
    void RemoteChangeAudio(int letter, bool up);
    // A received remote audio command.
    void OnRemoteAudio(std::int32_t letter, bool up);

    // New level after one remote step: ×1.05 up, ×0.95 down, truncated, kept within 0..max.
    static int StepLevel(int value, bool up, int max);
    static constexpr int kLevelMax = 65535;    // microphone gain and speaker volume
    static constexpr int kThresholdMax = 255;  // hands-free threshold

    // Watches the mouse on the TALK picture (1073).
    void AttachTalkArea();

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void ShowTalkPicture(bool down);
    void ShowMuteBitmap(bool muted);
    CallControl& calls_;
    CPhoneDlg& dlg_;
    bool muted_ = false;  // without an audio engine
};

}  // namespace hvn
