// A peer's conference request is obeyed only where it may be: by a party of a call whose other
// line is free. Whole telephone (offscreen) with its conference component; the far ends are
// bare sockets that say exactly what a test gives them, so they can ask what no telephone would.
#include "call/Conference.h"
#include "peer/PeerMessage.h"
#include "tests/call/WindowPhone.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;

struct Guarded {
    WindowPhone w;
    std::unique_ptr<TestPhone> phone;
    explicit Guarded(int address) {
        auto install = w.Installer();
        phone = std::make_unique<TestPhone>(Loopback(address), "Al", "al@example.org", true,
                                            nullptr, [this, install](TestPhone& p) {
                                                install(p);
                                                Conference::Install(*p.dlg, w.aux);
                                            });
    }
};

// A bare far end that calls and is answered on `line`.
bool CallIn(TestPhone& a, RawPeer& peer, const QString& from, const QByteArray& callerId,
            int line) {
    if (!peer.ConnectTo(a.address, from)) return false;
    peer.Send(callerId);
    if (!WaitFor([&] { return a.prompt(line) != nullptr; })) return false;
    a.prompt(line)->OnYes();
    return WaitFor([&] { return (a.state(line) & 0xf) == kStateTalking; });
}

TEST(ConferenceGuard, ARequestWhileBothLinesAreBusyCallsNobodyAndKeepsBothCalls) {
    Guarded g(71);
    TestPhone& a = *g.phone;
    RawPeer bo, cy;
    ASSERT_TRUE(CallIn(a, bo, Loopback(72), BuildCallerId("Bo", "bo@example.org"), 1));
    ASSERT_TRUE(CallIn(a, cy, Loopback(73), BuildCallerId("Cy", "cy@example.org"), 2));
    // Someone the request names, listening for the call it would make.
    RawCallee target;
    ASSERT_TRUE(target.Listen(Loopback(74)));
    // Bo (line 1) asks Al to call a third party "on his free line", which is Cy's.
    for (RawPeer* asker : {&bo, &cy}) {
        asker->Send(BuildConferenceRequest("eve@example.org", "Eve", Loopback(74)));
        Settle(300);
        EXPECT_TRUE(target.connections.empty()) << "a connection to the address the peer named";
        for (int line : {1, 2}) {
            EXPECT_EQ(a.state(line) & 0xf, kStateTalking) << line;
            EXPECT_NE(a.line(line).email, "eve@example.org") << line;
            EXPECT_NE(a.line(line).address, Loopback(74)) << line;
        }
        EXPECT_EQ(a.line(2).callerEmail, "cy@example.org");
        EXPECT_EQ(a.line(1).callerEmail, "bo@example.org");
        EXPECT_FALSE(bo.Closed());
        EXPECT_FALSE(cy.Closed());
    }
}

TEST(ConferenceGuard, ARequestFromAPartyWithTheOtherLineFreeCallsTheThirdParty) {
    // The same request where it is allowed: the joiner calls on its free line (the behaviour the
    // guard must not take away).
    Guarded g(75);
    TestPhone& a = *g.phone;
    RawPeer bo;
    ASSERT_TRUE(CallIn(a, bo, Loopback(76), BuildCallerId("Bo", "bo@example.org"), 1));
    RawCallee target;
    ASSERT_TRUE(target.Listen(Loopback(77)));
    bo.Send(BuildConferenceRequest("cy@example.org", "Cy", Loopback(77)));
    ASSERT_TRUE(WaitFor([&] { return !target.connections.empty(); }));
    EXPECT_EQ(a.state(1) & 0xf, kStateTalking);
    EXPECT_EQ(a.line(2).email, "cy@example.org");
}

// Both lines up with bare far ends: Bo on line 1, Cy on line 2.
struct TwoCalls {
    Guarded g;
    RawPeer bo, cy;
    explicit TwoCalls(int address) : g(address) {}
    bool Up(int address) {
        TestPhone& a = *g.phone;
        return CallIn(a, bo, Loopback(address + 1), BuildCallerId("Bo", "bo@example.org"), 1) &&
               CallIn(a, cy, Loopback(address + 2), BuildCallerId("Cy", "cy@example.org"), 2);
    }
};

TEST(ConferenceGuard, APartyWhoseCardCannotDoBothDirectionsIsRefusedByName) {
    struct Case {
        int in, out;
        bool refused;
    };
    const Case cases[] = {{1, 0, true}, {0, 1, true}, {0, 0, true}, {1, 1, false}};
    int address = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1%2").arg(c.in).arg(c.out).toStdString());
        TwoCalls t(address);
        address += 4;
        ASSERT_TRUE(t.Up(address - 4));
        TestPhone& a = *t.g.phone;
        auto* conf = a.dlg->ControlAs<QAbstractButton>(kConference);
        conf->setChecked(true);
        a.dlg->OnCommand(kConference);
        ASSERT_TRUE(t.bo.WaitForBytes(1));
        t.bo.Take(50);
        t.cy.Send(BuildConferenceCapsAck(1, 1, 0));
        Settle(100);
        t.bo.Send(BuildConferenceCapsAck(c.in, c.out, 0));
        Settle(300);
        const QString capability = QString::number(c.in) + QString::number(c.out) + "0";
        const QString refusal = QStringLiteral("Line 1 is unable to perform a conference (") +
                                capability +
                                QStringLiteral(
                                    ")\nTheir Sound card doesn't support the "
                                    "compression necessary");
        EXPECT_EQ(a.boxes().contains(refusal), c.refused) << a.boxes().join("|").toStdString();
        // Only a conference that can be held asks Bo to call Cy.
        const QByteArray toBo = t.bo.Take(100);
        EXPECT_EQ(toBo.contains("cy@example.org"), !c.refused);
    }
}

}  // namespace
}  // namespace hvn
