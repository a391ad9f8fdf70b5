// Finding people through a real hvnd: two telephones (hvn processes under Xvfb) on their own
// loopback addresses and homes, each with the other on its speed dial list, and hvnd on a
// third address. What is checked is what the users get: the online indicator, the presence
// marks, sounds and notices, a call placed by double-clicking a name, the refer question for a
// stranger and the invitation hvnd keeps, a refused login and a change of personal information
// that hvnd and the settings both keep, and the way back online after hvnd was away.
#include "tests/e2e/DirectoryPhone.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QtEndian>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <memory>

#ifdef HVND_PATH

namespace {

using namespace hvn::test;

// hvnd on its own address and home; keep-alives every 10 s so that its absence shows soon.
class Hvnd {
  public:
    QTemporaryDir home;
    QProcess process;
    QString address;

    bool Start(const QString& bind) {
        address = bind;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(HVND_PATH), {"--bind", bind, "--home", home.path(),
                                                  "--keepalive", "10000", "--log-level", "1"});
        if (!process.waitForStarted(5000)) return false;
        // Ready once its database exists.
        return WaitFor([&] { return QFile::exists(home.filePath("hvnd.db")); }, 10000);
    }
    void Stop() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(2000);
    }
    ~Hvnd() {
        if (process.state() != QProcess::NotRunning) Stop();
    }
    // The first column of the first row of `sql` on hvnd.db ("" when there is none).
    QString Query(const QString& sql) {
        sqlite3* db = nullptr;
        QString out;
        if (sqlite3_open_v2(QFile::encodeName(home.filePath("hvnd.db")).constData(), &db,
                            SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
};

class Phone : public DirectoryPhone {
  public:
    // Starts the telephone without waiting for its registration (a first start asks first).
    bool Spawn(const Display& display) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HVN_HOME", home.path());
        env.insert("HVN_KEY_FILE", home.filePath("key"));
        env.insert("HVN_BIND", address);
        env.insert("HVN_AUDIO", "none");
        env.insert("HVN_STARTUP_PICTURE_MS", "0");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display.name);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(HVN_PATH), {"-d"});
        return process.waitForStarted(10000);
    }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
    QString Get(const QString& value) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HVN_HOME", home.path());
        env.insert("HVN_KEY_FILE", home.filePath("key"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(HVNREG_PATH), {"get", "HKLM\\Software\\Brookfen\\HVN", value});
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    ~Phone() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
        Stop();
    }
};

class DirectoryE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        ASSERT_TRUE(display.Start());
        ASSERT_TRUE(hvnd.Start(Address(1)));
    }
    std::unique_ptr<Phone> StartPhone(int n, const QString& who, const QByteArray& names,
                                      const QString& password = "pw-") {
        auto p = std::make_unique<Phone>();
        EXPECT_TRUE(p->Prepare(Address(n), who, password + who, hvnd.address, names));
        EXPECT_TRUE(p->Start(display)) << p->Log().toStdString();
        // Side by side: without a window manager every window opens at the same place.
        display.Xdo({"windowmove", p->mainWindow, QString::number((n - 2) * 420), "0"});
        return p;
    }
    // A double-click on the first entry after "[Call New User]".
    void DoubleClickFirstEntry(Phone& p) {
        display.Focus(p.mainWindow);
        display.Xdo({"mousemove", "--window", p.mainWindow, "60", "78", "click", "--repeat", "2",
                     "--delay", "120", "1"});
    }
    QString Box(Phone& p, const QString& title = QStringLiteral("Halvern"), int ms = 15000) {
        return display.WaitForWindow(title, p.pid(), ms, p.mainWindow);
    }
    void Return(const QString& window) { display.Keys(window, {"key", "Return"}); }

    Display display;
    Hvnd hvnd;
};

