// The voice extras on their own: the timed playout (order, duplicates, late frames, jumps,
// floods, the end of a spurt), the loss concealment's substitute, the echo canceller and the
// adaptive jitter target. The playout runs inside a voice engine over the WAV-file backend on a
// manual clock, so what is checked is what the speaker played.
#include "audio/AdaptiveJitter.h"
#include "audio/EchoCanceller.h"
#include "audio/LossConcealment.h"
#include "tests/audio/VoiceTestSupport.h"

#include <cmath>
#include <functional>
#include <random>

namespace hvn::test {
namespace {

// A frame the test can recognise in the playback: 960 samples of one value.
constexpr int kFrame = 960;
// Values run from 150 to 209, so a frame can't be mistaken for silence at 128. Sequences a
// multiple of 60 apart share a value: 30002 and 2 both give 152.
uint8_t Mark(int seq) {
    return static_cast<uint8_t>(150 + (seq % 60));
}
std::unique_ptr<WaveBuffer> Frame(int seq, int n = kFrame) {
    auto b = std::make_unique<WaveBuffer>();
    b->Init(static_cast<size_t>(n));
    std::fill(b->data, b->data + n, Mark(seq));
    return b;
}

// The frames heard, in order: runs of at least 400 samples of one frame's value.
std::vector<int> Heard(const QByteArray& out, const std::vector<int>& seqs) {
    // A run is counted once, at its 400th equal sample, so a whole frame of 960 gives one entry
    // while cross-fades and short pieces of substitute give none.
    std::vector<int> heard;
    int run = 0;
    int last = -1;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const uint8_t v = static_cast<uint8_t>(out[i]);
        run = (i > 0 && out[i] == out[i - 1]) ? run + 1 : 1;
        if (run != 400) continue;
        // The check against the last frame heard also separates two sequences with the same mark.
        // With 30001, 30002, 2, 3 the first run of 152 is taken as 30002; at the second run 30002
        // is the last one heard, so the search goes on to 2.
        for (int s : seqs)
            if (Mark(s) == v && s != last) {
                heard.push_back(s);
                last = s;
                break;
            }
    }
    return heard;
}

class PlayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig = std::make_unique<VoiceRig>(Loopback(60), VoiceRig::Options{});
        rig->host.timers = &rig->host.clockTimers;
        rig->host.settings.lossConcealment = true;
        rig->host.settings.jitterDelay = 0;
        rig->Talk(1, Loopback(61), 7770);
        rig->engine->SpeakerOn(1);
    }
    VoicePlayout& playout() { return rig->engine->extras().playout(); }
    // Runs the clock to `ms`, handing each frame over at its time.
    void Play(const std::vector<std::pair<int, int>>& arrivals, int ms) {
        size_t next = 0;
        for (int t = 0; t <= ms; t += 5) {
            while (next < arrivals.size() && arrivals[next].first <= t) {
                const int seq = arrivals[next].second;
                playout().Received(1, static_cast<uint16_t>(seq), Frame(seq));
                ++next;
            }
            rig->Advance(5, false);
            QCoreApplication::processEvents();
        }
    }
    std::unique_ptr<VoiceRig> rig;
};

