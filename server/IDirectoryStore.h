#pragma once
// What hvnd keeps beyond one process: accounts, the invitations of the referral service and who
// is online at which address through which node.
//
// The node (one hvnd process) holds its own registrations in memory and answers keep-alives from
// there; the store sees only registrations, changes of personal information, goodbyes, expiries
// and lease renewals. A presence row carries a lease: the node renews the leases of its live
// registrations in batches well before they run out, so that a row whose node died disappears
// (RemoveExpiredPresence) without that node's help. A store shared by several nodes tells every
// node about presence changes made by the others through the PresenceListener; the embedded
// SQLite store serves one node and never calls it.
//
// Every call is made from the node's event-loop thread. The synchronous calls may wait for the
// database (start-up, tests, the embedded store); the service uses the "...Async" calls, whose
// `done` runs later on the same thread once the database answered (a store on another machine
// does the work on threads of its own, so that keep-alives never wait for it), or at once (the
// embedded store, whose defaults below call the synchronous ones). Results are StoreStatus
// values so that the directory service can answer "database error" and "database unreachable"
// as the telephone expects.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace hvn::server {

enum class StoreStatus {
    Ok,
    NotFound,     // no such account or presence row
    Conflict,     // the e-mail address belongs to another account
    Error,        // the statement failed (constraint, corrupt file, full disk...)
    Unreachable,  // the database cannot be reached or stays locked
};

struct Account {
    QString email;  // the key, exactly as registered (the telephone sends it in lower case)
    QString name;
    QByteArray passwordHash;  // crypto_pwhash_str output; never the password
    bool listPublic = false;
    QString publicText;
    QString cookie;        // the cookie of the latest registration
    qint64 createdMs = 0;  // milliseconds since the epoch
    qint64 updatedMs = 0;
    // A password proven recently at some node (ProvenPasswords.h): its tag and when; empty
    // when the store keeps none.
    QByteArray provenTag{};
    qint64 provenMs = 0;
};

// A password proven at this node, for the other nodes of a shared store.
struct ProvenLogin {
    QString email;
    QByteArray tag;
    qint64 provenMs = 0;
};

// One registration that is online: learnt from the registration datagram's source.
struct PresenceRecord {
    QString email;
    QString name;
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;     // UDP source port of the registration
    QString node;               // the node holding the registration
    qint64 leaseUntilMs = 0;    // the row is void after this time unless renewed
    // The call key (32 bytes) the telephone registered with in a sealed login, for look-ups
    // answered at other nodes; empty for the old login (and rows of older nodes).
    QByteArray callKey{};
};

// An invitation taken by the referral service, for the mailer to send.
struct Invitation {
    QString friendEmail;
    QString ownEmail;
    QString ownName;
    QString message;
    QByteArray cookie;              // as sent, at most 40 bytes
    std::uint32_t fromAddress = 0;  // IPv4 of the requester, host byte order
    qint64 createdMs = 0;
};

// The presence writes of one tick, made in this order, each on its own.
struct PresenceBatch {
    QString node;
    QList<ProvenLogin> proven;
    QStringList removals;
    QList<PresenceRecord> upserts;
    QStringList renewals;
    qint64 leaseUntilMs = 0;  // of the renewals
};
struct PresenceBatchResult {
    StoreStatus proven = StoreStatus::Ok, removals = StoreStatus::Ok, upserts = StoreStatus::Ok,
                renewals = StoreStatus::Ok;
};

struct PresenceChange {
    QString email;
    bool online = false;
    PresenceRecord record;  // valid when online
};

class IDirectoryStore {
  public:
    virtual ~IDirectoryStore() = default;

    // Accounts.
    virtual StoreStatus FindAccount(const QString& email, Account* out) = 0;
    // Conflict when the e-mail address already has an account.
    virtual StoreStatus CreateAccount(const Account& account) = 0;
    // Replaces the account stored under `email` by `account` (whose e-mail may differ): Conflict
    // when the new e-mail belongs to another account, NotFound when `email` has none.
    virtual StoreStatus UpdateAccount(const QString& email, const Account& account) = 0;

