#include "contacts/EmailRule.h"

namespace hvn {

bool IsValidEmail(const QString& email) {
    static const QString forbidden = QStringLiteral(" <>[]{};,:/?\\|'()");
    if (!email.contains(QLatin1Char('@')) && !email.contains(QLatin1Char('.'))) return false;
    for (QChar c : forbidden)
        if (email.contains(c)) return false;
    return true;
}

QString EmailRuleMessage() {
    return QStringLiteral(
        "Valid email addresses usually contain an '@' and '.'\nAnd do not contain spaces or "
        "<>[]{};,:/?\\|'()\nFor Example ann.lee@example.org");
}

}  // namespace hvn
