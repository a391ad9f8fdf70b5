// The directory wiring of a whole telephone window (offscreen) against a fake directory server
// on loopback: the online indicator and timer 400 with its download hand-off, presence marks
// with sound and notice, a dial by name that connects to the address the server gives, the
// lost server, and a change of personal information through dialog 156.
#include "call/DirectoryHookup.h"
#include "contacts/CSpeedDialDlg.h"
#include "contacts/SpeedDialBook.h"
#include "directory/CDirServer.h"
#include "directory/DirWire.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "tests/call/CallHarness.h"

#include <QAction>
#include <QListWidget>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;

// A real window talks over UDP to a socket that plays the directory server. Datagrams from the
// window are descrambled into got, and answers are scrambled back to whoever sent last. Tests
// drive the window with commands and hand-fired timers, then wait for text in got or for a change
// in the window.
class DirectoryWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        phone = std::make_unique<TestPhone>(Loopback(61), "Ann", "ann@x", false);
        ASSERT_TRUE(server.bind(QHostAddress(Loopback(60)), dirwire::kDirPort));
        // The loop empties the socket because QUdpSocket does not signal readyRead again while an
        // earlier datagram is still unread. Each read also overwrites from and fromPort, so an
        // answer goes to the latest sender.
        QObject::connect(&server, &QUdpSocket::readyRead, [this] {
            while (server.hasPendingDatagrams()) {
                QByteArray d(static_cast<int>(server.pendingDatagramSize()), '\0');
                server.readDatagram(d.data(), d.size(), &from, &fromPort);
                // The same call with the same key is used in both directions: here to read what
                // the window sent, in Reply to write what it will read.
                dirwire::Scramble(d, dirwire::kDefaultDirKey);
                got << QString::fromUtf8(d);
            }
        });
        dir = DirectoryComponent::Install(*phone->dlg);
        // Records the mode of a download step instead of downloading, so a test can compare the
        // whole sequence.
        phone->dlg->ext.downloadStep = [this](int mode) { steps.push_back(mode); };
        {
            // The enclosing block matters: leaving it destroys the QFile, which flushes and closes
            // it before LoadNames reads the names.
            QFile f(QDir(phone->dlg->installDir()).filePath("hvn.lst"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("Bob,bob@x\nCy,cy@x\n");
        }
        // Server address and password must be in place before the startup timer fires, because the
        // registration it triggers goes to that address and carries that password.
        phone->dlg->settings().dirServer = Loopback(60);
        phone->dlg->settings().pw = "pw";
        dir->LoadNames(true);
        phone->timers->Fire(ids::kTimerStartup);
        // This wait also fills from and fromPort. Until the first datagram is in, Reply has no
        // destination.
        ASSERT_TRUE(WaitFor([&] { return !got.isEmpty(); }));
        ASSERT_TRUE(got[0].startsWith("rann@x;Ann;pw;1.1.2;"));
    }
    // Needs at least one datagram received beforehand, which SetUp ensures by waiting for the
    // registration.
    void Reply(const QString& text) {
        QByteArray d = text.toUtf8();
        dirwire::Scramble(d, dirwire::kDefaultDirKey);
        server.writeDatagram(d, from, fromPort);
    }
    // Accepts the registration and waits until the window has taken it in. SetUp stops before this
    // point, so a test can also look at the window while it is still offline.
    void Online() {
        Reply("r0;1.1.2;0;");
        ASSERT_TRUE(WaitFor([&] { return phone->dlg->online() == 1; }));
    }
    QListWidget* List() { return phone->dlg->ControlAs<QListWidget>(ids::kSpeedDialList); }
    // Rows come in display order. Row 0 is "[Call New User]", so names start at row 1.
    QStringList Shown() {
        QStringList out;
        for (int i = 0; i < List()->count(); ++i) out << List()->item(i)->text();
        return out;
    }

    std::unique_ptr<TestPhone> phone;
    // Not deleted by the fixture: Install's result can be dropped altogether, as the first-start
    // test does.
    DirectoryComponent* dir = nullptr;
    QUdpSocket server;
    QHostAddress from;
    quint16 fromPort = 0;
    // Descrambled datagrams, oldest first. Clear it before waiting for a text that was already
    // sent once, or the old entry satisfies the wait at once.
    QStringList got;
    std::vector<int> steps;
};

