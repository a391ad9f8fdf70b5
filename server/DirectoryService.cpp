#include "server/DirectoryService.h"

#include "directory/DirWire.h"
#include "server/IceSignalling.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QStringDecoder>

#include <algorithm>

// Formats a log line only when it is written: the per-request lines are level 2.
#define HVND_LOG(level, text)                              \
    do {                                                   \
        if (config_.logLevel >= (level)) Log(level, text); \
    } while (0)

namespace hvn::server {

namespace {

// Text of a field: valid UTF-8 of at most `maxBytes` bytes without control characters (a
// field is one line of the telephone's settings and of our log).
bool TextField(const QByteArray& raw, int maxBytes, bool allowEmpty, QString* out) {
    if (raw.size() > maxBytes || (!allowEmpty && raw.isEmpty())) return false;
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(raw);
    if (utf8.hasError()) return false;
    *out = std::move(text);
    return true;
}

QByteArray Field(const QList<QByteArray>& f, int i) {
    return i < f.size() ? f[i] : QByteArray();
}

// Fields from `i` on, joined again: the self-description is the last field and may hold ';'.
QByteArray Rest(const QList<QByteArray>& f, int i) {
    QByteArray out;
    for (int k = i; k < f.size(); ++k) {
        if (k > i) out += ';';
        out += f[k];
    }
    return out;
}

}  // namespace

QString EndpointText(const Endpoint& e) {
    return QStringLiteral("%1:%2").arg(QHostAddress(e.address).toString()).arg(e.port);
}

QList<QByteArray> SplitFields(const QByteArray& payload) {
    return payload.split(';');
}

DirectoryService::DirectoryService(IDirectoryStore& store, IDatagramSink& sink,
                                   DirectoryConfig config, Logger logger, QObject* parent)
    : QObject(parent),
      store_(store),
      sink_(sink),
      config_(std::move(config)),
      logger_(std::move(logger)) {
    if (config_.hashThreads > 0) pool_.setMaxThreadCount(config_.hashThreads);
    store_.SetPresenceListener([this](const PresenceChange& c) { OnRemotePresence(c); });
    IceSignalling::Host ice;
    ice.now = [this] { return Now(); };
    ice.sourceOf = [this](const QString& email) { return SourceOf(email); };
    ice.nameOf = [this](const QString& email) { return online_.value(email).name; };
    ice.reply = [this](const Endpoint& to, char c, const QByteArray& p) { Reply(to, c, p); };
    ice.log = [this](int level, const QString& line) {
        if (level <= config_.logLevel) Log(level, line);
    };
    ice_ = std::make_unique<IceSignalling>(config_.ice, std::move(ice));
}

DirectoryService::~DirectoryService() {
    // Results still queued for this object are discarded with it.
    pool_.waitForDone();
    store_.SetPresenceListener({});
}

qint64 DirectoryService::Now() const {
    return config_.clock ? config_.clock() : QDateTime::currentMSecsSinceEpoch();
}

void DirectoryService::Log(int level, const QString& line) const {
    if (logger_) logger_(level, line);
}

void DirectoryService::Start() {
    store_.RemoveNodePresence(config_.node);
    lastSweepMs_ = Now();
}

void DirectoryService::Stop() {
    FlushPresence();
    // With other nodes, the rows stay until their lease runs out: the telephones are still at
    // their addresses and register at another node meanwhile, so their watchers never see them
    // go. Alone, the node takes them out.
    if (!store_.IsShared()) store_.RemoveNodePresence(config_.node);
}

void DirectoryService::WaitForHashes() {
    while (pendingHashes_ > 0) {
        pool_.waitForDone();
        QCoreApplication::sendPostedEvents(this);
    }
}

Endpoint DirectoryService::SourceOf(const QString& email) const {
    const auto it = online_.constFind(email);
    return it == online_.cend() ? Endpoint{} : it->source;
}

int DirectoryService::PendingNotifications(const QString& watcher) const {
    const auto it = online_.constFind(watcher);
    return it == online_.cend() ? 0 : static_cast<int>(it->pending.size());
}

bool DirectoryService::RunHash(std::function<HashResult()> work,
                               std::function<void(HashResult)> done) {
    if (config_.hashThreads <= 0) {
        done(work());
        return true;
    }
    if (pendingHashes_ >= config_.maxPendingHashes) return false;
    ++pendingHashes_;
    pool_.start([this, work = std::move(work), done = std::move(done)]() mutable {
        HashResult r = work();
        QMetaObject::invokeMethod(
            this,
            [this, r = std::move(r), done = std::move(done)] {
                --pendingHashes_;
                done(r);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void DirectoryService::Reply(const Endpoint& to, char command, const QByteArray& payload) {
    QByteArray d;
    d.reserve(payload.size() + 1);
    d += command;
    d += payload;
    if (d.size() > dirwire::kMaxDatagram) d.truncate(dirwire::kMaxDatagram);
    dirwire::Scramble(d, config_.key);
    sink_.SendDatagram(to, d);
}

void DirectoryService::OnDatagram(const Endpoint& from, const QByteArray& datagram) {
    if (datagram.isEmpty() || datagram.size() > dirwire::kMaxDatagram) {
        HVND_LOG(2, QStringLiteral("%1: datagram of %2 bytes dropped")
                        .arg(EndpointText(from))
                        .arg(datagram.size()));
        return;
    }
    QByteArray payload = datagram;
    dirwire::Scramble(payload, config_.key);
    const char command = payload[0];
    const QList<QByteArray> f = SplitFields(payload.mid(1));
    switch (command) {
        case 'r':
            return OnRegister(from, f);
        case 's':
            return OnKeepAlive(from, f);
        case 't':
            return OnLookup(from, f);
        case 'u':
            return OnPresenceList(from, f);
        case 'v':
            return OnPresenceAck(from, f);
        case 'w':
            return OnChange(from, f);
        case 'x':
            return OnGoodbye(from, f);
        case 'c':
            return ice_->OnCapability(from, f);
        case 'i':
            return ice_->OnSignal(from, f);
        default:
            HVND_LOG(2, QStringLiteral("%1: unknown command 0x%2 dropped")
                            .arg(EndpointText(from))
                            .arg(static_cast<unsigned char>(command), 2, 16, QLatin1Char('0')));
    }
}

// ---- registration ---------------------------------------------------------------------------

void DirectoryService::RegisterRefused(const Endpoint& from, const QString& email,
                                       const char* why) {
    HVND_LOG(2, QStringLiteral("r %1 %2: refused (%3)")
                    .arg(EndpointText(from), email, QString::fromLatin1(why)));
    Reply(from, 'r',
          "4;" + config_.version.toUtf8() + ';' + QByteArray::number(config_.keepAliveMs) + ';' +
              config_.prompt.toUtf8());
}

void DirectoryService::OnRegister(const Endpoint& from, const QList<QByteArray>& f) {
    // email;name;password;version;cookie;L;text
    QString email, name, cookie, text;
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email))
        return RegisterRefused(from, QString(), "bad e-mail");
    if (!TextField(Field(f, 1), kMaxNameBytes, false, &name))
        return RegisterRefused(from, email, "bad name");
    const QByteArray password = Field(f, 2);
    if (password.isEmpty() || password.size() > kMaxPasswordBytes)
        return RegisterRefused(from, email, "bad password");
    if (!TextField(Field(f, 4), kMaxCookieBytes, true, &cookie))
        return RegisterRefused(from, email, "bad cookie");
    const bool listPublic = Field(f, 5) == "1";
    if (!TextField(Rest(f, 6), kMaxPublicTextBytes, true, &text))
        return RegisterRefused(from, email, "bad self-description");
    if (!listPublic) text.clear();

    Account account;
    const StoreStatus st = store_.FindAccount(email, &account);
    if (st != StoreStatus::Ok && st != StoreStatus::NotFound) {
        Log(1,
            QStringLiteral("r %1 %2: store failed, not answered").arg(EndpointText(from), email));
        return;
    }
    const bool create = st == StoreStatus::NotFound;
    const QByteArray known = account.passwordHash;
    const HashCost cost = config_.hashCost;
    auto work = [create, password, known, cost] {
        HashResult r;
        if (create) {
            r.newHash = HashPassword(password, cost);
            r.ok = !r.newHash.isEmpty();
        } else {
            r.ok = VerifyPassword(password, known);
        }
        return r;
    };
    auto done = [this, from, email, name, cookie, listPublic, text, create, known](HashResult r) {
        if (!r.ok && create) {
            HVND_LOG(1, QStringLiteral("r %1 %2: hashing failed").arg(EndpointText(from), email));
            return;
        }
        if (!r.ok) return RegisterRefused(from, email, "wrong password");
        const qint64 now = Now();
        Account a;
        StoreStatus st;
        if (create) {
            a = Account{email, name, r.newHash, listPublic, text, cookie, now, now};
            st = store_.CreateAccount(a);
        } else {
            // The account may have changed while the password was checked.
            st = store_.FindAccount(email, &a);
            if (st == StoreStatus::Ok && a.passwordHash != known) st = StoreStatus::Conflict;
            if (st == StoreStatus::Ok && (a.name != name || a.listPublic != listPublic ||
                                          a.publicText != text || a.cookie != cookie)) {
                a.name = name;
                a.listPublic = listPublic;
                a.publicText = text;
                a.cookie = cookie;
                a.updatedMs = now;
                st = store_.UpdateAccount(email, a);
            }
        }
        if (st != StoreStatus::Ok) {
            // Not answered: the telephone repeats the registration in 10 s.
            HVND_LOG(1, QStringLiteral("r %1 %2: store failed (%3), not answered")
                            .arg(EndpointText(from), email)
                            .arg(static_cast<int>(st)));
            return;
        }
        GoOnline(from, a);
        HVND_LOG(2, QStringLiteral("r %1 %2: %3")
                        .arg(EndpointText(from), email,
                             create ? QStringLiteral("account created, online")
                                    : QStringLiteral("online")));
        Reply(from, 'r',
              QByteArray(create ? "0;" : "1;") + config_.version.toUtf8() + ';' +
                  QByteArray::number(config_.keepAliveMs) + ';' + config_.prompt.toUtf8());
    };
    if (!RunHash(std::move(work), std::move(done)))
        HVND_LOG(1, QStringLiteral("r %1 %2: too many password checks waiting, not answered")
                        .arg(EndpointText(from), email));
}

void DirectoryService::GoOnline(const Endpoint& from, const Account& account) {
    const qint64 now = Now();
    const bool wasOnline = online_.contains(account.email);
    Registration& r = online_[account.email];
    r.email = account.email;
    r.name = account.name;
    r.source = from;
    r.lastSeenMs = now;
    r.leaseSetMs = now;
    r.generation = nextGeneration_++;
    r.lastListMs = -1;
    r.askedForList = false;
    checks_.push({now + 2LL * config_.keepAliveMs, r.generation, r.email});
    upserts_.insert(r.email, PresenceRecord{r.email, r.name, from.address, from.port, config_.node,
                                            now + 4LL * config_.keepAliveMs});
    removals_.remove(r.email);
    if (wasOnline) return;
    const QSet<QString> watchers = watchers_.value(account.email);
    for (const QString& w : watchers) {
        auto it = online_.find(w);
        if (it != online_.end()) Notify(*it, account.email, true);
    }
}

void DirectoryService::GoOffline(const QString& email, const char* why) {
    auto it = online_.find(email);
    if (it == online_.end()) return;
    HVND_LOG(2, QStringLiteral("%1 %2: offline (%3)")
                    .arg(EndpointText(it->source), email, QString::fromLatin1(why)));
    for (const QString& subject : std::as_const(it->watching)) {
        auto w = watchers_.find(subject);
        if (w != watchers_.end()) {
            w->remove(email);
            if (w->isEmpty()) watchers_.erase(w);
        }
    }
    withPending_.remove(email);
    const QString name = it->name;
    online_.erase(it);
    upserts_.remove(email);
    removals_.insert(email);
    const QSet<QString> watchers = watchers_.value(email);
    for (const QString& w : watchers) {
        auto wr = online_.find(w);
        if (wr == online_.end()) continue;
        // Offline notices carry the name last known, for the log of the watcher.
        Pending p;
        p.token = nextToken_++;
        p.online = false;
        p.datagram = 'n' + (email.toUtf8() + ';' + name.toUtf8() + ";0.0.0.0;" +
                            QByteArray::number(kCallPort) + ";1;2;" + QByteArray::number(p.token));
        dirwire::Scramble(p.datagram, config_.key);
        p.nextSendMs = Now() + config_.resendMs;
        wr->pending.insert(email, p);
        withPending_.insert(w);
        sink_.SendDatagram(wr->source, p.datagram);
    }
}

// ---- keep-alive, look-up ----------------------------------------------------------------------

void DirectoryService::OnKeepAlive(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email)) {
        HVND_LOG(2, QStringLiteral("s %1: bad e-mail, dropped").arg(EndpointText(from)));
        return;
    }
    auto it = online_.find(email);
    if (it == online_.end()) {
        // Its registration is gone (expired, or this node restarted): the telephone registers
        // afresh when told that its own e-mail is unknown.
        HVND_LOG(2, QStringLiteral("s %1 %2: not registered").arg(EndpointText(from), email));
        Reply(from, 'e', email.toUtf8() + ";1");
        return;
    }
    if (it->source != from) {
        HVND_LOG(2, QStringLiteral("s %1 %2: not the registration's source, dropped")
                        .arg(EndpointText(from), email));
        return;
    }
    it->lastSeenMs = Now();
    HVND_LOG(2, QStringLiteral("s %1 %2: alive").arg(EndpointText(from), email));
    Reply(from, 's',
          config_.version.toUtf8() + ';' + QByteArray::number(config_.keepAliveMs) + ";0;" +
              config_.prompt.toUtf8());
    // A telephone whose presence list never arrived resends it only once it has heard an "m"
    // beginning with '0'.
    if (it->lastListMs < 0 && !it->askedForList) {
        it->askedForList = true;
        Reply(from, 'm', "0");
    }
}

void DirectoryService::OnLookup(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    const QByteArray raw = Field(f, 0);
    if (!TextField(raw, kMaxEmailBytes, false, &email)) {
        HVND_LOG(2, QStringLiteral("t %1: bad e-mail, not a user").arg(EndpointText(from)));
        Reply(from, 'e', raw.left(kMaxEmailBytes) + ";3");
        return;
    }
    auto it = online_.constFind(email);
    PresenceRecord remote;
    if (it == online_.cend() && store_.IsShared() &&
        store_.FindPresence(email, Now(), &remote) == StoreStatus::Ok &&
        remote.node != config_.node) {
        HVND_LOG(2, QStringLiteral("t %1 %2: online at %3 (node %4)")
                        .arg(EndpointText(from), email, QHostAddress(remote.address).toString(),
                             remote.node));
        Reply(from, 'g',
              email.toUtf8() + ';' + remote.name.toUtf8() + ';' +
                  QHostAddress(remote.address).toString().toLatin1() + ';' +
                  QByteArray::number(kCallPort) + ";1;0");
        return;
    }
    if (it != online_.cend()) {
        HVND_LOG(2, QStringLiteral("t %1 %2: online at %3")
                        .arg(EndpointText(from), email, EndpointText(it->source)));
        ice_->NoteLookup(from, email);
        const QByteArray ice = ice_->LookupFlag(email);  // only for telephones that take ICE
        Reply(from, 'g', PresenceFields(email, true) + (ice.isEmpty() ? QByteArray() : ';' + ice));
        return;
    }
    const StoreStatus st = store_.FindAccount(email, nullptr);
    if (st == StoreStatus::NotFound) {
        HVND_LOG(2, QStringLiteral("t %1 %2: not a user").arg(EndpointText(from), email));
        Reply(from, 'e', email.toUtf8() + ";3");
    } else if (st == StoreStatus::Ok) {
        HVND_LOG(2, QStringLiteral("t %1 %2: not online").arg(EndpointText(from), email));
        Reply(from, 'e', email.toUtf8() + ";1");
    } else {
        Log(1,
            QStringLiteral("t %1 %2: store failed, not answered").arg(EndpointText(from), email));
    }
}

QByteArray DirectoryService::PresenceFields(const QString& subject, bool online) const {
    const auto it = online_.constFind(subject);
    const QByteArray name = it == online_.cend() ? QByteArray() : it->name.toUtf8();
    const QByteArray address = online && it != online_.cend()
                                   ? QHostAddress(it->source.address).toString().toLatin1()
                                   : QByteArray("0.0.0.0");
    return subject.toUtf8() + ';' + name + ';' + address + ';' + QByteArray::number(kCallPort) +
           (online ? ";1;0" : ";1;2");
}

// ---- presence -----------------------------------------------------------------------------------

void DirectoryService::Notify(Registration& watcher, const QString& subject, bool online) {
    Pending p;
    p.token = nextToken_++;
    p.online = online;
    p.datagram = 'n' + (PresenceFields(subject, online) + ';' + QByteArray::number(p.token));
    dirwire::Scramble(p.datagram, config_.key);
    p.nextSendMs = Now() + config_.resendMs;
    // A newer state of the same person replaces the unacknowledged older one.
    watcher.pending.insert(subject, p);
    withPending_.insert(watcher.email);
    sink_.SendDatagram(watcher.source, p.datagram);
}

void DirectoryService::Watch(Registration& watcher, const QString& subject, const qint64) {
    if (watcher.watching.contains(subject)) return;
    watcher.watching.insert(subject);
    watchers_[subject].insert(watcher.email);
}

void DirectoryService::Unwatch(Registration& watcher, const QString& subject) {
    auto w = watchers_.find(subject);
    if (w != watchers_.end()) {
        w->remove(watcher.email);
        if (w->isEmpty()) watchers_.erase(w);
    }
    watcher.pending.remove(subject);
}

void DirectoryService::OnPresenceList(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email)) {
        HVND_LOG(2, QStringLiteral("u %1: bad e-mail, dropped").arg(EndpointText(from)));
        return;
    }
    auto it = online_.find(email);
    if (it == online_.end() || it->source != from) {
        HVND_LOG(2, QStringLiteral("u %1 %2: not registered from there, dropped")
                        .arg(EndpointText(from), email));
        return;
    }
    Registration& r = *it;
    const qint64 now = Now();
    if (r.lastListMs < 0 || now - r.lastListMs >= kListContinuationMs) {
        for (const QString& s : std::as_const(r.watching)) Unwatch(r, s);
        r.watching.clear();
    }
    r.lastListMs = now;
    Reply(from, 'u', email.toUtf8());
    int added = 0;
    QStringList online;
    for (int i = 1; i < f.size(); ++i) {
        QString subject;
        if (!TextField(f[i], kMaxEmailBytes, false, &subject)) continue;
        if (r.watching.size() >= config_.maxWatched) break;
        if (r.watching.contains(subject)) continue;
        Watch(r, subject, now);
        ++added;
        if (online_.contains(subject)) online.append(subject);
    }
    for (const QString& s : online) Notify(r, s, true);
    if (store_.IsShared()) {
        for (const QString& s : std::as_const(r.watching)) {
            PresenceRecord rec;
            if (online_.contains(s) || r.pending.contains(s)) continue;
            if (store_.FindPresence(s, now, &rec) == StoreStatus::Ok && rec.node != config_.node)
                OnRemotePresence(PresenceChange{s, true, rec});
        }
    }
    if (withPending_.contains(r.email) && r.pending.isEmpty()) withPending_.remove(r.email);
    HVND_LOG(2, QStringLiteral("u %1 %2: %3 listed, %4 online")
                    .arg(EndpointText(from), email)
                    .arg(added)
                    .arg(online.size()));
}

