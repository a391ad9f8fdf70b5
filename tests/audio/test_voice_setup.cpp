// Device set-up: the quality table and probes, the mixer preparation, the duplex test and the
// forced half duplex, the Ctrl-key commands, the level messages, the codec's start-up, the mixer
// report and the sound player's folder.
#include "tests/audio/VoiceTestSupport.h"

#include <QDir>

namespace hvn::test {
namespace {

// Sets up the voice engine in different machines and reads back what it left in the host, the
// mixer and the log. A test either builds a VoiceRig, which joins an engine to a simulated mixer
// and a host that records settings, statuses and message boxes, or puts an AudioEngine straight on
// the backend without devices. The rig starts the engine while it is being built unless start is
// false, so anything that must influence the start-up goes into its options. Time moves only by
// Advance inside a rig, while datagrams cross real loopback sockets and have to be waited for. The
// log file is process-wide, so a test that sets one also takes it away again.
class SetupTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }
};

// Recording and playback must take the same format for a level, since voice is recorded and played
// by the two devices in one format. Levels 6 and 9 are gaps in the table and are tried as bad
// levels below.
TEST_F(SetupTest, QualityTable) {
    struct Row {
        int level, channels, rate, bits;
    } rows[] = {{1, 1, 8000, 8},   {2, 1, 11025, 8}, {3, 1, 22050, 8}, {4, 2, 22050, 8},
                {5, 2, 44100, 16}, {7, 1, 6000, 8},  {8, 1, 5000, 8}};
    VoiceRig rig(Loopback(30), {.start = false});
    CWaveIn& in = rig.engine->wavein();
    for (const Row& r : rows) {
        EXPECT_EQ(in.SetQuality(r.level), kAudioOk) << r.level;
        EXPECT_EQ(in.format(), (WaveFormat{r.rate, r.bits, r.channels})) << r.level;
        // Bytes per sample frame over all channels: level 5 gives 16 * 2 / 8 = 4, level 1 gives 8
        // * 1 / 8 = 1.
        EXPECT_EQ(in.format().BlockAlign(), r.bits * r.channels / 8);
        EXPECT_EQ(rig.engine->wavestream().SetQuality(r.level), kAudioOk);
        EXPECT_EQ(rig.engine->wavestream().format(), in.format());
    }
    // The order matters: the loop above ended with level 8, so 5000 Hz, 8 bits, mono is what a
    // refused level has to leave in place. A new last row in the table changes the expected format
    // here.
    for (int bad : {0, 6, 9, -1, 100}) {
        EXPECT_EQ(in.SetQuality(bad), kAudioBadQuality) << bad;
        EXPECT_EQ(in.status(), kAudioBadQuality);
        EXPECT_EQ(in.format(), (WaveFormat{5000, 8, 1})) << "the format keeps its old values";
    }
}

// The wanted level is 2 when the card takes 5000 Hz, 1 when it takes 6000 but not 5000, and 0 when
// it takes neither. A refused 6000 does not hide a working 5000, and the two directions are judged
// apart: the last case plays at level 2 but records at level 1.
TEST_F(SetupTest, QualityProbesFindTheLowRatesTheCardServes) {
    struct Case {
        const char* name;
        std::vector<int> refusedOut, refusedIn;  // sampling rates the card refuses
        int wantOut, wantIn;
    } cases[] = {
        {"all rates", {}, {}, 2, 2},
        {"no 5000", {5000}, {5000}, 1, 1},
        {"no 6000 but 5000", {6000}, {}, 2, 2},
        {"neither", {6000, 5000}, {6000, 5000}, 0, 0},
        {"recording only 6000", {}, {5000}, 2, 1},
    };
    for (const Case& c : cases) {
        // The card is asked once per direction, so the answer depends on capture as well as on the
        // rate. Only the rate is compared; channels and bits are accepted as they come.
        auto refuses = [&c](const WaveFormat& f, bool capture) {
            const auto& list = capture ? c.refusedIn : c.refusedOut;
            return std::find(list.begin(), list.end(), f.samplesPerSec) != list.end()
                       ? int(kAudioBadFormat)
                       : int(kAudioOk);
        };
        // The check has to be in the options, because the probes run while the rig is being built.
        VoiceRig rig(Loopback(30), {.formatCheck = refuses});
        EXPECT_EQ(rig.engine->QualityLevelOut(), c.wantOut) << c.name;
        EXPECT_EQ(rig.engine->QualityLevelIn(), c.wantIn) << c.name;
        // Probing tries out low rates on the real format objects, so the telephone format must be
        // put back afterwards, whichever probe failed.
        EXPECT_EQ(rig.engine->wavein().format(), WaveFormat{}) << "both end at 8000 mono 8 bits";
        EXPECT_EQ(rig.engine->wavestream().format(), WaveFormat{});
    }
}

