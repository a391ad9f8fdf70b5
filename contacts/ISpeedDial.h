#pragma once
// What the call handling asks of the speed dial list: is a person on it, add them, and which
// entry the user chose to dial. SpeedDialBook implements it over list control 1072 and hvn.lst.
#include <QString>

namespace hvn {

class ISpeedDial {
  public:
    virtual ~ISpeedDial() = default;
    // True when an entry has this e-mail or this name (exact comparisons). Unless quiet, the
    // user is told which entry matched.
    virtual bool IsInSpeedDial(const QString& name, const QString& email, bool quiet) = 0;
    // Adds an entry (and saves the list).
    virtual void AddToSpeedDial(const QString& name, const QString& email) = 0;
    // The name and e-mail of the selected entry (asking for them for "[Call New User]"); false
    // when the call is to be abandoned (nothing selected, dialog cancelled, already listed).
    virtual bool ResolveSelectedEntry(QString& name, QString& email) = 0;
};

}  // namespace hvn
