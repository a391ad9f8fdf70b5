/*
 * Carries out hold, mute, push-to-talk and remote level changes for the selected line. Each action
 * updates the line record, the settings or the audio object, then the pictures and lights that
 * show it; hold and outgoing level requests also send a packet through CallControl. Hold is kept
 * as two separate bits in the line state, one for each side, so both parties can hold at once.
 * Mouse events on the talk picture arrive through an event filter and become TalkPressed and
 * TalkReleased, linked by the dialog's talkHeld flag. The audio object may be absent, so its uses
 * are guarded.
 */
#include "call/HoldTalk.h"

#include "call/Artwork.h"
#include "call/CallControl.h"
#include "call/ControlIds.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>

namespace hvn {

using namespace ids;

HoldTalk::HoldTalk(CallControl& calls) : calls_(calls), dlg_(calls.dlg()) {
    ShowMuteBitmap(false);
}

// The local branch flips our bit and tells the peer; the other branch flips the peer's bit and
// sends nothing, since an answer would make the two telephones toggle each other endlessly.
void HoldTalk::OnHold(bool local) {
    const int line = dlg_.currentLine();
    if (line != 1 && line != 2) return;
    LineRecord& r = dlg_.line(line);
    if (local) {
        // Only a call in progress can be held (states 5 and 7, with or without hold bits).
        if (r.state < kStateTalking) return;
        // The exclusive or makes the same call hold and resume, and leaves the peer's bit as it
        // was.
        r.state ^= kHeldHere;
        const bool held = (r.state & kHeldHere) != 0;
        for (int id : line == 1 ? std::array<int, 2>{kPartyHoldBitmap1, kPartyHoldText1}
                                : std::array<int, 2>{kPartyHoldBitmap2, kPartyHoldText2})
            if (QWidget* w = dlg_.Control(id)) w->setVisible(held);
        calls_.Log("ONHOLD", QStringLiteral("Line %1 status set to %2").arg(line).arg(r.state));
        calls_.ShowHoldState();
        if (r.state >= kStateTalking) {
            const SendResult sent = calls_.SendOnLine(line, BuildHoldToggle());
            if (sent.Failed()) {
                const QString text = QStringLiteral("WINSOCK ERROR SEND: %1").arg(sent.error);
                calls_.MessageBox(text, QStringLiteral("ERROR"), MB_OK);
            }
        }
        return;
    }
    r.state ^= kHeldByPeer;
    const bool held = (r.state & kHeldByPeer) != 0;
    for (int id : line == 1 ? std::array<int, 2>{kOnHoldBitmap1, kOnHoldText1}
                            : std::array<int, 2>{kOnHoldBitmap2, kOnHoldText2})
        if (QWidget* w = dlg_.Control(id)) w->setVisible(held);
    calls_.Log("ONHOLD",
               QStringLiteral("Line %1 status remotely set to %2").arg(line).arg(r.state));
}

// The audio object's own flag wins; muted_ answers only while there is no audio object.
bool HoldTalk::Muted() const {
    return dlg_.audio ? dlg_.audio->Muted() : muted_;
}

void HoldTalk::OnMute() {
    const bool nowMuted = !Muted();
    muted_ = nowMuted;
    if (dlg_.audio) {
        if (nowMuted) {
            // The mute flag changes before the microphone call in both branches, so MicOn runs
            // with mute already lifted.
            dlg_.audio->SetMuted(true);
            dlg_.audio->MicOff(dlg_.currentLine());
        } else {
            dlg_.audio->SetMuted(false);
            dlg_.audio->MicOn(dlg_.currentLine());
        }
    }
    ShowMuteBitmap(nowMuted);
}

void HoldTalk::ShowMuteBitmap(bool muted) {
    // One bitmap for the up, focused and pressed looks: pressing MUTE does not show it muted.
    if (auto* b = dlg_.ControlAs<QPushButton>(kMute)) {
        const QString bitmap = muted ? QStringLiteral("&MUTED") : QStringLiteral("&MUTEU");
        b->setIcon(QIcon(art::Bitmap(bitmap)));
        b->setProperty("bitmap", bitmap);
        b->update();
    }
}

void HoldTalk::ShowTalkPicture(bool down) {
    auto* picture = dlg_.ControlAs<QLabel>(kTalkPicture);
    if (!picture) return;
    const bool access = dlg_.settings().access;
    const QString name = down ? (access ? QStringLiteral("TALKTD") : QStringLiteral("TALKD"))
                              : (access ? QStringLiteral("TALKTU") : QStringLiteral("TALKU"));
    picture->setPixmap(art::Bitmap(name, picture->size()));
    picture->setProperty("bitmap", name);
}

// The state must equal kStateTalking exactly: a hold bit from either side changes the value, so a
// held line ignores the press.
void HoldTalk::TalkPressed() {
    const int line = dlg_.currentLine();
    if ((line != 1 && line != 2) || dlg_.line(line).state != kStateTalking) return;
    dlg_.talkHeld() = 1;
    // The microphone opens on every press; in half duplex the speaker gives way first. (In full
    // duplex with hands-free off the release closes the microphone, so the press must open it.)
    if (dlg_.audio) {
        if (!calls_.RunningFullDuplex()) dlg_.audio->SpeakerOff(line);
        dlg_.audio->MicOn(line);
    }
    ShowTalkPicture(true);
    // Each line in plain talking state gets its light, not just the selected one.
    for (int l = 1; l <= 2; ++l)
        if (dlg_.line(l).state == kStateTalking) dlg_.SetTxLight(l, true);
}

// Without an accepted press talkHeld is 0, so a release after a refused press changes nothing.
void HoldTalk::TalkReleased() {
    if (!dlg_.talkHeld()) return;
    const int line = dlg_.currentLine();
    // With hands-free on, the microphone stays open after the release.
    if (!dlg_.HandsFree() && dlg_.audio) {
        dlg_.audio->MicOff(line);
        dlg_.audio->SpeakerOn(line);
    }
    dlg_.talkHeld() = 0;
    ShowTalkPicture(false);
    dlg_.SetTxLight(1, false);
    dlg_.SetTxLight(2, false);
}

void HoldTalk::RemoteChangeAudio(int letter, bool up) {
    const int line = dlg_.currentLine();
    calls_.Log("REMOTECHANGEAUDIO", QStringLiteral("Remote Audio Command sent command %1 : %2 on "
                                                   "line %3")
                                        .arg(QChar(letter))
                                        .arg(up ? 1 : 0)
                                        .arg(line));
    // Unlike push-to-talk, a held call passes this test, because the hold bits only raise the
    // state. The request is logged before the test, so refused ones appear in the log too.
    if ((line != 1 && line != 2) || dlg_.line(line).state < kStateTalking) return;
    const SendResult sent = calls_.SendOnLine(line, BuildRemoteAudio(letter, up));
    if (sent.Failed())
        calls_.Log("REMOTECHANGEAUDIO",
                   QStringLiteral("Unable to send Remote Audio Command: %1").arg(sent.error));
}

// The product is formed in 64 bits so that a large level cannot overflow. Steps up and down are
// not exact inverses: 100 goes up to 105, and 105 goes down to 99 (99.75 truncated). The clamp
// keeps the result between 0 and max.
int HoldTalk::StepLevel(int value, bool up, int max) {
    // Integer arithmetic: ×1.05 and ×0.95 truncated towards zero, exactly.
    const std::int64_t v = static_cast<std::int64_t>(value) * (up ? 105 : 95) / 100;
    return static_cast<int>(std::clamp<std::int64_t>(v, 0, max));
}

// The peer's letter changes our own settings, and remoteLevel reports the new value under 0 for
// hands-free, 1 for microphone and 2 for speaker.
void HoldTalk::OnRemoteAudio(std::int32_t letter, bool up) {
    PhoneSettings& s = dlg_.settings();
    switch (letter) {
        case 'G':
            s.micGain = StepLevel(s.micGain, up, kLevelMax);
            if (dlg_.audio) dlg_.audio->SetMicVolume(s.micGain);
            if (dlg_.ext.remoteLevel) dlg_.ext.remoteLevel(1, s.micGain);
            break;
        case 'H':
            // No audio call here: the threshold is only stored in the settings and reported.
            s.handsFreeLevel = StepLevel(s.handsFreeLevel, up, kThresholdMax);
            if (dlg_.ext.remoteLevel) dlg_.ext.remoteLevel(0, s.handsFreeLevel);
            break;
        case 'L':
            s.speakerVolume = StepLevel(s.speakerVolume, up, kLevelMax);
            if (dlg_.audio) dlg_.audio->SetVolume(s.speakerVolume);
            if (dlg_.ext.remoteLevel) dlg_.ext.remoteLevel(2, s.speakerVolume);
            break;
        default:
            break;  // only a broken peer sends another letter
    }
}

void HoldTalk::AttachTalkArea() {
    // Calling this again is harmless, as Qt keeps one registration for the same filter object.
    if (QWidget* picture = dlg_.Control(kTalkPicture)) picture->installEventFilter(this);
}

bool HoldTalk::eventFilter(QObject* watched, QEvent* e) {
    // A quick second click arrives as a double-click: it is a press like any other.
    if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick ||
        e->type() == QEvent::MouseButtonRelease) {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton) {
            // A double-click arrives as press, release, double-click, release, so taking the third
            // as a press gives two complete pairs.
            if (e->type() != QEvent::MouseButtonRelease)
                TalkPressed();
            else
                TalkReleased();
        }
    }
    // The base class returns false, so the picture still receives the event.
    return QObject::eventFilter(watched, e);
}

}  // namespace hvn
