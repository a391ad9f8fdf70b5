// The referral client: the exact 1024-byte request, the reply test, and a whole invitation
// against a referral server on loopback (refused first address, confirmation, end).
#include "directory/CReferral.h"
#include "tests/directory/DirTestSupport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::Loop;
using test::Pump;

// BuildRequest takes the sender's name, the sender's address, the friend's address, the text and
// the cookie, but the request holds the friend's address at 64, the sender's at 128 and the name
// at 192. Swapping the two addresses would still give 1024 bytes, so each offset is checked by
// itself.
TEST(ReferralRequest, ExactLayout) {
    const QString cookie = "5A1E9C4B7D2F6E3A8B1C5D9E2F7A4C6B3E8D1F5A";
    const QByteArray r = CReferral::BuildRequest("Ann", "ann@x", "bob@x", "Hi Bob", cookie);
    ASSERT_EQ(r.size(), 1024);
    EXPECT_EQ(r.left(16), QByteArray::fromHex("5253000152530100") + "Filler01");
    EXPECT_EQ(r.mid(16, 40), cookie.toLatin1());
    EXPECT_EQ(r.mid(56, 8), "Filler02");
    EXPECT_EQ(r.mid(64, 6), QByteArray("bob@x\0", 6));
    EXPECT_EQ(r.mid(128, 6), QByteArray("ann@x\0", 6));
    EXPECT_EQ(r.mid(192, 4), QByteArray("Ann\0", 4));
    EXPECT_EQ(r.mid(256, 7), QByteArray("Hi Bob\0", 7));
    // The text starts at 256 and takes 7 bytes with its terminator, so everything from 263 on must
    // be zero.
    EXPECT_EQ(r.mid(263).count('\0'), 1024 - 263);
    // Texts longer than their field are cut inside it, never into the next one, and never in
    // the middle of a character.
    const QString longText = QString(40, QChar(0x00E9)) + "xyz";  // 83 bytes of UTF-8
    // The name field has 64 bytes, 63 of them for text. 31 two-byte characters fill 62; a 32nd
    // would need 64 and leave no room for the terminator, so byte 62 is already zero. The 900
    // letters likewise exceed the 768 bytes from 256 to the end.
    const QByteArray cut =
        CReferral::BuildRequest(longText, longText, longText, QString(900, 'm'), "AB");
    ASSERT_EQ(cut.size(), 1024);
    EXPECT_EQ(cut[64 + 63], '\0');
    EXPECT_EQ(cut[192 + 62], '\0');  // 31 characters of 2 bytes, then the terminator
    EXPECT_EQ(QString::fromUtf8(cut.mid(192, 62)), QString(31, QChar(0x00E9)));
    EXPECT_EQ(cut[1023], '\0');
    EXPECT_EQ(cut.mid(16, 4), QByteArray("AB\0\0", 4));
    EXPECT_EQ(cut.mid(56, 8), "Filler02");
}

// A reply need not equal one fixed value: two patterns with no bit in common both confirm, while a
// lone 01 in the first byte does not. Fewer than four bytes never pass here, even when they begin
// like a confirming reply.
TEST(ReferralReply, SharedBitConfirms) {
    EXPECT_TRUE(CReferral::ReplyConfirms(QByteArray::fromHex("02000000")));
    EXPECT_TRUE(CReferral::ReplyConfirms(QByteArray::fromHex("00005352")));
    EXPECT_FALSE(CReferral::ReplyConfirms(QByteArray::fromHex("00000000")));
    EXPECT_FALSE(CReferral::ReplyConfirms(QByteArray::fromHex("01000000")));
    EXPECT_FALSE(CReferral::ReplyConfirms(QByteArray::fromHex("020000")));
    EXPECT_FALSE(CReferral::ReplyConfirms({}));
}

