#pragma once
// Shared pieces of the tests against a real PostgreSQL server: the program's Qt application
// (libpq's notifications arrive through its event loop) and waiting on that loop.
#include <QCoreApplication>
#include <QDeadlineTimer>

namespace hvn::test {

inline QCoreApplication& PgTestApp() {
    static int argc = 1;
    static char name[] = "hvnd_pg_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Runs the event loop until `done` or `ms` have passed.
template <typename F>
bool Spin(F done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace hvn::test
