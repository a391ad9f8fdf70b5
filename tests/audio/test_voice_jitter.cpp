// Jitter compensation: the automatic adaptation, the halving at call start, the bar, the menu,
// the end of the pause, and which drained queues count as underruns.
#include "tests/audio/VoiceTestSupport.h"

namespace hvn::test {
namespace {

// Keeps the texts in the order they were shown, so a test can compare the whole list or only the
// last entry.
struct JitterDiag : IAudioDiagnostics {
    QStringList jitter;
    void ShowJitter(const QString& t) override { jitter << t; }
};

class JitterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        // The engine takes the host by reference and the host points back at the engine, so the
        // host's pointer can only be filled in once the engine exists.
        engine = std::make_unique<AudioEngine>(
            host, AudioEngine::Deps{.backend = CreateNoneAudioBackend()});
        host.engine = engine.get();
        engine->SetDiagnostics(&diag);
    }
    FakeHost host;
    JitterDiag diag;
    // Declared last and so destroyed first, while the host and the diagnostics it was given still
    // exist.
    std::unique_ptr<AudioEngine> engine;
};

struct EvalCase {
    int delay, floor, packets, underruns;
    int wantDelay, wantFloor;
};

TEST_F(JitterTest, AutomaticEvaluation) {
    // Each row starts afresh. Halving takes half the distance to the floor off the delay: 350 with
    // floor 200 gives 350 - 150 / 2 = 275, and the floor moves up to 275 as well. At 300 the
    // distance is just 100, so nothing changes.
    const EvalCase cases[] = {
        {400, 0, 30, 3, 600, 0},        // more than one underrun: +200
        {1000, 0, 30, 2, 1200, 100},    // reaching 1200 sets the floor to 100
        {1400, 100, 30, 5, 1600, 100},  // no upper bound
        {500, 0, 30, 0, 250, 250},      // none: halfway down to the floor, which follows
        {250, 250, 30, 0, 250, 250},    // and stays
        {501, 0, 30, 0, 251, 251},      // (501 - 0) / 2 = 250, truncated
        {350, 200, 30, 0, 275, 275},
        {300, 200, 30, 0, 300, 200},  // within 100 of the floor: unchanged
        {500, 0, 30, 1, 500, 0},      // exactly one underrun: unchanged
        {500, 0, 0, 3, 500, 0},       // nothing received: unchanged
    };
    for (const EvalCase& c : cases) {
        host.settings.jitterAuto = true;
        host.settings.jitterDelay = c.delay;
        // Setting the counters directly replaces real traffic and drains. The argument order is
        // packets, underruns, floor, which is not the order of the fields in EvalCase.
        engine->jitter().SetCounters(c.packets, c.underruns, c.floor);
        // Emptied for each row because the last check compares the complete list, which also
        // proves that one evaluation shows exactly one text.
        diag.jitter.clear();
        engine->EvaluateJitter();
        const QString tag = QStringLiteral("%1/%2 %3 pk %4 ur")
                                .arg(c.delay)
                                .arg(c.floor)
                                .arg(c.packets)
                                .arg(c.underruns);
        EXPECT_EQ(host.settings.jitterDelay, c.wantDelay) << tag.toStdString();
        EXPECT_EQ(engine->jitter().floor(), c.wantFloor) << tag.toStdString();
        // The counters go back to zero even in the rows that leave the delay alone, so the next
        // evaluation judges only what has happened since.
        EXPECT_EQ(engine->jitter().packets(), 0);
        EXPECT_EQ(engine->jitter().underruns(), 0);
        EXPECT_EQ(host.jitterBar, JitterControl::JitterBarText(c.wantDelay));
        // The text holds the underruns from before the reset, then the floor and delay from after
        // the evaluation: the second row shows "2 / 100 1200".
        EXPECT_EQ(
            diag.jitter,
            QStringList{
                QStringLiteral("%1 / %2 %3").arg(c.underruns).arg(c.wantFloor).arg(c.wantDelay)});
    }
}

