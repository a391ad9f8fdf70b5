#include <gtest/gtest.h>
#include <unistd.h>

#include "sbmixer/Keyboard.h"

namespace hvn::test {
namespace {

// Standard input that is not a terminal: the wait takes exactly one byte, and ends at end of
// input.
TEST(SbmixerKeyboard, OneByteOfStandardInput) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(write(pipeFds[1], "xy", 2), 2);
    close(pipeFds[1]);
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);

    CConsoleKeyboard keyboard;
    keyboard.WaitKey();
    char rest[4] = {};
    EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest), 1);
    EXPECT_EQ(rest[0], 'y');
    keyboard.WaitKey();  // at end of input: returns

    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
}

}  // namespace
}  // namespace hvn::test
