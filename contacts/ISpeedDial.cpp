#include "contacts/ISpeedDial.h"

namespace hvn {

bool InMemorySpeedDial::IsInSpeedDial(const QString& name, const QString& email, bool quiet) {
    // Quiet or not, there is no window here to tell the user anything.
    (void)quiet;
    for (const Entry& e : entries_)
        if (e.email == email || e.name == name) return true;
    return false;
}

void InMemorySpeedDial::AddToSpeedDial(const QString& name, const QString& email) {
    entries_.push_back({name, email});
}

bool InMemorySpeedDial::ResolveSelectedEntry(QString& name, QString& email) {
    if (selected_ < 0 || selected_ >= static_cast<int>(entries_.size())) return false;
    name = entries_[static_cast<size_t>(selected_)].name;
    email = entries_[static_cast<size_t>(selected_)].email;
    return true;
}

}  // namespace hvn