// Each frame fills a slot of 120 ms. In the late case frame 3 comes at 110 while 2 is still
// missing, so the slot after frame 1 is filled with a substitute, and frame 2, coming at 400, is
// dropped because its turn is over. In the wrapping case number 0 is absent between 65535 and 1,
// and one filled slot is expected there.
TEST_F(PlayoutTest, FramesPlayInSequenceWhateverTheNetworkDid) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> arrivals;  // (ms, sequence)
        std::vector<int> heard;
        int duplicates, droppedLate, restarts, concealed;
    } cases[] = {
        {"in order", {{0, 1}, {120, 2}, {240, 3}}, {1, 2, 3}, 0, 0, 0, 0},
        {"swapped, both in time", {{0, 1}, {60, 3}, {90, 2}}, {1, 2, 3}, 0, 0, 0, 0},
        {"duplicated", {{0, 1}, {120, 2}, {125, 2}, {240, 3}, {241, 1}}, {1, 2, 3}, 2, 0, 0, 0},
        {"one lost: its slot is filled", {{0, 1}, {240, 3}, {360, 4}}, {1, 3, 4}, 0, 0, 0, 1},
        {"late beyond its slot: dropped, not played out of order",
         {{0, 1}, {110, 3}, {400, 2}, {401, 4}},
         {1, 3, 4},
         0,
         1,
         0,
         1},
        {"backwards by thousands: a new order",
         {{0, 30001}, {120, 30002}, {240, 2}, {360, 3}},
         {30001, 30002, 2, 3},
         0,
         0,
         1,
         1},  // one slot filled while the jump is confirmed
        {"forwards by thousands",
         {{0, 5}, {120, 6}, {240, 9001}, {360, 9002}},
         {5, 6, 9001, 9002},
         0,
         0,
         1,
         1},
        {"one stray number is not followed",
         {{0, 5}, {120, 6}, {130, 40000}, {240, 7}},
         {5, 6, 7},
         0,
         1,
         0,
         0},
        {"wrapping through 65535",
         {{0, 65534}, {120, 65535}, {240, 1}, {360, 2}},
         {65534, 65535, 1, 2},
         0,
         0,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Each spurt ends as a hands-free spurt does: with sequence 0.
        auto arrivals = c.arrivals;
        // Without the end marker the silence after the last frame would count as loss and be
        // concealed, which would raise concealedSlots above the numbers in the table.
        arrivals.push_back({arrivals.back().first + 120, 0});
        Play(arrivals, 1500);
        // Built from the case's own arrivals, without the added end marker, so the frame handed
        // over with sequence 0 is not reported as heard.
        std::vector<int> seqs;
        for (auto& [t, s] : c.arrivals) seqs.push_back(s);
        EXPECT_EQ(Heard(rig->Output(), seqs), c.heard);
        const auto& st = playout().stats();
        EXPECT_EQ(st.duplicates, c.duplicates);
        EXPECT_EQ(st.droppedLate, c.droppedLate);
        EXPECT_EQ(st.restarts, c.restarts);
        EXPECT_EQ(st.concealedSlots, c.concealed);
        // Nothing stuck: once the substitutes have faded, the stream drains.
        EXPECT_EQ(rig->engine->context().playQueue, 0);
        EXPECT_FALSE(playout().Active());
    }
}

TEST_F(PlayoutTest, TheGapIsConcealedThenFadesAndTheStreamDrains) {
    // A voiced frame, then nothing: a second of loss.
    auto voiced = std::make_unique<WaveBuffer>();
    voiced->Init(kFrame);
    for (int i = 0; i < kFrame; ++i)
        voiced->data[i] =
            static_cast<uint8_t>(128 + std::lround(60 * std::sin(2 * M_PI * i / 50.0)));
    // A deep copy, taken before the buffer is moved into the playout, because the test no longer
    // owns the samples after that.
    const QByteArray first(reinterpret_cast<char*>(voiced->data), kFrame);
    playout().Received(1, 1, std::move(voiced));
    for (int t = 0; t < 1600; t += 5) rig->Advance(5);
    const QByteArray out = rig->Output();
    const qsizetype at = out.indexOf(first);
    ASSERT_GE(at, 0);
    // Root mean square around the silence value 128. The voiced frame's sine of amplitude 60 has
    // about 42, so the limit of 30 below means nearly full level.
    auto level = [&](qsizetype from, int n) {
        double e = 0;
        for (qsizetype i = from; i < from + n && i < out.size(); ++i)
            e += std::pow(static_cast<uint8_t>(out[i]) - 128.0, 2);
        return std::sqrt(e / n);
    };
    const qsizetype gap = at + kFrame;
    EXPECT_GT(level(gap, 160), 30) << "the first 20 ms of the gap at full level";
    // Compares the 20 ms starting 280 ms into the gap with the 20 ms starting at 20 ms.
    EXPECT_LT(level(gap + 160 * 14, 160), level(gap + 160, 160)) << "then fading";
    // 340 ms is 2720 samples at 8 kHz, just past the point where the substitute has to be silent.
    EXPECT_LT(level(gap + 8 * 340, 800), 1.0) << "silent after 320 ms";
    EXPECT_EQ(rig->engine->context().playQueue, 0) << "the stream drained after a second";
    EXPECT_FALSE(playout().Active());
}

TEST_F(PlayoutTest, EndOfSpurtIsNotConcealedAndTheNextSpurtPausesAgain) {
    rig->host.settings.jitterDelay = 100;
    Play({{0, 1}, {120, 2}, {240, 0}}, 800);
    EXPECT_EQ(playout().stats().lateSlots, 0) << "nothing is made up after sequence 0";
    EXPECT_EQ(rig->engine->context().playQueue, 0);
    // A reference to the list of timers started, so the second count below sees the ones added by
    // the next spurt.
    const auto& history = rig->host.clockTimers.History();
    const auto pauses = std::count(history.begin(), history.end(),
                                   std::pair<int, int>{JitterControl::kTimerJitter, 100});
    // The sequences start again at 1. Exactly one more hold is expected for the two frames: the
    // first starts the timer and the second joins the running spurt.
    Play({{0, 1}, {120, 2}}, 600);
    EXPECT_EQ(std::count(history.begin(), history.end(),
                         std::pair<int, int>{JitterControl::kTimerJitter, 100}),
              pauses + 1)
        << "a new spurt is held for the jitter delay";
}

