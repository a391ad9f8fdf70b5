// The peer sockets of the window and everything that arrives on them.
#include "call/CallControl.h"
#include "call/CallPrompt.h"
#include "call/ControlIds.h"
#include "call/HoldTalk.h"
#include "call/ICallPrivacy.h"
#include "call/LinkQuality.h"
#include "platform/audio/SoundPlayer.h"

#include <QAbstractButton>

#include <algorithm>

namespace hvn {

using namespace ids;

namespace {

// The messages of one read of a line, handed to call control with the line's number.
class LineSink : public IPeerMessageSink {
  public:
    LineSink(CallControl& calls, int line, IConferenceMessages* conference)
        : calls_(calls), line_(line), conference_(conference) {}

    bool OnCallerId(const CallerIdMessage& m) override { return calls_.OnCallerId(line_, m); }
    bool OnAnswer(const AnswerMessage& m) override { return calls_.OnAnswer(line_, m); }
    bool OnHoldToggle() override { return calls_.OnHoldMessage(line_); }
    bool OnBusy(const QString&) override { return calls_.OnBusy(line_); }
    bool OnChat(const QByteArray& text) override { return calls_.OnChat(line_, text); }
    bool OnNoAnswer() override { return calls_.OnNoAnswer(line_); }
    bool OnLqmRequest(const LqmRequest&) override { return calls_.OnLqmRequest(line_); }
    bool OnLqmReply(const LqmReply& r) override { return calls_.OnLqmReply(line_, r); }
    bool OnRemoteAudio(std::int32_t letter, bool up) override {
        return calls_.OnRemoteAudio(line_, letter, up);
    }
    bool OnConferenceCapsRequest() override {
        return !conference_ || conference_->OnConferenceCapsRequest(line_);
    }
    bool OnConferenceCapsAck(const QString& c) override {
        return !conference_ || conference_->OnConferenceCapsAck(line_, c);
    }
    bool OnConferenceRequest(const ConferenceRequestMessage& m) override {
        return !conference_ || conference_->OnConferenceRequest(line_, m);
    }
    bool OnConferenceJoined() override {
        return !conference_ || conference_->OnConferenceJoined(line_);
    }
    bool OnConferenceCallerId(const CallerIdMessage& m) override {
        return !conference_ || conference_->OnConferenceCallerId(line_, m);
    }
    bool OnConferenceAck() override { return !conference_ || conference_->OnConferenceAck(line_); }
    bool OnConferenceStart() override {
        return !conference_ || conference_->OnConferenceStart(line_);
    }

