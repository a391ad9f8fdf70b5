#pragma once
// Calls across home routers: the telephone's ICE side, plugged into the window's hooks.
//
// - After every registration reply it tells hvnd that it takes ICE calls ("c"); hvnd answers
//   with the relay servers and time-limited TURN credentials. An old hvnd drops "c".
// - A look-up answer for a callee of this version carries "ice1" in its seventh field. The
//   call is placed directly as ever; when the direct connection is refused, fails or is not up
//   within kDirectMs, the call falls over to ICE: an offer through hvnd, the answer back, the
//   checks, then call control connects to the call's local end and the call goes on as usual.
// - An offer forwarded by hvnd starts the callee's side; once ICE works the call arrives at
//   the telephone's own listening socket.
// HVN_ICE=0 in the environment switches all of it off (the telephone of today's wire).
#include "ice/IceCall.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>

namespace hvn {

class CPhoneDlg;
struct WindowMessage;

namespace ice {

class IceComponent : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDirectMs = 600;         // a direct attempt longer than this gives way
    static constexpr int kMaxIncoming = 4;        // ICE calls being set up for callers at once
    static constexpr int kOfferAnswerMs = 10000;  // the caller waits this long for an answer

    explicit IceComponent(CPhoneDlg& dlg);
    static IceComponent* Install(CPhoneDlg& dlg);
    static bool EnabledByEnvironment();

  private:
    struct Outgoing {
        std::uint64_t generation = 0;
        QString email;
        QByteArray session;
        QPointer<IceCall> call;
        bool direct = true;  // the direct attempt still runs
        bool answered = false;
    };
    bool OnMessage(const WindowMessage& msg);
    void OnLookupAnswer(const QList<QByteArray>& f);
    void OnSignal(const QList<QByteArray>& f);
    void OnOffer(const QString& from, const QByteArray& session, const IceDescription& d);
    void OnAnswer(const QByteArray& session, const IceDescription& d);
    void AfterConnect(int line);
    bool OnConnectFailed(int line, int error);
    void CheckDirect(int line, std::uint64_t generation);
    void StartIce(int line);
    void OnOutgoingReady(int line);
    void OnOutgoingFailed(int line, const QString& why);
    void Watch();
    // How the line's call travels ("through the router", "relayed", "direct" for an ICE call
    // between host addresses); empty for a call that is not an ICE call.
    QString ConnectionKind(int line) const;
    QHostAddress NextLocalEnd();
    QHostAddress PhoneAddress() const;
    std::uint64_t Generation(int line) const;
    bool Send(char command, const QByteArray& payload);
    void Log(const QString& text) const;

    CPhoneDlg& dlg_;
    TurnLogin turn_;
    QHash<QString, bool> calleeIce_;  // by e-mail, from the last look-up answers
    std::array<Outgoing, 3> out_;     // by line
    QHash<QByteArray, QPointer<IceCall>> incoming_;
    unsigned localEnds_ = 0;
};

}  // namespace ice

// Installs the ICE component into the window (after InstallComponents).
void InstallIce(CPhoneDlg& dlg);

}  // namespace hvn
