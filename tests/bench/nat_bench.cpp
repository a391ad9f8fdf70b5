// Figures of calls across home routers, measured in one run in the NAT test's world
// (tests/nat/NatWorld.h: namespaces, NAT routers with nftables, hvnd and coturn, real telephones
// with a private sound server): dial-to-ring of a direct call, of an ICE call through two
// endpoint-independent routers and of a relayed call (a symmetric router on one side), and the
// mouth-to-ear time of the router and the relayed call (what the relay adds). Dial-to-ring runs
// from the caller's "DIAL" log line to the callee's ring, both seen as they are written. Needs
// root; prints "skipped" otherwise.
//
//   nat_bench [--rounds N]
#include "ice/IceComponent.h"
#include "tests/nat/NatWorld.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

namespace {

using namespace hvn::test;
using namespace hvn::test::nat;

// New bytes of a log as they are written.
class Tail {
  public:
    explicit Tail(QString path) : path_(std::move(path)) {}
    // Count of `text` in what was written since the last call (lines are written whole).
    int New(const QByteArray& text) {
        QFile f(path_);
        if (!f.open(QIODevice::ReadOnly) || f.size() <= at_) return 0;
        f.seek(at_);
        const QByteArray more = f.readAll();
        at_ += more.size();
        return static_cast<int>(more.count(text));
    }

  private:
    QString path_;
    qint64 at_ = 0;
};

// Milliseconds until `text` is written to `log`, polled every 2 ms; -1 after `ms`.
qint64 Until(Tail& log, const QByteArray& text, const QElapsedTimer& clock, int ms) {
    const qint64 end = clock.elapsed() + ms;
    while (clock.elapsed() < end) {
        if (log.New(text) > 0) return clock.elapsed();
        QThread::msleep(2);
    }
    return -1;
}

// Frames (20 ms) from the start of `heard` to where `said` sounds best.
int BestLag(const QByteArray& heard, const QByteArray& said) {
    const std::vector<double> h = Envelope(heard), s = Envelope(said);
    if (s.size() < 10 || h.size() < s.size()) return -1;
    const size_t m = s.size();
    double ms = 0;
    for (double x : s) ms += x;
    ms /= m;
    double best = -2;
    int at = -1;
    for (size_t lag = 0; lag + m <= h.size(); ++lag) {
        double mh = 0;
        for (size_t i = 0; i < m; ++i) mh += h[lag + i];
        mh /= m;
        double sh = 0, cross = 0, ss = 0;
        for (size_t i = 0; i < m; ++i) {
            sh += (h[lag + i] - mh) * (h[lag + i] - mh);
            ss += (s[i] - ms) * (s[i] - ms);
            cross += (h[lag + i] - mh) * (s[i] - ms);
        }
        if (sh <= 0 || ss <= 0) continue;
        const double c = cross / std::sqrt(sh * ss);
        if (c > best) {
            best = c;
            at = static_cast<int>(lag);
        }
    }
    return best > 0.7 ? at : -1;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));
    if (!NatWorld::Available()) {
        std::printf("skipped: root, ip, nft, turnserver, Xvfb, xdotool, espeak-ng, PulseAudio\n");
        return 0;
    }
    NatWorld w;
    if (const QString failed = w.Start(); !failed.isEmpty()) {
        std::fprintf(stderr, "could not start: %s\n", qPrintable(failed));
        return 1;
    }
    std::map<QString, std::unique_ptr<NatPhone>> phone;
    phone["Ann"] = w.Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "");
    phone["Bob"] = w.Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "");
    phone["Cy"] = w.Phone(Networks::Home(3), Networks::HomeAddress(3), "Cy", "");
    phone["Pat"] = w.Phone(Networks::Pub(), kPublicPhone, "Pat", "", false);
    for (auto& [n, p] : phone)
        if (p->mainWindow.isEmpty()) return 1;

    struct Kind {
        const char* name;
        const char* caller;
        const char* callee;
        std::vector<double> ring, mouthToEar;
    };
    Kind kinds[] = {{"direct (public callee)", "Ann", "Pat", {}, {}},
                    {"ICE through the routers", "Ann", "Bob", {}, {}},
                    {"ICE relayed (symmetric NAT)", "Cy", "Ann", {}, {}}};
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < rounds; ++round) {
        for (Kind& k : kinds) {
            NatPhone& a = *phone[k.caller];
            NatPhone& b = *phone[k.callee];
            Tail aLog(a.home.filePath("hvn.log")), bLog(b.home.filePath("hvn.log"));
            aLog.New("");
            bLog.New("");
            auto handOff = a.StartCall(b);
            const qint64 dial = Until(aLog, "DIAL: Finding", clock, 10000);
            const qint64 ring = Until(bLog, "is calling you", clock, 20000);
            handOff->waitForFinished(5000);
            if (dial >= 0 && ring >= 0) k.ring.push_back(static_cast<double>(ring - dial));
            if (ring < 0) std::fprintf(stderr, "round %d, %s: no ring\n", round, k.name);
            // Mouth to ear in the first round: answer, speak, find the words at the other end.
            bool answered = false;
            if (round == 0 && ring >= 0 && Answer(w.display, b) &&
                Until(aLog, "Call answered on Line 1", clock, 10000) >= 0) {
                answered = true;
                QThread::msleep(1500);
                const QString spk = b.name + "_spk";
                const qsizetype from = w.sound.Recorded(spk).size();
                w.sound.Say(a.name + "_mic", w.phrases[0]);
                WaitFor([&] { return w.sound.Pending(a.name + "_mic") == 0; }, 20000);
                QThread::msleep(1500);
                const int lag = BestLag(w.sound.Recorded(spk).mid(from), w.phrases[0]);
                if (lag >= 0) k.mouthToEar.push_back(lag * 20.0);
            }
            // A call that is up ends with HANG UP; one still ringing with the Hangup of the
            // caller's "Calling" prompt (HANG UP is not for calls that are not up: pressed then,
            // it ended nothing and the next round's call found the line busy and never rang).
            if (answered)
                HangUp(w.display, a);
            else
                w.GiveUp(a);
            if (Until(aLog, "HANGUP: Hanging Up Line 1", clock, 10000) < 0)
                std::fprintf(stderr, "round %d, %s: the call did not end\n", round, k.name);
            QThread::msleep(2000);  // the callee's line and the ICE ends are released
        }
    }
    std::printf("Calls across home routers, %d rounds (median of the rounds, ms)\n", rounds);
    std::printf("%-30s %14s %18s\n", "call", "dial-to-ring", "mouth-to-ear");
    for (const Kind& k : kinds)
        std::printf("%-30s %14.0f %18.0f   (%zu rings)\n", k.name, Median(k.ring),
                    Median(k.mouthToEar), k.ring.size());
    std::printf("mouth-to-ear added by the relay: %.0f ms (\"-1\": not measured)\n",
                Median(kinds[2].mouthToEar) >= 0 && Median(kinds[1].mouthToEar) >= 0
                    ? Median(kinds[2].mouthToEar) - Median(kinds[1].mouthToEar)
                    : -1.0);
    std::printf("ICE runs beside the direct attempt; a direct call within %d ms of ICE wins.\n",
                hvn::ice::IceComponent::kGraceMs);
    return 0;
}