TEST_F(DirectoryE2E, PresenceAndACallByName) {
    auto ann = StartPhone(2, "Ann", "Bob,bob@example.org\n");
    auto bob = StartPhone(3, "Bob", "Ann,ann@example.org\n");
    for (Phone* p : {ann.get(), bob.get()})
        ASSERT_TRUE(p->WaitForLog("SETONLINE: Online", 15000)) << p->Log().toStdString();
    // Each sees the other come online: the mark, on.wav and the notice.
    ASSERT_TRUE(ann->WaitForLog("NOTIFY: Bob has come online", 15000)) << ann->Log().toStdString();
    ASSERT_TRUE(bob->WaitForLog("NOTIFY: Ann has come online", 15000)) << bob->Log().toStdString();
    EXPECT_TRUE(ann->Log().contains("BUDDYUPDATE: Bob - bob@example.org is online (mark 1)"));
    EXPECT_TRUE(ann->Log().contains("on.wav"));
    EXPECT_TRUE(bob->Log().contains("on.wav"));

    // A double-click on Bob looks him up by e-mail and calls the address hvnd gives.
    DoubleClickFirstEntry(*ann);
    ASSERT_TRUE(ann->WaitForLog("DIRLOOKUP: Looking up Bob - bob@example.org"))
        << ann->Log().toStdString();
    ASSERT_TRUE(
        ann->WaitForLog(QStringLiteral("CONNECT: Calling Bob @ %1 on Line 1").arg(bob->address)))
        << ann->Log().toStdString();
    ASSERT_TRUE(bob->WaitForLog("CALLPROMPT: Line 1: Ann is calling you.  Answer the Phone?"))
        << bob->Log().toStdString();
    const QString prompt = display.WaitForWindow("Phone Call", bob->pid());
    ASSERT_FALSE(prompt.isEmpty());
    display.Keys(prompt, {"key", "Escape"});

    // Bob quits: Ann hears him go.
    bob->Stop();
    ASSERT_TRUE(ann->WaitForLog("NOTIFY: Bob has gone offline", 15000)) << ann->Log().toStdString();
    EXPECT_TRUE(ann->Log().contains("off.wav"));
}

TEST_F(DirectoryE2E, AStrangerIsOfferedAReferralThatHvndKeeps) {
    auto ann = StartPhone(2, "Ann", "Zed,zed@example.org\n");
    ASSERT_TRUE(ann->WaitForLog("SETONLINE: Online", 15000)) << ann->Log().toStdString();
    DoubleClickFirstEntry(*ann);
    ASSERT_TRUE(
        ann->WaitForLog("Zed - zed@example.org is not currently a user of Halvern.\nDo you "
                        "wish to refer it to them?"))
        << ann->Log().toStdString();
    Return(Box(*ann));  // Yes
    ASSERT_TRUE(ann->WaitForLog("Halvern has been referred to Zed")) << ann->Log().toStdString();
    Return(Box(*ann));
    EXPECT_TRUE(WaitFor(
        [&] { return hvnd.Query("select friend_email from invitation") == "zed@example.org"; },
        5000));
    EXPECT_EQ(hvnd.Query("select own_email from invitation"), "ann@example.org");
}

TEST_F(DirectoryE2E, RefusedLoginAndAChangeOfPersonalInformation) {
    {
        auto first = StartPhone(2, "Ann", "");
        ASSERT_TRUE(first->WaitForLog("SETONLINE: Online", 15000)) << first->Log().toStdString();
        first->Stop();
    }
    // The same address with another password: refused, and the dialog opens to mend it.
    auto ann = StartPhone(2, "Ann", "", "wrong-");
    ASSERT_TRUE(
        ann->WaitForLog("You're password as entered is not the same as we have on record", 15000))
        << ann->Log().toStdString();
    display.Keys(Box(*ann), {"key", "n"});  // No: no web page
    const QString dialog = Box(*ann, "Change My Personal Information");
    ASSERT_FALSE(dialog.isEmpty());
    // Password (third field) and its repetition: the right one.
    display.Keys(dialog, {"key", "Tab", "Tab", "ctrl+a", "type", "pw-Ann"});
    display.Keys(dialog, {"key", "Tab", "ctrl+a", "type", "pw-Ann"});
    display.Keys(dialog, {"key", "Return"});
    ASSERT_TRUE(ann->WaitForLog("SETONLINE: Online", 20000)) << ann->Log().toStdString();

    // Options > Change My Personal Information: a new name, confirmed by hvnd.
    display.Keys(ann->mainWindow, {"keydown", "alt", "key", "o", "keyup", "alt"});
    display.Keys(ann->mainWindow, {"key", "m"});
    const QString change = Box(*ann, "Change My Personal Information");
    ASSERT_FALSE(change.isEmpty()) << ann->Log().toStdString();
    display.Keys(change, {"key", "ctrl+a", "type", "Annie"});
    display.Keys(change, {"key", "Return"});
    ASSERT_TRUE(ann->WaitForLog("Personal Information Succesfully Changed", 15000))
        << ann->Log().toStdString();
    Return(Box(*ann));
    EXPECT_TRUE(WaitFor([&] { return ann->Get("name").contains("Annie"); }, 5000))
        << ann->Get("name").toStdString();
    EXPECT_EQ(hvnd.Query("select name from account where email = 'ann@example.org'"), "Annie");
    EXPECT_FALSE(ann->Log().contains("pw-Ann"));
    EXPECT_FALSE(ann->Log().contains("wrong-Ann"));
}

