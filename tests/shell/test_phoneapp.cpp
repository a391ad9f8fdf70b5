// The process start: the installation folder, the running instance's order of steps, the
// sockets failure, and the forwarding instance that hands its command over and ends.
#include "shell/CPhoneApp.h"

#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "platform/SingleInstance.h"
#include "platform/WindowMessages.h"
#include "shell/Command.h"
#include "shell/PhoneSettings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hvn {
namespace {

// Drives the process start with hooks that record each step instead of showing windows, and checks
// the order of the steps. A start either runs as the telephone or finds another instance and
// forwards its command: raise, write the file, post a message. For forwarding, RunningTelephone
// plays the other instance on its own thread and notes what arrives. The fixture gives each test
// its own home and settings store, and clears the pending command, which the whole process shares.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "shell_tests";
    static char* argv[] = {name, nullptr};
    // The new object is not deleted here; later calls find it through instance().
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

class PhoneAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(tmp_.isValid());
        // The home decides which starts count as the same telephone, so a temporary one keeps the
        // tests apart from a telephone running on this machine.
        qputenv("HVN_HOME", QFile::encodeName(tmp_.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.filePath("protect.key")));
        // A fresh store has no settings key, so the installation folder is the default until a
        // test stores one.
        store_ = std::make_unique<RegistryStore>(tmp_.filePath("registry.db"));
        PendingCommand().clear();
    }
    void TearDown() override {
        PendingCommand().clear();
        qunsetenv("HVN_HOME");
        qunsetenv("HVN_KEY_FILE");
    }
    // Also works when the key already exists: Create then succeeds as well, and the new value
    // replaces the old one.
    void StoreInstallDir(const QString& dir) {
        RegKey key(*store_);
        ASSERT_EQ(key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)), ERROR_SUCCESS);
        ASSERT_EQ(key.SetString(QStringLiteral("InstallDir"), dir), ERROR_SUCCESS);
    }
    // Hooks that record the steps of a running instance.
    CPhoneApp::Hooks Recording(std::vector<std::string>& steps, bool socketsOk = true) {
        // The hooks hold a reference to `steps`, so the vector must outlive every CPhoneApp they
        // are given to.
        CPhoneApp::Hooks h;
        h.startupPictureMs = 6000;
        // No pause before a forwarding start ends; the test that measures the pause sets its own
        // value.
        h.forwardWaitMs = 0;
        h.showStartupPicture = [&steps](int ms) {
            steps.push_back("picture " + std::to_string(ms));
        };
        h.initSockets = [&steps, socketsOk] {
            steps.push_back("sockets");
            return socketsOk;
        };
        h.runMainWindow = [&steps] {
            // The pending command is read when the window step runs, so the recorded text also
            // shows that the command was stored before that.
            steps.push_back("main window with " + PendingCommand().toStdString());
        };
        h.message = [&steps](const QString& t) { steps.push_back("box " + t.toStdString()); };
        return h;
    }

    QTemporaryDir tmp_;
    std::unique_ptr<RegistryStore> store_;
};

TEST_F(PhoneAppTest, InstallDirFromTheStoreOrTheDefault) {
    EXPECT_EQ(ReadInstallDir(*store_), DefaultInstallDir()) << "no key";
    RegKey key(*store_);
    ASSERT_EQ(key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)), ERROR_SUCCESS);
    EXPECT_EQ(ReadInstallDir(*store_), DefaultInstallDir()) << "key without the value";
    StoreInstallDir(QStringLiteral("/opt/halvern"));
    EXPECT_EQ(ReadInstallDir(*store_), "/opt/halvern");
    // One slash and 253 letters make 254 characters, the longest value accepted. With one more,
    // the result is the default folder, not a shortened path.
    const QString longest = "/" + QString(253, QLatin1Char('p'));
    StoreInstallDir(longest);
    EXPECT_EQ(ReadInstallDir(*store_), longest) << "254 characters are read";
    StoreInstallDir(longest + "p");
    EXPECT_EQ(ReadInstallDir(*store_), DefaultInstallDir()) << "a longer value is not taken";
}

