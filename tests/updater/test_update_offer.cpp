// The telephone's side: the download stepped through the window's hook, the offer shown once per
// run with the version texts, and on Yes the hand-off to "hvnup 1" and the end of the telephone.
#include "../update/UpdateTestSupport.h"
#include "call/CPhoneDlg.h"
#include "call/ControlIds.h"
#include "call/SoftwareUpdate.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/PhoneSettings.h"
#include "shell/ui/CAboutBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Qt allows one application object per process, so an existing one is reused. QApplication keeps
// references to argc and argv, which is why they are static and outlive this call.
QApplication& Gui() {
    static int argc = 1;
    static char name[] = "updater_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = qApp ? qApp : new QApplication(argc, argv);
    return *app;
}

class UpdateOfferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Gui();
        qputenv("HVN_HOME", QFile::encodeName(tmp.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp.filePath("protect.key")));
        store = std::make_unique<RegistryStore>(tmp.filePath("registry.db"));
        ASSERT_TRUE(server.Listen(QHostAddress("127.0.0.81")));
        server.content = QByteArray(2000, 'u');
        server.signatureHex = QByteArray(64, 's').toHex();
        resolver.addresses = {QHostAddress("127.0.0.81")};
    }
    // The dialog goes first, while the store, the prompter and the counters its callbacks write to
    // still exist. Left to member order, `started` would be destroyed before `dlg`, because it is
    // declared after it.
    void TearDown() override {
        dlg.reset();
        qunsetenv("HVN_HOME");
        qunsetenv("HVN_KEY_FILE");
    }
    // Builds the dialog on scripted parts. SoftwareUpdate is installed before OnInitDialog and
    // startClients, and the tests then drive it through the `dlg->ext` hooks, so keep this order.
    CPhoneDlg& Make() {
        CPhoneDlg::Deps d;
        d.prompter = &prompter;
        d.store = store.get();
        d.makeTimers = [](ITimerClient& c) { return std::make_unique<ManualTimers>(c); };
        d.installDir = tmp.filePath("install");
        QDir().mkpath(d.installDir);
        d.useTray = false;
        d.onEnded = [this] { ++ended; };
        dlg = std::make_unique<CPhoneDlg>(std::move(d));
        SoftwareUpdate::Options o;
        o.resolver = resolver.Get();
        o.server = DownloadServer{"dl.test", server.port()};
        o.publisherKey = test::TestPublisherKey();
        // The test key replaces the built-in publisher key, so the download tests do not depend on
        // how the build was configured.
        o.upgradePrompt = [] { return QStringLiteral("Faster calls"); };
        // This text becomes the bracketed line of kOffer.
        o.start = [this](const QString& program, const QStringList& args) {
            // Records the command line as one string instead of launching anything; returning true
            // reports a successful start.
            started << (QStringList{program} + args).join(' ');
            return true;
        };
        update = SoftwareUpdate::Install(*dlg, o);
        dlg->OnInitDialog();
        dlg->ext.startClients();
        return *dlg;
    }
    // Sets 1.2.0 as the available version and steps the download until it is done. A failed ASSERT
    // here leaves only this helper, so the calling test still runs on.
    void Download() {
        dlg->availableVersion() = {1, 2, 0};
        ASSERT_TRUE(test::TickUntil(*update->download(),
                                    [&] {
                                        // Each poll makes one step by hand before looking at the
                                        // state.
                                        dlg->ext.downloadStep(1);
                                        return update->download()->IsDone();
                                    }))
            << update->download()->state() << " "
            << (prompter.Texts().empty() ? std::string() : prompter.Texts()[0].toStdString());
    }
    QString Online() const { return dlg->ControlAs<QLabel>(ids::kOnlineText)->text(); }

    QTemporaryDir tmp;
    std::unique_ptr<RegistryStore> store;
    test::ScriptedServer server;
    test::FixedResolver resolver;
    ScriptedPrompter prompter;
    std::unique_ptr<CPhoneDlg> dlg;
    SoftwareUpdate* update = nullptr;
    QStringList started;
    int ended = 0;
};

// Compared in full with the prompt. 1.2.0 comes from Download(), but 1.1.2 is not set by the
// fixture, so this literal has to follow the program's own version.
const char* kOffer =
    "You currently have version 1.1.2 of Halvern.\nVersion 1.2.0 is available.\n[Faster calls]\n"
    "Halvern must shutdown while we update the version and do some housekeeping.\nWould you "
    "like to do this now?\n";

