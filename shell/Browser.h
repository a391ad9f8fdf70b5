#pragma once
// Pages of the maker's web site and the one way the programs open them: StartBrowser asks the
// desktop's opener (xdg-open) first, then the browsers it knows, and when nothing works tells the
// user the address to go to by hand.
#include <QString>
#include <QStringList>

#include <functional>

namespace hvn {

class IPrompter;
class RegistryStore;

enum class WebPage {
    Home,
    Troubleshooting,
    Troubleshooting12,
    Troubleshooting15,
    SupportForm,
    GettingStarted,
    PublicPhoneBook,
};

// The site's host: setting WebHost, default the build's.
QString DefaultWebHost();
QString ReadWebHost(RegistryStore& store);
// "http://" + host + the page's path.
QString PageAddress(const QString& host, WebPage page);

// How programs are found and started (tests put their own programs on PATH instead).
struct BrowserLauncher {
    // Runs a program and waits a little: its exit code, -1 when it could not start, 0 when it
    // still runs after the wait (a browser that stays open is a success).
    std::function<int(const QString& program, const QStringList& args)> run;
    // The full path of a program on PATH, empty when there is none.
    std::function<QString(const QString& name)> find;
    static BrowserLauncher System();
};

// Browsers tried, in order, when the desktop's opener fails ($BROWSER comes first).
QStringList KnownBrowsers();

// Opens `address`; never fails silently: when no way works the user sees the address.
void StartBrowser(const QString& address, IPrompter& prompter,
                  const BrowserLauncher& launcher = BrowserLauncher::System());

// The browser line of the log header: the desktop's default browser command, in lower case.
// Empty when no default browser is known.
QString GetBrowserVersion(const BrowserLauncher& launcher = BrowserLauncher::System());

}  // namespace hvn
