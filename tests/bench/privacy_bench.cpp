// Figures of the call encryption, measured in one run (compare the ratios, not the times: the
// machine is shared):
//   - CPU per voice datagram: sealing and opening a datagram of three GSM blocks beside what
//     libgsm takes to encode and decode those blocks;
//   - the handshake's own CPU (both sides, in memory);
//   - dial to ring between two whole telephones in this process over loopback, without and with
//     the privacy component (the handshake adds two round trips before the callee rings).
#include "call/PrivacyHookup.h"
#include "secure/CallSession.h"
#include "tests/call/CallHarness.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <gsm.h>
}

namespace {

using namespace hvn;

double NsPer(int n, const std::function<void()>& work) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) work();
    return static_cast<double>(t.nsecsElapsed()) / n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void DatagramFigures() {
    // GSM 06.10 (WAV49): three 65-byte blocks of 320 samples, the usual datagram.
    gsm enc = gsm_create(), dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    gsm_signal pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = static_cast<gsm_signal>((i * 797) % 20000 - 10000);
    gsm_byte block[195];
    const int n = 20000;
    const double codec = NsPer(n, [&] {
        for (int b = 0; b < 3; ++b)
            for (int half = 0; half < 2; ++half) gsm_encode(enc, pcm, block + b * 65 + half * 32);
        for (int b = 0; b < 3; ++b)
            for (int half = 0; half < 2; ++half) gsm_decode(dec, block + b * 65 + half * 33, pcm);
    });
    gsm_destroy(enc);
    gsm_destroy(dec);

    secure::CallSession caller(secure::CallSession::Role::Caller, secure::MakeCallIdentity());
    secure::CallSession callee(secure::CallSession::Role::Callee, secure::MakeCallIdentity());
    auto a = caller.Feed(callee.Start());
    auto b = callee.Feed(a.send.at(0));
    auto c = caller.Feed(b.send.at(0));
    callee.Feed(c.send.at(0));
    const QByteArray datagram(197, 'v');
    QByteArray plain;
    const double crypto = NsPer(n, [&] {
        const QByteArray wire = caller.SealDatagram(datagram);
        callee.OpenDatagram(wire, &plain);
    });
    std::printf("voice datagram of 3 GSM blocks (197 bytes, 120 ms of voice):\n");
    std::printf("  GSM encode + decode        %8.0f ns\n", codec);
    std::printf(
        "  seal + open (ChaCha20-Poly1305, replay window) %8.0f ns  = %.1f%% of the codec\n",
        crypto, 100.0 * crypto / codec);
    std::printf("  CPU share of one core for both directions of a call: %.4f%%\n",
                100.0 * 2 * crypto / 120e6);

    const double handshake = NsPer(200, [] {
        secure::CallSession x(secure::CallSession::Role::Caller, secure::MakeCallIdentity());
        secure::CallSession y(secure::CallSession::Role::Callee, secure::MakeCallIdentity());
        auto p = x.Feed(y.Start());
        auto q = y.Feed(p.send.at(0));
        auto r = x.Feed(q.send.at(0));
        y.Feed(r.send.at(0));
    });
    std::printf("handshake, both sides' CPU (with making both call keys): %.0f us\n",
                handshake / 1000);
}

void DialToRing() {
    auto run = [](bool privateCalls, int tries) {
        std::vector<double> ms;
        auto install = [privateCalls](test::TestPhone& p) {
            if (privateCalls) PrivacyComponent::Install(*p.dlg);
        };
        test::TestPhone a(test::Loopback(2), "Ann", "ann@example.org", true, nullptr, install);
        test::TestPhone b(test::Loopback(3), "Bob", "bob@example.org", true, nullptr, install);
        for (int i = 0; i < tries; ++i) {
            QElapsedTimer t;
            t.start();
            a.DialAddress(b.address);
            if (!test::WaitFor([&] { return b.prompt() != nullptr; })) continue;
            ms.push_back(t.nsecsElapsed() / 1e6);
            a.calls->HangUp(1);
            test::WaitFor([&] { return b.state() == kStateIdle; });
            test::Settle(20);
        }
        return Median(ms);
    };
    const double clear = run(false, 30);
    const double priv = run(true, 30);
    std::printf(
        "dial to ring over loopback, median of 30 calls: in the clear %.2f ms, private "
        "%.2f ms, added %.2f ms\n",
        clear, priv, priv - clear);
}

}  // namespace

int main(int argc, char** argv) {
    hvn::test::UseTemporaryHome();
    hvn::test::App();
    DatagramFigures();
    DialToRing();
    return 0;
}
