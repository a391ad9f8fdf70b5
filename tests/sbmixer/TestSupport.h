/*
 * Runs the mixer in-process for tests: RunMixer gives a CSbMixer the card, a string stream and a
 * key counter, then returns what they collected as a MixerRun. ProCard and Sb16Card build
 * simulated cards to pass in. TempDir stands apart and gives a test its own directory.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sbmixer/Keyboard.h"
#include "sbmixer/SbMixer.h"
#include "sbmixer/SimulatedCard.h"

namespace hvn::test {

inline const std::string kBanner =
    "\nDOS level Driver-Independent Mixer for SBPro, SB16, and AWE32\n"
    "Halvern sound card mixer utility for Linux.  Version 1.1\n\n";
inline const std::string kBlaster = "A220 I5 D1 H5 T6";

class CountingKeyboard : public CKeyboard {
  public:
    // Returns at once, so a pause for a key can't block the test.
    void WaitKey() override { ++presses; }
    int presses = 0;
};

struct MixerRun {
    std::string out;  // everything after the banner
    bool banner = false;
    int cardType = 0;
    int keys = 0;
};

// One in-process run of the program over `card`, as "sbmixer ARGS..." with BLASTER=`blaster`.
inline MixerRun RunMixer(CPortIO& card, const std::vector<std::string>& args,
                         std::string_view blaster = kBlaster) {
    std::vector<std::string> argv = {"/usr/local/bin/sbmixer"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out;
    CountingKeyboard keyboard;
    CSbMixer mixer(card, out, keyboard);
    // ASSERT_EQ would not compile here, since it returns no value; after a failure the output is
    // still collected.
    EXPECT_EQ(mixer.Run(argv, blaster), 0);
    MixerRun run;
    run.out = out.str();
    run.banner = run.out.starts_with(kBanner);
    // Without the exact banner in front, out keeps the whole text.
    if (run.banner) run.out.erase(0, kBanner.size());
    run.cardType = mixer.Type();
    run.keys = keyboard.presses;
    return run;
}

inline CSimulatedCard ProCard() {
    return CSimulatedCard(3, 2);
}
inline CSimulatedCard Sb16Card() {
    return CSimulatedCard(4, 5);
}

// A fresh folder for files, also made the Halvern home while the test runs.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sbmixer-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
        if (mkdtemp(pattern.data())) m_path = pattern;
        setenv("HVN_HOME", m_path.c_str(), 1);
    }
    ~TempDir() {
        // With an error_code, remove_all reports filesystem errors there instead of throwing from
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

}  // namespace hvn::test