TEST_F(SetupTest, InitWavePreparesTheMixerAndTestsDuplex) {
    VoiceRig rig(Loopback(30), {});
    SimulatedMixer& m = *rig.mixer;
    using LT = MixerLineType;
    using CT = MixerControlType;
    // Mute 0 means that played voice is audible. The value is compared as a whole vector, so the
    // control must also have exactly one value.
    EXPECT_EQ(m.Values(m.FindControl(LT::kSrcWaveOut, CT::kMute)), std::vector<uint32_t>{0});
    // The form with two line types picks the microphone as a source of the speakers. The
    // microphone is also a source of the recording side, and muting it there would silence the
    // call.
    EXPECT_EQ(m.Values(m.FindControl(LT::kDstSpeakers, LT::kSrcMicrophone, CT::kMute)),
              std::vector<uint32_t>{1})
        << "the monitor path of the microphone is muted";
    EXPECT_EQ(m.Values(m.FindControl(LT::kSrcMicrophone, CT::kOnOff)), std::vector<uint32_t>{1});
    // A mux holds one flag per source and exactly one is set; here it is the second of three.
    EXPECT_EQ(m.Values(m.FindControl(LT::kDstWaveIn, CT::kMux)), (std::vector<uint32_t>{0, 1, 0}))
        << "the microphone is the recording source";
    EXPECT_TRUE(rig.engine->FullDuplex());
    EXPECT_FALSE(rig.engine->HalfDuplex());
    EXPECT_EQ(rig.engine->DuplexText(), "You have a Full Duplex sound card.");
    EXPECT_FALSE(rig.engine->wavein().IsOpen()) << "the test leaves both devices closed";
    EXPECT_FALSE(rig.engine->wavestream().IsOpen());
    EXPECT_FALSE(rig.engine->context().speakerOn);
    // The codec is there too, because the rig also started compression.
    ASSERT_NE(rig.engine->codec(), nullptr);
}

