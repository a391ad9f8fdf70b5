// Opening a page of the maker's site: the desktop's opener, the known browsers, the message with
// the address; and the browser line of the log header. Real programs, put on a PATH of their own.
#include "platform/Prompter.h"
#include "shell/Browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Puts small shell scripts on a private PATH and checks which of them the browser-starting code
// runs, in what order and with what arguments. The fixture redirects the environment before each
// test and puts it back afterwards. A test writes scripts with chosen exit codes, calls
// StartBrowser, then compares the lines the scripts appended to a shared file, or the messages the
// prompter recorded. The browser-line test works the same way, with a script and a desktop entry
// in the same temporary folder.
QCoreApplication& App() {
    // The application object keeps referring to argc and argv, so they are static and outlive this
    // call.
    static int argc = 1;
    static char name[] = "shell_tests";
    static char* argv[] = {name, nullptr};
    // Only one application object may exist in a process, so an existing one is reused; a new one
    // is kept until the process ends.
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return *app;
}

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        oldPath = qgetenv("PATH");
        oldBrowser = qgetenv("BROWSER");
        // The test folder comes first, so its scripts win over system programs of the same name.
        qputenv("PATH", dir.path().toLocal8Bit() + ":/bin:/usr/bin");
        // A BROWSER value from the surrounding session would add a candidate that the expected
        // call lists do not have.
        qunsetenv("BROWSER");
    }
    void TearDown() override {
        qputenv("PATH", oldPath);
        if (oldBrowser.isEmpty())
            qunsetenv("BROWSER");
        else
            qputenv("BROWSER", oldBrowser);
    }
    // A program that notes its name and arguments, then exits with `code`.
    void Program(const QString& name, int code) {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("#!/bin/sh\necho \"%1 $*\" >> '%2'\nexit %3\n")
                    .arg(name, Calls(), QString::number(code))
                    .toLocal8Bit());
        f.close();
        // Without the execute permission the script could not be started as a program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Calls() const { return QDir(dir.path()).filePath("calls.txt"); }
    QStringList Called() const {
        QFile f(Calls());
        // No file means that no script ran, which is reported as an empty list.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QTemporaryDir dir;
    QByteArray oldPath, oldBrowser;
    ScriptedPrompter prompter;
};

TEST_F(BrowserTest, PagesAreAddressesOnTheConfiguredHost) {
    EXPECT_EQ(PageAddress("www.example.org", WebPage::Home), "http://www.example.org");
    EXPECT_EQ(PageAddress("h", WebPage::Troubleshooting), "http://h/hvn_troubleshooting.html");
    EXPECT_EQ(PageAddress("h", WebPage::Troubleshooting12), "http://h/hvn_troubleshooting.html#12");
    EXPECT_EQ(PageAddress("h", WebPage::Troubleshooting15), "http://h/hvn_troubleshooting.html#15");
    EXPECT_EQ(PageAddress("h", WebPage::SupportForm), "http://h/support_public/fsr_form.html");
    EXPECT_EQ(PageAddress("h", WebPage::GettingStarted), "http://h/hvn_gettingstarted.html");
    EXPECT_EQ(PageAddress("h", WebPage::PublicPhoneBook), "http://h/userdir.cgi");
}

TEST_F(BrowserTest, TheDesktopsOpenerComesFirstAndAloneWhenItWorks) {
    Program("xdg-open", 0);
    // This script would succeed too, so its absence from the calls shows that the search ends at
    // the opener's exit code 0.
    Program("firefox", 0);
    StartBrowser("http://h/a b", prompter);
    EXPECT_EQ(Called(), QStringList{"xdg-open http://h/a b"});
    EXPECT_TRUE(prompter.History().empty());
}

TEST_F(BrowserTest, AFailingOpenerLeadsToTheKnownBrowsersInOrder) {
    Program("xdg-open", 3);
    // An exit code other than 0 moves the search on: 3 from the opener, 1 from chromium, then 0
    // from konqueror ends it. Success must leave the prompter's history empty.
    Program("chromium", 1);
    Program("konqueror", 0);
    StartBrowser("http://h/x", prompter);
    EXPECT_EQ(Called(),
              (QStringList{"xdg-open http://h/x", "chromium http://h/x", "konqueror http://h/x"}));
    EXPECT_TRUE(prompter.History().empty());
}

TEST_F(BrowserTest, TheBrowserVariableIsTriedBeforeTheList) {
    Program("xdg-open", 4);
    Program("mybrowser", 0);
    Program("firefox", 0);
    qputenv("BROWSER", "mybrowser");
    StartBrowser("http://h/y", prompter);
    EXPECT_EQ(Called(), (QStringList{"xdg-open http://h/y", "mybrowser http://h/y"}));
}

TEST_F(BrowserTest, WithNoWayTheUserSeesTheAddress) {
    Program("xdg-open", 2);
    StartBrowser("http://h/z", prompter);
    // Asserted, not just expected, because the checks below index the first entry.
    ASSERT_EQ(prompter.History().size(), 1u);
    EXPECT_EQ(prompter.History()[0].text,
              "We are unable to start your browser to take you to this page.  Please go there "
              "manually.\nhttp://h/z");
    EXPECT_EQ(prompter.History()[0].caption, "Halvern");
    EXPECT_EQ(prompter.History()[0].style, MB_OK);
}

TEST_F(BrowserTest, TheBrowserLineIsTheDefaultBrowsersCommandInLowerCase) {
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toLocal8Bit());
    QDir().mkpath(dir.filePath("applications"));
    QFile d(dir.filePath("applications/Web.desktop"));
    ASSERT_TRUE(d.open(QIODevice::WriteOnly));
    // Only the Exec of the main group counts; "other" belongs to an action and must not appear.
    // The whole command is lowered, arguments and placeholder included, so %U comes back as %u.
    d.write(
        "[Desktop Entry]\nName=Web\nExec=/opt/WebThing/Browse --New-Window %U\n"
        "[Desktop Action x]\nExec=other\n");
    d.close();
    const QString script = dir.filePath("xdg-settings");
    QFile s(script);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    s.write("#!/bin/sh\necho Web.desktop\n");
    s.close();
    s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(GetBrowserVersion(), "/opt/webthing/browse --new-window %u");
    // The desktop entry still exists at this point; without the script that names it, the line is
    // empty.
    QFile::remove(script);
    EXPECT_EQ(GetBrowserVersion(), "");
    qputenv("XDG_DATA_HOME", oldData);
}

}  // namespace
}  // namespace hvn