TEST_F(PlayoutTest, AFloodOfFramesKeepsTheQueueBounded) {
    // A fixed seed makes every run hand over the same sequences.
    std::mt19937 rng(3);
    // The clock stands still during the whole loop, so nothing is played between the frames and
    // the playout has to sort out all 5000 at one moment.
    for (int i = 0; i < 5000; ++i)
        playout().Received(1, static_cast<uint16_t>(rng()), Frame(i, 160));
    // Every frame either played in order, waited (at most kMaxPending) or was dropped.
    EXPECT_LE(rig->engine->context().playQueue, 5000);
    for (int t = 0; t < 3000; t += 5) rig->Advance(5);
    for (int t = 0; t < 3000 && rig->engine->context().playQueue > 0; t += 5) rig->Advance(5);
    EXPECT_EQ(rig->engine->context().playQueue, 0) << "no stuck sound";
}

TEST_F(PlayoutTest, AFloodOfRandomDatagramsFromThePeerThroughTheSocket) {
    // The peer's address sends garbage fast: random sequences, lengths and payloads.
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(61)));
    // Replaces the port set in SetUp by the collector's real one, so that the datagrams come from
    // the address and port the line is talking to.
    rig->Talk(1, Loopback(61), peer.LocalPort());
    std::mt19937 rng(4);
    for (int i = 0; i < 3000; ++i) {
        // Lengths from 0 to 399, which covers datagrams too short to hold even the two sequence
        // bytes.
        QByteArray d(static_cast<int>(rng() % 400), 0);
        for (char& c : d) c = static_cast<char>(rng());
        if (i % 3 == 0 && d.size() > 2) d.resize(2 + 195);  // a well-formed size
        peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(rig->address),
                    rig->Port());
        // Lets the engine read its socket now and then; sent in one go, many of the datagrams
        // could be lost in a full receive buffer and test nothing.
        if (i % 100 == 0) Settle(2);
    }
    Settle(50);
    EXPECT_GT(playout().stats().frames + playout().stats().droppedLate, 0)
        << "the playout took them";
    // Milliseconds times 8 gives samples at 8 kHz; the 120 ms on top allow for one frame beyond
    // the limit.
    EXPECT_LE(playout().Queued(), (VoicePlayout::kMaxQueuedMs + 120) * 8) << "at most 2 s queued";
    for (int t = 0; t < 6000 && rig->engine->context().playQueue > 0; t += 5) rig->Advance(5);
    EXPECT_EQ(rig->engine->context().playQueue, 0) << "no stuck sound";
}

TEST_F(PlayoutTest, OffPlaysEveryDatagramAsItComesAsTheOriginal) {
    rig->host.settings.lossConcealment = false;
    rig->host.settings.jitterAdaptive = false;
    // With concealment and adaptive jitter both off the playout declines the line; one of them is
    // enough for it to take the line, but not while the line is in a conference.
    EXPECT_FALSE(playout().Takes(1));
    rig->host.settings.jitterAdaptive = true;
    EXPECT_TRUE(playout().Takes(1));
    // Conference: the original's interleaving.
    rig->Talk(2, Loopback(62), 7770, kStateConference);
    rig->host.lines[1].state = kStateConference;
    EXPECT_FALSE(playout().Takes(1));
}