TEST_F(JitterTest, TheEdgeCasesInSequence) {
    // 0 underruns with 500 and floor 0 give 250 and floor 250; a later quiet period leaves 250.
    engine->OnCommand(JitterControl::kCmdAuto);
    // Has to come after the command, because choosing automatic mode sets the delay to 0.
    host.settings.jitterDelay = 500;
    engine->jitter().SetCounters(10, 0, 0);
    engine->EvaluateJitter();
    EXPECT_EQ(host.settings.jitterDelay, 250);
    EXPECT_EQ(engine->jitter().floor(), 250);
    // SetCounters overwrites the floor too, so the 250 just reached is passed in again. Delay and
    // floor are now equal and there is nothing left to halve.
    engine->jitter().SetCounters(10, 0, 250);
    engine->EvaluateJitter();
    EXPECT_EQ(host.settings.jitterDelay, 250);
}

TEST_F(JitterTest, FixedDelayIsNeverAdapted) {
    engine->OnCommand(JitterControl::kCmd250);
    // Nine underruns would add 200 ms in automatic mode, so a delay that stays at 250 shows that
    // the mode is checked first.
    engine->jitter().SetCounters(10, 9, 0);
    // Written after the command, so only the two calls below could replace it. Its survival shows
    // that neither of them redraws the bar.
    host.jitterBar = "untouched";
    engine->EvaluateJitter();
    engine->StartCallJitter();
    EXPECT_EQ(host.settings.jitterDelay, 250);
    EXPECT_EQ(host.jitterBar, "untouched");
}

TEST_F(JitterTest, CallStartHalvesTheAutomaticDelayInStepsOf100) {
    // The status text checked below appears only while debugging.
    host.debug.level = 1;
    // Half the delay is cut down to a whole hundred: 500 gives 250 and then 200, while 199 gives
    // 99 and then 0. A delay below 200 therefore starts the call with no pause.
    const std::pair<int, int> cases[] = {{500, 200}, {1200, 600}, {150, 0},
                                         {199, 0},   {200, 100},  {0, 0}};
    for (auto [before, after] : cases) {
        host.settings.jitterAuto = true;
        host.settings.jitterDelay = before;
        // A floor other than 0, so that the check below proves the call start clears it.
        engine->jitter().SetCounters(0, 0, 300);
        engine->StartCallJitter();
        EXPECT_EQ(host.settings.jitterDelay, after) << before;
        EXPECT_EQ(engine->jitter().floor(), 0);
        EXPECT_EQ(host.jitterBar, JitterControl::JitterBarText(after));
        // This text ends with a period; the one for the menu commands does not.
        EXPECT_EQ(host.statuses.last(), QStringLiteral("Jitter set to %1 ms.").arg(after));
    }
}

TEST_F(JitterTest, BarShowsOneMarkPer40MsUpTo49) {
    // The division truncates: 1959 / 40 gives 48 marks and 1960 / 40 exactly 49. 2400 would give
    // 60 and is cut to 49. A negative delay shows no marks, and the largest int must not overflow
    // on the way.
    const std::pair<int, int> cases[] = {{250, 6}, {2400, 49}, {0, 0},         {-40, 0},
                                         {39, 0},  {40, 1},    {1959, 48},     {1960, 49},
                                         {100, 2}, {1000, 25}, {INT32_MAX, 49}};
    for (auto [delay, bars] : cases) {
        engine->jitter().ShowJitterBar(delay);
        EXPECT_EQ(host.jitterBar, QString(bars, '|')) << delay;
    }
}

TEST_F(JitterTest, MenuCommandsSetTheModeAndTheChecks) {
    struct Case {
        int id;
        bool automatic;
        int delay;
    } cases[] = {{JitterControl::kCmd100, false, 100},
                 {JitterControl::kCmd250, false, 250},
                 {JitterControl::kCmd500, false, 500},
                 {JitterControl::kCmd1000, false, 1000},
                 {JitterControl::kCmdAuto, true, 0}};
    const int all[] = {JitterControl::kCmdAuto, JitterControl::kCmd100, JitterControl::kCmd250,
                       JitterControl::kCmd500, JitterControl::kCmd1000};
    host.debug.level = 1;
    for (const Case& c : cases) {
        // Starts from a high floor so that the automatic row can show it being cleared; the fixed
        // rows make no claim about the floor.
        engine->jitter().SetCounters(0, 0, 700);
        EXPECT_TRUE(engine->OnCommand(c.id));
        EXPECT_EQ(host.settings.jitterAuto, c.automatic) << c.id;
        EXPECT_EQ(host.settings.jitterDelay, c.delay) << c.id;
        // The items behave like radio buttons: choosing one must also take the check off the one
        // chosen before.
        for (int id : all) EXPECT_EQ(host.checks[id], id == c.id) << c.id << " item " << id;
        EXPECT_EQ(host.statuses.last(), QStringLiteral("Jitter set to %1 ms").arg(c.delay));
        if (c.automatic) {
            EXPECT_EQ(engine->jitter().floor(), 0);
        }
    }
    host.debug.level = 0;
    host.statuses.clear();
    engine->OnCommand(JitterControl::kCmd500);
    EXPECT_TRUE(host.statuses.isEmpty()) << "the status line only while debugging";
    // False tells the caller that the command was not handled here.
    EXPECT_FALSE(engine->OnCommand(22772)) << "hands-free is not the engine's";
}