  private:
    CallControl& calls_;
    int line_;
    IConferenceMessages* conference_;
};

// A busy connection only listens for the caller ID of the refused caller.
class BusySink : public PeerMessageSinkBase {
  public:
    bool OnCallerId(const CallerIdMessage& m) override {
        if (!caller) caller = m;
        return true;
    }
    std::optional<CallerIdMessage> caller;
};

}  // namespace

// ---- LoadServer and the two sockets of the window -------------------------------------------

bool CallControl::LoadServer() {
    Log("LOADSERVER", QStringLiteral("Loading Servers"));
    int error = 0;
    listener_ = CLineSocket::OpenListener(this, kPeerPort, dlg_.bindAddress(), &error);
    if (listener_) voice_ = CLineSocket::OpenVoice(this, kPeerPort, dlg_.bindAddress(), &error);
    if (!listener_ || !voice_) {
        listener_.reset();
        voice_.reset();
        MessageBox(QStringLiteral("Generic Winsock error:%1\nPlease contact technical support.")
                       .arg(error),
                   QStringLiteral("WINSOCK ERROR"), MB_OK | MB_ICONERROR);
        return false;
    }
    dlg_.setVoiceSocket(voice_.get());
    return true;
}

void CallControl::CloseControl() {
    if (listener_) listener_->Close();
    listener_.reset();
    for (auto& b : busy_) b.socket->Close();
    busy_.clear();
}

void CallControl::CloseVoice() {
    if (dlg_.VoiceSocket() == voice_.get()) dlg_.setVoiceSocket(nullptr);
    if (voice_) voice_->Close();
    voice_.reset();
}

SendResult CallControl::SendOnLine(int line, const QByteArray& message) {
    if (!ValidLine(line)) return SendResult{-1, WSAENOTCONN};
    if (privacy_) {
        QByteArray wire = message;
        if (!privacy_->Outbound(line, wire)) return SendResult{-1, WSAEWOULDBLOCK};
        return PeerSender::Send(dlg_.line(line).connection, wire);
    }
    return PeerSender::Send(dlg_.line(line).connection, message);
}

// ---- placing a call -------------------------------------------------------------------------

namespace {

bool StartConnect(CallControl& calls, CPhoneDlg& dlg, int line, int state, const char* tag) {
    LineRecord& r = dlg.line(line);
    calls.Log(tag, QStringLiteral("Calling %1 @ %2 on Line %3").arg(r.name, r.address).arg(line));
    // 1.
    r.outgoing = 1;
    r.voicePort = kPeerPort;
    r.state = state;
    r.peerVersion = {0, 0, 0};  // until the callee says
    calls.UpdateButtons();
    // 2.
    if (r.connection) {  // a leftover of an earlier attempt
        r.connection->Close();
        delete r.connection;
        r.connection = nullptr;
    }
    auto socket = CLineSocket::CreateControl(&calls, line, dlg.bindAddress());
    if (!socket) {
        calls.HangUp(line);
        calls.MessageBox(QStringLiteral("WINSOCK ERROR CREATE: %1").arg(WSAEINVAL),
                         QStringLiteral("ERROR"), MB_OK);
        return false;
    }
    r.connection = socket.release();
    // 3.-4. (ConnectTo sets no-delay.) An address that cannot be connected to at once ends the
    // attempt here instead of leaving the line in state 3 until the user hangs up.
    if (!r.connection->ConnectTo(r.address, kPeerPort)) {
        const int error = r.connection->LastError();
        calls.HangUp(line);
        calls.MessageBox(QStringLiteral("WINSOCK ERROR CONNECT: %1").arg(error),
                         QStringLiteral("ERROR"), MB_OK);
        return false;
    }
    return true;
}

}  // namespace

bool CallControl::Connect(int line) {
    if (!ValidLine(line)) return false;
    return StartConnect(*this, dlg_, line, kStateCalling, "CONNECT");
}

bool CallControl::ConnectConference(int line) {
    if (!ValidLine(line)) return false;
    return StartConnect(*this, dlg_, line, kStateConfCalling, "CONNECTCONFERENCE");
}

void CallControl::ProcessPendingConnect(int line, int error) {
    if (!ValidLine(line)) return;
    LineRecord& r = dlg_.line(line);
    const char* tag = "PROCESSPENDINGCONNECT";
    Log(tag, QStringLiteral("Connect on Line %1: %2").arg(line).arg(error));
    // 1.
    if (error != 0) {
        if ((r.state == kStateCalling || r.state == kStateConfCalling) && dlg_.ext.connectFailed &&
            dlg_.ext.connectFailed(line, error))
            return;
        HangUp(line);
        const int answer = MessageBox(
            QStringLiteral("(%1)UNABLE TO CONNECT TO OTHER PARTY!\nWould you like to view the "
                           "troubleshooting page for further information")
                .arg(error),
            QStringLiteral("Halvern"), MB_YESNO);
        if (answer == IDYES && dlg_.ext.startBrowser)
            dlg_.ext.startBrowser(QStringLiteral("/hvn_troubleshooting.html#15"));
        return;
    }
    // 2.
    QByteArray message;
    if (r.state == kStateCalling) {
        PlaySound(QStringLiteral("mutedring.wav"), kSndAsync | kSndLoop);
        // A telephone of this version offers its codecs after the fields old ones read.
        message = BuildCallerId(dlg_.settings().name, dlg_.settings().email, kProgramVersion,
                                dlg_.audio ? dlg_.audio->CodecOffer() : QStringList());
    } else if (r.state == kStateConfCalling) {
        message = BuildConferenceCallerId(dlg_.settings().name, dlg_.settings().email);
    } else {
        return;  // the attempt was given up meanwhile
    }
    // The resolved address: datagrams go to it and are matched against it.
    if (r.connection) r.peerAddress = r.connection->PeerAddress().toString();
    if (privacy_) privacy_->AddCallerFeature(message);
    // 3.-4.
    const SendResult sent = SendOnLine(line, message);
    if (sent.Failed()) {
        Log(tag, QStringLiteral("Unable to send Caller ID: %1").arg(sent.error));
        HangUp(line);
        return;
    }
    if (privacy_) privacy_->OnCallerIdSent(line);
    // 5. The callee learns our voice port from this datagram's source port.
    const SendResult probe = PeerSender::SendPortProbe(voice_.get(), r.peerAddress, kPeerPort);
    if (probe.Failed()) Log(tag, QStringLiteral("Unable to send port probe: %1").arg(probe.error));
}

// ---- incoming connections -------------------------------------------------------------------

void CallControl::ProcessPendingAccept() {
    const char* tag = "PROCESSPENDINGACCEPT";
    Log(tag, QStringLiteral("Incoming Call"));
    if (!listener_) return;
    // Line 1 takes a call; while it is busy a free line 2 takes the next one (a second call,
    // or the call that makes this telephone the third party of a conference).
    const int line = dlg_.line(1).state == kStateIdle ? 1 : 2;
    LineRecord& r = dlg_.line(line);
    if (r.state == kStateIdle) {
        Log(tag, QStringLiteral("Call ringing on Line %1").arg(line));
        int noDelayError = 0;
        auto socket = CLineSocket::AcceptLine(*listener_, this, line, &noDelayError);
        if (!socket) return;
        ++generation_[static_cast<size_t>(line)];
        if (r.connection) delete r.connection;
        r.connection = socket.release();
        r.peerAddress = r.connection->PeerAddress().toString();
        if (noDelayError != 0) {
            Log(tag, QStringLiteral("Unable to set socket options: %1").arg(noDelayError));
            HangUp(line);
            return;
        }
        r.state = kStateCalling;
        r.outgoing = 0;
        r.peerVersion = {0, 0, 0};  // until this caller says
        UpdateButtons();
        // A caller that never says who it is would hold the line for ever: the no-answer
        // time-out runs from the accept and starts again with the caller ID.
        dlg_.timers().SetTimer(line, kNoAnswerMs);
        return;
    }
    // Busy: answer with type 4 and keep the connection open until the caller closes it.
    auto socket = CLineSocket::AcceptLine(*listener_, this, kLineBusy);
    if (!socket) return;
    const SendResult sent =
        PeerSender::Send(socket.get(), BuildBusy(dlg_.settings().name, dlg_.settings().email));
    if (sent.Failed()) {
        Log(tag, QStringLiteral("Unable to send busy signal"));
        socket->Close();
        return;
    }
    if (static_cast<int>(busy_.size()) >= kMaxBusyConnections) {
        busy_.front().socket->Close();
        busy_.erase(busy_.begin());
    }
    busy_.push_back({std::move(socket), false});
}

void CallControl::OnBusyReceive(CLineSocket* busy) {
    auto it = std::find_if(busy_.begin(), busy_.end(),
                           [busy](const BusyConnection& b) { return b.socket.get() == busy; });
    if (it == busy_.end()) return;
    QByteArray read;
    if (busy->ReceiveRead(read) <= 0) return;
    if (it->recorded) return;  // one missed call per refused caller
    BusySink sink;
    WalkPeerRead(read, sink);
    if (!sink.caller) return;
    it->recorded = true;
    AddMissedCall(sink.caller->name, sink.caller->email);
}

void CallControl::OnBusyClose(CLineSocket* busy) {
    auto it = std::find_if(busy_.begin(), busy_.end(),
                           [busy](const BusyConnection& b) { return b.socket.get() == busy; });
    if (it == busy_.end()) return;
    std::unique_ptr<CLineSocket> socket = std::move(it->socket);
    busy_.erase(it);
    socket->Close();
}

void CallControl::OnVoiceAccept() {
    MessageBox(QStringLiteral("ProcessPendingAcceptVoice"), QStringLiteral("INFO"), MB_OK);
}

void CallControl::OnVoiceClose() {
    MessageBox(QStringLiteral("VOICE CLOSE"), QString(), MB_OK);
}

void CallControl::OnRemoteHangUp(int line) {
    if (!ValidLine(line)) return;
    LineRecord& r = dlg_.line(line);
    if (!r.callerName.isEmpty() && r.state == kStateCalling)
        AddMissedCall(r.callerName, r.callerEmail);
    if (!r.callerName.isEmpty() && dlg_.debug().on())
        dlg_.SetStatus(QStringLiteral("%1 has hung up").arg(r.callerName));
    HangUp(line);
}

// ---- voice datagrams without an audio engine ------------------------------------------------

void CallControl::ProcessPendingDataVoice(int error) {
    if (dlg_.audio) {
        dlg_.audio->ProcessPendingDataVoice(error);
        return;
    }
    DrainVoice();
}

void CallControl::DrainVoice() {
    // Nobody plays the voice: read the datagrams and drop them, keeping only what the port
    // probe says about a line's voice port.
    if (!voice_) return;
    char buf[kVoiceDatagramMax];
    for (int i = 0; i < kVoiceDrainMax; ++i) {
        QHostAddress from;
        quint16 port = 0;
        const int n = voice_->ReceiveFrom(buf, sizeof buf, &from, &port);
        if (n < 0) return;
        if (!IsPortProbe(n)) continue;
        const QString address = from.toString();
        for (int line = 1; line <= 2; ++line) {
            LineRecord& r = dlg_.line(line);
            if (r.state != kStateIdle && r.peerAddress == address) {
                r.voicePort = port;
                LogDetail("PROCESSPENDINGDATAVOICE",
                          QStringLiteral("IP : Port set to %1 : %2").arg(address).arg(port));
                break;
            }
        }
    }
}

// ---- ProcessPendingData ---------------------------------------------------------------------

void CallControl::ProcessPendingData(int line) {
    if (!ValidLine(line)) return;
    CLineSocket* c = dlg_.line(line).connection;
    if (!c) return;
    QByteArray read;
    const int n = c->ReceiveRead(read);
    if (n <= 0) return;  // nothing there, or the peer closed (its close event follows)
    Log("PROCESSPENDINGDATA", QStringLiteral("%1 bytes received - Line %2").arg(n).arg(line));
    Log("PROCESSPENDINGDATA", DumpRead(read));
    // More than this read has arrived: a message at its end may go on in the next one.
    const ReadKind kind = c->BytesBuffered() > 0 ? ReadKind::StreamMore : ReadKind::Stream;
    if (privacy_)
        privacy_->Inbound(line, read, [this, line, kind](QByteArrayView plain, bool whole) {
            HandleRead(line, plain, whole ? ReadKind::Whole : kind);
        });
    else
        HandleRead(line, read, kind);
}

void CallControl::HandleRead(int line, QByteArrayView read, ReadKind kind) {
    if (!ValidLine(line)) return;
    LineSink sink(*this, line, conference_);
    if (kind == ReadKind::Whole) {
        WalkPeerRead(read, sink);
        return;
    }
    LineStream& s = streams_[static_cast<size_t>(line)];
    const CLineSocket* connection = dlg_.line(line).connection;
    if (s.generation != Generation(line) || s.connection != connection) {
        s.stream.Reset();  // a new call or a new connection: nothing of the old one waits
        s.generation = Generation(line);
        s.connection = connection;
    }
    s.stream.Feed(read, sink, kind == ReadKind::StreamMore);
}

bool CallControl::OnCallerId(int line, const CallerIdMessage& m) {
    LineRecord& r = dlg_.line(line);
    // Only a line just accepted rings, and only once.
    if (r.state != kStateCalling || r.outgoing != 0 || Prompt(line)) return true;
    const std::uint64_t generation = Generation(line);
    // 1.
    const int other = line == 1 ? 2 : 1;
    if (dlg_.line(other).state >= kStateTalking && dlg_.audio) dlg_.audio->PlayBeep();
    // 2.
    r.callerName = m.name;
    r.callerEmail = m.email;
    if (m.hasVersion) r.peerVersion = {m.version.major, m.version.minor, m.version.build};
    r.capability = m.capability;
    if (dlg_.audio) dlg_.audio->CodecOffered(line, m.features);
    // 3. Texts the names file cannot hold (no e-mail, a ',' or ';' in the name) stay out.
    const bool storable = !m.email.isEmpty() && !m.name.isEmpty() &&
                          !m.name.contains(QLatin1Char(',')) && !m.name.contains(QLatin1Char(';'));
    if (storable && !SpeedDial().IsInSpeedDial(m.name, m.email, true))
        SpeedDial().AddToSpeedDial(m.name, m.email);
    if (Generation(line) != generation) return false;
    // 4.-6.
    if (dlg_.audio) dlg_.audio->SetVolume(65535);
    OpenPrompt(line, CallPrompt::kIncoming);
    dlg_.timers().SetTimer(line, kNoAnswerMs);
    return Generation(line) == generation;
}

bool CallControl::OnAnswer(int line, const AnswerMessage& m) {
    LineRecord& r = dlg_.line(line);
    // Only a call this side placed and that still waits is answered.
    if (r.state != kStateCalling || r.outgoing != 1) return true;
    if (m.hasVersion) r.peerVersion = {m.version.major, m.version.minor, m.version.build};
    r.capability = m.capability;
    // The codec the callee chose (GSM from an old one), before the devices start.
    if (dlg_.audio) dlg_.audio->CodecAnswered(line, m.features);
    ClosePrompt(line);
    Sounds().Stop();
    if (dlg_.audio) dlg_.audio->SetVolume(dlg_.settings().speakerVolume);
    r.state = kStateTalking;
    dlg_.setCurrentLine(line);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine1)) b->setChecked(line == 1);
    if (auto* b = dlg_.ControlAs<QAbstractButton>(kLine2)) b->setChecked(line == 2);
    UpdateButtons();
    StartCallAudio(line);
    dlg_.timers().SetTimer(kTimerCallTick, kCallTickMs);
    dlg_.SetStatus(QString());
    if (dlg_.settings().jitterAuto && dlg_.audio) dlg_.audio->StartCallJitter();
    Log("PROCESSPENDINGDATA", QStringLiteral("Call answered on Line %1").arg(line));
    return true;
}

