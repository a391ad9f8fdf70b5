#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sbmixer/PortIO.h"

namespace hvn {

// Real Sound Blaster ports on x86 Linux through ioperm/inb/outb; needs root or CAP_SYS_RAWIO.
// Only a base address a Sound Blaster can be set to (0x210 to 0x280) is ever opened: any other
// base (BLASTER unset gives 0, where the DMA controller lives) is left alone and reads as an
// empty bus, so detection reports that no card answers there.
class CDirectPortIO : public CPortIO {
  public:
    using PermissionFn = int (*)(unsigned long from, unsigned long count, int turnOn);

    static constexpr std::uint16_t kLowestBase = 0x210;
    static constexpr std::uint16_t kHighestBase = 0x280;

    // `permission` stands in for ioperm in tests; nullptr uses the system's.
    explicit CDirectPortIO(PermissionFn permission = nullptr);
    ~CDirectPortIO() override;

    bool Claim(std::uint16_t base, std::string& error) override;
    std::uint8_t In(std::uint16_t port) override;
    void Out(std::uint16_t port, std::uint8_t value) override;
    void Wait(std::uint32_t ticks) override;

    bool Granted() const { return m_granted; }

  private:
    bool Mine(std::uint16_t port) const {
        return m_granted && port >= m_base && port - m_base < sb::kPortCount;
    }

    PermissionFn m_permission;
    std::uint16_t m_base = 0;
    bool m_granted = false;
};

// The time `ticks` periods of the interval timer's clock take, rounded up.
std::chrono::nanoseconds TimerTicksToDuration(std::uint32_t ticks);
// Waits at least that long on the monotonic clock (sleeping for long waits, spinning the rest).
void WaitTimerTicks(std::uint32_t ticks);

}  // namespace hvn
