// The updater's window: its arguments, waiting for the telephone, the signature check before
// anything runs, the download of argument 2 and the debug labels.
#include "../update/UpdateTestSupport.h"
#include "shell/CPhoneApp.h"
#include "update/Signature.h"
#include "updater/UpdaterDlg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// QApplication keeps references to argc and argv for as long as it lives, so all three are static.
// The object is made on the first call, shared by later tests and never deleted.
QApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "updater_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// ASSERT_TRUE needs a void function and leaves only this helper when it fails, so the calling test
// carries on.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// googletest builds a new fixture for each test, so the folder and the recorded starts begin
// empty. The callbacks given to a dialog point into the fixture, which outlives the dialogs
// because they are locals of the test body.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiApp();
        pk = test::TestPublisher().first;
        sk = test::TestPublisher().second;
        installer = QDir(dir.path()).filePath("update.run");
        sig = installer + ".sig";
    }
    // Timers fire when the test says so, and a start is recorded instead of carried out.
    // OnInitDialog has already run on return, so a test can fire the first timer at once.
    std::unique_ptr<UpdaterDlg> Make(const QString& arg, DownloadServer server = {"dl.test", 1}) {
        UpdaterDlg::Deps d;
        d.argument = arg;
        d.dir = dir.path();
        d.server = server;
        d.publisherKey = pk;
        d.prompter = &prompter;
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            // Ownership goes to the caller with the return, so this plain pointer is good only
            // while the dialog built last still lives.
            timers = t.get();
            return t;
        };
        d.resolver = resolver.Get();
        d.phoneRunning = [this] { return phoneRunning; };
        d.start = [this](const QString& program, const QStringList& args) {
            // Each start becomes one string, program and arguments joined by spaces, so comparing
            // with a one-element list also proves that nothing else was started.
            started << (QStringList{program} + args).join(' ');
            return true;
        };
        d.onEnded = [this] { ++ended; };
        auto dlg = std::make_unique<UpdaterDlg>(std::move(d));
        dlg->OnInitDialog();
        return dlg;
    }
    // The installer with the publisher's signature and signed manifest naming `version`.
    void SignInstaller(const QByteArray& content, int major = 1, int minor = 2, int build = 0) {
        // The manifest is made from the same content as the script, so the four files agree and
        // the version is what a test can vary.
        WriteFile(installer, content);
        WriteFile(sig, SignData(content, sk));
        const QByteArray m = MakeManifest(content, major, minor, build);
        WriteFile(installer + ".manifest", m);
        WriteFile(installer + ".manifest.sig", SignData(m, sk));
    }
    QString Phone(const UpdaterDlg& dlg) const { return dlg.PhoneProgram(); }

    QTemporaryDir dir;
    QByteArray pk, sk;
    QString installer, sig;
    ScriptedPrompter prompter;
    ManualTimers* timers = nullptr;
    test::FixedResolver resolver;
    bool phoneRunning = false;
    QStringList started;
    int ended = 0;
};

TEST_F(UpdaterTest, AnyOtherArgumentRestartsThePhoneAtOnce) {
    // "12" and "1 2" begin with a valid argument and still count as other, so the argument is
    // compared as a whole.
    for (const QString arg : {"3", "x", "1 2", "12"}) {
        started.clear();
        ended = 0;
        auto dlg = Make(arg);
        // Initialisation only arms the timer; the argument is acted on at the first tick, which
        // also stops that timer.
        EXPECT_EQ(dlg->status(), "Initializing...");
        EXPECT_EQ(timers->Interval(UpdaterDlg::kDownloadTimer), 200);
        ASSERT_TRUE(timers->Fire(UpdaterDlg::kDownloadTimer));
        EXPECT_EQ(dlg->status(), "Restarting HVN...");
        EXPECT_EQ(started, QStringList{Phone(*dlg)});
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(timers->IsRunning(UpdaterDlg::kDownloadTimer));
    }
}

TEST_F(UpdaterTest, ArgumentOneWaitsForThePhoneThenRunsTheSignedInstaller) {
    SignInstaller("#!/bin/sh\nexit 0\n");
    phoneRunning = true;
    auto dlg = Make("1");
    ASSERT_TRUE(timers->Fire(UpdaterDlg::kDownloadTimer));
    EXPECT_EQ(dlg->status(), "Waiting for HVN to exit...");
    // The first tick hands over from the download timer to the wait timer, which polls the
    // telephone every 500 ms.
    EXPECT_FALSE(timers->IsRunning(UpdaterDlg::kDownloadTimer));
    EXPECT_EQ(timers->Interval(UpdaterDlg::kWaitTimer), 500);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(timers->Fire(UpdaterDlg::kWaitTimer));
    EXPECT_TRUE(started.isEmpty());  // never while the telephone runs
    EXPECT_EQ(ended, 0);
    phoneRunning = false;
    ASSERT_TRUE(timers->Fire(UpdaterDlg::kWaitTimer));
    EXPECT_EQ(started, QStringList{"/bin/sh " + installer + " " + dir.path()});
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(QFile::exists(installer));
}

