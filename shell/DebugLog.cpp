/*
 * Builds and appends the lines of the trouble-shooting log, and makes received bytes and the
 * system's release fit to print in it. DebugLog puts the time stamp, tag and text into one buffer,
 * then opens, writes and closes the file whose path LogFilePath picks at that moment, so a change
 * through SetLogFile takes effect with the next line.
 */
#include "shell/DebugLog.h"

#include "platform/Paths.h"

#include <QFile>

#include <sys/utsname.h>

#include <fcntl.h>
#include <unistd.h>
#include <clocale>
#include <cstdio>
#include <ctime>

namespace hvn {
namespace {

QString& LogOverride() {
    static QString path;
    return path;
}

// strftime in the C locale: the English three-letter day and month names the format needs.
QByteArray TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Fixed tables keep the names English whatever locale the program has set.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d ", days[local.tm_wday % 7],
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
    return buf;
}

}  // namespace

void SetLogFile(const QString& path) {
    LogOverride() = path;
}

QString LogFilePath() {
    return LogOverride().isEmpty() ? Paths::LogFile() : LogOverride();
}

void DebugLog(const QString& tag, const QString& text) {
    QByteArray line = TimeStamp();
    line += tag.toUtf8();
    line += ": ";
    line += text.toUtf8();
    line += '\n';
    const QByteArray path = QFile::encodeName(LogFilePath());
    // O_APPEND places each write at the file's current end, even when several processes log. The
    // mode 0600 counts only when the file is created. The folder is not created here, so without
    // it the line is dropped.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line, so lines are never interleaved.
    const ssize_t n = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)n;
    ::close(fd);
}

void DebugLog(const char* tag, const QString& text) {
    DebugLog(QString::fromLatin1(tag), text);
}

// The bytes 'A', 0x0A, 'B' come out as "A(0A)B"; a space becomes "(20)".
QString DumpText(const QByteArray& text) {
    QString out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0) break;
        if (b >= 0x21 && b <= 0x7F)
            out += QLatin1Char(static_cast<char>(b));
        else
            out += QStringLiteral("(%1)").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString GetVers() {
    struct utsname u {};
    if (::uname(&u) != 0) return QStringLiteral("Linux - 0.0:0 - ");
    // Parts that sscanf cannot read stay 0: release "6.1-rc3" gives "Linux - 6.1:0 - 6.1-rc3".
    int major = 0, minor = 0, patch = 0;
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    return QStringLiteral("Linux - %1.%2:%3 - %4")
        .arg(major)
        .arg(minor)
        .arg(patch)
        .arg(QString::fromLocal8Bit(u.release));
}

}  // namespace hvn
