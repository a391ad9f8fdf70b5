#pragma once
// One PostgreSQL connection on a thread of its own, so that a slow or silent database server
// never holds up the thread that posts the work (hvnd's event loop).
//
// Jobs run one after the other in the order they were posted, each with the connection; a job
// posts its result back itself (to an object of the posting thread). The connection reconnects
// in the background on the worker thread as PgConnection does, and `onRestored` runs there after
// every reconnect (to set the session up again).
#include "server/PgConnection.h"

#include <QThread>

#include <functional>
#include <memory>

namespace hvn::server {

class PgWorker {
  public:
    using Job = std::function<void(PgConnection&)>;
    // `connection` is open already (opened on the caller's thread, so that a failure at start
    // is reported at once); it is moved to the worker's thread.
    PgWorker(std::unique_ptr<PgConnection> connection, Job onRestored);
    // Runs the jobs posted so far, then closes the connection and ends the thread.
    ~PgWorker();
    PgWorker(const PgWorker&) = delete;
    PgWorker& operator=(const PgWorker&) = delete;

    // From any thread.
    void Post(Job job);

  private:
    QThread thread_;
    PgConnection* connection_;  // lives on thread_
};

}  // namespace hvn::server
