#pragma once
// The speed dial list of the main window (list control 1072) over the names file hvn.lst.
//
// Item 0 is "[Call New User]" without an entry text. Every other item carries
//   display text  the name, after four blanks ("On, " while online) with accessibility on;
//   image         0 offline, 1 online (the presence mark);
//   entry text    one presence character ('1' online, '2' offline), name, ",", e-mail.
// The list is kept sorted by CompareEntries: online people first, then by name and e-mail.
//
// The window is reached through Host only, so the list can be driven in a test without one.
#include "contacts/ISpeedDial.h"
#include "contacts/NamesFile.h"

#include <QString>

#include <functional>

class QListWidget;
class QListWidgetItem;

namespace hvn {

class IPrompter;

class SpeedDialBook : public ISpeedDial {
  public:
    static constexpr int kEntryRole = 0x0100;  // Qt::UserRole: the entry text
    static constexpr int kImageRole = 0x0101;  // the image index
    static constexpr int kDisplayMax = 300;

    struct Host {
        std::function<bool()> access;      // the accessibility features are on
        std::function<bool()> online;      // the directory client is online
        std::function<void()> buddyStart;  // send the presence list (loaded while online)
        // The New Name dialog without a message buffer; IDOK with the results in the buffers.
        std::function<int(QString* name, QString* email)> newName;
        std::function<void(const QString& file, unsigned flags)> playSound;
        std::function<void(const QString& text)> notify;  // the message window's Notify
        std::function<void(const char* tag, const QString& text)> log;
    };

    SpeedDialBook(QListWidget* list, QString folder, IPrompter& prompter, Host host);

    void SetFolder(const QString& folder) { folder_ = folder; }
    Host& host() { return host_; }
    QString FilePath() const;

    // (Re)builds the list from hvn.lst, every entry offline at the first load (a reload keeps
    // the people known online as they are); sends the presence list when online.
    void LoadSpeedDial(bool firstLoad);
    // Writes the list back in list order. False (after the "CRITICAL ERROR" box) when the file
    // cannot be written; the old file then stays.
    bool SaveSpeedDial();
    // Appends one line to the file without touching the list (silent on failure).
    void AddNameToDatabase(const QString& name, const QString& email);

    // ISpeedDial.
    bool IsInSpeedDial(const QString& name, const QString& email, bool quiet) override;
    void AddToSpeedDial(const QString& name, const QString& email) override;
    bool ResolveSelectedEntry(QString& name, QString& email) override;

    // The e-mail addresses of all entries in list order, joined by ';'.
    QString BuildBuddyList() const;

    // A presence notification: "x" offline, anything else online.
    enum class Change { NotFound, Unchanged, CameOnline, WentOffline };
    Change BuddyUpdate(const QString& email, const QString& presence);

    // Negative, 0 or positive; a null entry text (item 0) first, then byte order of the texts.
    static int CompareEntries(const QString* a, const QString* b);
    void Sort();
    // The prefix of the display texts changed (the accessibility command): rebuilds them.
    void RefreshDisplayTexts();

    QListWidget* list() const { return list_; }
    // Entry texts of items 1..n in list order (tests, the presence list).
    QStringList EntryTexts() const;

  private:
    QListWidgetItem* MakeItem(const QString& name, const QString& email, bool online);
    void SetImage(QListWidgetItem* item, int image);
    QString Prefix(bool online) const;
    bool Access() const { return host_.access && host_.access(); }
    void Log(const char* tag, const QString& text) const {
        if (host_.log) host_.log(tag, text);
    }

    QListWidget* list_;
    QString folder_;
    IPrompter& prompter_;
    Host host_;
    std::vector<QByteArray> unusable_;  // lines of the file that are no entries, kept for saving
};

}  // namespace hvn
