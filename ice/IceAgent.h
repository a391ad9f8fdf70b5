#pragma once
// One libnice agent with one stream of one component, on the GLib main context that Qt's event
// loop runs (so every callback arrives on the UI thread like the socket events). A reliable
// agent carries a byte stream (libnice's pseudo-TCP); the other carries datagrams. Credentials
// and candidates go out and come in as text (ice/IceText.h); data flows only once ICE has
// checked a pair, and only on that pair: libnice sends nothing to an address it has not
// checked.
#include "ice/IceText.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

struct _NiceAgent;

namespace hvn::ice {

struct TurnLogin {
    QList<Relay> relays;
    QString user, pass;
};

class IceAgent {
  public:
    struct Events {
        std::function<void()> gathered;                   // local candidates complete
        std::function<void()> ready;                      // a pair works (stream writable)
        std::function<void()> failed;                     // no pair works, or consent lost
        std::function<void(const QByteArray&)> received;  // data (stream bytes or one datagram)
        std::function<void()> writable;                   // reliable: room again after a short send
        std::function<void()> candidate;                  // a local candidate was gathered
    };

    IceAgent(bool reliable, bool controlling, const TurnLogin& turn, Events events);
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    // Starts gathering; false when libnice refused.
    bool Start();
    // Credentials and candidates gathered so far.
    IceLeg Local() const;
    // The peer's credentials and candidates; checks start. Returns the candidates taken.
    int SetRemote(const IceLeg& leg);
    // More of the peer's candidates (trickled); the candidates taken.
    int AddRemote(const QStringList& candidates);
    // The peer has sent all its candidates: no working pair then means failure.
    void PeerGatheringDone();
    // Reliable: bytes accepted (possibly fewer, then `writable` follows), -1 on failure.
    // Datagram: the datagram's size or -1.
    int Send(const QByteArray& data);
    bool IsReady() const { return ready_; }
    // "host", "srflx", "prflx" or "relay" for the two ends of the selected pair ("" before).
    // A peer-reflexive remote end (checks came before its candidate) reads as the type of the
    // peer's candidate at that address once it is known, "relay" when it is one of our relay
    // servers' addresses.
    QString LocalType() const { return localType_; }
    QString RemoteType() const;
    QString PairText() const { return pairText_; }

    // Called from the C callbacks.
    void OnGathered();
    void OnState(unsigned state);
    void OnWritable();
    void OnReceive(const char* data, unsigned len);
    void OnSelectedPair(const void* local, const void* remote);
    void OnCandidate();

  private:
    struct _NiceAgent* agent_ = nullptr;
    unsigned stream_ = 0;
    bool reliable_;
    bool ready_ = false;
    bool failed_ = false;
    bool gathered_ = false;
    TurnLogin turn_;
    Events events_;
    int AddCandidates(const QStringList& candidates);
    QString localType_, remoteType_, remoteAddress_, pairText_;
    QHash<QString, QString> remoteTypes_;  // "ip" of the peer's candidates -> type
};

// Kind of a selected pair as the user is told it: "direct" (both ends host addresses),
// "through the router" (a reflexive end, no relay) or "relayed".
QString PairKind(const QString& localType, const QString& remoteType);

}  // namespace hvn::ice
