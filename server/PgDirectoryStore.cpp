/*
 * Keeps accounts, presence and invitations in a PostgreSQL database shared by several nodes, with
 * presence rows and account e-mails copied in memory for look-ups. Open prepares the schema,
 * subscribes to notices, loads the copy and hands three connections to workers. The Sql functions
 * hold statements and touch no member: synchronous calls run them through Sync and wait,
 * asynchronous ones through Run, whose answer returns as a queued call on this object's thread. A
 * node enters its own presence writes in the copy when they succeed, while database triggers tell
 * other nodes, which take them up in OnNotification. After a reconnect Reload replaces the copy.
 */
#include "server/PgDirectoryStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <future>
#include <memory>

namespace hvn::server {

namespace {

// The trigger functions below repeat this name as a literal, so both have to change together;
// otherwise the node listens on a channel nobody writes to. The trigger for updates compares
// address, port, node and name but not the lease, which is why a plain renewal sends no notice.
constexpr const char* kChannel = "hvnd_presence";

// Version 1: the tables of the embedded store, the database clock, the presence triggers.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE account (
    email        text PRIMARY KEY,
    name         text NOT NULL,
    pwhash       text NOT NULL,
    list_public  boolean NOT NULL DEFAULT false,
    public_text  text NOT NULL DEFAULT '',
    cookie       text NOT NULL DEFAULT '',
    created_ms   bigint NOT NULL,
    updated_ms   bigint NOT NULL
);
CREATE TABLE presence (
    email        text PRIMARY KEY,
    name         text NOT NULL,
    address      bigint NOT NULL,
    port         integer NOT NULL,
    node         text NOT NULL,
    lease_until  bigint NOT NULL
);
CREATE INDEX presence_lease ON presence (lease_until);
CREATE INDEX presence_node ON presence (node);
CREATE TABLE invitation (
    id           bigserial PRIMARY KEY,
    friend_email text NOT NULL,
    own_email    text NOT NULL,
    own_name     text NOT NULL,
    message      text NOT NULL,
    cookie       bytea NOT NULL,
    from_address bigint NOT NULL,
    created_ms   bigint NOT NULL,
    sent_ms      bigint
);
CREATE FUNCTION hvnd_now_ms() RETURNS bigint LANGUAGE sql VOLATILE
    AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint $$;
-- "by" is the node that made the change (set per connection), so that each node can skip its own.
CREATE FUNCTION presence_publish() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('hvnd_presence', json_build_object(
            'on', false, 'email', OLD.email, 'node', OLD.node,
            'by', current_setting('hvnd.node', true))::text);
        RETURN OLD;
    END IF;
    PERFORM pg_notify('hvnd_presence', json_build_object(
        'on', true, 'email', NEW.email, 'name', NEW.name, 'address', NEW.address,
        'port', NEW.port, 'node', NEW.node, 'lease', NEW.lease_until,
        'by', current_setting('hvnd.node', true))::text);
    RETURN NEW;
END $$;
CREATE TRIGGER presence_added AFTER INSERT OR DELETE ON presence
    FOR EACH ROW EXECUTE FUNCTION presence_publish();
CREATE TRIGGER presence_moved AFTER UPDATE ON presence FOR EACH ROW
    WHEN (OLD.address IS DISTINCT FROM NEW.address OR OLD.port IS DISTINCT FROM NEW.port
          OR OLD.node IS DISTINCT FROM NEW.node OR OLD.name IS DISTINCT FROM NEW.name)
    EXECUTE FUNCTION presence_publish();
)sql";

// Version 2: tags of passwords proven recently, shared by the nodes (no password, no hash).
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE proven_login (
    email      text PRIMARY KEY,
    tag        bytea NOT NULL,
    proven_ms  bigint NOT NULL
);
-- Accounts that appear or change their e-mail, for every node's set of e-mails.
CREATE FUNCTION account_publish() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'UPDATE' THEN
        PERFORM pg_notify('hvnd_account', json_build_object('gone', OLD.email)::text);
    END IF;
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('hvnd_account', json_build_object('gone', OLD.email)::text);
        RETURN OLD;
    END IF;
    PERFORM pg_notify('hvnd_account', json_build_object('new', NEW.email)::text);
    RETURN NEW;
END $$;
CREATE TRIGGER account_added AFTER INSERT OR DELETE ON account
    FOR EACH ROW EXECUTE FUNCTION account_publish();
CREATE TRIGGER account_renamed AFTER UPDATE ON account FOR EACH ROW
    WHEN (OLD.email IS DISTINCT FROM NEW.email) EXECUTE FUNCTION account_publish();
)sql";
// Must match the literal in account_publish. A changed e-mail gives two notices, "gone" with the
// old one and then "new" with the new one, so a listener can treat a rename as a removal and an
// addition. Unlike the presence notices these carry no "by", so a node receives its own account
// changes too.
constexpr const char* kAccountChannel = "hvnd_account";

// Not a new version but an addition older nodes run beside (they still start on the database
// and never name the column): the call key a telephone registered with, for the look-ups the
// other nodes answer. Added once, by the first node that knows it.
constexpr const char* kCallKeys = R"sql(
SET LOCAL client_min_messages = warning;
ALTER TABLE presence ADD COLUMN call_key bytea;
-- A node that writes call keys says so per connection. A row that another writer (an older
-- node) moves to another node or address loses its key: the key was that of the registration
-- before, maybe of another telephone.
CREATE OR REPLACE FUNCTION presence_key_kept() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('hvnd.call_keys', true) IS DISTINCT FROM 'on' AND
       (NEW.node, NEW.address, NEW.port) IS DISTINCT FROM (OLD.node, OLD.address, OLD.port) THEN
        NEW.call_key := NULL;
    END IF;
    RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS presence_key_kept ON presence;
CREATE TRIGGER presence_key_kept BEFORE UPDATE ON presence
    FOR EACH ROW EXECUTE FUNCTION presence_key_kept();
-- The notices carry the key (older nodes read the fields they know).
CREATE OR REPLACE FUNCTION presence_publish() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('hvnd_presence', json_build_object(
            'on', false, 'email', OLD.email, 'node', OLD.node,
            'by', current_setting('hvnd.node', true))::text);
        RETURN OLD;
    END IF;
    PERFORM pg_notify('hvnd_presence', json_build_object(
        'on', true, 'email', NEW.email, 'name', NEW.name, 'address', NEW.address,
        'port', NEW.port, 'node', NEW.node, 'lease', NEW.lease_until,
        'key', encode(NEW.call_key, 'hex'),
        'by', current_setting('hvnd.node', true))::text);
    RETURN NEW;
END $$;
-- A telephone that registers again where it was with another key.
DROP TRIGGER IF EXISTS presence_rekeyed ON presence;
CREATE TRIGGER presence_rekeyed AFTER UPDATE ON presence FOR EACH ROW
    WHEN (OLD.call_key IS DISTINCT FROM NEW.call_key AND OLD.address = NEW.address
          AND OLD.port = NEW.port AND OLD.node = NEW.node AND OLD.name = NEW.name)
    EXECUTE FUNCTION presence_publish();
)sql";