// A peer whose clock runs 1 % slow or fast against the speaker's, sending all the time (an
// untuned telephone never closes its gate): a word (four loud frames) every 2 s, quiet frames
// between, for a minute, in which 1 % adds up to 600 ms. The difference is taken from the pauses:
// no frame of a word is filled or cut, and the delay stays where the adaptive target puts it.
// (Before, a slow peer's stream ran dry every couple of seconds and substitute was written over
// the queue's last frame, whether speech or not: some 30 filled slots a minute.)
TEST_F(PlayoutTest, APeerClockThatRunsSlowOrFastIsTakenFromThePausesNotFromTheWords) {
    constexpr uint8_t kLoud = 200;
    struct Case {
        const char* what;
        double speed;  // the peer's clock against the speaker's
    } cases[] = {{"1 % slow", 0.99}, {"1 % fast", 1.01}, {"in step", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        rig->host.settings.jitterAdaptive = true;
        playout().SetClock([this] { return rig->host.clockTimers.Now(); });
        constexpr int kFrames = 500;  // a minute of 120 ms frames
        int loudFrames = 0;
        int next = 0;
        std::vector<std::pair<int64_t, int>> queued;  // (ms, samples) as each frame came
        int lateAt10s = 0;                            // the drift is known within a few seconds
        const int64_t start = rig->host.clockTimers.Now();
        for (int t = 0; next < kFrames; t += 5) {
            while (next < kFrames && next * 120.0 / c.speed <= t) {
                const bool loud = next % 16 < 4;
                auto b = std::make_unique<WaveBuffer>();
                b->Init(kFrame);
                for (int i = 0; i < kFrame; ++i)
                    b->data[i] = loud ? kLoud : static_cast<uint8_t>(127 + i % 3);
                loudFrames += loud;
                playout().Received(1, static_cast<uint16_t>(next + 1), std::move(b));
                queued.emplace_back(rig->host.clockTimers.Now() - start, playout().Queued());
                ++next;
            }
            rig->Advance(5, false);
            QCoreApplication::processEvents();
            if (t == 10000) lateAt10s = playout().stats().lateSlots;
        }
        // The most queued as frames came, over the first and the last ten seconds.
        auto most = [&](int64_t from, int64_t to) {
            int m = 0;
            for (auto [at, q] : queued)
                if (at >= from && at < to) m = std::max(m, q);
            return m;
        };
        const int64_t end = queued.back().first;
        const int first = most(2000, 12000), last = most(end - 10000, end + 1);
        const auto& st = playout().stats();
        std::printf(
            "%s: most queued first %d, last %d samples; late %d, quiet left out %d, "
            "lengthened %d\n",
            c.what, first, last, st.lateSlots, st.skippedQuiet, st.lengthenedQuiet);
        EXPECT_LE(st.lateSlots - lateAt10s, 0) << "the stream does not run dry in the words";
        EXPECT_LE(st.lateSlots, 3) << "nor before the drift is known, but for a few slots";
        EXPECT_EQ(st.concealedSlots, 0);
        EXPECT_LE(last, first + 20 * 8) << "no growing delay";
        EXPECT_LE(last, (playout().TargetMs() + 120 + 10) * 8) << "the target and a frame";
        // Every sample of every word played, none made up but the few slots before the drift was
        // known (a substitute repeats the word's samples, 160 at a time).
        playout().Received(1, 0, Frame(0, 160));
        for (int t = 0; t < 1500; t += 5) rig->Advance(5, false), QCoreApplication::processEvents();
        const QByteArray out = rig->Output();
        const auto loud = std::count(out.begin(), out.end(), static_cast<char>(kLoud));
        EXPECT_GE(loud, loudFrames * kFrame);
        EXPECT_LE(loud, loudFrames * kFrame + st.lateSlots * 160);
    }
}

// ---- the substitute ---------------------------------------------------------------------------

TEST(LossConcealmentTest, SubstituteContinuesThePitchFadesAndJoinsWithoutAClick) {
    LossConcealment c;
    std::vector<uint8_t> voiced(960);
    // One period is exactly 64 samples, and the same function gives the samples after the frame,
    // so the substitute can be compared with the true continuation.
    auto at = [](int i) { return 128 + 50 * std::sin(2 * M_PI * i / 64.0); };  // 125 Hz
    for (int i = 0; i < 960; ++i)
        voiced[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(at(i)));
    c.Received(voiced.data(), 960);
    const std::vector<uint8_t> sub = c.Conceal(960);
    // The first 20 ms follow what the speech would have done.
    double err = 0, sig = 0;
    for (int i = 0; i < 160; ++i) {
        err += std::pow(sub[static_cast<size_t>(i)] - at(960 + i), 2);
        sig += std::pow(at(960 + i) - 128, 2);
    }
    // The error may hold at most 5 % of the signal's energy, which a substitute with the wrong
    // pitch or phase would exceed.
    EXPECT_LT(err / sig, 0.05);
    // Fading, then silence after 320 ms.
    const std::vector<uint8_t> more = c.Conceal(2 * 960);
    EXPECT_TRUE(c.Faded());
    // The second call goes on in the same gap, after the 960 samples already made up. Index 1600
    // is therefore sample 2560 of the gap, which is 320 ms at 8 kHz.
    for (int i = 1600; i < 1920; ++i) EXPECT_EQ(more[static_cast<size_t>(i)], 128) << i;
    // The frame after a short gap starts from the substitute, not with a jump.
    LossConcealment d;
    d.Received(voiced.data(), 960);
    (void)d.Conceal(160);
    std::vector<uint8_t> next(960, 200);
    // A second concealer with the same history makes one sample more than d did. Its sample 160 is
    // what d would have played next, the value the new frame has to start from.
    const std::vector<uint8_t> cont = [&] {
        LossConcealment probe;
        probe.Received(voiced.data(), 960);
        return probe.Conceal(161);
    }();
    // Received changes the frame in place: its start is blended with the substitute, and by sample
    // 100 the original 200 is back.
    d.Received(next.data(), 960);
    EXPECT_LT(std::abs(next[0] - cont[160]), 20) << "cross-faded in";
    EXPECT_EQ(next[100], 200) << "the frame itself after the cross-fade";
}

// A lost GSM frame (120 ms) is filled by the playout in 20 ms pieces, written as the stream
// runs down: the pieces make one substitute, as if the gap had been filled at once (the pitch
// goes on across them, the fade runs over the gap), and the frame after it joins the same way.
// Pieces that restarted the period or the fade would buzz at 50 Hz or pump the level.
TEST(LossConcealmentTest, AGapFilledInPiecesIsTheSameSoundAsFilledAtOnce) {
    std::vector<uint8_t> voiced(960);
    for (int i = 0; i < 960; ++i)  // 140 Hz with a little of its third harmonic
        voiced[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(
            128 + 40 * std::sin(2 * M_PI * i / 57.0) + 10 * std::sin(2 * M_PI * i / 19.0)));
    struct Case {
        int piece;
    };
    for (Case k : {Case{160}, Case{40}, Case{333}}) {
        SCOPED_TRACE(k.piece);
        LossConcealment whole, pieces;
        whole.Received(voiced.data(), 960);
        pieces.Received(voiced.data(), 960);
        const std::vector<uint8_t> once = whole.Conceal(960);
        std::vector<uint8_t> made;
        while (static_cast<int>(made.size()) < 960) {
            const int n = std::min(k.piece, 960 - static_cast<int>(made.size()));
            const std::vector<uint8_t> p = pieces.Conceal(n);
            made.insert(made.end(), p.begin(), p.end());
        }
        EXPECT_EQ(made, once);
        std::vector<uint8_t> a(voiced), b(voiced);
        whole.Received(a.data(), 960);
        pieces.Received(b.data(), 960);
        EXPECT_EQ(a, b) << "the next frame is joined the same way";
    }
}

// ---- echo cancellation and noise suppression ---------------------------------------------------

// The far end paired by time: the play stream is written 300 ms ahead of what the speaker plays
// (a queue, a jitter pause), the microphone's buffers end at arbitrary moments (not a whole
// number of the speaker's buffers), and the speaker stands still for a while (a pause): each
// recorded buffer is paired with what the position says was heard meanwhile, so the echo stays
// within the filter and is taken away. Paired by the order of buffers instead, the same echo
// would sit 300 ms off (beyond the 256 ms filter). The position as read may be off by several
// milliseconds at every buffer, as a sound server's plugin reports it (a sawtooth that falls
// behind and snaps back, or a random error): the reference must not follow those errors, or
// the echo path seems to move and the filter never catches up.
TEST(EchoCancellerTest, PairedByThePlayPositionTheEchoGoesWhateverTheQueue) {
    struct Case {
        const char* what;
        std::function<int64_t(int buffer, std::mt19937& rng)> error;  // samples, read - true
        int64_t gap = 0;  // samples the speaker plays nothing at 5 s while the position runs on
    } cases[] = {
        {"position read exactly", [](int, std::mt19937&) { return int64_t{0}; }},
        {"read falling behind up to 15 ms and snapping back",
         [](int b, std::mt19937&) { return -int64_t{8} * (b % 16); }},
        {"read up to 10 ms off either way",
         [](int, std::mt19937& rng) {
             return int64_t{std::uniform_int_distribution<int>(-80, 80)(rng)};
         }},
        // A sound server's stream that ran dry for a moment and was started again: what is
        // played comes 2 ms later from then on, which the position does not show.
        {"2 ms played late at 5 s, the position unaware",
         [](int b, std::mt19937&) { return -int64_t{8} * (b % 16); }, 16},
        {"5 ms played late at 5 s, read up to 10 ms off",
         [](int, std::mt19937& rng) {
             return int64_t{std::uniform_int_distribution<int>(-80, 80)(rng)};
         },
         40},
    };
    const int n = 8000 * 8;
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0, 25);
    std::vector<uint8_t> far(n);
    for (int i = 0; i < n; ++i) {
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * i / 4000.0);
        far[static_cast<size_t>(i)] =
            static_cast<uint8_t>(std::clamp(128 + std::lround(env * noise(rng)), 0L, 255L));
    }
    // The speaker's timeline: stream sample k is heard at time heardAt(k); it stands still for
    // 200 ms at 1 s.
    auto playedBy = [](int64_t t) {  // stream samples heard by time t (samples)
        if (t < 8000) return t;
        if (t < 9600) return int64_t{8000};
        return t - 1600;
    };
    // What the speaker really played by time t, with `gap` samples of nothing at 5 s.
    auto soundedBy = [&](int64_t t, int64_t gap) {
        if (t < 40000) return playedBy(t);
        if (t < 40000 + gap) return playedBy(40000);
        return playedBy(t - gap);
    };
    auto micFor = [&](int64_t gap) {
        std::vector<uint8_t> mic(static_cast<size_t>(n));
        for (int64_t t = 0; t < n; ++t) {
            // The echo: what was heard 50 ms before, 6 dB down.
            const int64_t heard = t >= 400 ? soundedBy(t - 400, gap) : -1;
            const bool playing = t >= 400 && soundedBy(t - 400, gap) != soundedBy(t - 401, gap);
            const double e =
                playing && heard >= 0 ? 0.5 * (far[static_cast<size_t>(heard)] - 128.0) : 0;
            mic[static_cast<size_t>(t)] =
                static_cast<uint8_t>(std::clamp(128 + std::lround(e), 0L, 255L));
        }
        return mic;
    };
    auto energy = [](const std::vector<uint8_t>& v, int from, int to) {
        double e = 0;
        for (int i = from; i < to; ++i) e += std::pow(v[static_cast<size_t>(i)] - 128.0, 2);
        return e;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EchoCanceller aec;
        aec.SetEcho(true);
        aec.SetNoise(false);
        const std::vector<uint8_t> mic = micFor(c.gap);
        std::vector<uint8_t> out = mic;
        std::mt19937 readRng(7);
        int64_t written = 0, lastRead = 0;
        const int sizes[] = {960, 700, 1100, 960};
        int64_t t = 0;
        for (int i = 0; t < n; ++i) {
            const int len = static_cast<int>(std::min<int64_t>(sizes[i % 4], n - t));
            // The stream is written up to 300 ms ahead of what is heard at the buffer's end.
            const int64_t ahead = std::min<int64_t>(n, playedBy(t + len) + 2400);
            if (ahead > written) {
                aec.Written(far.data() + written, static_cast<int>(ahead - written));
                written = ahead;
            }
            // A reading stands still where the speaker does, and never goes back (as the
            // device's position).
            const int64_t truth = playedBy(t + len);
            const bool standing = t > 0 && truth == playedBy(t);
            const int64_t read =
                standing ? lastRead : std::max(lastRead, truth + c.error(i, readRng));
            lastRead = read;
            aec.ProcessHeard(out.data() + t, len, read);
            t += len;
        }
        auto erle = [&](int from, int to) {
            return 10 * std::log10(energy(mic, from, to) / std::max(1.0, energy(out, from, to)));
        };
        EXPECT_GT(erle(28000, 5 * 8000), 20) << "the echo is taken away once adapted";
        // Within a second of a gap the echo is where the filter has it again.
        EXPECT_GT(erle(6 * 8000, 8 * 8000), 20) << "and stays away";
    }
}