// Without devices each step of the set-up has to fail softly: InitWave returns, logs what is
// absent and settles on quality level 0, the same level as a card that refuses both low rates.
TEST_F(SetupTest, MachineWithoutDevicesIsLoggedAndHalfDuplex) {
    QTemporaryDir dir;
    SetLogFile(dir.filePath(QStringLiteral("hvn.log")));
    FakeHost host;
    host.debug.level = 1;
    // The replaced sleep returns at once, so pauses that the engine takes through it cost the test
    // no time.
    AudioEngine engine(host, {.backend = CreateNoneAudioBackend(), .sleep = [](int) {}});
    engine.InitWave();
    SetLogFile(QString());
    QFile log(dir.filePath(QStringLiteral("hvn.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    for (const char* line :
         {"INITWAVE: Initializing Audio", "INITWAVE: No Wave Play Device",
          "INITWAVE: No Wave Record Device", "INITWAVE: QualityLevelOut set to 0"})
        EXPECT_TRUE(text.contains(line)) << line;
    EXPECT_FALSE(engine.FullDuplex());
    EXPECT_EQ(engine.wavein().status(), kAudioBadDeviceId) << "the last probe of a missing device";
}

// The command flips the setting and the menu check together. HalfDuplex and the text follow the
// setting, while FullDuplex keeps the result of the duplex test, which is why both can be true at
// once and why the second command can bring the old text back.
TEST_F(SetupTest, ForceHalfDuplexTogglesCheckAndText) {
    VoiceRig rig(Loopback(30), {});
    EXPECT_TRUE(rig.engine->OnCommand(AudioEngine::kCmdForceHalfDuplex));
    EXPECT_TRUE(rig.host.settings.forceHalfDuplex);
    EXPECT_TRUE(rig.host.checks[AudioEngine::kCmdForceHalfDuplex]);
    EXPECT_EQ(rig.engine->DuplexText(), "You have a Half Duplex sound card.");
    EXPECT_TRUE(rig.engine->HalfDuplex());
    EXPECT_TRUE(rig.engine->FullDuplex()) << "the card's own answer does not change";
    rig.engine->OnCommand(AudioEngine::kCmdForceHalfDuplex);
    EXPECT_FALSE(rig.host.settings.forceHalfDuplex);
    EXPECT_FALSE(rig.host.checks[AudioEngine::kCmdForceHalfDuplex]);
    EXPECT_EQ(rig.engine->DuplexText(), "You have a Full Duplex sound card.");
}

// One key with the state expected after its release. The size counts bytes of 8 bit mono at 8000
// Hz, so 960 is 120 ms, 640 is 80 ms and 320 is 40 ms.
struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    bool consumed;
    int bufferSize;  // after
    bool micOn, speakerOn;
};

// Commands act on the release, and the press only reports that the key is taken. Modifiers must
// match exactly: the keypad bit or an added Alt turns a command into a key that is passed on.
TEST_F(SetupTest, CtrlKeys) {
    const auto C = Qt::ControlModifier;
    const auto CS = Qt::ControlModifier | Qt::ShiftModifier;
    const KeyCase cases[] = {
        {"Ctrl+1", Qt::Key_1, C, true, 320, true, true},
        {"Ctrl+2", Qt::Key_2, C, true, 640, true, true},
        {"Ctrl+3", Qt::Key_3, C, true, 960, true, true},
        {"Ctrl+M", Qt::Key_M, C, true, 960, false, true},
        {"Ctrl+Shift+M", Qt::Key_M, CS, true, 960, true, true},
        {"Ctrl+S", Qt::Key_S, C, true, 960, true, false},
        {"Ctrl+Shift+S", Qt::Key_S, CS, true, 960, true, true},
        {"Ctrl+4", Qt::Key_4, C, true, 960, true, true},
        {"Ctrl+Shift+R", Qt::Key_R, CS, false, 960, true, true},
        // Keys of other parts go on.
        {"Ctrl+D", Qt::Key_D, C, false, 960, true, true},
        {"Ctrl+Shift+D", Qt::Key_D, CS, false, 960, true, true},
        {"Ctrl+G", Qt::Key_G, C, false, 960, true, true},
        {"Ctrl+J", Qt::Key_J, C, false, 960, true, true},
        {"T", Qt::Key_T, Qt::NoModifier, false, 960, true, true},
        {"M alone", Qt::Key_M, Qt::NoModifier, false, 960, true, true},
        {"Ctrl+keypad 1", Qt::Key_1, C | Qt::KeypadModifier, false, 960, true, true},
        {"Ctrl+Alt+Shift+R", Qt::Key_R, CS | Qt::AltModifier, false, 960, true, true},
    };
    for (const KeyCase& c : cases) {
        // A new rig for each row keeps the rows independent; otherwise Ctrl+M would leave the
        // microphone off for the rows after it.
        VoiceRig rig(Loopback(30), {});
        rig.host.debug.level = 1;
        // Microphone and speaker start switched on, so Ctrl+M and Ctrl+S have something to turn
        // off, and the rows with Shift must leave them on.
        rig.engine->MicOn(0);
        rig.engine->SpeakerOn(0);
        const bool pressTaken = rig.engine->OnKey(c.key, c.mods, true, false);
        EXPECT_EQ(rig.engine->BufferSize(), 960) << c.name << ": the key-down does nothing";
        EXPECT_EQ(pressTaken, c.consumed && c.key != Qt::Key_R) << c.name;
        EXPECT_EQ(rig.engine->OnKey(c.key, c.mods, false, false), c.consumed) << c.name;
        EXPECT_EQ(rig.engine->BufferSize(), c.bufferSize) << c.name;
        EXPECT_EQ(rig.engine->context().micOn, c.micOn) << c.name;
        EXPECT_EQ(rig.engine->context().speakerOn, c.speakerOn) << c.name;
        // 960 is the size at the start, so only the rows that move away from it, to 320 and 640,
        // are held to the status text.
        if (c.bufferSize != 960) {
            EXPECT_EQ(rig.host.statuses.last(),
                      QStringLiteral("Buffer set to %1 bytes").arg(c.bufferSize));
        }
        EXPECT_TRUE(rig.host.prompter.History().empty()) << c.name;
    }
}

// Keys 5, 6 and 7 ask for levels 7, 8 and 9. A card's refusal is reported for its own direction
// only and the new rate stays set all the same: with 6000 refused for playback, both formats still
// end at 6000. An unknown level changes nothing.
TEST_F(SetupTest, QualityKeysAskWhenTheCardRefuses) {
    struct Case {
        int key;
        std::vector<int> refusedOut, refusedIn;
        QStringList boxes;
        int rate;  // of both formats afterwards
    } cases[] = {
        {Qt::Key_5, {}, {}, {}, 6000},
        {Qt::Key_6, {}, {}, {}, 5000},
        {Qt::Key_5, {6000}, {}, {"Unable to set out quality"}, 6000},
        {Qt::Key_6, {}, {5000}, {"Unable to set in quality"}, 5000},
        // Level 9 is not in the table: both boxes, and the rates stay 8000.
        {Qt::Key_7, {}, {}, {"Unable to set out quality", "Unable to set in quality"}, 8000},
    };
    for (const Case& c : cases) {
        auto refuses = [&c](const WaveFormat& f, bool capture) {
            const auto& list = capture ? c.refusedIn : c.refusedOut;
            return std::find(list.begin(), list.end(), f.samplesPerSec) != list.end()
                       ? int(kAudioBadFormat)
                       : int(kAudioOk);
        };
        // The probes at start-up are not what is tested: refuse only afterwards.
        bool armed = false;
        // armed is captured by reference, so setting it later switches the refusals on in the rig
        // already built. armed and refuses are declared before the rig and therefore outlive the
        // engine that calls them.
        VoiceRig rig(Loopback(30), {.formatCheck = [&](const WaveFormat& f, bool capture) {
                         return armed ? refuses(f, capture) : int(kAudioOk);
                     }});
        armed = true;
        EXPECT_TRUE(rig.engine->OnKey(c.key, Qt::ControlModifier, false, false));
        QStringList shown;
        for (const auto& s : rig.host.prompter.History()) {
            shown << s.text;
            EXPECT_EQ(s.caption, "Halvern");
            EXPECT_EQ(s.style, MB_OK);
        }
        // Compares the order as well as the texts: playback is set before recording, so its box
        // comes first.
        EXPECT_EQ(shown, c.boxes) << c.key;
        EXPECT_EQ(rig.engine->wavein().format().samplesPerSec, c.rate) << c.key;
        EXPECT_EQ(rig.engine->wavestream().format().samplesPerSec, c.rate) << c.key;
    }
}

// A changes its buffer size in mid-call and B is not told. B has to take the length of each
// datagram as it comes, with one 120 ms buffer followed by three of 80 ms.
TEST_F(SetupTest, CtrlTwoDuringACallTheOtherSideKeepsDecoding) {
    QByteArray tape;
    for (int i = 0; i < 12; ++i) tape += BufferWithPeak(200);
    VoiceRig a(Loopback(31), {.tape = tape});
    VoiceRig b(Loopback(32), {});
    a.Talk(1, b.address, b.Port());
    b.Talk(1, a.address, a.Port());
    a.host.handsFree = false;
    // Without a jitter delay the first buffer starts to play at once, which the times at the end
    // count on.
    b.host.settings.jitterDelay = 0;
    b.engine->SpeakerOn(1);
    a.engine->MicOn(1);
    a.Advance(120);
    // The 960 byte buffer must have reached B before the key is pressed, or the mixture of sizes
    // would not be certain.
    ASSERT_TRUE(WaitFor([&] { return b.engine->context().playQueue == 1; }));
    EXPECT_TRUE(a.engine->OnKey(Qt::Key_2, Qt::ControlModifier, false, false));
    EXPECT_EQ(a.engine->BufferSize(), 640);
    DatagramCollector tap;  // what A sends now, seen by a second peer in conference
    ASSERT_TRUE(tap.Open(Loopback(33)));
    a.Talk(2, Loopback(33), tap.LocalPort(), kStateConference);
    // The first line joins the conference too, so each buffer goes to both B and the tap.
    a.host.lines[1].state = kStateConference;
    for (int i = 0; i < 3; ++i) a.Advance(80);
    ASSERT_TRUE(WaitFor([&] { return tap.got.size() == 3; }));
    // Two bytes of sequence number, then the compressed voice: 960 samples make 195 bytes, so 640
    // make 195 * 640 / 960 = 130.
    for (const auto& d : tap.got) EXPECT_EQ(d.bytes.size(), 2 + 130);
    // One datagram from before the key and three after it.
    ASSERT_TRUE(WaitFor([&] { return b.engine->jitter().packets() == 4; }));
    // 640 samples decoded per datagram: each plays for 80 ms after the first one's 120.
    b.Advance(120 + 2 * 80 + 40);
    // The buffers end at 120, 200, 280 and 360 ms. At 320 ms only the fourth is left, and at 370
    // ms none. Had each been played as 120 ms, two would still be queued here.
    EXPECT_EQ(b.engine->context().playQueue, 1);
    b.Advance(50);
    EXPECT_EQ(b.engine->context().playQueue, 0);
}

// wparam chooses the level: 0 is the hands-free threshold, 1 the microphone gain and 2 the speaker
// volume, with the value in lparam. In tuning mode 1 only the threshold is still stored.
TEST_F(SetupTest, LevelMessagesFromTheDiagnosticsWindow) {
    FakeHost host;
    AudioEngine engine(host, {.backend = CreateNoneAudioBackend(), .sleep = [](int) {}});
    auto msg = [](int w, int l) {
        WindowMessage m;
        m.id = kWmDiagLevel;
        m.wparam = static_cast<uintptr_t>(w);
        m.lparam = l;
        return m;
    };
    EXPECT_TRUE(engine.OnMessage(msg(0, 200)));
    EXPECT_TRUE(engine.OnMessage(msg(1, 30000)));
    EXPECT_TRUE(engine.OnMessage(msg(2, 50000)));
    EXPECT_EQ(host.settings.handsFreeLevel, 200);
    EXPECT_EQ(host.settings.micGain, 30000);
    EXPECT_EQ(host.settings.speakerVolume, 50000);
    engine.SetTuningMode(1);
    engine.OnMessage(msg(0, 150));
    engine.OnMessage(msg(1, 1));
    engine.OnMessage(msg(2, 2));
    EXPECT_EQ(host.settings.handsFreeLevel, 150) << "the threshold follows in every mode";
    EXPECT_EQ(host.settings.micGain, 30000) << "gain and volume belong to the wizard meanwhile";
    EXPECT_EQ(host.settings.speakerVolume, 50000);
    WindowMessage other;
    other.id = kWmDialKey;
    // False hands a message that is not the engine's own back to the caller.
    EXPECT_FALSE(engine.OnMessage(other));
}

// A codec that is not installed, or installed but failing to open.
class MissingCodec : public ICodecOpener {
  public:
    explicit MissingCodec(bool present) : present_(present) {}
    bool HasCodec(int) override { return present_; }
    bool OpenDriver() override { return false; }
    std::unique_ptr<IGsmStream> OpenStream(bool) override { return nullptr; }

  private:
    bool present_;
};

// Two boxes come up in turn, the driver error and then the question about the guide. The answer to
// the second decides the result: Yes gives kStartGuide, No gives kStartQuit.
TEST_F(SetupTest, StartCompressionFailureAsksForTheTroubleshootingGuide) {
    for (int answer : {IDYES, IDNO}) {
        // The rig must not start the codec itself, since the answers to the boxes have to be
        // queued before StartCompression asks.
        VoiceRig rig(Loopback(30), {.start = false, .codecOpener = [] {
                                        return std::make_unique<MissingCodec>(false);
                                    }});
        rig.host.debug.level = 1;
        rig.engine->InitWave();
        rig.host.prompter.QueueAnswer(IDOK);
        rig.host.prompter.QueueAnswer(answer);
        const auto r = rig.engine->StartCompression();
        EXPECT_EQ(r, answer == IDYES ? CCompressor::kStartGuide : CCompressor::kStartQuit);
        EXPECT_EQ(rig.host.statuses.last(), "Starting Compression...");
        const auto& shown = rig.host.prompter.History();
        // An assertion, not an expectation, because the lines below index both entries.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].text, "Cant Find driver");
        EXPECT_EQ(shown[1].text, CCompressor::kStartFailedText);
        EXPECT_EQ(shown[1].caption, "Halvern");
    }
    EXPECT_TRUE(AudioEngine::TroubleshootingUrl().endsWith("/hvn_troubleshooting.html#12"));
    EXPECT_TRUE(AudioEngine::TroubleshootingUrl().startsWith("http"));
}

// With the codec gone, both directions must drop voice quietly, even though the microphone and the
// speaker were switched on before.
TEST_F(SetupTest, AfterTheCompressorIsDeletedVoiceIsNeitherSentNorPlayed) {
    QByteArray tape;
    for (int i = 0; i < 3; ++i) tape += BufferWithPeak(200);
    VoiceRig a(Loopback(31), {.tape = tape});
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(33)));
    a.Talk(1, Loopback(33), peer.LocalPort());
    a.engine->MicOn(1);
    a.engine->SpeakerOn(1);
    a.engine->DeleteCompressor();
    EXPECT_EQ(a.engine->codec(), nullptr);
    // Enough time to fill one 960 byte buffer, which would have been sent as one datagram.
    a.Advance(120);
    // The size of a regular voice datagram: 2 bytes of sequence number and 195 of compressed
    // voice. The length alone is thus no reason to drop it.
    const QByteArray d(197, 'v');
    peer.SendTo(d.constData(), 197, QHostAddress(a.address), a.Port());
    // Nothing is expected to arrive, so there is no condition to wait for; a fixed time gives a
    // wrong datagram or a queued buffer the chance to show up.
    Settle(50);
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(a.engine->context().playQueue, 0);
    EXPECT_TRUE(a.host.prompter.History().empty()) << "no codec boxes";
    a.engine->DeleteCompressor();  // twice is harmless
}

