// One telephone per home: the running one listens, a second start (here: another thread, with
// the blocking calls a second process makes) finds it, raises it and posts it messages.
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "tests/platform/PlatformTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hvn {
namespace {

using test::App;

// Runs `work` on another thread while this thread's event loop serves the running side.
void OnOtherThread(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    QElapsedTimer guard;
    guard.start();
    while (!done && guard.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    t.join();
    // Requests answered just before the thread ended may still have callbacks queued.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(home_.isValid());
        qputenv("HVN_HOME", QFile::encodeName(home_.path()));
    }
    void TearDown() override { qunsetenv("HVN_HOME"); }

    // A raw request line and the answer line to it.
    static QByteArray Ask(const QByteArray& request) {
        QLocalSocket s;
        s.connectToServer(Paths::InstanceSocketName());
        if (!s.waitForConnected(2000)) return "no connection";
        s.write(request);
        if (!s.waitForBytesWritten(2000)) return "not written";
        if (!s.waitForReadyRead(2000))
            return s.state() == QLocalSocket::UnconnectedState ? "dropped" : "no answer";
        return s.readAll();
    }

    QTemporaryDir home_;
};

TEST_F(SingleInstanceTest, NothingRunsInAFreshHome) {
    bool running = true, raised = true, posted = true;
    OnOtherThread([&] {
        running = SingleInstance::IsRunning(300);
        raised = SingleInstance::Raise(300);
        posted = SingleInstance::Post(0x600, 300);
    });
    EXPECT_FALSE(running);
    EXPECT_FALSE(raised);
    EXPECT_FALSE(posted);
}

TEST_F(SingleInstanceTest, SecondStartRaisesAndPostsToTheRunningOne) {
    SingleInstance running;
    int raises = 0;
    std::vector<unsigned> messages;
    running.onRaise = [&] { ++raises; };
    running.onMessage = [&](unsigned m) { messages.push_back(m); };
    ASSERT_TRUE(running.Listen());

    bool found = false, raised = false, posted = false, posted2 = false;
    OnOtherThread([&] {
        found = SingleInstance::IsRunning(2000);
        raised = SingleInstance::Raise(2000);
        posted = SingleInstance::Post(0x600, 2000);
        posted2 = SingleInstance::Post(0x601, 2000);
    });
    EXPECT_TRUE(found);
    EXPECT_TRUE(raised);
    EXPECT_TRUE(posted);
    EXPECT_FALSE(posted2) << "the channel carries the hand-off message only";
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(messages, (std::vector<unsigned>{0x600}));
}

// The running telephone claims its home before the start-up picture and serves only after it:
// what a second start asked meanwhile is handed over then, in order.
TEST_F(SingleInstanceTest, RequestsBeforeTheWindowServesAreHandedOverWhenItDoes) {
    SingleInstance running;
    ASSERT_TRUE(running.Listen());
    bool raised = false, posted = false;
    OnOtherThread([&] {
        raised = SingleInstance::Raise(2000);
        posted = SingleInstance::Post(0x600, 2000);
    });
    EXPECT_TRUE(raised);
    EXPECT_TRUE(posted);
    std::vector<std::string> got;
    running.Serve([&] { got.push_back("raise"); },
                  [&](unsigned m) { got.push_back("post " + std::to_string(m)); });
    EXPECT_EQ(got, (std::vector<std::string>{"raise", "post 1536"}));
    EXPECT_FALSE(SingleInstance().Listen()) << "the home is taken";
}

TEST_F(SingleInstanceTest, TwoHomesNeverMeet) {
    SingleInstance running;
    ASSERT_TRUE(running.Listen());
    QTemporaryDir other;
    const QString first = Paths::InstanceSocketName();
    qputenv("HVN_HOME", QFile::encodeName(other.path()));
    EXPECT_NE(Paths::InstanceSocketName(), first);
    bool found = true;
    OnOtherThread([&] { found = SingleInstance::IsRunning(300); });
    EXPECT_FALSE(found);
    // A second telephone of the other home may run beside the first.
    SingleInstance second;
    EXPECT_TRUE(second.Listen());
}

TEST_F(SingleInstanceTest, SecondListenInTheSameHomeFails) {
    SingleInstance first;
    ASSERT_TRUE(first.Listen());
    SingleInstance second;
    EXPECT_FALSE(second.Listen());
    // The first one still answers.
    bool raised = false;
    int raises = 0;
    first.onRaise = [&] { ++raises; };
    OnOtherThread([&] { raised = SingleInstance::Raise(2000); });
    EXPECT_TRUE(raised);
    EXPECT_EQ(raises, 1);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsReplaced) {
    // What a killed telephone leaves: a socket file nobody listens on.
    const QString path = QDir::tempPath() + QLatin1Char('/') + Paths::InstanceSocketName();
    QFile::remove(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    ASSERT_LT(static_cast<size_t>(p.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    SingleInstance running;
    std::vector<unsigned> messages;
    running.onMessage = [&](unsigned m) { messages.push_back(m); };
    ASSERT_TRUE(running.Listen());
    bool posted = false;
    OnOtherThread([&] { posted = SingleInstance::Post(0x600, 2000); });
    EXPECT_TRUE(posted);
    EXPECT_EQ(messages, (std::vector<unsigned>{0x600}));
}

TEST_F(SingleInstanceTest, MalformedRequestsAreRefusedAndNeverCallBack) {
    SingleInstance running;
    int calls = 0;
    std::vector<unsigned> messages;
    running.onRaise = [&] { ++calls; };
    running.onMessage = [&](unsigned m) { messages.push_back(m); };
    ASSERT_TRUE(running.Listen());

    struct Case {
        QByteArray request;
        QByteArray answer;
    };
    const std::vector<Case> cases = {
        {"hello\n", "bad\n"},
        {"post\n", "bad\n"},
        {"post abc\n", "bad\n"},
        {"post 99999999999999999999\n", "bad\n"},
        {"raisex\n", "bad\n"},
        {"post 18\n", "bad\n"},  // a message of the window that no second start may post
        {"post 0x601\n", "bad\n"},
        {"post 0\n", "bad\n"},
        {QByteArray(200, 'x'), "dropped"},  // an overlong line without its end is cut off
        {"post 0x600\n", "ok\n"},           // the one good request of the table
    };
    std::vector<QByteArray> answers;
    OnOtherThread([&] {
        for (const Case& c : cases) answers.push_back(Ask(c.request));
    });
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i], cases[i].answer) << cases[i].request.left(30).constData();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(messages, (std::vector<unsigned>{0x600}));
}

}  // namespace
}  // namespace hvn
