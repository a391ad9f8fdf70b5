#include "ice/IceCall.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace hvn::ice {

namespace {
constexpr int kMaxFrame = 4096;        // a read of the control connection is less
constexpr int kMaxQueued = 64 * 1024;  // control bytes held for the peer or the phone
constexpr int kProbeMs = 2000;         // port probe to the telephone while the call runs
constexpr int kVoiceReadMax = 2048;
constexpr int kTrickleMs = 10;  // candidates this close together go in one message

// The candidates of `now` not in `sent` (which takes them), at most kMaxCandidates in all.
QStringList NewOnes(const QStringList& now, QStringList& sent) {
    QStringList out;
    for (const QString& c : now) {
        if (sent.contains(c) || sent.size() >= kMaxCandidates) continue;
        sent << c;
        out << c;
    }
    return out;
}
}  // namespace

IceCall::IceCall(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {}

IceCall::~IceCall() {
    if (local_) local_->abort();
}

bool IceCall::Start() {
    const bool controlling = setup_.role == Role::Caller;
    IceAgent::Events c;
    c.gathered = [this] {
        controlGathered_ = true;
        if (Gathered()) FlushTrickle();
    };
    c.candidate = [this] { OnLocalCandidate(); };
    c.ready = [this] { CheckReady(); };
    c.failed = [this] { Fail(QStringLiteral("control stream failed")); };
    c.received = [this](const QByteArray& d) { OnControlData(d); };
    c.writable = [this] { FlushControl(); };
    control_ = std::make_unique<IceAgent>(true, controlling, setup_.turn, std::move(c));
    IceAgent::Events v;
    v.gathered = [this] {
        voiceGathered_ = true;
        if (Gathered()) FlushTrickle();
    };
    v.candidate = [this] { OnLocalCandidate(); };
    v.ready = [this] { CheckReady(); };
    v.failed = [this] { Fail(QStringLiteral("voice path failed")); };
    v.received = [this](const QByteArray& d) {
        // One datagram of the peer's voice to the telephone, from this call's local end.
        if (voiceLocal_ && d.size() <= kVoiceReadMax)
            voiceLocal_->writeDatagram(d, setup_.phoneAddress, setup_.phonePort);
    };
    voice_ = std::make_unique<IceAgent>(false, controlling, setup_.turn, std::move(v));

    voiceLocal_ = new QUdpSocket(this);
    if (!voiceLocal_->bind(setup_.localEnd, 0)) return false;
    connect(voiceLocal_, &QUdpSocket::readyRead, this, &IceCall::OnVoiceFromPhone);
    if (setup_.role == Role::Caller) {
        server_ = new QTcpServer(this);
        server_->setMaxPendingConnections(1);
        if (!server_->listen(setup_.localEnd, 0)) return false;
        connect(server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* s = server_->nextPendingConnection();
            if (!s) return;
            // Only the telephone itself, once: the listener closes after the first connection.
            if (local_) {
                s->abort();
                s->deleteLater();
                return;
            }
            server_->close();
            AttachLocal(s);
        });
    }
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] {
        if (!readyEmitted_) Fail(QStringLiteral("no working pair in time"));
    });
    deadline_->start(setup_.deadlineMs);
    trickle_ = new QTimer(this);
    trickle_->setSingleShot(true);
    connect(trickle_, &QTimer::timeout, this, &IceCall::FlushTrickle);
    if (!control_->Start() || !voice_->Start()) return false;
    // The host candidates are there at once: the description goes now, the rest follows.
    NewOnes(control_->Local().candidates, sentControl_);
    NewOnes(voice_->Local().candidates, sentVoice_);
    described_ = true;
    emit described();
    if (Gathered()) FlushTrickle();
    return true;
}

IceDescription IceCall::Local() const {
    IceDescription d{control_->Local(), voice_->Local()};
    d.control.candidates = sentControl_;
    d.voice.candidates = sentVoice_;
    return d;
}

void IceCall::OnLocalCandidate() {
    if (described_ && !trickle_->isActive() && !endSent_) trickle_->start(kTrickleMs);
}