void DirectoryService::OnPresenceAck(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email)) {
        HVND_LOG(2, QStringLiteral("v %1: bad e-mail, dropped").arg(EndpointText(from)));
        return;
    }
    auto it = online_.find(email);
    if (it == online_.end() || it->source != from) {
        HVND_LOG(2, QStringLiteral("v %1 %2: not registered from there, dropped")
                        .arg(EndpointText(from), email));
        return;
    }
    const QByteArray token = Field(f, 1);
    bool found = false;
    for (auto p = it->pending.begin(); p != it->pending.end(); ++p) {
        if (QByteArray::number(p->token) == token) {
            it->pending.erase(p);
            found = true;
            break;
        }
    }
    HVND_LOG(2,
             QStringLiteral("v %1 %2: %3")
                 .arg(EndpointText(from), email,
                      found ? QStringLiteral("acknowledged") : QStringLiteral("no such notice")));
    if (it->pending.isEmpty()) withPending_.remove(email);
}

void DirectoryService::RewritePresence() {
    for (const Registration& r : std::as_const(online_)) {
        upserts_.insert(r.email, PresenceRecord{r.email, r.name, r.source.address, r.source.port,
                                                config_.node, Now() + 4LL * config_.keepAliveMs});
        removals_.remove(r.email);
    }
    FlushPresence();
}

