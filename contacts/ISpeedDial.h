#pragma once
// What the call handling asks of the speed dial list: is a person on it, add them, and which
// entry the user chose to dial. The names-file component implements it over list control 1072
// and hvn.lst; until then InMemorySpeedDial stands in.
#include <QString>

#include <vector>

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

// A speed dial list held in memory only: nothing is read from or written to hvn.lst and nothing
// is shown. It answers the call handling's questions until the names file takes over.
class InMemorySpeedDial : public ISpeedDial {
  public:
    struct Entry {
        QString name;
        QString email;
    };

    bool IsInSpeedDial(const QString& name, const QString& email, bool quiet) override;
    void AddToSpeedDial(const QString& name, const QString& email) override;
    bool ResolveSelectedEntry(QString& name, QString& email) override;

    // The entry ResolveSelectedEntry gives; -1 (the default) is no selection.
    void Select(int index) { selected_ = index; }
    const std::vector<Entry>& Entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
    int selected_ = -1;
};

}  // namespace hvn
