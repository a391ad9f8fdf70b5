// Asynchronous sockets over 127.0.0.1: connect and accept, one read per notification with the
// notification repeated while data is left, sockets deleted inside their own handlers, refused
// and malformed connections, datagrams cut to the buffer, and the close that waits for the data.
#include "platform/AsyncSocket.h"
#include "tests/platform/PlatformTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QUdpSocket>

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace hvn {
namespace {

using test::App;

// One turn of the event loop, deferred deletions included (processEvents alone leaves those
// for a running exec(), which these tests never start).
void Turn() {
    // The 5 is a limit in milliseconds; the call returns sooner when no events are left. The loops
    // that use Turn therefore poll.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Turns the event loop until the condition holds or the time is up. The condition is asked once
// more at the end, so it has to bear being called again after it was true.
bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) Turn();
    return done();
}

// Lets the full time pass. The tests use it to show that something does not happen, which no
// condition could signal.
void Spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) Turn();
}

const QHostAddress kLoopback(QHostAddress::LocalHost);

// What a socket saw, kept outside the socket so that it survives the socket's deletion.
struct Log {
    std::vector<std::string> events;
    QByteArray data;
    // -1 means that the handler was never called, because 0 is the value for success.
    int connectError = -1;
    int closeError = -1;
    int Count(const std::string& e) const {
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

// Declared ahead because the functions in Script take a Probe, while Probe itself holds a
// reference to a Script.
class Probe;
// Behaviour of a probe's handlers, also kept outside the socket.
struct Script {
    // An empty function leaves the handler with writing its event to the log.
    std::function<void(Probe&)> receive, accept, connect, close;
};

// A socket that records its notifications and hands each one to a function chosen by the test. It
// holds references to the log and the script, so both must outlive it.
class Probe : public AsyncSocket {
  public:
    Probe(Log& log, Script& script) : log_(log), script_(script) {}
    Log& log() { return log_; }
    // Reads up to n bytes into the log; returns what Receive returned.
    int Read(int n) {
        // Receive fills a buffer of its own here, and only bytes actually read reach the log. The
        // results 0 for the end and -1 for an error leave data unchanged.
        std::vector<char> buf(static_cast<size_t>(n));
        const int got = Receive(buf.data(), n);
        if (got > 0) log_.data.append(buf.data(), got);
        return got;
    }

  protected:
    // The event is logged before the script runs, and nothing follows the script. The script may
    // delete this very object, after which no member may be touched; the other three handlers keep
    // to the same order.
    void OnReceive(int) override {
        log_.events.push_back("receive");
        if (script_.receive) script_.receive(*this);
    }
    void OnAccept(int) override {
        log_.events.push_back("accept");
        if (script_.accept) script_.accept(*this);
    }
    void OnConnect(int error) override {
        log_.events.push_back("connect");
        log_.connectError = error;
        if (script_.connect) script_.connect(*this);
    }
    void OnClose(int error) override {
        log_.events.push_back("close");
        log_.closeError = error;
        if (script_.close) script_.close(*this);
    }

  private:
    Log& log_;
    Script& script_;
};

// Fixture with a listener on a loopback port and room for one connected pair. The sockets are
// plain pointers because many tests delete them inside a handler; such a test sets the pointer to
// null, so that TearDown does not delete the socket again.
class AsyncSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        // A value left in the environment would change DefaultBind, which one of the tests
        // examines.
        qunsetenv("HVN_BIND");
        listener_ = new Probe(listenerLog_, listenerScript_);
        ASSERT_TRUE(listener_->Create(AsyncSocket::Kind::Listener, 0, kLoopback));
        ASSERT_TRUE(listener_->Listen(5));
        // Port 0 lets the system choose a free port, so the real number is known only after the
        // listener is set up.
        port_ = listener_->LocalPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        delete client_;
        delete server_;
        delete listener_;
        Spin(5);  // let deferred deletions run
    }

