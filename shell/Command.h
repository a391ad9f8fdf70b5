#pragma once
// Commands handed to the telephone: "call:" name ";" e-mail, "hvn:" e-mail, "hangup:".
#include <QString>

namespace hvn {

inline constexpr int kCommandFieldMax = 50;  // name and e-mail of a command are cut to 50
inline constexpr int kHandoffLineMax = 254;  // the hand-off file's first line, at most
inline constexpr const char* kHandoffFile = "hvn.msg";

// The n-th ';'-separated field of `text`, counted from 1: the text after the (n-1)-th ';' up to
// the next ';' or the end. With fewer than n-1 separators `out` is left as it was.
void GetField(const QString& text, int n, QString& out);

struct ParsedCommand {
    enum class Kind { None, Call, HangUp };
    Kind kind = Kind::None;
    QString name;
    QString email;
};

// "call:" is searched first (anywhere in the text), then "hangup:", then "hvn:". The e-mail
// comes out in lower case without blanks around it.
ParsedCommand ParseCommand(const QString& text);

// The hand-off file in `folder`: written without a line end (false when it cannot be created);
// read takes the first line (at most 254 characters) and deletes the file; empty when missing.
bool WriteHandoffFile(const QString& folder, const QString& command);
QString ReadHandoffFile(const QString& folder);

// The second character of a start-up command line selects the debug level: 'd' 1, 'D' 2,
// anything else -1 (leave the log alone).
int DebugLevelFromCommand(const QString& command);

}  // namespace hvn