TEST_F(JitterTest, TimerFiveEndsThePauseOnce) {
    host.debug.level = 1;
    host.manual.SetTimer(JitterControl::kTimerJitter, 250);
    // Called directly instead of through the fake timer, so the engine itself must have stopped
    // the timer for the next check to hold.
    EXPECT_TRUE(engine->OnTimer(JitterControl::kTimerJitter));
    EXPECT_FALSE(host.manual.IsRunning(JitterControl::kTimerJitter));
    EXPECT_EQ(host.statuses.last(), "Jitter Compensation Done");
    EXPECT_FALSE(engine->OnTimer(10)) << "the call tick is call control's";
}

// Which drained queues are underruns: only in automatic mode, and only when the last sequence
// received on line 1 is not the end-of-spurt marker 0.
TEST(UnderrunTest, DrainsInTheMiddleOfASpurtCount) {
    App();
    struct Case {
        const char* name;
        bool automatic;
        std::vector<uint16_t> sequences;  // datagrams of one burst
        int underruns;
    } cases[] = {
        {"spurt cut short", true, {5}, 1},
        {"end of spurt", true, {5, 0}, 0},
        {"fixed delay", false, {5}, 0},
        {"two in a row drain once", true, {7, 8}, 1},
    };
    for (const Case& c : cases) {
        VoiceRig rig(Loopback(10), {});
        JitterDiag diag;
        rig.engine->SetDiagnostics(&diag);
        DatagramCollector peer;
        ASSERT_TRUE(peer.Open(Loopback(11)));
        rig.Talk(1, Loopback(11), peer.LocalPort());
        rig.engine->OnCommand(c.automatic ? JitterControl::kCmdAuto : JitterControl::kCmd100);
        // Must follow the command, which sets a delay of its own: the fixed row would otherwise
        // wait 100 ms for the jitter timer.
        rig.host.settings.jitterDelay = 0;  // play at once
        rig.engine->SpeakerOn(1);
        CCompressor codec([](const QString&, const QString&, unsigned) { return IDOK; });
        ASSERT_EQ(codec.StartCompression(), CCompressor::kStartOpened);
        const QByteArray pcm = BufferWithPeak(200);
        for (uint16_t seq : c.sequences) {
            // Two bytes of sequence number and three codec blocks of 65 bytes, which hold 3 x 320
            // = 960 samples.
            QByteArray d(2 + 195, 0);
            int n = 195;
            codec.Compress(reinterpret_cast<const uint8_t*>(pcm.constData()), 960,
                           reinterpret_cast<uint8_t*>(d.data()) + 2, &n);
            // The sequence number travels low byte first, so 5 is sent as the bytes 5 and 0.
            d[0] = static_cast<char>(seq & 0xFF);
            d[1] = static_cast<char>(seq >> 8);
            peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(rig.address),
                        rig.Port());
        }
        const int count = static_cast<int>(c.sequences.size());
        // The clock stands still until the whole burst is queued. Otherwise the first of two
        // buffers could play out alone and count as a drain of its own.
        ASSERT_TRUE(WaitFor([&] { return rig.engine->context().playQueue == count; })) << c.name;
        // 960 samples last 120 ms, so two buffers need 240 ms; the extra 10 ms lets the last one
        // finish.
        rig.Advance(120 * count + 10);
        EXPECT_EQ(rig.engine->context().playQueue, 0) << c.name;
        EXPECT_EQ(rig.engine->jitter().underruns(), c.underruns) << c.name;
        if (c.underruns) {
            // One underrun, floor 0, delay 0. No evaluation has run, so the drain itself shows
            // this text.
            EXPECT_EQ(diag.jitter.last(), "1 / 0 0") << c.name;
        }
    }
}

}  // namespace
}  // namespace hvn::test