void IceCall::FlushTrickle() {
    if (!described_ || endSent_ || !control_ || !voice_) return;
    trickle_->stop();
    IceTrickle t;
    t.control = NewOnes(control_->Local().candidates, sentControl_);
    t.voice = NewOnes(voice_->Local().candidates, sentVoice_);
    t.end = Gathered();
    endSent_ = t.end;
    if (t.control.isEmpty() && t.voice.isEmpty() && !t.end) return;
    emit trickled(t);
}

bool IceCall::SetRemote(const IceDescription& d) {
    if (remoteSet_) return true;
    remoteSet_ = true;
    const int c = control_->SetRemote(d.control);
    const int v = voice_->SetRemote(d.voice);
    if (!early_.control.isEmpty() || !early_.voice.isEmpty() || early_.end) {
        const IceTrickle early = early_;
        early_ = {};
        AddRemote(early);
    }
    return c >= 0 && v >= 0;
}

void IceCall::AddRemote(const IceTrickle& t) {
    if (remoteEnd_ || !control_ || !voice_) return;
    if (!remoteSet_) {
        // At most a description's worth waits for the description.
        for (const QString& c : t.control)
            if (early_.control.size() < kMaxCandidates) early_.control << c;
        for (const QString& c : t.voice)
            if (early_.voice.size() < kMaxCandidates) early_.voice << c;
        early_.end = early_.end || t.end;
        return;
    }
    // However many the peer sends, each agent takes a bounded number.
    auto take = [this](const QStringList& list) {
        QStringList out;
        for (const QString& c : list)
            if (remoteTaken_++ < 4 * kMaxCandidates) out << c;
        return out;
    };
    if (const QStringList c = take(t.control); !c.isEmpty()) control_->AddRemote(c);
    if (const QStringList v = take(t.voice); !v.isEmpty()) voice_->AddRemote(v);
    if (t.end) {
        remoteEnd_ = true;
        control_->PeerGatheringDone();
        voice_->PeerGatheringDone();
    }
}

quint16 IceCall::ControlPort() const {
    return server_ ? server_->serverPort() : 0;
}

QString IceCall::PairKindText() const {
    // The voice pair is what the user hears through; the control pair runs alike.
    return PairKind(voice_ ? voice_->LocalType() : QString(),
                    voice_ ? voice_->RemoteType() : QString());
}

QString IceCall::PairText() const {
    return voice_ ? voice_->PairText() : QString();
}

void IceCall::CheckReady() {
    if (readyEmitted_ || failedEmitted_ || !control_->IsReady() || !voice_->IsReady()) return;
    readyEmitted_ = true;
    deadline_->stop();
    // The callee's side waits for the caller's first frame (its caller ID): a caller whose
    // direct call came first gives ICE up without one, and this telephone never sees it.
    if (setup_.role == Role::Caller) StartProbes();
    FlushControl();
    emit ready();
}

void IceCall::StartProbes() {
    if (probe_) return;
    probe_ = new QTimer(this);
    connect(probe_, &QTimer::timeout, this, &IceCall::ProbePhone);
    probe_->start(kProbeMs);
}

bool IceCall::ConnectPhone() {
    // The call arrives at the telephone's own listening socket from this call's local end.
    auto* s = new QTcpSocket(this);
    if (!s->bind(setup_.localEnd, 0)) {
        s->deleteLater();
        Fail(QStringLiteral("local end unavailable"));
        return false;
    }
    AttachLocal(s);
    s->connectToHost(setup_.phoneAddress, setup_.phonePort);
    StartProbes();
    return true;
}

void IceCall::Fail(const QString& why) {
    if (failedEmitted_ || ended_) return;
    failedEmitted_ = true;
    // Deferred: this runs inside a libnice callback whose agent the receiver may delete.
    QTimer::singleShot(0, this, [this, why] {
        emit failed(why);
        Finish();
    });
}