    // Connects a client, accepts it into server_ (created with serverScript_) and waits for both.
    void ConnectPair() {
        // The server socket has to exist before the client connects, since the accept handler uses
        // it as soon as the connection arrives.
        server_ = new Probe(serverLog_, serverScript_);
        listenerScript_.accept = [this](Probe& l) { EXPECT_TRUE(l.Accept(*server_)); };
        client_ = new Probe(clientLog_, clientScript_);
        ASSERT_TRUE(client_->Create(AsyncSocket::Kind::Stream, 0, kLoopback));
        ASSERT_TRUE(client_->Connect(QStringLiteral("127.0.0.1"), port_));
        // The client's connect event and the accept on the server side can come in either order,
        // so both are waited for.
        ASSERT_TRUE(WaitFor([&] { return clientLog_.Count("connect") == 1 && server_->IsOpen(); }));
        // At least one, because a test may call this helper again without clearing the listener's
        // log.
        ASSERT_TRUE(WaitFor([&] { return listenerLog_.Count("accept") >= 1; }));
        EXPECT_EQ(clientLog_.connectError, 0);
    }

    Log listenerLog_, serverLog_, clientLog_;
    Script listenerScript_, serverScript_, clientScript_;
    Probe* listener_ = nullptr;
    Probe* server_ = nullptr;
    Probe* client_ = nullptr;
    quint16 port_ = 0;
};

TEST_F(AsyncSocketTest, ConnectAcceptAndExchangeBothWays) {
    ConnectPair();
    EXPECT_EQ(server_->kind(), AsyncSocket::Kind::Stream);
    EXPECT_EQ(server_->PeerAddress(), kLoopback);
    // Each side's peer port is the other side's local port, which shows that these two sockets
    // belong to one connection.
    EXPECT_EQ(server_->PeerPort(), client_->LocalPort());
    EXPECT_EQ(client_->PeerPort(), port_);
    // Nothing more is pending: Accept refuses with "would block".
    Probe spare(serverLog_, serverScript_);
    EXPECT_FALSE(listener_->Accept(spare));
    EXPECT_EQ(listener_->LastError(), WSAEWOULDBLOCK);

    // The handlers are installed after the connection stands; until then a notification would
    // merely be logged.
    serverScript_.receive = [](Probe& p) { p.Read(100); };
    clientScript_.receive = [](Probe& p) { p.Read(100); };
    EXPECT_EQ(client_->Send("hello", 5), 5);
    ASSERT_TRUE(WaitFor([&] { return serverLog_.data == "hello"; }));
    EXPECT_EQ(server_->Send("there", 5), 5);
    ASSERT_TRUE(WaitFor([&] { return clientLog_.data == "there"; }));
}

// 50 bytes sent at once and read ten at a time need five notifications, though the data may arrive
// in one piece.
TEST_F(AsyncSocketTest, OneReadPerNotificationIsRepeatedWhileDataIsLeft) {
    ConnectPair();
    std::vector<int> reads;
    serverScript_.receive = [&](Probe& p) { reads.push_back(p.Read(10)); };
    QByteArray sent;
    for (char c = 'a'; c < 'f'; ++c) sent += QByteArray(10, c);
    ASSERT_EQ(client_->Send(sent.constData(), static_cast<int>(sent.size())), 50);
    ASSERT_TRUE(WaitFor([&] { return serverLog_.data.size() == 50; }));
    // Time for a sixth notification, which would find nothing and add a -1 to reads.
    Spin(30);
    EXPECT_EQ(serverLog_.data, sent);
    // Every notification found data: exactly five handler calls of ten bytes each.
    EXPECT_EQ(reads, (std::vector<int>{10, 10, 10, 10, 10}));
}

// Being notified again depends on the handler having read something. One that ignores its data
// must not be called in an endless round, and the ignored bytes must not be lost: "one" is still
// there when "two" brings the next notification.
TEST_F(AsyncSocketTest, HandlerThatDoesNotReadIsNotNotifiedAgainUntilNewDataArrives) {
    ConnectPair();
    bool take = false;
    serverScript_.receive = [&](Probe& p) {
        if (take) p.Read(100);
    };
    client_->Send("one", 3);
    ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("receive") == 1; }));
    Spin(40);
    EXPECT_EQ(serverLog_.Count("receive"), 1);
    take = true;
    client_->Send("two", 3);
    ASSERT_TRUE(WaitFor([&] { return serverLog_.data == "onetwo"; }));
}

