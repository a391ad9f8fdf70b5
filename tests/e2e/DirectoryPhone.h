#pragma once
// A real telephone of a directory user: its speed dial list in its installation folder, its
// login, the directory servers it uses and tuned levels, started without a sound card.
#include "tests/support/E2EProcess.h"

namespace hvn::test {

class DirectoryPhone : public PhoneProcess {
  public:
    QString name, email;

    // `servers`: the DIRServer setting, addresses separated by commas; `names`: hvn.lst.
    bool Prepare(const QString& bind, const QString& who, const QString& password,
                 const QString& servers, const QByteArray& names) {
        address = bind;
        name = who;
        email = who.toLower() + QStringLiteral("@example.org");
        QDir(home.path()).mkpath(QStringLiteral("program"));
        QFile f(QDir(home.path()).filePath(QStringLiteral("program/hvn.lst")));
        if (!f.open(QIODevice::WriteOnly) || f.write(names) != names.size()) return false;
        f.close();
        return Set("name", "sz", who) && Set("email", "sz", email) && Set("pw", "sz", password) &&
               Set("Install", "sz", "0") && Set("DIRServer", "sz", servers) &&
               Set("SKNServer", "sz", servers) &&
               // Tuned levels: a telephone without them opens the tuning wizard at start.
               Set("in", "dword", "20000") && Set("out", "dword", "40000") &&
               Set("level", "dword", "127");
    }
    // True once the telephone registers and its main window shows.
    bool Start(Display& display) {
        return Launch(display, address, QStringLiteral("none")) && WaitForMainWindow(display);
    }
    ~DirectoryPhone() { Stop(); }
};

}  // namespace hvn::test
