/*
 * Reaches a real card's sixteen ports and provides the timer waits. Claim has to come first: it
 * obtains the port permission and records it in m_granted, which In and Out test through Mine
 * before they touch the hardware. Without a grant, or outside the claimed range, reads give 0xFF
 * and writes are dropped. The destructor gives a granted range back.
 */
#include "sbmixer/DirectPortIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HVN_HAVE_PORT_IO 1
#else
#define HVN_HAVE_PORT_IO 0
#endif

namespace hvn {

namespace {

#if HVN_HAVE_PORT_IO
int SystemPermission(unsigned long from, unsigned long count, int turnOn) {
    return ioperm(from, count, turnOn);
}
#endif

std::string PortRange(std::uint16_t base) {
    char text[32];
    // The last port is included: base 0x220 gives "0x220-0x22F".
    std::snprintf(text, sizeof text, "0x%X-0x%X", base, base + sb::kPortCount - 1);
    return text;
}

}  // namespace

CDirectPortIO::CDirectPortIO(PermissionFn permission) : m_permission(permission) {
#if HVN_HAVE_PORT_IO
    if (!m_permission) m_permission = SystemPermission;
#endif
}

CDirectPortIO::~CDirectPortIO() {
    if (m_granted && m_permission) m_permission(m_base, sb::kPortCount, 0);
}

bool CDirectPortIO::Claim(std::uint16_t base, std::string& error) {
    m_base = base;
    // Cleared before the checks, so a refused or skipped claim leaves Mine answering false.
    m_granted = false;
    if (base < kLowestBase || base > kHighestBase) return true;  // nothing of ours there
    if (!m_permission) {
        error =
            "sbmixer: this machine has no x86 I/O ports to reach a Sound Blaster through.\n"
            "Set SBMIXER_SIM to the name of a file to use a simulated card.\n";
        return false;
    }
    if (m_permission(base, sb::kPortCount, 1) != 0) {
        // Saved at once, since building the message below may change errno.
        int code = errno;
        error = "sbmixer: no access to the sound card's I/O ports " + PortRange(base) +
                " (ioperm: " + std::strerror(code) +
                ").\n"
                "Run it as root or with the CAP_SYS_RAWIO capability, or set SBMIXER_SIM to the "
                "name of a file to use a simulated card.\n";
        return false;
    }
    m_granted = true;
    return true;
}

std::uint8_t CDirectPortIO::In(std::uint16_t port) {
#if HVN_HAVE_PORT_IO
    if (Mine(port)) return inb(port);
#endif
    return 0xFF;
}

void CDirectPortIO::Out(std::uint16_t port, std::uint8_t value) {
#if HVN_HAVE_PORT_IO
    if (Mine(port)) outb(value, port);
#else
    (void)port;
    (void)value;
#endif
}

void CDirectPortIO::Wait(std::uint32_t ticks) {
    WaitTimerTicks(ticks);
}

std::chrono::nanoseconds TimerTicksToDuration(std::uint32_t ticks) {
    // 2^32 ticks * 1e9 stays below 2^63.
    std::uint64_t ns = (std::uint64_t{ticks} * 1000000000u + sb::kTimerHz - 1) / sb::kTimerHz;
    return std::chrono::nanoseconds(ns);
}

void WaitTimerTicks(std::uint32_t ticks) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed before sleeping, so time overslept counts towards the wait. 65536 ticks,
    // about 54.9 ms, sleep for some 52.9 ms and spin for the rest.
    const auto end = Clock::now() + TimerTicksToDuration(ticks);
    // Sleeping may overshoot by tens of microseconds; only sleep when that cannot matter.
    constexpr auto kSpinWindow = std::chrono::milliseconds(2);
    auto left = end - Clock::now();
    if (left > kSpinWindow) std::this_thread::sleep_for(left - kSpinWindow);
    while (Clock::now() < end) {
    }
}

}  // namespace hvn
