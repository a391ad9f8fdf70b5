#pragma once
// The one QApplication of the window tests (offscreen unless told otherwise) and readable
// failure output for Qt texts.
#include <QApplication>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << "{\n";
    for (const QString& s : l) *os << "  \"" << s.toStdString() << "\"\n";
    *os << '}';
}

namespace hvn::test {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "call_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

}  // namespace hvn::test
