// sbmixer's outside inputs, from where they enter the program: its arguments, BLASTER,
// SBMIXER_DSP and the simulated card's state file (SBMIXER_SIM), through SbMixerMain as main()
// calls it. The simulated card only: the real card's ports are never touched.
//
// Input: byte 0 says which variables are set (bit 0 BLASTER, bit 1 SBMIXER_DSP) and whether the
// state file exists (bit 2); then four pieces (16-bit length modulo 2048, then the bytes): the
// arguments (separated by NUL bytes, at most 16), BLASTER, SBMIXER_DSP and the state file.
#include "FuzzSupport.h"
#include "sbmixer/SbMixerMain.h"
#include "sbmixer/SimulatedCard.h"

#include <QDir>
#include <QFile>

#include <sstream>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

class NoKeyboard : public CKeyboard {
  public:
    void WaitKey() override { ++presses; }
    int presses = 0;
};

std::string g_sim;

std::string Text(const QByteArray& b) {
    std::string s(b.constData(), static_cast<size_t>(b.size()));
    // Environment values and arguments end at a NUL.
    if (const size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_sim = QDir(ProcessHome()).filePath(QStringLiteral("card.sim")).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t flags = in.U8();
    const QByteArray args = in.Piece(2048);
    const QByteArray blaster = in.Piece(2048);
    const QByteArray dsp = in.Piece(2048);
    const QByteArray state = in.Piece(2048);

    std::vector<std::string> argv = {"sbmixer"};
    if (!args.isEmpty())
        for (const QByteArray& a : args.split('\0'))
            if (argv.size() <= 16) argv.push_back(a.toStdString());
    SbMixerEnvironment env;
    if (flags & 1) env.blaster = Text(blaster);
    if (flags & 2) env.dsp = Text(dsp);
    env.sim = g_sim;
    QFile::remove(QString::fromStdString(g_sim));
    if (flags & 4) {
        QFile f(QString::fromStdString(g_sim));
        Check(f.open(QIODevice::WriteOnly), "cannot write the state file");
        f.write(state);
    }

    std::ostringstream out, err;
    NoKeyboard keyboard;
    Check(SbMixerMain(argv, env, out, err, keyboard) == 0, "sbmixer ended with another code");
    Check(out.str().size() < (1u << 20), "sbmixer printed without bound");

    // Whatever it was given, the card it leaves behind loads again as it was saved.
    if (err.str().empty()) {
        std::optional<CSimulatedCard> card;
        std::string reason;
        Check(LoadSimulatedCard(g_sim, "4.05", card, reason) == SimFileResult::Loaded,
              "the state file sbmixer saved does not load");
    }
    return 0;
}
