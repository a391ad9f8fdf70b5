// The simulated card: the DSP handshake with its timing, the mixer, and the state file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "sbmixer/SbMixerMain.h"
#include "tests/sbmixer/TestSupport.h"

namespace hvn::test {
namespace {

// Default-constructed cards answer at this base, and the tests address the card by offset from it:
// +4 and +5 are the mixer's index and data ports, +6 is reset, +0xA is DSP data, +0xC takes
// commands and +0xE is the read status.
constexpr std::uint16_t kBase = 0x220;

// Resets the DSP the way the hardware asks (or not), then polls for 0xAA.
bool ResetAndPoll(CSimulatedCard& card, std::uint32_t pulse, std::uint32_t settle) {
    // A reset is a 1 and then a 0 on the reset port. The two waits are parameters so that a test
    // can make either one too short while the other stays long enough.
    card.Out(kBase + 6, 1);
    card.Wait(pulse);
    card.Out(kBase + 6, 0);
    card.Wait(settle);
    // Bit 7 of the status port guards the read: the data port is touched only once a byte is
    // reported ready. The loop itself calls no Wait, so settle has to cover the DSP's answer time.
    for (int i = 0; i < 100; ++i)
        if ((card.In(kBase + 0xE) & 0x80) && card.In(kBase + 0xA) == 0xAA) return true;
    return false;
}

// All four resets run on one card, so the two failed ones must leave it able to accept a later,
// correct reset. Each failing call spoils one of the two waits and keeps the other at a value that
// works.
TEST(SbmixerSimulatedCard, DspResetNeedsItsTimes) {
    CSimulatedCard card;
    EXPECT_FALSE(ResetAndPoll(card, 0, 478)) << "a reset pulse of no length";
    EXPECT_FALSE(ResetAndPoll(card, 15, 0)) << "read before the DSP had time to answer";
    EXPECT_TRUE(ResetAndPoll(card, 15, 478));
    // A DSP that is already awake accepts another reset, and these shorter times are still enough.
    EXPECT_TRUE(ResetAndPoll(card, 4, 120));
}

TEST(SbmixerSimulatedCard, VersionReplyAfterItsDelay) {
    CSimulatedCard card(3, 2);
    ASSERT_TRUE(ResetAndPoll(card, 15, 478));
    // 0xE1 asks the DSP for its version. The reply is two bytes, major then minor, read one after
    // the other from the same data port.
    card.Out(kBase + 0xC, 0xE1);
    EXPECT_EQ(card.In(kBase + 0xA), 0xFF) << "nothing is ready at once";
    card.Wait(85);
    EXPECT_EQ(card.In(kBase + 0xA), 3);
    EXPECT_EQ(card.In(kBase + 0xA), 0xFF) << "the minor byte follows 50 us later";
    // The minor byte has its own delay, counted after the major one, so one long wait at the start
    // is not what the test relies on.
    card.Wait(85);
    EXPECT_EQ(card.In(kBase + 0xA), 2);
    EXPECT_EQ(card.In(kBase + 0xE) & 0x80, 0);

    // The second card is used without any reset; even a wait of 1000, far above the 85 that was
    // enough before, makes no byte ready.
    CSimulatedCard asleep;
    asleep.Out(kBase + 0xC, 0xE1);  // no reset first: the DSP ignores commands
    asleep.Wait(1000);
    EXPECT_EQ(asleep.In(kBase + 0xE) & 0x80, 0);
}

TEST(SbmixerSimulatedCard, PortsOutsideTheCardFloat) {
    CSimulatedCard card;
    // The card covers 16 ports from its base. 0x234 here and 0x214 on the next line end in 4 just
    // like the mixer index port 0x224, so decoding by the low four bits alone would wrongly accept
    // both.
    card.Out(kBase + 0x10 + 4, 0x30);  // one past the card
    card.Out(kBase - 12, 0x30);
    EXPECT_EQ(card.In(kBase + 0x10 + 5), 0xFF);
    // Port 0 lies below the base, where port minus base is negative or, if unsigned, wraps to a
    // large number.
    EXPECT_EQ(card.In(0), 0xFF);
    EXPECT_TRUE(card.MixerWrites().empty());
}

TEST(SbmixerSimulatedCard, MixerRegistersAndReset) {
    CSimulatedCard card;
    card.Out(kBase + 4, 0x30);
    card.Out(kBase + 5, 0x12);
    EXPECT_EQ(card.Register(0x30), 0x12);
    // The index port still holds 0x30 from the write above, so the data port reads that register
    // back without selecting it again.
    EXPECT_EQ(card.In(kBase + 5), 0x12);
    // Register 0 is the mixer's reset: a write to it puts 0x30 back from 0x12 to its default 0xC0.
    card.Out(kBase + 4, 0x00);
    card.Out(kBase + 5, 0x01);
    EXPECT_EQ(card.Register(0x30), 0xC0);

    // A DSP 2.01 card has no mixer, so the write is lost and the data port reads 0xFF like an
    // unconnected port.
    CSimulatedCard noMixer(2, 1);
    noMixer.Out(kBase + 4, 0x30);
    noMixer.Out(kBase + 5, 0x12);
    EXPECT_EQ(noMixer.In(kBase + 5), 0xFF);
    EXPECT_EQ(noMixer.Kind(), CSimulatedCard::MixerKind::None);
}

TEST(SbmixerSimulatedCard, DspVersionText) {
    // Both parts are whole numbers from 0 to 255 with exactly one dot between them. The minor part
    // is not a decimal fraction, so "4.5" and "4.05" both give minor 5.
    const std::vector<std::tuple<std::string, bool, int, int>> table = {
        {"3.01", true, 3, 1},
        {"4.05", true, 4, 5},
        {"4.5", true, 4, 5},
        {"2.01", true, 2, 1},
        {"255.255", true, 255, 255},
        {"4", false, 0, 0},
        {"4.256", false, 0, 0},
        {"x.05", false, 0, 0},
        {"4.05.1", false, 0, 0},
        {"", false, 0, 0},
        {".", false, 0, 0},
        {"-4.05", false, 0, 0},
        {std::string(5000, '4') + ".05", false, 0, 0},
    };
    for (auto& [text, ok, major, minor] : table) {
        std::uint8_t ma = 0, mi = 0;
        EXPECT_EQ(CSimulatedCard::ParseDspVersion(text, ma, mi), ok) << text.substr(0, 10);
        // The two outputs are compared only after success; the test sets no rule for what they
        // hold when parsing fails.
        if (ok) {
            EXPECT_EQ(std::pair(int(ma), int(mi)), std::pair(major, minor)) << text;
        }
    }
}

TEST(SbmixerStateFile, RoundTrip) {
    CSimulatedCard card(3, 1, 0x240);
    // Since 7 is odd, reg * 7 modulo 256 differs for all 256 registers, so a swapped or shifted
    // row cannot go unnoticed. Register 0x25, for example, gets 259 - 256 = 3.
    for (int reg = 0; reg < 256; ++reg) card.SetRegister(std::uint8_t(reg), std::uint8_t(reg * 7));
    std::string reason;
    std::optional<CSimulatedCard> back = CSimulatedCard::Parse(card.Serialize(), reason);
    ASSERT_TRUE(back) << reason;
    EXPECT_EQ(back->DspMajor(), 3);
    EXPECT_EQ(back->DspMinor(), 1);
    EXPECT_EQ(back->Base(), 0x240);
    for (int reg = 0; reg < 256; ++reg)
        EXPECT_EQ(back->Register(std::uint8_t(reg)), std::uint8_t(reg * 7)) << reg;
    EXPECT_TRUE(
        card.Serialize().starts_with("HALVERN SBMIXER SIMULATED CARD 1\ndsp 3.01\nport 240\n"));
}

TEST(SbmixerStateFile, DamagedTextIsRefused) {
    const std::string good = CSimulatedCard().Serialize();
    // Changes the first match only. The searched text must occur in the serialized default card,
    // because replace throws when find returns npos; a change to the file format therefore means
    // updating this table too.
    auto replaced = [&](std::string from, std::string to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The rows cover a wrong header, cut files, bad fields, row labels out of sequence, rows with
    // too many or too short values, and trailing text. "port 12345" is hexadecimal, 74565, and
    // does not fit 16 bits.
    const std::vector<std::string> table = {
        "x",
        "HALVERN SBMIXER SIMULATED CARD 2\n",
        good.substr(0, good.size() / 2),
        good.substr(0, good.find("mixer")),
        replaced("dsp 4.05", "dsp four"),
        replaced("port 220", "port 12345"),
        replaced("port 220", "port"),
        replaced("mixer", "mixers"),
        replaced("30: C0", "30: G0"),
        replaced("30: C0", "31: C0"),
        replaced("30: C0", "30: C0 C0"),
        replaced("F0: 00", "F0: 0"),
        good + "extra\n",
        std::string(3000, '\0'),
    };
    for (const std::string& text : table) {
        std::string reason;
        EXPECT_FALSE(CSimulatedCard::Parse(text, reason)) << text.substr(0, 40);
        EXPECT_FALSE(reason.empty());
    }
    std::string reason;
    // Only the first line end becomes CR LF, so a file with mixed line ends has to load as well.
    EXPECT_TRUE(CSimulatedCard::Parse(replaced("\n", "\r\n"), reason)) << reason;
}

TEST(SbmixerStateFile, EveryPrefixAndRandomDamage) {
    const std::string good = CSimulatedCard().Serialize();
    std::string reason;
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::optional<CSimulatedCard> card = CSimulatedCard::Parse(good.substr(0, n), reason);
        // Only a cut inside the final row's line end can still be a whole file.
        if (card) {
            // As n stays below the full size, this allows one length only: the whole text without
            // its last character.
            EXPECT_GE(n, good.size() - 1);
        }
    }
    // The fixed seed gives the same 500 damaged texts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::string text = good;
        for (int k = 0; k < 3; ++k) text[random() % text.size()] = char(random() % 256);
        CSimulatedCard::Parse(text, reason);  // must not crash; either outcome is fine
    }
}

class SbmixerStateFileOnDisk : public testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = m_dir.File(name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed out. Binary mode keeps line ends as they are.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A missing file and an empty one both come back as an empty string.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    TempDir m_dir;
};

TEST_F(SbmixerStateFileOnDisk, LoadResults) {
    std::optional<CSimulatedCard> card;
    std::string reason;
    EXPECT_EQ(LoadSimulatedCard(m_dir.File("missing"), "3.01", card, reason),
              SimFileResult::Created);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->DspMajor(), 3);
    EXPECT_EQ(card->Register(0x22), 0x99);