// A key as the database holds it (hex text; null or anything but 32 bytes: none).
QByteArray KeyOf(const QByteArray& hex) {
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so the
    // length is what decides: 64 digits give 32 bytes and are kept, 62 give 31 and count as no
    // key.
    const QByteArray k = QByteArray::fromHex(hex);
    return k.size() == 32 ? k : QByteArray();
}

// Parameters travel as text, so numbers are sent as decimal digits and PostgreSQL converts them to
// the type of the column or expression.
QByteArray Num(qint64 v) {
    return QByteArray::number(v);
}
// Text values are never SQL NULL: an empty text is sent as an empty (not a null) value.
QByteArray Utf8(const QString& s) {
    // A null QString converts to a null QByteArray, and the text columns are NOT NULL. The literal
    // "" gives an array that is empty but not null, so an unset name or cookie is stored as an
    // empty text.
    QByteArray u = s.toUtf8();
    return u.isNull() ? QByteArray("") : u;
}
// The node's own clock, the "local" of the conversion described below. It has to be read right
// before the statement it goes with, because the time between the two enters the converted value
// as an error.
QByteArray Now() {
    return Num(QDateTime::currentMSecsSinceEpoch());
}

// A list goes to the database as one JSON parameter, which json_array_elements_text unpacks there.
// The statement text thus stays the same for one e-mail or a thousand, and no e-mail is ever
// pasted into SQL.
QByteArray JsonList(const QStringList& items) {
    return QJsonDocument(QJsonArray::fromStringList(items)).toJson(QJsonDocument::Compact);
}

// ---- the statements, on any connection (the node's own or a worker's) ------------------------

// Times in the SQL: a node time T becomes the database's as "T + hvnd_now_ms() - local" and a
// database time D the node's as "D - hvnd_now_ms() + local", local being the node's clock at the
// call.

using Outcome = PgOutcome;

// Turns a result into a store status. The connection is looked at before the SQLSTATE, so a
// statement that failed because the link broke is Unreachable whatever code it carries. 23505 is a
// unique violation, for instance an account whose e-mail is taken, and becomes Conflict. What is
// left, such as a syntax error or a violated NOT NULL, is Error.
Outcome Judge(const PgResult& r, const PgConnection& c) {
    if (r.Ok()) return {};
    Outcome o;
    // A result may carry no message of its own; the connection's last error then stands in for it.
    o.error = r.Error().isEmpty() ? c.LastError() : r.Error();
    const QByteArray& state = r.State();
    if (!c.IsOpen())
        o.st = StoreStatus::Unreachable;
    else if (state == "23505")
        o.st = StoreStatus::Conflict;
    // Connection exceptions, the server shutting down, too many connections.
    else if (state.startsWith("08") || state.startsWith("57P") || state == "53300")
        o.st = StoreStatus::Unreachable;
    else
        o.st = StoreStatus::Error;
    return o;
}

// The answer of the Sql functions on a connection that is down. They test this before they build
// or send anything, so work queued on a worker during an outage is answered quickly as
// Unreachable.
Outcome Closed(const PgConnection& c) {
    return {StoreStatus::Unreachable,
            QStringLiteral("database unreachable: %1").arg(c.LastError())};
}

// The left join returns an account that has no proven login as well: its tag is then empty and its
// time 0. A null out makes this a mere test of existence. On NotFound or a failure out is left
// untouched.
Outcome SqlFindAccount(PgConnection& c, const QString& email, Account* out) {
    if (!c.IsOpen()) return Closed(c);
    const PgResult r = c.Exec(
        "SELECT a.email, a.name, a.pwhash, a.list_public, a.public_text, a.cookie, a.created_ms, "
        "a.updated_ms, encode(p.tag, 'hex'), p.proven_ms "
        "FROM account a LEFT JOIN proven_login p ON p.email = a.email WHERE a.email = $1",
        {Utf8(email)});
    if (!r.Ok()) return Judge(r, c);
    if (r.Rows() == 0) return {StoreStatus::NotFound, {}};
    if (out) {
        out->email = r.Text(0, 0);
        out->name = r.Text(0, 1);
        out->passwordHash = r.Value(0, 2);
        out->listPublic = r.Value(0, 3) == "t";
        out->publicText = r.Text(0, 4);
        out->cookie = r.Text(0, 5);
        out->createdMs = r.Value(0, 6).toLongLong();
        out->updatedMs = r.Value(0, 7).toLongLong();
        out->provenTag = r.IsNull(0, 8) ? QByteArray() : QByteArray::fromHex(r.Value(0, 8));
        out->provenMs = r.IsNull(0, 9) ? 0 : r.Value(0, 9).toLongLong();
    }
    return {};
}

// Writes the whole list with one statement, so it is stored entirely or not at all. Tags go as hex
// because JSON has no type for raw bytes. The e-mails in the list must differ: PostgreSQL refuses
// an ON CONFLICT DO UPDATE that meets the same row twice, and the batch then fails as a whole.
Outcome SqlSaveProven(PgConnection& c, const QList<ProvenLogin>& logins) {
    if (!c.IsOpen()) return Closed(c);
    if (logins.isEmpty()) return {};
    QJsonArray rows;
    for (const ProvenLogin& p : logins)
        rows.append(QJsonObject{{QStringLiteral("email"), p.email},
                                {QStringLiteral("tag"), QString::fromLatin1(p.tag.toHex())},
                                {QStringLiteral("at"), p.provenMs}});
    return Judge(
        c.Exec(
            "INSERT INTO proven_login (email, tag, proven_ms) "
            "SELECT r.email, decode(r.tag, 'hex'), r.at FROM json_to_recordset($1::json) "
            "AS r(email text, tag text, at bigint) "
            "ON CONFLICT (email) DO UPDATE SET tag = excluded.tag, proven_ms = excluded.proven_ms",
            {QJsonDocument(rows).toJson(QJsonDocument::Compact)}),
        c);
}

// The primary key decides whether the e-mail is free, so two nodes that create the same account at
// once get one Ok and one Conflict without a look-up beforehand. Both times are stored as given,
// with no conversion to the database's clock.
Outcome SqlCreateAccount(PgConnection& c, const Account& a) {
    if (!c.IsOpen()) return Closed(c);
    return Judge(
        c.Exec("INSERT INTO account (email, name, pwhash, list_public, public_text, cookie, "
               "created_ms, updated_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
               {Utf8(a.email), Utf8(a.name), a.passwordHash, a.listPublic ? "t" : "f",
                Utf8(a.publicText), Utf8(a.cookie), Num(a.createdMs), Num(a.updatedMs)}),
        c);
}