TEST_F(DirectoryE2E, RotatesFallsBackToTheCacheAndComesBackWithHvnd) {
    // hvnd is away when the telephone starts, and the directory's host name does not resolve:
    // the telephone takes hvnd's address from hvncache.ds, registers twice without an answer,
    // looks up again (the cache again) and so on until hvnd is back.
    const QString where = hvnd.address;
    hvnd.Stop();
    auto ann = std::make_unique<Phone>();
    ASSERT_TRUE(ann->Prepare(Address(2), "Ann", "pw-Ann", "hvnd.invalid", ""));
    {
        QFile cache(QDir(ann->home.path()).filePath("program/hvncache.ds"));
        ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
        char a[4];
        qToBigEndian(QHostAddress(where).toIPv4Address(), a);
        cache.write(QByteArray(1, 4) + QByteArray(a, 4));
    }
    ASSERT_TRUE(ann->Start(display));
    const QString cached = "LOADCACHE: Loading Dir Servers from Cache";
    const QString registering = QStringLiteral("Registering with %1 Dir Server with").arg(where);
    ASSERT_TRUE(WaitFor([&] { return ann->Count(cached) >= 2; }, 45000))
        << ann->Log().toStdString();
    EXPECT_GE(ann->Count(registering), 2);
    EXPECT_FALSE(ann->Log().contains("SETONLINE: Online"));
    ASSERT_TRUE(hvnd.Start(where));
    // Within one registration cycle (two registrations 10 s apart, then a new look-up).
    ASSERT_TRUE(ann->WaitForLog("SETONLINE: Online", 25000)) << ann->Log().toStdString();
}

TEST_F(DirectoryE2E, ANewcomerIsAskedWhoTheyAreAndGoesOnline) {
    // A fresh home that knows only where the directory is.
    Phone cy;
    cy.address = Address(4);
    ASSERT_TRUE(cy.Set("DIRServer", "sz", hvnd.address));
    ASSERT_TRUE(cy.Spawn(display));
    const QString dialog = display.WaitForWindow("Change My Personal Information", cy.pid(), 15000);
    ASSERT_FALSE(dialog.isEmpty()) << cy.Log().toStdString();
    display.Keys(dialog, {"type", "--delay", "20", "Cy Young"});
    display.Keys(dialog, {"key", "Tab", "type", "--delay", "20", " Cy@Example.org"});
    display.Keys(dialog, {"key", "Tab", "type", "--delay", "20", "pw-Cy"});
    display.Keys(dialog, {"key", "Tab", "type", "--delay", "20", "pw-Cy"});
    // Listed in the public phone book, with a description typed on two lines; Tab moves on
    // to OK.
    display.Keys(dialog, {"key", "Tab", "space"});
    display.Keys(dialog, {"key", "Tab", "type", "--delay", "20", "Likes tea"});
    display.Keys(dialog, {"key", "Return", "type", "--delay", "20", "and cake"});
    display.Keys(dialog, {"key", "Tab", "Return"});
    // Never tuned: the audio tuning wizard comes next; the newcomer leaves it for later.
    const QString wizard = display.WaitForWindow("Audio Tuning Wizard", cy.pid(), 15000);
    ASSERT_FALSE(wizard.isEmpty()) << cy.Log().toStdString();
    display.Keys(wizard, {"key", "Escape"});
    ASSERT_TRUE(cy.WaitForLog("SETONLINE: Online", 20000)) << cy.Log().toStdString();
    EXPECT_EQ(hvnd.Query("select name from account where email = 'cy@example.org'"), "Cy Young");
    EXPECT_EQ(hvnd.Query("select list_public from account where email = 'cy@example.org'"), "1");
    EXPECT_EQ(hvnd.Query("select public_text from account where email = 'cy@example.org'"),
              "Likes tea and cake");
    EXPECT_TRUE(cy.Get("email").contains("cy@example.org"));
}

}  // namespace

#else
TEST(DirectoryE2E, NeedsHvnd) {
    GTEST_SKIP() << "hvnd is not part of this build";
}
#endif