// A peer that sends far more than is read (400 MB while a call rings) is held back by the
// kernel's flow control: the socket keeps a bounded read buffer, and nothing is lost.
TEST_F(AsyncSocketTest, AFastSenderIsHeldBackAndNothingIsLost) {
    bool take = false;
    qint64 got = 0;
    server_ = new Probe(serverLog_, serverScript_);
    // Until take is set the handler reads nothing, so the data has to pile up somewhere: in the
    // socket's buffer, in the kernel and then at the sender.
    serverScript_.receive = [&](Probe& p) {
        if (!take) return;
        std::vector<char> buf(65536);
        const int n = p.Receive(buf.data(), static_cast<int>(buf.size()));
        if (n > 0) got += n;
    };
    listenerScript_.accept = [this](Probe& l) { EXPECT_TRUE(l.Accept(*server_)); };
    // A plain Qt socket serves as the sender because it queues what the kernel does not accept,
    // and bytesToWrite shows how much that is.
    QTcpSocket flood;
    flood.connectToHost(kLoopback, port_);
    ASSERT_TRUE(WaitFor([&] { return server_->IsOpen(); }));
    // 64 MB, written below in 64 chunks of 1 MB.
    const qint64 total = 64LL << 20;
    const QByteArray chunk(1 << 20, 'x');
    for (qint64 i = 0; i < total; i += chunk.size()) flood.write(chunk);
    Spin(800);
    // After the wait more than 32 MB must still be queued at the sender. Had the receiver kept on
    // buffering, this number would have dropped.
    EXPECT_GT(flood.bytesToWrite(), total / 2) << "the receiver took everything into memory";
    EXPECT_LE(server_->BytesBuffered(), AsyncSocket::kStreamReadBuffer);
    // Reading resumes the flow; every byte arrives.
    take = true;
    server_->Receive(nullptr, 0);
    std::vector<char> buf(65536);
    // Bytes are counted both in the handler and in this polling read; got is the sum of the two,
    // whichever comes first. The longer limit allows for moving the whole amount.
    ASSERT_TRUE(WaitFor(
        [&] {
            const int n = server_->Receive(buf.data(), static_cast<int>(buf.size()));
            if (n > 0) got += n;
            return got == total;
        },
        20000))
        << got;
}

// An empty but open connection gives -1 with "would block", which a caller must tell from the 0
// that means the peer has closed.
TEST_F(AsyncSocketTest, ReceiveWithNothingThereWouldBlock) {
    ConnectPair();
    char buf[8];
    EXPECT_EQ(server_->Receive(buf, sizeof buf), -1);
    EXPECT_EQ(server_->LastError(), WSAEWOULDBLOCK);
}

TEST_F(AsyncSocketTest, CloseIsDeliveredOnlyAfterTheRemainingDataWasRead) {
    ConnectPair();
    // Two bytes per notification split "abcdef" into three reads, so a close that came too early
    // would cut the data short.
    serverScript_.receive = [](Probe& p) { p.Read(2); };
    QByteArray atClose;
    serverScript_.close = [&](Probe& p) {
        // A copy of what had been read when the close came, to be compared with the whole text
        // afterwards.
        atClose = p.log().data;
        char c;
        EXPECT_EQ(p.Receive(&c, 1), 0) << "after the close a read gives 0";
    };
    client_->Send("abcdef", 6);
    // Closing directly after Send must not discard the bytes still on their way out.
    client_->Close();
    ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("close") == 1; }));
    Spin(30);
    EXPECT_EQ(atClose, "abcdef");
    EXPECT_EQ(serverLog_.closeError, 0);
    // Three receives and one close make four events at least.
    ASSERT_GE(serverLog_.events.size(), 4u);
    EXPECT_EQ(serverLog_.events.back(), "close");
    EXPECT_EQ(serverLog_.Count("close"), 1);
    EXPECT_EQ(serverLog_.Count("receive"), 3);
}