    // An empty file counts as a new one, not as a damaged one.
    EXPECT_EQ(LoadSimulatedCard(Write("empty", ""), "4.05", card, reason), SimFileResult::Created);
    EXPECT_EQ(LoadSimulatedCard(m_dir.File("missing"), "4", card, reason),
              SimFileResult::BadDspVersion);
    // The card left by the earlier successful load must be cleared when a load fails.
    EXPECT_FALSE(card);
    EXPECT_EQ(LoadSimulatedCard(Write("short", "HALVERN SBMIXER SIMULATED CARD 1\ndsp 4.05\n"),
                                "4.05", card, reason),
              SimFileResult::Damaged);
    // The reason has to name the file, which is called "short".
    EXPECT_NE(reason.find("short"), std::string::npos) << reason;
    EXPECT_EQ(LoadSimulatedCard(Write("huge", std::string(kMaxSimFileBytes + 1, 'x')), "4.05", card,
                                reason),
              SimFileResult::Damaged);
    // A folder's path exists but cannot be read as a file, which is reported apart from a missing
    // file.
    EXPECT_EQ(LoadSimulatedCard(m_dir.Path().string(), "4.05", card, reason),
              SimFileResult::Unreadable);

    CSimulatedCard saved(3, 2);
    saved.SetRegister(0x22, 0xF3);
    ASSERT_TRUE(SaveSimulatedCard(m_dir.File("card"), saved, reason)) << reason;
    EXPECT_EQ(LoadSimulatedCard(m_dir.File("card"), "4.05", card, reason), SimFileResult::Loaded);
    EXPECT_EQ(card->DspMinor(), 2) << "the DSP version of an existing file stays";
    EXPECT_EQ(card->Register(0x22), 0xF3);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("card.tmp")));
    // Saving does not create missing parent folders; it reports failure.
    EXPECT_FALSE(SaveSimulatedCard(m_dir.File("no/such/folder"), saved, reason));
}

