/*
 * Confines one database connection to its own thread by queueing each job as an event for the
 * connection object, which that thread's event loop runs in posting order.
 */
#include "server/PgWorker.h"

#include <QMetaObject>

namespace hvn::server {

PgWorker::PgWorker(std::unique_ptr<PgConnection> connection, Job onRestored)
    : connection_(connection.release()) {
    thread_.setObjectName(QStringLiteral("hvnd-db"));
    connection_->moveToThread(&thread_);
    if (onRestored)
        QObject::connect(connection_, &PgConnection::Restored, connection_,
                         [c = connection_, f = std::move(onRestored)] { f(*c); });
    thread_.start();
}

PgWorker::~PgWorker() {
    // The deletion queues behind the jobs already posted and runs on the connection's own thread;
    // wait() then keeps thread_ alive until its loop has ended.
    QMetaObject::invokeMethod(
        connection_,
        [c = connection_] {
            delete c;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    thread_.wait();
}

void PgWorker::Post(Job job) {
    QMetaObject::invokeMethod(
        connection_, [c = connection_, job = std::move(job)] { job(*c); }, Qt::QueuedConnection);
}

}  // namespace hvn::server
