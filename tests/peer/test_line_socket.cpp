// Two telephones' sockets on loopback: events reach the owner with the right line, a read holds
// one message, and handlers may delete their own socket.
#include "peer/CLineSocket.h"
#include "peer/PeerReader.h"
#include "peer/PeerSender.h"
#include "tests/peer/RecordingSink.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace hvn {
namespace {

using test::RecordingSink;

// Loopback addresses of the two sides; the ports are chosen free by the system.
const QHostAddress kCalleeAddress("127.0.0.57");
const QHostAddress kCallerAddress("127.0.0.58");

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for a short while (for events that must NOT come).
void Settle(int ms = 100) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One telephone's socket owner, much as the main window will be: it holds its sockets, reads
// each line once per notification and walks the read.
class Phone : public ILineSocketOwner {
  public:
    std::unique_ptr<CLineSocket> listener, voice, busy;
    std::unique_ptr<CLineSocket> lines[3];
    RecordingSink sink[3];       // messages per line
    RecordingSink busySink;      // messages on the busy connection
    QStringList events;          // owner events in order
    std::vector<int> readSizes;  // one entry per read of a line
    std::vector<int> messagesPerRead;
    QString ownName = "Ann", ownEmail = "ann@x.org";

    // Hooks a test sets to act inside a handler.
    std::function<void(int line)> onData;
    std::function<void(int line)> onHangUp;
    std::function<void(int line, int error)> onConnect;

    void Listen() {
        int error = -1;
        listener = CLineSocket::OpenListener(this, 0, kCalleeAddress, &error);
        ASSERT_TRUE(listener) << error;
        ASSERT_EQ(error, 0);
    }
    quint16 Port() const { return listener->LocalPort(); }

    void ProcessPendingData(int line) override {
        events << QString("data %1").arg(line);
        QByteArray read;
        const int n = lines[line]->ReceiveRead(read);
        if (n > 0) {
            readSizes.push_back(n);
            messagesPerRead.push_back(WalkPeerRead(read, sink[line]).messages);
        }
        if (onData) onData(line);
    }
    void ProcessPendingDataVoice(int error) override { events << QString("voice %1").arg(error); }
    void ProcessPendingAccept() override {
        events << "accept";
        if (!lines[1]) {
            int noDelay = -1;
            lines[1] = CLineSocket::AcceptLine(*listener, this, 1, &noDelay);
            EXPECT_EQ(noDelay, 0);
        } else {
            busy = CLineSocket::AcceptLine(*listener, this, kLineBusy);
            ASSERT_TRUE(busy);
            EXPECT_FALSE(PeerSender::Send(busy.get(), BuildBusy(ownName, ownEmail)).Failed());
        }
    }
    void ProcessPendingConnect(int line, int error) override {
        events << QString("connect %1 %2").arg(line).arg(error);
        if (onConnect) onConnect(line, error);
    }
    void OnRemoteHangUp(int line) override {
        events << QString("hangup %1").arg(line);
        if (onHangUp) onHangUp(line);
    }
    void OnBusyReceive(CLineSocket* s) override {
        events << "busy data";
        EXPECT_EQ(s, busy.get());
        QByteArray read;
        if (s->ReceiveRead(read) > 0) WalkPeerRead(read, busySink);
    }
    void OnBusyClose(CLineSocket* s) override {
        events << "busy close";
        EXPECT_EQ(s, busy.get());
        s->Close();
        busy.reset();  // deleted inside its own close event
    }
    void OnVoiceAccept() override { events << "voice accept"; }
    void OnVoiceClose() override { events << "voice close"; }

    // Places a call on `line` to the other phone's listener.
    void Call(int line, quint16 port, const QString& address = kCalleeAddress.toString()) {
        lines[line] = CLineSocket::CreateControl(this, line, kCallerAddress);
        ASSERT_TRUE(lines[line]);
        ASSERT_TRUE(lines[line]->ConnectTo(address, port));
    }
    SendResult Send(int line, const QByteArray& m) {
        return PeerSender::Send(lines[line].get(), m);
    }
};

class LineSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char arg0[] = "peer_tests";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("HVN_HOME", home_.path().toUtf8());
        qunsetenv("HVN_BIND");
        callee_.Listen();
    }

    // Caller dials, the callee accepts on line 1, and the caller sends its caller ID when the
    // connection is up, as a telephone does.
    void ConnectCall() {
        caller_.onConnect = [this](int line, int error) {
            if (error == 0) {
                EXPECT_FALSE(
                    caller_.Send(line, BuildCallerId(caller_.ownName, caller_.ownEmail)).Failed());
            }
        };
        const auto before = callee_.sink[1].events.size();
        caller_.Call(1, callee_.Port());
        ASSERT_TRUE(WaitFor([&] { return callee_.sink[1].events.size() == before + 1; }));
        caller_.onConnect = nullptr;
    }

    static inline QCoreApplication* app_ = nullptr;
    QTemporaryDir home_;
    Phone callee_, caller_;
};