// The first e-mail names the row, the one in the account is the new value; they are equal when the
// address stays. The creation time is not written. No affected row means that there is no such
// account, which is reported as NotFound and not as an error.
Outcome SqlUpdateAccount(PgConnection& c, const QString& email, const Account& a) {
    if (!c.IsOpen()) return Closed(c);
    // One statement: the unique key turns a taken new e-mail into a conflict, nothing changes.
    const PgResult r = c.Exec(
        "UPDATE account SET email = $2, name = $3, pwhash = $4, list_public = $5, "
        "public_text = $6, cookie = $7, updated_ms = $8 WHERE email = $1",
        {Utf8(email), Utf8(a.email), Utf8(a.name), a.passwordHash, a.listPublic ? "t" : "f",
         Utf8(a.publicText), Utf8(a.cookie), Num(a.updatedMs)});
    if (!r.Ok()) return Judge(r, c);
    if (r.Affected() == 0) return {StoreStatus::NotFound, {}};
    return {};
}

Outcome SqlUpsert(PgConnection& c, const QList<PresenceRecord>& records) {
    if (!c.IsOpen()) return Closed(c);
    if (records.isEmpty()) return {};
    // One statement for the batch (all or nothing); the last record of an e-mail wins.
    QHash<QString, qsizetype> last;
    // Later inserts overwrite earlier ones, so the map ends with the last index of each e-mail.
    // For records a, b, a it holds a at 2 and b at 1; index 0 is then skipped and the rows sent
    // are b, a. Without this a repeated e-mail would make PostgreSQL reject the whole statement,
    // since ON CONFLICT DO UPDATE may not change a row twice.
    for (qsizetype i = 0; i < records.size(); ++i) last.insert(records[i].email, i);
    QJsonArray rows;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const PresenceRecord& p = records[i];
        if (last.value(p.email) != i) continue;
        rows.append(QJsonObject{{QStringLiteral("email"), p.email},
                                {QStringLiteral("name"), p.name},
                                {QStringLiteral("address"), static_cast<qint64>(p.address)},
                                {QStringLiteral("port"), p.port},
                                {QStringLiteral("node"), p.node},
                                {QStringLiteral("lease"), p.leaseUntilMs},
                                {QStringLiteral("key"), QString::fromLatin1(p.callKey.toHex())}});
    }
    // The lease is converted to the database's clock as it is stored. If the node reads 1000 while
    // the database reads 1500, a lease until 1600 is stored as 2100, still 600 ms ahead. NULLIF
    // turns an empty key text into NULL, so a telephone without a call key also clears the key
    // that an earlier registration left in the row.
    return Judge(
        c.Exec("INSERT INTO presence (email, name, address, port, node, lease_until, call_key) "
               "SELECT r.email, r.name, r.address, r.port, r.node, r.lease + hvnd_now_ms() - $2, "
               "decode(NULLIF(r.key, ''), 'hex') "
               "FROM json_to_recordset($1::json) AS r(email text, name text, address bigint, "
               "port integer, node text, lease bigint, key text) "
               "ON CONFLICT (email) DO UPDATE SET name = excluded.name, address = "
               "excluded.address, "
               "port = excluded.port, node = excluded.node, lease_until = excluded.lease_until, "
               "call_key = excluded.call_key",
               {QJsonDocument(rows).toJson(QJsonDocument::Compact), Now()}),
        c);
}

// The condition on the node keeps a telephone that has since registered at another node from
// having its lease extended by the old one. E-mails without a matching row are passed over
// silently, so Ok does not mean that each of them was renewed.
Outcome SqlRenew(PgConnection& c, const QString& node, const QStringList& emails, qint64 lease) {
    if (!c.IsOpen()) return Closed(c);
    if (emails.isEmpty()) return {};
    return Judge(c.Exec("UPDATE presence SET lease_until = $3 + hvnd_now_ms() - $4 "
                        "WHERE node = $1 AND email IN (SELECT json_array_elements_text($2::json))",
                        {Utf8(node), JsonList(emails), Num(lease), Now()}),
                 c);
}

// Removes only rows that still belong to the given node. If a telephone moved from node A to node
// B, a late removal by A finds no row of its own and leaves the registration at B alone. Deleting
// nothing is still Ok.
Outcome SqlRemove(PgConnection& c, const QString& node, const QStringList& emails) {
    if (!c.IsOpen()) return Closed(c);
    if (emails.isEmpty()) return {};
    return Judge(c.Exec("DELETE FROM presence WHERE node = $1 AND email IN "
                        "(SELECT json_array_elements_text($2::json))",
                        {Utf8(node), JsonList(emails)}),
                 c);
}

// Reads one live row; out must not be null. The limit nowMs is moved to the database's clock and
// the lease that comes back is moved to the node's, both with the same local time. With the node
// at 1000 and the database at 1500, a stored lease of 2100 returns as 1600. A row that exists but
// has run out is NotFound, just like a missing one.
Outcome SqlQueryPresence(PgConnection& c, const QString& email, qint64 nowMs, PresenceRecord* out) {
    if (!c.IsOpen()) return Closed(c);
    const QByteArray local = Now();
    const PgResult r = c.Exec(
        "SELECT email, name, address, port, node, lease_until - hvnd_now_ms() + $3, "
        "encode(call_key, 'hex') FROM presence WHERE email = $1 AND lease_until >= $2 + "
        "hvnd_now_ms() - $3",
        {Utf8(email), Num(nowMs), local});
    if (!r.Ok()) return Judge(r, c);
    if (r.Rows() == 0) return {StoreStatus::NotFound, {}};
    out->email = r.Text(0, 0);
    out->name = r.Text(0, 1);
    out->address = static_cast<std::uint32_t>(r.Value(0, 2).toLongLong());
    out->port = static_cast<std::uint16_t>(r.Value(0, 3).toInt());
    out->node = r.Text(0, 4);
    out->leaseUntilMs = r.Value(0, 5).toLongLong();
    out->callKey = KeyOf(r.Value(0, 6));
    return {};
}

// The comparison is strict, while SqlQueryPresence accepts a lease equal to the limit, so a lease
// that ends exactly now still counts as live in both. RETURNING gives the e-mails of the deleted
// rows, which are appended to gone; the pointer must not be null.
Outcome SqlRemoveExpired(PgConnection& c, qint64 nowMs, QStringList* gone) {
    if (!c.IsOpen()) return Closed(c);
    // Several nodes may sweep at once: each row is deleted (and reported) by one of them.
    const PgResult r =
        c.Exec("DELETE FROM presence WHERE lease_until < $1 + hvnd_now_ms() - $2 RETURNING email",
               {Num(nowMs), Now()});
    if (!r.Ok()) return Judge(r, c);
    for (int i = 0; i < r.Rows(); ++i) gone->append(r.Text(i, 0));
    return {};
}

// The last argument false of set_config makes the settings last for the session and not just for
// the transaction. A new session starts without them, so this has to run after each reconnect:
// without the node name the notices would have no sender, and without hvnd.call_keys the trigger
// would clear the key of a row that moves.
bool SqlIdentify(PgConnection& c, const QString& node) {
    return c
        .Exec(
            "SELECT set_config('hvnd.node', $1, false), set_config('hvnd.call_keys', 'on', "
            "false)",
            {Utf8(node)})
        .Ok();
}

}  // namespace

