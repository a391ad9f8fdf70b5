/*
 * Turns the bytes of the names file into entries plus leftover raw lines and writes both back, so
 * Parse and Save form a round trip in which the leftovers move behind the entries. Append bypasses
 * both and adds its line directly to the existing file.
 */
#include "contacts/NamesFile.h"

#include <QFile>
#include <QSaveFile>

namespace hvn {

NamesFileContent NamesFile::Parse(const QByteArray& bytes) {
    NamesFileContent out;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) end = bytes.size();
        QByteArray raw = bytes.mid(start, end - start);
        start = end + 1;
        QByteArray line = raw;
        // Only the copy loses its carriage return: the raw line keeps it for Save, while an e-mail
        // would otherwise end in '\r'.
        if (line.endsWith('\r')) line.chop(1);
        const QString text = QString::fromUtf8(line);
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma < 0 || text.size() > kMaxLine || line.contains('\0')) {
            // An empty line is nothing at all; anything else is kept as it was.
            if (!raw.isEmpty()) out.unusable.push_back(raw);
            continue;
        }
        out.entries.push_back({text.left(comma), text.mid(comma + 1)});
    }
    return out;
}

bool NamesFile::Load(const QString& path, NamesFileContent* out) {
    *out = {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *out = Parse(f.readAll());
    return true;
}

bool NamesFile::Save(const QString& path, const NamesFileContent& content) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray data;
    for (const NameLine& e : content.entries)
        data += e.name.toUtf8() + ',' + e.email.toUtf8() + '\n';
    for (const QByteArray& raw : content.unusable) data += raw + '\n';
    if (f.write(data) != data.size()) {
        // A short write is discarded here; only commit replaces the old file.
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

bool NamesFile::Append(const QString& path, const QString& name, const QString& email) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    const QByteArray line = name.toUtf8() + ',' + email.toUtf8() + '\n';
    return f.write(line) == line.size();
}

}  // namespace hvn
