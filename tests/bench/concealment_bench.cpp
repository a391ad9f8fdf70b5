// The substitute alone, without a sound server or a network: the loss test's phrases (espeak-ng,
// 2 s apart, as one stream) through libgsm, every 20th or 10th 120 ms frame lost, at every one
// of the 20 or 10 phases, so each loss falls once on every part of every phrase. Each lost frame
// is filled as the playout fills it (20 ms pieces of the concealment's substitute, or silence
// with concealment off) and each phrase measured where it is (no search), by the loss test's
// log-spectral distance, above libgsm alone. Printed: the mean over phrases and phases, and the
// share of losses where the substitute is further from what was said than silence would be.
//
// Run: build-dir/tests/bench/concealment_bench
#include "audio/LossConcealment.h"
#include "tests/audio/DesktopVoice.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using namespace hvn;
using namespace hvn::test;
using namespace hvn::test::desktop;

constexpr int kFrame = 960;  // a GSM datagram's 120 ms
constexpr int kPiece = 160;  // what the playout writes at a time

// Every `every`th frame (from `phase`) replaced, by the substitute or by silence.
QByteArray ThroughLoss(const QByteArray& decoded, int every, int phase, bool conceal) {
    QByteArray out = decoded;
    LossConcealment c;
    for (qsizetype at = 0, k = 0; at + kFrame <= out.size(); at += kFrame, ++k) {
        auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
        if (k % every == phase) {
            for (int done = 0; done < kFrame; done += kPiece) {
                const std::vector<uint8_t> s =
                    conceal ? c.Conceal(kPiece) : std::vector<uint8_t>(kPiece, 128);
                std::copy(s.begin(), s.end(), p + done);
            }
        } else {
            c.Received(p, kFrame);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const Voices v = MakePhrases(dir.path());
    if (!v.ok()) {
        std::fprintf(stderr, "espeak-ng is needed\n");
        return 1;
    }
    // One stream: a phrase every 2 s, both speakers' phrases in turn.
    std::vector<QByteArray> said;
    for (size_t i = 0; i < 6; ++i) said.push_back(v.ann[i]), said.push_back(v.bob[i]);
    QByteArray stream;
    std::vector<qsizetype> at;
    for (const QByteArray& p : said) {
        const qsizetype start = stream.size() + 4000;
        stream.append(QByteArray(static_cast<int>(start - stream.size()), char(128)));
        at.push_back(start);
        stream.append(p);
        stream.append(
            QByteArray(static_cast<int>(std::max<qsizetype>(0, 12000 - p.size())), char(128)));
    }
    const QByteArray decoded = LibGsmRoundTrip(stream, static_cast<int>(stream.size()));
    std::vector<double> floorLsd;
    for (size_t i = 0; i < said.size(); ++i)
        floorLsd.push_back(LogSpectralDistance(decoded, at[i], said[i]));
    std::printf("loss      concealment  silence   substitute worse than silence\n");
    for (int every : {20, 10}) {
        double sum[2] = {0, 0};
        int n = 0, worse = 0, hit = 0;
        for (int phase = 0; phase < every; ++phase) {
            const QByteArray heard[2] = {ThroughLoss(decoded, every, phase, false),
                                         ThroughLoss(decoded, every, phase, true)};
            for (size_t i = 0; i < said.size(); ++i) {
                double d[2];
                for (int on : {0, 1})
                    d[on] = LogSpectralDistance(heard[on], at[i], said[i]) - floorLsd[i];
                sum[0] += d[0], sum[1] += d[1], ++n;
                if (d[0] > 0.05) {  // a loss fell on the phrase
                    ++hit;
                    if (d[1] > d[0]) ++worse;
                }
            }
        }
        std::printf("%3d %%     %6.2f dB    %6.2f dB  %d of %d phrases hit\n", 100 / every,
                    sum[1] / n, sum[0] / n, worse, hit);
    }
    return 0;
}
