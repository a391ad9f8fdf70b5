/*
 * Turns requests into the scrambled datagrams the service reads, and its answers back into
 * readable fields. Wire and Clear both run Scramble, which undoes itself under the same key, so
 * both ends must use the same one. RecordingSink clears each answer with the default key and keeps
 * it until Take empties the list. ReferralBlock stands apart and lays its texts out at fixed
 * offsets, unscrambled.
 */
#pragma once
// Shared pieces of the hvnd tests: datagrams in clear text, a sink that records what the
// service sends, referral request blocks.
#include "directory/DirWire.h"
#include "server/DirectoryService.h"

#include <QByteArray>
#include <QList>

#include <cstring>
#include <ostream>
#include <vector>

namespace hvn::server::test {

struct Datagram {
    Endpoint to;
    char command = 0;
    QByteArray payload;  // unscrambled
    QList<QByteArray> fields() const { return payload.split(';'); }
    // A field past the end reads as empty, just like one that is present but empty; n must be at
    // least 1. For "a;1", field(2) is "1" and field(3) is empty.
    QByteArray field(int n) const {  // counted from 1, as the telephone counts them
        const QList<QByteArray> f = fields();
        return n - 1 < f.size() ? f[n - 1] : QByteArray();
    }
};

inline QByteArray Wire(char command, const QByteArray& payload,
                       std::uint8_t key = dirwire::kDefaultDirKey) {
    QByteArray d = command + payload;
    dirwire::Scramble(d, key);
    return d;
}

inline Datagram Clear(const Endpoint& to, QByteArray wire,
                      std::uint8_t key = dirwire::kDefaultDirKey) {
    dirwire::Scramble(wire, key);
    return Datagram{to, wire.isEmpty() ? '\0' : wire[0], wire.mid(1)};
}

class RecordingSink : public IDatagramSink {
  public:
    std::vector<Datagram> sent;
    void SendDatagram(const Endpoint& to, const QByteArray& datagram) override {
        sent.push_back(Clear(to, datagram));
    }
    std::vector<Datagram> Take() {
        std::vector<Datagram> out;
        out.swap(sent);
        return out;
    }
};

// A referral request as the telephone builds it.
inline QByteArray ReferralBlock(const QByteArray& friendEmail, const QByteArray& ownEmail,
                                const QByteArray& ownName, const QByteArray& message,
                                const QByteArray& cookie = QByteArray(40, 'a')) {
    QByteArray b(1024, '\0');
    const unsigned char head[8] = {0x52, 0x53, 0x00, 0x01, 0x52, 0x53, 0x01, 0x00};
    std::memcpy(b.data(), head, 8);
    std::memcpy(b.data() + 8, "Filler01", 8);
    std::memcpy(b.data() + 16, cookie.constData(), std::min<size_t>(40, cookie.size()));
    std::memcpy(b.data() + 56, "Filler02", 8);
    // Cuts a text to its slot; shorter ones keep the zero fill behind them. The last slot ends the
    // block exactly: 256 + 768 = 1024.
    auto put = [&](int offset, int size, const QByteArray& t) {
        std::memcpy(b.data() + offset, t.constData(), std::min<size_t>(size, t.size()));
    };
    put(64, 64, friendEmail);
    put(128, 64, ownEmail);
    put(192, 64, ownName);
    put(256, 768, message);
    return b;
}

}  // namespace hvn::server::test

// GoogleTest finds PrintTo through the argument's namespace, so these overloads must sit in Qt's
// own.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& s, std::ostream* os) {
    *os << '"' << s.left(200).toStdString() << '"';
}
QT_END_NAMESPACE
