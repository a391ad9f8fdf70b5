// The program's flow: BLASTER, card detection, the two passes, help pages and the listing.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/sbmixer/TestSupport.h"

namespace hvn::test {
namespace {

// The expected texts are compared whole, so tabs, blanks and line ends count; this one has no
// newline at its end.
const std::string kNoCard =
    "Error detecting sound card.  Verify the I/O address setting in the\n"
    "BLASTER environment statement.";
const std::string kBlasterError = "\nError in BLASTER environmnet variable.\n";

// Must stay above the two help texts built from it: constants of one source file are initialized
// in the order they are written, and a later one would still be empty when they use it.
const std::string kCommonHelp =
    "Usage: sbmixer <options>\n"
    "\t/H\t\t\tDisplays help\n"
    "\t/Q\t\t\tRuns the mixer in quiet mode\n"
    "\t/R\t\t\tResets the mixer\n"
    "\t/L\t\t\tList all the current volume settings\n\n";

const std::string kProHelp = kCommonHelp +
                             "\t/M:l[,r]\t\tMaster volume\t(l/r = 0-15)\n"
                             "\t/VOC:l[,r]\t\tVoice volume\t(l/r = 0-15)\n"
                             "\t/MIDI:l[,r]\t\tMIDI volume\t(l/r = 0-15)\n"
                             "\t/CD:l[,r]\t\tCD volume\t(l/r = 0-15)\n"
                             "\t/LINE:l[,r]\t\tLine-In volume\t(l/r = 0-15)\n"
                             "\t/MIC:n\t\t\tMic volume\t(n = 0-7)\n\n"
                             "\t/ADCF:xx\t\tSelects recording frequency\t(xx=LOW|HIGH)\n"
                             "\t/ADCS:xx\t\tSelects recording source\t(xx=MIC|CD|LINE)\n"
                             "\t/ANFI:ON|OFF\t\tSelects input filter\n"
                             "\t/DNFI:ON|OFF\t\tSelects output filter\n";

// This help is too long for one screen, so it stops once for a key. After the key, the carriage
// return goes back to the start of the prompt and the blanks wipe it out before the last lines
// follow. Runs that print this text therefore report one key, and those with the Pro help report
// none.
const std::string kSb16Help =
    kCommonHelp +
    "\t/M:l[,r]\t\tMaster volume\t\t(l/r = 0-255)\n"
    "\t/VOC:l[,r]\t\tVoice volume\t\t(l/r = 0-255)\n"
    "\t/MIDI:l[,r]\t\tMIDI volume\t\t(l/r = 0-255)\n"
    "\t/CD:l[,r]\t\tCD volume\t\t(l/r = 0-255)\n"
    "\t/LINE:l[,r]\t\tLine-In volume\t\t(l/r = 0-255)\n"
    "\t/TREBLE:l[,r]\t\tTreble control\t\t(l/r = 0-255)\n"
    "\t/BASS:l[,r]\t\tBass control\t\t(l/r = 0-255)\n"
    "\t/SPK:n\t\t\tPC Speaker volume\t(n = 0-3)\n"
    "\t/MIC:nn\t\t\tMic volume\t\t(nn = 0-255)\n"
    "\t/AGC:on|off\t\tAutomatic Gain Control\n"
    "\t/OPGAIN:l[,r]\t\tOutput gain\t\t(l/r = 1-8)\n"
    "\t/IPGAIN:l[,r]\t\tInput gain\t\t(l/r = 1-8)\n"
    "<<Press any key for more>>\r                           "
    "\n\t/OPSW:\tUse a combination of: MIC+ CDL- LINER+  (+ = ON, - = OFF)\n"
    "\t/IPLSW:\tUse a combination of: MIC+ CDL+ LINER+ MIDI- etc\n"
    "\t/IPRSW:\tSames as IPLSW\n";

// One simulated DSP version and what a run without arguments makes of it. A card type of 0 goes
// with the versions that are turned down.
struct DspCase {
    std::uint8_t major;
    std::uint8_t minor;
    int cardType;
    std::string out;  // with no arguments: the help of the family, or why not
    int keys;
};

TEST(SbmixerDetect, DspVersions) {
    const std::string noMixer = "Sorry, the card you have has no mixer chip.\n";
    const std::string wrongDsp =
        "Incorrect DSP version.  This program only supports cards with\n"
        "DSP versions 3.xx and 4.xx\n";
    // The major version picks the family: 1 and 2 have no mixer, 3 gets the Pro help, 4 the SB16
    // help, and 0 and 5 are refused as unsupported. Within major 3 the minor version matters too:
    // 3.1 gives type 2, while 3.0 and 3.2 give type 4.
    const std::vector<DspCase> table = {
        {1, 5, 0, noMixer, 0},    {2, 1, 0, noMixer, 0},  {3, 1, 2, kProHelp, 0},
        {3, 2, 4, kProHelp, 0},   {3, 0, 4, kProHelp, 0}, {4, 5, 6, kSb16Help, 1},
        {4, 13, 6, kSb16Help, 1}, {5, 0, 0, wrongDsp, 0}, {0, 0, 0, wrongDsp, 0},
    };
    for (const DspCase& c : table) {
        CSimulatedCard card(c.major, c.minor);
        MixerRun run = RunMixer(card, {});
        EXPECT_TRUE(run.banner);
        EXPECT_EQ(run.cardType, c.cardType) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(run.out, c.out) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(run.keys, c.keys);
    }
}

struct BlasterRunCase {
    std::string blaster;
    std::string out;  // with no arguments, over a DSP 4.05 card at 0x220
};

TEST(SbmixerDetect, BlasterVariable) {
    // The card answers at 0x220, so a well-formed A240 ends in the no-card message and not in a
    // syntax error. An address must be followed by a blank, which is why "A220" alone fails while
    // "A220 I5 D1 H5 T6" passes. Unknown words are skipped, whether they hold bytes above 0x7F or
    // are 100000 characters long.
    const std::vector<BlasterRunCase> table = {
        {"", kNoCard},  // unset: port 0, where no card answers
        {"A220", kBlasterError},
        {"A220 I5 D1 H5 T6", kSb16Help},
        {"a220 p330 e620 XYZ i5 k", kSb16Help},
        {"\xC3\xA9 A220 ", kSb16Help},
        {"A240 I5", kNoCard},
        {"A22G I5", kBlasterError},
        {"A220 I5x", kBlasterError},
        {"A" + std::string(1000, 'F') + " ", kNoCard},
        {std::string(100000, 'Q'), kNoCard},
        {"A220 " + std::string(100000, '7'), kSb16Help},
    };
    for (const BlasterRunCase& c : table) {
        CSimulatedCard card = Sb16Card();
        MixerRun run = RunMixer(card, {}, c.blaster);
        EXPECT_TRUE(run.banner);
        EXPECT_EQ(run.out, c.out) << c.blaster.substr(0, 30);
        if (c.out == kBlasterError) {
            // The card's clock still stands at 0, which shows that the variable is checked before
            // detection begins.
            EXPECT_EQ(card.Now(), 0u) << "the card was touched";
        }
    }
}

// `result` is 0 for success; otherwise it tells which setting was malformed: 1 for A, 2 for I, 3
// for D, 4 for H, 5 for T. In the other fields -1 means that the setting was not given.
struct BlasterCase {
    std::string text;
    int result;
    int port, irq, dma8, dma16, type;
};

TEST(SbmixerBlaster, ReadBlasterEnv) {
    // Port addresses are read as hexadecimal and the rest as decimal: A220 gives 0x220, I10 gives
    // 10. A letter without digits counts as 0, as in "A ". Numbers too large stop at a limit and
    // do not wrap: a thousand F's give 0xFFFF and a hundred nines give 32767. A tab does not end
    // an address, so "A220\tI5" returns 1.
    const std::vector<BlasterCase> table = {
        {"A220 I5 D1 H5 T6", 0, 0x220, 5, 1, 5, 6},
        {"a240 i7 d3 h7 t6", 0, 0x240, 7, 3, 7, 6},
        {"A220 P330 E620 I10", 0, 0x220, 10, -1, -1, -1},
        {"A220 XYZ W I5 K", 0, 0x220, 5, -1, -1, -1},
        {"", 0, -1, -1, -1, -1, -1},
        {"A ", 0, 0, -1, -1, -1, -1},
        {"A220", 1, -1, -1, -1, -1, -1},
        {"A", 1, -1, -1, -1, -1, -1},
        {"I5 A220", 1, -1, -1, -1, -1, -1},
        {"A22G ", 1, -1, -1, -1, -1, -1},
        {"A220\tI5", 1, -1, -1, -1, -1, -1},
        {"A220 I5X", 2, -1, -1, -1, -1, -1},
        {"A220 I5 D1x", 3, -1, -1, -1, -1, -1},
        {"A220 H5. ", 4, -1, -1, -1, -1, -1},
        {"A220 T6-", 5, -1, -1, -1, -1, -1},
        {"A" + std::string(1000, 'F') + " ", 0, 0xFFFF, -1, -1, -1, -1},
        {"I" + std::string(100, '9'), 0, -1, 32767, -1, -1, -1},
    };
    for (const BlasterCase& c : table) {
        // ReadBlasterEnv leaves a variable alone when its setting is absent, so the -1 set here
        // comes back unchanged. That is how the table tells "not given" from a given 0.
        int port = -1, irq = -1, dma8 = -1, dma16 = -1, type = -1;
        EXPECT_EQ(CSbMixer::ReadBlasterEnv(c.text, port, irq, dma8, dma16, type), c.result)
            << c.text.substr(0, 30);
        // After an error the outputs are not compared; the table makes no promise about settings
        // read before the bad one.
        if (c.result != 0) continue;
        EXPECT_EQ(port, c.port) << c.text.substr(0, 30);
        EXPECT_EQ(irq, c.irq) << c.text.substr(0, 30);
        EXPECT_EQ(dma8, c.dma8) << c.text.substr(0, 30);
        EXPECT_EQ(dma16, c.dma16) << c.text.substr(0, 30);
        EXPECT_EQ(type, c.type) << c.text.substr(0, 30);
    }
}

TEST(SbmixerProgram, NameFromArgv0) {
    // Both slash and backslash end a directory, and just the last extension is dropped:
    // "./sb.mixer.bin" becomes "sb.mixer". A dot at the very start is no extension, so ".hidden"
    // stays whole. When nothing is left, as after "dir/", the name falls back to "sbmixer".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"/usr/local/bin/sbmixer", "sbmixer"},
        {"C:\\UTIL\\SBMIXER.EXE", "SBMIXER"},
        {"./sb.mixer.bin", "sb.mixer"},
        {"", "sbmixer"},
        {".hidden", ".hidden"},
        {"dir/", "sbmixer"},
    };
    for (auto& [argv0, name] : table) EXPECT_EQ(CSbMixer::ProgramName(argv0), name) << argv0;