// When no mixer can be opened, the report carries the result code of the failed open in place of a
// name and version.
TEST_F(SetupTest, MixerReportNamesTheMixer) {
    VoiceRig rig(Loopback(30), {.start = false});
    EXPECT_EQ(rig.engine->MixerReport(), "Mixer:Simulated Mixer, version:1.2");
    FakeHost host;
    AudioEngine none(host, {.backend = CreateNoneAudioBackend()});
    EXPECT_EQ(none.MixerReport(), "mixerOpen returned 2");
}

TEST_F(SetupTest, VolumesGoToTheMixerClamped) {
    VoiceRig rig(Loopback(30), {});
    SimulatedMixer& m = *rig.mixer;
    const int wave = m.FindControl(MixerLineType::kSrcWaveOut, MixerControlType::kVolume);
    // This is the microphone's volume on the recording side. It has one value, while the wave
    // volume has one per channel, and SetVolume writes the same level to both.
    const int mic = m.FindControl(MixerLineType::kDstWaveIn, MixerLineType::kSrcMicrophone,
                                  MixerControlType::kVolume);
    rig.engine->SetVolume(40000);
    EXPECT_EQ(m.Values(wave), (std::vector<uint32_t>{40000, 40000}));
    rig.engine->SetVolume(70000);  // a remote command may pass the range
    // 70000 is cut to 65535, the largest 16 bit level. Keeping only the low 16 bits would give
    // 4464, nearly silent.
    EXPECT_EQ(m.Values(wave), (std::vector<uint32_t>{65535, 65535}));
    EXPECT_EQ(rig.engine->wavestream().GetVolume(), 65535);
    EXPECT_EQ(rig.engine->wavestream().GetVolumeMax(), 65535);
    rig.engine->SetMicVolume(19000);
    EXPECT_EQ(m.Values(mic), std::vector<uint32_t>{19000});
    EXPECT_EQ(rig.engine->wavein().GetMicVolume(), 19000u);
}

