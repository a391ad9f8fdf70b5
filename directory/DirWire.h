#pragma once
// The directory datagram's framing, shared by the telephone's directory client and hvnd: a plain
// command character, then the payload with every byte XOR-ed with a one-byte scramble key (the
// same key both ways). The key is the DIRKey setting of the telephone and --key of hvnd; both
// default to kDefaultDirKey.
#include <QByteArray>

#include <cstdint>

namespace hvn::dirwire {

inline constexpr std::uint8_t kDefaultDirKey = 0x5A;
// Directory datagrams go to and come from this UDP port.
inline constexpr quint16 kDirPort = 7770;
// A receiver takes at most this many bytes of a datagram.
inline constexpr int kMaxDatagram = 4500;

// XORs bytes 1..n-1 in place; byte 0 (the command character) stays plain. Its own inverse.
inline void Scramble(QByteArray& datagram, std::uint8_t key) {
    for (qsizetype i = 1; i < datagram.size(); ++i) {
        datagram[i] = static_cast<char>(static_cast<std::uint8_t>(datagram[i]) ^ key);
    }
}

}  // namespace hvn::dirwire