TEST_F(DirectoryWindow, OnlineIndicatorPresenceAndTheDownloadTick) {
    EXPECT_EQ(phone->text(ids::kOnlineText), "Finding Net Phone Book..");
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(phone->dlg->Control(ids::kSend)->isEnabled());
    Online();
    EXPECT_EQ(phone->text(ids::kOnlineText), "Online");
    EXPECT_EQ(phone->timers->Interval(ids::kTimerOnline), 1000);
    EXPECT_TRUE(List()->isEnabled());
    EXPECT_TRUE(phone->dlg->Control(ids::kSend)->isEnabled());
    EXPECT_TRUE(phone->dlg->MenuAction(ids::kCmdPersonalInfo)->isEnabled());
    // The presence list went out after the registration reply.
    ASSERT_TRUE(WaitFor([&] { return got.contains("uann@x;bob@x;cy@x"); }));

    // The fields are address, name, IP address, port, two numbers and a mark. A sixth field of 0
    // brings the person online, and 2 takes them offline in a later test. The mark comes back in
    // the "v" acknowledgement, here T1.
    Reply("ncy@x;Cy;10.0.0.3;7770;1;0;T1");
    ASSERT_TRUE(WaitFor([&] { return Shown().value(1) == "Cy"; }));
    // The file lists Bob before Cy, yet Cy moves to row 1 because entries that are online stand
    // above those that are not.
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "Cy", "Bob"}));
    EXPECT_EQ(List()->item(1)->data(SpeedDialBook::kImageRole).toInt(), 1);
    EXPECT_TRUE(phone->played().contains("on.wav"));
    ASSERT_TRUE(dir->notice());
    EXPECT_EQ(dir->notice()->text(), "Cy has come online");
    ASSERT_TRUE(WaitFor([&] { return got.contains("vann@x;T1"); }));

    // Timer 400: a download step outside calls; in a call only while no voice flows.
    phone->timers->Fire(ids::kTimerOnline);
    phone->line(1).state = kStateTalking;
    phone->dlg->SetTxLight(1, true);
    phone->timers->Fire(ids::kTimerOnline);
    phone->dlg->SetTxLight(1, false);
    phone->timers->Fire(ids::kTimerOnline);
    phone->line(1).state = kStateIdle;
    // Three ticks give two steps. The first, with the line idle, records 1. The second, talking
    // with the transmit light on, records nothing. The third, still talking but with the light
    // off, records 2.
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));

    // The server stops answering: offline, no more ticks.
    phone->dlg->port().Post(kWmDirLost);
    // The message is posted, not handled on the spot, so the state changes only once the event
    // loop has run.
    ASSERT_TRUE(WaitFor([&] { return phone->dlg->online() == 0; }));
    EXPECT_EQ(phone->text(ids::kOnlineText), "Finding Net Phone Book..");
    EXPECT_FALSE(phone->timers->IsRunning(ids::kTimerOnline));
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(phone->dlg->Control(ids::kSend)->isEnabled());
}

TEST_F(DirectoryWindow, ADoubleClickOnANameLooksUpAndConnects) {
    Online();
    QTcpServer bob;
    // Bob must be listening before the look-up is answered, since the window connects as soon as
    // it has his address.
    ASSERT_TRUE(bob.listen(QHostAddress(Loopback(62)), kPeerPort));
    List()->setCurrentRow(1);  // Bob
    // The command acts on the current row, so the row has to be selected first.
    phone->dlg->OnCommand(ids::kSpeedDialList);
    ASSERT_TRUE(WaitFor([&] { return got.contains("tbob@x"); }));
    EXPECT_EQ(phone->state(), kStateFinding);
    // Timer 201 covers the wait for the look-up, 10 seconds here. The answer stops it, as checked
    // below.
    EXPECT_EQ(phone->timers->Interval(201), 10000);
    Reply(QStringLiteral("gbob@x;Bob;%1;7770;0;0").arg(Loopback(62)));
    // The connection is left pending and Bob never says anything, which keeps the call in the
    // calling state for the rest of the test.
    ASSERT_TRUE(WaitFor([&] { return bob.hasPendingConnections(); }));
    EXPECT_EQ(phone->state(), kStateCalling);
    EXPECT_EQ(phone->line().address, Loopback(62));
    EXPECT_FALSE(phone->timers->IsRunning(201));
    EXPECT_TRUE(phone->played().contains("dial.wav"));
    // The same answer again (the look-up was repeated) does not connect a second time.
    Reply(QStringLiteral("gbob@x;Bob;%1;7770;0;0").arg(Loopback(62)));
    // No change is expected, so there is no condition to wait for. The pause lets the repeated
    // answer arrive before the state is checked.
    Settle(200);
    EXPECT_EQ(phone->state(), kStateCalling);
}

