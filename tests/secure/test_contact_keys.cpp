// The call keys a telephone remembers of its contacts (hvn.keys): the file as other telephones
// may have written it, and what a call to or from a contact whose key changed shows, between
// whole telephones in one process over real loopback sockets.
#include "call/PrivacyHookup.h"
#include "secure/CallSession.h"
#include "secure/ContactKeys.h"
#include "secure/SecureWire.h"
#include "tests/call/CallHarness.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::Loopback;
using test::TestPhone;
using test::WaitFor;

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ContactKeysFile, OldNewAndForeignLinesSurviveARewrite) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hvn.keys"));
    const QByteArray k1 = secure::RandomBytes(32), k2 = secure::RandomBytes(32),
                     k3 = secure::RandomBytes(32);
    // No file yet (a telephone from before it): nothing known, and the first key is kept.
    secure::ContactKeys keys(path);
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Compare(QStringLiteral("bob@example.org"), k1),
              secure::ContactKeys::Seen::First);
    ASSERT_TRUE(keys.Remember(QStringLiteral("Bob@Example.org"), k1));
    EXPECT_EQ(ReadAll(path), "bob@example.org " + secure::KeyText(k1) + '\n');

    // A file with a comment, a line of a later format (more after the key), a line that is no
    // entry, a key of the wrong length, a second line for the same e-mail and CR LF endings.
    const QByteArray written =
        "# keys\r\n"
        "cy@example.org " +
        secure::KeyText(k2) +
        " verified 2026-12-01\r\n"
        "bob@example.org " +
        secure::KeyText(k1) +
        "\n"
        "what is this\n"
        "dee@example.org AAAA\n"
        "bob@example.org " +
        secure::KeyText(k3) + "\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(written);
    }
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Size(), 2);
    EXPECT_EQ(keys.Compare(QStringLiteral("CY@example.org"), k2), secure::ContactKeys::Seen::Same);
    EXPECT_EQ(keys.Compare(QStringLiteral("bob@example.org"), k3),
              secure::ContactKeys::Seen::Changed);
    EXPECT_EQ(keys.Compare(QStringLiteral("dee@example.org"), k3),
              secure::ContactKeys::Seen::First);
    // Bob's key replaced: the entries first (Cy's extra kept), then every other line as it was.
    ASSERT_TRUE(keys.Remember(QStringLiteral("bob@example.org"), k3));
    EXPECT_EQ(ReadAll(path), "cy@example.org " + secure::KeyText(k2) +
                                 " verified 2026-12-01\n"
                                 "bob@example.org " +
                                 secure::KeyText(k3) +
                                 "\n# keys\nwhat is this\ndee@example.org AAAA\n"
                                 "bob@example.org " +
                                 secure::KeyText(k3) + "\n");
    // What cannot be a line is not remembered.
    EXPECT_FALSE(keys.Remember(QStringLiteral("eve@example.org"), QByteArray(31, 'k')));
    EXPECT_FALSE(keys.Remember(QStringLiteral("eve@example.org\nmal@example.org"), k1));
    EXPECT_FALSE(keys.Remember(QStringLiteral("eve @example.org"), k1));
    EXPECT_FALSE(keys.Find(QStringLiteral("mal@example.org")));
}

TEST(ContactKeysFile, AFullFileTakesNoMoreAndAFileThatCannotBeWrittenStaysWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hvn.keys"));
    QByteArray many;
    const QByteArray key = secure::KeyText(secure::RandomBytes(32));
    for (int i = 0; i < secure::ContactKeys::kMaxEntries + 10; ++i)
        many += "p" + QByteArray::number(i) + "@example.org " + key + '\n';
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(many);
    }
    secure::ContactKeys keys(path);
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Size(), secure::ContactKeys::kMaxEntries);
    EXPECT_FALSE(keys.Remember(QStringLiteral("new@example.org"), secure::RandomBytes(32)));
    // The lines beyond the bound are kept as they were.
    EXPECT_EQ(ReadAll(path), many);

    // The folder gone: nothing is remembered, nothing breaks.
    secure::ContactKeys nowhere(dir.filePath(QStringLiteral("missing/hvn.keys")));
    ASSERT_TRUE(nowhere.Load());
    EXPECT_FALSE(nowhere.Remember(QStringLiteral("bob@example.org"), secure::RandomBytes(32)));
}

