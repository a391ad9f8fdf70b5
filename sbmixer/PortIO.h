#pragma once

#include <cstdint>
#include <string>

namespace hvn {

// The hardware sbmixer talks to: the Sound Blaster's I/O ports and the PC's interval timer.
// Register numbers are offsets from the card's base address (the BLASTER "A" value).
namespace sb {
constexpr std::uint16_t kMixerAddress = 0x4;   // write: select a mixer register
constexpr std::uint16_t kMixerData = 0x5;      // read/write: the selected mixer register
constexpr std::uint16_t kDspReset = 0x6;       // write 1, wait, write 0
constexpr std::uint16_t kDspReadData = 0xA;    // read: next byte from the DSP
constexpr std::uint16_t kDspWrite = 0xC;       // write: DSP command or data
constexpr std::uint16_t kDspReadStatus = 0xE;  // read: bit 7 set = a byte is ready at kDspReadData
constexpr std::uint16_t kPortCount = 16;       // the card occupies base .. base + 15

constexpr std::uint8_t kDspReady = 0xAA;       // what the DSP says after a reset
constexpr std::uint8_t kDspGetVersion = 0xE1;  // replies major, then minor

constexpr std::uint32_t kTimerHz = 1193182;  // input clock of the interval timer's counters

// Sound Blaster Pro mixer registers.
constexpr std::uint8_t kMixReset = 0x00;
constexpr std::uint8_t kProVoice = 0x04;
constexpr std::uint8_t kProMic = 0x0A;
constexpr std::uint8_t kProRecord = 0x0C;  // bits 1-2 source, bit 3 filter frequency, bit 5 bypass
constexpr std::uint8_t kProOutput = 0x0E;  // bit 5 output filter bypass
constexpr std::uint8_t kProMaster = 0x22;
constexpr std::uint8_t kProMidi = 0x26;
constexpr std::uint8_t kProCd = 0x28;
constexpr std::uint8_t kProLine = 0x2E;

// Sound Blaster 16 mixer registers (left; right is the next register).
constexpr std::uint8_t k16Master = 0x30;
constexpr std::uint8_t k16Voice = 0x32;
constexpr std::uint8_t k16Midi = 0x34;
constexpr std::uint8_t k16Cd = 0x36;
constexpr std::uint8_t k16Line = 0x38;
constexpr std::uint8_t k16Mic = 0x3A;
constexpr std::uint8_t k16Speaker = 0x3B;     // bits 6-7
constexpr std::uint8_t k16OutputSw = 0x3C;    // output mixer switches
constexpr std::uint8_t k16InputLSw = 0x3D;    // left input mixer switches
constexpr std::uint8_t k16InputRSw = 0x3E;    // right input mixer switches
constexpr std::uint8_t k16InputGain = 0x3F;   // and 0x40; bits 6-7
constexpr std::uint8_t k16OutputGain = 0x41;  // and 0x42; bits 6-7
constexpr std::uint8_t k16Agc = 0x43;         // bit 0: 0 = on, 1 = off
constexpr std::uint8_t k16Treble = 0x44;
constexpr std::uint8_t k16Bass = 0x46;

// Mixer switch bits of 0x3C, 0x3D and 0x3E.
constexpr std::uint8_t kSwMidiL = 0x40;
constexpr std::uint8_t kSwMidiR = 0x20;
constexpr std::uint8_t kSwLineL = 0x10;
constexpr std::uint8_t kSwLineR = 0x08;
constexpr std::uint8_t kSwCdL = 0x04;
constexpr std::uint8_t kSwCdR = 0x02;
constexpr std::uint8_t kSwMic = 0x01;
}  // namespace sb

// Port input and output plus the interval-timer delay. One implementation drives a real ISA card
// (CDirectPortIO), another a card simulated in memory (CSimulatedCard).
class CPortIO {
  public:
    virtual ~CPortIO() = default;

    // Called once with the card's base address before any port is touched. Returns false with a
    // message for the user when the ports cannot be reached.
    virtual bool Claim(std::uint16_t base, std::string& error) = 0;

    virtual std::uint8_t In(std::uint16_t port) = 0;
    virtual void Out(std::uint16_t port, std::uint8_t value) = 0;

    // Waits at least `ticks` periods of the interval timer's 1.193182 MHz clock.
    virtual void Wait(std::uint32_t ticks) = 0;
};

}  // namespace hvn