// Every presence row and every account's e-mail, as one connection read them.
struct PgDirectoryStore::Snapshot {
    // Set only after all three reads have succeeded. Until then the other fields may be partly
    // filled and must not be applied.
    bool ok = false;
    QString error;
    // The database's clock minus the node's, used to convert the leases in notices, which arrive
    // in the database's time.
    qint64 clockOffsetMs = 0;
    QHash<QString, PresenceRecord> presence;
    QSet<QString> accounts;
};

namespace {

// Rows beyond what a node keeps in memory for its look-ups are a fault of the database.
PgDirectoryStore::Snapshot* SqlLoad(PgConnection& c, PgDirectoryStore::Snapshot* s) {
    // Expired rows are loaded as well, since the look-ups judge the lease themselves. Leases are
    // converted while they are read, so the copy holds node time throughout. The pointer passed in
    // is returned on success and failure alike, which lets a caller test ok in the same
    // expression.
    const QByteArray local = Now();
    const PgResult offset = c.Exec("SELECT hvnd_now_ms() - $1::bigint", {local});
    if (!offset.Ok()) {
        s->error = offset.Error();
        return s;
    }
    s->clockOffsetMs = offset.Value(0, 0).toLongLong();
    const PgResult r = c.Exec(
        "SELECT email, name, address, port, node, lease_until - hvnd_now_ms() + $1, "
        "encode(call_key, 'hex') FROM presence",
        {local});
    if (!r.Ok()) {
        s->error = r.Error();
        return s;
    }
    s->presence.reserve(r.Rows());
    for (int i = 0; i < r.Rows(); ++i) {
        PresenceRecord p;
        p.email = r.Text(i, 0);
        p.name = r.Text(i, 1);
        p.address = static_cast<std::uint32_t>(r.Value(i, 2).toLongLong());
        p.port = static_cast<std::uint16_t>(r.Value(i, 3).toInt());
        p.node = r.Text(i, 4);
        p.leaseUntilMs = r.Value(i, 5).toLongLong();
        p.callKey = KeyOf(r.Value(i, 6));
        s->presence.insert(p.email, p);
    }
    const PgResult a = c.Exec("SELECT email FROM account");
    if (!a.Ok()) {
        s->error = a.Error();
        return s;
    }
    s->accounts.reserve(a.Rows());
    for (int i = 0; i < a.Rows(); ++i) s->accounts.insert(a.Text(i, 0));
    s->ok = true;
    return s;
}

}  // namespace

PgDirectoryStore::PgDirectoryStore(QObject* parent) : QObject(parent) {}

PgDirectoryStore::~PgDirectoryStore() {
    // The workers finish what was posted; their answers are not delivered any more.
    accountsDb_.reset();
    presenceDb_.reset();
    noticesDb_.reset();
}

bool PgDirectoryStore::IsOpen() const {
    // During Open the connection is still here and can be asked directly. Later it belongs to its
    // worker's thread, so the answer comes from a flag that the queued Lost and Restored signals
    // set; it can therefore trail the real state by a moment.
    return db_ ? db_->IsOpen() : noticesDb_ && connected_;
}

// The connections may be touched only on their workers' threads, so the new interval is posted to
// each of them. Before Open there are no workers and the call has no effect.
void PgDirectoryStore::SetReconnectInterval(int ms) {
    for (PgWorker* w : {noticesDb_.get(), accountsDb_.get(), presenceDb_.get()})
        if (w) w->Post([ms](PgConnection& c) { c.SetReconnectInterval(ms); });
}

PgOutcome PgDirectoryStore::Sync(const std::function<PgOutcome(PgConnection&)>& f) {
    // At start the connection is still here; then it is on its worker, and a synchronous call
    // (tests, tools) waits for its turn there.
    if (db_) return f(*db_);
    if (!noticesDb_) return {StoreStatus::Unreachable, QStringLiteral("not open")};
    // The lambda may hold references to the promise and to f because this thread does not leave
    // the function before the result is there. For the same reason a call from the worker's own
    // thread would wait for itself for ever.
    std::promise<PgOutcome> done;
    std::future<PgOutcome> result = done.get_future();
    noticesDb_->Post([&](PgConnection& c) { done.set_value(f(c)); });
    return result.get();
}

StoreStatus PgDirectoryStore::Note(const Outcome& o) const {
    // NotFound is a normal answer, so it does not replace the last error. A success does not clear
    // it either: the text describes the latest failure, not the latest call.
    if (o.st != StoreStatus::Ok && o.st != StoreStatus::NotFound) lastError_ = o.error;
    return o.st;
}

// Opens and names the connection on the calling thread, so that a failure can still be reported by
// Open, and hands it to a worker only afterwards. The pointer error must be valid. On failure the
// result is null and the connection is closed with its owner.
std::unique_ptr<PgWorker> PgDirectoryStore::OpenWorker(const QString& url, QString* error) {
    auto c = std::make_unique<PgConnection>(url);
    c->SetWatchNotifications(false);
    if (!c->Open() || !SqlIdentify(*c, node_)) {
        *error = c->LastError();
        return nullptr;
    }
    // After a reconnect the session names this node again (the presence triggers skip a
    // node's own changes by that name).
    return std::make_unique<PgWorker>(std::move(c),
                                      [node = node_](PgConnection& c) { SqlIdentify(c, node); });
}

