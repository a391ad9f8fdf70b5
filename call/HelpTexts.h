#pragma once
// The string table of the quick help texts: one text per control, string or menu identifier.
#include <QString>

namespace hvn {

// The help text with this identifier; empty for an identifier without one.
QString HelpText(int id);

}  // namespace hvn
