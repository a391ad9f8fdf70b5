#include "server/PgConnection.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <libpq-fe.h>

#include <vector>

namespace hvn::server {

PgResult::PgResult(pg_result* result) : result_(result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    ok_ = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok_) {
        // libpq's messages may span lines (DETAIL, HINT): one line for our log.
        error_ = result ? QString::fromUtf8(PQresultErrorMessage(result))
                              .trimmed()
                              .replace(QLatin1Char('\n'), QStringLiteral("; "))
                        : QStringLiteral("no result from the database server");
        if (result) {
            if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state_ = s;
        }
    }
}

PgResult PgResult::Failure(QString error) {
    PgResult r;
    r.error_ = std::move(error);
    return r;
}

void PgResult::Deleter::operator()(pg_result* r) const {
    PQclear(r);
}

int PgResult::Rows() const {
    return ok_ && result_ ? PQntuples(result_.get()) : 0;
}

int PgResult::Affected() const {
    if (!ok_ || !result_) return 0;
    return QByteArray(PQcmdTuples(result_.get())).toInt();
}

QByteArray PgResult::Value(int row, int column) const {
    if (row < 0 || row >= Rows() || column < 0 || column >= PQnfields(result_.get())) return {};
    return QByteArray(PQgetvalue(result_.get(), row, column),
                      PQgetlength(result_.get(), row, column));
}

bool PgResult::IsNull(int row, int column) const {
    if (row < 0 || row >= Rows() || column < 0 || column >= PQnfields(result_.get())) return true;
    return PQgetisnull(result_.get(), row, column) != 0;
}

namespace {

// Connection parameters: our defaults, then the URL, whose values win (libpq lets the keywords
// expanded from "dbname" override those before it). The TCP settings bound how long a statement
// can wait on a database host that vanished from the network (no answer, no reset): a few
// seconds, not the minutes of the system's defaults, since the node's event loop waits with it.
struct Params {
    std::vector<QByteArray> keys, values;
    std::vector<const char*> k, v;
    Params(const QString& url, int timeoutSeconds) {
        keys = {"connect_timeout",     "application_name", "keepalives",       "keepalives_idle",
                "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname"};
        values = {
            QByteArray::number(timeoutSeconds), "hvnd", "1", "5", "2", "2", "5000", url.toUtf8()};
        for (size_t i = 0; i < keys.size(); ++i) {
            k.push_back(keys[i].constData());
            v.push_back(values[i].constData());
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
    }
};

QString ConnError(pg_conn* c) {
    if (!c) return QStringLiteral("out of memory");
    return QString::fromUtf8(PQerrorMessage(c))
        .trimmed()
        .replace(QLatin1Char('\n'), QStringLiteral("; "));
}

}  // namespace

PgConnection::PgConnection(QString url, QObject* parent) : QObject(parent), url_(std::move(url)) {
    reconnectTimer_ = new QTimer(this);
    reconnectTimer_->setInterval(1000);
    connect(reconnectTimer_, &QTimer::timeout, this, &PgConnection::TryReconnect);
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(20);
    connect(pollTimer_, &QTimer::timeout, this, &PgConnection::PollReconnect);
}

PgConnection::~PgConnection() {
    delete notifier_;
    if (pending_) PQfinish(pending_);
    if (conn_) PQfinish(conn_);
}

void PgConnection::SetReconnectInterval(int ms) {
    reconnectTimer_->setInterval(ms);
}

bool PgConnection::Open(int timeoutSeconds) {
    // expand_dbname = 1: the "dbname" value is the whole URL or connection string.
    Params p(url_, timeoutSeconds);
    pg_conn* c = PQconnectdbParams(p.k.data(), p.v.data(), 1);
    if (!c || PQstatus(c) != CONNECTION_OK) {
        lastError_ = ConnError(c);
        if (c) PQfinish(c);
        return false;
    }
    if (conn_) PQfinish(conn_);
    conn_ = c;
    lost_ = false;
    if (!Subscribe()) return false;
    WatchSocket();
    return true;
}

PgResult PgConnection::Exec(const char* sql, const QList<QByteArray>& params) {
    if (!IsOpen())
        return PgResult::Failure(QStringLiteral("database unreachable: %1").arg(lastError_));
    // Text parameters end at their first zero byte inside libpq: a value holding one would
    // silently become a shorter value ("a@b\0x" matching "a@b"), so it is refused instead.
    for (const QByteArray& p : params)
        if (p.contains('\0'))
            return PgResult::Failure(QStringLiteral("a parameter holds a zero byte"));
    std::vector<const char*> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    lengths.reserve(params.size());
    for (const QByteArray& p : params) {
        values.push_back(p.isNull() ? nullptr : p.constData());
        lengths.push_back(static_cast<int>(p.size()));
    }
    PgResult r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                            lengths.data(), nullptr, 0));
    if (PQstatus(conn_) == CONNECTION_BAD) {
        MarkLost(r.Ok() ? ConnError(conn_) : r.Error());
        if (r.Ok()) return PgResult::Failure(lastError_);
        return r;
    }
    // libpq may have read notifications while it waited for the result; they are handed out
    // from the event loop so that receivers never run inside a statement.
    if (watch_ && !drainQueued_) {
        drainQueued_ = true;
        QMetaObject::invokeMethod(this, &PgConnection::DrainNotifications, Qt::QueuedConnection);
    }
    return r;
}