bool PgDirectoryStore::Open(const QString& url, const QString& node, QString* error) {
    // Set first, because OpenWorker and the naming of the sessions read it, and OnNotification
    // compares with it to recognise this node's own changes.
    node_ = node;
    db_ = std::make_unique<PgConnection>(url);
    // A failed Open leaves nothing half open: workers and connection are released whatever step
    // failed.
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        accountsDb_.reset();
        presenceDb_.reset();
        noticesDb_.reset();
        db_.reset();
        return false;
    };
    if (!db_->Open())
        return fail(QStringLiteral("cannot reach the database: %1").arg(db_->LastError()));
    QString why;
    if (!Migrate(&why)) return fail(why);
    if (!SqlIdentify(*db_, node_))
        return fail(QStringLiteral("database error: %1").arg(db_->LastError()));
    // Listening before the copy is loaded: a change made meanwhile arrives afterwards.
    if (!db_->Listen(QString::fromLatin1(kChannel)))
        return fail(QStringLiteral("cannot listen for presence: %1").arg(db_->LastError()));
    if (!db_->Listen(QString::fromLatin1(kAccountChannel)))
        return fail(QStringLiteral("cannot listen for accounts: %1").arg(db_->LastError()));
    Snapshot s;
    if (!SqlLoad(*db_, &s)->ok) return fail(QStringLiteral("database error: %1").arg(s.error));
    Apply(std::move(s));
    // The statements of the running node go on two connections of their own, each on its own
    // thread: accounts (registrations, changes) and presence (the tick's batches, sweeps).
    accountsDb_ = OpenWorker(url, &why);
    if (accountsDb_) presenceDb_ = OpenWorker(url, &why);
    if (!presenceDb_) return fail(QStringLiteral("cannot reach the database: %1").arg(why));
    // From here on the listening connection lives on a thread of its own too: its socket is
    // watched there, and after a reconnect it subscribes again (LISTEN) and names this node
    // again there, so that a database that answers slowly or not at all just then never holds up
    // the event loop. Its notices and its state come to this object's thread as queued signals.
    PgConnection* notices = db_.get();
    // The plain pointer is taken before db_ is moved into the worker, and the object it names
    // stays the same. The signals are connected before that too, so no notice or loss can come up
    // on the worker's thread while nobody is attached.
    connect(notices, &PgConnection::Notification, this, &PgDirectoryStore::OnNotification);
    connect(notices, &PgConnection::Lost, this, [this](const QString& why) {
        connected_ = false;
        emit Lost(why);
    });
    connect(notices, &PgConnection::Restored, this, [this] {
        connected_ = true;
        Reload();
    });
    // Has to be true before db_ is moved away, because from then on IsOpen goes by this flag
    // instead of the connection.
    connected_ = true;
    noticesDb_ = std::make_unique<PgWorker>(
        std::move(db_), [node = node_](PgConnection& c) { SqlIdentify(c, node); });
    return true;
}

// Replaces everything at once on this object's thread, so no look-up sees new presence rows beside
// old accounts. The clock offset comes from the same load, and notices that follow are converted
// with it.
void PgDirectoryStore::Apply(Snapshot s) {
    presence_ = std::move(s.presence);
    clockOffsetMs_ = s.clockOffsetMs;
    accounts_ = std::move(s.accounts);
    accountsKnown_ = true;
}

void PgDirectoryStore::Reload() {
    // Read on a worker: the copy meanwhile stays as it was, and the notices that arrive are
    // kept and applied over the new copy (they may be newer than what it read).
    loading_ = true;
    Run<Snapshot>(
        accountsDb_.get(), [](PgConnection& c, Snapshot* s) { SqlLoad(c, s); },
        [this](Snapshot& s) {
            if (!s.ok) {
                // The worker's connection may still be on its way back.
                lastError_ = s.error;
                // The flag loading_ stays set during the wait, so notices go on being held for the
                // attempt that succeeds, and look-ups keep using the old copy.
                QTimer::singleShot(1000, this, &PgDirectoryStore::Reload);
                return;
            }
            Apply(std::move(s));
            // Cleared before the replay, since OnNotification would otherwise put each notice
            // straight back into held_. The list is moved out first so that the loop runs over a
            // list nothing else changes.
            loading_ = false;
            const auto held = std::exchange(held_, {});
            for (const auto& [channel, payload] : held) OnNotification(channel, payload);
            // Some notices were dropped while the copy was read, so it may lack changes and is
            // read once more. Restored is emitted only after a load that lost none. The listener
            // hears of replayed notices but not of differences the new copy brought, so the signal
            // is what tells others to look again.
            if (std::exchange(heldOverflow_, false)) return Reload();
            emit Restored();
        });
}

template <class R>
void PgDirectoryStore::Run(PgWorker* worker, std::function<void(PgConnection&, R*)> work,
                           std::function<void(R&)> deliver) {
    // The counter is raised and lowered on this object's thread only, so it needs no lock. The
    // work runs on the worker's thread and may use just the connection, its captures and the
    // result; members are for deliver, which runs back here. The result is shared because it has
    // to outlive the worker's lambda and be the same object in both.
    ++inFlight_;
    worker->Post([this, work = std::move(work), deliver = std::move(deliver)](PgConnection& c) {
        auto r = std::make_shared<R>();
        work(c, r.get());
        QMetaObject::invokeMethod(
            this,
            [this, r, deliver] {
                --inFlight_;
                deliver(*r);
            },
            Qt::QueuedConnection);
    });
}

// Waits until the answers of all posted work are delivered or the time is up. It hands out only
// the events posted to this object, so timers and other objects do not run meanwhile, and it must
// be called on this object's thread. Answers still missing at the deadline are not lost; the event
// loop delivers them later.
void PgDirectoryStore::Drain(int ms) {
    QDeadlineTimer deadline(ms);
    while (inFlight_ > 0 && !deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(this);
        if (inFlight_ > 0) QThread::msleep(1);
    }
}

// No value means that no load has succeeded yet, which is different from false. A false can be out
// of date for a moment, when another node has created the account and its notice is still on the
// way.
std::optional<bool> PgDirectoryStore::KnowsAccount(const QString& email) const {
    if (!accountsKnown_) return std::nullopt;
    return accounts_.contains(email);
}