// `out` is -1 until the tuning wizard ran: the level stays where the user has it, and ringing
// at full volume is undone when the call is answered or missed.
TEST_F(SetupTest, AnUntunedSpeakerLevelLeavesTheUsersLevelAlone) {
    // One rig serves all the cases, so each case must also leave no remembered level behind that
    // would disturb the next.
    VoiceRig rig(Loopback(30), {});
    SimulatedMixer& m = *rig.mixer;
    const int wave = m.FindControl(MixerLineType::kSrcWaveOut, MixerControlType::kVolume);
    const std::vector<uint32_t> users{30000, 30000};
    struct Case {
        const char* what;
        std::vector<int> levels;  // SetVolume calls in order
        bool lineGoesIdle;
        std::vector<uint32_t> after;
    };
    const std::vector<Case> cases = {
        {"answered at once", {-1}, false, users},
        {"rung, then answered", {65535, -1}, false, users},
        {"rung, never answered", {65535}, true, users},
        {"rung, answered, ended", {65535, -1}, true, users},
    };
    // -1 in the settings as well, so that an idle line finds no tuned level to apply and has to
    // return to the user's 30000.
    rig.host.settings.speakerVolume = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight to the mixer, past the engine, as if the user had moved the slider.
        m.SetValuesDirect(wave, users);
        // In the second case 65535 rings at full volume, and the -1 that follows on answering must
        // bring back 30000 and not keep 65535.
        for (int v : c.levels) rig.engine->SetVolume(v);
        if (c.lineGoesIdle) rig.engine->OnLineIdle(1);
        EXPECT_EQ(m.Values(wave), c.after);
    }
    // A tuned level is applied, and restored after a missed call that rang at full volume.
    rig.host.settings.speakerVolume = 20000;
    rig.engine->SetVolume(65535);
    EXPECT_EQ(m.Values(wave), (std::vector<uint32_t>{65535, 65535}));
    rig.engine->OnLineIdle(1);
    // The tuned 20000 wins over the 30000 that the mixer held before the ringing.
    EXPECT_EQ(m.Values(wave), (std::vector<uint32_t>{20000, 20000}));
}

