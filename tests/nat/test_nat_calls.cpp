// Calls across home routers, as users behind them make them. The test builds its own networks
// of network namespaces (tests/nat/natnet.sh): a "public" network with hvnd and coturn, and
// homes behind routers doing NAT with nftables: endpoint-independent (masquerade), symmetric
// (masquerade random,fully-random) and one that lets no UDP out but to the directory. Real
// telephones run in the homes under one Xvfb, with a private PulseAudio server as their sound
// cards. Every call rings, is answered, carries speech both ways and a chat line, is held and
// resumed and hung up; the pair ICE chose is the one those routers allow, and both diagnostics
// windows say so. And with coturn gone: direct calls still work, the rest ends in "could not be
// reached". Skipped without root and the programs (tests/nat/NatWorld.h).
#include "tests/nat/NatWorld.h"

#include <gtest/gtest.h>

namespace {

using namespace hvn::test;
using namespace hvn::test::nat;

class NatCalls : public ::testing::Test, public NatWorld {
  protected:
    void SetUp() override {
        if (!Available())
            GTEST_SKIP() << "root, ip, nft, turnserver (coturn), Xvfb, xdotool, xclip, espeak-ng "
                            "and PulseAudio are needed";
        const QString failed = Start();
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }
};

}  // namespace

namespace {

// Who calls whom, and the path their routers allow.
struct CallCase {
    const char* caller;
    const char* callee;
    const char* path;  // the kind of pair in the caller's log; "" for a direct call
};

TEST_F(NatCalls, EveryKindOfRouterCallsAndTalks) {
    // Ann and Bob behind endpoint-independent routers, Cy behind a symmetric one, Dee behind one
    // that lets no UDP out; Pat on a public address with a telephone of today's wire.
    std::map<QString, std::unique_ptr<NatPhone>> phone;
    phone["Ann"] = Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "");
    phone["Bob"] = Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "");
    phone["Cy"] = Phone(Networks::Home(3), Networks::HomeAddress(3), "Cy", "");
    phone["Dee"] = Phone(Networks::Home(4), Networks::HomeAddress(4), "Dee", "");
    phone["Pat"] = Phone(Networks::Pub(), kPublicPhone, "Pat", "", false);
    // Quin on a public address with a telephone of this version: its callers try ICE beside the
    // direct call, and the direct call wins.
    phone["Quin"] = Phone(Networks::Pub(), kPublicPhone2, "Quin", "");
    for (auto& [n, p] : phone) {
        ASSERT_TRUE(p->mainWindow.size()) << n.toStdString();
        ASSERT_TRUE(OpenDiagnostics(*p)) << n.toStdString();
    }
    // Pat's telephone says nothing of ICE: hvnd answers look-ups for Pat as it always did.
    EXPECT_FALSE(phone["Pat"]->Log().contains("ICE:"));

    const CallCase cases[] = {
        {"Ann", "Bob", "through the router"},
        {"Bob", "Ann", "through the router"},
        {"Cy", "Ann", "relayed"},
        {"Ann", "Cy", "relayed"},
        {"Dee", "Bob", "relayed"},
        {"Bob", "Dee", "relayed"},
        {"Ann", "Pat", ""},
        {"Ann", "Quin", ""},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 calls %2").arg(c.caller, c.callee).toStdString());
        NatPhone& a = *phone[c.caller];
        NatPhone& b = *phone[c.callee];
        const int answeredBefore = a.Count("Call answered on Line 1");
        const int promptsBefore = b.Count("is calling you");
        const int secondLineBefore = b.Count("Call ringing on Line 2");
        const int hangUpsBefore = a.Count("HANGUP: Hanging Up Line 1");
        const int pairsBefore = a.Count("ICE: Line 1: pair");
        const int heldBefore = b.Count("ONHOLD: Line 1 status remotely set to 261");
        const int resumedBefore = b.Count("ONHOLD: Line 1 status remotely set to 5");
        const int privateBeforeA = a.Count("PRIVACY: Line 1: private, code ");
        const int privateBeforeB = b.Count("PRIVACY: Line 1: private, code ");
        ASSERT_TRUE(a.Call(b));
        ASSERT_TRUE(WaitFor([&] { return b.Count("is calling you") > promptsBefore; }, 15000))
            << a.Log().toStdString() << b.Log().toStdString() << hvnd.Log().toStdString()
            << CoturnLog().toStdString();
        ASSERT_TRUE(Answer(display, b));
        ASSERT_TRUE(
            WaitFor([&] { return a.Count("Call answered on Line 1") > answeredBefore; }, 10000))
            << a.Log().toStdString() << CoturnLog().toStdString();
        // The path taken.
        if (*c.path) {
            EXPECT_EQ(a.Count("ICE: Line 1: pair"), pairsBefore + 1);
            EXPECT_TRUE(
                a.Log().section("ICE: Line 1: pair", -1).startsWith(QStringLiteral(" ") + c.path))
                << a.Log().section("ICE: Line 1: pair", -1).left(200).toStdString();
        } else {
            EXPECT_EQ(a.Count("ICE: Line 1: pair"), pairsBefore) << "a direct call";
            EXPECT_TRUE(a.Log().contains(
                QStringLiteral("CONNECT: Calling %1 @ %2 on Line 1").arg(b.name, b.address)));
        }
        // Private whichever way it travels: both sides show the same code.
        EXPECT_TRUE(WaitFor(
            [&] {
                return a.Count("PRIVACY: Line 1: private, code ") > privateBeforeA &&
                       b.Count("PRIVACY: Line 1: private, code ") > privateBeforeB;
            },
            5000));
        auto code = [](NatPhone& p) {
            return p.Log().section(QStringLiteral("PRIVACY: Line 1: private, code "), -1).left(5);
        };
        EXPECT_EQ(code(a), code(b));
        // Both diagnostics windows tell their user how the call travels.
        const QString kind = *c.path ? QString::fromLatin1(c.path) : QStringLiteral("direct");
        for (NatPhone* p : {&a, &b}) {
            QString shown;
            EXPECT_TRUE(WaitFor([&] { return (shown = ConnectionShown(*p)) == kind; }, 8000))
                << p->name.toStdString() << " shows \"" << shown.toStdString() << "\"";
        }
        // A line typed in the caller's chat window shows in the callee's.
        const QString said = QStringLiteral("%1 here, across the routers").arg(a.name);
        ASSERT_TRUE(Chat(a, said));
        QString read;
        EXPECT_TRUE(WaitFor([&] { return (read = ChatShown(b)) == said; }, 10000))
            << b.name.toStdString() << " reads \"" << read.toStdString() << "\"";
        // Speech both ways: each hears the other's words.
        const qsizetype atB = sound.Recorded(b.name + "_spk").size();
        const qsizetype atA = sound.Recorded(a.name + "_spk").size();
        sound.Say(a.name + "_mic", phrases[0]);
        WaitFor([&] { return sound.Pending(a.name + "_mic") == 0; }, 20000);
        QThread::msleep(1200);
        sound.Say(b.name + "_mic", phrases[1]);
        WaitFor([&] { return sound.Pending(b.name + "_mic") == 0; }, 20000);
        QThread::msleep(1200);
        EXPECT_GT(Heard(sound.Recorded(b.name + "_spk").mid(atB), phrases[0]), 0.7)
            << "the callee hears the caller";
        EXPECT_GT(Heard(sound.Recorded(a.name + "_spk").mid(atA), phrases[1]), 0.7)
            << "the caller hears the callee";
        // Hold and back: the peer sees it (the control connection carries it).
        Alt(a, "l");
        EXPECT_TRUE(WaitFor(
            [&] { return b.Count("ONHOLD: Line 1 status remotely set to 261") > heldBefore; },
            5000))
            << a.Log().right(3000).toStdString() << b.Log().right(3000).toStdString();
        Alt(a, "l");
        EXPECT_TRUE(WaitFor(
            [&] { return b.Count("ONHOLD: Line 1 status remotely set to 5") > resumedBefore; },
            5000));
        // However the call was set up, the callee's telephone rang once, for one call: the
        // way not taken (direct or ICE) left no second ringing line behind.
        EXPECT_EQ(b.Count("is calling you"), promptsBefore + 1);
        EXPECT_EQ(b.Count("Call ringing on Line 2"), secondLineBefore);
        // The callee hangs up; the caller's line goes too.
        HangUp(display, b);
        EXPECT_TRUE(
            WaitFor([&] { return a.Count("HANGUP: Hanging Up Line 1") > hangUpsBefore; }, 10000))
            << a.Log().toStdString();
        EXPECT_EQ(ConnectionShown(a).toStdString(), "") << "no call, no connection shown";
        QThread::msleep(1700);  // the ICE ends are released
    }
}

}  // namespace

