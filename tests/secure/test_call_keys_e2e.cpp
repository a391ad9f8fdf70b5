// Call keys between real telephones (hvn processes under Xvfb) on two hvnd nodes that share one
// PostgreSQL server: Ann registered at the first node, Bob at the second, each on the other's
// speed dial list. Ann's look-up of Bob, answered at her node from his node's row, gives his call
// key, and their call proves it; a row an older node writes loses the key; a database an older
// node left is brought up to date at start. Then what each telephone remembers of the other's
// key, and what it says when that key changed.
#include "tests/e2e/DirectoryPhone.h"
#include "tests/support/DirDatagrams.h"
#include "tests/support/HvndProcess.h"
#include "tests/support/PgCluster.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

#if defined(HVN_PATH) && defined(HVND_PATH)

namespace hvn::test {
namespace {

class Phone : public DirectoryPhone {
  public:
    // The five-digit code and the peer's key of the last private call on line 1, from the log.
    QString Code() const { return Last(1); }
    QString PeerKey() const { return Last(2); }
    // The key the directory gave for the callee of the last call placed ("" when none).
    QString DirectoryKey() const {
        static const QRegularExpression re(
            QStringLiteral("PRIVACY: Line 1: asking \\S+ for a private call( \\(the directory "
                           "gave the call key ([A-Za-z0-9_-]{43})\\))?\n"));
        QString key;
        for (auto it = re.globalMatch(Log()); it.hasNext();) key = it.next().captured(2);
        return key;
    }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
    QByteArray KeysFile() const {
        QFile f(home.filePath(QStringLiteral("program/hvn.keys")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Deletes a value of the telephone's key in this home with hvnreg.
    bool Delete(const QString& value) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HVN_HOME"), home.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(HVNREG_PATH),
                {QStringLiteral("delete"), QStringLiteral("HKLM\\Software\\Brookfen\\HVN"), value});
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

  private:
    QString Last(int group) const {
        static const QRegularExpression re(QStringLiteral(
            "PRIVACY: Line 1: private, code (\\d{5}), peer key ([A-Za-z0-9_-]{43})"));
        QString out;
        for (auto it = re.globalMatch(Log()); it.hasNext();) out = it.next().captured(group);
        return out;
    }
};

class CallKeysE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        url_ = pg_.Start();
        ASSERT_FALSE(url_.isEmpty()) << pg_.Error().toStdString();
        ASSERT_TRUE(display_.Start());
    }
    bool StartNode(HvndProcess& node, int n) {
        // Telephones send to port 7770; keep-alives every 10 s, the shortest they honour.
        return node.Start(
            Address(n), 7770,
            {QStringLiteral("--database"), url_, QStringLiteral("--keepalive"),
             QStringLiteral("10000"), QStringLiteral("--log-level"), QStringLiteral("2"),
             QStringLiteral("--identity"), home_.filePath(QStringLiteral("hvnd.key"))});
    }
    void StartNodes() {
        ASSERT_TRUE(StartNode(n1_, 1)) << n1_.Log().toStdString();
        ASSERT_TRUE(StartNode(n2_, 11)) << n2_.Log().toStdString();
    }
    std::unique_ptr<Phone> StartPhone(int n, const QString& who, const QString& servers,
                                      const QByteArray& names) {
        auto p = std::make_unique<Phone>();
        EXPECT_TRUE(p->Prepare(Address(n), who, QStringLiteral("pw-") + who, servers, names));
        EXPECT_TRUE(p->Start(display_)) << p->Log().toStdString();
        display_.Xdo({QStringLiteral("windowmove"), p->mainWindow, QString::number((n - 2) * 420),
                      QStringLiteral("0")});
        EXPECT_TRUE(p->WaitForLog(QStringLiteral("SETONLINE: Online"), 20000))
            << p->Log().toStdString();
        return p;
    }
    // Ann at the first node, Bob at the second, each on the other's list and seen online.
    void StartPhones() {
        ann_ = StartPhone(2, QStringLiteral("Ann"), Address(1) + ',' + Address(11),
                          "Bob,bob@example.org\n");
        bob_ = StartPhone(3, QStringLiteral("Bob"), Address(11) + ',' + Address(1),
                          "Ann,ann@example.org\n");
        ASSERT_TRUE(ann_->WaitForLog(QStringLiteral("NOTIFY: Bob has come online"), 15000))
            << ann_->Log().toStdString();
        ASSERT_TRUE(n1_.Log().contains(QStringLiteral("r %1:").arg(ann_->address)));
        ASSERT_TRUE(n2_.Log().contains(QStringLiteral("r %1:").arg(bob_->address)));
    }
    // Ann double-clicks Bob on her list (looked up at her node) and Bob answers; true once
    // both sides' calls are private.
    bool AnnCallsBob() {
        const int ann = ann_->Count(QStringLiteral("private, code"));
        const int bob = bob_->Count(QStringLiteral("private, code"));
        const int answered = ann_->Count(QStringLiteral("Call answered on Line 1"));
        display_.Focus(ann_->mainWindow);
        display_.Xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), ann_->mainWindow,
                      QStringLiteral("60"), QStringLiteral("78"), QStringLiteral("click"),
                      QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                      QStringLiteral("120"), QStringLiteral("1")});
        if (!Answer(display_, *bob_)) return false;
        return WaitFor(
            [&] {
                return ann_->Count(QStringLiteral("private, code")) > ann &&
                       bob_->Count(QStringLiteral("private, code")) > bob &&
                       ann_->Count(QStringLiteral("Call answered on Line 1")) > answered;
            },
            15000);
    }
    void HangUpBoth() {
        const int ended = bob_->Count(QStringLiteral("HANGUP: Hanging Up Line 1"));
        HangUp(display_, *ann_);
        EXPECT_TRUE(WaitFor(
            [&] { return bob_->Count(QStringLiteral("HANGUP: Hanging Up Line 1")) > ended; },
            10000));
    }
    // Bob's call key in the presence row, as key text ("" when the row has none).
    QString RowKey(const QString& email) {
        return pg_.Sql(QStringLiteral("SELECT translate(rtrim(encode(call_key, 'base64'), '='), "
                                      "'+/', '-_') FROM presence WHERE email = '%1'")
                           .arg(email));
    }

    PgCluster pg_;
    QTemporaryDir home_;  // the nodes' identity key
    QString url_;
    Display display_;
    HvndProcess n1_, n2_;
    std::unique_ptr<Phone> ann_, bob_;
};