void DirectoryService::OnRemotePresence(const PresenceChange& change) {
    auto held = online_.find(change.email);
    if (held != online_.end()) {
        if (!change.online) {
            // A stale row of an earlier node went away while the person is registered here:
            // still online; the row of this node is written again.
            upserts_.insert(
                change.email,
                PresenceRecord{held->email, held->name, held->source.address, held->source.port,
                               config_.node, Now() + 4LL * config_.keepAliveMs});
            return;
        }
        if (change.record.node == config_.node) return;
        // The telephone registered at another node (this one stopped answering it, or it
        // rotated): that node holds it now. Forget it here without an offline notice; the
        // watchers held here hear its new address below.
        Log(2, QStringLiteral("%1 %2: now at node %3")
                   .arg(EndpointText(held->source), change.email, change.record.node));
        for (const QString& subject : std::as_const(held->watching)) {
            auto w = watchers_.find(subject);
            if (w != watchers_.end()) {
                w->remove(change.email);
                if (w->isEmpty()) watchers_.erase(w);
            }
        }
        withPending_.remove(change.email);
        upserts_.remove(change.email);
        removals_.remove(change.email);
        online_.erase(held);
    }
    // Another node's registration came or went: tell the watchers held here.
    const QSet<QString> watchers = watchers_.value(change.email);
    for (const QString& w : watchers) {
        auto it = online_.find(w);
        if (it == online_.end()) continue;
        Pending p;
        p.token = nextToken_++;
        p.online = change.online;
        const QByteArray fields =
            change.email.toUtf8() + ';' + change.record.name.toUtf8() + ';' +
            (change.online ? QHostAddress(change.record.address).toString().toLatin1()
                           : QByteArray("0.0.0.0")) +
            ';' + QByteArray::number(kCallPort) + (change.online ? ";1;0" : ";1;2");
        p.datagram = 'n' + (fields + ';' + QByteArray::number(p.token));
        dirwire::Scramble(p.datagram, config_.key);
        p.nextSendMs = Now() + config_.resendMs;
        it->pending.insert(change.email, p);
        withPending_.insert(w);
        sink_.SendDatagram(it->source, p.datagram);
    }
}

