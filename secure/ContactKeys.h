#pragma once
// The call keys a telephone remembers of the people on its speed dial list: the file hvn.keys
// beside the names file hvn.lst (in the installation folder, kept across updates as hvn.lst is).
// One person per line:
//
//   e-mail key [more]
//
// the e-mail in lower case, one blank, the 43-character key text, and anything after another
// blank kept as it was (room for more about the key). Lines that are not such a line (a
// comment, a later format) are kept and written back after the entries, so an older or a newer
// telephone loses nothing of the other's. A missing file is an empty one: telephones from
// before the file simply start remembering.
//
// Saving writes a new file and puts it in place (QSaveFile): a write that fails half way leaves
// the previous file whole. Keys are public; nothing here is secret.
#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace hvn::secure {

class ContactKeys {
  public:
    static constexpr const char* kFileName = "hvn.keys";
    // What is read of a file, and how many entries it may hold; beyond, nothing new is
    // remembered (the speed dial list itself is much smaller).
    static constexpr qint64 kMaxFileBytes = 1 << 20;
    static constexpr int kMaxEntries = 4096;

    explicit ContactKeys(QString path) : path_(std::move(path)) {}

    // (Re)reads the file; false when it exists and cannot be read (the content is then empty).
    bool Load();
    void Parse(const QByteArray& bytes);

    // The key remembered for `email` (letter case ignored).
    std::optional<QByteArray> Find(const QString& email) const;
    enum class Seen { First, Same, Changed };
    Seen Compare(const QString& email, const QByteArray& key) const;
    // Remembers `key` for `email` (replacing the one before) and saves. False when the key is
    // no key, the list is full, or the file cannot be written.
    bool Remember(const QString& email, const QByteArray& key);
    bool Save() const;
    // The file's bytes as Save writes them (reading them back gives the same).
    QByteArray Text() const;

    int Size() const { return static_cast<int>(entries_.size()); }
    QString Path() const { return path_; }

  private:
    struct Entry {
        QString email;
        QByteArray key;
        QByteArray rest;  // what followed the key on its line, with its blank
    };
    QString path_;
    QList<Entry> entries_;
    QList<QByteArray> unusable_;
};

}  // namespace hvn::secure
