#pragma once
// One call over ICE: two agents (the control connection's reliable stream and the voice
// datagrams) and the local end that the unchanged peer protocol talks to.
//
// The telephone's call code sees an ordinary connection and an ordinary voice address: this
// side's local end is a loopback address of its own (127.77.x.y), where
//  - the caller's side listens for the control connection that call control opens to it, and
//    the callee's side connects from it to the telephone's own listening socket once the
//    caller's first frame came (so the call arrives like any other and gets line 1, or the
//    busy reply; a caller that took a direct call instead leaves no trace here);
//  - a datagram socket takes the telephone's voice datagrams for this call and sends those of
//    the peer to the telephone's voice socket, with a one-byte port probe now and then so the
//    line learns where its voice goes.
// On the ICE stream each piece of the control connection travels as a frame: two bytes of
// length (big-endian) and the bytes as read; a frame of length 0 is the hang-up.
#include "ice/IceAgent.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class QTimer;

namespace hvn::ice {

class IceCall : public QObject {
    Q_OBJECT
  public:
    enum class Role { Caller, Callee };
    struct Setup {
        Role role = Role::Caller;
        TurnLogin turn;
        QHostAddress localEnd;      // 127.77.x.y of this call
        QHostAddress phoneAddress;  // where the telephone's listening and voice sockets are
        quint16 phonePort = 7770;
        int deadlineMs = 12000;  // ICE must work within this, else failed()
    };
    explicit IceCall(Setup setup, QObject* parent = nullptr);
    ~IceCall() override;

    // Starts gathering; described() follows at once with the host candidates, trickled()
    // with the others as they come.
    bool Start();
    bool Gathered() const { return controlGathered_ && voiceGathered_; }
    // The credentials and the candidates sent so far.
    IceDescription Local() const;
    // The peer's description; checks start.
    bool SetRemote(const IceDescription& d);
    // The peer's trickled candidates (kept until its description came).
    void AddRemote(const IceTrickle& t);
    // Caller: the port where call control connects to once ready() came (0 before).
    quint16 ControlPort() const;
    QHostAddress LocalEnd() const { return setup_.localEnd; }
    // Callee: the call has come to the telephone (the caller's first frame).
    bool Delivered() const { return !local_.isNull(); }
    bool Described() const { return described_; }
    QString PairKindText() const;
    QString PairText() const;
    // Ends the call's ICE: a hang-up frame to the peer when it can still be sent.
    void Close();

  signals:
    void described();                       // Local() is the description to send
    void trickled(const IceTrickle& more);  // candidates to send after it
    void ready();                           // both agents work; caller: connect to ControlPort()
    void failed(const QString& why);        // before ready: no pair; after: the path broke
    void ended();                           // the control connection is over (either side)

  private:
    void OnLocalCandidate();
    void FlushTrickle();
    void CheckReady();
    void Fail(const QString& why);
    void OnControlData(const QByteArray& data);
    void SendFrame(const QByteArray& payload);
    void FlushControl();
    void AttachLocal(QTcpSocket* s);
    void OnLocalRead();
    void OnLocalClosed();
    void OnVoiceFromPhone();
    void ProbePhone();
    void StartProbes();
    bool ConnectPhone();  // callee: the call comes to the telephone
    void Finish();

    Setup setup_;
    std::unique_ptr<IceAgent> control_, voice_;
    bool controlGathered_ = false, voiceGathered_ = false;
    bool described_ = false, endSent_ = false;
    QStringList sentControl_, sentVoice_;  // local candidates the peer has been sent
    QTimer* trickle_ = nullptr;            // gathers candidates that come close together
    bool remoteSet_ = false, remoteEnd_ = false;
    int remoteTaken_ = 0;  // trickled candidates handed to the agents
    IceTrickle early_;     // the peer's candidates that came before its description
    bool readyEmitted_ = false, failedEmitted_ = false, ended_ = false;
    QTcpServer* server_ = nullptr;
    QPointer<QTcpSocket> local_;
    QUdpSocket* voiceLocal_ = nullptr;
    QTimer* deadline_ = nullptr;
    QTimer* probe_ = nullptr;
    QByteArray toPeer_;    // framed bytes not yet taken by the reliable stream
    QByteArray fromPeer_;  // bytes of a frame not yet complete
    QByteArray toPhone_;   // control bytes that came before the local connection was up
};

}  // namespace hvn::ice
