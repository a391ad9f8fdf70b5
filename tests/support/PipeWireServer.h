#pragma once
// A private PipeWire for a test, as most desktops run it now: the pipewire daemon, the
// wireplumber session manager (which links each stream to its sink or source) and pipewire-pulse
// (the PulseAudio protocol on PipeWire), all three in a runtime folder and home of their own, with
// no D-Bus (wireplumber's flatpak portal and its device monitors are switched off in a
// configuration of the test's own: no sound card, camera or bus of the machine is touched). The
// sinks and sources are made as on PulseAudio, through pipewire-pulse's modules (pactl
// load-module module-null-sink / module-pipe-source), and a program's ALSA "default" device is
// served by the pulse ALSA plugin talking to pipewire-pulse, the usual route on a Debian desktop.
// Everything else (recording, feeding, the clients' environment) is SoundServer's.
// Needs pipewire, wireplumber, pipewire-pulse, pactl, parec and libasound2-plugins.
#include "tests/support/SoundServer.h"

namespace hvn::test {

class PipeWireServer : public SoundServer {
  public:
    using SoundServer::SoundServer;
    ~PipeWireServer() override { Stop(); }

    static bool Available() {
        for (const char* p : {"pipewire", "wireplumber", "pipewire-pulse"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(p)).isEmpty()) return false;
        return ClientsAvailable();
    }

    bool Start() override {
        if (!root_.isValid()) return false;
        for (const char* d : {"run", "home", "config/wireplumber/main.lua.d", "state"})
            QDir(root_.path()).mkpath(QString::fromLatin1(d));
        ::chmod(QFile::encodeName(Path("run")).constData(), 0700);
        QFile rc(Path("home/.asoundrc"));
        if (!rc.open(QIODevice::WriteOnly)) return false;
        rc.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n");
        rc.close();
        // wireplumber's own configuration with the session bus off and without the bluetooth
        // part (which needs the system bus).
        QFile shipped(QStringLiteral("/usr/share/wireplumber/wireplumber.conf"));
        if (!shipped.open(QIODevice::ReadOnly)) return false;
        QByteArray conf = shipped.readAll();
        conf.replace("#support.dbus  = true", "support.dbus = false");
        conf.replace("{ name = bluetooth.lua, type = config/lua }", "");
        QFile wp(Path("config/wireplumber/wireplumber.conf"));
        if (!wp.open(QIODevice::WriteOnly)) return false;
        wp.write(conf);
        wp.close();
        // Read after the shipped settings (50-*) and before they are acted on (90-enable-all):
        // no devices of the machine, no portal (its permission store is a D-Bus service), and no
        // stream's target or volume restored from an earlier stream of the same program name
        // (every telephone is "ALSA plug-in [hvn]" and every recorder "parec": a restored target
        // sent one's stream to another's source, and the test heard nothing).
        QFile lua(Path("config/wireplumber/main.lua.d/51-private-test.lua"));
        if (!lua.open(QIODevice::WriteOnly)) return false;
        lua.write(
            "alsa_monitor.enabled = false\n"
            "v4l2_monitor.enabled = false\n"
            "libcamera_monitor.enabled = false\n"
            "default_access.properties[\"enable-flatpak-portal\"] = false\n"
            "stream_defaults.properties[\"restore-target\"] = false\n"
            "stream_defaults.properties[\"restore-props\"] = false\n");
        lua.close();
        return Launch();
    }