TEST_F(AsyncSocketTest, ConnectionClosedBeforeItWasAcceptedStillDeliversItsDataThenTheClose) {
    // The listener's handler leaves the connection pending; it is accepted later, closed.
    server_ = new Probe(serverLog_, serverScript_);
    serverScript_.receive = [](Probe& p) { p.Read(100); };
    client_ = new Probe(clientLog_, clientScript_);
    ASSERT_TRUE(client_->Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    ASSERT_TRUE(client_->Connect(kLoopback, port_));
    ASSERT_TRUE(WaitFor([&] { return clientLog_.Count("connect") == 1; }));
    // The client sends and closes while its connection is still waiting to be accepted, so both
    // the data and the close are older than the server socket.
    client_->Send("bye", 3);
    client_->Close();
    ASSERT_TRUE(WaitFor([&] { return listenerLog_.Count("accept") == 1; }));
    Spin(50);
    EXPECT_EQ(listenerLog_.Count("accept"), 1) << "no repeat for a handler that did not accept";
    // Accepted from the test and not from a handler, on purpose: the notification came long
    // before.
    ASSERT_TRUE(listener_->Accept(*server_));
    ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("close") == 1; }));
    EXPECT_EQ(serverLog_.data, "bye");
    EXPECT_EQ(serverLog_.events.back(), "close");
}

