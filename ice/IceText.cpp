/*
 * Turns session descriptions, trickled candidates and relay lists into separator-delimited text
 * and back, and makes and checks session ids. Fields splits a payload at ';', and the parsers then
 * take that list with the index of their first field, so other fields may stand before it.
 * ParseDescription and ParseTrickle are all or nothing: one bad candidate refuses the whole text,
 * whereas ParseRelays just skips a bad entry. The encoders check no characters or total size.
 * Nothing here keeps state between calls.
 */
#include "ice/IceText.h"

#include <QHostAddress>
#include <QRandomGenerator>

namespace hvn::ice {

namespace {

// Both bounds are inclusive. The alphabet holds neither ';' nor ',', so an accepted value cannot
// disturb the field layout.
bool IceChars(const QByteArray& s, int min, int max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// A candidate line as libnice writes it: printable ASCII, no separators of ours, and the shape
// "foundation component transport priority address port typ type ...".
bool CandidateText(const QByteArray& s) {
    if (s.isEmpty() || s.size() > kMaxCandidateBytes) return false;
    for (char c : s)
        if (c < 0x20 || c > 0x7e || c == ';' || c == ',') return false;
    const QList<QByteArray> parts = s.split(' ');
    return parts.size() >= 8 && parts[6] == "typ";
}

std::optional<QStringList> ParseCandidates(const QByteArray& candidates) {
    QStringList out;
    // Splitting an empty array yields one empty item, which CandidateText would refuse, so "no
    // candidates yet" needs this early return.
    if (candidates.isEmpty()) return out;
    const QList<QByteArray> list = candidates.split(',');
    if (list.size() > kMaxCandidates) return std::nullopt;
    for (const QByteArray& c : list) {
        if (!CandidateText(c)) return std::nullopt;
        out << QString::fromLatin1(c);
    }
    return out;
}

QByteArray EncodeCandidates(const QStringList& candidates) {
    QByteArray out;
    int n = 0;
    for (const QString& c : candidates) {
        // ParseCandidates refuses a longer list outright, so the surplus is cut here: of 13
        // candidates the first 12 go out.
        if (n == kMaxCandidates) break;
        if (n++) out += ',';
        out += c.toLatin1();
    }
    return out;
}

std::optional<IceLeg> ParseLeg(const QByteArray& ufrag, const QByteArray& pwd,
                               const QByteArray& candidates) {
    if (!IceChars(ufrag, 4, 256) || !IceChars(pwd, 22, 256)) return std::nullopt;
    std::optional<QStringList> list = ParseCandidates(candidates);
    if (!list) return std::nullopt;
    IceLeg leg;
    leg.ufrag = QString::fromLatin1(ufrag);
    leg.pwd = QString::fromLatin1(pwd);
    leg.candidates = *list;
    return leg;
}

QByteArray EncodeLeg(const IceLeg& leg) {
    return leg.ufrag.toLatin1() + ';' + leg.pwd.toLatin1() + ';' + EncodeCandidates(leg.candidates);
}

}  // namespace

QByteArray EncodeDescription(const IceDescription& d) {
    return EncodeLeg(d.control) + ';' + EncodeLeg(d.voice);
}

std::optional<IceDescription> ParseDescription(const QList<QByteArray>& fields, int first) {
    if (first < 0 || fields.size() < first + 6) return std::nullopt;
    int total = 0;
    for (int i = first; i < first + 6; ++i) total += fields[i].size() + 1;
    if (total > kMaxDescriptionBytes) return std::nullopt;
    auto control = ParseLeg(fields[first], fields[first + 1], fields[first + 2]);
    auto voice = ParseLeg(fields[first + 3], fields[first + 4], fields[first + 5]);
    if (!control || !voice) return std::nullopt;
    return IceDescription{*control, *voice};
}

QByteArray EncodeTrickle(const IceTrickle& t) {
    // A cancel drops any candidates held in the struct, since ParseTrickle refuses a cancel that
    // carries some.
    if (t.cancel) return ";;x";
    return EncodeCandidates(t.control) + ';' + EncodeCandidates(t.voice) + ';' + (t.end ? "e" : "");
}

std::optional<IceTrickle> ParseTrickle(const QList<QByteArray>& fields, int first) {
    if (first < 0 || fields.size() < first + 3) return std::nullopt;
    const int total =
        int(fields[first].size() + fields[first + 1].size() + fields[first + 2].size());
    // The 2 stands for the separators between three fields. Two lists can each pass their own
    // limits and still be too large together.
    if (total + 2 > kMaxDescriptionBytes) return std::nullopt;
    const QByteArray& end = fields[first + 2];
    if (end != "" && end != "e" && end != "x") return std::nullopt;
    IceTrickle t;
    t.cancel = end == "x";
    t.end = end == "e";
    if (t.cancel) {
        if (!fields[first].isEmpty() || !fields[first + 1].isEmpty()) return std::nullopt;
        return t;
    }
    auto control = ParseCandidates(fields[first]);
    auto voice = ParseCandidates(fields[first + 1]);
    if (!control || !voice) return std::nullopt;
    t.control = *control;
    t.voice = *voice;
    return t;
}

QList<Relay> ParseRelays(const QByteArray& text) {
    QList<Relay> out;
    for (const QByteArray& item : text.split(' ')) {
        // Counts accepted relays, so skipped entries use up no place.
        if (out.size() == kMaxRelays) break;
        const int colon = item.lastIndexOf(':');
        // Covers a missing colon (-1) and an empty address (0), hence also the single empty item
        // that empty text splits into.
        if (colon <= 0) continue;
        QHostAddress a;
        if (!a.setAddress(QString::fromLatin1(item.left(colon))) ||
            a.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        bool ok = false;
        const uint port = item.mid(colon + 1).toUInt(&ok);
        // The range is checked before the cast to 16 bits, which would turn 65537 into port 1.
        if (!ok || port == 0 || port > 65535) continue;
        out.push_back({a.toString(), static_cast<quint16>(port)});
    }
    return out;
}

QByteArray EncodeRelays(const QList<Relay>& relays) {
    QByteArray out;
    for (const Relay& r : relays) {
        if (!out.isEmpty()) out += ' ';
        out += r.address.toLatin1() + ':' + QByteArray::number(r.port);
    }
    return out;
}

bool ValidSession(const QByteArray& s) {
    if (s.size() != 16) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

QByteArray NewSession() {
    const quint64 v = QRandomGenerator::system()->generate64();
    // Hex conversion drops leading zeros: 0xabc becomes "abc" and is padded with 13 zeros to the
    // 16 digits ValidSession demands.
    return QByteArray::number(v, 16).rightJustified(16, '0');
}

QList<QByteArray> Fields(const QByteArray& payload) {
    // Empty fields are kept, so later positions do not shift; an empty payload gives one empty
    // field.
    return payload.split(';');
}

}  // namespace hvn::ice
