#pragma once
// The trouble-shooting log: one time-stamped line per call, "%a %b %d %H:%M:%S %Y TAG: text".
// The file is opened and closed for every line so it is complete up to the last line written.
#include <QByteArray>
#include <QString>

namespace hvn {

// Appends one line to the log file (Paths::LogFile() unless SetLogFile changed it). Does not
// look at the debug level: the caller decides. Failures are silent.
void DebugLog(const QString& tag, const QString& text);
void DebugLog(const char* tag, const QString& text);
// Overrides the log's location (tests); an empty path goes back to the default.
void SetLogFile(const QString& path);
QString LogFilePath();

// A copy of `text` made printable: 0x21..0x7F copied, 0x01..0x20 as "(%.2X)", 0x80..0xFF as
// "(%.2X)" too, a zero byte ends the text.
QString DumpText(const QByteArray& text);

// The operating-system line of the log header, in the shape the log has always used:
// "Linux - <major>.<minor>:<patch> - <release text>".
QString GetVers();

// The debug level shared by the window and the components that write to the log:
// 0 off, 1 normal, 2 detailed (per buffer, per packet, per tick).
struct DebugState {
    int level = 0;
    bool on() const { return level != 0; }
    bool detailed() const { return level == 2; }
};

}  // namespace hvn
