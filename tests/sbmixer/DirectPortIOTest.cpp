// Real ports: what happens without them. No test here touches a real port.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "sbmixer/DirectPortIO.h"
#include "tests/sbmixer/TestSupport.h"

namespace hvn::test {
namespace {

// A global, because the refusing function is passed as a plain function and can carry no state.
// Each use resets it first.
int g_permissionCalls = 0;

int RefusePermission(unsigned long, unsigned long, int) {
    ++g_permissionCalls;
    // The program words its explanation from errno: EPERM becomes "Operation not permitted".
    errno = EPERM;
    return -1;
}

TEST(SbmixerDirectPorts, NoPermissionIsExplained) {
    g_permissionCalls = 0;
    CDirectPortIO ports(RefusePermission);
    MixerRun run = RunMixer(ports, {"/M:5"});
    EXPECT_TRUE(run.banner);
    EXPECT_EQ(run.out,
              "sbmixer: no access to the sound card's I/O ports 0x220-0x22F (ioperm: Operation "
              "not permitted).\nRun it as root or with the CAP_SYS_RAWIO capability, or set "
              "SBMIXER_SIM to the name of a file to use a simulated card.\n");
    EXPECT_EQ(g_permissionCalls, 1);
}

TEST(SbmixerDirectPorts, BaseNoSoundBlasterUsesIsLeftAlone) {
    // An empty variable and A0 both mean port 0, and the others are no base address of such a
    // card. The blank after each address is needed, since an address without it is a syntax error.
    for (std::string blaster : {"", "A0 ", "A20F ", "A290 ", "AFFFF "}) {
        g_permissionCalls = 0;
        CDirectPortIO ports(RefusePermission);
        MixerRun run = RunMixer(ports, {}, blaster);
        EXPECT_EQ(run.out,
                  "Error detecting sound card.  Verify the I/O address setting in the\n"
                  "BLASTER environment statement.")
            << blaster;
        EXPECT_EQ(g_permissionCalls, 0) << blaster;
        EXPECT_FALSE(ports.Granted());
        // Without a grant a read gives 0xFF and touches no port.
        EXPECT_EQ(ports.In(0x06), 0xFF);
    }
}

TEST(SbmixerDirectPorts, TimerTicksAsTime) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(TimerTicksToDuration(0), nanoseconds(0));
    EXPECT_EQ(TimerTicksToDuration(15), nanoseconds(12572));    // 12.57 us, rounded up
    EXPECT_EQ(TimerTicksToDuration(478), nanoseconds(400610));  // 400.6 us
    EXPECT_EQ(TimerTicksToDuration(1193182), nanoseconds(1000000000));
    // The largest count is nearly an hour, far beyond 32 bits of nanoseconds.
    EXPECT_EQ(TimerTicksToDuration(0xFFFFFFFF), nanoseconds(3599591089206));
}

TEST(SbmixerDirectPorts, WaitLastsAtLeastItsTicks) {
    for (std::uint32_t ticks : {15u, 478u, 1193u}) {
        auto start = std::chrono::steady_clock::now();
        WaitTimerTicks(ticks);
        // Only the lower bound is checked, as the scheduler may stretch a wait.
        EXPECT_GE(std::chrono::steady_clock::now() - start, TimerTicksToDuration(ticks)) << ticks;
    }
}

}  // namespace
}  // namespace hvn::test