TEST_F(DirectoryWindow, AChangeOfPersonalInformationIsStoredWhenAccepted) {
    Online();
    // The handler is queued before the command because the dialog is modal: it has to be filled in
    // and closed while OnCommand is still running.
    phone->prompter.QueueDialog([](IModalDialog& d) {
        // Casting to a reference throws std::bad_cast if another dialog opens, so the wrong box
        // fails the test.
        auto& box = dynamic_cast<CPersonalInfoDlg&>(d);
        EXPECT_EQ(box.nameEdit()->text(), "Ann");
        box.nameEdit()->setText("Annie");
        box.OnOK();
        return box.dialogResult();
    });
    phone->dlg->OnCommand(ids::kCmdPersonalInfo);
    // The request holds the old address, name and password, then the new three. Only the name was
    // edited, so the others repeat.
    ASSERT_TRUE(WaitFor([&] { return got.contains("wann@x;Ann;pw;ann@x;Annie;pw;0;"); }));
    // Both menu entries stay disabled while the request is unanswered, so a second change cannot
    // be started on top of it.
    EXPECT_FALSE(phone->dlg->MenuAction(ids::kCmdPersonalInfo)->isEnabled());
    EXPECT_FALSE(phone->dlg->MenuAction(ids::kCmdPersonalInfo2)->isEnabled());
    EXPECT_EQ(phone->dlg->settings().name, "Ann");  // not before the server says so
    Reply("w0");
    ASSERT_TRUE(WaitFor([&] { return phone->dlg->settings().name == "Annie"; }));
    EXPECT_TRUE(phone->boxes().contains("Personal Information Succesfully Changed"));
    EXPECT_TRUE(phone->dlg->MenuAction(ids::kCmdPersonalInfo)->isEnabled());
    // Loading into a fresh object shows that the new name reached the store and not just the
    // settings in memory.
    PhoneSettings stored;
    phone->dlg->settingsStore().LoadSettings(stored);
    EXPECT_EQ(stored.name, "Annie");
}

TEST_F(DirectoryWindow, SendInvitesAFriendThroughTheReferralServer) {
    Online();
    QTcpServer skn;
    ASSERT_TRUE(skn.listen(QHostAddress(Loopback(63)), 7770));
    QByteArray request;
    QObject::connect(&skn, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = skn.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [&request, s] {
            request += s->readAll();
            // TCP may deliver the request in pieces, so they are collected and the answer goes out
            // once all 1024 bytes are in. These four bytes lead to the "has been referred" message
            // below.
            if (request.size() == 1024) s->write(QByteArray::fromHex("02000000"));
        });
    });
    phone->dlg->settings().sknServer = Loopback(63);
    auto fill = [](const QString& name, const QString& email) {
        // Name and address are captured by value because the handler runs after fill has returned
        // and its arguments are gone.
        return [name, email](IModalDialog& d) {
            auto& box = dynamic_cast<CNewNameDlg&>(d);
            EXPECT_TRUE(box.messageEdit()->isVisibleTo(&box));
            box.nameEdit()->setText(name);
            box.emailEdit()->setText(email);
            box.messageEdit()->setPlainText("Try it");
            box.OnOK();
            return box.dialogResult();
        };
    };
    // Someone already listed: told so, nothing sent.
    phone->prompter.QueueDialog(fill("Robert", "bob@x"));
    phone->dlg->OnCommand(ids::kSend);
    // The match is by address, not name: "Robert" is new, but bob@x already belongs to Bob.
    EXPECT_TRUE(phone->boxes().contains(
        "bob@x is already on your speed dial list as Bob.\nPlease use that entry."));
    EXPECT_TRUE(dir->referrals().empty());
    // A new friend: on the list and in hvn.lst, then invited.
    phone->prompter.QueueDialog(fill("Dee", "dee@x"));
    phone->dlg->OnCommand(ids::kSend);
    EXPECT_TRUE(Shown().contains("Dee"));
    ASSERT_TRUE(
        WaitFor([&] { return phone->boxes().contains("Halvern has been referred to Dee"); }));
    // The address starts at byte 64 and the message at byte 256, both ending in a zero byte. The
    // explicit lengths keep that zero in the comparison: five characters plus one makes 6.
    EXPECT_EQ(request.mid(64, 6), QByteArray("dee@x\0", 6));
    EXPECT_EQ(request.mid(256, 7), QByteArray("Try it\0", 7));
    ASSERT_TRUE(WaitFor([&] { return dir->referrals().empty(); }));  // ended and deleted
    QFile f(QDir(phone->dlg->installDir()).filePath("hvn.lst"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("Dee,dee@x\n"));
}

