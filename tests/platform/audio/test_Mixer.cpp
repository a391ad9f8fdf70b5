// The mixer operations over simulated cards: the lookups, the values they change and the log
// lines they write.
#include "platform/audio/AudioBackend.h"
#include "platform/audio/SimulatedMixer.h"

#include <gtest/gtest.h>

namespace hvn {
namespace {

using LT = MixerLineType;
using CT = MixerControlType;

// Fixture that runs an IMixer over a simulated card. The test and the mixer share the card, so a
// value written through the mixer can be read back with Values. Log lines gather in lines_ across
// several Use calls, so a test that starts over clears them first.
class MixerTest : public ::testing::Test {
  protected:
    // Puts a card and a fresh mixer in place of the former ones. The card is stored before
    // CreateMixer is called because the mixer is built on card_. Tag and text are joined as
    // "SETVOL: Volume set to 40000", which is the form the expected lists are written in.
    void Use(std::shared_ptr<SimulatedMixer> card, int debug = 1) {
        card_ = std::move(card);
        mixer_ = CreateMixer(card_, [this](const QString& tag, const QString& text) {
            lines_ << tag + ": " + text;
        });
        // Level 1 lets the operations write their log lines;
        // LogsOnlyWhileDebuggingExceptTheMixerDump passes 0 to silence them.
        mixer_->SetDebugLevel(debug);
    }
    // A card with only a recording destination whose sources and list the test chooses.
    static std::shared_ptr<SimulatedMixer> Recording(CT listType, QStringList items,
                                                     std::vector<uint32_t> values) {
        // The list is the first control added to this card, which is why the tests read it back as
        // Values(0). The values run parallel to the items, one per entry.
        auto m = std::make_shared<SimulatedMixer>();
        const int rec = m->AddDestination(LT::kDstWaveIn, "Recording", 2);
        m->AddControl(rec, listType, {"Source", true, 0, 1, items, values});
        return m;
    }
    // A test that never called Use has no card to check. After several Use calls this looks at the
    // last card, the earlier ones having been replaced.
    void TearDown() override {
        if (card_) {
            EXPECT_EQ(card_->OpenCount(), 0) << "an operation left the mixer open";
        }
    }