TEST_F(LineSocketTest, CallerIdArrivesInOneRead) {
    caller_.ownName = "Bob Ray";
    caller_.ownEmail = "bob@y.org";
    ConnectCall();
    EXPECT_EQ(caller_.events, QStringList{"connect 1 0"});
    EXPECT_EQ(callee_.events, (QStringList{"accept", "data 1"}));
    EXPECT_EQ(callee_.sink[1].events, QStringList{"1:Bob Ray|bob@y.org|v1.1.2|"});
    ASSERT_EQ(callee_.readSizes.size(), 1u);
    EXPECT_EQ(callee_.readSizes[0], BuildCallerId("Bob Ray", "bob@y.org").size());
    EXPECT_EQ(callee_.lines[1]->line(), 1);
    EXPECT_EQ(callee_.lines[1]->kind(), kSocketControl);
    EXPECT_EQ(callee_.lines[1]->PeerAddress(), kCallerAddress);
}

TEST_F(LineSocketTest, EachMessageOfACallIsOneRead) {
    ConnectCall();
    // The callee answers a link-quality request from its own settings, on the same line.
    callee_.sink[1].onLqmRequest = [this](const LqmRequest&) {
        EXPECT_FALSE(callee_.Send(1, BuildLqmReply(MakeLqmReply(35, 40000, 65535))).Failed());
    };
    const QByteArray sequence[] = {
        BuildLqmRequest(LqmRequest{35, 20000, 30000, 1}),
        BuildChat("hi\r\n"),
        BuildHoldToggle(),
        BuildRemoteAudio('G', true),
        BuildHoldToggle(),
    };
    int expected = 1;
    for (const QByteArray& m : sequence) {
        ASSERT_FALSE(caller_.Send(1, m).Failed());
        ++expected;
        ASSERT_TRUE(WaitFor([&] { return callee_.sink[1].events.size() == expected; }))
            << "message " << expected;
    }
    EXPECT_EQ(callee_.sink[1].events, (QStringList{"1:Ann|ann@x.org|v1.1.2|", "9:35,20000,30000,1",
                                                   "7:hi(0D)(0A)", "3", "11:71,up", "3"}));
    EXPECT_EQ(callee_.messagesPerRead, std::vector<int>(6, 1));
    ASSERT_TRUE(WaitFor([&] { return caller_.sink[1].events.size() == 1; }));
    EXPECT_EQ(caller_.sink[1].events, QStringList{"10:35,61,100,0"});
}

TEST_F(LineSocketTest, RemoteHangUpAndDeletingTheSocketInsideItsCloseEvent) {
    ConnectCall();
    callee_.onHangUp = [this](int line) { callee_.lines[line].reset(); };  // HangUp deletes it
    caller_.lines[1]->Close();
    caller_.lines[1].reset();
    ASSERT_TRUE(WaitFor([&] { return callee_.events.contains("hangup 1"); }));
    EXPECT_TRUE(caller_.events.filter("hangup").isEmpty()) << "own close is no remote hang-up";
    EXPECT_EQ(callee_.lines[1], nullptr);
    Settle();
    EXPECT_EQ(callee_.events.count("hangup 1"), 1);

    // The listener still takes the next call on line 1.
    ConnectCall();
    EXPECT_EQ(callee_.sink[1].events.size(), 2);
}