// Ann has Bob on her speed dial list; Bob calls her by address (his caller ID names him).
class ContactKeyCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ann = Phone(2, "Ann");
        ASSERT_TRUE(QDir().mkpath(ann->dir.filePath(QStringLiteral("program"))));
        QFile names(ann->dir.filePath(QStringLiteral("program/hvn.lst")));
        ASSERT_TRUE(names.open(QIODevice::WriteOnly));
        names.write("Bob,bob@example.org\nCy,cy@example.org\n");
        names.close();
        NewBob();
    }
    static std::unique_ptr<TestPhone> Phone(int n, const QString& name) {
        return std::make_unique<TestPhone>(Loopback(n), name, name.toLower() + "@example.org", true,
                                           nullptr,
                                           [](TestPhone& p) { PrivacyComponent::Install(*p.dlg); });
    }
    // A Bob with a home of his own, so a call key of his own.
    void NewBob() {
        bob.reset();
        bob = Phone(3, "Bob");
        ASSERT_TRUE(bob->calls->Listener());
    }
    static QString Mark(TestPhone& p) {
        auto* l = p.dlg->findChild<QLabel*>(QString::fromLatin1(kPrivacyMarkName));
        return l && !l->isHidden() ? l->text() : QString();
    }
    static QString MarkTip(TestPhone& p) {
        auto* l = p.dlg->findChild<QLabel*>(QString::fromLatin1(kPrivacyMarkName));
        return l ? l->toolTip() : QString();
    }
    static const secure::CallSession* Session(TestPhone& p) {
        return PrivacyComponent::Of(*p.dlg)->Session(1);
    }
    // Bob calls Ann; true once her telephone rings with the call private on both sides.
    bool BobCalls() {
        bob->DialAddress(ann->address);
        return WaitFor([&] { return ann->prompt() != nullptr; }) && Session(*ann) &&
               Session(*ann)->IsPrivate() && Session(*bob) && Session(*bob)->IsPrivate();
    }
    void End(bool answered) {
        if (answered) {
            ann->prompt()->OnYes();
            ASSERT_TRUE(WaitFor([&] { return bob->state() == kStateTalking; }));
        }
        bob->calls->HangUp(1);
        ASSERT_TRUE(WaitFor([&] { return ann->state() == kStateIdle; }));
    }
    QString Remembered() {
        secure::ContactKeys keys(ann->dir.filePath(QStringLiteral("program/hvn.keys")));
        keys.Load();
        const auto k = keys.Find(QStringLiteral("bob@example.org"));
        return k ? QString::fromLatin1(secure::KeyText(*k)) : QString();
    }

    std::unique_ptr<TestPhone> ann, bob;
};

