/*
 * Turns two ordinary calls into a conference, with the same class serving the initiator, the
 * joiner and the third party. Install connects it to call control and the window; after that a
 * tick of the CONF box or an incoming conference message drives each step. Progress is kept in the
 * line records: their state, and the capability text that is stored until both lines have one. The
 * message handlers check those records before acting and return true even when they ignore a
 * message. All parties end in EnterConference, which marks both lines.
 */
#include "call/Conference.h"

#include "call/AuxWindows.h"
#include "call/ControlIds.h"
#include "call/HoldTalk.h"
#include "call/MessageWindow.h"
#include "peer/PeerMessage.h"

#include <QAbstractButton>
#include <QTimer>

namespace hvn {

using namespace ids;

namespace {

const char* const kTag = "PROCESSPENDINGDATA";

// Lines are numbered 1 and 2: Other(1) is 2, and anything else gives 1.
int Other(int line) {
    return line == 1 ? 2 : 1;
}

// The low four bits hold the phase of the call and the hold flags lie outside them, so the mask
// lets a held call count as a call. Talking and every higher phase pass.
bool HasCall(const LineRecord& r) {
    return (r.state & 0xF) >= kStateTalking;
}

}  // namespace

Conference::Conference(CPhoneDlg& dlg, CallControl& calls, AuxWindows* aux)
    : dlg_(dlg), calls_(calls), aux_(aux) {}

// Call control holds a plain pointer to this object and a callback that captures it. Both are
// cleared here so that neither is used once the conference is gone.
Conference::~Conference() {
    calls_.SetConference(nullptr);
    calls_.buttonsUpdated = nullptr;
}

// Returns null when the window has no call control, because the constructor needs a reference to
// it. The window owns the component, so the returned pointer must not be deleted by the caller.
Conference* Conference::Install(CPhoneDlg& dlg, AuxWindows* aux) {
    CallControl* calls = CallControl::Of(dlg);
    if (!calls) return nullptr;
    auto* c = dlg.AddComponent(std::make_unique<Conference>(dlg, *calls, aux));
    calls->SetConference(c);
    calls->buttonsUpdated = [c] { c->UpdateControls(); };
    dlg.ext.commandHooks.push_back([c, &dlg](int id) {
        if (id != kConference) return false;
        // A box that is missing counts as unticked, and OnConference then does nothing.
        auto* box = dlg.ControlAs<QAbstractButton>(kConference);
        c->OnConference(box && box->isChecked());
        return true;
    });
    return c;
}

void Conference::UpdateControls() {
    const LineRecord& one = dlg_.line(1);
    const LineRecord& two = dlg_.line(2);
    // CONF while both lines talk (either may be held).
    const bool both = (one.state & 0xF) == kStateTalking && (two.state & 0xF) == kStateTalking;
    if (QWidget* conf = dlg_.Control(kConference)) {
        conf->setVisible(both);
        // Unticking the hidden box means that it next appears unticked and needs a new tick. This
        // cannot start a set-up, since OnConference returns at once for false.
        if (!both)
            if (auto* b = qobject_cast<QAbstractButton*>(conf)) b->setChecked(false);
    }
    const bool line2 = two.state != kStateIdle;
    if (QWidget* w = dlg_.Control(kLine2)) w->setVisible(line2);
    if (QWidget* w = dlg_.Control(kLine2Group)) w->setVisible(line2);
}

void Conference::CloseNotice() {
    if (aux_ && aux_->messages()) aux_->messages()->CloseNotice();
}

void Conference::Fail(const QString& text) {
    // The notice is closed before the box opens, so that "Starting Conference" does not stand
    // beside the error.
    calls_.Log(kTag, text);
    CloseNotice();
    dlg_.prompter().MessageBox(text, QStringLiteral("Halvern"), MB_OK);
}

// 1. The initiator.
void Conference::OnConference(bool ticked) {
    // Unticking neither ends a conference nor takes back requests already sent.
    if (!ticked) return;
    calls_.Log("ONCONFERENCE", QStringLiteral("Starting Conference"));
    if (aux_ && aux_->messages())
        aux_->messages()->ShowSticky(QStringLiteral("Starting Conference"));
    SendResult sent = calls_.SendOnLine(1, BuildConferenceCapsRequest());
    if (sent.Failed()) {
        Fail(QStringLiteral("Unable to send Conference Capabilities Request on Line 1: %1")
                 .arg(sent.error));
        return;
    }
    sent = calls_.SendOnLine(2, BuildConferenceCapsRequest());
    if (sent.Failed())
        Fail(QStringLiteral("Unable to send Conference Capabilities Request on line 2: %1")
                 .arg(sent.error));
}

// 2. Each party.
bool Conference::OnConferenceCapsRequest(int line) {
    if (!HasCall(dlg_.line(line))) return true;
    // Without an audio engine both levels are 0, and the initiator, which wants at least 1 for
    // each, refuses this telephone. The third value sent is the state of the other line, which
    // tells the initiator whether this party is already busy.
    const int in = dlg_.audio ? dlg_.audio->QualityLevelIn() : 0;
    const int out = dlg_.audio ? dlg_.audio->QualityLevelOut() : 0;
    const SendResult sent =
        calls_.SendOnLine(line, BuildConferenceCapsAck(in, out, dlg_.line(Other(line)).state));
    if (sent.Failed())
        calls_.Log(
            kTag, QStringLiteral("Unable to send Conference Capabilities Ack: %1").arg(sent.error));
    return true;
}

// 3. The initiator checks both answers.
bool Conference::OnConferenceCapsAck(int line, const QString& capability) {
    if (!HasCall(dlg_.line(line))) return true;
    dlg_.line(line).capability = capability;
    const QString& c1 = dlg_.line(1).capability;
    const QString& c2 = dlg_.line(2).capability;
    // The answers may come in either order. Each is stored, and the first one stops here; the
    // second finds both texts filled and goes on to the checks.
    if (c1.isEmpty() || c2.isEmpty()) return true;
    bool ok = true;
    for (int n = 1; n <= 2; ++n) {
        const QString& c = dlg_.line(n).capability;
        // A position past the end reads as the null character, which fails the tests below, so a
        // short answer is refused and never read out of range. "110" passes, "010" fails on
        // compression, "112" fails on the third digit, and "0" fails on both, with a box for each.
        auto at = [&c](int i) { return i < c.size() ? c[i] : QChar(); };
        if (at(0) < QLatin1Char('1') || at(1) < QLatin1Char('1')) {
            Fail(QStringLiteral("Line %1 is unable to perform a conference (%2)\nTheir Sound card "
                                "doesn't support the compression necessary")
                     .arg(n)
                     .arg(c));
            ok = false;
        }
        if (at(2) != QLatin1Char('0')) {
            Fail(QStringLiteral("Line %1 is unable to perform a conference (%2)\nThey are already "
                                "talking with another party")
                     .arg(n)
                     .arg(c));
            ok = false;
        }
    }
    // Tested after the loop, so that the user is told about both lines and not just the first that
    // fails.
    if (!ok) return true;
    const LineRecord& two = dlg_.line(2);
    // Each detail falls back by itself from what the peer gave to what the line holds. With
    // callerEmail set and callerName empty, the request carries callerEmail together with name.
    const QString address = two.peerAddress.isEmpty() ? two.address : two.peerAddress;
    const SendResult sent = calls_.SendOnLine(
        1, BuildConferenceRequest(two.callerEmail.isEmpty() ? two.email : two.callerEmail,
                                  two.callerName.isEmpty() ? two.name : two.callerName, address));
    if (sent.Failed())
        Fail(QStringLiteral("Unable to send Conference request: %1").arg(sent.error));
    return true;
}

// 4. The joiner calls the third party on its other line.
bool Conference::OnConferenceRequest(int line, const ConferenceRequestMessage& m) {
    const int other = Other(line);
    LineRecord& r = dlg_.line(other);
    // Only a party of a call, with its other line free, places the conference call.
    if (!HasCall(dlg_.line(line)) || r.state != kStateIdle || m.address.isEmpty()) return true;
    // The record is filled before the call is placed, because the connect step is given only the
    // line number.
    r.email = m.email;
    r.name = m.name;
    r.address = m.address;
    r.peerAddress = m.address;
    if (dlg_.ext.connectConference)
        dlg_.ext.connectConference(other);
    else
        calls_.ConnectConference(other);
    return true;
}

// 6. The third party: no prompt, the acknowledgement at once.
bool Conference::OnConferenceCallerId(int line, const CallerIdMessage& m) {
    LineRecord& r = dlg_.line(line);
    // Only an incoming call that is still in the calling phase is acknowledged here.
    if (r.state != kStateCalling || r.outgoing != 0) return true;
    dlg_.timers().KillTimer(line);  // nobody has to answer this call
    r.callerName = m.name;
    r.callerEmail = m.email;
    if (m.hasVersion) r.peerVersion = {m.version.major, m.version.minor, m.version.build};
    r.capability = m.capability;
    const SendResult sent = calls_.SendOnLine(line, BuildConferenceAck());
    if (sent.Failed())
        Fail(QStringLiteral("Unable to send Conference Acknowledgement: %1").arg(sent.error));
    return true;
}

// 7. The joiner tells the initiator that the third call is up.
bool Conference::OnConferenceAck(int line) {
    // Only the line that is placing the conference call passes. The news then goes out on the
    // other line, which leads to the initiator.
    if (dlg_.line(line).state != kStateConfCalling) return true;
    const SendResult sent = calls_.SendOnLine(Other(line), BuildConferenceJoined());
    if (sent.Failed())
        Fail(QStringLiteral("Unable to send Conference Acknowledgement: %1").arg(sent.error));
    return true;
}

// Slots are numbered like the lines, so the array has three entries and slot 0 stays false. Hold
// must be released first: the state assignment further down replaces the whole value, and
// kHeldHere could no longer be seen after it.
std::array<bool, 3> Conference::EnterConference() {
    std::array<bool, 3> unheld{};
    for (int n = 1; n <= 2; ++n) {
        if (dlg_.line(n).state & kHeldHere) {
            unheld[static_cast<size_t>(n)] = true;
            // OnHold takes no line number and works on the current line, so line n is made current
            // for the call and the user's line is put back afterwards.
            const int previous = dlg_.currentLine();
            dlg_.setCurrentLine(n);
            calls_.holdTalk().OnHold(true);
            dlg_.setCurrentLine(previous);
        }
    }
    for (int n = 1; n <= 2; ++n) {
        LineRecord& r = dlg_.line(n);
        r.state = kStateConference;
        if (auto* b = dlg_.ControlAs<QAbstractButton>(n == 1 ? kLine1 : kLine2)) {
            b->setText(r.callerName.isEmpty() ? r.name : r.callerName);
            b->setEnabled(true);
        }
    }
    // Comes after both assignments, so that the buttons are worked out with both lines in their
    // new state.
    calls_.UpdateButtons();
    calls_.Log(kTag, QStringLiteral("Lines 1 and 2 in conference"));
    return unheld;
}

// 8. The initiator starts the conference.
bool Conference::OnConferenceJoined(int line) {
    if (!HasCall(dlg_.line(1)) || !HasCall(dlg_.line(2))) return true;
    CloseNotice();
    const std::array<bool, 3> unheld = EnterConference();
    auto start = [this](int n) {
        const SendResult sent = calls_.SendOnLine(n, BuildConferenceStart());
        if (sent.Failed())
            Fail(QStringLiteral("Unable to send Conference Acknowledgement: %1").arg(sent.error));
    };
    for (int n = 1; n <= 2; ++n) {
        if (!unheld[static_cast<size_t>(n)]) {
            start(n);
            continue;
        }
        // An older telephone reads one message per read: the start follows the hold message a
        // moment later, so that the two never arrive in one read.
        const std::uint64_t generation = calls_.Generation(n);
        // The generation taken now is compared when the timer fires; if the line's generation has
        // moved on meanwhile, the start is dropped. With the window as context, the timer dies
        // with it.
        QTimer::singleShot(kAfterHoldMs, &dlg_, [this, n, generation, start] {
            if (calls_.Generation(n) == generation) start(n);
        });
    }
    return true;
}

// 9. The joiner and the third party.
bool Conference::OnConferenceStart(int line) {
    const LineRecord& other = dlg_.line(Other(line));
    if (!HasCall(dlg_.line(line)) || other.state == kStateIdle) return true;
    EnterConference();
    return true;
}

}  // namespace hvn
