#pragma once
// The rig of a test that drops voice datagrams between two real telephones: the programs a
// desktop call needs, a network namespace of its own for the nftables rules, the spoken phrases
// and a display. `Base` is the test's gtest base (parameterized or not), `kScreen` its display's
// screen.
#include "tests/audio/DesktopVoice.h"

#include <gtest/gtest.h>

namespace hvn::test::desktop {

template <class Base, int kScreen>
class PhraseLossTest : public Base {
  protected:
    void SetUp() override {
        if (!HaveDesktopTools()) GTEST_SKIP() << kDesktopToolsNeeded;
        if (!OwnNetwork()) GTEST_SKIP() << "a network namespace of our own (root, ip, nft)";
        voices = MakePhrases(tmp.path());
        ASSERT_TRUE(voices.ok()) << "espeak-ng spoke";
        ASSERT_TRUE(display.Start());
    }
    QTemporaryDir tmp;
    Voices voices;
    Display display{60 + ::getpid() % 400, kScreen};
};

}  // namespace hvn::test::desktop
