// The control connections of a telephone as sequences of events, from the point where they
// enter: the listening socket's accept, each connection's reads and closes, and the timers. Up to
// four far ends (peers 0..3) call in, answer the telephone's own calls, talk, split their
// messages over several reads and hang up in any state; the user answers, refuses, dials and
// hangs up in between. Line 1 takes the first caller, a caller while line 1 is in use gets the
// busy reply on a busy connection, line 2 is placed as the conference component places it. Each
// input starts from the telephone as it was after its start: both lines idle, no far end open.
//
// Input: a sequence of steps, each one byte `op` and its operands; k = (op / 12) % 4 is the far
// end a step concerns:
//   op % 12 = 0  far end k connects to port 7770
//             1  far end k sends a read (16-bit length modulo 4200, then the bytes)
//             2  far end k sends bytes that join the next read (same operands, no delivery yet)
//             3  far end k closes ((op / 48) odd: a reset)
//             4  a running timer fires (one byte picks it)
//             5  the user answers line 1 or 2 ((op / 48) odd: line 2)
//             6  the user hangs up / refuses (one byte: bit 0 line, bit 1 refuse)
//             7  the oldest call the telephone placed is answered by far end k (one byte: 0
//                accepts, else a refusal)
//             8  the user dials far end k by its address
//             9  line 2 is placed to far end k (the conference component's connect)
//            10  the sound card's clock moves 0..315 ms (one byte)
//            11  the user presses hold, mute, line 1 or line 2 (one byte)
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "call/CNewNameDlg.h"
#include "call/ControlIds.h"
#include "peer/PeerMessage.h"

#include <QLineEdit>

#include <array>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

PhoneRig* g = nullptr;

void CheckLines() {
    for (int line : {1, 2}) {
        const LineRecord& r = g->dlg->line(line);
        if (r.state == kStateIdle) {
            Check(!r.connection, "an idle line keeps a connection");
            Check(!g->calls->Prompt(line), "an idle line keeps its call window");
        }
    }
    Check(g->calls->BusyConnectionCount() <= CallControl::kMaxBusyConnections,
          "busy connections beyond the limit");
    Check(g->calls->Listener() != nullptr, "the listening socket is gone");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new PhoneRig;  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g->Reset();
    Check(g->dlg->line(1).state == kStateIdle && g->dlg->line(2).state == kStateIdle,
          "a line is not idle after the reset");
    std::array<int, 4> far{-1, -1, -1, -1};
    Input in(data, size);
    while (in.More()) {
        const std::uint8_t op = in.U8();
        const int k = (op / 12) % 4;
        const bool alt = (op / 48) % 2 != 0;
        switch (op % 12) {
            case 0:
                far[k] = g->net.ConnectIn(PhoneRig::Peer(k), 0, PhoneRig::kPhone, kPeerPort);
                break;
            case 1:
            case 2: {
                const QByteArray bytes = in.Piece(4200);
                if (far[k] >= 0) g->net.SendIn(far[k], bytes);
                if (op % 12 == 2) continue;  // joins the next read
                break;
            }
            case 3:
                if (far[k] >= 0) g->net.CloseIn(far[k], alt);
                break;
            case 4:
                g->timers->FireOne(in.U8());
                break;
            case 5:
                g->calls->AnswerPhone(alt ? 2 : 1);
                break;
            case 6: {
                const std::uint8_t b = in.U8();
                const int line = (b & 1) ? 2 : 1;
                if (b & 2)
                    g->calls->RefuseCall(line);
                else
                    g->calls->HangUp(line);
                break;
            }
            case 7: {
                const std::uint8_t b = in.U8();
                const int id = g->AnswerConnect(b == 0 ? 0 : WSAECONNREFUSED);
                if (b == 0 && id >= 0) far[k] = id;
                break;
            }
            case 8: {
                const QString to = PhoneRig::Peer(k).toString();
                g->prompter.QueueDialog([to](IModalDialog& d) {
                    auto& box = dynamic_cast<CNewNameDlg&>(d);
                    box.nameEdit()->setText(QStringLiteral("IP"));
                    box.emailEdit()->setText(to);
                    box.OnOK();
                    return box.dialogResult();
                });
                g->dlg->port().Post(kWmDialKey, 56);
                g->dlg->port().DeliverPosted();
                break;
            }
            case 9: {
                LineRecord& r = g->dlg->line(2);
                if (r.state != kStateIdle) break;
                r.name = r.email = r.address = PhoneRig::Peer(k).toString();
                g->calls->ConnectConference(2);
                break;
            }
            case 10:
                g->Advance((in.U8() % 64) * 5);
                break;
            case 11: {
                static const int kButtons[] = {ids::kHold, ids::kMute, ids::kLine1, ids::kLine2};
                g->dlg->OnCommand(kButtons[in.U8() % 4]);
                break;
            }
        }
        g->Pump();
        CheckLines();
    }
    // Whatever happened, the telephone comes back to its start: every call ended, every busy
    // connection gone once its caller hangs up, no socket left but the two of the start.
    g->Reset();
    CheckLines();
    Check(g->dlg->line(1).state == kStateIdle && g->dlg->line(2).state == kStateIdle,
          "a line is not idle after every far end hung up");
    Check(g->calls->BusyConnectionCount() == 0, "a busy connection outlives its caller");
    Check(g->net.OpenSocketCount() == 2, "sockets left open after every far end hung up");
    return 0;
}
