#pragma once
// What the tests of calls between two real telephones on the private sound server share: the
// settings of the case as the test's parameter, the words each side says, and a display of its
// own; skipped where the desktop's tools are missing.
#include "tests/audio/DesktopVoice.h"

#include <gtest/gtest.h>

namespace hvn::test::desktop {

class DesktopCallTest : public ::testing::TestWithParam<Settings> {
  protected:
    // `displayStep` keeps this test's display numbers apart from other tests' running meanwhile;
    // `available` tells whether the sound server the test needs is there (`needed` says what).
    explicit DesktopCallTest(int displayStep, bool (*available)() = HaveDesktopTools,
                             const char* needed = kDesktopToolsNeeded)
        : display(60 + ::getpid() % 400, displayStep), available_(available), needed_(needed) {}
    void SetUp() override {
        if (!available_()) GTEST_SKIP() << needed_;
        voices = MakeVoices(tmp.path());
        ASSERT_TRUE(voices.ok()) << "espeak-ng spoke";
        ASSERT_TRUE(display.Start());
    }
    QTemporaryDir tmp;
    Voices voices;
    Display display;

  private:
    bool (*available_)();
    const char* needed_;
};

}  // namespace hvn::test::desktop
