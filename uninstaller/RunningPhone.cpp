#include "uninstaller/RunningPhone.h"

#include "platform/Paths.h"
#include "platform/SingleInstance.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <csignal>

namespace hvn {
namespace {

// The process exists and has not ended (a zombie has ended: it only waits for its parent).
bool Alive(qint64 pid) {
    if (::kill(pid_t(pid), 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
}

}  // namespace

qint64 RunningPhonePid() {
    QLocalSocket s;
    s.connectToServer(Paths::InstanceSocketName());
    if (!s.waitForConnected(1000)) return 0;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const bool ok =
        ::getsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    s.abort();
    // Only a process of this user is ever asked to end.
    if (!ok || cred.pid <= 0 || cred.uid != ::getuid()) return 0;
    return cred.pid;
}

bool EndRunningPhone(int timeoutMs) {
    const qint64 pid = RunningPhonePid();
    if (pid <= 0) return !SingleInstance::IsRunning(300);
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // Gone once the process has ended (its socket closes with it).
        if (!Alive(pid) && !SingleInstance::IsRunning(200)) return true;
        QThread::msleep(50);
    }
    return !SingleInstance::IsRunning(300);
}

}  // namespace hvn