TEST_F(UpdateOfferTest, NoOfferBeforeTheDownloadIsDoneAndOnlyOneAfter) {
    Make();
    EXPECT_FALSE(dlg->ext.offerUpdate());
    EXPECT_TRUE(prompter.History().empty());
    Download();
    EXPECT_EQ(Online(), "Online");
    EXPECT_EQ(dlg->settings().updateStamp, 4242u);
    QFile f(QDir(dlg->installDir()).filePath("update.run"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), server.content);

    // Queued beforehand because offerUpdate() asks and takes the answer within the same call; No
    // makes it return false, just as having nothing to offer does.
    prompter.QueueAnswer(IDNO);
    EXPECT_FALSE(dlg->ext.offerUpdate());
    ASSERT_EQ(prompter.History().size(), 1u);
    EXPECT_EQ(prompter.History()[0].text, kOffer);
    EXPECT_EQ(prompter.History()[0].caption, "Halvern");
    EXPECT_EQ(prompter.History()[0].style, MB_YESNO | MB_ICONQUESTION);
    // More keep-alive replies: no second offer in this run.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(dlg->ext.offerUpdate());
    EXPECT_EQ(prompter.History().size(), 1u);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(ended, 0);
}

TEST_F(UpdateOfferTest, YesStartsTheUpdaterWithOneAndQuits) {
    Make();
    Download();
    prompter.QueueAnswer(IDYES);
    EXPECT_TRUE(dlg->ext.offerUpdate());
    EXPECT_EQ(started, QStringList{update->UpdaterProgram() + " 1"});
    // Quit ends the window through its quit message.
    for (int i = 0; i < 300 && ended == 0; ++i) test::Pump(10);
    // If the quit never arrives, the loop gives up after 300 rounds and this check fails with 0
    // instead of hanging.
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(dlg->ended());
    // The download client went with the teardown.
    EXPECT_EQ(update->download(), nullptr);
}

TEST_F(UpdateOfferTest, DuringACallOnlySmallPiecesAreAsked) {
    Make();
    dlg->availableVersion() = {1, 2, 0};
    ASSERT_TRUE(test::TickUntil(*update->download(), [&] {
        // The argument 2, where Download() passes 1, is all that stands for the call here; no call
        // is set up.
        dlg->ext.downloadStep(2);
        return update->download()->IsDone();
    }));
    for (const auto& r : server.requests)
        if (r.cmd == 2) {
            // The length asked for stays 256 even for the last piece, where fewer bytes remain.
            EXPECT_EQ(r.len, 256);
        }
    // 2000 bytes in pieces of 256 make seven full ones, 1792 bytes, and an eighth with the
    // remaining 208.
    EXPECT_EQ(server.DataOffsets().size(), 8);
}

// A build that keeps the placeholder publisher key installs no update; the About box says so,
// until a real key is set.
TEST(PublisherKeyTest, TheAboutBoxSaysWhenThePlaceholderKeyIsInUse) {
    Gui();
    QTemporaryDir tmp;
    qputenv("HVN_HOME", QFile::encodeName(tmp.filePath("home")));
    // Builds a new box each time so that a key changed in between is noticed. A missing label and
    // an empty one both give an empty string.
    auto note = [] {
        CAboutBox box({0, 0, 0}, QStringLiteral("/nonexistent"));
        auto* l = box.findChild<QLabel*>("placeholderKey");
        return l ? l->text() : QString();
    };
    // Worked out from the build's own texts, so the first check holds in builds with either kind
    // of key.
    const bool placeholder =
        QStringLiteral(HVN_PUBLISHER_KEY_TEXT) == QStringLiteral(HVN_PLACEHOLDER_KEY_TEXT);
    EXPECT_EQ(note(), placeholder ? "This copy of Halvern was built without its publisher's key, "
                                    "so it cannot check new versions and installs none."
                                  : "");
    {
        // The block closes the key before the next box is built. The default store is opened only
        // after HVN_HOME is set.
        RegKey key(RegistryStore::Default());
        ASSERT_EQ(key.Create(Hive::LocalMachine, kSettingsKey), ERROR_SUCCESS);
        key.SetString("PublisherKey", QString::fromLatin1(test::TestPublisherKey().toHex()));
    }
    // The stored key wins over the built-in one, so the note disappears even in a placeholder
    // build.
    EXPECT_EQ(note(), "");
    {
        RegKey key(RegistryStore::Default());
        ASSERT_EQ(key.Create(Hive::LocalMachine, kSettingsKey), ERROR_SUCCESS);
        // The reverse case: a stored placeholder brings the note back even where the build has a
        // real key.
        key.SetString("PublisherKey", HVN_PLACEHOLDER_KEY_TEXT);
    }
    EXPECT_FALSE(note().isEmpty());
    qunsetenv("HVN_HOME");
}

}  // namespace
}  // namespace hvn