TEST_F(AsyncSocketTest, ConnectToAPortWithoutListenerReportsConnectionRefused) {
    // Qt is asked for a free port, which is then given up again. That yields a port number on
    // which nobody listens.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(kLoopback, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    client_ = new Probe(clientLog_, clientScript_);
    ASSERT_TRUE(client_->Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    // Connect succeeds here because it merely starts the attempt. The refusal arrives later, as
    // the error of OnConnect.
    ASSERT_TRUE(client_->Connect(kLoopback, closedPort));
    ASSERT_TRUE(WaitFor([&] { return clientLog_.Count("connect") == 1; }));
    EXPECT_EQ(clientLog_.connectError, WSAECONNREFUSED);
    Spin(30);
    EXPECT_EQ(clientLog_.events, (std::vector<std::string>{"connect"}))
        << "a refused connection is no close";
}

TEST_F(AsyncSocketTest, AddressThatIsNoIPv4TextIsRefusedAtOnce) {
    // Empty and blank text, a host name, a number out of range, an address with a port, IPv6, a
    // trailing control character and one part too many. None is looked up or trimmed into
    // something usable.
    const char* const bad[] = {"",    "   ",           "example.org", "999.1.1.1", "127.0.0.1:7770",
                               "::1", "127.0.0.1\x01", "1.2.3.4.5"};
    for (const char* text : bad) {
        Log log;
        Script script;
        Probe p(log, script);
        ASSERT_TRUE(p.Create(AsyncSocket::Kind::Stream, 0, kLoopback));
        EXPECT_FALSE(p.Connect(QString::fromLatin1(text), port_)) << '"' << text << '"';
        EXPECT_EQ(p.LastError(), WSAEINVAL) << text;
        // Connect has already reported the failure, so no connect event may follow for the same
        // attempt.
        Spin(5);
        EXPECT_TRUE(log.events.empty()) << text;
    }
    // Port 0 and a socket never created are refused too.
    Log log;
    Script script;
    Probe p(log, script);
    // The address and port are good here; what is missing is the call to Create, and the error
    // says so.
    EXPECT_FALSE(p.Connect(QStringLiteral("127.0.0.1"), port_));
    EXPECT_EQ(p.LastError(), WSAENOTCONN);
    ASSERT_TRUE(p.Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    EXPECT_FALSE(p.Connect(QStringLiteral("127.0.0.1"), 0));
}

// Each socket shows where its error appears. A datagram port in use already fails in Create, while
// a listener on a port in use is created and fails in Listen.
TEST_F(AsyncSocketTest, CreateErrors) {
    Log log;
    Script script;
    Probe twice(log, script);
    ASSERT_TRUE(twice.Create(AsyncSocket::Kind::Datagram, 0, kLoopback));
    // A socket that is open must be closed before it can be created anew.
    EXPECT_FALSE(twice.Create(AsyncSocket::Kind::Datagram, 0, kLoopback));
    EXPECT_EQ(twice.LastError(), WSAEINVAL);

    Probe sameUdp(log, script);
    EXPECT_FALSE(sameUdp.Create(AsyncSocket::Kind::Datagram, twice.LocalPort(), kLoopback));
    EXPECT_EQ(sameUdp.LastError(), WSAEADDRINUSE);

    Probe sameTcp(log, script);
    ASSERT_TRUE(sameTcp.Create(AsyncSocket::Kind::Listener, port_, kLoopback));
    EXPECT_FALSE(sameTcp.Listen(5));
    EXPECT_EQ(sameTcp.LastError(), WSAEADDRINUSE);

    Probe unconnected(log, script);
    ASSERT_TRUE(unconnected.Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    EXPECT_EQ(unconnected.Send("x", 1), -1);
    EXPECT_EQ(unconnected.LastError(), WSAENOTCONN);
    // Listening needs a socket created as Listener; a Stream does not turn into one.
    EXPECT_FALSE(unconnected.Listen(5));
}

TEST_F(AsyncSocketTest, DefaultBindFollowsHvnBind) {
    qputenv("HVN_BIND", "127.0.0.1");
    EXPECT_EQ(AsyncSocket::DefaultBind(), kLoopback);
    Log log;
    Script script;
    Probe udp(log, script);
    // No address is given, so Create falls back on DefaultBind.
    ASSERT_TRUE(udp.Create(AsyncSocket::Kind::Datagram, 0));
    EXPECT_EQ(udp.LocalAddress(), kLoopback);
    // Text that cannot be read as an address counts as no setting, and the socket binds to all
    // IPv4 addresses.
    qputenv("HVN_BIND", "not an address");
    EXPECT_EQ(AsyncSocket::DefaultBind(), QHostAddress(QHostAddress::AnyIPv4));
    qunsetenv("HVN_BIND");
}

// ---- deletion inside a handler (run under the address sanitizer too) -------------------------

TEST_F(AsyncSocketTest, SocketDeletedInOnReceiveGetsNoFurtherEvents) {
    struct Case {
        const char* name;
        bool readFirst;
    };
    // The second round uses the same listener with a new pair. Both logs start empty, or the
    // events of the first round would be counted again.
    for (const Case c : {Case{"after reading", true}, Case{"without reading", false}}) {
        SCOPED_TRACE(c.name);
        serverLog_ = Log{};
        clientLog_ = Log{};
        delete client_;
        client_ = nullptr;
        // The handler has already deleted the server socket of the first round, so the pointer is
        // only reset, not deleted.
        server_ = nullptr;
        ConnectPair();
        Probe* doomed = server_;
        // c is captured by value, as the rest of the handler's data lives outside the socket.
        // After the delete the handler touches only the test's own variables.
        serverScript_.receive = [&, c](Probe& p) {
            if (c.readFirst) p.Read(1);
            EXPECT_EQ(&p, doomed);
            delete &p;
            server_ = nullptr;
        };
        client_->Send("0123456789", 10);  // plenty left after the first read
        ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("receive") == 1; }));
        // More data and a close follow after the deletion. Each would raise an event if anything
        // were still connected to the deleted socket.
        client_->Send("more", 4);
        client_->Close();
        Spin(60);
        EXPECT_EQ(serverLog_.events, (std::vector<std::string>{"receive"}));
    }
}

TEST_F(AsyncSocketTest, SocketDeletedInOnCloseAndListenerDeletedInOnAccept) {
    ConnectPair();
    serverScript_.receive = [](Probe& p) { p.Read(100); };
    serverScript_.close = [this](Probe& p) {
        delete &p;
        server_ = nullptr;
    };
    client_->Send("x", 1);
    client_->Close();
    ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("close") == 1; }));
    Spin(30);
    EXPECT_EQ(serverLog_.Count("close"), 1);

    // The listener accepts and deletes itself; the accepted socket lives on.
    Log acceptedLog;
    Script acceptedScript;
    acceptedScript.receive = [](Probe& p) { p.Read(100); };
    auto* accepted = new Probe(acceptedLog, acceptedScript);
    // The accepted socket must not depend on the listener that accepted it, so the listener is
    // deleted right after Accept while the connection goes on.
    listenerScript_.accept = [&](Probe& l) {
        EXPECT_TRUE(l.Accept(*accepted));
        delete &l;
        listener_ = nullptr;
    };
    Log lateLog;
    Script lateScript;
    Probe late(lateLog, lateScript);
    ASSERT_TRUE(late.Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    ASSERT_TRUE(late.Connect(kLoopback, port_));
    // Both are awaited, since the listener may be gone before or after the client hears of its
    // connection.
    ASSERT_TRUE(WaitFor([&] { return lateLog.Count("connect") == 1 && listener_ == nullptr; }));
    late.Send("still here", 10);
    ASSERT_TRUE(WaitFor([&] { return acceptedLog.data == "still here"; }));
    // Deleted here, because its log and script are locals that end with this test.
    delete accepted;
}

