#pragma once
// A private PostgreSQL cluster for one test, started and stopped through scripts/pgcluster.sh in
// a temporary folder on a free loopback port. The test program defines HVN_SOURCE_DIR.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/types.h>
#include <csignal>
#include <vector>

namespace hvn::test {

// A TCP port of 127.0.0.1 that nobody listens on right now.
inline quint16 FreeTcpPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) return 0;
    return probe.serverPort();
}

class PgCluster {
  public:
    PgCluster() : dir_(QDir::tempPath() + QStringLiteral("/hvnpg-XXXXXX")) {
        // The server may run as another user (root starts it as "postgres"): let it in.
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::ExeOther);
    }
    ~PgCluster() { Stop(); }
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Starts the cluster (created at the first start, on a free port); its URL, empty on failure
    // with the script's words in Error().
    QString Start() {
        if (port_ == 0) port_ = FreeTcpPort();
        url_ = Run({QStringLiteral("start"), Folder(), QString::number(port_)});
        running_ = !url_.isEmpty();
        return url_;
    }
    bool Stop() {
        if (!running_) return true;
        running_ = false;
        return Run({QStringLiteral("stop"), Folder()}) != QStringLiteral("failed");
    }
    QString Url() const { return url_; }
    quint16 Port() const { return port_; }
    QString Error() const { return error_; }
    QString Folder() const { return dir_.filePath(QStringLiteral("c")); }

    // Sends `signal` to the server and every process of it: SIGSTOP makes a database host that
    // hangs (its kernel still holds the connections, nobody answers), SIGCONT brings it back.
    // False when the server's processes are not found.
    bool Signal(int signal) const {
        QFile pidFile(Folder() + QStringLiteral("/data/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly)) return false;
        const pid_t main = pidFile.readLine().trimmed().toInt();
        if (main <= 0) return false;
        std::vector<pid_t> pids;
        for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = e.toInt(&number);
            if (!number) continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(e));
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = stat.readAll();
            // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
            const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (f.size() > 1 && f[1].toInt() == main) pids.push_back(pid);
        }
        pids.push_back(main);
        for (pid_t p : pids) ::kill(p, signal);
        return true;
    }

    // Runs psql on the cluster; its output (rows separated by '\n', fields by '|').
    QString Sql(const QString& sql) const {
        QProcess p;
        p.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
                {url_, QStringLiteral("-Atqc"), sql});
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

  private:
    QString Run(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(HVN_SOURCE_DIR "/scripts/pgcluster.sh"), args);
        if (!p.waitForFinished(90000)) {
            p.kill();
            p.waitForFinished(2000);
            error_ = QStringLiteral("pgcluster.sh did not finish");
            return {};
        }
        error_ = QString::fromUtf8(p.readAllStandardError()).trimmed();
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return args[0] == QLatin1String("stop") ? QStringLiteral("failed") : QString();
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir dir_;
    quint16 port_ = 0;
    QString url_;
    QString error_;
    bool running_ = false;
};

}  // namespace hvn::test
