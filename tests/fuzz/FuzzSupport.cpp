/*
 * Gives a fuzz process its own home folder and stops the run on a failed check. The first
 * ProcessHome call sweeps what dead processes left, makes the folder and points the environment at
 * it, so it has to come before code that reads those variables. Later calls return the path held
 * in g_home, which RemoveHome frees at exit.
 */
#include "FuzzSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

namespace hvn::fuzz {

namespace {

QTemporaryDir* g_home = nullptr;

void RemoveHome() {
    delete g_home;  // removes the folder
    g_home = nullptr;
}

bool Alive(long pid) {
    // Signal 0 delivers nothing and only tests the process. EPERM means it exists under another
    // user, so it counts as alive; zero and negative numbers are refused first because kill would
    // take them as groups of processes.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The folders of dead processes: "hvn-fuzz-PID-XXXXXX" whose PID runs no more.
void SweepLeftovers(const QString& tmp) {
    const QDir dir(tmp);
    for (const QFileInfo& fi :
         dir.entryInfoList({QStringLiteral("hvn-fuzz-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QStringList parts = fi.fileName().split(QLatin1Char('-'));
        bool ok = false;
        // "hvn-fuzz-4711-a1B2c3" splits into four parts and gives 4711; any other shape leaves ok
        // false and the folder stays.
        const long pid = parts.size() == 4 ? parts[2].toLong(&ok) : 0;
        if (ok && !Alive(pid) && fi.isWritable()) QDir(fi.filePath()).removeRecursively();
    }
}

// A memory file system where there is one (every settings write is flushed to disk), else the
// temporary folder.
QString HomeBase() {
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
}

}  // namespace

QString ProcessHome() {
    if (!g_home) {
        const QString tmp = HomeBase();
        SweepLeftovers(tmp);
        if (tmp != QDir::tempPath()) SweepLeftovers(QDir::tempPath());
        g_home =
            new QTemporaryDir(QStringLiteral("%1/hvn-fuzz-%2-XXXXXX").arg(tmp).arg(::getpid()));
        Check(g_home->isValid(), "cannot create the temporary home");
        std::atexit(RemoveHome);
        qputenv("HVN_HOME", g_home->path().toUtf8());
        qputenv("HVN_KEY_FILE", g_home->filePath(QStringLiteral("protect.key")).toUtf8());
        qputenv("HVN_AUDIO", "none");
        qputenv("XDG_DATA_HOME", g_home->filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", g_home->filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", g_home->filePath(QStringLiteral("run")).toUtf8());
        QDir(g_home->path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(g_home->filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return g_home->path();
}

void EmptyHome() {
    const QDir dir(ProcessHome());
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // A link to a folder is removed as a link; removeRecursively would empty the folder it
        // points to.
        if (fi.isDir() && !fi.isSymLink())
            QDir(fi.filePath()).removeRecursively();
        else
            QFile::remove(fi.filePath());
    }
}

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    // abort skips the atexit handlers, so the home stays behind for a later sweep.
    std::abort();
}

}  // namespace hvn::fuzz