// ---- change of personal information, goodbye ------------------------------------------------

void DirectoryService::ChangeResult(const Endpoint& from, const QString& email, char code,
                                    const char* why) {
    Log(2,
        QStringLiteral("w %1 %2: result %3 (%4)")
            .arg(EndpointText(from), email, QString(QLatin1Char(code)), QString::fromLatin1(why)));
    Reply(from, 'w', QByteArray(1, code));
}

void DirectoryService::OnChange(const Endpoint& from, const QList<QByteArray>& f) {
    // email;name;password;newEmail;newName;newPassword;L;text
    QString email, newEmail, newName, text;
    const QByteArray password = Field(f, 2), newPassword = Field(f, 5);
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email) || password.isEmpty() ||
        password.size() > kMaxPasswordBytes)
        return ChangeResult(from, email, '4', "bad e-mail or password");
    if (!TextField(Field(f, 3), kMaxEmailBytes, false, &newEmail) ||
        !TextField(Field(f, 4), kMaxNameBytes, false, &newName) || newPassword.isEmpty() ||
        newPassword.size() > kMaxPasswordBytes ||
        !TextField(Rest(f, 7), kMaxPublicTextBytes, true, &text))
        return ChangeResult(from, email, '5', "new values not acceptable");
    const bool listPublic = Field(f, 6) == "1";
    if (!listPublic) text.clear();
    const bool emailChange = newEmail != email;
    const bool passwordChange = newPassword != password;
    if (emailChange && passwordChange)
        return ChangeResult(from, email, '4', "e-mail and password at once");

    Account account;
    StoreStatus st = store_.FindAccount(email, &account);
    // A change whose answer was lost comes again with the old identity: when the account
    // already carries the new one, the change is answered as it was the first time.
    QString target = email;
    if (st == StoreStatus::NotFound && emailChange) {
        st = store_.FindAccount(newEmail, &account);
        target = newEmail;
    }
    if (st == StoreStatus::NotFound) return ChangeResult(from, email, '4', "no such account");
    if (st == StoreStatus::Unreachable) return ChangeResult(from, email, '6', "store unreachable");
    if (st != StoreStatus::Ok) return ChangeResult(from, email, '3', "store failed");

    const QByteArray known = account.passwordHash;
    const HashCost cost = config_.hashCost;
    auto work = [password, newPassword, passwordChange, known, cost] {
        HashResult r;
        r.ok = VerifyPassword(password, known);
        // The password was changed already by this very request, whose answer was lost.
        if (!r.ok && passwordChange) r.okNew = VerifyPassword(newPassword, known);
        if (r.ok && passwordChange) {
            r.newHash = HashPassword(newPassword, cost);
            r.ok = !r.newHash.isEmpty();
        }
        return r;
    };
    auto done = [this, from, email, target, newEmail, newName, listPublic, text, emailChange,
                 passwordChange, known](HashResult r) {
        if (!r.ok && !r.okNew) return ChangeResult(from, email, '4', "wrong password");
        Account a;
        StoreStatus st = store_.FindAccount(target, &a);
        if (st == StoreStatus::Ok && a.passwordHash != known) st = StoreStatus::Error;
        if (st == StoreStatus::Unreachable)
            return ChangeResult(from, email, '6', "store unreachable");
        if (st != StoreStatus::Ok) return ChangeResult(from, email, '3', "store failed");
        a.email = newEmail;
        a.name = newName;
        a.listPublic = listPublic;
        a.publicText = text;
        if (!r.newHash.isEmpty()) a.passwordHash = r.newHash;
        a.updatedMs = Now();
        st = store_.UpdateAccount(target, a);
        if (st == StoreStatus::Conflict) return ChangeResult(from, email, '7', "e-mail in use");
        if (st == StoreStatus::Unreachable)
            return ChangeResult(from, email, '6', "store unreachable");
        if (st != StoreStatus::Ok) return ChangeResult(from, email, '3', "store failed");
        // The registration follows the account.
        auto it = online_.find(email);
        if (it != online_.end()) {
            if (emailChange) {
                const Endpoint source = it->source;
                const QSet<QString> watching = it->watching;
                GoOffline(email, "e-mail changed");
                GoOnline(source, a);
                Registration& moved = online_[newEmail];
                for (const QString& s : watching) Watch(moved, s, 0);
                moved.lastListMs = 0;
            } else {
                it->name = newName;
                upserts_.insert(email, PresenceRecord{email, newName, it->source.address,
                                                      it->source.port, config_.node,
                                                      it->leaseSetMs + 4LL * config_.keepAliveMs});
            }
        }
        const char code = emailChange ? '1' : (passwordChange || r.okNew) ? '2' : '0';
        ChangeResult(from, email, code, r.okNew ? "repeated change" : "changed");
    };
    if (!RunHash(std::move(work), std::move(done)))
        HVND_LOG(1, QStringLiteral("w %1 %2: too many password checks waiting, not answered")
                        .arg(EndpointText(from), email));
}