TEST_F(AsyncSocketTest, ClientDeletedInOnConnect) {
    // The server side takes the connection and sees it closed by the deletion.
    Log acceptedLog;
    Script acceptedScript;
    acceptedScript.receive = [](Probe& p) { p.Read(10); };
    Probe accepted(acceptedLog, acceptedScript);
    listenerScript_.accept = [&](Probe& l) { EXPECT_TRUE(l.Accept(accepted)); };
    Log log;
    Script script;
    auto* early = new Probe(log, script);
    ASSERT_TRUE(early->Create(AsyncSocket::Kind::Stream, 0, kLoopback));
    bool deleted = false;
    script.connect = [&](Probe& self) {
        // The byte is handed over just before the deletion and must still reach the other side,
        // followed by the close.
        self.Send("x", 1);
        delete &self;
        // A flag outside the socket, as the socket can no longer be asked.
        deleted = true;
    };
    ASSERT_TRUE(early->Connect(kLoopback, port_));
    ASSERT_TRUE(WaitFor([&] { return deleted; }));
    Spin(30);
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect"}));
    ASSERT_TRUE(WaitFor([&] { return acceptedLog.Count("close") == 1; }));
    EXPECT_EQ(acceptedLog.data, "x");
}

TEST_F(AsyncSocketTest, SocketClosedInItsOwnHandlerHearsNothingMore) {
    ConnectPair();
    // Only one of three bytes is read before the socket closes itself. The two left over would
    // normally bring another notification; after Close they must not. The kind falls back to None
    // at once, still inside the handler.
    serverScript_.receive = [](Probe& p) {
        p.Read(1);
        p.Close();
        EXPECT_FALSE(p.IsOpen());
        EXPECT_EQ(p.kind(), AsyncSocket::Kind::None);
    };
    client_->Send("abc", 3);
    ASSERT_TRUE(WaitFor([&] { return serverLog_.Count("receive") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return clientLog_.Count("close") == 1; }))
        << "the peer sees the close";
    // The peer has already seen the close, so the result of this call does not matter; the point
    // is that nothing reaches the closed socket.
    client_->Send("late", 4);
    Spin(30);
    EXPECT_EQ(serverLog_.events, (std::vector<std::string>{"receive"}));
    EXPECT_EQ(serverLog_.data, "a");
}

// ---- datagrams -------------------------------------------------------------------------------

class DatagramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        receiver_ = new Probe(rxLog_, rxScript_);
        ASSERT_TRUE(receiver_->Create(AsyncSocket::Kind::Datagram, 0, kLoopback));
        ASSERT_TRUE(sender_.Create(AsyncSocket::Kind::Datagram, 0, kLoopback));
    }
    void TearDown() override {
        delete receiver_;
        Spin(5);
    }
    // Sends one datagram to the receiver and checks that it was taken whole. It reads the
    // receiver's port on each call, so the receiver must still exist.
    void Send(const QByteArray& d) {
        ASSERT_EQ(sender_.SendTo(d.constData(), static_cast<int>(d.size()), kLoopback,
                                 receiver_->LocalPort()),
                  d.size());
    }
    struct Got {
        int n;
        int error;
        QByteArray bytes;
        QHostAddress from;
        quint16 port;
    };
    Log rxLog_, txLog_;
    Script rxScript_, txScript_;
    Probe* receiver_ = nullptr;
    // Declared after its log and script, so it is destroyed before them.
    Probe sender_{txLog_, txScript_};
};