// Runs in one transaction: PostgreSQL rolls back table definitions too, so a step that fails
// leaves the database as it was and the next start tries again from the same version. The steps
// must therefore stay between BEGIN and COMMIT.
bool PgDirectoryStore::Migrate(QString* error) {
    auto fail = [&](const QString& why) {
        db_->Exec("ROLLBACK");
        *error = why;
        return false;
    };
    if (!db_->Exec("BEGIN").Ok()) return fail(db_->LastError());
    // Nodes starting together wait for each other here; the lock ends with the transaction.
    if (!db_->Exec("SELECT pg_advisory_xact_lock(7770)").Ok())
        return fail(QStringLiteral("cannot lock the schema"));
    // Two counts tell three cases apart. With 0 and 0 the schema is empty and gets its version
    // table; with 0 and 5 there are foreign tables and the start is refused; with 1 and 5 the
    // version is read. Only the connection's current schema is looked at.
    const PgResult tables = db_->Exec(
        "SELECT count(*) FILTER (WHERE table_name = 'schema_version'), count(*) "
        "FROM information_schema.tables WHERE table_schema = current_schema()");
    if (!tables.Ok()) return fail(tables.Error());
    int version = 0;
    if (tables.Value(0, 1).toInt() > 0) {
        if (tables.Value(0, 0).toInt() != 1)
            return fail(QStringLiteral("the database holds tables of another program"));
        // The maximum of an empty table is NULL, not 0. A version table without a row is therefore
        // reported as damaged and not taken for a new database, on which the tables would be
        // created a second time.
        const PgResult v = db_->Exec("SELECT max(version) FROM schema_version");
        if (!v.Ok() || v.IsNull(0, 0))
            return fail(QStringLiteral("a damaged schema_version table"));
        version = v.Value(0, 0).toInt();
        if (version > kSchemaVersion)
            return fail(QStringLiteral("the database has schema version %1, newer than this hvnd "
                                       "(%2); use a newer hvnd")
                            .arg(version)
                            .arg(kSchemaVersion));
    } else if (const PgResult c =
                   db_->Exec("CREATE TABLE schema_version (version integer NOT NULL)");
               !c.Ok()) {
        return fail(c.Error());
    }
    // Each step brings version n-1 to n; later versions add their step here.
    if (version < 1) {
        if (const PgResult r = db_->ExecScript(kSchemaV1); !r.Ok()) return fail(r.Error());
    }
    if (version < 2) {
        if (const PgResult r = db_->ExecScript(kSchemaV2); !r.Ok()) return fail(r.Error());
    }
    // Tests for the column itself because the version number says nothing about it. The check
    // comes after the first step, which creates the presence table, and under the lock, so two
    // nodes starting together cannot both try to add the column.
    const PgResult keys = db_->Exec(
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'presence' AND column_name = 'call_key'");
    if (!keys.Ok()) return fail(keys.Error());
    if (keys.Value(0, 0).toInt() == 0) {
        if (const PgResult r = db_->ExecScript(kCallKeys); !r.Ok()) return fail(r.Error());
    }
    if (version < kSchemaVersion) {
        if (const PgResult r = db_->Exec("INSERT INTO schema_version (version) VALUES ($1)",
                                         {Num(kSchemaVersion)});
            !r.Ok())
            return fail(r.Error());
    }
    // Makes the steps visible to other nodes and releases the lock they may be waiting for.
    if (const PgResult r = db_->Exec("COMMIT"); !r.Ok()) return fail(r.Error());
    return true;
}

// ---- the copy of the presence rows and the set of accounts, after a write ----------------------

void PgDirectoryStore::Created(const Account& a, StoreStatus st) {
    // A Conflict proves that the account exists, perhaps made by another node whose notice has not
    // come yet, so the e-mail belongs in the set just as after a success.
    if (st == StoreStatus::Ok || st == StoreStatus::Conflict) accounts_.insert(a.email);
}

void PgDirectoryStore::Updated(const QString& email, const Account& a, StoreStatus st) {
    if (st == StoreStatus::Ok && a.email != email) {
        accounts_.remove(email);
        accounts_.insert(a.email);
    }
}

void PgDirectoryStore::Upserted(const QList<PresenceRecord>& records) {
    // Entered in list order, so of two records with the same e-mail the later stays, which agrees
    // with what SqlUpsert stores. The leases are already in node time and need no conversion.
    for (const PresenceRecord& p : records) presence_.insert(p.email, p);
}

// Applies the same condition on the node as the SQL. An entry that a notice has meanwhile moved to
// another node keeps the lease that came with it.
void PgDirectoryStore::Renewed(const QString& node, const QStringList& emails, qint64 lease) {
    for (const QString& e : emails) {
        auto it = presence_.find(e);
        if (it != presence_.end() && it->node == node) it->leaseUntilMs = lease;
    }
}

// Follows SqlRemove: an entry that names another node by now stays. The copy has to be changed
// here, since the notice of the deletion bears this node's name and is skipped when it arrives.
void PgDirectoryStore::Removed(const QString& node, const QStringList& emails) {
    for (const QString& e : emails) {
        auto it = presence_.find(e);
        if (it != presence_.end() && it->node == node) presence_.erase(it);
    }
}

// ---- the synchronous calls, on the node's own connection ----------------------------------------

StoreStatus PgDirectoryStore::FindAccount(const QString& email, Account* out) {
    if (!HasDb()) return StoreStatus::Unreachable;
    return Note(Sync([&](PgConnection& c) { return SqlFindAccount(c, email, out); }));
}

StoreStatus PgDirectoryStore::SaveProven(const QList<ProvenLogin>& logins) {
    if (!HasDb()) return StoreStatus::Unreachable;
    return Note(Sync([&](PgConnection& c) { return SqlSaveProven(c, logins); }));
}

StoreStatus PgDirectoryStore::CreateAccount(const Account& a) {
    if (!HasDb()) return StoreStatus::Unreachable;
    // The set of accounts is changed only once the database has answered, so a failed write leaves
    // it as it was.
    const StoreStatus st = Note(Sync([&](PgConnection& c) { return SqlCreateAccount(c, a); }));
    Created(a, st);
    return st;
}

StoreStatus PgDirectoryStore::UpdateAccount(const QString& email, const Account& a) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const StoreStatus st =
        Note(Sync([&](PgConnection& c) { return SqlUpdateAccount(c, email, a); }));
    Updated(email, a, st);
    return st;
}

StoreStatus PgDirectoryStore::UpsertPresence(const QList<PresenceRecord>& records) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const StoreStatus st = Note(Sync([&](PgConnection& c) { return SqlUpsert(c, records); }));
    if (st == StoreStatus::Ok) Upserted(records);
    return st;
}

StoreStatus PgDirectoryStore::RenewLeases(const QString& node, const QStringList& emails,
                                          qint64 leaseUntilMs) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const StoreStatus st =
        Note(Sync([&](PgConnection& c) { return SqlRenew(c, node, emails, leaseUntilMs); }));
    if (st == StoreStatus::Ok) Renewed(node, emails, leaseUntilMs);
    return st;
}

StoreStatus PgDirectoryStore::RemovePresence(const QString& node, const QStringList& emails) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const StoreStatus st = Note(Sync([&](PgConnection& c) { return SqlRemove(c, node, emails); }));
    if (st == StoreStatus::Ok) Removed(node, emails);
    return st;
}

// Deletes by node alone, without a list of e-mails, and drops the same entries from the copy. The
// delete trigger fires for each row, so the other nodes get one notice for each telephone.
StoreStatus PgDirectoryStore::RemoveNodePresence(const QString& node) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const StoreStatus st = Note(Sync([&](PgConnection& c) {
        if (!c.IsOpen()) return Closed(c);
        return Judge(c.Exec("DELETE FROM presence WHERE node = $1", {Utf8(node)}), c);
    }));
    if (st == StoreStatus::Ok)
        presence_.removeIf([&](const auto& it) { return it.value().node == node; });
    return st;
}

StoreStatus PgDirectoryStore::FindPresence(const QString& email, qint64 nowMs,
                                           PresenceRecord* out) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const auto it = presence_.constFind(email);
    if (!IsOpen()) {
        // The database is away: the copy as it was last known still finds people whose lease
        // has not run out (their addresses rarely change); nobody else can be said to be offline.
        if (it == presence_.cend() || it->leaseUntilMs < nowMs) return StoreStatus::Unreachable;
        if (out) *out = *it;
        return StoreStatus::Ok;
    }
    // A missing entry is answered without asking the database: additions by other nodes arrive as
    // notices and this node's own are entered directly. Only an entry that seems to have run out
    // is worth a query.
    if (it == presence_.cend()) return StoreStatus::NotFound;
    if (it->leaseUntilMs >= nowMs) {
        if (out) *out = *it;
        return StoreStatus::Ok;
    }
    // Renewed since, perhaps: renewals are not published.
    PresenceRecord fresh;
    // If the copy says 1000, the time is 1200 and the row was renewed until 5000, the row is
    // found, the copy takes the new lease, and look-ups up to 5000 are answered from memory again.
    const StoreStatus st =
        Note(Sync([&](PgConnection& c) { return SqlQueryPresence(c, email, nowMs, &fresh); }));
    if (st == StoreStatus::Ok) {
        presence_.insert(email, fresh);
        if (out) *out = fresh;
    }
    return st;
}