PgResult PgConnection::ExecScript(const char* sql) {
    if (!IsOpen())
        return PgResult::Failure(QStringLiteral("database unreachable: %1").arg(lastError_));
    PgResult r(PQexec(conn_, sql));
    if (PQstatus(conn_) == CONNECTION_BAD) MarkLost(r.Error());
    return r;
}

bool PgConnection::Listen(const QString& channel) {
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    if (!valid.match(channel).hasMatch()) {
        lastError_ = QStringLiteral("bad channel name");
        return false;
    }
    if (!channels_.contains(channel)) channels_ << channel;
    if (!IsOpen()) return false;
    const QByteArray sql = "LISTEN " + channel.toLatin1();
    PgResult r(PQexec(conn_, sql.constData()));
    if (!r.Ok()) lastError_ = r.Error();
    return r.Ok();
}

bool PgConnection::Subscribe() {
    for (const QString& channel : channels_) {
        const QByteArray sql = "LISTEN " + channel.toLatin1();
        PgResult r(PQexec(conn_, sql.constData()));
        if (!r.Ok()) {
            lastError_ = r.Error();
            return false;
        }
    }
    return true;
}

void PgConnection::DropNotifier() {
    // Possibly called from the notifier's own signal: it goes once that has returned.
    if (!notifier_) return;
    notifier_->setEnabled(false);
    notifier_->deleteLater();
    notifier_ = nullptr;
}

void PgConnection::WatchSocket() {
    DropNotifier();
    if (!watch_) return;
    const int fd = PQsocket(conn_);
    if (fd < 0) return;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &PgConnection::OnReadable);
}

void PgConnection::OnReadable() {
    if (!IsOpen()) return;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) {
        MarkLost(ConnError(conn_));
        return;
    }
    DrainNotifications();
}

void PgConnection::DrainNotifications() {
    drainQueued_ = false;
    if (!IsOpen()) return;
    // Collect first: a receiver may run statements, which read more input.
    QList<std::pair<QString, QByteArray>> got;
    while (PGnotify* n = PQnotifies(conn_)) {
        got.append({QString::fromUtf8(n->relname), QByteArray(n->extra)});
        PQfreemem(n);
    }
    for (const auto& [channel, payload] : got) emit Notification(channel, payload);
}

void PgConnection::MarkLost(const QString& error) {
    if (lost_) return;
    lost_ = true;
    lastError_ = error.isEmpty() ? QStringLiteral("connection lost") : error;
    DropNotifier();
    reconnectTimer_->start();
    emit Lost(lastError_);
}

void PgConnection::TryReconnect() {
    if (pending_) return;  // one attempt at a time
    Params p(url_, 5);
    pending_ = PQconnectStartParams(p.k.data(), p.v.data(), 1);
    if (!pending_ || PQstatus(pending_) == CONNECTION_BAD) {
        lastError_ = ConnError(pending_);
        if (pending_) PQfinish(pending_);
        pending_ = nullptr;
        return;
    }
    pollTimer_->start();
}

void PgConnection::PollReconnect() {
    if (!pending_) {
        pollTimer_->stop();
        return;
    }
    // Polled on a short timer rather than on the socket: libpq may change the socket between
    // steps (one per address of a host name).
    const PostgresPollingStatusType st = PQconnectPoll(pending_);
    if (st == PGRES_POLLING_FAILED) {
        lastError_ = ConnError(pending_);
        PQfinish(pending_);
        pending_ = nullptr;
        pollTimer_->stop();
        return;
    }
    if (st != PGRES_POLLING_OK) return;
    pollTimer_->stop();
    if (conn_) PQfinish(conn_);
    conn_ = pending_;
    pending_ = nullptr;
    lost_ = false;
    if (!Subscribe()) {
        lost_ = true;  // try again on the next tick
        return;
    }
    reconnectTimer_->stop();
    WatchSocket();
    emit Restored();
}

}  // namespace hvn::server
