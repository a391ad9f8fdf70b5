#pragma once
// The QApplication of the contacts tests (offscreen) and readable Qt texts in failures.
#include <QApplication>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace hvn::test {

inline QApplication& ContactsApp() {
    static int argc = 1;
    static char name[] = "contacts_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

}  // namespace hvn::test
