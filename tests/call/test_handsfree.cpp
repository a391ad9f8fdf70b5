// The hands-free command: in half duplex it turns the talking direction with the mode.
#include "TestApp.h"

#include "audio/IAudioControl.h"
#include "call/CPhoneDlg.h"
#include "call/ControlIds.h"
#include "platform/RegistryStore.h"
#include "platform/audio/RecordingSoundPlayer.h"

#include <QAction>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Records the microphone and speaker switches it is asked for.
class SwitchRecorder : public IAudioControl {
  public:
    bool fullDuplex = false;
    // Kept in call order with the line number appended, so comparing the whole list checks order
    // and line and also fails on a surplus switch.
    std::vector<std::string> calls;
    void MicOn(int line) override { calls.push_back("MicOn" + std::to_string(line)); }
    void MicOff(int line) override { calls.push_back("MicOff" + std::to_string(line)); }
    void SpeakerOn(int line) override { calls.push_back("SpeakerOn" + std::to_string(line)); }
    void SpeakerOff(int line) override { calls.push_back("SpeakerOff" + std::to_string(line)); }
    void SetVolume(int) override {}
    void PlayBeep() override {}
    bool FullDuplex() const override { return fullDuplex; }
    void ProcessPendingDataVoice(int) override {}
    void StartCallJitter() override {}
    void EvaluateJitter() override {}
    void OnLineIdle(int) override {}
    bool Muted() const override { return false; }
    void SetMuted(bool) override {}
    ISoundPlayer& Sounds() override { return sounds; }
    RecordingSoundPlayer sounds;
};

struct Case {
    // Becomes the suffix of the generated test's name, so it must be unique among the cases and
    // hold no spaces or punctuation.
    const char* name;
    int line1State;
    int line2State;
    bool fullDuplex;
    bool forcedHalf;
    std::vector<std::string> offThenOn;  // switching hands-free off, then on again
};

class HandsFree : public ::testing::TestWithParam<Case> {};

TEST_P(HandsFree, SwitchesTheDirectionOnlyInHalfDuplexWhileATalkingLine) {
    const Case& c = GetParam();
    test::App();
    QTemporaryDir tmp;
    RegistryStore store(tmp.filePath("registry.db"));
    CPhoneDlg::Deps d;
    ScriptedPrompter prompter;
    d.prompter = &prompter;
    d.store = &store;
    d.installDir = tmp.path();
    d.useTray = false;
    d.makeTimers = [](ITimerClient& client) { return std::make_unique<ManualTimers>(client); };
    CPhoneDlg dlg(d);
    SwitchRecorder audio;
    audio.fullDuplex = c.fullDuplex;
    // Attached after the dialog is built, so the list holds nothing from construction.
    dlg.audio = &audio;
    dlg.settings().forceHalfDuplex = c.forcedHalf;
    dlg.line(1).state = c.line1State;
    dlg.line(2).state = c.line2State;

    // Hands-free starts at 1, so the first command switches it off and the second back on, the
    // order in which offThenOn is written.
    ASSERT_EQ(dlg.handsFree(), 1);
    dlg.OnCommand(ids::kCmdHandsFree);
    EXPECT_EQ(dlg.handsFree(), 0);
    EXPECT_FALSE(dlg.MenuAction(ids::kCmdHandsFree)->isChecked());
    dlg.OnCommand(ids::kCmdHandsFree);
    EXPECT_EQ(dlg.handsFree(), 1);
    EXPECT_TRUE(dlg.MenuAction(ids::kCmdHandsFree)->isChecked());
    // An empty list means neither command touched the microphone or speaker, although the mode and
    // the menu check still changed.
    EXPECT_EQ(audio.calls, c.offThenOn);
}

const std::vector<std::string> kTurns = {"MicOff0", "SpeakerOn0", "SpeakerOff0", "MicOn0"};

// State 5 on either line brings the turns. 0x15 is 5 with 0x10 added and expects no calls, so the
// whole state has to equal 5; testing its low bits would not do. In ForcedHalfDuplex the audio
// side reports full duplex and the setting overrides it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandsFree,
    ::testing::Values(Case{"HalfDuplexLine1Talking", 5, 0, false, false, kTurns},
                      Case{"HalfDuplexLine2Talking", 0, 5, false, false, kTurns},
                      Case{"ForcedHalfDuplex", 5, 0, true, true, kTurns},
                      Case{"FullDuplex", 5, 0, true, false, {}},
                      Case{"HeldLineIsNotExactlyTalking", 0x15, 0, false, false, {}},
                      Case{"Ringing", 3, 0, false, false, {}},
                      Case{"Idle", 0, 0, false, false, {}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hvn