TEST_F(PhoneAppTest, RunningInstanceShowsThePictureStartsSocketsThenRunsTheWindow) {
    std::vector<std::string> steps;
    StoreInstallDir(tmp_.filePath("install"));
    CPhoneApp app(*store_, Recording(steps));
    // InitInstance returns false here although the window ran, and also after forwarding or a
    // sockets failure. The tests therefore tell the outcomes apart by forwarded() and the recorded
    // steps.
    EXPECT_FALSE(app.InitInstance(QStringLiteral("call:Ann Lee;ann@example.org")));
    EXPECT_FALSE(app.forwarded());
    EXPECT_EQ(app.InstallDir(), tmp_.filePath("install"));
    EXPECT_EQ(steps, (std::vector<std::string>{"picture 6000", "sockets",
                                               "main window with call:Ann Lee;ann@example.org"}));
    // A running instance passes its command on in memory; the hand-off file is only for
    // forwarding.
    EXPECT_FALSE(QFile::exists(tmp_.filePath("install/hvn.msg")));
}

// The home is claimed before the picture; a start that loses the claim forwards like any other.
TEST_F(PhoneAppTest, TheInstanceIsClaimedBeforeThePictureAndALostClaimForwards) {
    for (bool won : {true, false}) {
        SCOPED_TRACE(won);
        std::vector<std::string> steps;
        CPhoneApp::Hooks hooks = Recording(steps);
        // Replaces the claim with a fixed answer, so both outcomes can be tested without a second
        // instance.
        hooks.claimInstance = [&steps, won] {
            steps.push_back("claim");
            return won;
        };
        CPhoneApp app(*store_, std::move(hooks));
        EXPECT_FALSE(app.InitInstance(QStringLiteral("hvn:ann@example.org")));
        EXPECT_EQ(app.forwarded(), !won);
        if (won)
            EXPECT_EQ(steps, (std::vector<std::string>{"claim", "picture 6000", "sockets",
                                                       "main window with hvn:ann@example.org"}));
        else
            EXPECT_EQ(steps, std::vector<std::string>{"claim"}) << "no picture, no window";
    }
}

TEST_F(PhoneAppTest, SocketsFailureShowsTheBoxAndRunsNoWindow) {
    std::vector<std::string> steps;
    CPhoneApp app(*store_, Recording(steps, false));
    EXPECT_FALSE(app.InitInstance(QString()));
    // The sockets step reports failure, so the message box takes the place of the main window
    // step.
    EXPECT_EQ(steps, (std::vector<std::string>{"picture 6000", "sockets",
                                               "box Windows sockets initialization failed."}));
}

// A running telephone of the same home, served on its own thread (the forwarding instance
// blocks its own thread while it waits for the answers).
class RunningTelephone {
  public:
    RunningTelephone() {
        // The thread must run its event loop and own context_ before the blocking call below,
        // which is carried out there. When the constructor returns, Listen() has finished and
        // listening_ holds its result.
        thread_.start();
        context_.moveToThread(&thread_);
        // Everything of the running side is made, used and destroyed on its thread.
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                instance_ = new SingleInstance;
                instance_->onRaise = [this] { Record("raise"); };
                instance_->onMessage = [this](unsigned m) {
                    // The file must be there when the message arrives.
                    QFile f(QDir(Folder()).filePath(QString::fromLatin1(kHandoffFile)));
                    // "<no file>" keeps a missing file apart from an empty one, which is what an
                    // empty command produces.
                    const QByteArray content =
                        f.open(QIODevice::ReadOnly) ? f.readAll() : "<no file>";
                    Record("post " + std::to_string(m) + " file [" + content.toStdString() + "]");
                };
                listening_ = instance_->Listen();
            },
            Qt::BlockingQueuedConnection);
    }
    ~RunningTelephone() {
        // Remembered so that context_ can be handed back: an object can only be moved away by the
        // thread it currently belongs to.
        QThread* home = QThread::currentThread();
        QMetaObject::invokeMethod(
            &context_,
            [this, home] {
                delete instance_;
                context_.moveToThread(home);
            },
            Qt::BlockingQueuedConnection);
        // Comes after the blocking call, which needs the event loop still running; without the
        // loop it would never return.
        thread_.quit();
        thread_.wait();
    }
    void SetFolder(const QString& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_ = f;
    }
    bool listening() const { return listening_; }
    // What the running side has handled, once it has handled `count` requests (it answers when
    // a request is queued, and handles it on its own thread afterwards) or 5 s have passed.
    std::vector<std::string> Seen(size_t count) {
        // If the time runs out, whatever has arrived is returned, so the caller's comparison shows
        // which steps are missing.
        QDeadlineTimer deadline(5000);
        for (;;) {
            {
                // The lock lives only in this inner block. Held during the sleep, it would keep
                // Record() from adding the entry being waited for.
                std::lock_guard<std::mutex> lock(mutex_);
                if (seen_.size() >= count || deadline.hasExpired()) return seen_;
            }
            QThread::msleep(10);
        }
    }

  private:
    QString Folder() {
        std::lock_guard<std::mutex> lock(mutex_);
        return folder_;
    }
    void Record(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
    }
    QThread thread_;
    QObject context_;
    // Created and deleted on thread_, by the constructor's and destructor's blocking calls.
    SingleInstance* instance_ = nullptr;
    QString folder_;
    bool listening_ = false;
    // Guards folder_ and seen_, which both threads use. listening_ needs no lock: it is written
    // before the constructor returns and only read afterwards.
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(PhoneAppTest, ForwardingInstanceRaisesWritesTheFilePostsAndEndsWithoutAWindow) {
    struct Case {
        const char* command;
        const char* file;
    };
    const Case cases[] = {
        {"call:Ann Lee;ann@example.org", "call:Ann Lee;ann@example.org"},
        {"", ""},  // an empty command gives an empty file
    };
    const QString folder = tmp_.filePath("install");
    ASSERT_TRUE(QDir().mkpath(folder));
    StoreInstallDir(folder);
    RunningTelephone running;
    ASSERT_TRUE(running.listening());
    running.SetFolder(folder);
    for (const Case& c : cases) {
        std::vector<std::string> steps;
        CPhoneApp::Hooks hooks = Recording(steps);
        // Long enough to measure below; it also leaves the running side time to read the file
        // before the test removes it.
        hooks.forwardWaitMs = 150;
        CPhoneApp app(*store_, hooks);
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(app.InitInstance(QString::fromUtf8(c.command)));
        EXPECT_GE(t.elapsed(), 150) << "the forwarding instance waits before it ends";
        EXPECT_TRUE(app.forwarded());
        EXPECT_TRUE(steps.empty()) << "no picture, no sockets, no window: " << steps.size();
        QFile f(QDir(folder).filePath(QString::fromLatin1(kHandoffFile)));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray(c.file));
        // RunningTelephone reads the file but does not delete it, so it is removed here and the
        // next case has to write its own.
        f.remove();
    }
    const std::string post = "post " + std::to_string(kWmHandoffCommand);
    // Each start sends two requests, a raise and then a post, so two cases make four entries. The
    // file text in each post shows that the file was complete before the message was handled.
    EXPECT_EQ(running.Seen(4),
              (std::vector<std::string>{"raise", post + " file [call:Ann Lee;ann@example.org]",
                                        "raise", post + " file []"}));
}