TEST_F(LineSocketTest, DeletingTheSocketInsideItsReceiveEvent) {
    ConnectCall();
    // The callee hangs up from inside the data handler (a busy or no-answer message does).
    callee_.onData = [this](int line) {
        callee_.lines[line]->Close();
        callee_.lines[line].reset();
    };
    ASSERT_FALSE(caller_.Send(1, BuildNoAnswer()).Failed());
    ASSERT_TRUE(WaitFor([&] { return callee_.lines[1] == nullptr; }));
    EXPECT_EQ(callee_.sink[1].events.last(), "8");
    // The caller sees the close; the deleted socket gets no more events.
    ASSERT_TRUE(WaitFor([&] { return caller_.events.contains("hangup 1"); }));
    Settle();
    EXPECT_FALSE(callee_.events.contains("hangup 1"));
}

TEST_F(LineSocketTest, SecondCallerGetsTheBusyConnection) {
    ConnectCall();
    Phone second;
    second.ownName = "Cy";
    second.ownEmail = "cy@z.org";
    second.onConnect = [&](int line, int error) {
        if (error == 0) second.Send(line, BuildCallerId(second.ownName, second.ownEmail));
    };
    second.onData = [&](int line) {  // the busy reply hangs the second caller's line up
        second.lines[line]->Close();
        second.lines[line].reset();
    };
    second.Call(1, callee_.Port());
    ASSERT_TRUE(WaitFor([&] { return second.sink[1].events.size() == 1; }));
    EXPECT_EQ(second.sink[1].events, QStringList{"4:Ann"});
    ASSERT_TRUE(WaitFor([&] { return callee_.busySink.events.size() == 1; }));
    EXPECT_EQ(callee_.busySink.events, QStringList{"1:Cy|cy@z.org|v1.1.2|"});  // a missed call
    ASSERT_TRUE(WaitFor([&] { return callee_.busy == nullptr; }));
    EXPECT_TRUE(callee_.events.contains("busy close"));
    EXPECT_FALSE(callee_.events.contains("hangup 1"));  // line 1's call is untouched
    ASSERT_TRUE(callee_.lines[1]);
    EXPECT_TRUE(callee_.lines[1]->IsOpen());
}

TEST_F(LineSocketTest, CallerWithTheDefaultBindSeesOnlyTheRealHangUp) {
    // HVN_BIND unset: the socket binds to no particular address before it connects.
    caller_.lines[1] = CLineSocket::CreateControl(&caller_, 1);
    ASSERT_TRUE(caller_.lines[1]->ConnectTo(kCalleeAddress.toString(), callee_.Port()));
    ASSERT_TRUE(WaitFor([&] { return caller_.events.contains("connect 1 0"); }));
    Settle();
    EXPECT_EQ(caller_.events, QStringList{"connect 1 0"});
    EXPECT_TRUE(caller_.lines[1]->IsOpen());
    EXPECT_EQ(caller_.lines[1]->PeerAddress(), kCalleeAddress);

    // The callee hangs up: the caller hears it once.
    ASSERT_TRUE(WaitFor([&] { return callee_.lines[1] != nullptr; }));
    callee_.lines[1]->Close();
    callee_.lines[1].reset();
    ASSERT_TRUE(WaitFor([&] { return caller_.events.contains("hangup 1"); }));
    Settle();
    EXPECT_EQ(caller_.events, (QStringList{"connect 1 0", "hangup 1"}));
}

TEST_F(LineSocketTest, ConnectionRefused) {
    const quint16 port = callee_.Port();
    callee_.listener->Close();  // nothing listens there any more
    callee_.listener.reset();
    caller_.onConnect = [this](int line, int) { caller_.lines[line].reset(); };
    caller_.Call(1, port);
    ASSERT_TRUE(WaitFor([&] { return !caller_.events.isEmpty(); }));
    EXPECT_EQ(caller_.events, QStringList{QString("connect 1 %1").arg(WSAECONNREFUSED)});
    EXPECT_EQ(caller_.lines[1], nullptr);
}

