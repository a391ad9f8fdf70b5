#pragma once
// The IPv4 addresses of one server with the position in use, filled by a host-name look-up (or,
// for the directory client, from the cache file hvncache.ds).
//
// hvncache.ds: one byte N, then N bytes of addresses (4 each, network byte order, in the
// resolver's order); trailing bytes short of a whole address are ignored.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

namespace hvn {

class ServerList {
  public:
    // The one-byte size of the list and of the cache header hold at most 63 addresses.
    static constexpr int kMaxAddresses = 63;
    static constexpr const char* kCacheFile = "hvncache.ds";

    // Takes the IPv4 addresses of a completed look-up (others are skipped, at most 63 kept)
    // and starts at the first. Returns 0.
    int LoadNames(const QList<QHostAddress>& resolved);
    // Writes the list whole; silent when the file cannot be written.
    void SaveCache(const QString& path) const;
    // -1 when the file cannot be opened or read, else 0 (the list may then be empty).
    int LoadCache(const QString& path);

    int count() const { return count_; }
    int index() const { return index_; }
    void setIndex(int i) { index_ = i; }
    bool empty() const { return count_ == 0; }
    // addresses[index]; a null address when the list is empty.
    QHostAddress Current() const;
    const QByteArray& bytes() const { return addresses_; }
    void Clear();

  private:
    QByteArray addresses_;
    int count_ = 0;
    int index_ = 0;
};

}  // namespace hvn