    // No argv[0] at all (argc 0).
    CSimulatedCard card = ProCard();
    std::ostringstream out;
    CountingKeyboard keyboard;
    // Run is called directly to pass an empty argument list. The banner is therefore part of the
    // text compared here, while RunMixer reports it apart from `out`.
    CSbMixer(card, out, keyboard).Run({}, kBlaster);
    EXPECT_EQ(out.str(), kBanner + kProHelp);
}

TEST(SbmixerProgram, HelpSwitches) {
    // The slash is optional, case does not matter and the first letter decides, so even "HX" asks
    // for help. Help ends the run: the /M:5 behind it must not reach the mixer.
    for (std::string arg : {"/H", "/h", "/?", "?", "help", "HX", "/HELP"}) {
        CSimulatedCard card = Sb16Card();
        MixerRun run = RunMixer(card, {arg, "/M:5"});
        EXPECT_EQ(run.out, kSb16Help) << arg;
        EXPECT_EQ(run.keys, 1) << arg;
        EXPECT_TRUE(card.MixerWrites().empty()) << arg;
    }
    CSimulatedCard card = ProCard();
    // Switches are carried out from left to right, so a volume set before /H takes effect and is
    // reported before the help.
    MixerRun run = RunMixer(card, {"/M:5", "/H"});
    EXPECT_EQ(run.out, "Master volume::   Left:   5   Right:   5\n" + kProHelp);
    EXPECT_EQ(run.keys, 0);
}

TEST(SbmixerProgram, ListPassComesFirst) {
    CSimulatedCard card = Sb16Card();
    MixerRun run = RunMixer(card, {"/m:10", "/l"});
    // The listing shows 192, the level the card already had, and not the 10 asked for by the
    // switch before it. /l is looked for in a pass of its own over the arguments, and when found
    // it ends the run without setting anything.
    EXPECT_TRUE(run.out.starts_with("Current volume settings:\n\nMaster volume::\t\tLeft: 192"));
    EXPECT_TRUE(card.MixerWrites().empty());
}

TEST(SbmixerList, ProSettings) {
    CSimulatedCard card = ProCard();
    // A stereo register packs both sides into one byte, left in the high half: 0xF3 in 0x22 lists
    // as 15 and 3. The mic has one level from 0 to 7, so the high half of 0xF7 in 0x0A must not
    // show.
    for (auto [reg, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x22, 0xF3},
                                                                                {0x04, 0x77},
                                                                                {0x26, 0x12},
                                                                                {0x28, 0x0F},
                                                                                {0x2E, 0xA5},
                                                                                {0x0A, 0xF7},
                                                                                {0x0C, 0x26},
                                                                                {0x0E, 0x00}})
        card.SetRegister(reg, value);
    EXPECT_EQ(RunMixer(card, {"/L"}).out,
              "Current volume settings:\n\n"
              "Master volume::\t\tLeft: 15\tRight:  3\n"
              "Voice volume::\t\tLeft:  7\tRight:  7\n"
              "MIDI volume::\t\tLeft:  1\tRight:  2\n"
              "CD volume::\t\tLeft:  0\tRight: 15\n"
              "Line-In volume::\tLeft: 10\tRight:  5\n"
              "Mic volume::\t\t       7\n"
              "\nInput Source: LINE\n"
              "3.2kHz low-pass filter\n"
              "Input filter:\tOFF\n"
              "Output filter:\tON\n");
}