StoreStatus PgDirectoryStore::RemoveExpiredPresence(qint64 nowMs, QStringList* gone) {
    if (!HasDb()) return StoreStatus::Unreachable;
    QStringList removed;
    const StoreStatus st =
        Note(Sync([&](PgConnection& c) { return SqlRemoveExpired(c, nowMs, &removed); }));
    // A sweep can hit rows of all nodes, so the entries go without a test of the node. On failure
    // the list is empty and the copy stays unchanged.
    for (const QString& e : removed) presence_.remove(e);
    if (gone) *gone += removed;
    return st;
}

namespace {
// The row number comes from the sequence and sent_ms is left NULL, as neither is named here. The
// cookie is sent as hex and decoded in the database, so its bytes never have to pass as text.
Outcome SqlAddInvitation(PgConnection& c, const Invitation& inv) {
    if (!c.IsOpen()) return Closed(c);
    return Judge(
        c.Exec("INSERT INTO invitation (friend_email, own_email, own_name, message, cookie, "
               "from_address, created_ms) VALUES ($1, $2, $3, $4, decode($5, 'hex'), $6, $7)",
               {Utf8(inv.friendEmail), Utf8(inv.ownEmail), Utf8(inv.ownName), Utf8(inv.message),
                inv.cookie.toHex(), Num(inv.fromAddress), Num(inv.createdMs)}),
        c);
}
}  // namespace

StoreStatus PgDirectoryStore::AddInvitation(const Invitation& inv) {
    if (!HasDb()) return StoreStatus::Unreachable;
    return Note(Sync([&](PgConnection& c) { return SqlAddInvitation(c, inv); }));
}

void PgDirectoryStore::AddInvitationAsync(const Invitation& inv, StatusDone done) {
    // When refused, done is called at once, before this function returns; otherwise it is called
    // later from the event loop. A caller has to cope with both.
    if (!accountsDb_ || AccountQueueFull()) return done(StoreStatus::Unreachable);
    ++accountJobs_;
    Run<Outcome>(
        accountsDb_.get(), [inv](PgConnection& c, Outcome* o) { *o = SqlAddInvitation(c, inv); },
        [this, done = std::move(done)](Outcome& o) {
            --accountJobs_;
            done(Note(o));
        });
}

// ---- the asynchronous calls, on the workers
// ------------------------------------------------------

namespace {
// The answers below carry what a worker has read to the deliver step. Run creates them empty on
// the worker's thread, so each has to be default constructible.
struct AccountAnswer {
    Outcome outcome;
    Account account;
};
struct ExpiredAnswer {
    Outcome outcome;
    QStringList gone;
};
// A part of the batch that was empty keeps its default outcome, which is the same value Judge
// returns for success, so it is reported as Ok.
struct BatchAnswer {
    Outcome proven, removals, upserts, renewals;
};
struct PresenceAnswer {
    Outcome outcome;
    PresenceRecord record;
};
}  // namespace

// Counts the account and invitation jobs that are accepted but not answered yet, the running one
// included. The limit keeps a slow database from piling up requests without end. A refusal also
// sets the last error, so callers need not do so.
bool PgDirectoryStore::AccountQueueFull() {
    if (accountJobs_ < kMaxAccountJobs) return false;
    lastError_ =
        QStringLiteral("%1 account requests wait for the database already").arg(kMaxAccountJobs);
    return true;
}

void PgDirectoryStore::FindAccountAsync(const QString& email, AccountDone done) {
    // The e-mail is copied into the work because the caller's string may be gone when the worker
    // gets to it. If the account is not found or the query fails, done receives an Account with
    // default values, so the status has to be tested first.
    if (!accountsDb_ || AccountQueueFull()) return done(StoreStatus::Unreachable, Account{});
    ++accountJobs_;
    Run<AccountAnswer>(
        accountsDb_.get(),
        [email](PgConnection& c, AccountAnswer* a) {
            a->outcome = SqlFindAccount(c, email, &a->account);
        },
        [this, done = std::move(done)](AccountAnswer& a) {
            --accountJobs_;
            done(Note(a.outcome), a.account);
        });
}

void PgDirectoryStore::CreateAccountAsync(const Account& account, StatusDone done) {
    if (!accountsDb_ || AccountQueueFull()) return done(StoreStatus::Unreachable);
    ++accountJobs_;
    Run<Outcome>(
        accountsDb_.get(),
        [account](PgConnection& c, Outcome* o) { *o = SqlCreateAccount(c, account); },
        [this, account, done = std::move(done)](Outcome& o) {
            // Lowered before done runs, so that a follow-up request made from inside done finds
            // the freed place in the queue. The set of accounts is brought up to date before done
            // too, so KnowsAccount already gives the new answer there.
            --accountJobs_;
            const StoreStatus st = Note(o);
            Created(account, st);
            done(st);
        });
}

void PgDirectoryStore::UpdateAccountAsync(const QString& email, const Account& account,
                                          StatusDone done) {
    if (!accountsDb_ || AccountQueueFull()) return done(StoreStatus::Unreachable);
    ++accountJobs_;
    Run<Outcome>(
        accountsDb_.get(),
        [email, account](PgConnection& c, Outcome* o) { *o = SqlUpdateAccount(c, email, account); },
        [this, email, account, done = std::move(done)](Outcome& o) {
            --accountJobs_;
            const StoreStatus st = Note(o);
            Updated(email, account, st);
            done(st);
        });
}

void PgDirectoryStore::WritePresenceAsync(const PresenceBatch& b,
                                          std::function<void(const PresenceBatchResult&)> done) {
    if (!presenceDb_) {
        PresenceBatchResult r;
        r.proven = r.removals = r.upserts = r.renewals = StoreStatus::Unreachable;
        return done(r);
    }
    // The order matters: removals come before registrations, so an e-mail that is in both lists
    // ends up present, and renewals come last, so they can also reach rows just written. Each part
    // is a statement of its own and can fail alone; the others stay done, and the result has one
    // status for each part.
    Run<BatchAnswer>(
        presenceDb_.get(),
        [b](PgConnection& c, BatchAnswer* a) {
            if (!b.proven.isEmpty()) a->proven = SqlSaveProven(c, b.proven);
            if (!b.removals.isEmpty()) a->removals = SqlRemove(c, b.node, b.removals);
            if (!b.upserts.isEmpty()) a->upserts = SqlUpsert(c, b.upserts);
            if (!b.renewals.isEmpty())
                a->renewals = SqlRenew(c, b.node, b.renewals, b.leaseUntilMs);
        },
        [this, b, done = std::move(done)](BatchAnswer& a) {
            PresenceBatchResult r;
            r.proven = Note(a.proven);
            // The copy is changed in the same order as the database, and only for the parts that
            // succeeded. Until this runs, look-ups still see the state before the batch.
            if ((r.removals = Note(a.removals)) == StoreStatus::Ok) Removed(b.node, b.removals);
            if ((r.upserts = Note(a.upserts)) == StoreStatus::Ok) Upserted(b.upserts);
            if ((r.renewals = Note(a.renewals)) == StoreStatus::Ok)
                Renewed(b.node, b.renewals, b.leaseUntilMs);
            done(r);
        });
}

