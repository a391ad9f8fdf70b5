#pragma once
// Calls across home routers: the telephone's ICE side, plugged into the window's hooks.
//
// - After every registration reply it tells hvnd that it takes ICE calls ("c"); hvnd answers
//   with the relay servers and time-limited TURN credentials. An old hvnd drops "c".
// - A look-up answer for a callee of this version carries "ice1" in its seventh field. ICE
//   starts at once (gathering, the offer through hvnd, the answer back, the checks) while the
//   call is placed directly as ever. Whichever connects first carries the call: a direct
//   connection that is up, or comes within kGraceMs of ICE working, is kept and ICE given up;
//   otherwise the direct attempt is closed and call control connects to the call's local end,
//   and the call goes on as usual. The callee's telephone sees only the one that carries it.
// - A conference's call (the joiner calling the third party) goes the same way, after a
//   look-up of the third party.
// - An offer forwarded by hvnd starts the callee's side; once ICE works and the caller's first
//   frame came, the call arrives at the telephone's own listening socket.
// HVN_ICE=0 in the environment switches all of it off (the telephone of today's wire).
#include "ice/IceCall.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>

namespace hvn {

class CPhoneDlg;
struct WindowMessage;

namespace ice {

class IceComponent : public QObject {
    Q_OBJECT
  public:
    static constexpr int kGraceMs = 80;           // ICE works: the direct attempt's last chance
    static constexpr int kMaxIncoming = 4;        // ICE calls being set up for callers at once
    static constexpr int kOfferAnswerMs = 10000;  // the caller waits this long for an answer
    static constexpr int kLookupMs = 3000;        // a conference's look-up answer, at most

    explicit IceComponent(CPhoneDlg& dlg);
    static IceComponent* Install(CPhoneDlg& dlg);
    static bool EnabledByEnvironment();

  private:
    struct Outgoing {
        std::uint64_t generation = 0;
        QString email;
        QByteArray session;
        QPointer<IceCall> call;
        bool directStarted = false;  // the direct attempt was placed
        bool direct = false;         // it has not failed (it may be up)
        bool iceReady = false;       // ICE works; the choice is being made
        bool iceFailed = false;
        bool switched = false;  // call control's connection goes to the local end
        bool answered = false;
        // A conference's call: the look-up that says whether the third party takes ICE calls
        // (and lets hvnd carry the offer) is out; `deferred` when the direct attempt waits for
        // its address too (the address given was the far end of an ICE call).
        bool lookingUp = false;
        bool deferred = false;
        QElapsedTimer since;  // ICE (or the conference's look-up) started
    };
    bool ConnectConference(int line, const std::function<bool(int)>& direct);
    void OnConferenceLookup(int line, const QList<QByteArray>& f);
    bool OnMessage(const WindowMessage& msg);
    void OnLookupAnswer(const QList<QByteArray>& f);
    void OnSignal(const QList<QByteArray>& f);
    void OnOffer(const QString& from, const QByteArray& session, const IceDescription& d);
    void OnAnswer(const QByteArray& session, const IceDescription& d);
    void OnTrickle(const QString& from, const QByteArray& session, const IceTrickle& t);
    void SendTrickle(const QString& to, const QByteArray& session, const IceTrickle& t);
    void Release(Outgoing& o);
    void AfterConnect(int line);
    bool OnConnectFailed(int line, int error);
    // ICE for the call on `line` to `email` (the look-up said the callee takes ICE calls).
    void BeginOutgoing(int line, const QString& email);
    void StartIce(int line);
    void OnOutgoingReady(int line);
    void Choose(int line, std::uint64_t generation);
    void UseDirect(int line);
    void SwitchToIce(int line);
    void OnOutgoingFailed(int line, const QString& why);
    void GiveUp(int line, std::uint64_t generation);
    bool Placing(int line) const;  // the line is calling out (a call or a conference's call)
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
    std::function<bool(int)> directConference_;
    bool hvndIce_ = false;            // this telephone's hvnd carries ICE calls (it answered "c")
    QHash<QString, bool> calleeIce_;  // by e-mail, from the last look-up answers
    std::array<Outgoing, 3> out_;     // by line
    QHash<QByteArray, QPointer<IceCall>> incoming_;
    unsigned localEnds_ = 0;
};

}  // namespace ice

// Installs the ICE component into the window (after InstallComponents).
void InstallIce(CPhoneDlg& dlg);

}  // namespace hvn