TEST_F(DirectoryWindow, TheEditorRewritesTheFileAndTheListFollows) {
    Online();
    got.clear();
    phone->prompter.QueueDialog([](IModalDialog& d) {
        auto& box = dynamic_cast<CSpeedDialDlg&>(d);
        box.nameEdit()->setText("Dee");
        box.emailEdit()->setText("dee@x");
        EXPECT_TRUE(box.OnAdd());
        box.OnDone();
        return IDOK;
    });
    phone->dlg->OnCommand(ids::kEditSpeedDial);
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "Bob", "Cy", "Dee"}));
    // Reloaded while online: the presence list goes again.
    ASSERT_TRUE(WaitFor([&] { return got.contains("uann@x;bob@x;cy@x;dee@x"); }));
}

TEST_F(DirectoryWindow, ACallerAddedToTheListDuringACallIsWatchedComingAndGoing) {
    Online();
    got.clear();
    // Dee calls; her telephone says who she is and she goes on the list.
    RawPeer dee;
    ASSERT_TRUE(dee.ConnectTo(phone->address, Loopback(64)));
    // The literal is split because a hex escape takes every hex digit that follows, and D and e
    // are hex digits. Written in one piece, the escape would swallow "Dee".
    dee.Send(
        QByteArray("\x01"
                   "Dee;dee@x;1.1.2;"));
    ASSERT_TRUE(WaitFor([&] { return phone->prompt() != nullptr; }));
    // She is listed while the prompt is still open, before the call is answered.
    EXPECT_TRUE(Shown().contains("Dee"));
    // The directory is told to watch her too...
    ASSERT_TRUE(WaitFor([&] {
        // The position of her address in the list is left open, so the fields are searched instead
        // of comparing the whole text.
        for (const QString& g : got)
            if (g.startsWith("uann@x;") && g.split(';').contains("dee@x")) return true;
        return false;
    }));
    // ...so her coming online and going offline show, during the call and after.
    phone->prompt()->OnYes();
    Reply("ndee@x;Dee;10.0.0.4;7770;1;0;T3");
    ASSERT_TRUE(
        WaitFor([&] { return dir->notice() && dir->notice()->text() == "Dee has come online"; }));
    EXPECT_EQ(Shown().value(1), "Dee");
    dee.socket.abort();
    ASSERT_TRUE(WaitFor([&] { return phone->state() == kStateIdle; }));
    Reply("ndee@x;Dee;10.0.0.4;7770;1;2;T4");
    ASSERT_TRUE(WaitFor([&] { return dir->notice()->text() == "Dee has gone offline"; }));
    EXPECT_EQ(phone->played().count("off.wav"), 1);
}

TEST_F(DirectoryWindow, ClosingTheEditorOrTogglingAccessibilityAnnouncesNobodyAgain) {
    Online();
    Reply("nbob@x;Bob;10.0.0.2;7770;1;0;T1");
    ASSERT_TRUE(WaitFor([&] { return phone->played().count("on.wav") == 1; }));
    // Collects the names marked online, skipping row 0, which is not a person.
    auto onlineMarks = [&] {
        QStringList out;
        for (int i = 1; i < List()->count(); ++i)
            if (List()->item(i)->data(SpeedDialBook::kImageRole).toInt() == 1)
                out << List()->item(i)->text();
        return out;
    };
    // The editor closes (DONE, nothing changed): the list is read again and sent again, and
    // the directory answers with Bob online once more.
    got.clear();
    phone->prompter.QueueDialog([](IModalDialog& d) {
        dynamic_cast<CSpeedDialDlg&>(d).OnDone();
        return IDOK;
    });
    phone->dlg->OnCommand(ids::kEditSpeedDial);
    // An identical list already went out on coming online. Without the clear above, this would
    // pass on the old one.
    ASSERT_TRUE(WaitFor([&] { return got.contains("uann@x;bob@x;cy@x"); }));
    EXPECT_EQ(onlineMarks(), QStringList{"Bob"});  // still online, no flicker to offline
    Reply("nbob@x;Bob;10.0.0.2;7770;1;0;T2");
    // The acknowledgement of T2 shows that the repeated news was handled, so the unchanged sound
    // count below means something.
    ASSERT_TRUE(WaitFor([&] { return got.contains("vann@x;T2"); }));
    Settle(50);
    EXPECT_EQ(phone->played().count("on.wav"), 1);
    // The same for the accessibility command (twice: on and off).
    for (const char* shown : {"On, Bob", "Bob"}) {
        got.clear();
        phone->dlg->OnCommand(ids::kCmdAccessibility);
        Settle(20);
        // Switching on adds the prefix to the text and switching off removes it, while the online
        // mark survives both reloads.
        EXPECT_EQ(onlineMarks(), QStringList{shown});
        Reply("nbob@x;Bob;10.0.0.2;7770;1;0;T5");
        Settle(100);
        EXPECT_EQ(phone->played().count("on.wav"), 1);
    }
    // Someone really coming online is still announced.
    Reply("ncy@x;Cy;10.0.0.3;7770;1;0;T6");
    ASSERT_TRUE(WaitFor([&] { return phone->played().count("on.wav") == 2; }));
    EXPECT_EQ(dir->notice()->text(), "Cy has come online");
}

