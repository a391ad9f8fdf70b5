// hvnd carrying calls across routers, datagram by datagram against a real SQLite file with the
// clock in the test's hand: the capability and the TURN credentials coturn will accept, the
// look-up flag, offers and answers carried only between registrations that take ICE, only after
// a look-up and only once, bounded in rate and size; trickled candidates only within a session.
#include "ice/IceAgent.h"
#include "server/DirectoryService.h"
#include "server/IceSignalling.h"
#include "server/SqliteDirectoryStore.h"
#include "tests/server/ServerTestSupport.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace hvn::server::test {
namespace {

const Endpoint kAnn{0xCB00710B, 40000};  // 203.0.113.11
const Endpoint kBob{0xCB00710C, 40001};
const Endpoint kOld{0xCB00710D, 40002};  // a telephone that never says it takes ICE
const Endpoint kStranger{0xCB007163, 40000};
const QByteArray kSecret = "shared-with-coturn";
const QByteArray kDescription =
    "aB3+;0123456789abcdefABCDEF/+;1 1 UDP 2015363327 10.1.0.2 45000 typ host;Zz90;"
    "ABCDEFGHIJKLMNOPQRSTUVWX;4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr 10.1.0.2 "
    "rport 45001";

// HMAC-SHA1 written out (RFC 2104), independent of the service's own.
QByteArray Hmac(const QByteArray& key, const QByteArray& text) {
    QByteArray k = key.size() > 64 ? QCryptographicHash::hash(key, QCryptographicHash::Sha1) : key;
    k = k.leftJustified(64, '\0');
    QByteArray ipad(64, 0), opad(64, 0);
    for (int i = 0; i < 64; ++i) {
        ipad[i] = static_cast<char>(k[i] ^ 0x36);
        opad[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    const QByteArray inner = QCryptographicHash::hash(ipad + text, QCryptographicHash::Sha1);
    return QCryptographicHash::hash(opad + inner, QCryptographicHash::Sha1);
}

class IceSignallingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error));
        DirectoryConfig config;
        config.keepAliveMs = 10000;
        config.hashThreads = 0;
        config.hashCost = HashCost::Minimum();
        config.clock = [this] { return now; };
        config.ice.relays = QStringLiteral("203.0.113.1:3478 203.0.113.2:3478");
        config.ice.secret = kSecret;
        service = std::make_unique<DirectoryService>(store, sink, config);
        service->Start();
        for (auto [who, from] : {std::pair{"ann", kAnn}, {"bob", kBob}, {"old", kOld}}) {
            const QByteArray email = QByteArray(who) + "@example.org";
            Send(from, 'r', email + ";" + who + ";pw;1.1.2;cookie;0;");
        }
        Send(kAnn, 'c', "ann@example.org;ice1");
        Send(kBob, 'c', "bob@example.org;ice1");
        sink.Take();
    }
    void Send(const Endpoint& from, char command, const QByteArray& payload) {
        service->OnDatagram(from, Wire(command, payload));
    }
    std::vector<Datagram> To(const Endpoint& who, char command) {
        std::vector<Datagram> out;
        for (const Datagram& d : sink.Take())
            if (d.to == who && d.command == command) out.push_back(d);
        return out;
    }
    void Offer(const QByteArray& session, const QByteArray& to = "bob@example.org",
               const Endpoint& from = kAnn) {
        Send(from, 'i', to + ";" + session + ";o;" + kDescription);
    }

    QTemporaryDir dir;
    SqliteDirectoryStore store;
    RecordingSink sink;
    qint64 now = 1'800'000'000'000;
    std::unique_ptr<DirectoryService> service;
};