void DirectoryService::OnGoodbye(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    if (!TextField(Field(f, 0), kMaxEmailBytes, false, &email)) {
        HVND_LOG(2, QStringLiteral("x %1: bad e-mail, dropped").arg(EndpointText(from)));
        return;
    }
    const QByteArray password = Field(f, 1);
    auto it = online_.find(email);
    if (it == online_.end() || it->source != from || password.isEmpty() ||
        password.size() > kMaxPasswordBytes) {
        HVND_LOG(2, QStringLiteral("x %1 %2: not registered from there, dropped")
                        .arg(EndpointText(from), email));
        return;
    }
    Account account;
    if (store_.FindAccount(email, &account) != StoreStatus::Ok) return;
    const quint64 generation = it->generation;
    const QByteArray known = account.passwordHash;
    auto work = [password, known] {
        HashResult r;
        r.ok = VerifyPassword(password, known);
        return r;
    };
    auto done = [this, from, email, generation](HashResult r) {
        auto it = online_.find(email);
        if (it == online_.end() || it->generation != generation) return;
        if (!r.ok) {
            Log(2,
                QStringLiteral("x %1 %2: wrong password, dropped").arg(EndpointText(from), email));
            return;
        }
        GoOffline(email, "goodbye");
    };
    RunHash(std::move(work), std::move(done));
}