// The program as main() runs it: the card lives in the file between runs.
TEST_F(SbmixerStateFileOnDisk, SettingsLastFromRunToRun) {
    SbMixerEnvironment env{kBlaster, m_dir.File("card"), "3.01"};
    // Each call is one whole program run with its own streams and keyboard. The lambda holds env
    // by reference, so the later changes to env.dsp and env.sim reach the next run. The exit code
    // is 0 even for the runs below that report an error.
    auto run = [&](std::vector<std::string> args, std::string* err = nullptr) {
        args.insert(args.begin(), "sbmixer");
        std::ostringstream out, errors;
        CountingKeyboard keyboard;
        EXPECT_EQ(SbMixerMain(args, env, out, errors, keyboard), 0);
        if (err) *err = errors.str();
        return out.str();
    };
    EXPECT_EQ(run({"/M:20,3"}), kBanner + "Master volume::   Left:  15   Right:   3\n");
    env.dsp = "4.05";  // only for a new file
    EXPECT_NE(run({"/L"}).find("Master volume::\t\tLeft: 15\tRight:  3\n"), std::string::npos);
    EXPECT_EQ(run({"/ADCS:LINE"}), kBanner + "Recording source set to LINE.\n");
    EXPECT_NE(run({"/L"}).find("\nInput Source: LINE\n"), std::string::npos);

    const std::string before = Read(env.sim.value());
    Write("card", before.substr(0, before.size() / 3));
    std::string err;
    EXPECT_EQ(run({"/M:1"}, &err), "");
    EXPECT_NE(err.find("is damaged"), std::string::npos) << err;
    // A damaged file must not be overwritten with a new card, or the user's settings would be
    // lost.
    EXPECT_EQ(Read(env.sim.value()), before.substr(0, before.size() / 3)) << "left as it was";

    env.sim = m_dir.File("other");
    env.dsp = "four";
    EXPECT_EQ(run({"/M:1"}, &err), "");
    EXPECT_NE(err.find("SBMIXER_DSP"), std::string::npos) << err;
    // A bad version text stops the run before any file is made.
    EXPECT_FALSE(std::filesystem::exists(env.sim.value()));
}

}  // namespace
}  // namespace hvn::test
