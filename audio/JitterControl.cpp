/*
 * Chooses how long playback is held back to absorb uneven packet arrival, and carries out that
 * hold. OnCommand picks a fixed, automatic or adaptive delay. In automatic mode CountUnderrun and
 * CountLate gather trouble, which EvaluateJitter turns into a longer or shorter delay before
 * clearing the counts. StartPause pauses the play stream and arms a timer; OnTimer restarts the
 * stream when it fires.
 */
#include "audio/JitterControl.h"

#include "platform/WindowMessages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hvn {

namespace {

// Menu command and its delay in ms. Automatic starts from 0; adaptive is absent, so OnCommand
// handles it before testing the lookup result.
constexpr std::array<std::pair<int, int>, 5> kItems = {{{JitterControl::kCmdAuto, 0},
                                                        {JitterControl::kCmd100, 100},
                                                        {JitterControl::kCmd250, 250},
                                                        {JitterControl::kCmd500, 500},
                                                        {JitterControl::kCmd1000, 1000}}};

}  // namespace

bool JitterControl::OnCommand(int id) {
    auto it = std::find_if(kItems.begin(), kItems.end(), [id](auto& p) { return p.first == id; });
    PhoneSettings& s = ctx_.settings();
    if (id == kCmdAdaptive) {
        s.jitterAdaptive = true;
        s.jitterAuto = false;
        s.jitterDelay = 0;  // set at every talk spurt
        floor_ = 0;
        for (const auto& [cmd, ms] : kItems) ctx_.host.SetMenuCheck(cmd, false);
        ctx_.host.SetMenuCheck(kCmdAdaptive, true);
        if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Jitter set to adaptive"));
        return true;
    }
    if (it == kItems.end()) return false;
    s.jitterAdaptive = false;
    ctx_.host.SetMenuCheck(kCmdAdaptive, false);
    s.jitterAuto = id == kCmdAuto;
    s.jitterDelay = it->second;
    if (s.jitterAuto) floor_ = 0;
    for (const auto& [cmd, ms] : kItems) ctx_.host.SetMenuCheck(cmd, cmd == id);
    if (ctx_.Debugging())
        ctx_.host.SetStatus(QStringLiteral("Jitter set to %1 ms").arg(s.jitterDelay));
    return true;
}

void JitterControl::StartCallJitter() {
    PhoneSettings& s = ctx_.settings();
    if (!s.jitterAuto) return;
    // Halves the delay in whole steps of 100, rounding down: 500 / 200 is 2, giving 200, and
    // anything under 200 gives 0.
    s.jitterDelay = (s.jitterDelay / 200) * 100;
    floor_ = 0;
    ShowJitterBar(s.jitterDelay);
    if (ctx_.Debugging())
        ctx_.host.SetStatus(QStringLiteral("Jitter set to %1 ms.").arg(s.jitterDelay));
}

void JitterControl::EvaluateJitter() {
    PhoneSettings& s = ctx_.settings();
    if (!s.jitterAuto) return;
    // An interval without packets says nothing about the delay. A single underrun also leaves it
    // unchanged.
    if (packets_ > 0) {
        if (underruns_ > 1) {
            s.jitterDelay += 200;
            if (s.jitterDelay >= 1200) floor_ = 100;
        } else if (underruns_ == 0 && s.jitterDelay - floor_ > 100) {
            // Goes halfway down to the floor and makes the result the new floor, so a clean call
            // drops once per increase: 400 over floor 0 becomes 200 and stays there. Two underruns
            // raise it to 400 again, and the next clean interval gives 300.
            s.jitterDelay -= (s.jitterDelay - floor_) / 2;
            floor_ = s.jitterDelay;
        }
    }
    ShowJitterBar(s.jitterDelay);
    if (ctx_.Debugging())
        ctx_.host.SetStatus(QStringLiteral("Jitter set to %1 ms.").arg(s.jitterDelay));
    ShowFigures();
    underruns_ = 0;
    packets_ = 0;
}

void JitterControl::CountUnderrun() {
    if (!ctx_.settings().jitterAuto) return;
    // An empty queue counts only once voice has been received; before that there is nothing to run
    // out of.
    if (ctx_.host.Lines()[1].receivedSequence == 0 || ctx_.playQueue > 0) return;
    ++underruns_;
    ShowFigures();
}

void JitterControl::ShowFigures() {
    ctx_.diag->ShowJitter(
        QStringLiteral("%1 / %2 %3").arg(underruns_).arg(floor_).arg(ctx_.settings().jitterDelay));
}

// Shares the underrun count, but applies even while buffers are still queued.
void JitterControl::CountLate() {
    if (!ctx_.settings().jitterAuto) return;
    ++underruns_;
    ShowFigures();
}

void JitterControl::StartPause() {
    StartPause(ctx_.settings().jitterDelay);
}

// Takes the delay as an argument because adaptive mode leaves jitterDelay at 0.
void JitterControl::StartPause(int delay) {
    if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Starting Jitter Compensation..."));
    ctx_.Detail("PROCESSPENDINGDATAVOICE", QStringLiteral("Jitter compensating..."));
    ctx_.wavestream->Pause();
    ctx_.host.Timers().SetTimer(kTimerJitter, delay);
}

bool JitterControl::OnTimer(int id) {
    if (id != kTimerJitter) return false;
    // Killed before the restart so that one pause is ended by one tick.
    ctx_.host.Timers().KillTimer(kTimerJitter);
    if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Jitter Compensation Done"));
    ctx_.Detail("ONTIMER", QStringLiteral("Jitter compensation Done"));
    const int r = ctx_.wavestream->Restart();
    ctx_.Log("ONTIMER", QStringLiteral("wavestream.restart returned %1").arg(r));
    return true;
}

QString JitterControl::JitterBarText(int delay) {
    // One bar for each full 40 ms up to kBarMax, so 100 gives 100 / 40 = 2.
    const int bars = delay <= 0 ? 0 : std::min(delay / 40, kBarMax);
    return QString(bars, QLatin1Char('|'));
}

void JitterControl::ShowJitterBar(int delay) {
    ctx_.host.ShowJitterBar(JitterBarText(delay));
}

}  // namespace hvn
