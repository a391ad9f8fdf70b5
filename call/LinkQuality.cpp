/*
 * Measures the delay of a call and ends it when the peer stops answering. The caller drives it
 * through DoLQM, once per tick to send and once per reply, while AnswerRequest serves the other
 * side's requests. Sending and receiving share the counter and send time in the line record.
 */
#include "call/LinkQuality.h"

#include "call/CallControl.h"
#include "peer/PeerMessage.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

namespace hvn {

LinkQuality::LinkQuality(CallControl& calls)
    : calls_(calls),
      dlg_(calls.dlg()),
      clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

void LinkQuality::DoLQM(int line, int step) {
    if (line != 1 && line != 2) return;
    if (step == kSend)
        Send(line);
    else if (step == kReceive)
        Receive(line);
}

void LinkQuality::Send(int line) {
    LineRecord& r = dlg_.line(line);
    // Only a zero counter stamps the time. The thirtieth request brings the counter to 30 and the
    // next tick hangs up, so with 2 s ticks that is 60 s after the first.
    if (r.lqmCounter == 0) {
        const std::int64_t now = clock_();
        r.lqmSendSec = now / 1000;
        r.lqmSendMs = static_cast<std::int32_t>(now % 1000);
        r.lqmCounter = 1;
    } else if (r.lqmCounter >= 1 && r.lqmCounter < kFailAt) {
        ++r.lqmCounter;
    } else if (r.lqmCounter == kFailAt) {
        calls_.HangUp(line);
        calls_.MessageBox(
            QStringLiteral("The call has abnormally terminated (No response from LQM)"),
            QStringLiteral("Halvern"), MB_OK);
        return;
    } else {
        return;
    }
    calls_.LogDetail("DOLQM",
                     QStringLiteral("LQM sent ctr %1 line %2.").arg(r.lqmCounter).arg(line));
    LqmRequest request;
    const PhoneSettings& s = dlg_.settings();
    request.threshold = s.handsFreeLevel;
    request.micGain = s.micGain;
    request.speakerVolume = s.speakerVolume;
    request.fullDuplex = calls_.RunningFullDuplex() ? 1 : 0;
    const SendResult sent = calls_.SendOnLine(line, BuildLqmRequest(request));
    // A failed send is only logged; the counter has already gone up, so lasting failure still ends
    // the call.
    if (sent.Failed())
        calls_.Log("DOLQM", QStringLiteral("Unable to send LQM: %1").arg(sent.error));
}

void LinkQuality::Receive(int line) {
    LineRecord& r = dlg_.line(line);
    calls_.LogDetail(
        "DOLQM", QStringLiteral("LQM Received for %1 ctr on line %2.").arg(r.lqmCounter).arg(line));
    r.lqmCounter = 0;
    // In 64 bits and kept within the field: a reply that was never asked for counts from the
    // last send time, which may be long ago (or never).
    const std::int64_t now = clock_();
    // Sent at 10 s 900 ms and answered at 12 s 100 ms, this gives 2000 + 100 - 900 = 1200 ms. A
    // wall clock set back in between can make it negative.
    const std::int64_t rtt = (now / 1000 - r.lqmSendSec) * 1000 + now % 1000 - r.lqmSendMs;
    r.roundTrip = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        rtt, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    if (dlg_.ext.showLinkQuality) dlg_.ext.showLinkQuality(line);
}

void LinkQuality::AnswerRequest(int line) {
    calls_.LogDetail("PROCESSPENDINGDATA(LQM)", QStringLiteral("Sending LQM ACK"));
    const PhoneSettings& s = dlg_.settings();
    const SendResult sent = calls_.SendOnLine(
        line, BuildLqmReply(MakeLqmReply(s.handsFreeLevel, s.micGain, s.speakerVolume)));
    if (sent.Failed()) {
        calls_.Log("PROCESSPENDINGDATA", QStringLiteral("Unable to send LQM: %1").arg(sent.error));
        calls_.HangUp(line);
    }
}

}  // namespace hvn