bool CallControl::OnBusy(int line) {
    LineRecord& r = dlg_.line(line);
    if (r.outgoing != 1 || r.state == kStateIdle) return true;
    const QString name = r.name;
    HangUp(line);
    PlaySound(QStringLiteral("busy.wav"), kSndAsync | kSndLoop);
    MessageBox(QStringLiteral("%1's line is busy").arg(name), QStringLiteral("Halvern"), MB_OK);
    Sounds().Stop();
    return false;
}

bool CallControl::OnNoAnswer(int line) {
    LineRecord& r = dlg_.line(line);
    if (r.outgoing != 1 || r.state != kStateCalling) return true;
    const std::uint64_t generation = Generation(line);
    // The callee closes the connection next; the remote hang-up ends the line.
    MessageBox(QStringLiteral("%1 didn't answer").arg(r.name), QStringLiteral("Halvern"), MB_OK);
    return Generation(line) == generation;
}

bool CallControl::OnHoldMessage(int line) {
    if (dlg_.line(line).state < kStateTalking) return true;
    const int previous = dlg_.currentLine();
    dlg_.setCurrentLine(line);
    holdTalk_->OnHold(false);
    dlg_.setCurrentLine(previous);
    return true;
}

bool CallControl::OnLqmRequest(int line) {
    const std::uint64_t generation = Generation(line);
    linkQuality_->AnswerRequest(line);
    return Generation(line) == generation;
}

bool CallControl::OnLqmReply(int line, const LqmReply& m) {
    LineRecord& r = dlg_.line(line);
    r.remoteLevel = m.threshold;
    r.remoteMic = m.micPercent;
    r.remoteSpeaker = m.speakerPercent;
    r.remoteReserved = m.reserved;
    linkQuality_->DoLQM(line, LinkQuality::kReceive);
    return true;
}

bool CallControl::OnRemoteAudio(int line, std::int32_t letter, bool up) {
    // Only the party of a call in progress may change this side's levels.
    if (dlg_.line(line).state < kStateTalking) return true;
    holdTalk_->OnRemoteAudio(letter, up);
    return true;
}

bool CallControl::OnChat(int line, const QByteArray& text) {
    if (dlg_.line(line).state < kStateTalking) return true;  // no chat before the answer
    if (chatReceived) chatReceived(line, text);
    return true;
}

}  // namespace hvn