namespace {

TEST_F(NatCalls, WithCoturnDownDirectCallsWorkAndTheRestEndsInCouldNotBeReached) {
    auto ann = Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "");
    auto bob = Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "");
    auto pat = Phone(Networks::Pub(), kPublicPhone, "Pat", "", false);
    coturn.Stop();

    // Behind two routers with no STUN or TURN server there is no path: the caller is told so
    // within the ring wait, instead of "Calling" for ever; Bob's telephone never rang.
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(ann->Call(*bob));
    ASSERT_TRUE(ann->WaitForLog("MESSAGEBOX: Halvern: Bob could not be reached", 30000))
        << ann->Log().toStdString();
    EXPECT_LT(waited.elapsed(), 30000);
    EXPECT_FALSE(bob->Log().contains("is calling you"));
    EXPECT_TRUE(ann->Log().contains("HANGUP: Hanging Up Line 1"));
    const QString box = display.WaitForWindow("Halvern", ann->pid(), 5000, ann->mainWindow);
    ASSERT_FALSE(box.isEmpty());
    display.Keys(box, {"key", "Return"});

    // A telephone on a public address is still called directly, and the line works.
    ASSERT_TRUE(bob->Call(*pat));
    ASSERT_TRUE(pat->WaitForLog("is calling you", 15000)) << bob->Log().toStdString();
    ASSERT_TRUE(Answer(display, *pat));
    ASSERT_TRUE(bob->WaitForLog("Call answered on Line 1")) << bob->Log().toStdString();
    EXPECT_FALSE(bob->Log().contains("ICE: Line 1: pair"));
    HangUp(display, *pat);
    EXPECT_TRUE(bob->WaitForLog("HANGUP: Hanging Up Line 1"));
}

}  // namespace