    std::shared_ptr<SimulatedMixer> card_;
    std::unique_ptr<IMixer> mixer_;
    QStringList lines_;
};

// One card and what CheckSelect makes of it. The vectors before and after hold one value per entry
// of items, in the same order; last is the final log line expected.
struct SelectCase {
    const char* name;
    CT type;
    QStringList items;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
    QString last;
};

// The name is compared without regard to case and as a whole, so "MIC" matches and "Mic Boost"
// does not. With mic, Line, MICROPHONE and 0,1,0 before, both ends match and the later one wins,
// giving 0,0,1. Without a match the selection stays as it was.
TEST_F(MixerTest, CheckSelectPicksTheItemNamedMicOrMicrophone) {
    const SelectCase cases[] = {
        {"line microphone cd",
         CT::kMux,
         {"Line", "Microphone", "CD"},
         {1, 0, 0},
         {0, 1, 0},
         "CHECKSELECT: Microphone Selected."},
        {"only the whole name matches",
         CT::kMux,
         {"MIC", "Mic Boost"},
         {0, 1},
         {1, 0},
         "CHECKSELECT: Microphone Selected."},
        {"the last match wins",
         CT::kMux,
         {"mic", "Line", "MICROPHONE"},
         {0, 1, 0},
         {0, 0, 1},
         "CHECKSELECT: Microphone Selected."},
        {"no microphone",
         CT::kMux,
         {"Line", "CD", "Mic Boost"},
         {0, 1, 0},
         {0, 1, 0},
         "CHECKSELECT: Unable to find microphone control"},
        {"a mixer list instead of a multiplexer",
         CT::kMixer,
         {"CD", "Mic"},
         {1, 1},
         {0, 1},
         "CHECKSELECT: Microphone Selected."},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture keeps its lines between cases, and the contains check below would otherwise
        // find the multiplexer line of an earlier case.
        lines_.clear();
        Use(Recording(c.type, c.items, c.before));
        mixer_->CheckSelect();
        EXPECT_EQ(card_->Values(0), c.after);
        // Stops here if nothing was logged, since last() must not be called on an empty list.
        ASSERT_FALSE(lines_.isEmpty());
        EXPECT_EQ(lines_.last(), c.last);
        // The multiplexer is looked up first and the mixer list second. The failed first lookup
        // therefore leaves its 1025 line exactly on the card that has a mixer list.
        EXPECT_EQ(lines_.contains("CHECKSELECT: mixerGetLineControls(MUX) returned 1025"),
                  c.type == CT::kMixer);
    }
    // Every item is logged, lower-cased.
    lines_.clear();
    Use(Recording(CT::kMux, {"Line", "Microphone"}, {1, 0}));
    mixer_->CheckSelect();
    // The item lines come before the result line, so the first two entries are the items in card
    // order, numbered from 0.
    EXPECT_EQ(lines_.mid(0, 2),
              QStringList({"CHECKSELECT: Control 0: line", "CHECKSELECT: Control 1: microphone"}));
}

// One number is written to both channels, while reading back gives a single number. The successful
// reads log nothing, so the set line is the sole entry.
TEST_F(MixerTest, WaveVolumeSetsBothChannelsOfAStereoControl) {
    Use(SimulatedMixer::Typical());
    const int vol = card_->FindControl(LT::kSrcWaveOut, CT::kVolume);
    EXPECT_EQ(mixer_->SetVolume(40000), 0);
    EXPECT_EQ(card_->Values(vol), std::vector<uint32_t>({40000, 40000}));
    EXPECT_EQ(mixer_->GetVolume(), 40000);
    EXPECT_EQ(mixer_->GetVolumeMax(), 65535);
    EXPECT_EQ(lines_, QStringList({"SETVOL: Volume set to 40000"}));
    // Unequal channels show which one GetVolume reports: 1000 is the first, and neither the second
    // nor the mean of 1500.
    card_->SetValuesDirect(vol, {1000, 2000});
    EXPECT_EQ(mixer_->GetVolume(), 1000) << "the first channel";
}

// The two error numbers tell how far a lookup came. The wave source exists but has no controls, so
// volume and mute end at the control lookup with 1025. The microphone source and the recording
// destination do not exist, so boost and input mute already end at the line lookup with 1024.
TEST_F(MixerTest, ACardWithoutAControlKeepsItsSettingAndLogsTheStep) {
    auto m = std::make_shared<SimulatedMixer>();
    const int spk = m->AddDestination(LT::kDstSpeakers, "Speakers", 2);
    m->AddSource(spk, LT::kSrcWaveOut, "Wave", 2);  // no controls at all
    Use(m);
    // The result is 0 here as it is after a successful set; the log line is what tells the two
    // apart.
    EXPECT_EQ(mixer_->SetVolume(100), 0);
    // The failure value is -1, which cannot be mistaken for a volume, as 0 could be.
    EXPECT_EQ(mixer_->GetVolume(), -1);
    EXPECT_EQ(mixer_->GetVolumeMax(), -1);
    mixer_->CheckMuteOut();
    mixer_->CheckDbBoost();
    mixer_->CheckMuteIn();
    // The microphone volume is unsigned and has no -1, so a missing line reads as 0. It adds no
    // entry to the list below.
    EXPECT_EQ(mixer_->GetMicVolume(), 0u);
    EXPECT_EQ(lines_,
              QStringList({
                  "SETVOL: mixerGetLineControls returned 1025 (Possible no volume control)",
                  "GETVOL: mixerGetLineControls returned 1025 (Possible no volume control)",
                  "GETVOLMAX: mixerGetLineControls returned 1025 (Possible no volume control)",
                  "CHECKMUTE(OUT): mixerGetLineControls returned 1025 (Possible no mute)",
                  "CHECKDBBOOST: mixerGetLineInfo returned 1024",
                  "CHECKMUTE(IN): mixerGetLineInfo returned 1024",
              }));
}

// One call handles two controls in opposite directions: the wave output is unmuted so that sound
// is heard, and the microphone's path to the speakers is muted. The second call finds both as
// wanted and says so, which makes the operation fit for repeated use.
TEST_F(MixerTest, CheckMuteOutUnmutesTheWaveAndMutesTheMonitorOnce) {
    Use(SimulatedMixer::Typical());
    const int waveMute = card_->FindControl(LT::kSrcWaveOut, CT::kMute);
    // The destination is named as well because this card has a microphone source under the
    // speakers and another under the recording destination.
    const int micMute = card_->FindControl(LT::kDstSpeakers, LT::kSrcMicrophone, CT::kMute);
    // The wave has to start muted, or the first call would log "already disabled" and the list
    // below would not fit.
    ASSERT_EQ(card_->Values(waveMute), std::vector<uint32_t>({1}));
    mixer_->CheckMuteOut();
    EXPECT_EQ(card_->Values(waveMute), std::vector<uint32_t>({0}));
    EXPECT_EQ(card_->Values(micMute), std::vector<uint32_t>({1}));
    mixer_->CheckMuteOut();
    EXPECT_EQ(lines_,
              QStringList({"CHECKMUTE(OUT): mute disabled.", "CHECKMUTE(OUT): mic mute enabled.",
                           "CHECKMUTE(OUT): mute already disabled",
                           "CHECKMUTE(OUT): mic mute already enabled"}));
}

// The first call switches the boost from 0 to 1; the second must leave it at 1 and not toggle it
// back.
TEST_F(MixerTest, CheckDbBoostSwitchesTheMicrophoneBoostOn) {
    Use(SimulatedMixer::Typical());
    const int boost = card_->FindControl(LT::kSrcMicrophone, CT::kOnOff);
    mixer_->CheckDbBoost();
    mixer_->CheckDbBoost();
    EXPECT_EQ(card_->Values(boost), std::vector<uint32_t>({1}));
    EXPECT_EQ(lines_, QStringList({"CHECKDBBOOST: DB Boost enabled.",
                                   "CHECKDBBOOST: DB Boost already enabled"}));
}

// Three cards take CheckMuteIn through its steps: a mute on the recording destination, then the
// mixer list as a substitute, then neither. The log names the first lookup MUX even though the
// control it finds on the typical card is the mute.
TEST_F(MixerTest, CheckMuteInClearsTheRecordingMuteElseTheMixerControl) {
    Use(SimulatedMixer::Typical());
    const int mute = card_->FindControl(LT::kDstWaveIn, CT::kMute);
    mixer_->CheckMuteIn();
    mixer_->CheckMuteIn();
    EXPECT_EQ(card_->Values(mute), std::vector<uint32_t>({0}));
    EXPECT_EQ(lines_, QStringList({"CHECKMUTE(IN): mute disabled.",
                                   "CHECKMUTE(IN): mute already disabled"}));

    lines_.clear();
    // This card has a list and no mute. The first lookup fails with 1025, and the mixer list is
    // then used: 1,1 becomes 0,1.
    Use(Recording(CT::kMixer, {"Mic", "CD"}, {1, 1}));
    mixer_->CheckMuteIn();
    EXPECT_EQ(card_->Values(0), std::vector<uint32_t>({0, 1})) << "the first value only";
    EXPECT_EQ(lines_, QStringList({"CHECKMUTE(IN): mixerGetLineControls(MUX) returned 1025",
                                   "CHECKMUTE(IN): mute disabled."}));

    lines_.clear();
    auto bare = std::make_shared<SimulatedMixer>();
    // The destination exists without any control, so the line lookup succeeds and both control
    // lookups fail, for CheckMuteIn and for CheckSelect alike.
    bare->AddDestination(LT::kDstWaveIn, "Recording", 2);
    Use(bare);
    mixer_->CheckMuteIn();
    mixer_->CheckSelect();
    EXPECT_EQ(lines_, QStringList({"CHECKMUTE(IN): mixerGetLineControls(MUX) returned 1025",
                                   "CHECKMUTE(IN): mixerGetLineControls(MIXER) returned 1025",
                                   "CHECKSELECT: mixerGetLineControls(MUX) returned 1025",
                                   "CHECKSELECT: mixerGetLineControls(MIXER) returned 1025"}));
}

// A microphone line can exist under two destinations. The volume operations must reach the one
// that is recorded, and leave the one that is heard in the speakers as it was.
TEST_F(MixerTest, MicVolumeAddressesTheMicrophoneSourceOfTheRecordingDestination) {
    Use(SimulatedMixer::Typical());
    const int recMic = card_->FindControl(LT::kDstWaveIn, LT::kSrcMicrophone, CT::kVolume);
    const int monitor = card_->FindControl(LT::kDstSpeakers, LT::kSrcMicrophone, CT::kVolume);
    // Copied before the call so that the comparison does not depend on the number the typical card
    // starts with.
    const auto monitorBefore = card_->Values(monitor);
    mixer_->SetMicVolume(20000);
    EXPECT_EQ(card_->Values(recMic), std::vector<uint32_t>({20000}));
    EXPECT_EQ(card_->Values(monitor), monitorBefore) << "the monitor path is another line";
    EXPECT_EQ(mixer_->GetMicVolume(), 20000u);
    EXPECT_TRUE(lines_.isEmpty()) << "the microphone volume operations do not log";

    // No microphone among the recording sources: the last source walked is used.
    auto m = std::make_shared<SimulatedMixer>();
    const int rec = m->AddDestination(LT::kDstWaveIn, "Recording", 2);
    const int line = m->AddSource(rec, LT::kSrcLine, "Line", 2);
    const int cd = m->AddSource(rec, LT::kSrcCompactDisc, "CD", 2);
    // The two lines start at 5 and 7, so a write to the wrong one shows at once.
    const int lineVol =
        m->AddControl(line, CT::kVolume, {"Line Volume", false, 0, 65535, {}, {5, 5}});
    const int cdVol = m->AddControl(cd, CT::kVolume, {"CD Volume", false, 0, 65535, {}, {7, 7}});
    Use(m);
    mixer_->SetMicVolume(30000);
    // The sources are walked in the order they were added, line and then CD, so the CD receives
    // the value, on both of its channels.
    EXPECT_EQ(m->Values(cdVol), std::vector<uint32_t>({30000, 30000}));
    EXPECT_EQ(m->Values(lineVol), std::vector<uint32_t>({5, 5}));
    EXPECT_EQ(mixer_->GetMicVolume(), 30000u);
}

// The debug level governs the log and not the work: with level 0 the volume still becomes 1 on
// both channels. DumpMixerType writes its line at any level, having the log as its whole purpose.
TEST_F(MixerTest, LogsOnlyWhileDebuggingExceptTheMixerDump) {
    Use(SimulatedMixer::Typical(), 0);
    mixer_->SetVolume(1);
    mixer_->CheckMuteOut();
    mixer_->CheckSelect();
    EXPECT_TRUE(lines_.isEmpty());
    mixer_->DumpMixerType();
    EXPECT_EQ(lines_, QStringList({"DUMPMIXERTYPE: Mixer:Simulated Mixer, version:1.2"}));
    // The values changed all the same.
    EXPECT_EQ(card_->Values(card_->FindControl(LT::kSrcWaveOut, CT::kVolume)),
              std::vector<uint32_t>({1, 1}));
}

TEST_F(MixerTest, AMachineWithoutAMixerLogsTheOpenFailure) {
    auto m = SimulatedMixer::Typical();
    // Set before the mixer is used, so that every open made by the operations fails with this
    // code, which the log shows as 2.
    m->FailOpen(kMixerBadDeviceId);
    Use(m);
    EXPECT_EQ(mixer_->SetVolume(5), 0);
    EXPECT_EQ(mixer_->GetVolume(), -1);
    mixer_->DumpMixerType();
    EXPECT_EQ(lines_, QStringList({"SETVOL: mixerOpen returned 2", "GETVOL: mixerOpen returned 2",
                                   "DUMPMIXERTYPE: mixerOpen returned 2"}));
    // Declared before the mixer whose callback refers to it, so that it outlives the mixer.
    QStringList none;
    auto mixer = CreateAudioBackend("none")->CreateMixer(
        [&](const QString& tag, const QString& text) { none << tag + ": " + text; });
    // The mixer of the none backend reports the same failure as a card that cannot be opened. No
    // debug level is set here, and the dump writes its line all the same.
    mixer->DumpMixerType();
    EXPECT_EQ(none, QStringList({"DUMPMIXERTYPE: mixerOpen returned 2"}));
}

// Checks the simulated card itself, since the tests above rely on it to refuse wrong calls. The
// arguments of GetValues are the control, the channel count, the item count and the place for the
// result; the item count is 0 for a control without a list.
TEST(SimulatedMixerTest, ChecksChannelAndItemCounts) {
    auto m = SimulatedMixer::Typical();
    const int vol = m->FindControl(LT::kSrcWaveOut, CT::kVolume);  // stereo, not uniform
    const int mute = m->FindControl(LT::kSrcWaveOut, CT::kMute);   // uniform
    const int mux = m->FindControl(LT::kDstWaveIn, CT::kMux);
    std::vector<uint32_t> v;
    // FindControl works on a closed card, but reading values needs Open first.
    EXPECT_EQ(m->GetValues(vol, 2, 0, &v), kMixerInvalHandle) << "not open";
    ASSERT_EQ(m->Open(), 0);
    // A uniform control has one value for all channels, so asking for two is refused.
    EXPECT_EQ(m->GetValues(mute, 2, 0, &v), kMixerInvalParam);
    // The wave line has two channels; a third does not exist.
    EXPECT_EQ(m->GetValues(vol, 3, 0, &v), kMixerInvalParam);
    // The list has three items, and the count must match: 2 is refused here and 3 is accepted
    // below.
    EXPECT_EQ(m->GetValues(mux, 1, 2, &v), kMixerInvalParam);
    EXPECT_EQ(m->GetValues(99, 1, 0, &v), kMixerInvalControl);
    // One value for a stereo control acts on both channels; values are clamped.
    ASSERT_EQ(m->SetValues(vol, 1, 0, {70000}), 0);
    EXPECT_EQ(m->Values(vol), std::vector<uint32_t>({65535, 65535}));
    ASSERT_EQ(m->GetValues(mux, 1, 3, &v), 0);
    EXPECT_EQ(v, std::vector<uint32_t>({1, 0, 0}));
    QStringList names;
    ASSERT_EQ(m->GetListTexts(mux, &names), 0);
    EXPECT_EQ(names, QStringList({"Line", "Microphone", "CD"}));
    // A volume is no list and has no item names to give.
    EXPECT_EQ(m->GetListTexts(vol, &names), kMixerInvalParam);
    m->Close();
}

}  // namespace
}  // namespace hvn