TEST_F(CallKeysE2E, ALookUpAnsweredFromAnotherNodesRowGivesTheCallKeyTheCallProves) {
    // The database as an older node leaves it: no call keys in the presence rows. The next
    // node to start adds them (and still lets older nodes start: the schema version stays).
    ASSERT_TRUE(StartNode(n1_, 1)) << n1_.Log().toStdString();
    n1_.Stop();
    pg_.Sql(
        QStringLiteral("ALTER TABLE presence DROP COLUMN call_key CASCADE; DROP TRIGGER "
                       "presence_key_kept ON presence"));
    ASSERT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM information_schema.columns WHERE "
                                     "table_name = 'presence' AND column_name = 'call_key'")),
              QStringLiteral("0"));
    StartNodes();
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM information_schema.columns WHERE "
                                     "table_name = 'presence' AND column_name = 'call_key'")),
              QStringLiteral("1"));
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT max(version) FROM schema_version")),
              QStringLiteral("2"));
    StartPhones();

    ASSERT_TRUE(AnnCallsBob()) << ann_->Log().toStdString() << bob_->Log().toStdString();
    // Ann's node answered from Bob's row: with his key, the one his telephone proved.
    EXPECT_TRUE(n1_.Log().contains(QStringLiteral("bob@example.org: online at %1 (node %2:7770)")
                                       .arg(bob_->address, Address(11))))
        << n1_.Log().toStdString();
    const QString key = ann_->DirectoryKey();
    ASSERT_EQ(key.size(), 43) << ann_->Log().toStdString();
    EXPECT_EQ(ann_->PeerKey(), key);
    EXPECT_EQ(RowKey(QStringLiteral("bob@example.org")), key);
    EXPECT_EQ(ann_->Code(), bob_->Code());
    EXPECT_FALSE(ann_->Log().contains(QStringLiteral("This call is not private")));
    HangUpBoth();

    // Bob's telephone registers again where it was with another key: the other node's copy
    // follows (the change is published though nothing else of the row changed).
    DirPhone asker(Address(7), Address(1), 7770, "cy@example.org");
    ASSERT_TRUE(asker.Bound());
    const QByteArray other(32, '\x5a');
    pg_.Sql(QStringLiteral("UPDATE presence SET call_key = decode('%1', 'hex') WHERE email = "
                           "'bob@example.org'")
                .arg(QString::fromLatin1(other.toHex())));
    DirReply g;
    EXPECT_TRUE(WaitFor(
        [&] {
            g = Ask(asker, 't', "bob@example.org", "ge", {}, 2000);
            return g.Field(7) ==
                   other.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        },
        5000))
        << g.fields.join(';').toStdString();

    // An older node writes Bob's row as it writes rows (it knows no key) for a registration at
    // itself: the key was that of the registration before and goes; a look-up at either node
    // then gives none (six fields, as older telephones read), and nothing breaks.
    pg_.Sql(QStringLiteral(
        "INSERT INTO presence (email, name, address, port, node, lease_until) VALUES "
        "('bob@example.org', 'Bob', 2130706433, 7770, 'older:7770', hvnd_now_ms() + 600000) "
        "ON CONFLICT (email) DO UPDATE SET name = excluded.name, address = excluded.address, "
        "port = excluded.port, node = excluded.node, lease_until = excluded.lease_until"));
    EXPECT_EQ(RowKey(QStringLiteral("bob@example.org")), QString());
    ASSERT_TRUE(WaitFor(
        [&] {
            g = Ask(asker, 't', "bob@example.org", "ge", {}, 2000);
            return g.command == 'g' && g.Field(3) == QByteArray("127.0.0.1");
        },
        5000));
    EXPECT_EQ(g.fields.size(), 6) << g.fields.join(';').toStdString();
}