// Each case puts one set of files on the disk and expects the same outcome. phoneRunning stays
// false, so the first wait tick need not wait for the telephone.
TEST_F(UpdaterTest, AnInstallerWithoutAValidSignatureIsDeletedAndThePhoneRestarted) {
    const QByteArray content = "#!/bin/sh\ntouch pwned\n";
    const QByteArray good = SignData(content, sk);
    QByteArray otherPk, otherSk;
    ASSERT_TRUE(MakeKeyPair(&otherPk, &otherSk));
    const QByteArray manifest = MakeManifest(content, 1, 2, 0);
    const QByteArray goodManifestSig = SignData(manifest, sk);
    // What lies on the disk beside update.run: its own signature, the manifest and the
    // manifest's signature (nullopt: no such file).
    struct Case {
        const char* name;
        QByteArray installer;
        std::optional<QByteArray> signature, manifest, manifestSignature;
    };
    // The manifest gets a valid signature from the publisher, so in these cases the version alone
    // is the ground for refusal.
    auto signedAs = [&](const QByteArray& data, int ma, int mi, int b) {
        const QByteArray m = MakeManifest(data, ma, mi, b);
        return std::pair{m, SignData(m, sk)};
    };
    const auto older = signedAs(content, 1, 1, 2);
    const auto same =
        signedAs(content, ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch);
    // The script names 1.1.2 while its manifest says 1.2.0. Both signatures are genuine and 1.2.0
    // is accepted elsewhere, so just the disagreement is tested.
    const QByteArray headed = "#!/bin/sh\nversion=\"1.1.2\"\ntouch pwned\n";
    const auto misnamed = signedAs(headed, 1, 2, 0);
    // The tampered script differs in one letter (pwned, pwnee) and keeps its length, so a size
    // check alone would not catch it.
    const std::vector<Case> cases = {
        {"only the old signature over the installer", content, good, std::nullopt, std::nullopt},
        {"manifest without signature", content, good, manifest, std::nullopt},
        {"short manifest signature", content, good, manifest, goodManifestSig.left(32)},
        {"tampered installer", "#!/bin/sh\ntouch pwnee\n", good, manifest, goodManifestSig},
        {"other publisher", content, SignData(content, otherSk), manifest,
         SignData(manifest, otherSk)},
        {"manifest changed after signing", content, good, manifest + "x", goodManifestSig},
        // A signed older release is a downgrade: never installed.
        {"signed older version", content, good, older.first, older.second},
        {"signed same version", content, good, same.first, same.second},
        {"version inside differs", headed, SignData(headed, sk), misnamed.first, misnamed.second},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        WriteFile(installer, c.installer);
        const std::pair<QString, const std::optional<QByteArray>*> beside[] = {
            {sig, &c.signature},
            {installer + ".manifest", &c.manifest},
            {installer + ".manifest.sig", &c.manifestSignature}};
        for (const auto& [path, data] : beside) {
            // Removed first, so that a file the case leaves out cannot be left over from the case
            // before.
            QFile::remove(path);
            if (*data) WriteFile(path, **data);
        }
        auto dlg = Make("1");
        timers->Fire(UpdaterDlg::kDownloadTimer);
        timers->Fire(UpdaterDlg::kWaitTimer);
        EXPECT_EQ(started, QStringList{Phone(*dlg)});
        EXPECT_FALSE(QFile::exists(installer));
        // The user is told, in plain words.
        ASSERT_FALSE(prompter.Texts().empty());
        EXPECT_TRUE(prompter.Texts().back().startsWith("The update was not installed: "))
            << prompter.Texts().back().toStdString();
        // Without this the next case could pass on the message of this one.
        prompter.Clear();
        for (const auto& b : beside) EXPECT_FALSE(QFile::exists(b.first)) << b.first.toStdString();
    }
}

