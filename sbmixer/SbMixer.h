#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sbmixer/Keyboard.h"
#include "sbmixer/PortIO.h"

namespace hvn {

// sbmixer: sets and lists the mixer of a Sound Blaster Pro, Sound Blaster 16 or AWE32 through
// the card's ports. All output goes to `out`; the hardware is whatever CPortIO it is given.
class CSbMixer {
  public:
    // Card types CheckCard() finds.
    static constexpr int kProDsp301 = 2;  // DSP 3.01, Sound Blaster Pro
    static constexpr int kProDsp3xx = 4;  // other DSP 3.xx, Sound Blaster Pro
    static constexpr int kSb16 = 6;       // DSP 4.xx, Sound Blaster 16 or AWE32

    // Switch codes (`volswitch`).
    enum Switch {
        kMaster = 0,
        kVoice = 1,
        kMidi = 2,
        kCd = 3,
        kLine = 4,
        kMic = 5,
        kSpeaker = 6,
        kOutputSwitches = 7,
        kInputLeftSwitches = 8,
        kInputRightSwitches = 9,
        kInputGain = 10,
        kOutputGain = 11,
        kAgc = 12,
        kTreble = 13,
        kBass = 14,
        kAdcFilter = 15,
        kAdcSource = 16,
        kInputFilter = 17,
        kOutputFilter = 18,
    };

    CSbMixer(CPortIO& io, std::ostream& out, CKeyboard& keyboard);

    // The whole program. args[0] is the program's path (may be missing); `blaster` is the
    // BLASTER environment variable, empty when unset. Returns the exit code, which is always 0.
    int Run(const std::vector<std::string>& args, std::string_view blaster);

    // Reads "A220 I5 D1 H5 T6"-style settings. 0, or 1 to 5 for an error in A, I, D, H or T.
    static int ReadBlasterEnv(std::string_view blaster, int& IOport, int& IRQ, int& DMA8,
                              int& DMA16, int& DumbCardType);

    // `name` from argv[0]: the file name without folder and extension.
    static std::string ProgramName(std::string_view argv0);

    // What CheckCard() found during Run(): kProDsp301, kProDsp3xx, kSb16, or 0.
    int Type() const { return CardType; }

  private:
    enum class Flow { Go, End };
    enum class SwitchKind { Value, Quiet };
    enum class ListItem { Next, Stop, End };

    int CheckCard();
    void mydelay(std::uint16_t low, std::uint16_t high);
    Flow GetSwitch(SwitchKind& kind);
    void GetVolumes();
    Flow SetProVolume();
    Flow Set16Volume();
    ListItem Get16MixerSwitches();
    void ShowCurrentVolumes();
    void ShowHelp();
    Flow ResetMixer();
    Flow InvalidVolumeSwitch();

    std::uint8_t Port(std::uint16_t offset);
    void Port(std::uint16_t offset, std::uint8_t value);
    std::uint8_t ReadMixer(std::uint8_t reg);
    void WriteMixer(std::uint8_t reg, std::uint8_t value);
    bool IsPro() const { return CardType == kProDsp301 || CardType == kProDsp3xx; }

    CPortIO& m_io;
    std::ostream& m_out;
    CKeyboard& m_keyboard;
    const std::vector<std::string>* m_args = nullptr;
    std::size_t m_argi = 0;         // the argument `buffer` holds
    std::size_t m_valuePos = 0;     // where the switch's value begins in `buffer`
    std::uint8_t m_switchBits = 0;  // source list being edited (switches 7 to 9)

    int IOport = 0;
    int IRQ = 0;
    int DMA8 = 0;
    int DMA16 = 0;
    int DumbCardType = 0;
    int CardType = 0;
    std::string buffer;  // the current argument, upper-cased; grows with the argument
    std::size_t offset = 0;
    int volswitch = 0;
    int leftvol = 0;
    int rightvol = 0;
    bool quiet = false;
    bool qflag = false;
    bool list = false;
    bool myflag = false;
    bool myflag2 = false;
    std::string name;
};

}  // namespace hvn
