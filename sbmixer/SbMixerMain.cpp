/*
 * Runs the mixer program on either the real sound card's ports or a simulated card kept in a file.
 * The environment picks the branch, and both hand the same arguments to CSbMixer. With a simulated
 * card the order is load, run, save, and a failed load returns before anything is run or written.
 */
#include "sbmixer/SbMixerMain.h"

#include <cstdlib>
#include <optional>

#include "sbmixer/DirectPortIO.h"
#include "sbmixer/SbMixer.h"
#include "sbmixer/SimulatedCard.h"

namespace hvn {

namespace {

// Copies the text at once, since getenv's storage may change later. Unset gives nullopt; set but
// empty gives an empty string.
std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

constexpr const char* kDefaultDsp = "4.05";

}  // namespace

SbMixerEnvironment SbMixerEnvironment::FromProcess() {
    return {Variable("BLASTER"), Variable("SBMIXER_SIM"), Variable("SBMIXER_DSP")};
}

int SbMixerMain(const std::vector<std::string>& args, const SbMixerEnvironment& env,
                std::ostream& out, std::ostream& err, CKeyboard& keyboard) {
    const std::string blaster = env.blaster.value_or("");
    // An empty SBMIXER_SIM counts as unset.
    if (!env.sim || env.sim->empty()) {
        CDirectPortIO ports;
        CSbMixer(ports, out, keyboard).Run(args, blaster);
        out.flush();
        return 0;
    }

    const std::string& path = *env.sim;
    std::optional<CSimulatedCard> card;
    std::string reason;
    // The DSP version matters only when a card is created; an existing file keeps its own.
    switch (LoadSimulatedCard(path, env.dsp.value_or(kDefaultDsp), card, reason)) {
        case SimFileResult::Loaded:
        case SimFileResult::Created:
            break;
        case SimFileResult::BadDspVersion:
            err << "sbmixer: SBMIXER_DSP must be a DSP version such as 3.01 or 4.05, not \""
                << reason << "\".\n";
            return 0;
        case SimFileResult::Damaged:
            err << "sbmixer: the simulated card file " << path << " is damaged: " << reason
                << ".\nDelete it (a new card is made) or name another file in SBMIXER_SIM.\n";
            return 0;
        case SimFileResult::Unreadable:
            err << "sbmixer: cannot read the simulated card file " << path << ": " << reason
                << ".\n";
            return 0;
    }

    // Loaded and Created both leave `card` filled, so the dereference holds.
    CSbMixer(*card, out, keyboard).Run(args, blaster);
    out.flush();
    if (!SaveSimulatedCard(path, *card, reason))
        err << "sbmixer: cannot save the simulated card file " << path << ": " << reason << ".\n";
    return 0;
}

}  // namespace hvn