TEST_F(IceSignallingTest, CapabilityGivesRelaysAndCredentialsCoturnAccepts) {
    Send(kAnn, 'c', "ann@example.org;ice1");
    const auto c = To(kAnn, 'c');
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].field(1), "203.0.113.1:3478 203.0.113.2:3478");
    const QByteArray user = c[0].field(2);
    EXPECT_EQ(user, QByteArray::number(now / 1000 + 12 * 3600) + ":ann@example.org");
    EXPECT_EQ(c[0].field(3), Hmac(kSecret, user).toBase64());
    EXPECT_EQ(c[0].field(4), "43200");
    // Not from the registration's source, or for nobody registered: nothing at all.
    Send(kStranger, 'c', "ann@example.org;ice1");
    Send(kStranger, 'c', "zed@example.org;ice1");
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(IceSignallingTest, LookUpsSayWhoTakesIceAndOldAnswersStayAsTheyWere) {
    Send(kOld, 't', "bob@example.org");
    EXPECT_EQ(To(kOld, 'g').at(0).payload, "bob@example.org;bob;203.0.113.12;7770;1;0;;ice1");
    Send(kAnn, 't', "old@example.org");
    EXPECT_EQ(To(kAnn, 'g').at(0).payload, "old@example.org;old;203.0.113.13;7770;1;0");
    // Bob registers again from elsewhere (a new router mapping): until he says so again there,
    // he is not called over ICE.
    Send(kStranger, 'r', "bob@example.org;bob;pw;1.1.2;cookie;0;");
    Send(kAnn, 't', "bob@example.org");
    EXPECT_EQ(To(kAnn, 'g').at(0).field(8), "");
}

TEST_F(IceSignallingTest, AnOfferAndItsAnswerTravelOnlyAfterALookUpAndOnlyOnce) {
    Offer("00000000000000a1");
    EXPECT_TRUE(To(kBob, 'i').empty()) << "no look-up: no offer";

    Send(kAnn, 't', "bob@example.org");
    sink.Take();
    Offer("00000000000000a2");
    auto i = To(kBob, 'i');
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].payload, "ann@example.org;ann;00000000000000a2;o;" + kDescription);
    Offer("00000000000000a2");
    EXPECT_TRUE(To(kBob, 'i').empty()) << "a session is offered once";

    // The answer goes back to Ann, once, and only from Bob.
    Send(kStranger, 'i', "ann@example.org;00000000000000a2;a;" + kDescription);
    Send(kAnn, 'i', "ann@example.org;00000000000000a2;a;" + kDescription);
    Send(kBob, 'i', "ann@example.org;00000000000000ff;a;" + kDescription);
    EXPECT_TRUE(To(kAnn, 'i').empty());
    Send(kBob, 'i', "ann@example.org;00000000000000a2;a;" + kDescription);
    i = To(kAnn, 'i');
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].payload, "bob@example.org;bob;00000000000000a2;a;" + kDescription);
    Send(kBob, 'i', "ann@example.org;00000000000000a2;a;" + kDescription);
    EXPECT_TRUE(To(kAnn, 'i').empty()) << "answered once";

    // A look-up goes stale after 30 s.
    now += 31000;
    Offer("00000000000000a3");
    EXPECT_TRUE(To(kBob, 'i').empty());
    // Nobody offers to a telephone that did not say it takes ICE, nor as a stranger.
    Send(kAnn, 't', "old@example.org");
    Offer("00000000000000a4", "old@example.org");
    EXPECT_TRUE(To(kOld, 'i').empty());
    Send(kStranger, 't', "bob@example.org");
    Offer("00000000000000a5", "bob@example.org", kStranger);
    EXPECT_TRUE(To(kBob, 'i').empty());
}