TEST_F(DatagramTest, ReceiveFromCutsALongDatagramAndDropsItsRest) {
    std::vector<Got> got;
    rxScript_.receive = [&](Probe& p) {
        char buf[40];
        QHostAddress from;
        quint16 port = 0;
        const int n = p.ReceiveFrom(buf, sizeof buf, &from, &port);
        // The error is taken directly after the call it belongs to, before another call can
        // replace it.
        got.push_back({n, p.LastError(), QByteArray(buf, n > 0 ? n : 0), from, port});
    };
    QByteArray longOne(100, '\0');
    // Every byte differs, so the comparison proves that the first 40 were kept and not some other
    // part.
    for (int i = 0; i < 100; ++i) longOne[i] = static_cast<char>(i);
    Send(longOne);
    Send("short");
    Send(QByteArray(40, 'x'));  // exactly the buffer: no cut
    ASSERT_TRUE(WaitFor([&] { return got.size() == 3; }));
    Spin(30);
    ASSERT_EQ(got.size(), 3u) << "one notification per datagram";
    EXPECT_EQ(got[0].n, 40);
    EXPECT_EQ(got[0].error, WSAEMSGSIZE);
    EXPECT_EQ(got[0].bytes, longOne.left(40));
    EXPECT_EQ(got[0].from, kLoopback);
    EXPECT_EQ(got[0].port, sender_.LocalPort());
    // The second read gives the next datagram and not the remaining 60 bytes of the first. Its
    // error is 0 again, so a cut does not linger.
    EXPECT_EQ(got[1].n, 5);
    EXPECT_EQ(got[1].error, 0);
    EXPECT_EQ(got[1].bytes, "short");
    EXPECT_EQ(got[2].n, 40);
    EXPECT_EQ(got[2].error, 0);

    char buf[4];
    EXPECT_EQ(receiver_->ReceiveFrom(buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(receiver_->LastError(), WSAEWOULDBLOCK);
}

TEST_F(DatagramTest, DeletedInOnReceiveWithDatagramsStillWaiting) {
    rxScript_.receive = [&](Probe& p) {
        char buf[8];
        p.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
        delete &p;
        receiver_ = nullptr;
    };
    // Noted beforehand, because the receiver pointer becomes null when the handler runs.
    const quint16 port = receiver_->LocalPort();
    // Five datagrams are waiting and the handler takes one before it deletes the socket. The other
    // four must not raise an event.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sender_.SendTo("12345", 5, kLoopback, port), 5);
    ASSERT_TRUE(WaitFor([&] { return receiver_ == nullptr; }));
    Spin(40);
    EXPECT_EQ(rxLog_.events, (std::vector<std::string>{"receive"}));
}

// A handler that takes one datagram and leaves the rest is notified again; when that second
// notification has taken everything, the socket's own notification for the same data finds
// nothing to read. Datagrams that come later must still be delivered (the socket must not fall
// silent for good, as a telephone's voice did after the caller's port probe).
TEST_F(DatagramTest, LaterDatagramsStillArriveAfterANotificationFoundNothingLeft) {
    std::vector<QByteArray> got;
    int notifications = 0;
    rxScript_.receive = [&](Probe& p) {
        ++notifications;
        char buf[16];
        // The first notification takes "a" and leaves; the second reads until nothing is left, so
        // "b" and "c" come out together.
        for (;;) {
            const int n = p.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
            if (n < 0) break;
            got.emplace_back(buf, n);
            if (notifications == 1) break;  // the first one only takes one datagram
        }
    };
    Send("a");
    Send("b");
    Send("c");
    ASSERT_TRUE(WaitFor([&] { return got.size() == 3; }));
    Spin(30);
    for (const char* later : {"d", "e", "f"}) {
        Send(later);
        // The pause lets each late datagram arrive alone, so that each needs a notification of its
        // own.
        Spin(10);
    }
    EXPECT_TRUE(WaitFor([&] { return got.size() == 6; }, 2000))
        << got.size() << " datagrams of 6 delivered";
}

}  // namespace
}  // namespace hvn
