// Every switch of both card families over a simulated card: the exact text printed and the exact
// mixer writes.
#include <gtest/gtest.h>

#include <map>

#include "tests/sbmixer/TestSupport.h"

namespace hvn::test {
namespace {

using Writes = std::vector<CSimulatedCard::MixerWrite>;

// One row of the two switch tables: the card's starting registers, the command line, and what must
// come out as text and as mixer writes. Registers not named in before keep the card's defaults.
struct SwitchCase {
    // Also becomes the test's name, so it must be unique within its table and use only letters,
    // digits and underscores, as gtest demands.
    const char* label;
    std::vector<std::string> args;
    std::map<std::uint8_t, std::uint8_t> before;  // registers set before the run
    // Expected text without the banner, which is checked separately through run.banner.
    std::string out;
    Writes writes;  // mixer writes, in order
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of SwitchCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.label;
}

// The card is passed by value, so a case changes its own copy. The registers set up first must not
// appear in the write log, since the comparison expects the program's writes alone.
void CheckSwitchCase(CSimulatedCard card, const SwitchCase& c) {
    for (auto [reg, value] : c.before) card.SetRegister(reg, value);
    MixerRun run = RunMixer(card, c.args);
    ASSERT_TRUE(run.banner);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(card.MixerWrites(), c.writes);
    // Each logged write must also be the register's final value, so a row cannot list the same
    // register twice with different values. Register 0 is left out because writing it resets the
    // mixer instead of storing a setting.
    for (auto [reg, value] : c.writes)
        if (reg != 0) {
            EXPECT_EQ(card.Register(reg), value) << "register " << int(reg);
        }
}

// Separate fixtures keep the two tables apart, so that each runs on its own card family.
class ProSwitch : public testing::TestWithParam<SwitchCase> {};

// Switches run from left to right, and a switch that the Pro lacks ends the run: "/M:4" stays
// applied, while the "/VOC:4" after "/SPK:1" is not reached. "/Q" is different: it silences the
// switches before it too, so it has to be looked for before the first one prints.
TEST_P(ProSwitch, PrintsAndWrites) {
    CheckSwitchCase(ProCard(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Sbmixer, ProSwitch,
    testing::Values(
        SwitchCase{"MasterLeftClampedTo15",
                   {"/M:20,3"},
                   {},
                   "Master volume::   Left:  15   Right:   3\n",
                   {{0x22, 0xF3}}},
        SwitchCase{"VoiceOneValueBothSides",
                   {"/VOC:7"},
                   {},
                   "Voice volume::    Left:   7   Right:   7\n",
                   {{0x04, 0x77}}},
        SwitchCase{"Midi",
                   {"/MIDI:1,2"},
                   {},
                   "MIDI volume::     Left:   1   Right:   2\n",
                   {{0x26, 0x12}}},
        SwitchCase{
            "Cd", {"/CD:15,0"}, {}, "CD volume::       Left:  15   Right:   0\n", {{0x28, 0xF0}}},
        SwitchCase{"LineAbove255",
                   {"/LINE:300"},
                   {},
                   "Line-In volume::  Left:  15   Right:  15\n",
                   {{0x2E, 0xFF}}},
        SwitchCase{"MasterNegativeIsZero",
                   {"/M:-5"},
                   {},
                   "Master volume::   Left:   0   Right:   0\n",
                   {{0x22, 0x00}}},
        SwitchCase{"LowerCaseArgument",
                   {"/m:9,4"},
                   {},
                   "Master volume::   Left:   9   Right:   4\n",
                   {{0x22, 0x94}}},
        SwitchCase{"MicClampedTo7", {"/MIC:9"}, {}, "Mic volume:               7\n", {{0x0A, 7}}},
        SwitchCase{"FilterHigh",
                   {"/ADCF:HIGH"},
                   {{0x0C, 0x22}},
                   "8.8kHz low-pass filter set.\n",
                   {{0x0C, 0x2A}}},
        SwitchCase{"FilterLow",
                   {"/ADCF:LOW"},
                   {{0x0C, 0x2E}},
                   "3.2kHz low-pass filter set.\n",
                   {{0x0C, 0x26}}},
        SwitchCase{"SourceLineKeepsFilterBits",
                   {"/ADCS:LINE"},
                   {{0x0C, 0x20}},
                   "Recording source set to LINE.\n",
                   {{0x0C, 0x26}}},
        SwitchCase{"SourceCd",
                   {"/ADCS:CD"},
                   {{0x0C, 0x2E}},
                   "Recording source set to CD.\n",
                   {{0x0C, 0x2A}}},
        SwitchCase{"SourceMic",
                   {"/ADCS:MIC"},
                   {{0x0C, 0x0E}},
                   "Recording source set to MIC.\n",
                   {{0x0C, 0x08}}},
        SwitchCase{"InputFilterOff",
                   {"/ANFI:OFF"},
                   {{0x0C, 0x06}},
                   "Input filter set to OFF.  Bypassing low-pass filter.\n",
                   {{0x0C, 0x26}}},
        SwitchCase{"InputFilterOn",
                   {"/ANFI:ON"},
                   {{0x0C, 0x2E}},
                   "Input filter set to ON.  Input through low-pass filter.\n",
                   {{0x0C, 0x0E}}},
        SwitchCase{"OutputFilterOff",
                   {"/DNFI:OFF"},
                   {{0x0E, 0x02}},
                   "Output filter set to OFF.  Bypassing low-pass filter.\n",
                   {{0x0E, 0x22}}},
        SwitchCase{"OutputFilterOn",
                   {"/DNFI:ON"},
                   {{0x0E, 0x22}},
                   "Output filter set to ON.  Output though low-pass filter.\n",
                   {{0x0E, 0x02}}},
        SwitchCase{"QuietSuppressesMessages",
                   {"/q", "/m:200", "/ADCS:CD"},
                   {},
                   "",
                   {{0x22, 0xFF}, {0x0C, 0x02}}},
        SwitchCase{"QuietAnywhere", {"/M:1", "/Q", "/VOC:2"}, {}, "", {{0x22, 0x11}, {0x04, 0x22}}},
        SwitchCase{
            "SeveralSwitches",
            {"/M:1,2", "/CD:3"},
            {},
            "Master volume::   Left:   1   Right:   2\nCD volume::       Left:   3   Right:   3\n",
            {{0x22, 0x12}, {0x28, 0x33}}},
        SwitchCase{
            "SpeakerNotOnPro", {"/SPK:3"}, {}, "\nError.  Invalid volume switch /SPK:3.\n", {}},
        SwitchCase{"OutputSwitchesNotOnPro",
                   {"/OPSW:MIC+"},
                   {},
                   "\nError.  Invalid volume switch /OPSW:MIC+.\n",
                   {}},
        SwitchCase{
            "LeftInputNotOnPro", {"/IPLSW:"}, {}, "\nError.  Invalid volume switch /IPLSW:.\n", {}},
        SwitchCase{"RightInputNotOnPro",
                   {"/IPRSW:CDL+"},
                   {},
                   "\nError.  Invalid volume switch /IPRSW:CDL+.\n",
                   {}},
        SwitchCase{"InputGainNotOnPro",
                   {"/IPGAIN:2"},
                   {},
                   "\nError.  Invalid volume switch /IPGAIN:2.\n",
                   {}},
        SwitchCase{"OutputGainNotOnPro",
                   {"/OPGAIN:2"},
                   {},
                   "\nError.  Invalid volume switch /OPGAIN:2.\n",
                   {}},
        SwitchCase{
            "AgcNotOnPro", {"/AGC:ON"}, {}, "\nError.  Invalid volume switch /AGC:ON.\n", {}},
        SwitchCase{"TrebleNotOnPro",
                   {"/TREBLE:5"},
                   {},
                   "\nError.  Invalid volume switch /TREBLE:5.\n",
                   {}},
        SwitchCase{
            "BassNotOnPro", {"/BASS:5"}, {}, "\nError.  Invalid volume switch /BASS:5.\n", {}},
        SwitchCase{
            "EarlierSwitchStaysAfterError",
            {"/M:4", "/SPK:1", "/VOC:4"},
            {},
            "Master volume::   Left:   4   Right:   4\n\nError.  Invalid volume switch /SPK:1.\n",
            {{0x22, 0x44}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The 16 family has one full byte for each side, left register first, so 200 is stored as it
// stands where the Pro would hold it to 15.
class Sb16Switch : public testing::TestWithParam<SwitchCase> {};

// A source list may begin in the switch's own argument or in the next one, and goes on until an
// empty argument or one that starts another switch. The register is written once, after the whole
// list, even when the list is empty. "MIX+" and "XYZ" change no bit and do not end the list,
// whereas "CDX+" in the bad-switch table is an error.
TEST_P(Sb16Switch, PrintsAndWrites) {
    CheckSwitchCase(Sb16Card(), GetParam());
}

// Source bits are MIC 0x01, CDR 0x02, CDL 0x04, LINER 0x08, LINEL 0x10, MIDIR 0x20 and MIDIL 0x40.
// Starting from 0x55, "MIDIR+" gives 0x75 and "LINEL-" then 0x65. The output list does not print
// the MIDI bits, though they are stored. The speaker level goes into the top two bits, so 9 is
// held to 3 and written as 0xC0. AGC is inverted: ON writes 0 and OFF writes 1.
INSTANTIATE_TEST_SUITE_P(
    Sbmixer, Sb16Switch,
    testing::Values(
        SwitchCase{"Master",
                   {"/M:200"},
                   {},
                   "Master volume::   Left: 200   Right: 200\n",
                   {{0x30, 200}, {0x31, 200}}},
        SwitchCase{"Voice",
                   {"/VOC:1,2"},
                   {},
                   "Voice volume::    Left:   1   Right:   2\n",
                   {{0x32, 1}, {0x33, 2}}},
        SwitchCase{"MidiClamped",
                   {"/MIDI:300,-5"},
                   {},
                   "MIDI volume::     Left: 255   Right:   0\n",
                   {{0x34, 255}, {0x35, 0}}},
        SwitchCase{"Cd",
                   {"/CD:10"},
                   {},
                   "CD volume::       Left:  10   Right:  10\n",
                   {{0x36, 10}, {0x37, 10}}},
        SwitchCase{"Line",
                   {"/LINE:0,255"},
                   {},
                   "Line-In volume::  Left:   0   Right: 255\n",
                   {{0x38, 0}, {0x39, 255}}},
        SwitchCase{"Mic", {"/MIC:200"}, {}, "Mic volume:             200\n", {{0x3A, 200}}},
        SwitchCase{
            "SpeakerClampedTo3", {"/SPK:9"}, {}, "PC Speaker volume:        3\n", {{0x3B, 0xC0}}},
        SwitchCase{"Speaker1", {"/SPK:1"}, {}, "PC Speaker volume:        1\n", {{0x3B, 0x40}}},
        SwitchCase{"OutputSwitchesSameArgument",
                   {"/OPSW:CDL-"},
                   {{0x3C, 0x1F}},
                   "Output sources: LINEL LINER CDR MIC \n",
                   {{0x3C, 0x1B}}},
        SwitchCase{
            "OutputSwitchesListThenNextSwitch",
            {"/OPSW:", "CDL-", "MIC+", "/M:200"},
            {{0x3C, 0x1E}},
            "Output sources: LINEL LINER CDR MIC \nMaster volume::   Left: 200   Right: 200\n",
            {{0x3C, 0x1B}, {0x30, 200}, {0x31, 200}}},
        SwitchCase{"FirstItemInArgumentThenMore",
                   {"/OPSW:CDL-", "mic-", "lineR-"},
                   {{0x3C, 0x1F}},
                   "Output sources: LINEL CDR \n",
                   {{0x3C, 0x12}}},
        SwitchCase{"LeftInputSwitches",
                   {"/IPLSW:", "MIDIR+", "LINEL-"},
                   {{0x3D, 0x55}},
                   "Left channel input sources: MIDIL MIDIR CDL MIC \n",
                   {{0x3D, 0x65}}},
        SwitchCase{"RightInputSwitches",
                   {"/IPRSW:MIC-", "CDR-", "MIDIL+"},
                   {{0x3E, 0x2B}},
                   "Right channel input sources: MIDIL MIDIR LINER \n",
                   {{0x3E, 0x68}}},
        SwitchCase{"OutputListHidesMidiBits",
                   {"/OPSW:MIDIL+"},
                   {{0x3C, 0x00}},
                   "Output sources: \n",
                   {{0x3C, 0x40}}},
        SwitchCase{"EmptyListWritesCurrentBits",
                   {"/IPLSW:"},
                   {{0x3D, 0x11}},
                   "Left channel input sources: LINEL MIC \n",
                   {{0x3D, 0x11}}},
        SwitchCase{"EmptyItemEndsList",
                   {"/OPSW:", "CDR-", "", "/MIC:3"},
                   {{0x3C, 0x1F}},
                   "Output sources: LINEL LINER CDL MIC \nMic volume:               3\n",
                   {{0x3C, 0x1D}, {0x3A, 3}}},
        SwitchCase{"ForeignItemsPassedOver",
                   {"/OPSW:", "MIX+", "XYZ", "CDL-"},
                   {{0x3C, 0x1F}},
                   "Output sources: LINEL LINER CDR MIC \n",
                   {{0x3C, 0x1B}}},
        SwitchCase{"InputGain",
                   {"/IPGAIN:5,8"},
                   {},
                   "Input gain:       Left X 4    Right X 8\n",
                   {{0x3F, 0x80}, {0x40, 0xC0}}},
        SwitchCase{"OutputGain",
                   {"/OPGAIN:1,3"},
                   {},
                   "Output gain:      Left X 1    Right X 2\n",
                   {{0x41, 0x00}, {0x42, 0x40}}},
        SwitchCase{"AgcOn", {"/AGC:ON"}, {{0x43, 1}}, "AGC control::     ON\n", {{0x43, 0}}},
        SwitchCase{"AgcOff", {"/agc:off"}, {}, "AGC control::     OFF\n", {{0x43, 1}}},
        SwitchCase{"Treble",
                   {"/TREBLE:10,20"},
                   {},
                   "Treble control::  Left:  10   Right:  20\n",
                   {{0x44, 10}, {0x45, 20}}},
        SwitchCase{"Bass",
                   {"/BASS:255"},
                   {},
                   "Bass control::    Left: 255   Right: 255\n",
                   {{0x46, 255}, {0x47, 255}}},
        SwitchCase{"QuietGainAndList",
                   {"/Q", "/IPGAIN:8", "/OPSW:CDL-"},
                   {{0x3C, 0x1F}},
                   "",
                   {{0x3F, 0xC0}, {0x40, 0xC0}, {0x3C, 0x1B}}},
        SwitchCase{
            "FilterNotOn16", {"/ADCF:LOW"}, {}, "\nError.  Invalid volume switch /ADCF:LOW.\n", {}},
        SwitchCase{
            "SourceNotOn16", {"/ADCS:CD"}, {}, "\nError.  Invalid volume switch /ADCS:CD.\n", {}},
        SwitchCase{"InputFilterNotOn16",
                   {"/ANFI:ON"},
                   {},
                   "\nError.  Invalid volume switch /ANFI:ON.\n",
                   {}},
        SwitchCase{"OutputFilterNotOn16",
                   {"/DNFI:OFF"},
                   {},
                   "\nError.  Invalid volume switch /DNFI:OFF.\n",
                   {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Gain values 0..8 and beyond map to the factors 1, 2, 4 and 8.
TEST(SbmixerGain, ValuesToFactors) {
    // The code sits in the top two bits, and the factor is 1 shifted left by it: 0x80 is code 2,
    // hence 4. Values between the factors do not all go the same way: 3 falls to 2, 5 and 6 fall
    // to 4, but 7 rises to 8. Anything above 8 stays at 8.
    const std::vector<std::pair<int, std::uint8_t>> table = {
        {0, 0x00}, {1, 0x00}, {2, 0x40}, {3, 0x40}, {4, 0x80},
        {5, 0x80}, {6, 0x80}, {7, 0xC0}, {8, 0xC0}, {255, 0xC0}};
    for (auto [value, code] : table) {
        CSimulatedCard card = Sb16Card();
        // One value without a comma sets both sides, which is why the text shows the factor twice
        // and both registers are compared with the same code.
        MixerRun run = RunMixer(card, {"/OPGAIN:" + std::to_string(value)});
        const char* factor = code == 0 ? "1" : code == 0x40 ? "2" : code == 0x80 ? "4" : "8";
        EXPECT_EQ(run.out, std::string("Output gain:      Left X ") + factor + "    Right X " +
                               factor + "\n")
            << value;
        EXPECT_EQ(card.Register(0x41), code) << value;
        EXPECT_EQ(card.Register(0x42), code) << value;
    }
}

// How the value text becomes numbers: every character counts as (character - 48), a comma
// starts the right value, and the result is held to 0..255 however long the text.
struct VolumeCase {
    // The text after the colon, which may be empty or hold any bytes.
    std::string value;
    // Expected results, already held to 0..255, so the casts to a byte in the test lose nothing.
    int left;
    int right;
};

// "/VOC" on a 16 card stores each side unchanged in a register of its own, so the logged writes
// show the parsed numbers directly.
TEST(SbmixerVolumes, ValueTextToNumbers) {
    // "1A" is 1 * 10 + 17 = 27. "-5" is -3 * 10 + 5 = -25, held to 0; raising the total to 0 after
    // each character would give 5 instead. Bytes from 0x80 up count as negative characters, so
    // 0xFF is -1 - 48 = -49 and ends as 0. With no comma the right side copies the left, but "5,"
    // already starts a right value, which stays 0. A second comma ends the reading.
    const std::vector<VolumeCase> table = {
        {"", 0, 0},
        {"5,", 5, 0},
        {"5,6,7", 5, 6},
        {"1A", 27, 27},  // 'A' counts as 17
        {"2 ", 4, 4},    // ' ' counts as -16
        {"-5", 0, 0},
        {"300", 255, 255},
        {"100000", 255, 255},  // a 16-bit total would have wrapped negative
        {std::string(10000, '9'), 255, 255},
        {std::string(5000, '9') + "," + std::string(5000, '-'), 255, 0},
        {"\xC3\xA9", 0, 0},
        {"7,\xFF", 7, 0},
    };
    for (const VolumeCase& c : table) {
        CSimulatedCard card = Sb16Card();
        RunMixer(card, {"/VOC:" + c.value});
        // The whole log is compared, so exactly two writes are allowed, left before right.
        EXPECT_EQ(card.MixerWrites(),
                  (Writes{{0x32, std::uint8_t(c.left)}, {0x33, std::uint8_t(c.right)}}))
            << "value of " << c.value.size() << " bytes: " << c.value.substr(0, 20);
    }
}

// Malformed switches: the message, and nothing written for them or after them.
struct BadSwitchCase {
    // The full command line; where a list is tested, the faulty item is the last argument.
    std::vector<std::string> args;
    std::string out;
};

TEST(SbmixerBadSwitch, MessageAndNothingWritten) {
    // Long enough to overrun a fixed buffer of ordinary size; the message must still repeat the
    // text in full.
    const std::string longName(10000, 'Z');
    // The message has two forms. An unknown letter after the slash, or a bad list item, ends in a
    // full stop; a known first letter with a wrong remainder, such as "/M5", or an argument
    // without a slash does not. The text is shown in upper case, and bytes outside ASCII stay as
    // they are. In the last row "MIC+" is valid, yet nothing is written, because the list reaches
    // the register only when all of it has been read.
    const std::vector<BadSwitchCase> table = {
        {{"/X"}, "Invalid switch /X.\n"},
        {{"/x:5"}, "Invalid switch /X:5.\n"},
        {{"/"}, "Invalid switch /.\n"},
        {{"/1"}, "Invalid switch /1.\n"},
        {{"/MASTER:5"}, "Invalid switch /MASTER:5\n"},
        {{"/M5"}, "Invalid switch /M5\n"},
        {{"/VOC5"}, "Invalid switch /VOC5\n"},
        {{"/LINE"}, "Invalid switch /LINE\n"},
        {{"M:5"}, "Invalid switch M:5\n"},
        {{""}, "Invalid switch \n"},
        {{"/AGC:MAYBE"}, "Invalid switch /AGC:MAYBE\n"},
        {{"/AGC:ONX"}, "Invalid switch /AGC:ONX\n"},
        {{"/AGC:"}, "Invalid switch /AGC:\n"},
        {{"/RX"}, "Invalid switch /RX\n"},
        {{"/QUIET"}, "Invalid switch /QUIET\n"},
        {{"/" + longName}, "Invalid switch /" + longName + ".\n"},
        {{"/M" + longName}, "Invalid switch /M" + longName + "\n"},
        {{"/\xC3\xA9"}, "Invalid switch /\xC3\xA9.\n"},
        {{"/OPSW:", "CDX+"}, "Invalid switch CDX+.\n"},
        {{"/OPSW:", "CD+"}, "Invalid switch CD+.\n"},
        {{"/OPSW:", "C+"}, "Invalid switch C+.\n"},
        {{"/OPSW:", "LINE+"}, "Invalid switch LINE+.\n"},
        {{"/OPSW:", "LIN+"}, "Invalid switch LIN+.\n"},
        {{"/IPLSW:", "MIDI+"}, "Invalid switch MIDI+.\n"},
        {{"/IPLSW:", "MIDX+"}, "Invalid switch MIDX+.\n"},
        {{"/IPLSW:", "MX+"}, "Invalid switch MX+.\n"},
        {{"/IPLSW:", "M"}, "Invalid switch M.\n"},
        {{"/IPLSW:", "MIC*"}, "Invalid switch MIC*.\n"},
        {{"/IPLSW:", "MIC"}, "Invalid switch MIC.\n"},
        {{"/IPRSW:cdl+mic+"}, "Invalid switch /IPRSW:CDL+MIC+.\n"},
        {{"/IPRSW:", "MIC+", "CDL+" + longName}, "Invalid switch CDL+" + longName + ".\n"},
    };
    for (const BadSwitchCase& c : table) {
        CSimulatedCard card = Sb16Card();
        MixerRun run = RunMixer(card, c.args);
        // Only the first 20 characters of the last argument label a failure, as some arguments
        // have more than 10000.
        EXPECT_EQ(run.out, c.out) << c.args.back().substr(0, 20);
        EXPECT_TRUE(card.MixerWrites().empty()) << c.args.back().substr(0, 20);
    }
}

// Unlike a list, separate switches are not held back until all are checked: "/M:10" has printed
// and written by the time "/X" is met, and "/VOC:5" is not reached.
TEST(SbmixerBadSwitch, EarlierSwitchesStayApplied) {
    CSimulatedCard card = Sb16Card();
    MixerRun run = RunMixer(card, {"/M:10", "/X", "/VOC:5"});
    EXPECT_EQ(run.out, "Master volume::   Left:  10   Right:  10\nInvalid switch /X.\n");
    EXPECT_EQ(card.MixerWrites(), (Writes{{0x30, 10}, {0x31, 10}}));
}

TEST(SbmixerReset, RestoresDefaults) {
    // fresh is left untouched as the reference, while card is the copy that gets changed and
    // reset.
    for (CSimulatedCard fresh : {ProCard(), Sb16Card()}) {
        CSimulatedCard card = fresh;
        // 0x5A differs from the defaults checked at the end of this test, so a register that the
        // reset forgets would stand out. The loop starts at 1 because register 0 is the reset
        // itself.
        for (int reg = 1; reg < 256; ++reg) card.SetRegister(std::uint8_t(reg), 0x5A);
        EXPECT_EQ(RunMixer(card, {"/r", "/M:9"}).out, "Mixer reset to default values.\n");
        EXPECT_EQ(card.MixerWrites(), (Writes{{0x00, 1}}));  // and /M:9 never ran
        for (int reg = 0; reg < 256; ++reg)
            EXPECT_EQ(card.Register(std::uint8_t(reg)), fresh.Register(std::uint8_t(reg))) << reg;

        // Empties the log, so the comparison below sees the second run alone.
        card.ClearLog();
        // "/R" ends the run, yet the "/Q" after it still silences the message.
        EXPECT_EQ(RunMixer(card, {"/R", "/Q"}).out, "");
        EXPECT_EQ(card.MixerWrites(), (Writes{{0x00, 1}}));
    }
    // The loop compares a reset card with a new one, which would agree even if both had wrong
    // defaults. These fixed values tie the defaults down.
    EXPECT_EQ(Sb16Card().Register(0x30), 0xC0);
    EXPECT_EQ(Sb16Card().Register(0x3D), 0x55);
    EXPECT_EQ(ProCard().Register(0x22), 0x99);
}

}  // namespace
}  // namespace hvn::test
