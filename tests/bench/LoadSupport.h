#pragma once
// The pieces of hvnd's load tools: non-blocking UDP sockets on loopback, the accounts' e-mail
// addresses, scrambled requests, and an echo loop (the baseline measured in the same run).
#include "directory/DirWire.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hvn::bench {

inline sockaddr_in Addr(const char* ip, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A non-blocking UDP socket with 1 MiB buffers bound to `ip`:`port` (0: the kernel's choice);
// ends the program when it cannot bind.
inline int UdpSocket(const char* ip, quint16 port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const sockaddr_in a = Addr(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

inline quint16 PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Every request of the load tools comes from a loopback address of its account (127.2.0.0
// onwards), chosen per datagram with IP_PKTINFO from a socket bound to 0.0.0.0, as telephones on
// the internet each have their own, so that the node's per-address limits meet the load they are
// made for.
// The source address of request `i` of a phase whose sources start at `base`.
inline std::uint32_t SourceOf(long i, long base) {
    return (127u << 24) + (2u << 16) + static_cast<std::uint32_t>(base + i) % (250u << 16);
}

inline void SendFrom(int fd, std::uint32_t source, const sockaddr_in& to, const QByteArray& d) {
    iovec iov{const_cast<char*>(d.constData()), static_cast<size_t>(d.size())};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(fd, &msg, 0);
}

// The e-mail address of seeded account `i`.
inline QByteArray Email(long i) {
    return "user" + QByteArray::number(i) + "@load.example";
}

// Request `c` with `payload`, scrambled with the default key as telephones send it.
inline QByteArray Wire(char c, const QByteArray& payload) {
    QByteArray d = c + payload;
    dirwire::Scramble(d, dirwire::kDefaultDirKey);
    return d;
}

// An echo loop on its own thread: sends every datagram back.
class Echo {
  public:
    explicit Echo(const char* ip) : fd_(UdpSocket(ip)), port_(PortOf(fd_)) {
        thread_ = std::thread([this] {
            char buf[5000];
            pollfd p{fd_, POLLIN, 0};
            while (!stop_) {
                if (::poll(&p, 1, 100) <= 0) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) break;
                    ::sendto(fd_, buf, static_cast<size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&from), len);
                }
            }
        });
    }
    ~Echo() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    quint16 port() const { return port_; }

  private:
    int fd_;
    quint16 port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace hvn::bench
