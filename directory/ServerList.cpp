/*
 * Keeps one server's IPv4 addresses as packed four-byte groups in network order, with a count and
 * a current position beside them. A completed look-up or a readable cache file replaces the whole
 * list and puts the position back to 0. Current turns the group at that position back into an
 * address.
 */
#include "directory/ServerList.h"

#include <QFile>
#include <QSaveFile>

namespace hvn {

int ServerList::LoadNames(const QList<QHostAddress>& resolved) {
    QByteArray bytes;
    for (const QHostAddress& a : resolved) {
        bool ok = false;
        const quint32 v4 = a.toIPv4Address(&ok);
        if (!ok) continue;
        if (bytes.size() / 4 >= kMaxAddresses) break;
        const char b[4] = {static_cast<char>(v4 >> 24), static_cast<char>(v4 >> 16),
                           static_cast<char>(v4 >> 8), static_cast<char>(v4)};
        bytes.append(b, 4);
    }
    addresses_ = bytes;
    count_ = static_cast<int>(bytes.size() / 4);
    index_ = 0;
    return 0;
}

void ServerList::SaveCache(const QString& path) const {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    QByteArray data;
    data.append(static_cast<char>(addresses_.size()));
    data.append(addresses_);
    // Without commit, QSaveFile discards what was written, so a failed or partial write leaves an
    // earlier cache as it was.
    if (f.write(data) == data.size()) f.commit();
}

int ServerList::LoadCache(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray data = f.read(1 + 255);
    if (data.isEmpty()) return -1;
    const int n = static_cast<std::uint8_t>(data[0]);
    // A short file gives the addresses it holds.
    const int have = std::min<int>(n, static_cast<int>(data.size()) - 1);
    // A header of 10 with 7 bytes behind it gives have = 7: one address, 4 bytes kept.
    count_ = have / 4;
    addresses_ = data.mid(1, count_ * 4);
    index_ = 0;
    return 0;
}

QHostAddress ServerList::Current() const {
    // setIndex accepts any value, so the range is checked before the bytes are read.
    if (index_ < 0 || index_ >= count_) return {};
    const auto* p = reinterpret_cast<const std::uint8_t*>(addresses_.constData()) + index_ * 4;
    return QHostAddress((quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) |
                        quint32(p[3]));
}

void ServerList::Clear() {
    addresses_.clear();
    count_ = 0;
    index_ = 0;
}

}  // namespace hvn