TEST_F(CallKeysE2E, AContactsChangedKeyIsToldPlainlyTheCallGoesOnAndTheNewKeyIsKept) {
    StartNodes();
    StartPhones();
    // The first private call: each remembers the other's key beside the speed dial list.
    ASSERT_TRUE(AnnCallsBob()) << ann_->Log().toStdString() << bob_->Log().toStdString();
    const QString first = ann_->PeerKey();
    EXPECT_TRUE(ann_->Log().contains(QStringLiteral("bob@example.org's call key remembered")));
    EXPECT_TRUE(bob_->Log().contains(QStringLiteral("ann@example.org's call key remembered")));
    EXPECT_EQ(ann_->KeysFile(), "bob@example.org " + first.toLatin1() + '\n');
    EXPECT_EQ(bob_->KeysFile(), "ann@example.org " + bob_->PeerKey().toLatin1() + '\n');
    HangUpBoth();

    // Bob's telephone gets a new call key (its stored one gone: a new computer, say).
    bob_->Stop();
    ASSERT_TRUE(bob_->Delete(QStringLiteral("CallKey")));
    ASSERT_TRUE(bob_->Start(display_)) << bob_->Log().toStdString();
    ASSERT_TRUE(bob_->WaitForLog(QStringLiteral("SETONLINE: Online"), 20000))
        << bob_->Log().toStdString();
    ASSERT_TRUE(bob_->WaitForLog(QStringLiteral("New call key made"), 1000));

    // Bob calls Ann first and she lets it ring out (refuses it): her telephone says the key
    // changed while it rings, and keeps the old key, since she never took the call.
    ASSERT_TRUE(WaitFor(
        [&] { return bob_->Log().contains(QStringLiteral("NOTIFY: Ann has come online")); }, 15000))
        << bob_->Log().toStdString();
    display_.Focus(bob_->mainWindow);
    display_.Xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), bob_->mainWindow,
                  QStringLiteral("60"), QStringLiteral("78"), QStringLiteral("click"),
                  QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                  QStringLiteral("120"), QStringLiteral("1")});
    const QString prompt = display_.WaitForWindow(QStringLiteral("Phone Call"), ann_->pid());
    ASSERT_FALSE(prompt.isEmpty()) << bob_->Log().toStdString();
    EXPECT_TRUE(ann_->WaitForLog(QStringLiteral("bob@example.org's call key has changed")))
        << ann_->Log().toStdString();
    const int ended = ann_->Count(QStringLiteral("HANGUP: Hanging Up Line 1"));
    display_.Keys(prompt, {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(WaitFor(
        [&] { return ann_->Count(QStringLiteral("HANGUP: Hanging Up Line 1")) > ended; }, 10000));
    EXPECT_EQ(ann_->KeysFile(), "bob@example.org " + first.toLatin1() + '\n');
    EXPECT_FALSE(ann_->Log().contains(QStringLiteral("new call key remembered")));
    // Bob closes the box that says so.
    ASSERT_TRUE(bob_->WaitForLog(QStringLiteral("MESSAGEBOX: Halvern: Ann didn't answer")));
    const QString box =
        display_.WaitForWindow(QStringLiteral("Halvern"), bob_->pid(), 10000, bob_->mainWindow);
    ASSERT_FALSE(box.isEmpty());
    display_.Keys(box, {QStringLiteral("key"), QStringLiteral("Return")});

    // Ann calls him: her node gives the new key (it learnt it from his node), the call is
    // private and goes on, and Ann's telephone says plainly that Bob's key is not the one it
    // knows, with the code to compare; Bob's knows Ann's.
    ASSERT_TRUE(WaitFor(
        [&] { return ann_->Log().count(QStringLiteral("NOTIFY: Bob has come online")) >= 2; },
        15000))
        << ann_->Log().toStdString();
    ASSERT_TRUE(AnnCallsBob()) << ann_->Log().toStdString() << bob_->Log().toStdString();
    const QString second = ann_->PeerKey();
    EXPECT_NE(second, first);
    EXPECT_EQ(ann_->DirectoryKey(), second);
    EXPECT_EQ(ann_->Code(), bob_->Code());
    EXPECT_TRUE(ann_->Log().contains(
        QStringLiteral("bob@example.org's call key has changed: remembered %1, proven %2. The "
                       "call is not verified: compare the code %3 with Bob")
            .arg(first, second, ann_->Code())))
        << ann_->Log().toStdString();
    EXPECT_EQ(ann_->Count(QStringLiteral("bob@example.org's call key has changed")), 2);
    EXPECT_TRUE(bob_->Log().contains(
        QStringLiteral("the call key is the one remembered for ann@example.org")));
    // The call was taken with the change shown: Bob's new key is the one kept from now on.
    HangUpBoth();
    EXPECT_TRUE(ann_->WaitForLog(QStringLiteral("bob@example.org's new call key remembered")));
    EXPECT_EQ(ann_->KeysFile(), "bob@example.org " + second.toLatin1() + '\n');
}

}  // namespace
}  // namespace hvn::test

#endif