    // Presence. All of one call is one transaction.
    virtual StoreStatus UpsertPresence(const QList<PresenceRecord>& records) = 0;
    virtual StoreStatus RenewLeases(const QString& node, const QStringList& emails,
                                    qint64 leaseUntilMs) = 0;
    // Removes the rows of `emails` held by `node` (rows another node took over stay).
    virtual StoreStatus RemovePresence(const QString& node, const QStringList& emails) = 0;
    // Removes every row of `node`: at start and stop of a node, whose memory is then empty.
    virtual StoreStatus RemoveNodePresence(const QString& node) = 0;
    // NotFound when nobody is online under `email` or the lease ran out at `nowMs`.
    virtual StoreStatus FindPresence(const QString& email, qint64 nowMs, PresenceRecord* out) = 0;
    // Removes the rows whose lease ran out before `nowMs`; their e-mails go to `gone`.
    virtual StoreStatus RemoveExpiredPresence(qint64 nowMs, QStringList* gone) = 0;

    // Referral invitations.
    virtual StoreStatus AddInvitation(const Invitation& invitation) = 0;

    // True when other nodes share the store: look-ups and presence lists then also consult the
    // presence rows of the other nodes.
    virtual bool IsShared() const { return false; }
    // Keeps the tags of passwords proven here for the other nodes (a store of one node keeps
    // none: the node's memory has them).
    virtual StoreStatus SaveProven(const QList<ProvenLogin>&) { return StoreStatus::Ok; }
    // Whether an account of that e-mail exists, from memory: nothing when the store cannot
    // tell without asking the database (then FindAccount asks).
    virtual std::optional<bool> KnowsAccount(const QString&) const { return std::nullopt; }
    // The same, answered later (see the top). `done` is not called when the store is destroyed
    // first.
    using AccountDone = std::function<void(StoreStatus, const Account&)>;
    using StatusDone = std::function<void(StoreStatus)>;
    virtual void FindAccountAsync(const QString& email, AccountDone done) {
        Account a;
        const StoreStatus st = FindAccount(email, &a);
        done(st, a);
    }
    virtual void CreateAccountAsync(const Account& account, StatusDone done) {
        done(CreateAccount(account));
    }
    virtual void UpdateAccountAsync(const QString& email, const Account& account, StatusDone done) {
        done(UpdateAccount(email, account));
    }
    virtual void AddInvitationAsync(const Invitation& invitation, StatusDone done) {
        done(AddInvitation(invitation));
    }
    virtual void WritePresenceAsync(const PresenceBatch& b,
                                    std::function<void(const PresenceBatchResult&)> done) {
        PresenceBatchResult r;
        if (!b.proven.isEmpty()) r.proven = SaveProven(b.proven);
        if (!b.removals.isEmpty()) r.removals = RemovePresence(b.node, b.removals);
        if (!b.upserts.isEmpty()) r.upserts = UpsertPresence(b.upserts);
        if (!b.renewals.isEmpty()) r.renewals = RenewLeases(b.node, b.renewals, b.leaseUntilMs);
        done(r);
    }
    virtual void RemoveExpiredPresenceAsync(
        qint64 nowMs, std::function<void(StoreStatus, const QStringList&)> done) {
        QStringList gone;
        const StoreStatus st = RemoveExpiredPresence(nowMs, &gone);
        done(st, gone);
    }
    // FindPresence without waiting for the database: from what the store holds in memory (a
    // shared store keeps a copy of every row); may be a little behind the database.
    virtual StoreStatus FindPresenceNow(const QString& email, qint64 nowMs, PresenceRecord* out) {
        return FindPresence(email, nowMs, out);
    }
    // Waits (at most `ms`) until the answers of every asynchronous call made so far have been
    // delivered, also those of calls made by the answers: at a clean stop.
    virtual void Drain(int /*ms*/ = 10000) {}

    // Why the last call that failed failed, in the database's words (one line).
    virtual QString LastError() const { return {}; }

    // Changes made by other nodes of a shared store; the embedded store has none.
    using PresenceListener = std::function<void(const PresenceChange&)>;
    virtual void SetPresenceListener(PresenceListener listener) { listener_ = std::move(listener); }

  protected:
    PresenceListener listener_;
};

}  // namespace hvn::server
