#pragma once
// The e-mail rule of the dialogs that take an address: at least one of "@" and ".", none of the
// blank and <>[]{};,:/?\|'(). The caller lower-cases (and, where its dialog says so, trims) the
// address first.
#include <QString>

namespace hvn {

bool IsValidEmail(const QString& email);
// The message shown when the rule fails (OK box, caption "Halvern").
QString EmailRuleMessage();

}  // namespace hvn
