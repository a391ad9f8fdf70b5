#pragma once
// hvnd's part in calls across home routers: which registrations take ICE calls, the relay
// servers and time-limited TURN credentials it hands them (coturn's shared-secret scheme), and
// the offers and answers it carries between two registrations.
//
// Requests (from a registration's source only; anything else is dropped unanswered):
//   c  email;ice1                        -> c relays;username;password;lifetime-s
//   i  callee;session;o;description      an offer, forwarded to the callee as
//                                           i caller;caller-name;session;o;description
//   i  caller;session;a;description      the answer, forwarded to the caller likewise
//   i  peer;session;t;candidates          candidates gathered later (ice/IceText.h's trickle),
//                                           forwarded likewise, at most kMaxTrickles each way
// An offer is carried only when the sender looked the callee up within kLookupWindowMs and the
// callee's registration takes ICE; an answer only for a session offered to the one answering,
// once; trickled candidates only between the two of a session, the caller's after its offer,
// the callee's after its answer. Each source may have kBurst signalling requests carried and then
// one per kRefillMs; a request is at most a directory datagram and its description is checked
// (ice/IceText.h), so what goes out is no larger than what came in plus the sender's name.
#include "server/DirectoryService.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

namespace hvn::server {

class IceSignalling {
  public:
    static constexpr int kLookupWindowMs = 30000;
    static constexpr int kSessionMs = 60000;
    static constexpr int kBurst = 8;
    static constexpr int kMaxTrickles = 4;  // per session and direction
    static constexpr int kRefillMs = 1000;
    static constexpr int kMaxEntries = 20000;  // each table

    struct Host {
        std::function<qint64()> now;
        // The registration source and name of an e-mail online here (address 0: not online).
        std::function<Endpoint(const QString& email)> sourceOf;
        std::function<QString(const QString& email)> nameOf;
        std::function<void(const Endpoint& to, char command, const QByteArray& payload)> reply;
        std::function<void(int level, const QString& line)> log;
    };

    IceSignalling(IceConfig config, Host host);

    void OnCapability(const Endpoint& from, const QList<QByteArray>& f);
    void OnSignal(const Endpoint& from, const QList<QByteArray>& f);
    // A look-up of `email` from `from` (its answer is about to go out).
    void NoteLookup(const Endpoint& from, const QString& email);
    // "ice1" when `email`'s current registration takes ICE calls, else "".
    QByteArray LookupFlag(const QString& email) const;
    // Forgets what has expired (call it now and then).
    void Sweep();

    // coturn's REST credentials: username "expiry:email", password base64(HMAC-SHA1(secret,
    // username)).
    static QByteArray TurnPassword(const QByteArray& secret, const QByteArray& username);

  private:
    struct Session {
        QString caller, callee;
        qint64 expiresMs = 0;
        bool answered = false;
        int tricklesFromCaller = 0, tricklesFromCallee = 0;
    };
    void OnTrickle(const QString& sender, const QString& target, const QByteArray& session,
                   const QList<QByteArray>& f);
    // The e-mail registered from `from` that said it takes ICE, or "".
    QString CapableAt(const Endpoint& from) const;
    bool Allow(const Endpoint& from);

    IceConfig config_;
    Host host_;
    QHash<QString, Endpoint> capable_;         // e-mail -> registration source it said so from
    QHash<quint64, QString> capableBySource_;  // source -> e-mail
    QHash<QString, qint64> lookups_;           // "caller\ncallee" -> time of the look-up
    QHash<QByteArray, Session> sessions_;
    struct Bucket {
        double tokens = kBurst;
        qint64 lastMs = 0;
    };
    QHash<quint64, Bucket> buckets_;
};

}  // namespace hvn::server
