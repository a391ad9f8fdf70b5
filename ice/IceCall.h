#pragma once
// One call over ICE: two agents (the control connection's reliable stream and the voice
// datagrams) and the local end that the unchanged peer protocol talks to.
//
// The telephone's call code sees an ordinary connection and an ordinary voice address: this
// side's local end is a loopback address of its own (127.77.x.y), where
//  - the caller's side listens for the control connection that call control opens to it, and
//    the callee's side connects from it to the telephone's own listening socket (so the call
//    arrives like any other and gets line 1, or the busy reply);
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

    bool Start();
    // Both agents have gathered: the description to send to the peer.
    bool Gathered() const { return controlGathered_ && voiceGathered_; }
    IceDescription Local() const;
    // The peer's description; checks start.
    bool SetRemote(const IceDescription& d);
    // Caller: the port where call control connects to once ready() came (0 before).
    quint16 ControlPort() const;
    QHostAddress LocalEnd() const { return setup_.localEnd; }
    QString PairKindText() const;
    QString PairText() const;
    // Ends the call's ICE: a hang-up frame to the peer when it can still be sent.
    void Close();

  signals:
    void gathered();
    void ready();                     // both agents work; caller: connect to ControlPort()
    void failed(const QString& why);  // before ready: no pair; after: the path broke
    void ended();                     // the control connection is over (either side)

  private:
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
    void Finish();

    Setup setup_;
    std::unique_ptr<IceAgent> control_, voice_;
    bool controlGathered_ = false, voiceGathered_ = false;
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
