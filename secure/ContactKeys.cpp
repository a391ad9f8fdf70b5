/*
 * Keeps one call key per e-mail address in memory and in a text file. Load hands the file's bytes
 * to Parse, which sorts the lines into entries_ and unusable_; Compare checks a key against the
 * entries, and Remember changes them and rewrites the whole file through Save and Text. Both lists
 * have to be written back, or lines not understood here would be lost.
 */
#include "secure/ContactKeys.h"

#include "secure/SecureWire.h"

#include <QFile>
#include <QSaveFile>

namespace hvn::secure {

bool ContactKeys::Load() {
    entries_.clear();
    unusable_.clear();
    QFile f(path_);
    if (!f.exists()) return true;
    if (!f.open(QIODevice::ReadOnly)) return false;
    Parse(f.read(kMaxFileBytes));
    return true;
}

void ContactKeys::Parse(const QByteArray& bytes) {
    entries_.clear();
    unusable_.clear();
    for (QByteArray line : bytes.split('\n')) {
        while (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        // A blank at position 0, or none at all, leaves the key unset, and the line goes to
        // unusable_.
        const qsizetype blank = line.indexOf(' ');
        std::optional<QByteArray> key;
        if (blank > 0 && !line.startsWith('#') && !line.contains('\0'))
            key = KeyFromText(line.mid(blank + 1, kKeyTextChars));
        // What follows the 43 key characters must be nothing or start with a blank, so a longer
        // word is not taken for a key by its beginning.
        const QByteArray rest = line.mid(blank + 1 + kKeyTextChars);
        if (!key || (!rest.isEmpty() && !rest.startsWith(' ')) || entries_.size() >= kMaxEntries) {
            unusable_.append(line);
            continue;
        }
        const QString email = QString::fromUtf8(line.left(blank)).toLower();
        if (Find(email)) {  // the first line of an e-mail counts; the others stay as they are
            unusable_.append(line);
            continue;
        }
        entries_.append({email, *key, rest});
    }
}

std::optional<QByteArray> ContactKeys::Find(const QString& email) const {
    const QString e = email.toLower();
    for (const Entry& x : entries_)
        if (x.email == e) return x.key;
    return std::nullopt;
}

// Changes nothing: a new or changed key is stored only when Remember is called.
ContactKeys::Seen ContactKeys::Compare(const QString& email, const QByteArray& key) const {
    const std::optional<QByteArray> known = Find(email);
    if (!known) return Seen::First;
    return SameBytes(*known, key) ? Seen::Same : Seen::Changed;
}

bool ContactKeys::Remember(const QString& email, const QByteArray& key) {
    const QString e = email.toLower();
    // These characters would break the line format: a blank would end the address early, and a
    // leading # would make the line a comment.
    if (key.size() != kKeyBytes || e.isEmpty() || e.startsWith(QLatin1Char('#')) ||
        e.contains(QLatin1Char(' ')) || e.contains(QLatin1Char('\n')) ||
        e.contains(QLatin1Char('\r')) || e.contains(QChar(0)))
        return false;
    bool found = false;
    for (Entry& x : entries_)
        if (x.email == e) {
            x.key = key;
            found = true;
        }
    if (!found) {
        // The limit applies to new addresses only; a known one can still get a new key in a full
        // list, and keeps its rest.
        if (entries_.size() >= kMaxEntries) return false;
        entries_.append({e, key, {}});
    }
    return Save();
}

QByteArray ContactKeys::Text() const {
    QByteArray out;
    for (const Entry& x : entries_) out += x.email.toUtf8() + ' ' + KeyText(x.key) + x.rest + '\n';
    for (const QByteArray& line : unusable_) out += line + '\n';
    return out;
}

bool ContactKeys::Save() const {
    const QByteArray out = Text();
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size()) return false;
    return f.commit();
}

}  // namespace hvn::secure