TEST_F(IceSignallingTest, TrickledCandidatesFollowOnlyTheirSessionBoundedEachWay) {
    const QByteArray srflx =
        "2 1 UDP 1677721855 203.0.113.11 34008 typ srflx raddr 10.1.0.2 "
        "rport 45000";
    const QByteArray relay =
        "4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr 10.1.0.2 "
        "rport 45001";
    const QByteArray more = srflx + ";" + relay + ";";
    // Before any offer of this session: nothing.
    Send(kAnn, 'i', "bob@example.org;00000000000000e1;t;" + more);
    Send(kAnn, 't', "bob@example.org");
    sink.Take();
    Offer("00000000000000e1");
    sink.Take();
    // The caller's follow the offer to the callee, as sent, with who sends them.
    Send(kAnn, 'i', "bob@example.org;00000000000000e1;t;" + more);
    auto i = To(kBob, 'i');
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].payload, "ann@example.org;ann;00000000000000e1;t;" + more);
    // The callee's only once it has answered; then to the caller.
    Send(kBob, 'i', "ann@example.org;00000000000000e1;t;" + more + "e");
    EXPECT_TRUE(To(kAnn, 'i').empty()) << "not answered yet";
    Send(kBob, 'i', "ann@example.org;00000000000000e1;a;" + kDescription);
    sink.Take();
    Send(kBob, 'i', "ann@example.org;00000000000000e1;t;" + more + "e");
    i = To(kAnn, 'i');
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].field(7), "e");
    // Nobody else gets into the session: not a third telephone, not to a third party.
    Send(kOld, 'i', "bob@example.org;00000000000000e1;t;" + more);
    Send(kAnn, 'i', "old@example.org;00000000000000e1;t;" + more);
    Send(kStranger, 'i', "bob@example.org;00000000000000e1;t;" + more);
    EXPECT_TRUE(sink.Take().empty());
    // Malformed candidates, a made-up end mark, candidates with a give-up: dropped.
    for (const QByteArray& junk :
         {QByteArray("bob@example.org;00000000000000e1;t;1 1 UDP;;"),
          "bob@example.org;00000000000000e1;t;" + srflx + ";;z",
          "bob@example.org;00000000000000e1;t;" + srflx + ";;x",
          "bob@example.org;00000000000000e1;t;" + QByteArray(3100, 'A') + ";;"})
        Send(kAnn, 'i', junk);
    EXPECT_TRUE(To(kBob, 'i').empty());
    // A bounded number each way, however slowly they come; the give-up counts as one.
    int carried = 1;
    for (int n = 0; n < 6; ++n) {
        now += 1000;
        Send(kAnn, 'i', "bob@example.org;00000000000000e1;t;;;x");
        carried += static_cast<int>(To(kBob, 'i').size());
    }
    EXPECT_EQ(carried, IceSignalling::kMaxTrickles);
    // And not after the session has lapsed.
    now += IceSignalling::kSessionMs;
    Send(kBob, 'i', "ann@example.org;00000000000000e1;t;" + more);
    EXPECT_TRUE(To(kAnn, 'i').empty());
}

TEST_F(IceSignallingTest, JunkAndFloodsAreNotCarried) {
    Send(kAnn, 't', "bob@example.org");
    sink.Take();
    const QByteArray junk[] = {
        "bob@example.org;00000000000000b1;o;" + QByteArray(4000, 'A'),
        "bob@example.org;00000000000000b2;o;aB3+;short;;Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;",
        "bob@example.org;NOTASESSION00000;o;" + kDescription,
        "bob@example.org;00000000000000b3;x;" + kDescription,
        "bob@example.org;00000000000000b4;o",
        "",
    };
    for (const QByteArray& j : junk) Send(kAnn, 'i', j);
    service->OnDatagram(kAnn, Wire('i', "bob@example.org;00000000000000b5;o;" +
                                            QByteArray(5000, 'A')));  // beyond a datagram
    EXPECT_TRUE(To(kBob, 'i').empty());

    // A flood of offers with fresh sessions: a burst gets through, then one per second.
    now += 60000;
    Send(kAnn, 't', "bob@example.org");
    sink.Take();
    int carried = 0;
    for (int n = 0; n < 40; ++n) {
        Offer(QByteArray::number(0xc000 + n, 16).rightJustified(16, '0'));
        carried += static_cast<int>(To(kBob, 'i').size());
    }
    EXPECT_EQ(carried, IceSignalling::kBurst);
    now += 1000;
    Offer("00000000000000d0");
    EXPECT_EQ(To(kBob, 'i').size(), 1u);
}

TEST(IcePairKind, AsTheUserIsTold) {
    using hvn::ice::PairKind;
    EXPECT_EQ(PairKind("host", "host"), "direct");
    EXPECT_EQ(PairKind("srflx", "srflx"), "through the router");
    EXPECT_EQ(PairKind("host", "prflx"), "through the router");
    EXPECT_EQ(PairKind("relay", "srflx"), "relayed");
    EXPECT_EQ(PairKind("srflx", "relay"), "relayed");
    EXPECT_EQ(PairKind("", "host"), "");
}

}  // namespace
}  // namespace hvn::server::test
