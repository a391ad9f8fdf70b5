/*
 * Carries call set-up messages between two registrations and hands out TURN credentials, with its
 * state in hash tables in memory. A telephone first announces itself through OnCapability,
 * NoteLookup then records whom it looked up, and OnSignal forwards the offer, the answer and,
 * through OnTrickle, later candidates. A capability entry counts only while host_.sourceOf still
 * gives the same endpoint, so a registration that moved or ended stops counting before Sweep
 * erases it. A dropped request gets no reply, at most a log line.
 */
#include "server/IceSignalling.h"

#include "ice/IceText.h"

#include <QMessageAuthenticationCode>

namespace hvn::server {

namespace {

// The port fills the low 16 bits: address 0x0A000001 with port 5060 (0x13C4) gives 0x0A00000113C4.
// The cast comes before the shift so that the address keeps its upper bits.
quint64 Key(const Endpoint& e) {
    return (static_cast<quint64>(e.address) << 16) | e.port;
}

// The order matters: a look-up of B by A does not let B send an offer to A.
QString PairKey(const QString& caller, const QString& callee) {
    return caller + QLatin1Char('\n') + callee;
}

}  // namespace

// host.log may be empty and is tested before each use; the other callbacks are called untested, so
// they must be set.
IceSignalling::IceSignalling(IceConfig config, Host host)
    : config_(std::move(config)), host_(std::move(host)) {}

QByteArray IceSignalling::TurnPassword(const QByteArray& secret, const QByteArray& username) {
    // Qt takes the message first and the key second, so the user name is the message here.
    return QMessageAuthenticationCode::hash(username, secret, QCryptographicHash::Sha1).toBase64();
}

QString IceSignalling::CapableAt(const Endpoint& from) const {
    const QString email = capableBySource_.value(Key(from));
    // The table may still name an e-mail that has since registered from elsewhere, hence the
    // comparison with its present source.
    if (email.isEmpty() || !(host_.sourceOf(email) == from)) return {};
    return email;
}

QByteArray IceSignalling::LookupFlag(const QString& email) const {
    auto it = capable_.constFind(email);
    if (it == capable_.cend() || !(host_.sourceOf(email) == *it)) return {};
    return "ice1";
}

// Token bucket per source: each call that returns true spends one token, whatever becomes of the
// request afterwards. When the table is full even after a Sweep, new sources are refused while
// known ones go on.
bool IceSignalling::Allow(const Endpoint& from) {
    const qint64 now = host_.now();
    if (!buckets_.contains(Key(from)) && buckets_.size() >= kMaxEntries) Sweep();
    if (!buckets_.contains(Key(from)) && buckets_.size() >= kMaxEntries) return false;
    Bucket& b = buckets_[Key(from)];
    // A new bucket starts full, and its clock starts now rather than at zero.
    if (b.lastMs == 0) b.lastMs = now;
    // Fractions are kept: with 0 tokens left, a request 500 ms later finds 0.5 and is refused, and
    // one another 500 ms later finds 1 and passes.
    b.tokens = std::min<double>(kBurst, b.tokens + double(now - b.lastMs) / kRefillMs);
    b.lastMs = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

void IceSignalling::OnCapability(const Endpoint& from, const QList<QByteArray>& f) {
    const QString email = QString::fromUtf8(f.value(0));
    if (email.isEmpty() || !(host_.sourceOf(email) == from)) return;  // not its registration
    if (!Allow(from)) return;
    if (f.value(1) == "ice1") {
        if (!capable_.contains(email) && capable_.size() >= kMaxEntries) Sweep();
        if (!capable_.contains(email) && capable_.size() >= kMaxEntries) return;
        // Drops the reverse entry of the source this e-mail announced before, so that a change of
        // source leaves no old one behind.
        capableBySource_.remove(Key(capable_.value(email)));
        capable_[email] = from;
        capableBySource_[Key(from)] = email;
    }
    // Without a secret both stay empty and the reply still carries the relays and the lifetime.
    QByteArray user, pass;
    if (!config_.secret.isEmpty()) {
        // Seconds, not milliseconds: at 1700000000000 ms with a lifetime of 3600 the user name
        // starts with "1700003600:".
        const qint64 expiry = host_.now() / 1000 + config_.credentialSeconds;
        user = QByteArray::number(expiry) + ':' + email.toUtf8();
        pass = TurnPassword(config_.secret, user);
    }
    host_.reply(from, 'c',
                config_.relays.toLatin1() + ';' + user + ';' + pass + ';' +
                    QByteArray::number(config_.credentialSeconds));
    if (host_.log)
        host_.log(2, QStringLiteral("c %1 %2: takes ICE calls").arg(EndpointText(from), email));
}

void IceSignalling::NoteLookup(const Endpoint& from, const QString& email) {
    const QString caller = CapableAt(from);
    if (caller.isEmpty()) return;
    if (lookups_.size() >= kMaxEntries) Sweep();
    // A look-up not recorded here means that the offer following it is dropped.
    if (lookups_.size() >= kMaxEntries) return;
    lookups_[PairKey(caller, email)] = host_.now();
}

void IceSignalling::OnSignal(const Endpoint& from, const QList<QByteArray>& f) {
    // target;session;kind;description
    const QString sender = CapableAt(from);
    if (sender.isEmpty()) return;
    // Charged before parsing, so malformed requests use up tokens too.
    if (!Allow(from)) {
        if (host_.log)
            host_.log(2,
                      QStringLiteral("i %1 %2: too many, dropped").arg(EndpointText(from), sender));
        return;
    }
    const QString target = QString::fromUtf8(f.value(0));
    const QByteArray session = f.value(1);
    const QByteArray kind = f.value(2);
    if (target.isEmpty() || !ice::ValidSession(session)) return;
    // Branches off before ParseDescription because field 3 holds candidates here, not a
    // description.
    if (kind == "t") return OnTrickle(sender, target, session, f);
    if (kind != "o" && kind != "a") return;
    const std::optional<ice::IceDescription> d = ice::ParseDescription(f, 3);
    if (!d) {
        if (host_.log)
            host_.log(2,
                      QStringLiteral("i %1 %2: bad description").arg(EndpointText(from), sender));
        return;
    }
    const Endpoint to = host_.sourceOf(target);
    if (to.address == 0 || LookupFlag(target).isEmpty()) return;
    const qint64 now = host_.now();
    if (kind == "o") {
        auto l = lookups_.constFind(PairKey(sender, target));
        // The look-up is not used up: further offers with other session names pass until 30000 ms
        // have gone by.
        if (l == lookups_.cend() || now - *l > kLookupWindowMs) {
            if (host_.log)
                host_.log(2, QStringLiteral("i %1 %2: offer to %3 without a look-up, dropped")
                                 .arg(EndpointText(from), sender, target));
            return;
        }
        // A repeated offer is not forwarded again, and an expired session keeps its name taken
        // until Sweep removes it.
        if (sessions_.contains(session)) return;
        if (sessions_.size() >= kMaxEntries) Sweep();
        if (sessions_.size() >= kMaxEntries) return;
        sessions_.insert(session, Session{sender, target, now + kSessionMs, false});
    } else {
        auto s = sessions_.find(session);
        // The roles are reversed in an answer: its sender must be the session's callee and its
        // target the caller.
        if (s == sessions_.end() || s->answered || s->expiresMs < now || s->callee != sender ||
            s->caller != target)
            return;
        s->answered = true;
    }
    // The first field changes from the target to the sender, and the description is encoded anew
    // from its parsed form instead of copying the received bytes.
    QByteArray payload = sender.toUtf8() + ';' + host_.nameOf(sender).toUtf8() + ';' + session +
                         ';' + kind + ';' + ice::EncodeDescription(*d);
    host_.reply(to, 'i', payload);
    if (host_.log)
        host_.log(2, QStringLiteral("i %1 %2: %3 %4 to %5")
                         .arg(EndpointText(from), sender,
                              kind == "o" ? QStringLiteral("offer") : QStringLiteral("answer"),
                              QString::fromLatin1(session), target));
}

void IceSignalling::OnTrickle(const QString& sender, const QString& target,
                              const QByteArray& session, const QList<QByteArray>& f) {
    const std::optional<ice::IceTrickle> t = ice::ParseTrickle(f, 3);
    if (!t) {
        if (host_.log) host_.log(2, QStringLiteral("i %1: bad candidates, dropped").arg(sender));
        return;
    }
    // Only between the two of a session: the caller's after its offer, the callee's after its
    // answer; at most kMaxTrickles each way.
    auto s = sessions_.find(session);
    if (s == sessions_.end() || s->expiresMs < host_.now()) return;
    // Points at the counter of the sender's direction; it stays null for an outsider or a callee
    // that has not answered yet.
    int* count = nullptr;
    if (s->caller == sender && s->callee == target)
        count = &s->tricklesFromCaller;
    else if (s->callee == sender && s->caller == target && s->answered)
        count = &s->tricklesFromCallee;
    if (!count) return;
    if (*count >= kMaxTrickles) {
        if (host_.log)
            host_.log(2, QStringLiteral("i %1: too many candidates for %2, dropped")
                             .arg(sender, QString::fromLatin1(session)));
        return;
    }
    const Endpoint to = host_.sourceOf(target);
    if (to.address == 0 || LookupFlag(target).isEmpty()) return;
    // Counted only once the target is known to be reachable, so dropped candidates do not use up
    // the limit of 4.
    ++*count;
    host_.reply(to, 'i',
                sender.toUtf8() + ';' + host_.nameOf(sender).toUtf8() + ';' + session + ";t;" +
                    ice::EncodeTrickle(*t));
    if (host_.log)
        host_.log(2, QStringLiteral("i %1: candidates %2 to %3")
                         .arg(sender, QString::fromLatin1(session), target));
}

void IceSignalling::Sweep() {
    const qint64 now = host_.now();
    for (auto it = lookups_.begin(); it != lookups_.end();)
        it = now - *it > kLookupWindowMs ? lookups_.erase(it) : std::next(it);
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->expiresMs < now ? sessions_.erase(it) : std::next(it);
    // After 8 * 1000 ms without a request a bucket would be full again, so forgetting it gives the
    // source nothing extra.
    for (auto it = buckets_.begin(); it != buckets_.end();)
        it = now - it->lastMs > kBurst * kRefillMs ? buckets_.erase(it) : std::next(it);
    for (auto it = capable_.begin(); it != capable_.end();) {
        if (!(host_.sourceOf(it.key()) == *it)) {
            capableBySource_.remove(Key(*it));
            it = capable_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace hvn::server