TEST_F(DirectoryWindow, AccessibilityPrefixesFollowTheCommand) {
    phone->dlg->OnCommand(ids::kCmdAccessibility);
    Settle(50);
    // The four spaces are as wide in characters as "On, ", the prefix an online entry gets.
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "    Bob", "    Cy"}));
    Online();
    Reply("nbob@x;Bob;10.0.0.2;7770;1;0;T9");
    ASSERT_TRUE(WaitFor([&] { return Shown().value(1) == "On, Bob"; }));
    EXPECT_EQ(dir->notice()->text(), "Bob has come online");
    // Dialling the entry takes the name without its prefix.
    List()->setCurrentRow(1);
    phone->dlg->OnCommand(ids::kSpeedDialList);
    EXPECT_EQ(phone->line().name, "Bob");
    EXPECT_EQ(phone->line().email, "bob@x");
}

TEST(DirectoryFirstStart, NoAccountForNobodyAndTheIdentityEnteredLaterRegisters) {
    TestPhone phone(Loopback(71), "NF", "NF", false);
    QUdpSocket server;
    ASSERT_TRUE(server.bind(QHostAddress(Loopback(70)), dirwire::kDirPort));
    QStringList got;
    // The sender is not kept, because this test never answers the window.
    QObject::connect(&server, &QUdpSocket::readyRead, [&] {
        while (server.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(server.pendingDatagramSize()), '\0');
            server.readDatagram(d.data(), d.size());
            dirwire::Scramble(d, dirwire::kDefaultDirKey);
            got << QString::fromUtf8(d);
        }
    });
    DirectoryComponent::Install(*phone.dlg);
    // Both must hold the not-found value before the startup timer fires, since that is when the
    // window decides between asking and registering.
    phone.dlg->settings().name = phone.dlg->settings().email = QString::fromLatin1(kNotFound);
    phone.dlg->settings().dirServer = Loopback(70);
    // The first start asks; the user cancels.
    phone.prompter.QueueDialog([](IModalDialog& d) {
        auto& box = dynamic_cast<CPersonalInfoDlg&>(d);
        // isHidden tells whether the widget itself was hidden, so it works even if the dialog is
        // not on screen.
        EXPECT_FALSE(box.explanation()->isHidden());
        EXPECT_TRUE(box.nameEdit()->text().isEmpty());
        return IDCANCEL;
    });
    phone.timers->Fire(ids::kTimerStartup);
    // A cancelled dialog must send nothing, so the test pauses and then checks that no datagram
    // came.
    Settle(200);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(phone.dlg->Status(), "Please enter your personal information (Options menu)");
    EXPECT_TRUE(phone.dlg->MenuAction(ids::kCmdPersonalInfo)->isEnabled());
    // Later through the menu: the identity is taken as it is and registered.
    phone.prompter.QueueDialog([](IModalDialog& d) {
        auto& box = dynamic_cast<CPersonalInfoDlg&>(d);
        box.nameEdit()->setText("Dee");
        // Spaces and capitals are there on purpose: the address is trimmed and lowered to dee@x,
        // both in the registration and in the settings.
        box.emailEdit()->setText(" Dee@X ");
        box.passwordEdit()->setText("pw");
        box.verifyEdit()->setText("pw");
        box.OnOK();
        return box.dialogResult();
    });
    phone.dlg->OnCommand(ids::kCmdPersonalInfo);
    ASSERT_TRUE(WaitFor([&] { return !got.isEmpty(); }));
    EXPECT_TRUE(got[0].startsWith("rdee@x;Dee;pw;1.1.2;")) << got[0].toStdString();
    EXPECT_EQ(phone.dlg->settings().email, "dee@x");
    PhoneSettings stored;
    phone.dlg->settingsStore().LoadSettings(stored);
    EXPECT_EQ(stored.name, "Dee");
}

}  // namespace
}  // namespace hvn