TEST(EchoCancellerTest, RemovesTheEchoOfThePlayedSignalAndKeepsTheNearEnd) {
    // Fifty blocks of 120 ms, six seconds at 8 kHz.
    const int n = 960 * 50;
    std::mt19937 rng(1);
    std::normal_distribution<double> speechNoise(0, 25);
    std::vector<uint8_t> far(n), mic(n), nearOnly(n);
    for (int i = 0; i < n; ++i) {
        // The loudness swells and fades twice a second, as speech does, so the filter also has to
        // cope with stretches of almost no far signal.
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * i / 4000.0);
        far[static_cast<size_t>(i)] =
            static_cast<uint8_t>(std::clamp(128 + std::lround(env * speechNoise(rng)), 0L, 255L));
    }
    for (int i = 0; i < n; ++i) {
        // The echo is the played signal 400 samples (50 ms) later at 0.4 of its strength.
        const double echo = i >= 400 ? 0.4 * (far[static_cast<size_t>(i - 400)] - 128.0) : 0;
        // The near end talks in the last second only: a 300 Hz tone.
        const double near = i >= n - 8000 ? 40 * std::sin(2 * M_PI * 300 * i / 8000.0) : 0;
        nearOnly[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(128 + near));
        mic[static_cast<size_t>(i)] =
            static_cast<uint8_t>(std::clamp(128 + std::lround(echo + near), 0L, 255L));
    }
    EchoCanceller aec;
    aec.SetEcho(true);
    aec.SetNoise(false);
    std::vector<uint8_t> out(mic);
    for (int b = 0; b < n; b += 960) {
        // The played block has to go in before the microphone block of the same time. The echo
        // lags by only 400 samples, so 560 of the 960 samples in a block echo something played in
        // that same block.
        aec.Played(far.data() + b, 960);
        aec.Process(out.data() + b, 960);
    }
    auto energy = [](const std::vector<uint8_t>& v, int from, int to) {
        double e = 0;
        for (int i = from; i < to; ++i) e += std::pow(v[static_cast<size_t>(i)] - 128.0, 2);
        return e;
    };
    // Measured from second 3 to second 5: the filter has had three seconds to adapt, and the near
    // end starts only at sample 40000, so all the energy here is echo. The lower bound of 1.0
    // avoids a division by zero when the output is completely silent.
    const double erle = 10 * std::log10(energy(mic, 3 * 8000, 5 * 8000) /
                                        std::max(1.0, energy(out, 3 * 8000, 5 * 8000)));
    EXPECT_GT(erle, 15) << "the echo is taken away once the filter has adapted";
    // Leaves out the first 2000 samples of the tone, where the canceller meets the near end for
    // the first time.
    const double nearIn = energy(nearOnly, n - 6000, n);
    const double nearOut = energy(out, n - 6000 + 160, n);
    EXPECT_GT(nearOut, 0.3 * nearIn) << "the near end's speech stays";

    // Both off: the microphone passes untouched.
    EchoCanceller off;
    std::vector<uint8_t> same(mic.begin(), mic.begin() + 960);
    off.Process(same.data(), 960);
    EXPECT_TRUE(std::equal(same.begin(), same.end(), mic.begin()));
}

