// The telephone. Everything lives in the libraries; this wires the process to them.
#include "apps/hvn/Usage.h"
#include "call/AdWindow.h"
#include "call/CPhoneDlg.h"
#include "call/Components.h"
#include "ice/IceComponent.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/SingleInstance.h"
#include "platform/ui/QtPrompter.h"
#include "shell/CPhoneApp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
}

// The command line as the original program received it: the text after the program's name.
QString CommandLine(int argc, char** argv) {
    QStringList parts;
    for (int i = 1; i < argc; ++i) parts << QString::fromLocal8Bit(argv[i]);
    return parts.join(QLatin1Char(' '));
}

int EnvMs(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v >= 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // Asked before any window: these need no display.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(hvn::kHvnUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("hvn (Halvern) %d.%d.%d\n", HVN_VERSION_MAJOR, HVN_VERSION_MINOR,
                    HVN_VERSION_BUILD);
        return 0;
    }
    // Everything the telephone writes (names, caches, downloads, the hand-off file) is the
    // user's alone.
    ::umask(077);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern"));
    QApplication::setQuitOnLastWindowClosed(false);

    hvn::QtPrompter prompter;
    hvn::CPhoneApp::Hooks hooks;
    hooks.forwardWaitMs = EnvMs("HVN_FORWARD_WAIT_MS", 5000);
    hooks.startupPictureMs = EnvMs("HVN_STARTUP_PICTURE_MS", 6000);
    hooks.showStartupPicture = [](int ms) {
        hvn::AdWindow ad;
        ad.ShowFor(ms);
    };
    hooks.message = [&prompter](const QString& text) {
        prompter.MessageBox(text, QString(), hvn::MB_OK);
    };
    hooks.initSockets = [] { return true; };
    // The home is claimed before the start-up picture; requests wait until the window serves.
    hvn::SingleInstance instance;
    hooks.claimInstance = [&instance] { return instance.Listen(); };
    hooks.runMainWindow = [&] {
        hvn::CPhoneDlg::Deps deps;
        // The quit message ends every event loop, also that of a message box still up (a
        // SIGTERM while a box waits must still end the program).
        deps.onEnded = [] { QCoreApplication::exit(0); };
        hvn::CPhoneDlg dlg(std::move(deps));
        hvn::InstallComponents(dlg);
        hvn::InstallIce(dlg);
        // Requests (also those of a second start during the start-up picture) are served once
        // the telephone is up, so that a handed-over call finds the sockets and the directory.
        auto* serve = new QTimer(&dlg);
        QObject::connect(serve, &QTimer::timeout, &dlg, [serve, &instance, &dlg] {
            if (!dlg.initialized()) return;
            serve->stop();
            instance.Serve([&dlg] { dlg.RestoreFromTray(true); },
                           [&dlg](unsigned msg) { dlg.port().Post(msg); });
        });
        serve->start(20);

        // SIGTERM and SIGINT end the telephone as Quit does, without its question.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
            auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &dlg);
            QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [&dlg] {
                char c;
                const ssize_t n = ::read(g_signalPipe[0], &c, 1);
                (void)n;
                dlg.Quit(false);
            });
            struct sigaction sa {};
            sa.sa_handler = OnSignal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sigaction(SIGTERM, &sa, nullptr);
            sigaction(SIGINT, &sa, nullptr);
        }
        dlg.DoModal();
        instance.Serve({}, {});  // the window is gone: later requests wait for nobody
    };
    hvn::CPhoneApp phoneApp(hvn::RegistryStore::Default(), std::move(hooks));
    phoneApp.InitInstance(CommandLine(argc, argv));
    return 0;
}
