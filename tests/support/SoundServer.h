#pragma once
// A private PulseAudio sound server for a test: its own runtime folder and home, null sinks
// (speakers, recorded from their monitors with parec) and pipe sources (microphones, fed from
// the test in real time), and the environment under which a program's ALSA "default" device is
// served by it (the pulse ALSA plugin, through an .asoundrc in the server's home). Each
// telephone picks its own sink and source (PULSE_SINK, PULSE_SOURCE), so several share one
// server and stay apart. Needs pulseaudio, parec and pactl, and libasound2-plugins.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvn::test {

class SoundServer {
  public:
    // Sinks and sources by name ("ann_spk", "ann_mic"), mono, `rate` samples/s (8000: the
    // original's voice; 48000: the desktop's native rate, where wideband voice is heard).
    SoundServer(std::vector<QString> sinks, std::vector<QString> sources, int rate = 8000)
        : sinks_(std::move(sinks)), sources_(std::move(sources)), rate_(rate) {
        // A microphone pipe whose server is gone must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    virtual ~SoundServer() { Stop(); }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The programs and the ALSA plugin are there.
    static bool Available() {
        return !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() &&
               ClientsAvailable();
    }
    // What the clients of any PulseAudio-protocol server need: parec, pactl, the ALSA plugin.
    static bool ClientsAvailable() {
        for (const char* p : {"parec", "pactl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(p)).isEmpty()) return false;
        for (const char* dir :
             {"/usr/lib/x86_64-linux-gnu/alsa-lib", "/usr/lib/aarch64-linux-gnu/alsa-lib",
              "/usr/lib/alsa-lib", "/usr/lib64/alsa-lib"})
            if (QFile::exists(QString::fromLatin1(dir) + "/libasound_module_pcm_pulse.so"))
                return true;
        return false;
    }

    virtual bool Start() {
        if (!root_.isValid()) return false;
        QDir(root_.path()).mkpath(QStringLiteral("run"));
        QDir(root_.path()).mkpath(QStringLiteral("home"));
        ::chmod(QFile::encodeName(Path("run")).constData(), 0700);
        QFile rc(Path("home/.asoundrc"));
        if (!rc.open(QIODevice::WriteOnly)) return false;
        rc.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n");
        rc.close();
        QFile script(Path("server.pa"));
        if (!script.open(QIODevice::WriteOnly)) return false;
        script.write("load-module module-native-protocol-unix auth-anonymous=1\n");
        for (const QString& s : sinks_)
            script.write(QStringLiteral("load-module module-null-sink sink_name=%1 rate=%2 "
                                        "channels=1 norewinds=1\n")
                             .arg(s)
                             .arg(rate_)
                             .toUtf8());
        for (const QString& s : sources_) {
            const QString fifo = Path(s + ".fifo");
            script.write(QStringLiteral("load-module module-pipe-source source_name=%1 file=%2 "
                                        "format=s16le rate=%3 channels=1\n")
                             .arg(s, fifo)
                             .arg(rate_)
                             .toUtf8());
        }
        if (!sinks_.empty())
            script.write(QStringLiteral("set-default-sink %1\n").arg(sinks_.front()).toUtf8());
        script.close();
        return Launch();
    }
    // Starts the server again after Kill (the same sinks and sources).
    virtual bool Launch() {
        // A killed server leaves its pipes behind; it makes them anew.
        for (const QString& s : sources_) QFile::remove(Path(s + ".fifo"));
        server_ = std::make_unique<QProcess>();
        server_->setProcessEnvironment(Env({}, {}));
        server_->setStandardOutputFile(Path("server.log"), QIODevice::Append);
        server_->setStandardErrorFile(Path("server.log"), QIODevice::Append);
        server_->start(
            QStringLiteral("pulseaudio"),
            {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
             QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
             QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
             QStringLiteral("--log-target=stderr"), QStringLiteral("-F"), Path("server.pa")});
        if (!server_->waitForStarted(5000)) return false;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (server_->state() == QProcess::NotRunning) return false;
            if (Pactl({QStringLiteral("info")}).contains("Server Name")) return true;
            QThread::msleep(50);
        }
        return false;
    }
    // Sends `signal` to the server: SIGSTOP makes a server that stalls (its clients' streams
    // stand, nothing plays or records), SIGCONT lets it go on.
    bool Signal(int signal) {
        return server_ && ::kill(static_cast<pid_t>(server_->processId()), signal) == 0;
    }
    // Ends the server at once, as a crash would.
    virtual void Kill() {
        StopRecordings();
        if (!server_) return;
        server_->kill();
        server_->waitForFinished(3000);
        server_.reset();
    }
    virtual void Stop() {
        StopFeeds();
        StopRecordings();
        if (!server_) return;
        server_->terminate();
        if (!server_->waitForFinished(3000)) server_->kill();
        server_->waitForFinished(2000);
        server_.reset();
    }
    virtual QString Log() const {
        QFile f(Path("server.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The environment of a client whose default ALSA device plays into `sink` and records from
    // `source` of this server (empty: the server's defaults).
    virtual QProcessEnvironment Env(const QString& sink, const QString& source) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), Path("home"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("run"));
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), Path("run/pulse"));
        env.insert(QStringLiteral("PULSE_SERVER"),
                   QStringLiteral("unix:") + Path("run/pulse/native"));
        if (!sink.isEmpty()) env.insert(QStringLiteral("PULSE_SINK"), sink);
        if (!source.isEmpty()) env.insert(QStringLiteral("PULSE_SOURCE"), source);
        return env;
    }

    QString Pactl(const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(Env({}, {}));
        p.start(QStringLiteral("pactl"), args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // The volume line of a sink ("Volume: mono: 32768 /  50% / -18.06 dB").
    QString SinkVolume(const QString& sink) const {
        return Pactl({QStringLiteral("get-sink-volume"), sink}).simplified();
    }

    // Records `sink`'s monitor (or, `monitor` false, the source of that name) from now on: as
    // 8-bit unsigned samples at 8000/s, or on a server of another rate as 16-bit samples at that
    // rate (RecordedPcm).
    bool Record(const QString& sink, bool monitor = true) {
        const bool narrow = rate_ == 8000;
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(Env({}, {}));
        p->setStandardOutputFile(Path(sink + ".raw"));
        p->start(QStringLiteral("parec"),
                 {QStringLiteral("-d"), monitor ? sink + QStringLiteral(".monitor") : sink,
                  QStringLiteral("--raw"),
                  narrow ? QStringLiteral("--format=u8") : QStringLiteral("--format=s16le"),
                  QStringLiteral("--rate=%1").arg(rate_), QStringLiteral("--channels=1"),
                  QStringLiteral("--latency-msec=20")});
        if (!p->waitForStarted(5000)) return false;
        recorders_[sink] = std::move(p);
        return true;
    }
    // The file Record writes for `sink` (or source).
    QString RecordingPath(const QString& sink) const { return Path(sink + ".raw"); }
    // What `sink` played since Record (the recording goes on).
    QByteArray Recorded(const QString& sink) const {
        QFile f(Path(sink + ".raw"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::vector<int16_t> RecordedPcm(const QString& sink) const {
        const QByteArray raw = Recorded(sink);
        std::vector<int16_t> pcm(static_cast<size_t>(raw.size() / 2));
        std::memcpy(pcm.data(), raw.constData(), pcm.size() * 2);
        return pcm;
    }
    int rate() const { return rate_; }
    void StopRecordings() {
        for (auto& [name, p] : recorders_) {
            p->terminate();
            if (!p->waitForFinished(2000)) p->kill();
            p->waitForFinished(1000);
        }
        recorders_.clear();
    }

    // Feeds `source` in real time from now on: silence, and whatever Say puts in, 20 ms at a
    // time, as a microphone would. `speed` other than 1 feeds it that much faster or slower than
    // real time: the pipe source takes samples at the pace they are written, so it is a
    // microphone whose clock runs fast or slow.
    bool Feed(const QString& source, double speed = 1.0) {
        auto f = std::make_unique<Feeder>();
        f->path = Path(source + ".fifo");
        f->rate = rate_;
        f->speed = speed;
        f->thread = std::thread([raw = f.get()] { raw->Run(); });
        feeds_[source] = std::move(f);
        return true;
    }
    // Queues 8-bit unsigned speech at 8000/s on `source`'s feed (on a server of another rate,
    // each sample held for the time it lasts).
    void Say(const QString& source, const QByteArray& voice) {
        std::vector<int16_t> pcm;
        const int64_t n = static_cast<int64_t>(voice.size()) * rate_ / 8000;
        pcm.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            pcm.push_back(static_cast<int16_t>(
                (static_cast<uint8_t>(voice[static_cast<qsizetype>(i * 8000 / rate_)]) - 128) *
                256));
        SayPcm(source, pcm);
    }
    // Queues 16-bit speech at the server's rate on `source`'s feed.
    void SayPcm(const QString& source, const std::vector<int16_t>& pcm) {
        auto it = feeds_.find(source);
        if (it == feeds_.end()) return;
        std::lock_guard l(it->second->mu);
        it->second->queue.insert(it->second->queue.end(), pcm.begin(), pcm.end());
    }
    // Spoken samples still waiting on `source`'s feed.
    qsizetype Pending(const QString& source) {
        auto it = feeds_.find(source);
        if (it == feeds_.end()) return 0;
        std::lock_guard l(it->second->mu);
        return static_cast<qsizetype>(it->second->queue.size()) - it->second->at;
    }
    void StopFeeds() {
        for (auto& [name, f] : feeds_) {
            f->quit = true;
            if (f->thread.joinable()) f->thread.join();
        }
        feeds_.clear();
    }

  protected:
    struct Feeder {
        QString path;
        std::thread thread;
        std::atomic<bool> quit{false};
        int rate = 8000;
        double speed = 1.0;
        std::mutex mu;
        std::vector<int16_t> queue;
        qsizetype at = 0;  // next sample of the queue
        void Run() {
            using Clock = std::chrono::steady_clock;
            int fd = -1;
            const auto start = Clock::now();
            int64_t sent = 0;  // samples written
            while (!quit) {
                if (fd < 0) {
                    fd = ::open(QFile::encodeName(path).constData(),
                                O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        continue;
                    }
                }
                const int piece = rate / 50;  // 20 ms
                const auto due = static_cast<int64_t>(
                    std::chrono::duration<double>(Clock::now() - start).count() * rate * speed);
                if (due - sent > rate) sent = due - piece;  // never catch up more than a moment
                while (sent < due) {
                    std::vector<int16_t> pcm(static_cast<size_t>(piece), 0);
                    {
                        std::lock_guard l(mu);
                        for (int i = 0; i < piece; ++i)
                            if (at < static_cast<qsizetype>(queue.size()))
                                pcm[static_cast<size_t>(i)] = queue[static_cast<size_t>(at++)];
                        if (at >= static_cast<qsizetype>(queue.size())) {
                            queue.clear();
                            at = 0;
                        }
                    }
                    const ssize_t n = ::write(fd, pcm.data(), pcm.size() * 2);
                    // A full pipe (a slow server) loses the piece; a pipe nobody reads any more
                    // (the server is gone) is opened again.
                    if (n < 0 && errno == EPIPE) {
                        ::close(fd);
                        fd = -1;
                        break;
                    }
                    sent += piece;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd >= 0) ::close(fd);
        }
    };

    QString Path(const QString& rel) const { return QDir(root_.path()).filePath(rel); }
    QString Path(const char* rel) const { return Path(QString::fromLatin1(rel)); }

    std::vector<QString> sinks_, sources_;
    int rate_ = 8000;
    QTemporaryDir root_;
    std::unique_ptr<QProcess> server_;
    std::map<QString, std::unique_ptr<QProcess>> recorders_;
    std::map<QString, std::unique_ptr<Feeder>> feeds_;
};

}  // namespace hvn::test