TEST(EchoCancellerTest, NoiseSuppressionQuietensSteadyHiss) {
    std::mt19937 rng(2);
    std::normal_distribution<double> hiss(0, 6);
    EchoCanceller ns;
    ns.SetNoise(true);
    double in = 0, out = 0;
    for (int b = 0; b < 40; ++b) {
        std::vector<uint8_t> buf(960);
        for (auto& v : buf)
            v = static_cast<uint8_t>(std::clamp(128 + std::lround(hiss(rng)), 0L, 255L));
        // The first 20 blocks, 2.4 seconds, are left for the suppressor to learn the hiss. The
        // input energy has to be summed before Process, which overwrites the buffer.
        if (b >= 20)
            for (auto v : buf) in += std::pow(v - 128.0, 2);
        ns.Process(buf.data(), 960);
        if (b >= 20)
            for (auto v : buf) out += std::pow(v - 128.0, 2);
    }
    EXPECT_LT(out, in / 4) << "at least 6 dB less hiss";
}

// ---- the adaptive target -----------------------------------------------------------------------

TEST(AdaptiveJitterTest, TargetFollowsTheJitterAndShrinksWhenTheNetworkCalms) {
    struct Case {
        const char* what;
        double jitterMs;
        int minTarget, maxTarget;
    } cases[] = {
        {"steady", 0, AdaptiveJitter::kMinMs, 20},
        {"20 ms", 20, 40, 110},
        {"60 ms", 60, 110, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdaptiveJitter a;
        std::mt19937 rng(9);
        // The distribution needs a deviation above zero, so the steady case gets a tiny one; its
        // arrivals do not use the random value at all.
        std::normal_distribution<double> j(0, std::max(c.jitterMs, 1e-9));
        int64_t t = 0;
        // Ninety frames, one every 120 ms. In the jittery cases each comes about 100 ms late, so
        // the jitter can move an arrival both ways, and the clamp at 0 keeps a frame from arriving
        // before it was sent.
        for (int spurt = 0; spurt < 6; ++spurt)
            for (int seq = 1; seq <= 15; ++seq, t += 120)
                a.Arrived(spurt, seq,
                          t + (c.jitterMs > 0 ? std::lround(std::max(0.0, 100 + j(rng))) : 0), 120);
        const int target = a.TargetMs(t);
        EXPECT_GE(target, c.minTarget);
        EXPECT_LE(target, c.maxTarget);
        // Calm for longer than the window: back to the floor.
        const int calm = AdaptiveJitter::kWindowMs / 120 + 10;
        for (int seq = 1; seq <= calm; ++seq) a.Arrived(99, seq, t + seq * 120, 120);
        EXPECT_LE(a.TargetMs(t + calm * 120), 20) << "shrinks again";
    }
}

// One long spurt (a telephone that sends while it listens) whose first frame came 40 ms late, as
// a call's first capture often does, the rest spread over 30 ms: the playout trims quiet frames
// down to the target ahead of the earliest frames, so the target must cover the spread of the
// frames against each other, not their lateness against the first.
TEST(AdaptiveJitterTest, AFirstFrameThatCameLateDoesNotHideTheSpread) {
    AdaptiveJitter a;
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> spread(0, 30);
    a.Arrived(0, 1, 40, 120);
    int64_t t = 0;
    for (int seq = 2; seq <= 60; ++seq) {
        t = (seq - 1) * 120;
        a.Arrived(0, seq, t + spread(rng), 120);
    }
    EXPECT_GE(a.TargetMs(t + 30), 30);
    EXPECT_LE(a.TargetMs(t + 30), 45);
}

// One long spurt from a peer whose clock runs 1 % slow or fast, with 10 ms of spread: the target
// is what the spread needs, as with clocks in step. (Taken against the earliest frame of the two
// seconds before, a slow clock's frames each looked 20 ms late by the end of those two seconds,
// and the delay grew by as much.)
TEST(AdaptiveJitterTest, APeerClockThatRunsSlowOrFastAsksForNoMoreDelay) {
    auto target = [](double speed) {
        AdaptiveJitter a;
        std::mt19937 rng(6);
        std::uniform_int_distribution<int> spread(0, 10);
        int64_t t = 0;
        for (int seq = 1; seq <= 200; ++seq) {
            t = std::llround(seq * 120 / speed) + spread(rng);
            a.Arrived(0, seq, t, 120);
        }
        return a.TargetMs(t);
    };
    const int inStep = target(1.0);
    for (double speed : {0.99, 1.01}) {
        SCOPED_TRACE(speed);
        EXPECT_NEAR(target(speed), inStep, 4);
    }
}

}  // namespace
}  // namespace hvn::test

