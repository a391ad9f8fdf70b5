// libFuzzer target: what the telephone does with the ICE texts hvnd hands it — the relays and
// TURN credentials, look-up answers that say who takes ICE calls, offers, answers and trickled
// candidates (and a caller's give-up) — through
// the real window, call control and ICE component with real libnice agents.
//
// The process first moves into a network namespace of its own that holds only its loopback and
// a veth pair (as root, or in a user namespace of its own; `ip` sets the link up): the agents
// gather and check there, so nothing an input names is ever sent a datagram on the machine's
// networks. Where no such namespace can be
// made the target does not run (exit 77).
//
// Input: records of a kind byte, a 2-byte little-endian length and that many bytes.
//   kind % 4 == 0  a directory reply as the directory client hands it to the window (command
//                  character and fields); "$S" in it stands for the session of the telephone's
//                  last offer
//   kind % 4 == 1  the user calls Bob (line 1, as the directory's answer would connect it)
//   kind % 4 == 2  the direct connection the telephone placed is refused (ICE takes over)
//   kind % 4 == 3  the event loop runs for (first byte % 64) ms
//
// Checked, for every request the telephone sends to hvnd:
//  - an answer only for an offer whose session and description were valid, once per session;
//  - an offer only for a callee it is calling and whose look-up said "ice1";
//  - candidates only for a session it offered or answered, in the form the other side takes;
//  - its own description passes the checks the other side makes;
// and at most kMaxIncoming calls being set up for callers plus one per line at any time.
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "ice/IceCall.h"
#include "ice/IceComponent.h"
#include "ice/IceText.h"

#include "platform/AsyncSocket.h"

#include <QElapsedTimer>
#include <QSet>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

using namespace hvn;
using namespace hvn::fuzz;

namespace {

bool WriteFile(const char* path, const QByteArray& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// A network namespace of this process with its loopback and a veth pair up; false when none
// can be made.
bool Isolate() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        WriteFile("/proc/self/setgroups", "deny");
        // Root inside, so that `ip` below keeps the namespace's powers.
        if (!WriteFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
            return false;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    // An address that is not loopback, which the agents gather as their host candidate (libnice
    // leaves loopback out); it leads nowhere.
    return up && std::system(
                     "ip link add hvnfuzz0 type veth peer name hvnfuzz1 && "
                     "ip addr add 10.200.0.1/24 dev hvnfuzz0 && "
                     "ip link set hvnfuzz0 up && ip link set hvnfuzz1 up") == 0;
}

const QString kBob = QStringLiteral("bob@example.org");

struct Rules {
    QSet<QByteArray> offersTaken;  // sessions of valid offers handed to the telephone
    QSet<QByteArray> answered;
    QSet<QByteArray> offered;   // sessions of the telephone's own offers
    QSet<QString> lookedUpIce;  // e-mails whose last look-up answer said "ice1"
    QByteArray lastOffer;       // the session of the telephone's last offer
    int sent = 0;

    void Reply(QByteArray text) {
        if (const qsizetype zero = text.indexOf('\0'); zero >= 0)
            text.truncate(zero);  // a C string
        if (text.isEmpty()) return;
        const QList<QByteArray> f = ice::Fields(text.mid(1));
        if (text[0] == 'g' || text[0] == 't') {
            const QString email = QString::fromUtf8(f.value(0));
            if (f.value(6) == "ice1" || f.value(7) == "ice1")
                lookedUpIce.insert(email);
            else
                lookedUpIce.remove(email);
        }
        if (text[0] == 'i' && f.value(3) == "o" && ice::ValidSession(f.value(2)) &&
            ice::ParseDescription(f, 4))
            offersTaken.insert(f.value(2));
    }

    void Sent(char command, const QString& payload, CPhoneDlg& dlg) {
        if (command != 'i') return;
        ++sent;
        const QList<QByteArray> f = ice::Fields(payload.toUtf8());
        Check(ice::ValidSession(f.value(1)), "a signal with a bad session");
        if (f.value(2) == "t") {
            Check(f.size() == 6, "candidates in other than six fields");
            Check(ice::ParseTrickle(f, 3).has_value(), "candidates the other side refuses");
            Check(offered.contains(f[1]) || answered.contains(f[1]),
                  "candidates for a session this telephone neither offered nor answered");
            return;
        }
        Check(f.size() == 9, "a signal of other than nine fields");
        const std::optional<ice::IceDescription> d = ice::ParseDescription(f, 3);
        Check(d.has_value(), "a description of our own the other side refuses");
        if (f[2] == "a") {
            Check(offersTaken.contains(f[1]), "an answer to an offer that was not valid");
            Check(!answered.contains(f[1]), "an offer answered twice");
            answered.insert(f[1]);
            return;
        }
        Check(f[2] == "o", "a signal of neither kind");
        const QString callee = QString::fromUtf8(f[0]);
        bool calling = false;
        for (int line : {1, 2})
            calling = calling ||
                      (dlg.line(line).state == kStateCalling && dlg.line(line).email == callee);
        Check(calling, "an offer to someone not being called");
        Check(lookedUpIce.contains(callee), "an offer to a callee that does not take ICE calls");
        lastOffer = f[1];
        offered.insert(f[1]);
    }
};

PhoneRig* g = nullptr;
ice::IceComponent* component = nullptr;
Rules* rules = nullptr;

void RunLoop(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        g->Pump();
    } while (t.elapsed() < ms);
}

int IceCalls() {
    return static_cast<int>(component->findChildren<ice::IceCall*>().size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!Isolate()) {
        std::fprintf(stderr, "fuzz_ice_signal: no network namespace of its own, not run\n");
        std::exit(77);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!g) {
        g = new PhoneRig();
        g->dlg->ext.dirSend = [](char command, const QString& payload) {
            if (rules) rules->Sent(command, payload, *g->dlg);
            return true;
        };
        component = ice::IceComponent::Install(*g->dlg);
    }
    Rules r;
    rules = &r;
    auto reply = [](const QByteArray& text) {
        rules->Reply(text);
        g->dlg->OnWindowMessage(
            WindowMessage{kWmDirReply, static_cast<std::uintptr_t>(text.size()), 0, text});
    };
    // What the last input left is forgotten: no relays, Bob's look-up without ICE.
    reply("c;;;0");
    reply("gbob@example.org;Bob;203.0.113.12;7770;1;0");
    Input in(data, size);
    while (in.More()) {
        const std::uint8_t kind = in.U8();
        QByteArray bytes = in.Piece(4096);
        switch (kind % 4) {
            case 0:
                bytes.replace("$S", rules->lastOffer);
                reply(bytes);
                break;
            case 1: {
                LineRecord& line = g->dlg->line(1);
                if (line.state != kStateIdle) break;
                line.name = QStringLiteral("Bob");
                line.email = kBob;
                line.address = PhoneRig::Peer(1).toString();
                line.state = kStateFinding;
                if (g->dlg->ext.connect) g->dlg->ext.connect(1);
                g->Pump();
                break;
            }
            case 2:
                g->AnswerConnect(WSAECONNREFUSED);
                break;
            case 3:
                RunLoop(bytes.isEmpty() ? 1 : static_cast<std::uint8_t>(bytes[0]) % 64);
                break;
        }
        QCoreApplication::processEvents();
        g->Pump();
        Check(IceCalls() <= ice::IceComponent::kMaxIncoming + 2, "too many ICE calls at once");
    }
    // The telephone as it was: lines hung up, every ICE call ended.
    g->Reset();
    for (ice::IceCall* c : component->findChildren<ice::IceCall*>()) delete c;
    RunLoop(1);
    rules = nullptr;
    return 0;
}
