/*
 * Builds web page addresses and gets them shown in a browser on a Linux desktop. The host comes
 * from the registry store or the built-in default, and PageAddress adds the path of the page.
 * StartBrowser then tries the desktop opener and a list of browsers through a BrowserLauncher,
 * whose two functions find a program and run it, and asks the user to go there by hand when none
 * works. A separate query reads the command line of the default browser.
 */
#include "shell/Browser.h"

#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#ifndef HVN_WEB_HOST
#define HVN_WEB_HOST "www.halvern.net"
#endif

namespace hvn {

QString DefaultWebHost() {
    return QStringLiteral(HVN_WEB_HOST);
}

// A missing key, a missing value and a value of only blanks all lead to the default host, so the
// result is not empty unless the built-in name is.
QString ReadWebHost(RegistryStore& store) {
    RegKey key(store);
    QString host;
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
        key.QueryString(QStringLiteral("WebHost"), &host, 255) == ERROR_SUCCESS &&
        !host.trimmed().isEmpty())
        return host.trimmed();
    return DefaultWebHost();
}

// The host is inserted as it stands, so it must come without a scheme or a trailing slash. The
// "#12" and "#15" forms point to a place within the troubleshooting page.
QString PageAddress(const QString& host, WebPage page) {
    const char* path = "";
    switch (page) {
        case WebPage::Home:
            path = "";
            break;
        case WebPage::Troubleshooting:
            path = "/hvn_troubleshooting.html";
            break;
        case WebPage::Troubleshooting12:
            path = "/hvn_troubleshooting.html#12";
            break;
        case WebPage::Troubleshooting15:
            path = "/hvn_troubleshooting.html#15";
            break;
        case WebPage::SupportForm:
            path = "/support_public/fsr_form.html";
            break;
        case WebPage::GettingStarted:
            path = "/hvn_gettingstarted.html";
            break;
        case WebPage::PublicPhoneBook:
            path = "/userdir.cgi";
            break;
    }
    return QStringLiteral("http://") + host + QString::fromLatin1(path);
}

BrowserLauncher BrowserLauncher::System() {
    BrowserLauncher l;
    l.find = [](const QString& name) { return QStandardPaths::findExecutable(name); };
    // Returns the exit code, or -1 when the program does not start or crashes. It blocks the
    // caller for up to 3 seconds for the start and 3 more for the end.
    l.run = [](const QString& program, const QStringList& args) {
        auto* p = new QProcess;
        p->setProgram(program);
        p->setArguments(args);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
        p->start();
        if (!p->waitForStarted(3000)) {
            delete p;
            return -1;
        }
        if (!p->waitForFinished(3000)) {
            // Still running: the opener or browser stays open. Let it go on by itself.
            QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
            // Still running counts as success; any other value would make StartBrowser open the
            // page in a second browser.
            return 0;
        }
        const int code = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        delete p;
        return code;
    };
    return l;
}

// The user's own choices come first. BROWSER may name several, separated by colons: "a::b" gives a
// and b, the empty part being skipped.
QStringList KnownBrowsers() {
    QStringList list;
    const QString env = qEnvironmentVariable("BROWSER");
    for (const QString& b : env.split(QLatin1Char(':'), Qt::SkipEmptyParts)) list << b;
    list << QStringLiteral("x-www-browser") << QStringLiteral("firefox")
         << QStringLiteral("firefox-esr") << QStringLiteral("chromium")
         << QStringLiteral("google-chrome") << QStringLiteral("epiphany-browser")
         << QStringLiteral("konqueror") << QStringLiteral("falkon");
    return list;
}

// Stops at the first program that returns 0. One that is not installed, does not start or reports
// an error just leads to the next.
void StartBrowser(const QString& address, IPrompter& prompter, const BrowserLauncher& launcher) {
    // 1. The desktop's own opener.
    const QString opener = launcher.find(QStringLiteral("xdg-open"));
    if (!opener.isEmpty() && launcher.run(opener, {address}) == 0) return;
    // 2. Browsers we know of, in order.
    for (const QString& name : KnownBrowsers()) {
        const QString path = launcher.find(name);
        if (!path.isEmpty() && launcher.run(path, {address}) == 0) return;
    }
    // 3. Nothing worked: the user goes there by hand.
    prompter.MessageBox(QStringLiteral("We are unable to start your browser to take you to this "
                                       "page.  Please go there manually.\n%1")
                            .arg(address),
                        QStringLiteral("Halvern"), MB_OK);
}

// Returns the lower-cased command line of the default browser, not a version number. The result is
// empty when the desktop names no default, and kNotFound, lower-cased too, when its desktop file
// cannot be read or has no Exec line.
QString GetBrowserVersion(const BrowserLauncher& launcher) {
    // The desktop's default browser, as a desktop file name ("firefox-esr.desktop").
    const QString settings = launcher.find(QStringLiteral("xdg-settings"));
    if (settings.isEmpty()) return {};
    // Run directly and not through launcher.run, which discards the output that is needed here.
    QProcess p;
    p.start(settings, {QStringLiteral("get"), QStringLiteral("default-web-browser")});
    if (!p.waitForFinished(3000) || p.exitCode() != 0) return {};
    const QString desktop = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    // A slash would make this a path instead of a plain file name to look up in the applications
    // folders.
    if (desktop.isEmpty() || desktop.contains(QLatin1Char('/'))) return {};
    QString command = QString::fromLatin1(kNotFound);
    const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktop);
    QFile f(file);
    if (!file.isEmpty() && f.open(QIODevice::ReadOnly)) {
        QTextStream in(&f);
        bool entry = false;
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            // Desktop files may hold further groups, such as actions, with Exec lines of their
            // own; only the one in the main group counts.
            if (line.startsWith(QLatin1Char('['))) entry = line == QLatin1String("[Desktop Entry]");
            if (entry && line.startsWith(QLatin1String("Exec="))) {
                // Drops the five characters of "Exec=", so "Exec=firefox %u" gives "firefox %u",
                // placeholders included.
                command = line.mid(5);
                break;
            }
        }
    }
    return command.toLower();
}

}  // namespace hvn
