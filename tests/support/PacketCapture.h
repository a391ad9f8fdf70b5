#pragma once
// A recording observer on the path: every IPv4 TCP and UDP packet that crosses the loopback
// interface of the test's network namespace, captured with a packet socket (needs root; the
// tests that use it skip without). Each packet is seen once (as it leaves).
#include <QByteArray>
#include <QHostAddress>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hvn::test {

struct CapturedPacket {
    int protocol = 0;  // 6 TCP, 17 UDP
    quint32 from = 0, to = 0;
    quint16 fromPort = 0, toPort = 0;
    QByteArray payload;
};

class PacketCapture {
  public:
    // False when no packet socket can be had (not root).
    bool Start() {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        if (fd_ < 0) return false;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return false;
        int size = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        running_ = true;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    ~PacketCapture() { Stop(); }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::vector<CapturedPacket> Packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
    }
    // The bytes of one direction of the TCP connections between two addresses, in the order
    // they were sent (a retransmission would appear twice; on loopback there is none).
    QByteArray TcpStream(const QString& from, const QString& to) {
        QByteArray out;
        for (const CapturedPacket& p : Packets())
            if (p.protocol == 6 && p.from == QHostAddress(from).toIPv4Address() &&
                p.to == QHostAddress(to).toIPv4Address())
                out += p.payload;
        return out;
    }
    std::vector<QByteArray> Datagrams(const QString& from, const QString& to) {
        std::vector<QByteArray> out;
        for (const CapturedPacket& p : Packets())
            if (p.protocol == 17 && p.from == QHostAddress(from).toIPv4Address() &&
                p.to == QHostAddress(to).toIPv4Address())
                out.push_back(p.payload);
        return out;
    }
    // Whether any payload of any packet holds `needle`.
    bool Anywhere(const QByteArray& needle) {
        for (const CapturedPacket& p : Packets())
            if (p.payload.contains(needle)) return true;
        return false;
    }

  private:
    void Run() {
        std::vector<unsigned char> buf(70000);
        while (running_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const unsigned char* ip = buf.data();
            if ((ip[0] >> 4) != 4) continue;
            const int ihl = (ip[0] & 0x0F) * 4;
            const int total = (ip[2] << 8) | ip[3];
            if (total > n || ihl < 20 || total < ihl) continue;
            CapturedPacket p;
            p.protocol = ip[9];
            std::memcpy(&p.from, ip + 12, 4);
            std::memcpy(&p.to, ip + 16, 4);
            p.from = ntohl(p.from);
            p.to = ntohl(p.to);
            const unsigned char* l4 = ip + ihl;
            const int l4len = total - ihl;
            int header = 0;
            if (p.protocol == 6 && l4len >= 20)
                header = (l4[12] >> 4) * 4;
            else if (p.protocol == 17 && l4len >= 8)
                header = 8;
            else
                continue;
            if (header > l4len) continue;
            p.fromPort = static_cast<quint16>((l4[0] << 8) | l4[1]);
            p.toPort = static_cast<quint16>((l4[2] << 8) | l4[3]);
            p.payload = QByteArray(reinterpret_cast<const char*>(l4 + header), l4len - header);
            if (p.payload.isEmpty()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.push_back(std::move(p));
        }
    }

    int fd_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<CapturedPacket> packets_;
};

}  // namespace hvn::test