// The updater may be older than the telephone it serves (a new one waits as hvnup1): the update
// must be newer than the installed telephone too, as that one reports its version.
TEST_F(UpdaterTest, AnUpdateNotNewerThanTheInstalledTelephoneIsRefused) {
    const QString phone = QDir(dir.path()).filePath("hvn");
    WriteFile(phone, "#!/bin/sh\necho 'hvn (Halvern) 1.3.0'\n");
    // The version is learnt by running the program, so the script must be executable.
    QFile::setPermissions(phone, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // 1.3.0 becomes 1 * 1000000 + 3 * 1000 + 0 = 1003000; by the same sum the update's 1.2.0 is
    // 1002000, which is lower.
    EXPECT_EQ(UpdaterDlg::InstalledPhoneVersion(phone), 1003000);
    SignInstaller("#!/bin/sh\nexit 0\n", 1, 2, 0);
    auto dlg = Make("1");
    timers->Fire(UpdaterDlg::kDownloadTimer);
    timers->Fire(UpdaterDlg::kWaitTimer);
    EXPECT_EQ(started, QStringList{phone});
    EXPECT_FALSE(QFile::exists(installer));
    ASSERT_FALSE(prompter.Texts().empty());
    EXPECT_TRUE(prompter.Texts().back().contains("version 1.2.0, not newer"))
        << prompter.Texts().back().toStdString();
    // One that says nothing of the kind counts as no version.
    WriteFile(phone, "#!/bin/sh\necho 'something else 9.9.9'\n");
    // Digits alone are not enough: 9.9.9 would pass as a very new version if the text before it
    // were not checked.
    EXPECT_EQ(UpdaterDlg::InstalledPhoneVersion(phone), 0);
}

TEST_F(UpdaterTest, ArgumentTwoDownloadsTheInstallerFirst) {
    test::ScriptedServer server;
    ASSERT_TRUE(server.Listen(QHostAddress("127.0.0.61")));
    server.content = QByteArray("#!/bin/sh\n") + QByteArray(2500, '#');
    server.signatureHex = SignData(server.content, sk).toHex();
    server.manifestVersion = "1.2.0";
    resolver.addresses = {QHostAddress("127.0.0.61")};
    for (const QString arg : {"2", ""}) {
        SCOPED_TRACE(arg.toStdString());
        // The second round, with an empty argument, must find no installer from the first, or the
        // final comparison would prove nothing about its own download.
        QFile::remove(installer);
        started.clear();
        auto dlg = Make(arg, {"dl.test", server.port()});
        // Events are pumped between the ticks so that the socket traffic can move. The limit turns
        // a stalled download into a failed assertion rather than an endless loop.
        for (int i = 0; i < 3000 && !dlg->finished(); ++i) {
            timers->Fire(UpdaterDlg::kDownloadTimer);
            test::Pump(2);
        }
        ASSERT_TRUE(dlg->finished());
        EXPECT_EQ(dlg->status(), "Waiting for HVN to exit...");
        timers->Fire(UpdaterDlg::kWaitTimer);
        EXPECT_EQ(started, QStringList{"/bin/sh " + installer + " " + dir.path()});
        QFile f(installer);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), server.content);
    }
}

TEST_F(UpdaterTest, ARightClickShowsTheDownloadsLogLinesAndASecondStopsThem) {
    test::ScriptedServer server;
    ASSERT_TRUE(server.Listen(QHostAddress("127.0.0.61")));
    server.content = QByteArray(5000, 'k');
    resolver.addresses = {QHostAddress("127.0.0.61")};
    auto dlg = Make("2", {"dl.test", server.port()});
    dlg->show();
    QTest::mouseClick(dlg.get(), Qt::RightButton);
    EXPECT_TRUE(dlg->debug());
    EXPECT_TRUE(dlg->download()->debug());
    for (int i = 0; i < 3000 && !dlg->debugText().startsWith("OldFileSize:"); ++i) {
        timers->Fire(UpdaterDlg::kDownloadTimer);
        test::Pump(2);
    }
    EXPECT_EQ(dlg->debugTag(), "DOWNLOAD_ONRECEIVE");
    // The loop stopped at the first block: 0 bytes before plus 1024 received gives 1024 of 5000.
    EXPECT_EQ(dlg->debugText(), "OldFileSize:0 Received:1024 NewFileSize:1024 of 5000");
    QTest::mouseClick(dlg.get(), Qt::RightButton);
    EXPECT_FALSE(dlg->debug());
    const QString tag = dlg->debugTag(), text = dlg->debugText();
    // Fifty more rounds let the download go on; the labels must keep the text they had when
    // debugging was switched off.
    for (int i = 0; i < 50; ++i) {
        timers->Fire(UpdaterDlg::kDownloadTimer);
        test::Pump(2);
    }
    EXPECT_EQ(dlg->debugTag(), tag);
    EXPECT_EQ(dlg->debugText(), text);
}

TEST_F(UpdaterTest, CancelRestartsThePhone) {
    auto dlg = Make("2");
    dlg->show();
    QTest::mouseClick(dlg->findChild<QPushButton*>("ctl2"), Qt::LeftButton);
    EXPECT_EQ(dlg->status(), "Restarting HVN...");
    EXPECT_EQ(started, QStringList{Phone(*dlg)});
    EXPECT_EQ(ended, 1);
    // Cancelling before the first tick leaves no download object behind.
    EXPECT_EQ(dlg->download(), nullptr);
}

}  // namespace
}  // namespace hvn
