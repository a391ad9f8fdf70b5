#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sbmixer/Keyboard.h"

namespace hvn {

// The environment sbmixer reads; nullopt = unset.
struct SbMixerEnvironment {
    std::optional<std::string> blaster;  // BLASTER: "A220 I5 D1 H5 T6"
    std::optional<std::string> sim;      // SBMIXER_SIM: state file of a simulated card
    std::optional<std::string> dsp;      // SBMIXER_DSP: DSP version of a new simulated card

    static SbMixerEnvironment FromProcess();
};

// The program: a simulated card when SBMIXER_SIM names a file (loaded before, saved after),
// otherwise the real card's ports. Problems with the simulation file go to `err`. Returns 0.
int SbMixerMain(const std::vector<std::string>& args, const SbMixerEnvironment& env,
                std::ostream& out, std::ostream& err, CKeyboard& keyboard);

}  // namespace hvn