TEST_F(ContactKeyCalls, AChangedKeyIsToldOnEveryCallUntilOneIsTakenThenItIsBobsKey) {
    // The first private call with Bob: his key is remembered, the lock as always.
    ASSERT_TRUE(BobCalls());
    const QByteArray first = Session(*ann)->PeerKey();
    EXPECT_EQ(Mark(*ann), QStringLiteral("\U0001F512 Private, code %1").arg(Session(*ann)->Sas()));
    End(true);
    EXPECT_EQ(Remembered(), QString::fromLatin1(secure::KeyText(first)));
    // The same key again: nothing to say.
    ASSERT_TRUE(BobCalls());
    EXPECT_EQ(Mark(*ann), QStringLiteral("\U0001F512 Private, code %1").arg(Session(*ann)->Sas()));
    End(false);

    // Bob's telephone has another key now (a new computer, or someone posing as Bob). The call
    // rings, and Ann's call window says so beside the code the two can compare; Bob sees the
    // lock (Ann's key is what it was).
    NewBob();
    for (bool answered : {false, true}) {
        ASSERT_TRUE(BobCalls()) << answered;
        const QString code = Session(*ann)->Sas();
        const QByteArray proven = Session(*ann)->PeerKey();
        EXPECT_EQ(code, Session(*bob)->Sas());
        EXPECT_EQ(Mark(*ann),
                  QStringLiteral("\u26A0 Not verified: Bob's key has changed, code %1").arg(code))
            << answered;
        EXPECT_EQ(Mark(*bob), QStringLiteral("\U0001F512 Private, code %1").arg(code));
        // Hovering over the mark says what it means.
        EXPECT_TRUE(
            MarkTip(*ann).contains(QStringLiteral("Read the code %1 to each other").arg(code)))
            << MarkTip(*ann).toStdString();
        EXPECT_TRUE(MarkTip(*bob).isEmpty());
        End(answered);
        // Not taken: the old key stays, and the next call says it again. Taken: the new key
        // is Bob's from now on.
        EXPECT_EQ(Remembered(), QString::fromLatin1(secure::KeyText(answered ? proven : first)))
            << answered;
    }
    ASSERT_TRUE(BobCalls());
    EXPECT_EQ(Mark(*ann), QStringLiteral("\U0001F512 Private, code %1").arg(Session(*ann)->Sas()));
    EXPECT_NE(Remembered(), QString::fromLatin1(secure::KeyText(first)));
    EXPECT_EQ(Remembered(), QString::fromLatin1(secure::KeyText(Session(*ann)->PeerKey())));
    End(false);
}

TEST_F(ContactKeyCalls, AContactWhoseTelephoneWasPrivateBeforeCallingInTheClearIsMarked) {
    ASSERT_TRUE(BobCalls());
    End(false);
    // "Bob" calls again without asking for privacy (an older telephone, or someone who took
    // the offer out of his caller ID): in the clear, and Ann's mark says she expected better.
    // Cy, on the list but never heard privately, calling the same way: just not private.
    struct Case {
        const char* name;
        const char* email;
        QString mark;
    } cases[] = {
        {"Bob", "bob@example.org",
         QStringLiteral("This call is not private (expected a private one)")},
        {"Cy", "cy@example.org", QStringLiteral("This call is not private")},
    };
    for (const Case& c : cases) {
        test::RawPeer old;
        ASSERT_TRUE(old.ConnectTo(ann->address, Loopback(7)));
        old.Send(BuildCallerId(QString::fromLatin1(c.name), QString::fromLatin1(c.email)));
        ASSERT_TRUE(WaitFor([&] { return ann->prompt() != nullptr; })) << c.name;
        EXPECT_EQ(Mark(*ann), c.mark) << c.name;
        ann->calls->HangUp(1);
        ASSERT_TRUE(WaitFor([&] { return ann->state() == kStateIdle; }));
    }
}

TEST_F(ContactKeyCalls, OnlyContactsAreRememberedAndACallByAddressNamesNobody) {
    // Cy is on the list: remembered. Dee is not: her calls leave the file as it is.
    auto cy = Phone(4, "Cy");
    auto dee = Phone(5, "Dee");
    for (TestPhone* p : {cy.get(), dee.get()}) {
        p->DialAddress(ann->address);
        ASSERT_TRUE(WaitFor([&] { return ann->prompt() != nullptr; }));
        ASSERT_TRUE(Session(*ann) && Session(*ann)->IsPrivate());
        p->calls->HangUp(1);
        ASSERT_TRUE(WaitFor([&] { return ann->state() == kStateIdle; }));
    }
    secure::ContactKeys keys(ann->dir.filePath(QStringLiteral("program/hvn.keys")));
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Size(), 1);
    EXPECT_TRUE(keys.Find(QStringLiteral("cy@example.org")));
    // Ann calls Bob by address: the e-mail dialled is the address, nobody's entry.
    ann->DialAddress(bob->address);
    ASSERT_TRUE(WaitFor([&] { return bob->prompt() != nullptr; }));
    ann->calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return bob->state() == kStateIdle; }));
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Size(), 1);
}

}  // namespace
}  // namespace hvn
