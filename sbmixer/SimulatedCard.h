#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sbmixer/PortIO.h"

namespace hvn {

// A Sound Blaster kept in memory: the DSP's reset handshake and version reply, and the mixer
// register file of a Sound Blaster Pro (DSP 3.xx) or Sound Blaster 16 (DSP 4.xx and later).
// Cards with DSP 1.xx and 2.xx have no mixer. Time passes only through Wait(), so the card also
// checks that its driver waits where the hardware needs it to:
//   - the reset line must stay high for at least 3 us, and 0xAA is ready 100 us after it drops;
//   - each version byte becomes readable 50 us after the previous one (or the command).
// Reading the data port before a byte is ready returns 0xFF, as an idle ISA bus does.
class CSimulatedCard : public CPortIO {
  public:
    enum class MixerKind { None, Pro, Sb16 };

    struct MixerWrite {
        std::uint8_t reg;
        std::uint8_t value;
        bool operator==(const MixerWrite&) const = default;
    };

    static constexpr std::uint16_t kDefaultBase = 0x220;
    static constexpr std::uint32_t kResetPulseTicks = 4;    // 3 us
    static constexpr std::uint32_t kResetReplyTicks = 120;  // 100 us
    static constexpr std::uint32_t kByteReplyTicks = 60;    // 50 us

    explicit CSimulatedCard(std::uint8_t dspMajor = 4, std::uint8_t dspMinor = 5,
                            std::uint16_t base = kDefaultBase);

    bool Claim(std::uint16_t base, std::string& error) override;
    std::uint8_t In(std::uint16_t port) override;
    void Out(std::uint16_t port, std::uint8_t value) override;
    void Wait(std::uint32_t ticks) override;

    std::uint8_t DspMajor() const { return m_dspMajor; }
    std::uint8_t DspMinor() const { return m_dspMinor; }
    std::uint16_t Base() const { return m_base; }
    MixerKind Kind() const;

    std::uint8_t Register(std::uint8_t reg) const { return m_mixer[reg]; }
    void SetRegister(std::uint8_t reg, std::uint8_t value) { m_mixer[reg] = value; }
    // What the chip does when register 0 is written: every register to its power-on value.
    void ResetMixer();
    // Every write to the mixer data port since construction or ClearLog(), in order.
    const std::vector<MixerWrite>& MixerWrites() const { return m_writes; }
    void ClearLog() { m_writes.clear(); }
    std::uint64_t Now() const { return m_now; }

    // The state file: DSP version, base address and the 256 mixer registers, as text.
    std::string Serialize() const;
    // Parses Serialize()'s text; nullopt with a reason when the text is short or damaged.
    static std::optional<CSimulatedCard> Parse(std::string_view text, std::string& reason);

    // "3.01" -> 3, 1; "4.05" -> 4, 5. Each part 1-3 decimal digits, at most 255.
    static bool ParseDspVersion(std::string_view text, std::uint8_t& major, std::uint8_t& minor);

  private:
    struct PendingByte {
        std::uint8_t value;
        std::uint64_t readyAt;
    };

    bool Ready() const { return !m_replies.empty() && m_replies.front().readyAt <= m_now; }
    void Queue(std::uint8_t value);

    std::uint8_t m_dspMajor;
    std::uint8_t m_dspMinor;
    std::uint16_t m_base;
    std::array<std::uint8_t, 256> m_mixer{};
    std::uint8_t m_selected = 0;
    std::uint64_t m_now = 0;
    std::optional<std::uint64_t> m_resetHighSince;
    bool m_dspAwake = false;
    std::deque<PendingByte> m_replies;
    std::vector<MixerWrite> m_writes;
};

// The state file named by SBMIXER_SIM. A missing or empty file gives a new card with the DSP
// version `newDsp` (for example "4.05"). Files larger than kMaxSimFileBytes are refused.
constexpr std::size_t kMaxSimFileBytes = 64 * 1024;
enum class SimFileResult { Loaded, Created, BadDspVersion, Damaged, Unreadable };
SimFileResult LoadSimulatedCard(const std::string& path, std::string_view newDsp,
                                std::optional<CSimulatedCard>& card, std::string& reason);
// Writes through a temporary file and a rename, so a crash never leaves a short file behind.
bool SaveSimulatedCard(const std::string& path, const CSimulatedCard& card, std::string& reason);

}  // namespace hvn