// Sounds are looked up by bare name in the installation folder. A missing file and a damaged one
// end the same way: PlaySound returns false and the log gives the full path.
TEST_F(SetupTest, SoundsPlayFromTheInstallationFolderAndMissingOnesAreLogged) {
    VoiceRig rig(Loopback(30), {});
    QTemporaryDir logDir;
    SetLogFile(logDir.filePath(QStringLiteral("hvn.log")));
    rig.host.debug.level = 1;
    QByteArray chime(800, char(128));
    // Every second sample becomes 240 and the rest stay at 128, the silence of 8 bit sound. That
    // makes 400 loud samples, of which at least 300 must be found in the output.
    for (int i = 0; i < 800; i += 2) chime[i] = char(240);
    ASSERT_TRUE(WriteVoiceWav(QDir(rig.dir.path()).filePath("on.wav"), chime));
    QFile broken(QDir(rig.dir.path()).filePath("off.wav"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The length is given because the text contains zero bytes, which would end a C string early.
    // The file has a RIFF and WAVE start but neither a format nor a data chunk.
    broken.write("RIFF\x10\0\0\0WAVEjunk", 16);
    broken.close();

    EXPECT_TRUE(rig.engine->Sounds().PlaySound("on.wav", kSndAsync));
    rig.Advance(150);
    EXPECT_GE(rig.Output().count(char(240)), 300) << "the chime reached the output";
    // ring.wav was never written, so this is the missing file; off.wav below exists but cannot be
    // read as a sound.
    EXPECT_FALSE(rig.engine->Sounds().PlaySound("ring.wav", kSndAsync | kSndLoop));
    EXPECT_FALSE(rig.engine->Sounds().PlaySound("off.wav", kSndAsync));
    SetLogFile(QString());
    QFile log(logDir.filePath(QStringLiteral("hvn.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(
        text.contains("PLAYSOUND: Cannot play " + QDir(rig.dir.path()).filePath("ring.wav")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains("PLAYSOUND: Cannot play " + QDir(rig.dir.path()).filePath("off.wav")));
}

}  // namespace
}  // namespace hvn::test
