#pragma once
// One connection to a PostgreSQL server through libpq, used on one thread: hvnd's event loop
// (the connection that listens) or a worker thread of its own (PgWorker.h), whose statements may
// then wait for the server without holding up the event loop.
//
// Statements always go through PQexecParams: the SQL text is a constant of the program and every
// value travels as a separate parameter, so nothing a client sends ever becomes SQL. Results come
// back as text.
//
// LISTEN/NOTIFY: Listen() subscribes to a channel (a constant name of the program); notifications
// are read when the connection's socket becomes readable (a QSocketNotifier on the thread the
// connection lives on) and also after every statement, and are delivered by the signal
// Notification from that thread's event loop, never from inside Exec.
//
// A connection that breaks (server stopped, network gone) emits Lost once, then tries to connect
// again every reconnectMs without blocking its thread's event loop (PQconnectStart/PQconnectPoll);
// once it is back it subscribes to its channels again (a statement that waits for the server:
// hvnd's listening connection therefore lives on a thread of its own) and emits Restored. While it
// is lost, Exec fails at once with a result whose Ok() is false.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>

struct pg_conn;
struct pg_result;
class QSocketNotifier;
class QTimer;

namespace hvn::server {

// The outcome of one statement: rows of text values, or an error.
class PgResult {
  public:
    PgResult() = default;
    explicit PgResult(pg_result* result);
    static PgResult Failure(QString error);
    PgResult(PgResult&&) noexcept = default;
    PgResult& operator=(PgResult&&) noexcept = default;

    // The statement ran (a command or a query that returned its rows).
    bool Ok() const { return ok_; }
    const QString& Error() const { return error_; }
    // SQLSTATE of a failed statement ("23505" unique violation); empty when not known.
    const QByteArray& State() const { return state_; }
    int Rows() const;
    // Rows touched by INSERT/UPDATE/DELETE.
    int Affected() const;
    QByteArray Value(int row, int column) const;
    QString Text(int row, int column) const { return QString::fromUtf8(Value(row, column)); }
    bool IsNull(int row, int column) const;

  private:
    struct Deleter {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Deleter> result_;
    bool ok_ = false;
    QString error_;
    QByteArray state_;
};

class PgConnection : public QObject {
    Q_OBJECT
  public:
    // `url` is a libpq connection string or URL ("postgresql://user@host:port/db").
    explicit PgConnection(QString url, QObject* parent = nullptr);
    ~PgConnection() override;

    // Connects now, waiting at most `timeoutSeconds`; false with LastError() when it fails.
    bool Open(int timeoutSeconds = 5);
    bool IsOpen() const { return conn_ != nullptr && !lost_; }
    QString LastError() const { return lastError_; }

    // Runs one statement with its parameters ($1, $2, ...; a null QByteArray is SQL NULL).
    PgResult Exec(const char* sql, const QList<QByteArray>& params = {});
    PgResult Exec(const char* sql, std::initializer_list<QByteArray> params) {
        return Exec(sql, QList<QByteArray>(params));
    }

    // Runs a script of several statements without parameters: only for constant SQL text of the
    // program (the schema).
    PgResult ExecScript(const char* sql);

    // Subscribes to `channel` (letters, digits and '_' only), now and after every reconnect.
    bool Listen(const QString& channel);

    // Delay between two connection attempts while the connection is lost.
    void SetReconnectInterval(int ms);
    // Off: the socket is not watched for notifications (a connection that only runs statements,
    // on a worker thread). Set before Open.
    void SetWatchNotifications(bool on) { watch_ = on; }

  signals:
    void Notification(const QString& channel, const QByteArray& payload);
    void Lost(const QString& error);
    void Restored();

  private:
    void MarkLost(const QString& error);
    void WatchSocket();
    void DropNotifier();
    void OnReadable();
    void DrainNotifications();
    void TryReconnect();
    void PollReconnect();
    bool Subscribe();

    QString url_;
    pg_conn* conn_ = nullptr;
    pg_conn* pending_ = nullptr;  // a reconnect in progress
    bool lost_ = false;
    QString lastError_;
    QStringList channels_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* reconnectTimer_ = nullptr;
    QTimer* pollTimer_ = nullptr;
    bool drainQueued_ = false;
    bool watch_ = true;
};

}  // namespace hvn::server