void IceCall::AttachLocal(QTcpSocket* s) {
    local_ = s;
    s->setParent(this);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(s, &QTcpSocket::readyRead, this, &IceCall::OnLocalRead);
    connect(s, &QTcpSocket::disconnected, this, &IceCall::OnLocalClosed);
    connect(s, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e != QAbstractSocket::RemoteHostClosedError) OnLocalClosed();
    });
    connect(s, &QTcpSocket::connected, this, [this] {
        if (!toPhone_.isEmpty()) {
            local_->write(toPhone_);
            toPhone_.clear();
            ProbePhone();
        }
    });
    if (s->state() == QAbstractSocket::ConnectedState) {
        ProbePhone();
        if (s->bytesAvailable() > 0) OnLocalRead();
    }
}

void IceCall::OnLocalRead() {
    if (!local_) return;
    while (local_->bytesAvailable() > 0) {
        const QByteArray piece = local_->read(kMaxFrame);
        if (piece.isEmpty()) break;
        SendFrame(piece);
    }
}

void IceCall::OnLocalClosed() {
    if (ended_) return;
    // The telephone hung up: tell the peer, keep the agents a moment for the frame to go.
    SendFrame(QByteArray());
    ended_ = true;
    emit ended();
    QTimer::singleShot(1500, this, [this] { Finish(); });
}

void IceCall::SendFrame(const QByteArray& payload) {
    if (toPeer_.size() + payload.size() + 2 > kMaxQueued) {
        Fail(QStringLiteral("control stream stalled"));
        return;
    }
    const int n = static_cast<int>(payload.size());
    toPeer_.append(static_cast<char>((n >> 8) & 0xff));
    toPeer_.append(static_cast<char>(n & 0xff));
    toPeer_.append(payload);
    FlushControl();
}

void IceCall::FlushControl() {
    while (!toPeer_.isEmpty() && control_ && control_->IsReady()) {
        const int sent = control_->Send(toPeer_);
        if (sent <= 0) return;  // the stream says when it takes more
        toPeer_.remove(0, sent);
    }
}

void IceCall::OnControlData(const QByteArray& data) {
    if (ended_) return;
    fromPeer_.append(data);
    if (fromPeer_.size() > kMaxQueued + 2) {
        Fail(QStringLiteral("control stream overrun"));
        return;
    }
    while (fromPeer_.size() >= 2) {
        const int n = (static_cast<unsigned char>(fromPeer_[0]) << 8) |
                      static_cast<unsigned char>(fromPeer_[1]);
        if (n > kMaxFrame) {
            Fail(QStringLiteral("bad frame from the peer"));
            return;
        }
        if (fromPeer_.size() < 2 + n) return;
        const QByteArray payload = fromPeer_.mid(2, n);
        fromPeer_.remove(0, 2 + n);
        if (n == 0) {  // the peer hung up
            ended_ = true;
            if (local_) local_->disconnectFromHost();
            emit ended();
            QTimer::singleShot(500, this, [this] { Finish(); });
            return;
        }
        if (!local_ && setup_.role == Role::Callee && !ConnectPhone()) return;
        if (local_ && local_->state() == QAbstractSocket::ConnectedState) {
            local_->write(payload);
            local_->flush();
        } else if (toPhone_.size() + payload.size() <= kMaxQueued) {
            toPhone_.append(payload);
        }
        ProbePhone();
    }
}

void IceCall::OnVoiceFromPhone() {
    while (voiceLocal_->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        QByteArray d(kVoiceReadMax, Qt::Uninitialized);
        const qint64 n = voiceLocal_->readDatagram(d.data(), d.size(), &from, &port);
        if (n < 0) return;
        // Only the telephone's own voice socket is heard here.
        if (port != setup_.phonePort) continue;
        d.truncate(n);
        if (voice_ && voice_->IsReady()) voice_->Send(d);
    }
}

void IceCall::ProbePhone() {
    // The line learns this call's voice port from a one-byte datagram (the port probe).
    if (voiceLocal_ && readyEmitted_ && !ended_)
        voiceLocal_->writeDatagram(QByteArray("0", 1), setup_.phoneAddress, setup_.phonePort);
}

void IceCall::Close() {
    if (ended_) return;
    OnLocalClosed();
}

void IceCall::Finish() {
    if (probe_) probe_->stop();
    if (local_) local_->abort();
    // The agents go with the call, later, outside their own callbacks.
    deleteLater();
}

}  // namespace hvn::ice
