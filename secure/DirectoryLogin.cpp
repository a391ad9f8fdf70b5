/*
 * Holds the client's side of a login sealed to the server's key. OnKeyAnswer checks the offered
 * key against the pinned one and sets the key and clock offset that Wrap seals requests with; Wrap
 * stores a reply key per request, and Unwrap uses it up on the answer.
 */
#include "secure/DirectoryLogin.h"

#include "secure/SealedLogin.h"
#include "secure/SecureWire.h"

#include <QDateTime>

namespace hvn::secure {

// Without a # the whole setting is the host and the key stays empty. Text after the # that is not
// a key sets bad, so it can be told apart from having no pin.
ServerPin SplitServerPin(const QString& setting) {
    ServerPin p;
    const qsizetype hash = setting.indexOf(QLatin1Char('#'));
    if (hash < 0) {
        p.host = setting;
        return p;
    }
    p.host = setting.left(hash);
    auto key = KeyFromText(setting.mid(hash + 1).trimmed().toLatin1());
    if (key)
        p.key = *key;
    else
        p.bad = true;
    return p;
}

DirectoryLogin::DirectoryLogin(QByteArray pinned, QByteArray callKey, std::function<qint64()> clock)
    : pinned_(std::move(pinned)), callKey_(std::move(callKey)), clock_(std::move(clock)) {}

qint64 DirectoryLogin::Now() const {
    return clock_ ? clock_() : QDateTime::currentSecsSinceEpoch();
}

DirectoryLogin::Verdict DirectoryLogin::OnKeyAnswer(QByteArrayView payload) {
    const auto answer = ParseKeyAnswerPayload(payload);
    if (!answer) return Verdict::Malformed;
    unanswered_ = 0;
    // On a mismatch only offered_ takes the new key; pinned_, serverKey_ and offset_ stay as they
    // were.
    if (!pinned_.isEmpty() && !SameBytes(pinned_, answer->key)) {
        offered_ = answer->key;
        return Verdict::Changed;
    }
    // Read before pinned_ is filled in the next step, or a first use would look pinned.
    const bool first = pinned_.isEmpty();
    pinned_ = answer->key;
    serverKey_ = answer->key;
    // Server time 1000 at local time 940 gives 60, so a request wrapped at 950 carries 1010.
    offset_ = answer->serverTime - Now();
    return first ? Verdict::FirstUse : Verdict::Pinned;
}

QByteArray DirectoryLogin::Wrap(char command, QByteArrayView payload) {
    if (!Ready()) return {};
    SealedRequest r;
    r.command = command;
    r.payload = payload.toByteArray();
    r.replyKey = RandomBytes(32);
    r.callKey = callKey_;
    const QByteArray sealed = SealRequest(serverKey_, Now() + offset_, r);
    if (sealed.isEmpty()) return {};
    // No reply key is kept for command x. Otherwise the newest eight are held and the oldest
    // dropped.
    if (command != 'x') {
        replyKeys_.push_back(r.replyKey);
        while (replyKeys_.size() > 8) replyKeys_.pop_front();
    }
    return kSealedCommand + sealed;
}

std::optional<QByteArray> DirectoryLogin::Unwrap(QByteArrayView sealed) {
    // Each key is tried, oldest first, and removed once it opens an answer.
    for (auto it = replyKeys_.begin(); it != replyKeys_.end(); ++it) {
        if (auto plain = OpenAnswer(*it, sealed)) {
            replyKeys_.erase(it);
            return plain;
        }
    }
    return std::nullopt;
}

}  // namespace hvn::secure
