#pragma once
// One hvnd process of a test, with its log (standard error) kept. The test program defines
// HVND_PATH.
#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

#include <csignal>

namespace hvn::test {

// A port free for both UDP and TCP on `address` right now.
inline quint16 FreeHvndPort(const QString& address) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QUdpSocket udp;
        if (!udp.bind(QHostAddress(address), 0)) return 0;
        QTcpServer tcp;
        if (tcp.listen(QHostAddress(address), udp.localPort())) return udp.localPort();
    }
    return 0;
}

class HvndProcess {
  public:
    QProcess process;
    QString bind;
    quint16 port = 0;

    ~HvndProcess() { Stop(); }

    // Starts hvnd with `args` after --bind/--port; true once it says it started.
    bool Start(const QString& address, quint16 udpPort, const QStringList& args) {
        bind = address;
        port = udpPort;
        log_.clear();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(HVND_PATH),
                      QStringList{QStringLiteral("--bind"), address, QStringLiteral("--port"),
                                  QString::number(udpPort)} +
                          args);
        if (!process.waitForStarted(10000)) return false;
        return WaitForLog(QStringLiteral("hvnd: started on"), 15000);
    }
    // Waits for the process to end by itself; its exit code, or -1 when it did not end.
    int WaitForExit(int ms) {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(ms)) return -1;
        Log();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }
    QString Log() {
        // Without an event loop the pipe is read only inside a wait.
        for (int i = 0; i < 100 && process.waitForReadyRead(0); ++i) {
        }
        log_ += QString::fromUtf8(process.readAll());
        return log_;
    }
    bool WaitForLog(const QString& text, int ms) {
        QDeadlineTimer deadline(ms);
        while (!Log().contains(text)) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
                return Log().contains(text);
            }
            process.waitForReadyRead(100);
        }
        return true;
    }
    void Kill9() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

  private:
    QString log_;
};

}  // namespace hvn::test
