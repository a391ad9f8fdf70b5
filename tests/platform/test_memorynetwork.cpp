// The in-process network under AsyncSocket that the fuzz targets run the telephone on: the same
// events a real socket gives its owner (accept, one read per notification repeated while data is
// left, the close after the data, connect outcomes, datagrams with their source, cut datagrams),
// nothing of the machine's ports taken, and handlers that delete their own socket.
#include "platform/AsyncSocket.h"
#include "platform/MemoryNetwork.h"
#include "tests/platform/PlatformTestSupport.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hvn {
namespace {

using test::App;

// Delivers posted events by hand, without running a loop. Deferred deletes need the second call,
// because Qt leaves them out of the plain one here. Repeating the pair also delivers what handlers
// and destructors post on the way.
void Turn(int times = 8) {
    for (int i = 0; i < times; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

const QHostAddress kHere(QStringLiteral("127.0.0.2"));
const QHostAddress kFar(QStringLiteral("127.0.0.3"));

// Kept outside the probe, so a test can still read it after the socket is deleted. The errors
// start at -1 to tell "never called" from 0, which means success.
struct Log {
    std::vector<std::string> events;
    QByteArray data;
    int connectError = -1;
    int closeError = -1;
};

// Writes each event to the log first and then runs the test's hook, if one is set. The log is held
// by reference and must outlive the probe.
class Probe : public AsyncSocket {
  public:
    explicit Probe(Log& log) : log_(log) {}
    std::function<void(Probe&)> onReceive, onAccept, onClose;
    // Takes at most n bytes, so a small n leaves data queued and forces further notifications. A
    // result of 0 or less adds nothing to the log.
    int Read(int n) {
        std::vector<char> buf(static_cast<size_t>(n));
        const int got = Receive(buf.data(), n);
        if (got > 0) log_.data.append(buf.data(), got);
        return got;
    }

  protected:
    void OnReceive(int) override {
        log_.events.push_back("receive");
        if (onReceive) onReceive(*this);
    }
    void OnAccept(int) override {
        log_.events.push_back("accept");
        if (onAccept) onAccept(*this);
    }
    void OnConnect(int error) override {
        log_.events.push_back("connect");
        log_.connectError = error;
    }
    // The error is stored before the hook runs, because the hook may delete this probe.
    void OnClose(int error) override {
        log_.events.push_back("close");
        log_.closeError = error;
        if (onClose) onClose(*this);
    }

  private:
    Log& log_;
};

class MemoryNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }
    // The probes are never handed this object; its being alive is what puts them on the in-process
    // network. It outlives sockets declared inside a test body.
    MemoryNetwork net;
};

TEST_F(MemoryNetworkTest, AcceptedConnectionReadsOncePerNotificationAndClosesAfterItsData) {
    Log listenLog, lineLog;
    Probe listener(listenLog);
    std::unique_ptr<Probe> line;
    // Accept() gives the new socket its connection, so the socket needs no Create(). A failed
    // ASSERT in here leaves only the lambda, and the test goes on.
    listener.onAccept = [&](Probe& l) {
        line = std::make_unique<Probe>(lineLog);
        ASSERT_TRUE(l.Accept(*line));
        // Set while accepting, before the far end sends anything, so no notification goes unread.
        line->onReceive = [](Probe& p) { p.Read(4); };
    };
    ASSERT_TRUE(listener.Create(AsyncSocket::Kind::Listener, 7770, kHere));
    ASSERT_TRUE(listener.Listen(3));
    EXPECT_EQ(net.ConnectIn(kFar, 5000, kHere, 7771), -1) << "nothing listens on 7771";

    const int id = net.ConnectIn(kFar, 5000, kHere, 7770);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(listenLog.events.empty()) << "events come from the event loop, not the call";
    Turn();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->PeerAddress(), kFar);
    EXPECT_EQ(line->PeerPort(), 5000);

