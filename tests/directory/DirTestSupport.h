/*
 * Lets a directory test run both ends of an exchange inside one process, over loopback UDP. A test
 * creates the application with DirApp(), binds a FakeDirServer to an address from Loop() and calls
 * Pump() with a condition; datagrams reach the server's got list while Pump() runs the event loop.
 * Reply() answers the latest sender, so it needs at least one received datagram. What the reply
 * handling asks of the window ends up in RecordingHost, whose calls list keeps the order and whose
 * public fields set the answers it gives back.
 */
#pragma once
// Shared pieces of the directory tests: the application object, a recording reply host and a
// fake directory server (a UDP socket on a loopback address that speaks the scrambled framing).
#include "directory/DirReplies.h"
#include "directory/DirWire.h"
#include "platform/Prompter.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QUdpSocket>

#include <functional>
#include <ostream>

#include <unistd.h>

// GoogleTest finds PrintTo() through the namespace of the argument's type. The Qt types are
// global, so these two must stay outside hvn::test.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << "{";
    for (const QString& s : l) *os << " \"" << s.toStdString() << "\"";
    *os << " }";
}

namespace hvn::test {

inline QApplication& DirApp() {
    // QApplication keeps references to argc and argv for its whole life, so they are static. The
    // object itself is not deleted here and lasts until the process ends.
    static int argc = 1;
    static char name[] = "directory_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

// 127.A.B.n with A and B from the process id: tests side by side never share an address.
inline QString Loop(int n) {
    const int pid = static_cast<int>(::getpid());
    // With pid 12345 and n = 1: 150 + 45 = 195 and 123 % 250 = 123, so 127.195.123.1. A stays in
    // 150 to 249 and B in 0 to 249, so both are valid octets.
    return QStringLiteral("127.%1.%2.%3").arg(150 + pid % 100).arg((pid / 100) % 250).arg(n);
}

// Runs the event loop until done() holds, or returns false after ms milliseconds. The condition is
// tested before the deadline, so one met in the last round still counts, and one that holds at the
// start returns without handling events.
inline bool Pump(const std::function<bool()>& done, int ms = 3000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Records what the reply handling asks of the window, one line per call.
class RecordingHost : public IDirReplyHost {
  public:
    PhoneSettings settings;
    DebugState debug;
    std::array<std::uint8_t, 3> version{0, 0, 0};
    QString prompt;
    QString lineEmail[3], lineName[3];
    QStringList calls;
    ScriptedPrompter boxes;
    bool updateAccepted = false;
    bool commandWaits = false;

    PhoneSettings& Settings() override { return settings; }
    const DebugState& Debug() override { return debug; }
    std::array<std::uint8_t, 3>& AvailableVersion() override { return version; }
    QString& UpgradePrompt() override { return prompt; }
    QString LineEmail(int line) override { return lineEmail[line]; }
    QString LineName(int line) override { return lineName[line]; }
    void SetLineAddress(int line, const QString& a) override {
        calls << QStringLiteral("address %1 %2").arg(line).arg(a);
    }
    void HangUp(int line) override {
        calls << QStringLiteral("HangUp %1").arg(line);
        // Besides the record this one changes state: LineEmail() then returns an empty text for
        // the line, until a test sets it again.
        lineEmail[line].clear();
    }
    void Connect(int line) override { calls << QStringLiteral("Connect %1").arg(line); }
    void SetStatus(const QString& t) override { calls << "status " + t; }
    void SetOnline(int on) override { calls << QStringLiteral("SetOnline %1").arg(on); }
    void BuddyUpdate(const QString& e, const QString& p) override {
        calls << QStringLiteral("BuddyUpdate %1 %2").arg(e, p);
    }
    QString BuildBuddyList() override { return QStringLiteral("a@x;b@x"); }
    bool OfferUpdate() override {
        calls << "OfferUpdate";
        return updateAccepted;
    }
    bool CommandWaits() override { return commandWaits; }
    void RunPendingCommand() override { calls << "RunCommand"; }
    void StartReferral(const QString& n, const QString& e, const QString& m) override {
        calls << QStringLiteral("StartReferral %1 %2 [%3]").arg(n, e, m);
    }
    void ChangePersonalInfo() override { calls << "ChangePersonalInfo"; }
    void StartBrowser(const QString& page) override { calls << "browser " + page; }
    void SaveSettings() override { calls << "SaveSettings"; }
    void EnablePersonalInfoMenus() override { calls << "EnableMenus"; }
    void PlaySoundSync(const QString& f) override { calls << "play " + f; }
    int MessageBox(const QString& text, const QString& caption, unsigned style) override {
        // Recorded here for its place among the other calls; the prompter keeps caption and style
        // and supplies the answer.
        calls << "box " + text;
        return boxes.MessageBox(text, caption, style);
    }
    void StartRegistration() override { calls << "StartRegistration"; }
    void StopRegistration() override { calls << "StopRegistration"; }
    void StopLookup(int line) override { calls << QStringLiteral("StopLookup %1").arg(line); }
    void BuddyStart(const QString& e, const QString& l) override {
        calls << QStringLiteral("BuddyStart %1 %2").arg(e, l);
    }
    void SetTimeout(const QString& t) override { calls << "SetTimeout " + t; }
    void SetUseCache(QChar c) override {
        // A null QChar is written as nothing, since QString(QChar()) would be a text of one NUL
        // character.
        calls << "SetUseCache " + (c.isNull() ? QString() : QString(c));
    }
};

// A directory server that only records and answers what a test tells it to.
class FakeDirServer {
  public:
    QUdpSocket socket;
    // One key serves both directions, as a second Scramble() with the same key undoes the first.
    // It is read at each datagram, so a test can change it midway.
    std::uint8_t key = dirwire::kDefaultDirKey;
    struct Got {
        QString text;  // unscrambled, command character first
        QHostAddress from;
        quint16 port;
    };
    std::vector<Got> got;

    bool Bind(const QString& address, quint16 port = dirwire::kDirPort) {
        if (!socket.bind(QHostAddress(address), port)) return false;
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            // readyRead is not raised again while datagrams wait unread, so the loop drains them
            // all.
            while (socket.hasPendingDatagrams()) {
                // Sized to the waiting datagram, since readDatagram() drops what does not fit.
                QByteArray d(static_cast<int>(socket.pendingDatagramSize()), '\0');
                QHostAddress from;
                quint16 port = 0;
                socket.readDatagram(d.data(), d.size(), &from, &port);
                dirwire::Scramble(d, key);
                got.push_back({QString::fromUtf8(d), from, port});
            }
        });
        return true;
    }
    void Send(const QString& text, const QHostAddress& to, quint16 port) {
        QByteArray d = text.toUtf8();
        dirwire::Scramble(d, key);
        socket.writeDatagram(d, to, port);
    }
    void Reply(const QString& text) { Send(text, got.back().from, got.back().port); }
    QStringList Texts() const {
        QStringList out;
        for (const Got& g : got) out << g.text;
        return out;
    }
};

}  // namespace hvn::test
