// hvnd: the directory and referral service of Halvern telephones. The logic is the server
// library; this file reads the command line and turns SIGTERM and SIGINT into a clean stop.
#include "secure/SecureWire.h"
#include "secure/ServerIdentity.h"
#include "server/HvndOptions.h"
#include "server/HvndServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// Index 0 is the read end, 1 the write end. Global because a signal handler receives nothing but
// the signal number.
int g_signalPipe[2] = {-1, -1};

// Runs at an arbitrary point of the program, so it calls only write(), which is async-signal-safe.
// The byte's value carries no meaning.
void OnSignal(int) {
    const char c = 1;
    const ssize_t n = ::write(g_signalPipe[1], &c, 1);
    (void)n;
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    hvn::server::HvndOptions options;
    QString error;
    // A bad command line ends with status 2; later start-up failures end with 1.
    if (!hvn::server::ParseHvndOptions(args, &options, &error)) {
        std::fprintf(stderr, "hvnd: %s\n%s", qPrintable(error),
                     qPrintable(hvn::server::HvndUsage()));
        return 2;
    }
    if (options.help) {
        std::fputs(qPrintable(hvn::server::HvndUsage()), stdout);
        return 0;
    }
    if (options.showIdentity) {
        QString why;
        const auto id =
            hvn::secure::LoadOrCreateServerIdentity(hvn::server::IdentityPath(options), &why);
        if (!id) {
            std::fprintf(stderr, "hvnd: %s\n", qPrintable(why));
            return 1;
        }
        std::printf("%s\n", hvn::secure::KeyText(id->publicKey).constData());
        return 0;
    }
    // Must come before sigaction below: until then the handler would write to descriptor -1 and
    // the signal would be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("hvnd: socketpair");
        return 1;
    }
    hvn::server::HvndServer server(options);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    // Runs from the event loop, where logging and Qt calls are allowed. A signal caught before
    // exec() leaves its byte waiting in the socket, so the stop still happens once the loop runs.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        (void)n;
        server.Log(1, QStringLiteral("signal received, stopping"));
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // System calls the signal interrupts are restarted where possible instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!server.Start(&error)) {
        std::fprintf(stderr, "hvnd: %s\n", qPrintable(error));
        return 1;
    }
    const int rc = app.exec();
    // Reached once quit() has ended the loop, while app and server both still exist.
    server.Stop();
    return rc;
}