    // Data and close are both queued before the loop turns, so the network alone decides their
    // order.
    ASSERT_TRUE(net.SendIn(id, "abcdefghij"));
    net.CloseIn(id);
    Turn();
    // Three reads of at most 4 bytes, then the close: no data is lost behind the close.
    EXPECT_EQ(lineLog.data, "abcdefghij");
    // Ten bytes read four at a time arrive as 4, 4 and 2. A fourth "receive" would mean a
    // notification with nothing left to read.
    EXPECT_EQ(lineLog.events, (std::vector<std::string>{"receive", "receive", "receive", "close"}));
    EXPECT_EQ(lineLog.closeError, 0);
    EXPECT_FALSE(net.SendIn(id, "more")) << "a closed connection takes nothing";

    // The far end's close ends only its own sending; this side can still send until it closes too.
    EXPECT_EQ(line->Send("bye", 3), 3);
    EXPECT_EQ(net.TakeOut(id), "bye");
    line->Close();
    EXPECT_TRUE(net.ClosedHere(id));
}

TEST_F(MemoryNetworkTest, PlacedConnectionWaitsForTheFarEndsAnswer) {
    struct Case {
        int error;
        const char* name;
    };
    for (const Case c : {Case{0, "accepted"}, Case{WSAECONNREFUSED, "refused"}}) {
        SCOPED_TRACE(c.name);
        Log log;
        Probe s(log);
        ASSERT_TRUE(s.Create(AsyncSocket::Kind::Stream, 0, kHere));
        EXPECT_EQ(s.Send("x", 1), -1) << "nothing is sent before the connection is up";
        ASSERT_TRUE(s.Connect(kFar, 7770));
        // Connect() reports only success, so the connection's id comes from this list. Exactly one
        // entry also shows that the previous case left nothing behind.
        const std::vector<int> pending = net.PendingConnects();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(net.ConnectTarget(pending[0]), kFar);
        // Gives an outcome that comes too early the chance to show itself.
        Turn();
        EXPECT_TRUE(log.events.empty()) << "no outcome before the far end answers";
        net.AnswerConnect(pending[0], c.error);
        Turn();
        EXPECT_EQ(log.events, std::vector<std::string>{"connect"});
        EXPECT_EQ(log.connectError, c.error);
        // A refused connection stays unusable: Send() keeps returning -1 and nothing reaches the
        // far end.
        EXPECT_EQ(s.Send("hello", 5), c.error == 0 ? 5 : -1);
        EXPECT_EQ(net.TakeOut(pending[0]), c.error == 0 ? "hello" : "");
        s.Close();
        net.Collect();
        EXPECT_TRUE(net.PendingConnects().empty());
    }
}

TEST_F(MemoryNetworkTest, DatagramsCarryTheirSourceAndAreCutToTheBuffer) {
    Log log;
    Probe voice(log);
    ASSERT_TRUE(voice.Create(AsyncSocket::Kind::Datagram, 7770, kHere));
    // Same address and port as the first socket, so Create() must fail and leave the reason in
    // LastError().
    Probe second(log);
    EXPECT_FALSE(second.Create(AsyncSocket::Kind::Datagram, 7770, kHere));
    EXPECT_EQ(second.LastError(), WSAEADDRINUSE);

    std::vector<std::pair<QByteArray, int>> got;
    voice.onReceive = [&](Probe& p) {
        // Four bytes hold "ab" whole but only the start of "abcdef".
        char buf[4];
        QHostAddress from;
        quint16 port = 0;
        const int n = p.ReceiveFrom(buf, sizeof buf, &from, &port);
        if (n < 0) return;
        EXPECT_EQ(from, kFar);
        EXPECT_EQ(port, 9000);
        // A cut datagram still returns its 4 bytes, not -1 as Winsock's recvfrom would. Only
        // LastError(), read straight after the call, tells that something is missing.
        got.push_back({QByteArray(buf, n), p.LastError()});
    };
    EXPECT_FALSE(net.DatagramIn(kFar, 9000, kHere, 7771, "nobody")) << "no socket on 7771";
    ASSERT_TRUE(net.DatagramIn(kFar, 9000, kHere, 7770, "ab"));
    ASSERT_TRUE(net.DatagramIn(kFar, 9000, kHere, 7770, "abcdef"));
    Turn();
    // Two entries, not three: the cut-off "ef" is dropped and does not come back as another
    // datagram.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(QByteArray("ab"), 0));
    EXPECT_EQ(got[1], std::make_pair(QByteArray("abcd"), WSAEMSGSIZE));

    EXPECT_EQ(voice.SendTo("probe", 5, kFar, 7770), 5);
    const auto out = net.TakeDatagramsOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, "probe");
    EXPECT_EQ(out[0].from, kHere);
    EXPECT_EQ(out[0].fromPort, 7770);
    EXPECT_EQ(out[0].to, kFar);
}

