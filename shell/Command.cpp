#include "shell/Command.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvn {
namespace {

// At most `max` UTF-16 units, never half of a surrogate pair (which UTF-8 cannot carry).
QString CutText(QString text, qsizetype max) {
    if (text.size() <= max) return text;
    if (max > 0 && text.at(max - 1).isHighSurrogate()) --max;
    text.truncate(max);
    return text;
}

}  // namespace

void GetField(const QString& text, int n, QString& out) {
    if (n < 1) return;
    qsizetype start = 0;
    for (int i = 1; i < n; ++i) {
        const qsizetype sep = text.indexOf(QLatin1Char(';'), start);
        if (sep < 0) return;
        start = sep + 1;
    }
    const qsizetype end = text.indexOf(QLatin1Char(';'), start);
    out = text.mid(start, end < 0 ? -1 : end - start);
}

ParsedCommand ParseCommand(const QString& text) {
    ParsedCommand cmd;
    qsizetype at = text.indexOf(QLatin1String("call:"));
    if (at >= 0) {
        const QString arg = text.mid(at + 5);
        cmd.kind = ParsedCommand::Kind::Call;
        GetField(arg, 1, cmd.name);
        GetField(arg, 2, cmd.email);
    } else if (text.contains(QLatin1String("hangup:"))) {
        cmd.kind = ParsedCommand::Kind::HangUp;
    } else if ((at = text.indexOf(QLatin1String("hvn:"))) >= 0) {
        cmd.kind = ParsedCommand::Kind::Call;
        GetField(text.mid(at + 4), 1, cmd.name);
        cmd.email = cmd.name;
    } else {
        return cmd;
    }
    cmd.name = CutText(cmd.name, kCommandFieldMax);
    // A link or a command line carries the address as someone wrote it; the directory knows
    // addresses in lower case, as every dialog of the telephone enters them.
    cmd.email = CutText(cmd.email.trimmed().toLower(), kCommandFieldMax);
    return cmd;
}

// The hand-off file is opened without blocking and used only when it is a regular file: a FIFO
// or device of that name would otherwise hold the forwarding start (writing) or the running
// telephone (reading) for ever. Such a file is refused and left where it is.
bool WriteHandoffFile(const QString& folder, const QString& command) {
    const QByteArray path =
        QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(kHandoffFile)));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    const QByteArray bytes = command.toUtf8();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
    return done == bytes.size();
}

QString ReadHandoffFile(const QString& folder) {
    const QString name = QDir(folder).filePath(QString::fromLatin1(kHandoffFile));
    const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    // The first line only, bounded whatever the file holds: enough bytes for 254 characters
    // of any kind (UTF-8 needs at most three bytes per UTF-16 unit).
    QByteArray line = f.readLine(kHandoffLineMax * 3 + 1);
    f.close();
    QFile::remove(name);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    const qsizetype nul = line.indexOf('\0');
    if (nul >= 0) line.truncate(nul);
    return CutText(QString::fromUtf8(line), kHandoffLineMax);
}

int DebugLevelFromCommand(const QString& command) {
    if (command.size() < 2) return -1;
    if (command.at(1) == QLatin1Char('d')) return 1;
    if (command.at(1) == QLatin1Char('D')) return 2;
    return -1;
}

}  // namespace hvn