TEST_F(LineSocketTest, HostNameIsLookedUpWithoutBlocking) {
    Phone local;
    int error = -1;
    local.listener = CLineSocket::OpenListener(&local, 0, QHostAddress::LocalHost, &error);
    ASSERT_TRUE(local.listener);
    caller_.lines[2] = CLineSocket::CreateControl(&caller_, 2, QHostAddress::LocalHost);
    ASSERT_TRUE(caller_.lines[2]->ConnectTo("localhost", local.Port()));
    EXPECT_TRUE(caller_.events.isEmpty());  // nothing happens inside ConnectTo
    ASSERT_TRUE(WaitFor([&] { return !caller_.events.isEmpty(); }));
    EXPECT_EQ(caller_.events, QStringList{"connect 2 0"});

    // A name that gives no address ends in the connect event with an error.
    caller_.events.clear();
    caller_.lines[1] = CLineSocket::CreateControl(&caller_, 1, QHostAddress::LocalHost);
    ASSERT_TRUE(caller_.lines[1]->ConnectTo("", local.Port()));
    ASSERT_TRUE(WaitFor([&] { return !caller_.events.isEmpty(); }));
    EXPECT_EQ(caller_.events, QStringList{QString("connect 1 %1").arg(WSAEHOSTUNREACH)});

    // A socket deleted while its look-up runs hears nothing of it.
    caller_.events.clear();
    caller_.lines[1] = CLineSocket::CreateControl(&caller_, 1, QHostAddress::LocalHost);
    ASSERT_TRUE(caller_.lines[1]->ConnectTo("localhost", local.Port()));
    caller_.lines[1].reset();
    Settle(300);
    EXPECT_TRUE(caller_.events.isEmpty());
}

TEST_F(LineSocketTest, VoicePortProbeAndDatagram) {
    int error = -1;
    callee_.voice = CLineSocket::OpenVoice(&callee_, 0, kCalleeAddress, &error);
    ASSERT_TRUE(callee_.voice) << error;
    caller_.voice = CLineSocket::OpenVoice(&caller_, 0, kCallerAddress, &error);
    ASSERT_TRUE(caller_.voice) << error;
    EXPECT_EQ(callee_.voice->kind(), kSocketVoice);
    EXPECT_EQ(callee_.voice->line(), kLineNone);

    const QString to = kCalleeAddress.toString();
    const quint16 port = callee_.voice->LocalPort();
    EXPECT_EQ(PeerSender::SendPortProbe(caller_.voice.get(), to, port).result, 1);
    ASSERT_TRUE(WaitFor([&] { return callee_.events.contains("voice 0"); }));
    char buf[kVoiceDatagramMax];
    QHostAddress from;
    quint16 fromPort = 0;
    EXPECT_EQ(callee_.voice->ReceiveFrom(buf, sizeof buf, &from, &fromPort), 1);
    EXPECT_EQ(buf[0], kPortProbeByte);
    EXPECT_EQ(from, kCallerAddress);
    EXPECT_EQ(fromPort, caller_.voice->LocalPort());  // the caller's voice port

    callee_.events.clear();
    const QByteArray d = BuildVoiceDatagram(513, QByteArray(65, 'g'));
    EXPECT_EQ(PeerSender::SendTo(caller_.voice.get(), to, port, d).result, d.size());
    ASSERT_TRUE(WaitFor([&] { return callee_.events.contains("voice 0"); }));
    const int n = callee_.voice->ReceiveFrom(buf, sizeof buf, &from, &fromPort);
    ASSERT_EQ(n, 67);
    EXPECT_EQ(ReadVoiceSequence(QByteArrayView(buf, n)), 513);
    EXPECT_EQ(VoicePayload(QByteArrayView(buf, n)), QByteArray(65, 'g'));
}

TEST_F(LineSocketTest, SendFailures) {
    const SendResult none = PeerSender::Send(nullptr, BuildHoldToggle());
    EXPECT_TRUE(none.Failed());
    EXPECT_EQ(none.error, WSAENOTCONN);

    auto unconnected = CLineSocket::CreateControl(&caller_, 1, kCallerAddress);
    const SendResult r = PeerSender::Send(unconnected.get(), BuildHoldToggle());
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, WSAENOTCONN);

    int error = -1;
    auto voice = CLineSocket::OpenVoice(&caller_, 0, kCallerAddress, &error);
    ASSERT_TRUE(voice);
    EXPECT_EQ(PeerSender::SendPortProbe(voice.get(), "peer.example", 7770).error, WSAEINVAL);
    EXPECT_EQ(PeerSender::SendPortProbe(nullptr, "127.0.0.1", 7770).error, WSAENOTCONN);
}

TEST_F(LineSocketTest, ListenerOnATakenPortFails) {
    int error = -1;
    auto second = CLineSocket::OpenListener(&caller_, callee_.Port(), kCalleeAddress, &error);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, WSAEADDRINUSE);
}

}  // namespace
}  // namespace hvn