TEST_F(MemoryNetworkTest, TakesNothingOfTheMachineAndSurvivesHandlersDeletingTheirSocket) {
    Log listenLog, lineLog;
    Probe listener(listenLog);
    // Port 0 lets the network choose; LocalPort() gives the choice below.
    ASSERT_TRUE(listener.Create(AsyncSocket::Kind::Listener, 0, kHere));
    ASSERT_TRUE(listener.Listen(1));
    // The same address and port are still free for a real socket.
    QTcpServer real;
    EXPECT_TRUE(real.listen(QHostAddress::LocalHost, 0));
    Probe memoryTwin(listenLog);
    ASSERT_TRUE(memoryTwin.Create(AsyncSocket::Kind::Listener, real.serverPort(), kHere));
    EXPECT_TRUE(memoryTwin.Listen(1)) << "the in-process network does not see the kernel's ports";
    EXPECT_EQ(net.ConnectIn(kFar, 0, kHere, listener.LocalPort()) >= 0, true);
    // The loop has not turned, so the first connection is still unaccepted and fills the only
    // place.
    EXPECT_EQ(net.ConnectIn(kFar, 0, kHere, listener.LocalPort()), -1) << "backlog of one";

    // A raw pointer, because the close handler frees the socket; an owner here would free it
    // again.
    Probe* line = new Probe(lineLog);
    line->onClose = [](Probe& p) { delete &p; };
    listener.onAccept = [&](Probe& l) { l.Accept(*line); };
    Turn();
    ASSERT_EQ(listenLog.events, std::vector<std::string>{"accept"});
    // Passing true makes the close arrive as a reset, where the plain CloseIn() of the first test
    // gives error 0.
    for (int id : net.OpenConnections()) net.CloseIn(id, true);
    Turn();
    EXPECT_EQ(lineLog.events, std::vector<std::string>{"close"});
    EXPECT_EQ(lineLog.closeError, WSAECONNRESET);
    // The accepted socket is gone from the count, since its handler deleted it.
    EXPECT_EQ(net.OpenSocketCount(), 2) << "the two listeners";
}

TEST_F(MemoryNetworkTest, HostNamesResolveOnlyToWhatTheTestSaid) {
    // Registered with capitals and looked up without, so the match must ignore case.
    net.AddHost(QStringLiteral("Peer.Example.org"), kFar);
    QObject context;
    std::vector<QHostAddress> answers;
    net.LookupHost(QStringLiteral("peer.example.org"), &context,
                   [&](const QHostAddress& a) { answers.push_back(a); });
    net.LookupHost(QStringLiteral("elsewhere.example.org"), &context,
                   [&](const QHostAddress& a) { answers.push_back(a); });
    EXPECT_TRUE(answers.empty()) << "answers come from the event loop";
    Turn();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], kFar);
    // An unknown name is answered with a null address, so the caller is not left waiting.
    EXPECT_TRUE(answers[1].isNull());
}

}  // namespace
}  // namespace hvn