void PgDirectoryStore::RemoveExpiredPresenceAsync(
    qint64 nowMs, std::function<void(StoreStatus, const QStringList&)> done) {
    if (!presenceDb_) return done(StoreStatus::Unreachable, {});
    Run<ExpiredAnswer>(
        presenceDb_.get(),
        [nowMs](PgConnection& c, ExpiredAnswer* a) {
            a->outcome = SqlRemoveExpired(c, nowMs, &a->gone);
        },
        [this, done = std::move(done)](ExpiredAnswer& a) {
            // Needed although each deletion is published: the notices of this sweep name this node
            // as the sender, and OnNotification ignores those.
            for (const QString& e : std::as_const(a.gone)) presence_.remove(e);
            done(Note(a.outcome), a.gone);
        });
}

// The look-up that never waits for the database. It differs from FindPresence on an expired entry:
// with the database reachable it returns the entry at once as found and starts a refresh, while
// FindPresence holds the caller until the row has been read.
StoreStatus PgDirectoryStore::FindPresenceNow(const QString& email, qint64 nowMs,
                                              PresenceRecord* out) {
    if (!HasDb()) return StoreStatus::Unreachable;
    const auto it = presence_.constFind(email);
    if (it == presence_.cend()) return IsOpen() ? StoreStatus::NotFound : StoreStatus::Unreachable;
    if (it->leaseUntilMs < nowMs) {
        if (!IsOpen()) return StoreStatus::Unreachable;
        // Renewals are not published: the copy's lease runs out while the row lives on. The row
        // is read again in the background; until then it counts as what it was, since a row
        // that really lapsed is swept within a keep-alive interval by some node, and that
        // removal is published.
        Refresh(email, nowMs);
    }
    // The iterator is still valid after Refresh, because that call only posts work; the copy
    // changes later, when the answer is delivered by the event loop.
    if (out) *out = *it;
    return StoreStatus::Ok;
}

void PgDirectoryStore::Refresh(const QString& email, qint64 nowMs) {
    // At most one query runs for an e-mail, however often it is looked up meanwhile, and the
    // number of queries at a time is limited. A look-up that is skipped here loses nothing, since
    // the next one for that entry tries again.
    if (!presenceDb_ || refreshing_.contains(email) || refreshing_.size() >= kMaxRefreshes) return;
    refreshing_.insert(email);
    Run<PresenceAnswer>(
        presenceDb_.get(),
        [email, nowMs](PgConnection& c, PresenceAnswer* a) {
            a->outcome = SqlQueryPresence(c, email, nowMs, &a->record);
        },
        [this, email, nowMs](PresenceAnswer& a) {
            refreshing_.remove(email);
            const StoreStatus st = Note(a.outcome);
            // While the query ran a notice or a write may have replaced the entry. On NotFound it
            // is therefore erased only if its lease is still past: with a time of 1200, an entry
            // until 1000 goes, but one that has since become 5000 stays. When the database could
            // not be reached the entry is kept as it is.
            auto it = presence_.find(email);
            if (st == StoreStatus::Ok)
                presence_.insert(email, a.record);
            else if (st == StoreStatus::NotFound && it != presence_.end() &&
                     it->leaseUntilMs < nowMs)
                presence_.erase(it);
        });
}

void PgDirectoryStore::OnNotification(const QString& channel, const QByteArray& payload) {
    // While a load runs, a notice may be older or newer than what the load reads, so it waits. If
    // too many gather, the list is emptied and the flag makes Reload read everything again, which
    // bounds the memory used in a long load.
    if (loading_) {
        if (held_.size() >= kMaxHeldNotices) {
            held_.clear();
            heldOverflow_ = true;
        } else {
            held_.append({channel, payload});
        }
        return;
    }
    if (channel == QLatin1String(kAccountChannel)) {
        // The node's own account changes pass here as well, which does no harm, as adding or
        // removing an e-mail twice gives the same set. Text that is not valid JSON becomes an
        // empty object and changes nothing.
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        if (o.contains(QStringLiteral("gone")))
            accounts_.remove(o.value(QStringLiteral("gone")).toString());
        if (o.contains(QStringLiteral("new")))
            accounts_.insert(o.value(QStringLiteral("new")).toString());
        return;
    }
    if (channel != QLatin1String(kChannel)) return;
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    if (o.isEmpty()) return;
    // This node's own writes are in the copy already (and may be newer than their notice).
    if (o.value(QStringLiteral("by")).toString() == node_) return;
    PresenceChange change;
    change.email = o.value(QStringLiteral("email")).toString();
    change.online = o.value(QStringLiteral("on")).toBool();
    change.record.email = change.email;
    change.record.node = o.value(QStringLiteral("node")).toString();
    if (change.online) {
        change.record.name = o.value(QStringLiteral("name")).toString();
        change.record.address =
            static_cast<std::uint32_t>(o.value(QStringLiteral("address")).toInteger());
        change.record.port = static_cast<std::uint16_t>(o.value(QStringLiteral("port")).toInt());
        // The lease in a notice is in the database's time. With the offset 500 from the last load,
        // 2100 becomes 1600 on this node's clock, the same value a direct read would give.
        change.record.leaseUntilMs = o.value(QStringLiteral("lease")).toInteger() - clockOffsetMs_;
        change.record.callKey = KeyOf(o.value(QStringLiteral("key")).toString().toLatin1());
        const auto was = presence_.constFind(change.email);
        // Has to be worked out before the insert below, which overwrites the entry that was points
        // to. It is true only if node, address, port and name are unchanged and the key is not.
        const bool rekeyed = was != presence_.cend() && was->node == change.record.node &&
                             was->address == change.record.address &&
                             was->port == change.record.port && was->name == change.record.name &&
                             was->callKey != change.record.callKey;
        presence_.insert(change.email, change.record);
        // Only the key changed: nothing for the watchers.
        if (rekeyed) return;
    } else if (auto it = presence_.find(change.email);
               it != presence_.end() && it->node == change.record.node) {
        // Erased only if the copy still places the telephone at the node the notice names. After a
        // move from A to B, a removal that concerns A leaves the entry for B in place.
        presence_.erase(it);
    }
    // Called after the copy has been changed, so a look-up made by the listener sees the new
    // state. Writes of this node do not come this way, and a removal is passed on even if the copy
    // kept its entry; the record names the node concerned.
    if (listener_) listener_(change);
}

}  // namespace hvn::server