namespace hvn::test {
namespace {

// The chosen PCM is what opens; one that is not there opens the default and says so. Runs on
// ALSA's "null" PCM (no sound card needed).
TEST(DeviceChoiceTest, EveryOpenTakesTheChoiceOfThatMoment) {
    auto probe = CreateAlsaAudioBackend(QStringLiteral("null"))->CreateWaveOut();
    if (probe->Open(WaveFormat{}, nullptr) != kAudioOk) GTEST_SKIP() << "no ALSA null PCM";
    probe->Close();
    // Shared with the wrapped backend and read at each open: the test changes it between two opens
    // of the same device object and expects the new name to count.
    auto choice = std::make_shared<AudioDeviceChoice>();
    std::vector<QString> fellBack;
    choice->onFallback = [&](bool capture, const QString& name) {
        EXPECT_FALSE(capture);
        fellBack.push_back(name);
    };
    // No choice: the backend's own PCM (here HVN_AUDIO=alsa:null's).
    {
        auto own = WithDeviceChoice(CreateAlsaAudioBackend(QStringLiteral("null")), choice);
        auto in = own->CreateWaveIn();
        EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioOk);
        EXPECT_EQ(in->Close(), kAudioOk);
        EXPECT_TRUE(fellBack.empty());
    }
    auto backend = WithDeviceChoice(CreateAlsaAudioBackend(), choice);
    auto out = backend->CreateWaveOut();
    // Naming the PCM here is what leads to it, as this backend was made without a name of its own.
    choice->playback = QStringLiteral("null");
    EXPECT_EQ(out->Open(WaveFormat{}, nullptr), kAudioOk);
    EXPECT_TRUE(fellBack.empty());
    EXPECT_EQ(out->Open(WaveFormat{}, nullptr), kAudioAllocated) << "open twice";
    EXPECT_EQ(out->Close(), kAudioOk);
    choice->playback = QStringLiteral("hw:CARD=NoSuchCard,DEV=0");
    // The result is not asserted, because the default device may not exist on the machine running
    // the test. What must happen is one fallback report with the name that failed; the device is
    // closed only if the default did open.
    const int r = out->Open(WaveFormat{}, nullptr);
    ASSERT_EQ(fellBack.size(), 1u) << "the default was tried instead";
    EXPECT_EQ(fellBack[0], "hw:CARD=NoSuchCard,DEV=0");
    if (r == kAudioOk) out->Close();
    // Other backends have no names to choose: passed through.
    auto file = std::make_shared<FileAudioBackend>(FileAudioOptions{});
    // The very same object comes back, not a wrapper around it.
    EXPECT_EQ(WithDeviceChoice(file, choice).get(), file.get());
}

TEST(DeviceChoiceTest, AlsaListsTheDefaultFirst) {
    for (bool capture : {true, false}) {
        const auto list = ListAlsaDevices(capture);
        // The list is expected to hold at least the default even without a sound card, and the
        // entries after the first may not repeat it.
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front().name, "default");
        for (size_t i = 1; i < list.size(); ++i) EXPECT_NE(list[i].name, "default");
    }
}

}  // namespace
}  // namespace hvn::test
