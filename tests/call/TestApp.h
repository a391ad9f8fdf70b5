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

// The test program's QApplication, named `program` when this call makes it.
inline QApplication& OffscreenApp(const char* program) {
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(program), nullptr};
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

inline QApplication& App() {
    return OffscreenApp("call_tests");
}

}  // namespace hvn::test