namespace {

TEST_F(NatCalls, AConferencesThirdCallCrossesTheRoutersOverIce) {
    // A conference across the routers: Bob and Cy each call Ann, who joins the lines. Bob then
    // places the conference's third call to Cy, who sits behind a symmetric router: it goes
    // relayed over ICE like any call, and Cy hears Bob on it.
    {
        auto annP = Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "");
        auto bobP = Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "");
        auto cyP = Phone(Networks::Home(3), Networks::HomeAddress(3), "Cy", "");
        NatPhone& ann = *annP;
        NatPhone& bob = *bobP;
        NatPhone& cy = *cyP;
        const int inConference = ann.Count("Lines 1 and 2 in conference");
        const int bobPairs = bob.Count("ICE: Line 2: pair relayed");
        const int cyPrompts = cy.Count("is calling you");
        ASSERT_TRUE(bob.Call(ann));
        ASSERT_TRUE(Answer(display, ann))
            << ann.Log().toStdString() << bob.Log().toStdString() << CoturnLog().toStdString();
        ASSERT_TRUE(bob.WaitForLog("Call answered on Line 1", 10000));
        const int secondLine = ann.Count("Call ringing on Line 2");
        ASSERT_TRUE(cy.Call(ann));
        ASSERT_TRUE(
            WaitFor([&] { return ann.Count("Call ringing on Line 2") > secondLine; }, 15000))
            << ann.Log().right(3000).toStdString();
        ASSERT_TRUE(Answer(display, ann));
        ASSERT_TRUE(WaitFor([&] { return cy.Count("Call answered on Line 1") > 0; }, 10000));
        QThread::msleep(500);
        Alt(ann, "c");
        for (NatPhone* p : {&ann, &bob, &cy})
            ASSERT_TRUE(WaitFor(
                [&] {
                    return p->Count("Lines 1 and 2 in conference") > (p == &ann ? inConference : 0);
                },
                20000))
                << p->name.toStdString() << p->Log().right(4000).toStdString();
        EXPECT_EQ(bob.Count("ICE: Line 2: pair relayed"), bobPairs + 1)
            << bob.Log().right(4000).toStdString();
        EXPECT_EQ(cy.Count("is calling you"), cyPrompts) << "the conference's call asks nobody";
        const qsizetype atCy = sound.Recorded("Cy_spk").size();
        sound.Say("Bob_mic", phrases[0]);
        WaitFor([&] { return sound.Pending("Bob_mic") == 0; }, 20000);
        QThread::msleep(1200);
        EXPECT_GT(Heard(sound.Recorded("Cy_spk").mid(atCy), phrases[0]), 0.7)
            << "Cy hears Bob on the conference's own call";
    }
}

}  // namespace