TEST(SbmixerList, ProRecordingControlBits) {
    // In the first byte the bits 0x06 choose the source: 0x02 is CD, 0x06 is LINE, and both 0x00
    // and 0x04 read as MIC. Bit 0x08 selects the 8.8kHz filter, and 0x20 set means input filter
    // off. In the second byte bit 0x20 alone turns the output filter off: 0xDF has all the others
    // set and still lists ON.
    const std::vector<std::tuple<std::uint8_t, std::uint8_t, std::string>> table = {
        {0x00, 0x00, "MIC\n3.2kHz low-pass filter\nInput filter:\tON\nOutput filter:\tON\n"},
        {0x02, 0x20, "CD\n3.2kHz low-pass filter\nInput filter:\tON\nOutput filter:\tOFF\n"},
        {0x04, 0x00, "MIC\n3.2kHz low-pass filter\nInput filter:\tON\nOutput filter:\tON\n"},
        {0xFF, 0xDF, "LINE\n8.8kHz low-pass filter\nInput filter:\tOFF\nOutput filter:\tON\n"},
        {0x08, 0xFF, "MIC\n8.8kHz low-pass filter\nInput filter:\tON\nOutput filter:\tOFF\n"},
    };
    for (auto& [record, output, tail] : table) {
        CSimulatedCard card = ProCard();
        card.SetRegister(0x0C, record);
        card.SetRegister(0x0E, output);
        std::string out = RunMixer(card, {"/L"}).out;
        std::size_t at = out.find("\nInput Source: ");
        // Has to stop the test here: with npos the sum below would wrap round to 14 and compare an
        // unrelated part of the text.
        ASSERT_NE(at, std::string::npos);
        // 15 is the length of the searched label, its leading newline included, so the comparison
        // starts at the source name.
        EXPECT_EQ(out.substr(at + 15), tail) << int(record);
    }
}

