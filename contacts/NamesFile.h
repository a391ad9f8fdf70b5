#pragma once
// The names file hvn.lst: one person per line, "name,e-mail\n", the first comma separating the
// two. Shared by the speed dial list of the main window and the speed dial editor.
//
// Lines the telephone cannot use (no comma, longer than kMaxLine characters, a NUL byte) are
// kept as they were and written back after the entries, so that neither a save from the main
// window nor the editor loses what another program put in the file.
//
// Saving writes a new file and then replaces the old one (QSaveFile): a write that fails half
// way leaves the previous file whole.
#include <QByteArray>
#include <QString>

#include <vector>

namespace hvn {

struct NameLine {
    QString name;
    QString email;
};

struct NamesFileContent {
    std::vector<NameLine> entries;     // in file order
    std::vector<QByteArray> unusable;  // raw lines without their line feed
};

class NamesFile {
  public:
    static constexpr const char* kFileName = "hvn.lst";
    // A line is read with a limit of 254 characters; a longer one is not an entry.
    static constexpr int kMaxLine = 254;

    // False when the file does not open (the content is then empty).
    static bool Load(const QString& path, NamesFileContent* out);
    static NamesFileContent Parse(const QByteArray& bytes);
    // Writes every entry as "name,e-mail\n", then the unusable lines. False when the new file
    // cannot be written or put in place; the old file is then unchanged.
    static bool Save(const QString& path, const NamesFileContent& content);
    // Appends one line ("%s,%s\n"), creating the file when missing. False when it cannot.
    static bool Append(const QString& path, const QString& name, const QString& email);
};

}  // namespace hvn
