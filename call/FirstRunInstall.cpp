/*
 * Fills the window's `ext` hooks with the steps of first-run setup and with opening web pages.
 * Install hands the component to the dialog and stores lambdas holding a plain pointer to it, so
 * the work happens later, when the window calls a hook. The set-up hooks build a fresh
 * Installation through MakeInstallation at each call, with callbacks that lead back to the dialog.
 * Options are read at that moment, so a tuning function given through SetTuneAudio after Install
 * still takes effect at the next build.
 */
#include "call/FirstRunInstall.h"

#include "call/ControlIds.h"
#include "contacts/SpeedDialBook.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "platform/Paths.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"
#include "shell/Packaging.h"
#include "shell/ui/CLicenseDlg.h"
#include "shell/ui/ForceForeground.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace hvn {
using namespace ids;

FirstRunInstall* FirstRunInstall::Install(CPhoneDlg& dlg, Options options) {
    auto* c = dlg.AddComponent(std::make_unique<FirstRunInstall>(dlg, std::move(options)));
    auto& ext = dlg.ext;
    // A copy that does not run from the installation folder answers true without doing anything,
    // so start-up goes on as after a finished installation.
    ext.doInstall = [c] { return c->RunsInstalled() ? c->MakeInstallation().DoInstall() : true; };
    ext.registerUrlProtocol = [c] {
        if (c->RunsInstalled()) c->MakeInstallation().RegisterUrlProtocol();
    };
    ext.replaceUpdater = [c] {
        c->MakeInstallation().ReplaceUpdater();
        // The package's telephone beside a .run installation of the same user.
        if (PackageBuild())
            TellAboutRunInstallation(c->dlg_.installDir(), QCoreApplication::applicationFilePath(),
                                     RegistryStore::Default(), c->dlg_.prompter());
    };
    ext.startBrowser = [c](const QString& path) { c->OpenPage(path); };
    ext.browserReport = [c] { return GetBrowserVersion(c->options_.launcher); };
    ext.commandHooks.push_back([c](int id) {
        static const std::map<int, WebPage> pages = {
            {kCmdOnlineHelp, WebPage::Troubleshooting},
            {kCmdGettingStarted, WebPage::GettingStarted},
            {kCmdSupportEmail, WebPage::SupportForm},
            {kCmdPublicPhoneBook, WebPage::PublicPhoneBook},
        };
        // False leaves an identifier outside the table to the other command hooks; true claims the
        // command once the page has been requested.
        const auto it = pages.find(id);
        if (it == pages.end()) return false;
        StartBrowser(PageAddress(ReadWebHost(RegistryStore::Default()), it->second),
                     c->dlg_.prompter(), c->options_.launcher);
        return true;
    });
    return c;
}

FirstRunInstall::FirstRunInstall(CPhoneDlg& dlg, Options options)
    : dlg_(dlg), options_(std::move(options)) {}

// The override decides first, then the package build, and only then the folders. Canonical paths
// resolve symbolic links, so a start through a link to the installation folder still matches. A
// folder that does not exist gives an empty path, and the isEmpty test keeps two missing folders
// from counting as equal.
bool FirstRunInstall::RunsInstalled() const {
    if (options_.runsInstalled) return options_.runsInstalled();
    if (PackageBuild()) return true;  // the package installed it
    const QString here = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    const QString folder = QFileInfo(dlg_.installDir()).canonicalFilePath();
    return !here.isEmpty() && here == folder;
}

// The path is appended directly to the host name, so it must begin with a slash, as
// "/hvn_gettingstarted.html" does.
void FirstRunInstall::OpenPage(const QString& path) {
    StartBrowser(QStringLiteral("http://") + ReadWebHost(RegistryStore::Default()) + path,
                 dlg_.prompter(), options_.launcher);
}

// The callbacks keep pointers to the dialog, the book and this component, so the returned
// Installation must not outlive them.
Installation FirstRunInstall::MakeInstallation() {
    Installation::Host h;
    CPhoneDlg* dlg = &dlg_;
    h.prompter = &dlg_.prompter();
    h.store = &RegistryStore::Default();
    h.settings = &dlg_.settings();
    h.debug = &dlg_.debug();
    h.installDir = dlg_.installDir();
    h.packaged = PackageBuild();
    h.packagedProgramDir = PackagedProgramDir();
    h.windowsDir = Paths::WindowsDir();
    h.places = DesktopPlaces::Current();
    h.log = [](const QString& tag, const QString& text) { DebugLog(tag, text); };
    h.forceForeground = [dlg] { ForceForeground(dlg); };
    h.minimize = [dlg] { dlg->showMinimized(); };
    h.restore = [dlg] { dlg->showNormal(); };
    h.license = options_.license ? options_.license : [dlg] {
        CLicenseDlg box(dlg);
        return dlg->prompter().DoModal(box) == IDOK;
    };
    h.personalInfo = [dlg](PersonalInfo& info) {
        // The dialog edits an int where the record holds a bool: true goes in as 1, and a 0 after
        // OK comes back as false. Cancel returns before this copy back.
        int listPublic = info.listPublic ? 1 : 0;
        CPersonalInfoDlg box(dlg, &info.name, &info.email, &info.pw, &listPublic, &info.publicText,
                             dlg->prompter());
        if (dlg->prompter().DoModal(box) != IDOK) return false;
        info.listPublic = listPublic != 0;
        return true;
    };
    // The tuning wizard; while it does not complete, the installation asks whether to quit.
    h.tuneAudio = options_.tuneAudio ? options_.tuneAudio : [dlg] {
        dlg->OnCommand(kCmdTuneAudio);
        return true;
    };
    h.saveSettings = [dlg] { return dlg->SaveSettings(); };
    // The book is optional and not owned; without one, adding a name does nothing.
    SpeedDialBook* book = options_.book;
    h.addName = [book](const QString& name, const QString& email) {
        if (book) book->AddNameToDatabase(name, email);
    };
    h.reloadNames = [dlg] { dlg->LoadSpeedDial(false); };
    h.ending = [dlg] { return dlg->ended(); };
    h.gettingStarted = [this] { OpenPage(QStringLiteral("/hvn_gettingstarted.html")); };
    return Installation(std::move(h));
}

}  // namespace hvn