TEST(SbmixerList, ProSourceLineThenListing) {
    CSimulatedCard card = ProCard();
    card.SetRegister(0x0C, 0x20);
    EXPECT_EQ(RunMixer(card, {"/ADCS:LINE"}).out, "Recording source set to LINE.\n");
    // Setting the source changes its own bits and keeps the rest: 0x20 for the input filter was
    // there before, LINE adds 0x06, together 0x26. The second run uses the same card object and so
    // lists what the first one wrote.
    EXPECT_EQ(card.Register(0x0C), 0x26);
    std::string out = RunMixer(card, {"/L"}).out;
    EXPECT_NE(out.find("\nInput Source: LINE\n3.2kHz low-pass filter\nInput filter:\tOFF\n"),
              std::string::npos)
        << out;
}

TEST(SbmixerList, Sb16Settings) {
    CSimulatedCard card = Sb16Card();
    // Volumes are listed as the raw byte. In the switch registers each source has a bit: 0x5B in
    // 0x3C has 0x10, 0x08, 0x02 and 0x01 set for LINEL, LINER, CDR and MIC, and its bit 0x40 names
    // nothing. A gain is a power of two taken from the top two bits: 0x80 is 2, so X 4, and 0x3F
    // is 0, so X 1. A 1 in 0x43 means that gain control is off.
    for (auto [reg, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x30, 200},
                                                                                {0x31, 3},
                                                                                {0x3A, 17},
                                                                                {0x3B, 0xC0},
                                                                                {0x3C, 0x5B},
                                                                                {0x3D, 0x65},
                                                                                {0x3E, 0x00},
                                                                                {0x3F, 0x80},
                                                                                {0x40, 0xC0},
                                                                                {0x41, 0x40},
                                                                                {0x42, 0x3F},
                                                                                {0x44, 5},
                                                                                {0x43, 1}})
        card.SetRegister(reg, value);
    // Settings not loaded above, such as voice, CD and right treble, appear with the values the
    // simulated card starts with: 192, 0 and 128.
    EXPECT_EQ(RunMixer(card, {"/L"}).out,
              "Current volume settings:\n\n"
              "Master volume::\t\tLeft: 200\tRight:   3\n"
              "Voice volume::\t\tLeft: 192\tRight: 192\n"
              "MIDI volume::\t\tLeft: 192\tRight: 192\n"
              "CD volume::\t\tLeft:   0\tRight:   0\n"
              "Line-In volume::\tLeft:   0\tRight:   0\n"
              "Mic volume::\t\tLeft:  17\n"
              "PC Speaker volume::\tLeft: 192\n"
              "\nOutput Mixer Switches::\t\tLINEL  LINER  CDR  MIC  "
              "\nLeft Input Mixer Switches::\tMIDIL  MIDIR  CDL  MIC  "
              "\nRight Input Mixer Switches::\t"
              "\n\nInput Gain::\t\tLeft X 4\tRight X 8\n"
              "Output Gain::\t\tLeft X 2\tRight X 1\n"
              "Treble level::\t\tLeft: 5\tRight: 128\n"
              "Bass level::\t\tLeft: 128\tRight: 128\n"
              "\nAutomatic Gain Control::\tOFF\n");
    // Listing must only read. The values loaded through SetRegister do not count as mixer writes,
    // so a single entry here would come from the program.
    EXPECT_TRUE(card.MixerWrites().empty());
}

}  // namespace
}  // namespace hvn::test