// The running telephone may still be starting: a missing installation folder is made (0700) and
// the command goes through.
TEST_F(PhoneAppTest, ForwardingInstanceMakesAMissingFolderForTheFile) {
    // Two levels are missing, so the parent has to be made as well as the folder itself.
    StoreInstallDir(tmp_.filePath("missing/folder"));
    RunningTelephone running;
    ASSERT_TRUE(running.listening());
    running.SetFolder(tmp_.filePath("missing/folder"));
    std::vector<std::string> steps;
    CPhoneApp app(*store_, Recording(steps));
    EXPECT_FALSE(app.InitInstance(QStringLiteral("hvn:ann@example.org")));
    EXPECT_TRUE(app.forwarded());
    // The content seen by the running side proves that the folder and file were made before the
    // post.
    EXPECT_EQ(running.Seen(2),
              (std::vector<std::string>{"raise", "post " + std::to_string(kWmHandoffCommand) +
                                                     " file [hvn:ann@example.org]"}));
}

TEST_F(PhoneAppTest, ForwardingInstancePostsEvenWhenTheFileCannotBeWritten) {
    // A file where the folder should be: no folder can be made, no file written.
    {
        // A regular file in the path stops folder creation whatever rights the user has, which a
        // permission setting would not do for root. The inner block closes it before the start.
        QFile blocker(tmp_.filePath("blocked"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    StoreInstallDir(tmp_.filePath("blocked/folder"));
    RunningTelephone running;
    ASSERT_TRUE(running.listening());
    running.SetFolder(tmp_.filePath("blocked/folder"));
    std::vector<std::string> steps;
    CPhoneApp app(*store_, Recording(steps));
    EXPECT_FALSE(app.InitInstance(QStringLiteral("hvn:ann@example.org")));
    EXPECT_TRUE(app.forwarded());
    EXPECT_FALSE(QFile::exists(tmp_.filePath("blocked/folder/hvn.msg")));
    // The raise and the post still arrive, and the handler finds no file to read.
    EXPECT_EQ(running.Seen(2),
              (std::vector<std::string>{
                  "raise", "post " + std::to_string(kWmHandoffCommand) + " file [<no file>]"}));
}

}  // namespace
}  // namespace hvn
