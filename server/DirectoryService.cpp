/*
 * Answers the telephones' datagrams: each is unscrambled, split into fields and handed to the
 * handler of its command letter, and the answers leave through Reply, which seals, limits and
 * scrambles them. Handlers that need an account ask the store and then RunHash, so they finish in
 * later callbacks. Who is online here is kept in online_; watchers_ and the watching set of a
 * registration are two sides of one index and must change together. Changes of presence collect in
 * upserts_, removals_ and renewals_, which FlushPresence writes in batches at each tick.
 */
#include "server/DirectoryService.h"

#include "directory/DirWire.h"
#include "secure/SecureWire.h"
#include "server/IceSignalling.h"
#include "server/Utf8.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QStringDecoder>

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>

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
    // The cast matters where char is signed: a byte of a UTF-8 letter such as 0xC3 would otherwise
    // be negative, count as below 0x20 and be refused.
    for (char c : raw)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return DecodeUtf8(raw, out);
}

QByteArray Field(const QList<QByteArray>& f, int i) {
    // A field that was not sent reads as empty, so handlers may ask for fields a short datagram
    // lacks. Whether empty is acceptable is for the caller to decide.
    return i < f.size() ? f[i] : QByteArray();
}

// Fields from `i` on, joined again: the self-description is the last field and may hold ';'.
QByteArray Rest(const QList<QByteArray>& f, int i) {
    QByteArray out;
    // A text "a;b" sent as the last field arrives as two entries, and joining them puts the ';'
    // back. An i past the end gives an empty text.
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
      guard_(config_.guard),
      logger_(std::move(logger)),
      login_(config_.login),
      proven_(config_.provenLifetimeMs, config_.provenLifetimeMs > 0 ? (1 << 20) : 0,
              config_.provenKey) {
    if (sodium_init() < 0) qFatal("libsodium cannot start");
    if (config_.hashThreads > 0) pool_.setMaxThreadCount(config_.hashThreads);
    // The listener and the callbacks given to ice_ below hold a plain this. The destructor takes
    // the listener out again, and ice_ belongs to this object.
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

// A worker uses this to post its result, so the pool must be idle before the members are
// destroyed.
DirectoryService::~DirectoryService() {
    // Results still queued for this object are discarded with it.
    pool_.waitForDone();
    store_.SetPresenceListener({});
}

// Milliseconds since the epoch. A clock in the configuration takes the place of the system's, and
// the leases, resends and limits here follow it. The sealed login counts in seconds and gets this
// value divided by 1000.
qint64 DirectoryService::Now() const {
    return config_.clock ? config_.clock() : QDateTime::currentMSecsSinceEpoch();
}

void DirectoryService::Log(int level, const QString& line) const {
    if (logger_) logger_(level, line);
}

// Remembers a password that has just passed the full check, so that WasProven can spare the next
// one. With a configured key and a shared store a tag is also queued for the other nodes. A second
// proof before the next flush replaces the queued one, since the map holds one entry per e-mail.
void DirectoryService::Proven(const QString& email, const QByteArray& hash,
                              const QByteArray& password, qint64 now) {
    if (config_.provenLifetimeMs <= 0) return;
    proven_.Remember(email, hash, password, now);
    if (!config_.provenKey.isEmpty() && store_.IsShared())
        provenWrites_.insert(email, ProvenLogin{email, proven_.Tag(email, hash, password), now});
}

// Asks this node's memory first, then the tag stored with the account by another node. Both are
// matched against the account's present password hash, not one remembered earlier. False means
// only that the full check is needed, not that the password is wrong.
bool DirectoryService::WasProven(const Account& account, const QByteArray& password, qint64 now) {
    if (config_.provenLifetimeMs <= 0) return false;
    if (proven_.Matches(account.email, account.passwordHash, password, now)) return true;
    if (config_.provenKey.isEmpty() || account.provenTag.isEmpty() ||
        !proven_.MatchesTag(account.email, account.passwordHash, password, account.provenTag,
                            account.provenMs, now))
        return false;
    // Proven at another node: remembered here for the next time (keeping its age).
    proven_.Remember(account.email, account.passwordHash, password, account.provenMs);
    return true;
}

// Reads an account and keeps the store's timing figures. The guarded pointer protects those
// figures alone: done is called even when the service is gone, so callers in this file wrap theirs
// in Later.
void DirectoryService::FindAccountThen(const QString& email, IDirectoryStore::AccountDone done) {
    QElapsedTimer t;
    t.start();
    // Timed from the call to the answer (the store's own time, a queue included).
    store_.FindAccountAsync(email, [self = QPointer<DirectoryService>(this), t,
                                    done = std::move(done)](StoreStatus st, const Account& a) {
        if (self) {
            self->storeSeconds_ += t.nsecsElapsed() / 1e9;
            ++self->storeCalls_;
            // NotFound is an ordinary answer and is not counted as a failure.
            if (st == StoreStatus::Error || st == StoreStatus::Unreachable) ++self->storeFailures_;
        }
        done(st, a);
    });
}

// How long a presence row stays valid without renewal. OnTick renews after two keep-alives and
// gives a silent telephone up after three, so the lease must outlast both. With a keep-alive of 60
// s and a margin of 30 s it is 270 s, which leaves 150 s to get a renewal through.
qint64 DirectoryService::LeaseMs() const {
    return 4LL * config_.keepAliveMs + config_.leaseMarginMs;
}

void DirectoryService::Start() {
    // Alone, nobody else can see the rows a previous run left. With other nodes they stay: the
    // telephones held before are still at their addresses, are found there by look-ups and
    // register here again at their next keep-alive (answered "not known" by this fresh
    // memory), before the leases run out; their watchers never see them go. Those that stopped
    // meanwhile lapse with their leases.
    if (!store_.IsShared()) store_.RemoveNodePresence(config_.node);
    // Puts the first sweep of expired rows at least one keep-alive after the start.
    lastSweepMs_ = Now();
}

void DirectoryService::Stop() {
    // What the store still has to answer, then the last batch.
    store_.Drain();
    // FlushPresence does nothing while an earlier batch is unanswered, hence the drain before it.
    // The drain after it is for the batch sent here.
    FlushPresence();
    store_.Drain();
    // With other nodes, the rows stay until their lease runs out: the telephones are still at
    // their addresses and register at another node meanwhile, so their watchers never see them
    // go. Alone, the node takes them out.
    if (!store_.IsShared()) store_.RemoveNodePresence(config_.node);
}

// Runs until no check is waiting or running. A finished worker only posts its result;
// sendPostedEvents then runs that result on this thread, which lowers the count and may start the
// next job. One round is therefore not enough when more jobs wait than there are threads.
void DirectoryService::WaitForHashes() {
    while (pendingHashes_ > 0) {
        pool_.waitForDone();
        QCoreApplication::sendPostedEvents(this);
    }
}

// Gives a default Endpoint for someone not registered at this node; a person held by another node
// counts as absent here.
Endpoint DirectoryService::SourceOf(const QString& email) const {
    const auto it = online_.constFind(email);
    return it == online_.cend() ? Endpoint{} : it->source;
}

int DirectoryService::PendingNotifications(const QString& watcher) const {
    const auto it = online_.constFind(watcher);
    return it == online_.cend() ? 0 : static_cast<int>(it->pending.size());
}

// Runs a password check in its class's turn and hands the result to done. True means that done has
// run or is queued; false means that the check was dropped and done will not be called. A queued
// check may still be dropped later in favour of a higher class, also without a call, so done must
// not be relied on to release anything.
bool DirectoryService::RunHash(LoginClass c, std::function<HashResult()> work,
                               std::function<void(HashResult)> done) {
    // The answer of a sealed request is sealed with its reply key, whenever it comes.
    if (!answerKey_.isEmpty())
        done = [this, key = answerKey_, inner = std::move(done)](HashResult r) {
            // The key is put in place just for this callback and the former value restored after
            // it. Otherwise the answer to one telephone could be sealed with the key of another,
            // whose request is being handled at that time.
            const QByteArray outer = std::exchange(answerKey_, key);
            inner(std::move(r));
            answerKey_ = outer;
        };
    // Without threads the check runs here and done is called before RunHash returns.
    if (config_.hashThreads <= 0) {
        done(work());
        return true;
    }
    // The class number is also the queue's index, and a lower number is served first.
    const int k = static_cast<int>(c);
    const int classLimit = c == LoginClass::New       ? config_.maxPendingNew
                           : c == LoginClass::Suspect ? config_.maxPendingSuspect
                                                      : config_.maxPendingHashes;
    // Counts the waiting checks of this class alone; those already running have left the queue.
    if (static_cast<int>(hashQueues_[k].size()) >= classLimit) {
        ++hashesDropped_;
        return false;
    }
    // pendingHashes_ covers waiting and running checks of all classes together, so a class below
    // its own limit can still meet a full house.
    if (pendingHashes_ >= config_.maxPendingHashes) {
        // Full: the newest waiting check of a lower class makes room (its client repeats it).
        int lower = kLoginClasses - 1;
        while (lower > k && hashQueues_[lower].empty()) --lower;
        // The search stops at k when no lower class has anything waiting, and then the new check
        // is the one dropped. For k = 0 with work waiting in queue 1 only, lower ends at 1 and the
        // newest job there is removed.
        if (lower <= k) {
            ++hashesDropped_;
            return false;
        }
        hashQueues_[lower].pop_back();
        --pendingHashes_;
        ++hashesDropped_;
    }
    ++pendingHashes_;
    hashQueues_[k].push_back(HashJob{std::move(work), std::move(done)});
    DispatchHashes();
    return true;
}

// Starts waiting checks while threads are free, always from the first queue that is not empty.
// Only as many jobs as can run are given to the pool; the others stay in the queues, where a more
// important check can still pass them or push them out.
void DirectoryService::DispatchHashes() {
    while (runningHashes_ < config_.hashThreads) {
        int k = 0;
        while (k < kLoginClasses && hashQueues_[k].empty()) ++k;
        if (k == kLoginClasses) return;
        HashJob job = std::move(hashQueues_[k].front());
        hashQueues_[k].pop_front();
        ++runningHashes_;
        // The worker runs work alone and touches no member. Its result is posted to this object's
        // thread, so the counters and queues need no lock.
        pool_.start([this, work = std::move(job.work), done = std::move(job.done)]() mutable {
            HashResult r = work();
            QMetaObject::invokeMethod(
                this,
                [this, r = std::move(r), done = std::move(done)] {
                    // Both counts are lowered before done runs, so a check that done itself asks
                    // for finds the place free. The dispatch after it fills whatever is left.
                    --runningHashes_;
                    --pendingHashes_;
                    done(r);
                    DispatchHashes();
                },
                Qt::QueuedConnection);
        });
    }
}

// Sends command and payload as one datagram. The order matters: sealing comes first because it
// makes the datagram longer, the limit is then asked about the size really sent, and scrambling
// comes last because sealed bytes are scrambled too. An answer that cannot be sealed or is held
// back is dropped without a retry; the telephone has to ask again.
void DirectoryService::Reply(const Endpoint& to, char command, const QByteArray& payload) {
    QByteArray d;
    d.reserve(payload.size() + 1);
    d += command;
    d += payload;
    // A longer answer is cut at the end, which is where the free text such as the prompt stands.
    if (d.size() > dirwire::kMaxDatagram) d.truncate(dirwire::kMaxDatagram);
    if (!SealAnswer(command, &d)) return;
    if (!guard_.MayReply(to.address, static_cast<int>(d.size()), Now())) {
        HVND_LOG(2, QStringLiteral("%1: reply '%2' of %3 bytes held back (more than the address "
                                   "sent us)")
                        .arg(EndpointText(to), QString(QLatin1Char(command)))
                        .arg(d.size()));
        return;
    }
    dirwire::Scramble(d, config_.key);
    sink_.SendDatagram(to, d);
}

void DirectoryService::OnDatagram(const Endpoint& from, const QByteArray& datagram) {
    // Counted before anything is checked, so that a datagram dropped below still adds to what the
    // address has sent. Reply compares its answers with that amount.
    guard_.Heard(from.address, static_cast<int>(datagram.size()), Now());
    // An empty datagram has no command byte to read below.
    if (datagram.isEmpty() || datagram.size() > dirwire::kMaxDatagram) {
        ++oversized_;
        HVND_LOG(2, QStringLiteral("%1: datagram of %2 bytes dropped")
                        .arg(EndpointText(from))
                        .arg(datagram.size()));
        return;
    }
    QByteArray payload = datagram;
    // The same call that scrambles an outgoing datagram undoes it here.
    dirwire::Scramble(payload, config_.key);
    const char command = payload[0];
    const qsizetype kind = QByteArrayView("rstuvwx").indexOf(command);
    // Counters 0 to 6 belong to the letters r to x in that order, so 't' is number 2. Everything
    // else shares number 7, sealed requests and key requests included.
    ++requests_[kind < 0 ? 7 : kind];
    if (command == secure::kKeyRequestCommand)
        return OnKeyRequest(from, static_cast<int>(payload.size()));
    // Handled before the split into fields: sealed bytes may contain ';' anywhere. The requests
    // inside go from OnSealed straight to their handlers and so do not meet the refusal of the old
    // login below.
    if (command == secure::kSealedCommand) return OnSealed(from, payload.mid(1));
    const QList<QByteArray> f = SplitFields(payload.mid(1));
    if (config_.refuseOldLogin && (command == 'r' || command == 'w' || command == 'x')) {
        // The password came in the clear: not looked at.
        const QString email = QString::fromUtf8(Field(f, 0).left(kMaxEmailBytes));
        if (command == 'r') return RegisterRefused(from, email, "password in the clear refused");
        if (command == 'w') return ChangeResult(from, email, '4', "password in the clear refused");
        HVND_LOG(2, QStringLiteral("x %1: password in the clear refused").arg(EndpointText(from)));
        return;
    }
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
    // Without the upgrade prompt: a refused telephone stops, and the answer to a forged or
    // junk registration stays as small as the request.
    Reply(from, 'r',
          "4;" + config_.version.toUtf8() + ';' + QByteArray::number(config_.keepAliveMs) + ';');
}

// Checks the form of a registration before the store is asked, so junk costs no account read. The
// first bad field ends it with a refusal. The password is taken as raw bytes and needs only a
// length within its limits, while the other texts must be valid UTF-8.
void DirectoryService::OnRegister(const Endpoint& from, const QList<QByteArray>& f) {
    // email;name;password;version;cookie;L;text
    const QByteArray callKey = std::exchange(sealedCallKey_, QByteArray());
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
    // A description that is not to be public is not kept at all.
    if (!listPublic) text.clear();

    // The account is read on the store's own time; the rest follows its answer.
    Register reg{from, email, name, cookie, text, listPublic, password, callKey};
    FindAccountThen(email, Later([this, reg](StoreStatus st, const Account& account) {
                        RegisterWithAccount(reg, st, account);
                    }));
}

// Decides what a registration needs once the account is known: a new hash for an unknown e-mail, a
// check of the password for a known one, or neither when the password was proven recently. An
// unknown e-mail is no error here, since registering is how an account is made. The lambda done
// carries on after either kind of hashing.
void DirectoryService::RegisterWithAccount(const Register& reg, StoreStatus st,
                                           const Account& account) {
    const Endpoint from = reg.from;
    const QString& email = reg.email;
    // A store failure says nothing about the password, so it is not answered as a refusal, which
    // would make the telephone stop.
    if (st != StoreStatus::Ok && st != StoreStatus::NotFound) {
        Log(1, QStringLiteral("r %1 %2: store failed (%3), not answered")
                   .arg(EndpointText(from), email, store_.LastError()));
        return;
    }
    const bool create = st == StoreStatus::NotFound;
    const QByteArray known = account.passwordHash;
    const QByteArray password = reg.password;
    const HashCost cost = config_.hashCost;
    // Runs on a pool thread, so it captures copies of what it needs and not this.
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
    auto done = [this, reg, create, known, account](HashResult r) {
        const Endpoint from = reg.from;
        const QString& email = reg.email;
        // Only a new account can fail this way: an empty hash means that none could be made.
        // Nothing is counted against the address.
        if (!r.ok && create) {
            HVND_LOG(1, QStringLiteral("r %1 %2: hashing failed (out of memory)")
                            .arg(EndpointText(from), email));
            return;
        }
        const qint64 now = Now();
        if (!r.ok) {
            // Only a password that was really checked and found wrong is counted against address
            // and e-mail.
            login_.Failed(from.address, email, now);
            return RegisterRefused(from, email, "wrong password");
        }
        login_.Succeeded(from.address, email, now);
        if (create) {
            const Account a{email, reg.name, r.newHash, reg.listPublic, reg.text, reg.cookie, now,
                            now,   {},       0};
            store_.CreateAccountAsync(
                a, Later([this, reg, a, now](StoreStatus st) {
                    if (st == StoreStatus::Ok) {
                        Proven(reg.email, a.passwordHash, reg.password, now);
                        return RegisterStored(reg, StoreStatus::Ok, a, true, false);
                    }
                    // Failures other than a conflict go on to RegisterStored, which logs them and
                    // leaves the registration unanswered.
                    if (st != StoreStatus::Conflict) return RegisterStored(reg, st, a, true, false);
                    // Another registration created the account meanwhile: with the same password
                    // (proven by that registration) this one is registered too, else refused.
                    FindAccountThen(
                        reg.email, Later([this, reg](StoreStatus st, const Account& winner) {
                            // The password was hashed for this request but not compared with the
                            // winner's, so the proven logins decide. With those switched off
                            // WasProven is false, and the later registration is refused.
                            if (st == StoreStatus::Ok && WasProven(winner, reg.password, Now()))
                                return RegisterStored(reg, StoreStatus::Ok, winner, true, false);
                            RegisterRefused(reg.from, reg.email,
                                            "e-mail taken by a registration at the "
                                            "same moment");
                        }));
                }));
            return;
        }
        // A cached proof is not remembered again. Its age thus runs from the last full check, and
        // a telephone that keeps registering cannot extend it without end.
        if (!r.cached) Proven(email, known, reg.password, now);
        // The account may have changed while the password was checked on another thread;
        // a proven password was accepted at once, on the account just read.
        auto withAccount = [this, reg, known, cached = r.cached](StoreStatus st, Account a) {
            // The hash read now differs from the one checked, so the password was changed
            // meanwhile. The registration goes unanswered, and its repetition is checked against
            // the new hash.
            if (st == StoreStatus::Ok && a.passwordHash != known) st = StoreStatus::Conflict;
            // The account is written only when the telephone brought different details, so a plain
            // repeated login costs no write.
            if (st == StoreStatus::Ok && (a.name != reg.name || a.listPublic != reg.listPublic ||
                                          a.publicText != reg.text || a.cookie != reg.cookie)) {
                a.name = reg.name;
                a.listPublic = reg.listPublic;
                a.publicText = reg.text;
                a.cookie = reg.cookie;
                a.updatedMs = Now();
                store_.UpdateAccountAsync(reg.email, a,
                                          Later([this, reg, a, cached](StoreStatus st) {
                                              RegisterStored(reg, st, a, false, cached);
                                          }));
                return;
            }
            RegisterStored(reg, st, a, false, cached);
        };
        // Nothing has run in between in this case, so the account just read is still good. After a
        // real check it is read again.
        if (r.cached) return withAccount(StoreStatus::Ok, account);
        FindAccountThen(
            email, Later([withAccount](StoreStatus st, const Account& a) { withAccount(st, a); }));
    };
    const qint64 now = Now();
    // Asked before Admit, so a telephone with a recent proof is neither limited nor queued and
    // gets through even when the checks are overloaded.
    if (!create && WasProven(account, password, now)) {
        // The password this telephone proved a moment ago: no Argon2id again.
        ++provenHits_;
        HashResult r;
        r.ok = true;
        r.cached = true;
        return done(r);
    }
    const char* why = "";
    // No class means that the attempt is not let in at all. It is logged but not answered, and no
    // hash is computed.
    const std::optional<LoginClass> c = login_.Admit(from.address, email, create, now, &why);
    if (!c) {
        HVND_LOG(2, QStringLiteral("r %1 %2: %3, not answered")
                        .arg(EndpointText(from), email, QString::fromLatin1(why)));
        return;
    }
    if (!RunHash(*c, std::move(work), std::move(done)))
        HVND_LOG(2, QStringLiteral("r %1 %2: too many password checks waiting, not answered")
                        .arg(EndpointText(from), email));
}

// The last step of every registration that passed its password. Only with the account safely
// stored does the telephone come online; the answer begins with 0 for a new account and 1 for an
// existing one.
void DirectoryService::RegisterStored(const Register& reg, StoreStatus st, const Account& a,
                                      bool created, bool cached) {
    if (st != StoreStatus::Ok) {
        // Not answered: the telephone repeats the registration in 10 s.
        HVND_LOG(1, QStringLiteral("r %1 %2: store failed (%3), not answered")
                        .arg(EndpointText(reg.from), reg.email, store_.LastError()));
        return;
    }
    GoOnline(reg.from, a, reg.callKey);
    HVND_LOG(2, QStringLiteral("r %1 %2: %3")
                    .arg(EndpointText(reg.from), reg.email,
                         created  ? QStringLiteral("account created, online")
                         : cached ? QStringLiteral("online (password proven before)")
                                  : QStringLiteral("online")));
    Reply(reg.from, 'r',
          QByteArray(created ? "0;" : "1;") + config_.version.toUtf8() + ';' +
              QByteArray::number(config_.keepAliveMs) + ';' + config_.prompt.toUtf8());
}

// Enters a telephone in online_, or renews its entry, and queues its presence row. An existing
// entry keeps its watched people and unacknowledged notices, while its address, times and call key
// are replaced. Used for registrations and for an account that changed its e-mail.
void DirectoryService::GoOnline(const Endpoint& from, const Account& account,
                                const QByteArray& callKey) {
    const qint64 now = Now();
    // Must be read before the next line, which creates the entry when it is missing.
    const bool wasOnline = online_.contains(account.email);
    Registration& r = online_[account.email];
    r.email = account.email;
    r.name = account.name;
    // The watched people are counted by address, so the count moves along. It needs the old
    // address and must come before source is overwritten.
    if (wasOnline && r.source.address != from.address)
        MoveWatchCount(r.source.address, from.address, static_cast<int>(r.watching.size()));
    r.source = from;
    r.lastSeenMs = now;
    r.leaseSetMs = now;
    // A new number for each registration makes checks and goodbyes that belong to an earlier one
    // recognisable as outdated.
    r.generation = nextGeneration_++;
    // Back to "no list received": the next presence list replaces the old one, and OnKeepAlive may
    // ask for it once.
    r.lastListMs = -1;
    r.askedForList = false;
    r.callKey = callKey;
    // The first check is due when the lease wants renewing, after two keep-alives. Checks left
    // from an earlier generation are skipped by OnTick.
    checks_.push({now + 2LL * config_.keepAliveMs, r.generation, r.email});
    upserts_.insert(r.email, PresenceRecord{r.email, r.name, from.address, from.port, config_.node,
                                            now + LeaseMs(), callKey});
    // One e-mail must not wait in both queues, or the batch would remove and write the same row.
    // The later event wins here, as it does in GoOffline.
    removals_.remove(r.email);
    // Watchers are told of the change from offline to online, not of a repeated registration.
    if (wasOnline) return;
    const QList<QString> watchers = watchers_.value(account.email);
    for (const QString& w : watchers) {
        auto it = online_.find(w);
        if (it != online_.end()) Notify(*it, account.email, true);
    }
}

// Takes a telephone out of online_, queues the removal of its row and tells its watchers. The
// watchers stay listed in watchers_, so they also hear when the person returns. Does nothing for
// someone not registered here.
void DirectoryService::GoOffline(const QString& email, const char* why) {
    auto it = online_.find(email);
    if (it == online_.end()) return;
    HVND_LOG(2, QStringLiteral("%1 %2: offline (%3)")
                    .arg(EndpointText(it->source), email, QString::fromLatin1(why)));
    // Needs the entry with its watched people and its address, so it comes before the erase.
    ForgetWatching(*it);
    withPending_.remove(email);
    // Copied because the entry goes next. PresenceFields would find no name after that, which is
    // why the notice below is put together by hand.
    const QString name = it->name;
    online_.erase(it);
    upserts_.remove(email);
    removals_.insert(email);
    const QList<QString> watchers = watchers_.value(email);
    for (const QString& w : watchers) {
        auto wr = online_.find(w);
        if (wr == online_.end()) continue;
        // Offline notices carry the name last known, for the log of the watcher.
        QueueNotice(*wr, email, false,
                    email.toUtf8() + ';' + name.toUtf8() + ";0.0.0.0;" +
                        QByteArray::number(kCallPort) + ";1;2");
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
    const qint64 now = Now();
    it->lastSeenMs = now;
    HVND_LOG(2, QStringLiteral("s %1 %2: alive").arg(EndpointText(from), email));
    // Notices sent as often as they may be and still not acknowledged go once more now that
    // the watcher is heard from, a few per keep-alive.
    int again = 0;
    for (Pending& p : it->pending) {
        // Takes parked notices only, and those last sent at least resendMs ago. Notices that still
        // have sends left belong to OnTick.
        if (p.nextSendMs != kParked || now - p.lastSentMs < config_.resendMs) continue;
        // The third one found ends the loop, so at most two go out. One that the guard holds back
        // counts as well.
        if (++again > 2) break;
        if (guard_.MayNotify(from.address, static_cast<int>(p.datagram.size()), now)) {
            sink_.SendDatagram(from, p.datagram);
            // Neither sends nor nextSendMs changes, so the notice stays parked until it is
            // acknowledged or replaced, or the person is no longer watched.
            p.lastSentMs = now;
        }
    }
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

// Tells where a person can be reached. The sources are tried from the cheapest on: registrations
// held here, then the rows of other nodes, then the store's memory of known accounts, and last a
// read of the account. The caller need not be registered. 'g' carries an address, 'e' a reason why
// there is none.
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
    // A registration held here comes first; the shared rows are asked only when there is none.
    if (it == online_.cend() && store_.IsShared() &&
        store_.FindPresenceNow(email, Now(), &remote) == StoreStatus::Ok) {
        HVND_LOG(2, QStringLiteral("t %1 %2: online at %3 (node %4)")
                        .arg(EndpointText(from), email, QHostAddress(remote.address).toString(),
                             remote.node));
        // Field 7 as below: the key the telephone registered with at its node.
        Reply(from, 'g',
              email.toUtf8() + ';' + remote.name.toUtf8() + ';' +
                  QHostAddress(remote.address).toString().toLatin1() + ';' +
                  QByteArray::number(kCallPort) + ";1;0" +
                  (remote.callKey.size() == 32 ? ';' + secure::KeyText(remote.callKey)
                                               : QByteArray()));
        return;
    }
    if (it != online_.cend()) {
        HVND_LOG(2, QStringLiteral("t %1 %2: online at %3")
                        .arg(EndpointText(from), email, EndpointText(it->source)));
        // Field 7, the call key of a telephone that logged in sealed (old telephones read six);
        // field 8, "ice1" when the person's telephone takes calls across routers.
        ice_->NoteLookup(from, email);
        const QByteArray ice = ice_->LookupFlag(email);
        QByteArray extra;
        if (!it->callKey.isEmpty()) extra = ';' + secure::KeyText(it->callKey);
        // An empty field 7 keeps field 8 in its place. With a key and "ice1" extra is ";KEY;ice1",
        // with the key alone ";KEY", and with "ice1" alone ";;ice1".
        if (!ice.isEmpty()) extra = (extra.isEmpty() ? QByteArray(";") : extra) + ';' + ice;
        Reply(from, 'g', PresenceFields(email, true) + extra);
        return;
    }
    // A shared store knows every account's e-mail from memory: no round trip for people
    // offline or unknown.
    const std::optional<bool> known = store_.KnowsAccount(email);
    if (known) return LookupAnswered(from, email, *known ? StoreStatus::Ok : StoreStatus::NotFound);
    FindAccountThen(email, Later([this, from, email](StoreStatus st, const Account&) {
                        LookupAnswered(from, email, st);
                    }));
}

// Answers a look-up for a person who is not online: code 3 for an unknown e-mail, code 1 for an
// account without a registration. A store failure is not answered, because either code would state
// something not known.
void DirectoryService::LookupAnswered(const Endpoint& from, const QString& email, StoreStatus st) {
    if (st == StoreStatus::NotFound) {
        HVND_LOG(2, QStringLiteral("t %1 %2: not a user").arg(EndpointText(from), email));
        Reply(from, 'e', email.toUtf8() + ";3");
    } else if (st == StoreStatus::Ok) {
        HVND_LOG(2, QStringLiteral("t %1 %2: not online").arg(EndpointText(from), email));
        Reply(from, 'e', email.toUtf8() + ";1");
    } else {
        Log(1, QStringLiteral("t %1 %2: store failed (%3), not answered")
                   .arg(EndpointText(from), email, store_.LastError()));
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
    QueueNotice(watcher, subject, online, PresenceFields(subject, online));
}

// Keeps a notice for a watcher until it is acknowledged and sends it for the first time. The
// datagram is stored scrambled and complete, so each resend carries the same bytes and the same
// token, and an acknowledgement of any copy counts.
void DirectoryService::QueueNotice(Registration& watcher, const QString& subject, bool online,
                                   const QByteArray& fields) {
    Pending p;
    // Random, so that only a reader of the notice can acknowledge it: an acknowledgement
    // proves that the watcher's address reads what is sent to it.
    randombytes_buf(&p.token, sizeof p.token);
    p.online = online;
    p.datagram = 'n' + (fields + ';' + QByteArray::number(p.token));
    dirwire::Scramble(p.datagram, config_.key);
    // A newer state of the same person replaces the unacknowledged older one.
    Pending& queued = *watcher.pending.insert(subject, p);
    withPending_.insert(watcher.email);
    SendNotice(watcher, queued, Now());
}

// Sends a stored notice if the address's allowance permits and sets the time of the next attempt.
// QueueNotice calls it for the first send and OnTick for the later ones.
void DirectoryService::SendNotice(Registration& watcher, Pending& p, qint64 now) {
    if (!guard_.MayNotify(watcher.source.address, static_cast<int>(p.datagram.size()), now)) {
        // Held back: tried again in a second, not counted as a send.
        p.nextSendMs = now + 1000;
        return;
    }
    sink_.SendDatagram(watcher.source, p.datagram);
    ++p.sends;
    p.lastSentMs = now;
    // The wait doubles with each send: with resendMs = 2000 the gaps are 2, 4 and 8 s. After the
    // last allowed send the notice is parked, and only a keep-alive of the watcher sends it again.
    p.nextSendMs = p.sends >= config_.maxNoticeSends
                       ? kParked
                       : now + (static_cast<qint64>(config_.resendMs) << (p.sends - 1));
}

// Enters one watched person on both sides of the index and in both counts. False means that a
// limit is reached and nothing was entered; someone already watched is a success and is not
// counted twice.
bool DirectoryService::Watch(Registration& watcher, const QString& subject) {
    if (watcher.watching.contains(subject)) return true;
    int& ofAddress = watchedByAddress_[watcher.source.address];
    if (watchedTotal_ >= config_.maxWatchedTotal || ofAddress >= config_.maxWatchedPerAddress) {
        // The look-up above created an entry for an address that had none. It is taken out again,
        // so refused requests do not make the table grow.
        if (ofAddress == 0) watchedByAddress_.remove(watcher.source.address);
        ++watchesRefused_;
        return false;
    }
    ++ofAddress;
    ++watchedTotal_;
    watcher.watching.insert(subject);
    watchers_[subject].append(watcher.email);
    return true;
}

// Moves n watched people from one address to another when a telephone's address changes. With 5
// counted and n = 5 the old entry disappears; with 8 counted, 3 stay for the other telephones at
// that address. The overall total is unaffected.
void DirectoryService::MoveWatchCount(std::uint32_t from, std::uint32_t to, int n) {
    if (n == 0) return;
    auto f = watchedByAddress_.find(from);
    if (f != watchedByAddress_.end() && (*f -= n) <= 0) watchedByAddress_.erase(f);
    watchedByAddress_[to] += n;
}

// Undoes Watch for everyone this telephone watches and drops the notices about them. The counts
// are lowered under the address in watcher.source, so that must still be the one they were made
// under. An entry in withPending_ may be left behind, which the callers or the next tick take out.
void DirectoryService::ForgetWatching(Registration& watcher) {
    for (const QString& subject : std::as_const(watcher.watching)) {
        auto w = watchers_.find(subject);
        if (w != watchers_.end()) {
            const qsizetype i = w->indexOf(watcher.email);
            if (i >= 0) {
                // The last entry takes the place of the removed one, so nothing has to be shifted.
                // The order of watchers changes and has no meaning.
                w->swapItemsAt(i, w->size() - 1);
                w->removeLast();
            }
            if (w->isEmpty()) watchers_.erase(w);
        }
        watcher.pending.remove(subject);
    }
    const int n = static_cast<int>(watcher.watching.size());
    watchedTotal_ -= n;
    auto a = watchedByAddress_.find(watcher.source.address);
    if (a != watchedByAddress_.end() && (*a -= n) <= 0) watchedByAddress_.erase(a);
    watcher.watching.clear();
}

// Finds the registration a datagram speaks for, and accepts it only from the source it was made
// from. Knowing an e-mail is therefore not enough to change that person's lists. The pointer leads
// into online_ and must not be used after entries were added or removed there. Null means that the
// datagram is to be dropped without an answer.
DirectoryService::Registration* DirectoryService::RegisteredFrom(char command, const Endpoint& from,
                                                                 const QByteArray& field,
                                                                 QString* email) {
    if (!TextField(field, kMaxEmailBytes, false, email)) {
        HVND_LOG(2, QStringLiteral("%1 %2: bad e-mail, dropped")
                        .arg(QString(QLatin1Char(command)), EndpointText(from)));
        return nullptr;
    }
    auto it = online_.find(*email);
    if (it == online_.end() || it->source != from) {
        HVND_LOG(2, QStringLiteral("%1 %2 %3: not registered from there, dropped")
                        .arg(QString(QLatin1Char(command)), EndpointText(from), *email));
        return nullptr;
    }
    return &*it;
}

// Takes the list of people a telephone wants to hear about and reports those online at once.
// Nothing is sent about the others, so silence means offline. The list is confirmed before any
// notice goes out. Bad entries and repeated ones are skipped without ending the list.
void DirectoryService::OnPresenceList(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    Registration* registered = RegisteredFrom('u', from, Field(f, 0), &email);
    if (!registered) return;
    Registration& r = *registered;
    const qint64 now = Now();
    // A long list comes in several datagrams. One that follows the previous within
    // kListContinuationMs adds to it; the first one, or one after a longer pause, starts afresh.
    if (r.lastListMs < 0 || now - r.lastListMs >= kListContinuationMs) {
        ForgetWatching(r);
    }
    // Each part moves this time on, so the pause is measured from part to part and not from the
    // start of the list.
    r.lastListMs = now;
    Reply(from, 'u', email.toUtf8());
    int added = 0;
    QStringList online;
    for (int i = 1; i < f.size(); ++i) {
        QString subject;
        if (!TextField(f[i], kMaxEmailBytes, false, &subject)) continue;
        // What goes beyond the limit is left out, and the people entered before it stay watched.
        if (std::ssize(r.watching) >= config_.maxWatched) break;
        if (r.watching.contains(subject)) continue;
        if (!Watch(r, subject)) {
            HVND_LOG(2, QStringLiteral("u %1 %2: presence lists of this node or address at their "
                                       "limit, rest of the list not kept")
                            .arg(EndpointText(from), email));
            break;
        }
        ++added;
        if (online_.contains(subject)) online.append(subject);
    }
    for (const QString& s : online) Notify(r, s, true);
    if (store_.IsShared()) {
        for (const QString& s : std::as_const(r.watching)) {
            PresenceRecord rec;
            // People held here were dealt with above, and leaving them out also means that
            // OnRemotePresence cannot erase a registration while r refers to one. Those with a
            // pending notice have their news on the way already.
            if (online_.contains(s) || r.pending.contains(s)) continue;
            if (store_.FindPresenceNow(s, now, &rec) == StoreStatus::Ok)
                OnRemotePresence(PresenceChange{s, true, rec});
        }
    }
    // ForgetWatching may have dropped the last notices of the old list without any new ones
    // following.
    if (withPending_.contains(r.email) && r.pending.isEmpty()) withPending_.remove(r.email);
    HVND_LOG(2, QStringLiteral("u %1 %2: %3 listed, %4 online")
                    .arg(EndpointText(from), email)
                    .arg(added)
                    .arg(online.size()));
}

// Removes the notice whose token the telephone returns, which ends its resends. An unknown token
// is merely logged: it belongs to a notice acknowledged before or replaced since.
void DirectoryService::OnPresenceAck(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    Registration* r = RegisteredFrom('v', from, Field(f, 0), &email);
    if (!r) return;
    const QByteArray token = Field(f, 1);
    bool found = false;
    for (auto p = r->pending.begin(); p != r->pending.end(); ++p) {
        // Compared as text, so the token must come back exactly as it was written. "007" does not
        // match 7.
        if (QByteArray::number(p->token) == token) {
            r->pending.erase(p);
            found = true;
            // The address has shown that it reads what is sent to it, and the guard is told so.
            guard_.Proven(from.address, Now());
            break;
        }
    }
    HVND_LOG(2,
             QStringLiteral("v %1 %2: %3")
                 .arg(EndpointText(from), email,
                      found ? QStringLiteral("acknowledged") : QStringLiteral("no such notice")));
    if (r->pending.isEmpty()) withPending_.remove(email);
}

// Queues the rows of all telephones held here again, each with a full lease, and begins writing
// them. It also holds back the sweep for one lease, so the other nodes have time for the same.
// Queued removals of these people are cancelled. If a batch is still out, the rows wait for a
// later tick.
void DirectoryService::RewritePresence() {
    sweepHeldUntilMs_ = Now() + LeaseMs();
    for (const Registration& r : std::as_const(online_)) {
        upserts_.insert(r.email, PresenceRecord{r.email, r.name, r.source.address, r.source.port,
                                                config_.node, Now() + LeaseMs(), r.callKey});
        removals_.remove(r.email);
    }
    FlushPresence();
}

// Brings this node in line with a change another node or the store reports. A person held here is
// kept when the report says offline, and given up when another node reports a newer registration.
// Then the watchers held here get a notice.
void DirectoryService::OnRemotePresence(const PresenceChange& change) {
    auto held = online_.find(change.email);
    if (held != online_.end()) {
        if (!change.online) {
            // A stale row of an earlier node went away while the person is registered here:
            // still online; the row of this node is written again.
            upserts_.insert(
                change.email,
                PresenceRecord{held->email, held->name, held->source.address, held->source.port,
                               config_.node, Now() + LeaseMs(), held->callKey});
            return;
        }
        // This node's own row came back as news, and the watchers heard of it when it was made.
        if (change.record.node == config_.node) return;
        // The telephone registered at another node (this one stopped answering it, or it
        // rotated): that node holds it now. Forget it here without an offline notice; the
        // watchers held here hear its new address below.
        Log(2, QStringLiteral("%1 %2: now at node %3")
                   .arg(EndpointText(held->source), change.email, change.record.node));
        ForgetWatching(*held);
        withPending_.remove(change.email);
        upserts_.remove(change.email);
        // Unlike GoOffline this queues no removal, since the person's row now names the other
        // node. Checks left in checks_ find no entry and are skipped.
        removals_.remove(change.email);
        online_.erase(held);
    }
    // Another node's registration came or went: tell the watchers held here.
    const QList<QString> watchers = watchers_.value(change.email);
    for (const QString& w : watchers) {
        auto it = online_.find(w);
        if (it == online_.end()) continue;
        const QByteArray fields =
            change.email.toUtf8() + ';' + change.record.name.toUtf8() + ';' +
            (change.online ? QHostAddress(change.record.address).toString().toLatin1()
                           : QByteArray("0.0.0.0")) +
            ';' + QByteArray::number(kCallPort) + (change.online ? ";1;0" : ";1;2");
        QueueNotice(*it, change.email, change.online, fields);
    }
}

// ---- change of personal information, goodbye ------------------------------------------------

void DirectoryService::ChangeResult(const Endpoint& from, const QString& email, char code,
                                    const char* why) {
    if (code == '3' || code == '6')
        Log(1, QStringLiteral("w %1 %2: %3 (%4)")
                   .arg(EndpointText(from), email, QString::fromLatin1(why), store_.LastError()));
    Log(2,
        QStringLiteral("w %1 %2: result %3 (%4)")
            .arg(EndpointText(from), email, QString(QLatin1Char(code)), QString::fromLatin1(why)));
    Reply(from, 'w', QByteArray(1, code));
}

// Checks a change of personal details and looks the account up. Faults in the old e-mail or
// password give code 4, faults in the new values code 5. The new e-mail, name and password must be
// sent even when they stay the same, because the comparison with the old ones decides what is
// changed.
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
    // One or the other per request. A repeated request is recognised by its new e-mail or by its
    // new password, each on its own path.
    if (emailChange && passwordChange)
        return ChangeResult(from, email, '4', "e-mail and password at once");

    Change ch{from,       email,       newEmail,       newName,  text,
              listPublic, emailChange, passwordChange, password, newPassword};
    FindAccountThen(email, Later([this, ch](StoreStatus st, const Account& account) {
                        // A change whose answer was lost comes again with the old identity: when
                        // the account already carries the new one, the change is answered as it was
                        // the first time.
                        if (st == StoreStatus::NotFound && ch.emailChange)
                            return FindAccountThen(
                                ch.newEmail,
                                Later([this, ch](StoreStatus st, const Account& account) {
                                    ChangeWithAccount(ch, ch.newEmail, st, account);
                                }));
                        ChangeWithAccount(ch, ch.email, st, account);
                    }));
}

// Checks the password and writes the changed account. target is the e-mail the account is stored
// under now, which is already the new one when an e-mail change is repeated. Unlike a registration
// this does not ask WasProven, so a change always costs a full check.
void DirectoryService::ChangeWithAccount(const Change& ch, const QString& target, StoreStatus st,
                                         const Account& account) {
    const Endpoint from = ch.from;
    const QString email = ch.email, newEmail = ch.newEmail, newName = ch.newName, text = ch.text;
    const bool listPublic = ch.listPublic, emailChange = ch.emailChange,
               passwordChange = ch.passwordChange;
    const QByteArray password = ch.password, newPassword = ch.newPassword;
    if (st == StoreStatus::NotFound) return ChangeResult(from, email, '4', "no such account");
    if (st == StoreStatus::Unreachable) return ChangeResult(from, email, '6', "store unreachable");
    if (st != StoreStatus::Ok) return ChangeResult(from, email, '3', "store failed");

    const QByteArray known = account.passwordHash;
    const HashCost cost = config_.hashCost;
    // A password change can cost two hashing runs: old password right, then a hash of the new one;
    // or old one wrong, then a check of the new one. In the second case okNew marks a repetition,
    // and the stored hash stays as it is.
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
                 passwordChange, known, password, newPassword](HashResult r) {
        if (!r.ok && !r.okNew) {
            login_.Failed(from.address, email, Now());
            return ChangeResult(from, email, '4', "wrong password");
        }
        login_.Succeeded(from.address, email, Now());
        FindAccountThen(
            target,
            Later([this, from, email, target, newEmail, newName, listPublic, text, emailChange,
                   passwordChange, known, password, newPassword, r](StoreStatus st, Account a) {
                // The account was read again because hashing takes time. A hash other than the one
                // checked means that another change came first, and this one must not overwrite
                // it.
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
                // Stored under target while a.email already holds the new address; that is how an
                // account gets another e-mail. A conflict comes back to ChangeStored as code 7.
                store_.UpdateAccountAsync(
                    target, a,
                    Later([this, from, email, newEmail, newName, emailChange, passwordChange,
                           password, newPassword, r, a](StoreStatus st) {
                        ChangeStored(from, email, newEmail, newName, emailChange, passwordChange,
                                     password, newPassword, r.okNew, a, st);
                    }));
            }));
    };
    const char* why = "";
    const std::optional<LoginClass> c = login_.Admit(from.address, email, false, Now(), &why);
    if (!c) {
        HVND_LOG(2, QStringLiteral("w %1 %2: %3, not answered")
                        .arg(EndpointText(from), email, QString::fromLatin1(why)));
        return;
    }
    if (!RunHash(*c, std::move(work), std::move(done)))
        HVND_LOG(1, QStringLiteral("w %1 %2: too many password checks waiting, not answered")
                        .arg(EndpointText(from), email));
}

// Carries a stored change over to the telephone's registration and to the proven logins, then
// answers. If the store failed, neither is touched. A telephone that is not online here skips the
// middle part and still gets its answer.
void DirectoryService::ChangeStored(const Endpoint& from, const QString& email,
                                    const QString& newEmail, const QString& newName,
                                    bool emailChange, bool passwordChange,
                                    const QByteArray& password, const QByteArray& newPassword,
                                    bool repeated, const Account& a, StoreStatus st) {
    {
        if (st == StoreStatus::Conflict) return ChangeResult(from, email, '7', "e-mail in use");
        if (st == StoreStatus::Unreachable)
            return ChangeResult(from, email, '6', "store unreachable");
        if (st != StoreStatus::Ok) return ChangeResult(from, email, '3', "store failed");
        // The registration follows the account.
        auto it = online_.find(email);
        if (it != online_.end()) {
            if (emailChange) {
                // Source, watched people and call key are copied because GoOffline erases the
                // entry they stand in.
                const Endpoint source = it->source;
                const auto watching = it->watching;
                const QByteArray callKey = it->callKey;
                // The e-mail is the key everywhere, so the person leaves under the old one and
                // comes back under the new one. Watchers of the old e-mail see the person go,
                // watchers of the new one see the person come.
                GoOffline(email, "e-mail changed");
                GoOnline(source, a, callKey);
                Registration& moved = online_[newEmail];
                // GoOffline has forgotten the watched people, so they are entered again under the
                // new e-mail. The telephone need not send its list a second time.
                for (const QString& s : watching) Watch(moved, s);
                // Zero is not negative, so OnKeepAlive does not ask for the list, and it lies far
                // enough back for the next list to start afresh.
                moved.lastListMs = 0;
            } else {
                it->name = newName;
                // The row gets the new name but keeps the end of its lease, counted from
                // leaseSetMs. A change of name does not count as a renewal.
                upserts_.insert(
                    email, PresenceRecord{email, newName, it->source.address, it->source.port,
                                          config_.node, it->leaseSetMs + LeaseMs(), it->callKey});
            }
        }
        // The password proven here, for the account as it is now.
        proven_.Forget(email);
        // The next login with the password now valid is spared the full check. The old e-mail was
        // forgotten just before, which also covers the case where both are the same.
        Proven(newEmail, a.passwordHash, passwordChange ? newPassword : password, Now());
        // A repeated password change gives 2 and a repeated e-mail change 1, the same codes as the
        // first time.
        const char code = emailChange ? '1' : (passwordChange || repeated) ? '2' : '0';
        ChangeResult(from, email, code, repeated ? "repeated change" : "changed");
    }
}

// Takes a telephone offline at its own request, after its password has been checked. No outcome is
// answered: if a goodbye is lost or dropped, the registration simply ends later through missed
// keep-alives.
void DirectoryService::OnGoodbye(const Endpoint& from, const QList<QByteArray>& f) {
    QString email;
    const Registration* r = RegisteredFrom('x', from, Field(f, 0), &email);
    if (!r) return;
    const QByteArray password = Field(f, 1);
    if (password.isEmpty() || password.size() > kMaxPasswordBytes) {
        HVND_LOG(2, QStringLiteral("x %1 %2: no password, dropped").arg(EndpointText(from), email));
        return;
    }
    // Only the number is carried on, not the pointer, because online_ may change before the store
    // answers.
    const quint64 generation = r->generation;
    FindAccountThen(
        email, Later([this, from, email, password, generation](StoreStatus st, const Account& a) {
            if (st == StoreStatus::Ok) GoodbyeWithAccount(from, email, password, generation, a);
        }));
}

// Checks the password of a goodbye, from the proven logins if possible, and then ends the
// registration. A check that is not admitted or is dropped leaves the telephone online.
void DirectoryService::GoodbyeWithAccount(const Endpoint& from, const QString& email,
                                          const QByteArray& password, quint64 generation,
                                          const Account& account) {
    const QByteArray known = account.passwordHash;
    auto work = [password, known] {
        HashResult r;
        r.ok = VerifyPassword(password, known);
        return r;
    };
    auto done = [this, from, email, generation](HashResult r) {
        auto it = online_.find(email);
        // The telephone may have registered again while the password was checked. A goodbye sent
        // under generation 7 must not end generation 8.
        if (it == online_.end() || it->generation != generation) return;
        if (!r.ok) {
            login_.Failed(from.address, email, Now());
            HVND_LOG(
                2,
                QStringLiteral("x %1 %2: wrong password, dropped").arg(EndpointText(from), email));
            return;
        }
        GoOffline(email, "goodbye");
    };
    if (WasProven(account, password, Now())) {
        ++provenHits_;
        HashResult r;
        r.ok = true;
        r.cached = true;
        return done(r);
    }
    const char* why = "";
    const std::optional<LoginClass> c = login_.Admit(from.address, email, false, Now(), &why);
    if (c) RunHash(*c, std::move(work), std::move(done));
}

// ---- tick ------------------------------------------------------------------------------------

void DirectoryService::OnTick() {
    const qint64 now = Now();
    if (now - lastIceSweepMs_ > 10000) {
        lastIceSweepMs_ = now;
        ice_->Sweep();
    }
    const qint64 ka = config_.keepAliveMs;
    // The earliest check is on top, so the loop ends at the first one not yet due, however many
    // are online.
    while (!checks_.empty() && checks_.top().dueMs <= now) {
        Check c = checks_.top();
        checks_.pop();
        auto it = online_.find(c.email);
        // A registration has one valid check under way. Those of a former generation end here and
        // are not put back.
        if (it == online_.end() || it->generation != c.generation) continue;
        if (now - it->lastSeenMs > 3 * ka) {
            GoOffline(c.email, "three keep-alives missed");
            continue;
        }
        // Only noted here; the renewal reaches the store with FlushPresence further down.
        if (now - it->leaseSetMs >= 2 * ka) {
            it->leaseSetMs = now;
            renewals_.append(c.email);
        }
        // The next check is due at the lease renewal or 1 ms past the third keep-alive, whichever
        // comes first. With ka = 60000, last heard at 60000 and lease set at 120000, that is
        // min(240001, 240000) = 240000. The silence is then exactly 180000, not more, so the lease
        // is renewed and the next check at 240001 takes the telephone offline.
        checks_.push({std::min(it->lastSeenMs + 3 * ka + 1, it->leaseSetMs + 2 * ka), c.generation,
                      c.email});
    }
    // withPending_ spares a walk over all registrations. Entries whose notices are all gone are
    // cleaned out on the way.
    for (auto w = withPending_.begin(); w != withPending_.end();) {
        auto it = online_.find(*w);
        if (it == online_.end() || it->pending.isEmpty()) {
            w = withPending_.erase(w);
            continue;
        }
        for (Pending& p : it->pending)
            if (p.nextSendMs <= now) SendNotice(*it, p, now);
        ++w;
    }
    FlushPresence();
    if (now - lastGuardSweepMs_ >= 60000) {
        lastGuardSweepMs_ = now;
        guard_.Sweep(now);
        login_.Sweep(now);
    }
    // After the shared database was away, rows of every node may have lapsed meanwhile: no
    // sweep until each node has had a lease's time to write its rows again (a node that swept
    // at once would tell the watchers of the others' telephones that they went offline).
    if (now - lastSweepMs_ >= ka && now >= sweepHeldUntilMs_) {
        lastSweepMs_ = now;
        // One sweep at a time. If the store is slow, the next one waits until the answer has
        // cleared the flag.
        if (!sweeping_) {
            sweeping_ = true;
            store_.RemoveExpiredPresenceAsync(
                now, Later([this](StoreStatus st, const QStringList& gone) {
                    sweeping_ = false;
                    // After a failure the other nodes may have been cut off too, so no row is
                    // judged expired until a full lease has passed.
                    if (st == StoreStatus::Unreachable || st == StoreStatus::Error)
                        sweepHeldUntilMs_ = Now() + LeaseMs();
                    // Without other nodes the watchers were already told by GoOffline, and nothing
                    // is passed on.
                    if (store_.IsShared())
                        for (const QString& e : gone)
                            if (!online_.contains(e))
                                OnRemotePresence(PresenceChange{e, false, {}});
                }));
        }
    }
}

// Moves queued rows into one batch and gives it to the store. Called at each tick, and directly
// when the service stops or its rows are rewritten. Rows leave the queues when the batch is made,
// so the callback has to put back what failed.
void DirectoryService::FlushPresence() {
    // One batch at a time goes to the store; what comes meanwhile waits for the next tick.
    if (flushing_) return;
    if (provenWrites_.isEmpty() && removals_.isEmpty() && upserts_.isEmpty() && renewals_.isEmpty())
        return;
    // The embedded store writes on this thread: a batch of its rows is kept small enough that
    // a tick after a burst of registrations does not hold up the datagrams (10,000 rows took
    // some 140 ms); the rest waits for the next ticks. The shared store writes on its own thread
    // and takes everything at once.
    qsizetype room = store_.IsShared() ? std::numeric_limits<qsizetype>::max() : kEmbeddedBatchRows;
    PresenceBatch b;
    b.node = config_.node;
    // The four kinds share the room in this order. With room for 3 and 1 proven login, 1 removal
    // and 4 new rows waiting, the batch takes the first two and 1 new row; 3 rows and all renewals
    // wait.
    for (auto it = provenWrites_.begin(); it != provenWrites_.end() && room > 0; --room)
        b.proven.append(*it), it = provenWrites_.erase(it);
    for (auto it = removals_.begin(); it != removals_.end() && room > 0; --room)
        b.removals.append(*it), it = removals_.erase(it);
    for (auto it = upserts_.begin(); it != upserts_.end() && room > 0; --room)
        b.upserts.append(*it), it = upserts_.erase(it);
    const qsizetype renew = std::min(room, renewals_.size());
    b.renewals = renewals_.mid(0, renew);
    renewals_.remove(0, renew);
    // One end of lease for all renewals, counted from the time of writing and not from when they
    // were queued.
    b.leaseUntilMs = Now() + LeaseMs();
    // Set before the call, so that a store answering at once finds it set and the callback can
    // clear it.
    flushing_ = true;
    store_.WritePresenceAsync(
        b, Later([this, b](const PresenceBatchResult& r) {
            flushing_ = false;
            // What failed is written again at the next tick, unless something newer came since.
            if (r.proven == StoreStatus::Unreachable)
                for (const ProvenLogin& p : b.proven)
                    if (!provenWrites_.contains(p.email)) provenWrites_.insert(p.email, p);
            // A person who came online again since must not be removed by a late repetition.
            if (r.removals != StoreStatus::Ok)
                for (const QString& e : b.removals)
                    if (!upserts_.contains(e) && !online_.contains(e)) removals_.insert(e);
            // Put back only if the person is still online and no newer row or removal is waiting.
            // Otherwise an old address would overwrite the new one.
            if (r.upserts != StoreStatus::Ok)
                for (const PresenceRecord& p : b.upserts)
                    if (!upserts_.contains(p.email) && !removals_.contains(p.email) &&
                        online_.contains(p.email))
                        upserts_.insert(p.email, p);
            if (r.renewals != StoreStatus::Ok) {
                // A tick may have queued a renewal for the same person meanwhile; the set keeps it
                // from standing there twice.
                const QSet<QString> queued(renewals_.cbegin(), renewals_.cend());
                for (const QString& e : b.renewals)
                    if (online_.contains(e) && !queued.contains(e)) renewals_.append(e);
            }
        }));
}

}  // namespace hvn::server

// ---- the sealed login -------------------------------------------------------------------------

namespace hvn::server {

// Hands out the public key and the server's time, which the telephone needs for the stamp in its
// sealed request. size includes the command byte. With a ten-digit time the answer is 57 bytes
// against a request of at least 128.
void DirectoryService::OnKeyRequest(const Endpoint& from, int size) {
    // Padded requests only: the answer is never larger than the request.
    if (!config_.identity || size < secure::kKeyRequestBytes) {
        HVND_LOG(2,
                 QStringLiteral("k %1: %2, dropped")
                     .arg(EndpointText(from), config_.identity ? QStringLiteral("request too short")
                                                               : QStringLiteral("no identity")));
        return;
    }
    HVND_LOG(2, QStringLiteral("k %1: key sent").arg(EndpointText(from)));
    Reply(from, secure::kKeyRequestCommand,
          secure::BuildKeyAnswerPayload(config_.identity->publicKey, Now() / 1000));
}

// Opens a sealed request and passes its content to the same handlers the old requests use. Two
// members carry what those handlers do not get as arguments: answerKey_ for the reply and
// sealedCallKey_ for the registration. Both are cleared before returning, so the next datagram
// starts without them.
void DirectoryService::OnSealed(const Endpoint& from, const QByteArray& sealed) {
    if (!config_.identity) return;
    secure::SealedRequest req;
    const secure::OpenStatus st =
        secure::OpenRequest(config_.identity->publicKey, config_.identity->secretKey, sealed,
                            Now() / 1000, replay_, &req);
    // Refusals are logged and not answered: without an opened box there is no reply key to seal an
    // answer with.
    if (st != secure::OpenStatus::Ok) {
        HVND_LOG(1, QStringLiteral("z %1: sealed request refused (%2)")
                        .arg(EndpointText(from), QString::fromLatin1(secure::OpenStatusText(st))));
        return;
    }
    if (req.command != 'r' && req.command != 'w' && req.command != 'x') {
        HVND_LOG(2, QStringLiteral("z %1: sealed command 0x%2 dropped")
                        .arg(EndpointText(from))
                        .arg(static_cast<unsigned char>(req.command), 2, 16, QLatin1Char('0')));
        return;
    }
    // Answers given while this request is handled (now, or when its password check is done)
    // are sealed with its reply key; answers to anything else stay as they are.
    answerKey_ = req.command == 'x' ? QByteArray() : req.replyKey;
    const QList<QByteArray> f = SplitFields(req.payload);
    switch (req.command) {
        case 'r':
            sealedCallKey_ = req.callKey;
            OnRegister(from, f);
            sealedCallKey_.clear();
            break;
        case 'w':
            OnChange(from, f);
            break;
        default:
            OnGoodbye(from, f);
            break;
    }
    // Work that goes on after this point cannot count on the member any more. RunHash, for one,
    // keeps its own copy for its callback.
    answerKey_.clear();
}

// Turns an answer into its sealed form when a reply key is set, and leaves others alone. False
// tells Reply to send nothing, so an answer that should have been sealed does not go out in the
// clear.
bool DirectoryService::SealAnswer(char command, QByteArray* datagram) {
    if ((command != 'r' && command != 'w') || answerKey_.isEmpty()) return true;
    // The key is taken out as it is used, so it seals one answer only. The telephone in turn opens
    // one answer with each key.
    QByteArray sealed = secure::SealAnswer(std::exchange(answerKey_, QByteArray()), *datagram);
    if (sealed.isEmpty()) return false;
    *datagram = secure::kSealedCommand + sealed;
    // Sealing adds 41 bytes: the outer command, a nonce of 24 and a tag of 16. Cutting the result
    // would break the tag, so an answer that has become too long is not sent.
    return datagram->size() <= dirwire::kMaxDatagram;
}

}  // namespace hvn::server
