#pragma once
// The texts of ICE calls that travel through hvnd: a session description (the credentials and
// candidates of the two ICE agents of a call, the control stream's and the voice's), the relay
// list and TURN credentials hvnd hands out. Pure functions; everything taken from outside is
// checked and bounded here before an agent sees it.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace hvn::ice {

// At most this many candidates per agent are sent or taken; each at most kMaxCandidateBytes.
inline constexpr int kMaxCandidates = 12;
inline constexpr int kMaxCandidateBytes = 160;
// The bytes of a session description (its fields joined), far below a directory datagram.
inline constexpr int kMaxDescriptionBytes = 3000;
// At most this many relay servers are used.
inline constexpr int kMaxRelays = 4;

struct IceLeg {
    QString ufrag, pwd;
    QStringList candidates;  // "1 1 UDP 2013266431 10.0.0.2 45000 typ host" (no "a=candidate:")
    bool operator==(const IceLeg&) const = default;
};

struct IceDescription {
    IceLeg control;  // the reliable stream that carries the control connection
    IceLeg voice;    // the datagram component that carries voice
    bool operator==(const IceDescription&) const = default;
};

// "ufrag;pwd;cand,cand;ufrag;pwd;cand,cand": six ';'-separated fields.
QByteArray EncodeDescription(const IceDescription& d);
// The description in fields[first..first+5]; nothing when a field is missing, malformed or too
// long, or the whole is larger than kMaxDescriptionBytes.
std::optional<IceDescription> ParseDescription(const QList<QByteArray>& fields, int first);

// Candidates that follow a description as they are gathered ("trickled"): three fields,
// "cand,cand;cand,cand;end" -- the control stream's new candidates, the voice agent's, and "e"
// when these are the last of this side, "x" when this side gave the ICE call up (no candidates
// then; the peer lets its agents go), "" when more may follow.
struct IceTrickle {
    QStringList control, voice;
    bool end = false;
    bool cancel = false;
    bool operator==(const IceTrickle&) const = default;
};
QByteArray EncodeTrickle(const IceTrickle& t);
// The trickle in fields[first..first+2]; nothing when a field is missing or malformed, a list
// longer than kMaxCandidates, or the whole larger than kMaxDescriptionBytes.
std::optional<IceTrickle> ParseTrickle(const QList<QByteArray>& fields, int first);

// One STUN/TURN server (coturn serves both on one port).
struct Relay {
    QString address;  // dotted IPv4
    quint16 port = 0;
    bool operator==(const Relay&) const = default;
};
// "203.0.113.10:3478 203.0.113.11:3478" -> the servers; entries that are no IPv4 address with a
// port are skipped, at most kMaxRelays are kept.
QList<Relay> ParseRelays(const QByteArray& text);
QByteArray EncodeRelays(const QList<Relay>& relays);

// A session id: 16 lower-case hex digits.
bool ValidSession(const QByteArray& s);
QByteArray NewSession();

// The ';'-separated fields of a directory payload (a missing field reads as empty).
QList<QByteArray> Fields(const QByteArray& payload);

}  // namespace hvn::ice
