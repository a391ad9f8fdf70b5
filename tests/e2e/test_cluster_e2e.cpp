// Telephones (hvn processes under Xvfb) on two hvnd nodes that share one PostgreSQL server: Ann
// registered at the first node, Bob at the second, each on the other's speed dial list. Each sees
// the other come online, Ann calls Bob by name, Bob's quitting reaches Ann through the other
// node; when Bob's node is killed his telephone moves to the next address of its list.
#include "tests/e2e/DirectoryPhone.h"
#include "tests/support/HvndProcess.h"
#include "tests/support/PgCluster.h"

#include <gtest/gtest.h>

#include <memory>

#ifdef HVND_PATH

namespace {

using namespace hvn::test;

class Phone : public DirectoryPhone {
  public:
    // `servers`: the DIRServer setting, addresses separated by commas.
    bool Prepare(const QString& bind, const QString& who, const QString& servers,
                 const QByteArray& names) {
        return DirectoryPhone::Prepare(bind, who, QStringLiteral("pw-") + who, servers, names);
    }
};

class ClusterE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        url_ = pg_.Start();
        ASSERT_FALSE(url_.isEmpty()) << pg_.Error().toStdString();
        ASSERT_TRUE(display_.Start());
        // Telephones send to port 7770; keep-alives every 10 s, the shortest they honour.
        for (auto [node, n] : {std::pair{&n1_, 1}, std::pair{&n2_, 11}})
            ASSERT_TRUE(node->Start(
                Address(n), 7770,
                {QStringLiteral("--database"), url_, QStringLiteral("--keepalive"),
                 QStringLiteral("10000"), QStringLiteral("--log-level"), QStringLiteral("2"),
                 QStringLiteral("--identity"), home_.filePath(QStringLiteral("hvnd.key"))}))
                << node->Log().toStdString();
        ann_ = StartPhone(2, QStringLiteral("Ann"), Address(1) + ',' + Address(11),
                          "Bob,bob@example.org\n");
        bob_ = StartPhone(3, QStringLiteral("Bob"), Address(11) + ',' + Address(1),
                          "Ann,ann@example.org\n");
        for (Phone* p : {ann_.get(), bob_.get()})
            ASSERT_TRUE(p->WaitForLog(QStringLiteral("SETONLINE: Online"), 20000))
                << p->Log().toStdString();
        ASSERT_TRUE(ann_->WaitForLog(QStringLiteral("NOTIFY: Bob has come online"), 15000))
            << ann_->Log().toStdString();
        ASSERT_TRUE(bob_->WaitForLog(QStringLiteral("NOTIFY: Ann has come online"), 15000))
            << bob_->Log().toStdString();
        // Each at its node.
        EXPECT_TRUE(n1_.Log().contains(QStringLiteral("r %1:").arg(ann_->address)));
        EXPECT_TRUE(n2_.Log().contains(QStringLiteral("r %1:").arg(bob_->address)));
    }
    std::unique_ptr<Phone> StartPhone(int n, const QString& who, const QString& servers,
                                      const QByteArray& names) {
        auto p = std::make_unique<Phone>();
        EXPECT_TRUE(p->Prepare(Address(n), who, servers, names));
        EXPECT_TRUE(p->Start(display_)) << p->Log().toStdString();
        display_.Xdo({QStringLiteral("windowmove"), p->mainWindow, QString::number((n - 2) * 420),
                      QStringLiteral("0")});
        return p;
    }

    PgCluster pg_;
    QTemporaryDir home_;  // the nodes' identity key
    QString url_;
    Display display_;
    HvndProcess n1_, n2_;
    std::unique_ptr<Phone> ann_, bob_;
};

TEST_F(ClusterE2E, PresenceACallByNameAndGoodbyeAcrossNodes) {
    // A double-click on Bob: looked up at Ann's node, found at the other, Bob rings.
    display_.Focus(ann_->mainWindow);
    display_.Xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), ann_->mainWindow,
                  QStringLiteral("60"), QStringLiteral("78"), QStringLiteral("click"),
                  QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                  QStringLiteral("120"), QStringLiteral("1")});
    ASSERT_TRUE(
        ann_->WaitForLog(QStringLiteral("CONNECT: Calling Bob @ %1 on Line 1").arg(bob_->address)))
        << ann_->Log().toStdString();
    ASSERT_TRUE(bob_->WaitForLog(
        QStringLiteral("CALLPROMPT: Line 1: Ann is calling you.  Answer the Phone?")))
        << bob_->Log().toStdString();
    const QString prompt = display_.WaitForWindow(QStringLiteral("Phone Call"), bob_->pid());
    ASSERT_FALSE(prompt.isEmpty());
    display_.Keys(prompt, {QStringLiteral("key"), QStringLiteral("Escape")});

    // Bob quits: his goodbye at the second node reaches Ann at the first.
    bob_->Stop();
    ASSERT_TRUE(ann_->WaitForLog(QStringLiteral("NOTIFY: Bob has gone offline"), 15000))
        << ann_->Log().toStdString();
}

TEST_F(ClusterE2E, BobsNodeKilledHisTelephoneRegistersAtTheOther) {
    n2_.Kill9();
    // Two keep-alives and two registrations without an answer, then the next address: one
    // registration cycle (40 to 50 s with keep-alives every 10 s; more on a loaded machine).
    ASSERT_TRUE(n1_.WaitForLog(QStringLiteral("r %1:").arg(bob_->address), 90000))
        << bob_->Log().toStdString();
    ASSERT_TRUE(bob_->WaitForLog(QStringLiteral("Registering with %1").arg(Address(1)), 1000))
        << bob_->Log().toStdString();
    // Ann has Bob online again (she may have seen him lapse meanwhile, never for longer).
    ASSERT_TRUE(WaitFor(
        [&] {
            const QString log = ann_->Log();
            return log.lastIndexOf(QStringLiteral("NOTIFY: Bob has come online")) >
                   log.lastIndexOf(QStringLiteral("NOTIFY: Bob has gone offline"));
        },
        15000))
        << ann_->Log().toStdString();
    // Nothing of the accounts is lost; Bob's row is the first node's now.
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM account")), QStringLiteral("2"));
    const QString row = QStringLiteral("%1:7770").arg(Address(1));
    EXPECT_TRUE(WaitFor(
        [&] {
            return pg_.Sql(QStringLiteral(
                       "SELECT node FROM presence WHERE email = 'bob@example.org'")) == row;
        },
        5000));
}

}  // namespace

#endif
