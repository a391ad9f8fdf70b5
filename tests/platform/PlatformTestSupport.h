#pragma once
// Helpers shared by the platform tests (one program, platform_tests).
#include <QCoreApplication>

namespace hvn::test {

// The program's application object, made on first use.
inline QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

}  // namespace hvn::test