class Referral : public ::testing::Test {
  protected:
    void SetUp() override { test::DirApp(); }
    // Builds the client's surroundings with a scripted look-up: `resolved` and `error` are what
    // every look-up of that client answers. The result points into the fixture, so a client made
    // from it must not outlive the test body.
    CReferral::Deps Deps(QList<QHostAddress> resolved, int error = 0) {
        CReferral::Deps d;
        d.prompter = &prompter;
        d.bind = QHostAddress(Loop(9));
        d.host = "skn.test";
        d.resolver = [this, resolved, error](const QString&, QObject* ctx,
                                             std::function<void(int, QList<QHostAddress>)> done) {
            ++lookups;
            // Answers from the event loop, after the resolver has returned, and not at all if
            // `ctx` is destroyed first. The values are captured by copy because the call to Deps
            // is long over by then.
            QTimer::singleShot(0, ctx, [done, error, resolved] { done(error, resolved); });
        };
        d.ended = [this](CReferral*) { ++ended; };
        return d;
    }
    ScriptedPrompter prompter;
    int lookups = 0, ended = 0;
};

TEST_F(Referral, SendsTheRequestAndConfirms) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(Loop(2)), 7770));
    QByteArray got;
    QTcpSocket* peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            // TCP may deliver the request in pieces, so they are gathered and the reply goes out
            // only at exactly 1024 bytes.
            got += peer->readAll();
            if (got.size() == 1024) peer->write(QByteArray::fromHex("0200000000"));
        });
    });
    // The first address refuses; the second takes the invitation.
    CReferral r(Deps({QHostAddress(Loop(1)), QHostAddress(Loop(2))}));
    ASSERT_EQ(r.Start("Ann", "ann@x", "Bob", "bob@x", "", "C0FFEE", &server, 0), 0);
    ASSERT_TRUE(Pump([&] { return r.done(); }, 5000)) << got.size();
    EXPECT_EQ(got, CReferral::BuildRequest("Ann", "ann@x", "bob@x", "", "C0FFEE"));
    // One message in all: the refused first address is passed over without telling the user, and
    // without a second look-up.
    ASSERT_EQ(prompter.History().size(), 1u);
    EXPECT_EQ(prompter.History()[0].text, "Halvern has been referred to Bob");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(lookups, 1);
}

TEST_F(Referral, AReplyThatFailsTheTestChangesNothing) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(Loop(3)), 7770));
    QTcpSocket* peer = nullptr;
    int read = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            read += static_cast<int>(peer->readAll().size());
            // Four bytes, so the length is enough and only the bit test can reject it.
            if (read == 1024) peer->write(QByteArray(4, '\0'));
        });
    });
    CReferral r(Deps({QHostAddress(Loop(3))}));
    r.Start("Ann", "ann@x", "Bob", "bob@x", "", "C0FFEE", &server, 0);
    ASSERT_TRUE(Pump([&] { return read == 1024; }));
    // The condition is never true, so this runs the event loop for the full 200 ms, giving the
    // reply time to arrive before checking that nothing came of it.
    Pump([] { return false; }, 200);
    EXPECT_FALSE(r.done());
    EXPECT_TRUE(prompter.History().empty());
}

// Every look-up fails here. Nine reach the resolver; the tenth try ends the client with the
// closing message instead, hence ten messages for nine look-ups.
TEST_F(Referral, TheTenthLookUpEndsTheClient) {
    CReferral r(Deps({}, 11001));
    // A null in this place makes Start return -1; the next call passes a non-null object and goes
    // ahead on the same client.
    EXPECT_EQ(r.Start("Ann", "ann@x", "Bob", "bob@x", "", "C0FFEE", nullptr, 0), -1);
    r.Start("Ann", "ann@x", "Bob", "bob@x", "", "C0FFEE", &r, 0);
    ASSERT_TRUE(Pump([&] { return r.done(); }, 5000));
    EXPECT_EQ(lookups, 9);
    ASSERT_EQ(prompter.History().size(), 10u);
    EXPECT_EQ(prompter.History()[0].text,
              "Unable to Get DNS entry for Referral.\nPlease contact Tech support at Brookfen!");
    EXPECT_EQ(prompter.History()[9].text,
              "Unable to contact the Skein Server.\nYou may not be connected to the internet.\n"
              "Please contact Tech Support at Brookfen!");
    EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace hvn
