#pragma once
// The telephone's side of the sealed login (secure/SealedLogin.h), without a socket: which key
// the directory server must have, the key requests and their answers, and the sealing and
// opening of the requests that carry the password.
//
// The server's key is pinned: given with the server's name in the DIRServer setting
// ("host#key"), or else learnt at the first login (trust on first use) and kept. An answer with
// another key is refused and nothing is sealed to it, so a server without the pinned key never
// sees the password; the telephone says so instead of logging in. It never falls back to the
// password in the clear.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace hvn::secure {

// "host#key" -> host and key. No '#': the host alone and an empty key. A text after '#' that is
// not a key gives an empty key and *bad true.
struct ServerPin {
    QString host;
    QByteArray key;
    bool bad = false;
};
ServerPin SplitServerPin(const QString& setting);

class DirectoryLogin {
  public:
    enum class Verdict {
        Pinned,    // the key is the one pinned
        FirstUse,  // nothing was pinned: this key is now (the owner stores it)
        Changed,   // another key than the pinned one: refused
        Malformed,
        Unanswered,  // key requests keep going unanswered (a server of the old login only?)
    };
    // `pinned`: the key the server must have (empty: trust on first use). `callKey`: the
    // telephone's call key, registered with the login. `clock`: Unix seconds (empty: system).
    DirectoryLogin(QByteArray pinned, QByteArray callKey, std::function<qint64()> clock = {});

    bool Ready() const { return !serverKey_.isEmpty(); }
    QByteArray ServerKey() const { return serverKey_; }
    QByteArray PinnedKey() const { return pinned_; }
    // The payload of a 'k' answer.
    Verdict OnKeyAnswer(QByteArrayView payload);
    // A key request is about to go out; true when the previous ones went unanswered (the
    // owner tells the user once: the telephone does not fall back to the old login).
    bool KeyRequestSent() { return ++unanswered_ >= 3; }
    // The key offered by the last answer that was refused.
    QByteArray OfferedKey() const { return offered_; }

    // The datagram ('z' + sealed request), not yet scrambled; empty when not Ready.
    QByteArray Wrap(char command, QByteArrayView payload);
    // The plain answer of a 'z' datagram's payload, when it opens with the key of a request
    // still waiting for its answer (each key opens one answer).
    std::optional<QByteArray> Unwrap(QByteArrayView sealed);

  private:
    qint64 Now() const;
    QByteArray pinned_, callKey_, serverKey_, offered_;
    std::function<qint64()> clock_;
    qint64 offset_ = 0;  // server clock minus ours
    std::deque<QByteArray> replyKeys_;
    int unanswered_ = 0;
};

}  // namespace hvn::secure