// ---- tick ------------------------------------------------------------------------------------

void DirectoryService::OnTick() {
    const qint64 now = Now();
    if (now - lastIceSweepMs_ > 10000) {
        lastIceSweepMs_ = now;
        ice_->Sweep();
    }
    const qint64 ka = config_.keepAliveMs;
    while (!checks_.empty() && checks_.top().dueMs <= now) {
        Check c = checks_.top();
        checks_.pop();
        auto it = online_.find(c.email);
        if (it == online_.end() || it->generation != c.generation) continue;
        if (now - it->lastSeenMs > 3 * ka) {
            GoOffline(c.email, "three keep-alives missed");
            continue;
        }
        if (now - it->leaseSetMs >= 2 * ka) {
            it->leaseSetMs = now;
            renewals_.append(c.email);
        }
        checks_.push({std::min(it->lastSeenMs + 3 * ka + 1, it->leaseSetMs + 2 * ka), c.generation,
                      c.email});
    }
    for (auto w = withPending_.begin(); w != withPending_.end();) {
        auto it = online_.find(*w);
        if (it == online_.end() || it->pending.isEmpty()) {
            w = withPending_.erase(w);
            continue;
        }
        for (Pending& p : it->pending) {
            if (p.nextSendMs > now) continue;
            p.nextSendMs = now + config_.resendMs;
            sink_.SendDatagram(it->source, p.datagram);
        }
        ++w;
    }
    FlushPresence();
    if (now - lastSweepMs_ >= ka) {
        lastSweepMs_ = now;
        QStringList gone;
        store_.RemoveExpiredPresence(now, &gone);
        if (store_.IsShared())
            for (const QString& e : gone)
                if (!online_.contains(e)) OnRemotePresence(PresenceChange{e, false, {}});
    }
}

void DirectoryService::FlushPresence() {
    if (!removals_.isEmpty()) {
        const QStringList emails(removals_.cbegin(), removals_.cend());
        if (store_.RemovePresence(config_.node, emails) == StoreStatus::Ok) removals_.clear();
    }
    if (!upserts_.isEmpty()) {
        const QList<PresenceRecord> records = upserts_.values();
        if (store_.UpsertPresence(records) == StoreStatus::Ok) upserts_.clear();
    }
    if (!renewals_.isEmpty()) {
        if (store_.RenewLeases(config_.node, renewals_, Now() + 4LL * config_.keepAliveMs) ==
            StoreStatus::Ok)
            renewals_.clear();
    }
}

}  // namespace hvn::server