    // Starts the three daemons again after Kill, and makes the sinks and sources anew (they
    // live in pipewire-pulse, as a desktop's modules do).
    bool Launch() override {
        for (const QString& s : sources_) QFile::remove(Path(s + ".fifo"));
        QFile::remove(Path("run/pipewire-0"));
        QFile::remove(Path("run/pipewire-0.lock"));
        QFile::remove(Path("run/pulse/native"));
        QFile::remove(Path("run/pulse/pid"));
        auto start = [&](const char* program, const QString& socket) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(DaemonEnv());
            const QString log = Path(QString::fromLatin1(program) + ".log");
            p->setStandardOutputFile(log, QIODevice::Append);
            p->setStandardErrorFile(log, QIODevice::Append);
            p->start(QString::fromLatin1(program), {});
            if (!p->waitForStarted(5000)) return std::unique_ptr<QProcess>();
            QDeadlineTimer deadline(10000);
            while (!socket.isEmpty() && !QFile::exists(socket) && !deadline.hasExpired() &&
                   p->state() == QProcess::Running)
                QThread::msleep(20);
            if (p->state() != QProcess::Running) return std::unique_ptr<QProcess>();
            return p;
        };
        daemons_.clear();
        for (auto [program, socket] :
             {std::pair{"pipewire", Path("run/pipewire-0")}, std::pair{"wireplumber", QString()},
              std::pair{"pipewire-pulse", Path("run/pulse/native")}}) {
            auto p = start(program, socket);
            if (!p) return false;
            daemons_.push_back(std::move(p));
        }
        QDeadlineTimer deadline(10000);
        while (!Pactl({QStringLiteral("info")}).contains("Server Name")) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(50);
        }
        for (const QString& s : sinks_)
            if (!Load(QStringLiteral("module-null-sink sink_name=%1 rate=%2 channels=1 "
                                     "norewinds=1")
                          .arg(s)
                          .arg(rate_)))
                return false;
        for (const QString& s : sources_)
            if (!Load(QStringLiteral("module-pipe-source source_name=%1 file=%2 format=s16le "
                                     "rate=%3 channels=1")
                          .arg(s, Path(s + ".fifo"))
                          .arg(rate_)))
                return false;
        // PipeWire's pipe source reads its pipe only while something records from it (PulseAudio's
        // reads it all the time): unread, the pipe fills with the feed's first seconds, and from
        // then on the source is seconds behind and the feed loses a piece whenever the pipe is
        // full. A listener on each source keeps it reading from the start, as a microphone that
        // is always on; one that came before wireplumber knew its source went to another and is
        // started again.
        auto running = [&](const QString& source) {
            const QString all =
                Pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
            for (const QString& line : all.split('\n'))
                if (line.section('\t', 1, 1) == source && line.contains(QLatin1String("RUNNING")))
                    return true;
            return false;
        };
        for (const QString& s : sources_) {
            bool ok = false;
            for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
                auto p = std::make_unique<QProcess>();
                p->setProcessEnvironment(Env({}, {}));
                p->setStandardOutputFile(QProcess::nullDevice());
                p->start(QStringLiteral("parec"),
                         {QStringLiteral("-d"), s, QStringLiteral("--raw"),
                          QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(rate_),
                          QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
                if (!p->waitForStarted(5000)) return false;
                QDeadlineTimer linked(1000);
                while (!(ok = running(s)) && !linked.hasExpired()) QThread::msleep(50);
                if (!ok) {
                    p->kill();
                    p->waitForFinished(1000);
                    continue;
                }
                listeners_.push_back(std::move(p));
            }
            if (!ok) return false;
        }
        if (sinks_.empty()) return true;
        Pactl({QStringLiteral("set-default-sink"), sinks_.front()});
        // wireplumber has seen the sinks (it names the default one): streams will be linked.
        while (!Pactl({QStringLiteral("info")})
                    .contains(QStringLiteral("Default Sink: %1").arg(sinks_.front()))) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(50);
        }
        return true;
    }
    // Ends all three at once, as a crash of the daemon (which takes its clients with it) would.
    void Kill() override {
        StopRecordings();
        StopListeners();
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
            (*it)->kill();
            (*it)->waitForFinished(3000);
        }
        daemons_.clear();
    }
    void Stop() override {
        StopFeeds();
        StopRecordings();
        StopListeners();
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000)) (*it)->kill();
            (*it)->waitForFinished(2000);
        }
        daemons_.clear();
    }
    QString Log() const override {
        QString all;
        for (const char* n : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            QFile f(Path(QString::fromLatin1(n) + ".log"));
            if (f.open(QIODevice::ReadOnly))
                all += QStringLiteral("--- %1\n").arg(QString::fromLatin1(n)) +
                       QString::fromUtf8(f.readAll());
        }
        return all;
    }

  private:
    void StopListeners() {
        for (auto& p : listeners_) {
            p->terminate();
            if (!p->waitForFinished(2000)) p->kill();
            p->waitForFinished(1000);
        }
        listeners_.clear();
    }
    // The daemons' environment: the clients' (runtime folder, home), their own configuration
    // and state folders, no session bus, no display.
    QProcessEnvironment DaemonEnv() const {
        QProcessEnvironment env = Env({}, {});
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), Path("state"));
        for (const char* v :
             {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
              "PIPEWIRE_RUNTIME_DIR", "PULSE_SINK", "PULSE_SOURCE"})
            env.remove(QString::fromLatin1(v));
        return env;
    }
    bool Load(const QString& module) {
        return !Pactl(QStringList{QStringLiteral("load-module")} +
                      module.split(' ', Qt::SkipEmptyParts))
                    .trimmed()
                    .isEmpty();
    }

    std::vector<std::unique_ptr<QProcess>> daemons_;
    std::vector<std::unique_ptr<QProcess>> listeners_;  // one parec per source
};

}  // namespace hvn::test
