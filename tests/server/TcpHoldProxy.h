#pragma once
// A TCP relay on 127.0.0.1 in front of a server of the test (here PostgreSQL), on a thread of
// its own, that can make the server look frozen at a chosen moment: the first request of a
// connection that carries a given text (say the "LISTEN" a client sends right after it
// connected) is held back, and nothing more flows on that connection either way, for a given
// time; its kernel still acknowledges everything, as a hanging server's does. It can also cut
// every connection at once, as a restarted server does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace hvn::test {

class TcpHoldProxy {
  public:
    using Clock = std::chrono::steady_clock;

    // Relays connections to 127.0.0.1:`target`.
    explicit TcpHoldProxy(quint16 target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 64) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TcpHoldProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Link& l : links_) Close(l);
        ::close(listen_);
    }
    TcpHoldProxy(const TcpHoldProxy&) = delete;
    TcpHoldProxy& operator=(const TcpHoldProxy&) = delete;

    quint16 Port() const { return port_; }

    // From now on, the first client bytes (of any connection that sent `after` before, when
    // given) that hold `text` are held back with everything after them on that connection for
    // `ms`; once.
    void HoldOnce(const QByteArray& text, int ms, const QByteArray& after = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdText_ = text;
        holdAfter_ = after;
        holdMs_ = ms;
    }
    // Connections held so far, and whether one is held right now.
    int Holds() const { return holds_; }
    bool Holding() const { return holding_; }
    // Closes every connection (the clients see their connections reset).
    void CutAll() { cut_ = true; }
    int Connections() const { return connections_; }

  private:
    struct Link {
        int client = -1, server = -1;
        QByteArray pending;  // client bytes held back
        Clock::time_point heldUntil{};
        bool held = false;
        bool sawAfter = false;
    };
    static sockaddr_in Loopback(quint16 port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static void Close(Link& l) {
        if (l.client >= 0) ::close(l.client);
        if (l.server >= 0) ::close(l.server);
        l.client = l.server = -1;
    }
    static bool SendAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void Loop() {
        while (!stop_) {
            if (cut_.exchange(false)) {
                for (Link& l : links_) {
                    // A reset, not an orderly end: as a server that went away.
                    linger off{1, 0};
                    ::setsockopt(l.client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    Close(l);
                }
                links_.clear();
            }
            const auto now = Clock::now();
            bool anyHeld = false;
            for (Link& l : links_) {
                if (l.held && now >= l.heldUntil) {
                    l.held = false;
                    if (!SendAll(l.server, l.pending.constData(),
                                 static_cast<size_t>(l.pending.size())))
                        Close(l);
                    l.pending.clear();
                }
                anyHeld = anyHeld || l.held;
            }
            holding_ = anyHeld;
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            std::vector<std::pair<size_t, bool>> who{{0, false}};  // link, from the client
            for (size_t i = 0; i < links_.size(); ++i) {
                if (links_[i].client < 0 || links_[i].held) continue;
                fds.push_back({links_[i].client, POLLIN, 0});
                who.push_back({i, true});
                fds.push_back({links_[i].server, POLLIN, 0});
                who.push_back({i, false});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) Accept();
            for (size_t k = 1; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Link& l = links_[who[k].first];
                if (l.client < 0) continue;
                char buf[65536];
                const int from = who[k].second ? l.client : l.server;
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n <= 0) {
                    Close(l);
                    continue;
                }
                if (who[k].second && Hold(l, QByteArray::fromRawData(buf, static_cast<int>(n))))
                    continue;
                if (!SendAll(who[k].second ? l.server : l.client, buf, static_cast<size_t>(n)))
                    Close(l);
            }
            std::erase_if(links_, [](const Link& l) { return l.client < 0; });
        }
    }
    // Holds `data` and the connection when it carries the text waited for.
    bool Hold(Link& l, const QByteArray& data) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holdText_.isEmpty()) return false;
        if (!holdAfter_.isEmpty() && !l.sawAfter) {
            l.sawAfter = data.contains(holdAfter_);
            return false;
        }
        if (!data.contains(holdText_)) return false;
        holdText_.clear();
        l.pending = QByteArray(data.constData(), data.size());
        l.held = true;
        l.heldUntil = Clock::now() + std::chrono::milliseconds(holdMs_);
        ++holds_;
        holding_ = true;
        return true;
    }
    void Accept() {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(target_);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(s);
            ::close(c);
            return;
        }
        Link l;
        l.client = c;
        l.server = s;
        links_.push_back(l);
        ++connections_;
    }

    quint16 target_;
    quint16 port_ = 0;
    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, cut_{false}, holding_{false};
    std::atomic<int> holds_{0}, connections_{0};
    std::mutex mutex_;
    QByteArray holdText_, holdAfter_;
    int holdMs_ = 0;
    std::vector<Link> links_;  // the relay thread's
};

}  // namespace hvn::test
