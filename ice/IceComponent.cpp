/*
 * Tries ICE for a call beside the direct attempt and settles on whichever works, with a direct
 * connection preferred. Directory replies arrive through a message hook and bring the relay login,
 * the other side's capability, and the offers, answers and candidates. Each of the two lines has
 * one outgoing record, driven by hooks around the dialog's connect steps, by signals of its
 * IceCall and by a repeating timer. Delayed steps compare the record's stored generation with the
 * line's current one, so they do not act on a later call. Incoming calls are kept by session and
 * reach the telephone through their own IceCall.
 */
#include "ice/IceComponent.h"

#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "peer/CLineSocket.h"
#include "platform/WindowMessages.h"
#include "shell/DebugLog.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

namespace hvn {

// The switch is read once, here. With ICE off no hook is set, so the dialog's own connect
// functions stay in place.
void InstallIce(CPhoneDlg& dlg) {
    if (ice::IceComponent::EnabledByEnvironment()) ice::IceComponent::Install(dlg);
}

namespace ice {

namespace {
// Announced to the directory after registering, and looked for in fields 6 and 7 of its look-up
// answers.
constexpr const char* kCapability = "ice1";
constexpr int kWatchMs = 250;

// A connection that is up has a peer (an unconnected one reads as 0.0.0.0).
bool Connected(const CLineSocket* c) {
    // A null connection gives false, so callers may pass a line's connection unchecked.
    return c && c->PeerAddress().toIPv4Address() != 0;
}
}  // namespace

bool IceComponent::EnabledByEnvironment() {
    // Only the exact value 0 turns ICE off; an unset variable leaves it on.
    return qEnvironmentVariable("HVN_ICE") != QLatin1String("0");
}

// The dialog is the Qt parent and deletes this object. The hooks hold a plain pointer to it, so it
// must not be deleted earlier.
IceComponent::IceComponent(CPhoneDlg& dlg) : QObject(&dlg), dlg_(dlg) {}

// Wraps the dialog's extension points. The message hook joins a list, the two connect hooks keep
// the function they replace, and connectFailed and connectionKind are simply overwritten.
IceComponent* IceComponent::Install(CPhoneDlg& dlg) {
    auto* c = new IceComponent(dlg);
    auto& ext = dlg.ext;
    // Before the directory's own hook: the ICE replies are taken here, the rest passed on.
    ext.messageHooks.insert(ext.messageHooks.begin(),
                            [c](const WindowMessage& msg) { return c->OnMessage(msg); });
    // Copied before the assignment below and captured by value; calling ext.connect from inside
    // the new function would call itself without end.
    auto direct = ext.connect;
    ext.connect = [c, direct](int line) {
        const bool started = direct ? direct(line) : false;
        if (started) c->AfterConnect(line);
        return started;
    };
    // A conference's call goes the same way, direct and ICE side by side.
    auto conference = ext.connectConference;
    // The old function is handed on, not called here, because ConnectConference may have to put
    // the direct attempt off until a look-up answer gives an address.
    ext.connectConference = [c, conference](int line) {
        return c->ConnectConference(line, conference);
    };
    ext.connectFailed = [c](int line, int error) { return c->OnConnectFailed(line, error); };
    ext.connectionKind = [c](int line) { return c->ConnectionKind(line); };
    auto* watch = new QTimer(c);
    connect(watch, &QTimer::timeout, c, &IceComponent::Watch);
    watch->start(kWatchMs);
    return c;
}

void IceComponent::Log(const QString& text) const {
    if (dlg_.debug().on()) DebugLog("ICE", text);
}

// Each payload byte becomes one character, so the UTF-8 bytes of an email are passed on one by
// one, not decoded. False when no dirSend is set or when it refuses.
bool IceComponent::Send(char command, const QByteArray& payload) {
    return dlg_.ext.dirSend && dlg_.ext.dirSend(command, QString::fromLatin1(payload));
}

// Tells one call on a line from the next. Timers and signals that come late compare the value they
// stored with this one; without call control it is 0.
std::uint64_t IceComponent::Generation(int line) const {
    CallControl* calls = CallControl::Of(dlg_);
    return calls ? calls->Generation(line) : 0;
}

// A wildcard bind address cannot serve as a destination, so the telephone is then reached at
// loopback.
QHostAddress IceComponent::PhoneAddress() const {
    const QHostAddress bind = dlg_.bindAddress();
    if (bind.isNull() || bind == QHostAddress::Any || bind == QHostAddress::AnyIPv4 ||
        bind == QHostAddress::AnyIPv6)
        return QHostAddress::LocalHost;
    return bind;
}

QHostAddress IceComponent::NextLocalEnd() {
    const unsigned n = localEnds_++ % 60000;
    return QHostAddress(QStringLiteral("127.77.%1.%2").arg(n / 250).arg(n % 250 + 1));
}

// ---- directory datagrams --------------------------------------------------------------------

bool IceComponent::OnMessage(const WindowMessage& msg) {
    // True means the message is taken here; false lets it go on to the hooks after this one.
    if (msg.id != kWmDirReply || msg.data.isEmpty()) return false;
    QByteArray text = msg.data;
    // The text ends at the first zero byte; whatever follows in the buffer is ignored.
    const int zero = text.indexOf('\0');
    if (zero >= 0) text.truncate(zero);
    if (text.isEmpty()) return false;
    const char cmd = text[0];
    const QList<QByteArray> f = Fields(text.mid(1));
    switch (cmd) {
        case 'r':
            // Registered (not refused, not to be disregarded): say what this telephone takes.
            if (!f.value(0).startsWith('4') && !f.value(0).startsWith('5'))
                Send('c', dlg_.settings().email.toUtf8() + ';' + kCapability);
            return false;
        case 'c':
            // From here on a conference call asks for a look-up first; before this reply it can
            // only go direct.
            hvndIce_ = true;
            // Calls copy this login when they are set up, so a new one affects later calls only. A
            // field that is absent reads as empty, and the cuts bound what is kept from the
            // datagram.
            turn_.relays = ParseRelays(f.value(0));
            turn_.user = QString::fromUtf8(f.value(1).left(300));
            turn_.pass = QString::fromUtf8(f.value(2).left(100));
            Log(QStringLiteral("relays: %1 (event loop %2)")
                    .arg(QString::fromLatin1(EncodeRelays(turn_.relays)),
                         QString::fromLatin1(
                             QAbstractEventDispatcher::instance()->metaObject()->className())));
            return true;
        case 'g':
        case 't':
            // Looked at here for the capability, then passed on, because the directory's own hook
            // handles the same answer.
            OnLookupAnswer(f);
            return false;
        case 'i':
            OnSignal(f);
            return true;
        default:
            return false;
    }
}

void IceComponent::OnLookupAnswer(const QList<QByteArray>& f) {
    const QString email = QString::fromUtf8(f.value(0));
    if (email.isEmpty()) return;
    // A simple bound: past 64 entries the whole map is dropped. A forgotten callee counts as one
    // without ICE until the next look-up answer.
    if (calleeIce_.size() > 64) calleeIce_.clear();
    // Field 7 may hold the callee's call key; the capability follows the fields it knows.
    const bool ice = f.value(6) == kCapability || f.value(7) == kCapability;
    calleeIce_[email] = ice;
    // Runs before the test for ICE below, since a waiting conference call needs a negative answer
    // as well: it may still have its direct attempt to place or a failed one to give up.
    for (int line = 1; line <= 2; ++line) {
        const Outgoing& o = out_[static_cast<size_t>(line)];
        if (o.lookingUp && o.email == email) OnConferenceLookup(line, f);
    }
    if (!ice) return;
    // ICE starts now, beside the direct attempt that follows the dial tone.
    for (int line = 1; line <= 2; ++line) {
        const LineRecord& r = dlg_.line(line);
        if (r.state == kStateFinding && r.email == email) BeginOutgoing(line, email);
    }
}

namespace {
// The far end of an ICE call as the other side of a conference saw it: no address to call.
bool IsLocalEnd(const QString& address) {
    const QHostAddress a(address);
    return a.protocol() == QAbstractSocket::IPv4Protocol &&
           (a.toIPv4Address() >> 16) == ((127u << 8) | 77u);
}
}  // namespace

// Places a conference's call. True means that an attempt runs or waits for its look-up, false that
// nothing was started. The direct function is kept in directConference_ so that OnConferenceLookup
// can still call it for a deferred attempt.
bool IceComponent::ConnectConference(int line, const std::function<bool(int)>& direct) {
    directConference_ = direct;
    if (line < 1 || line > 2) return direct ? direct(line) : false;
    LineRecord& r = dlg_.line(line);
    Outgoing& o = out_[static_cast<size_t>(line)];
    Release(o);
    const bool localEnd = IsLocalEnd(r.address);
    if (!hvndIce_ || r.email.isEmpty()) {
        if (localEnd) {
            Log(QStringLiteral("Line %1: %2 is the far end of an ICE call: not called")
                    .arg(line)
                    .arg(r.address));
            return false;
        }
        return direct ? direct(line) : false;
    }
    // The look-up says whether the third party takes ICE calls, and lets hvnd carry the offer.
    o.generation = Generation(line);
    o.email = r.email;
    o.lookingUp = true;
    o.since.start();
    // A look-up that could not be sent gets no answer, so nothing may wait for it. With a
    // local-end address the record is then emptied and the call refused.
    if (!Send('t', r.email.toUtf8())) o.lookingUp = false;
    if (localEnd) {
        // The direct attempt goes to the address the look-up gives.
        o.deferred = o.lookingUp;
        if (!o.deferred) o = Outgoing{};
        return o.deferred;
    }
    const bool started = direct ? direct(line) : false;
    if (!started) {
        o = Outgoing{};
        return false;
    }
    o.directStarted = true;
    o.direct = true;
    return true;
}

// Goes on with a conference's call once its look-up is answered: places a direct attempt that was
// put off, then starts ICE beside it if the third party takes it.
void IceComponent::OnConferenceLookup(int line, const QList<QByteArray>& f) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    o.lookingUp = false;
    const bool ice = f.value(6) == kCapability || f.value(7) == kCapability;
    LineRecord& r = dlg_.line(line);
    if (o.deferred) {
        o.deferred = false;
        const QString address = QString::fromLatin1(f.value(2).left(64));
        // A deferred call has not been placed, so its line must still be idle and of the same
        // generation. An answer without a usable address, or with a local end again, drops the
        // call.
        if (r.state != kStateIdle || o.generation != Generation(line) ||
            QHostAddress(address).isNull() || IsLocalEnd(address)) {
            o = Outgoing{};
            return;
        }
        r.address = r.peerAddress = address;
        if (!directConference_ || !directConference_(line)) {
            o = Outgoing{};
            return;
        }
        // Read again after placing the attempt, so that the check below holds even if that changed
        // the line's generation.
        o.generation = Generation(line);
        o.directStarted = true;
        o.direct = true;
    }
    if (o.generation != Generation(line) || !Placing(line)) return;
    if (!ice) {
        // OnConnectFailed kept the line open because this look-up was pending. With no ICE to
        // follow, the call ends now; a direct attempt still running is left alone.
        if (!o.direct) GiveUp(line, o.generation);  // the direct attempt failed already
        return;
    }
    if (o.direct && Connected(r.connection)) {
        o = Outgoing{};  // the direct call is up already
        return;
    }
    Log(QStringLiteral("Line %1: the conference's call to %2 tries ICE too")
            .arg(line)
            .arg(o.email));
    StartIce(line);
}

void IceComponent::OnSignal(const QList<QByteArray>& f) {
    // from_email;from_name;session;kind;description (six fields)
    const QString from = QString::fromUtf8(f.value(0).left(255));
    const QByteArray session = f.value(2);
    const QByteArray kind = f.value(3);
    // Checked before the session is used as a key or written to the log.
    if (!ValidSession(session)) return;
    if (kind == "t") {
        if (const std::optional<IceTrickle> t = ParseTrickle(f, 4))
            OnTrickle(from, session, *t);
        else
            Log(QStringLiteral("candidates from %1 not taken: malformed").arg(from));
        return;
    }
    const std::optional<IceDescription> d = ParseDescription(f, 4);
    if (!d) {
        Log(QStringLiteral("signal from %1 not taken: bad description").arg(from));
        return;
    }
    if (kind == "o") OnOffer(from, session, *d);
    if (kind == "a") OnAnswer(session, *d);
}

// An outgoing call must match by both session and sender; otherwise the session is sought among
// the incoming calls. A cancel is acted on only for an incoming call, as it is the caller who
// gives up.
void IceComponent::OnTrickle(const QString& from, const QByteArray& session, const IceTrickle& t) {
    for (Outgoing& o : out_) {
        if (o.session != session || !o.call || o.email != from) continue;
        if (!t.cancel) o.call->AddRemote(t);
        return;
    }
    const QPointer<IceCall> call = incoming_.value(session);
    if (!call) return;
    if (t.cancel) {
        // The caller's direct call came first: this one never reaches the telephone.
        if (!call->Delivered()) {
            Log(QStringLiteral("offer %1 from %2 given up by the caller")
                    .arg(QString::fromLatin1(session), from));
            // Taken out of the map first, so later candidates for this session find no call. The
            // IceCall deletes itself some time after Close.
            incoming_.remove(session);
            call->Close();
        }
        return;
    }
    call->AddRemote(t);
}

void IceComponent::SendTrickle(const QString& to, const QByteArray& session, const IceTrickle& t) {
    // The addressee comes first here. OnSignal reads sender, name, session and kind, so the
    // session sent as field 1 arrives as field 2.
    const QByteArray payload = to.toUtf8() + ';' + session + ";t;" + EncodeTrickle(t);
    Log(QStringLiteral("candidates %1 to %2: %3%4")
            .arg(QString::fromLatin1(session), to, (t.control + t.voice).join(QLatin1Char(',')),
                 t.cancel ? QStringLiteral("(given up)")
                 : t.end  ? QStringLiteral(" (the last)")
                          : QString()));
    if (!Send('i', payload)) Log(QStringLiteral("candidates not sent: not registered"));
}

// Ends a record's ICE and empties it. The cancel must go first, since it needs the email and
// session that the last step wipes. It is sent only if an offer went out and the call was not yet
// moved to ICE; a call already switched ends by its hang-up frame.
void IceComponent::Release(Outgoing& o) {
    // ICE given up before it carried the call: the callee lets its side go at once.
    if (o.call && !o.switched && o.call->Described() && !o.session.isEmpty())
        SendTrickle(o.email, o.session, IceTrickle{{}, {}, false, true});
    if (o.call) o.call->Close();
    o = Outgoing{};
}

// ---- the caller's side ----------------------------------------------------------------------

bool IceComponent::Placing(int line) const {
    const LineRecord& r = dlg_.line(line);
    return r.outgoing == 1 && (r.state == kStateCalling || r.state == kStateConfCalling);
}

// The old record is released before the new generation and email are stored, because Release sends
// its cancel to the email still in it. StartIce then reads the new email.
void IceComponent::BeginOutgoing(int line, const QString& email) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    Release(o);
    o.generation = Generation(line);
    o.email = email;
    StartIce(line);
}

void IceComponent::AfterConnect(int line) {
    // The direct attempt has been placed.
    if (line < 1 || line > 2) return;
    LineRecord& r = dlg_.line(line);
    Outgoing& o = out_[static_cast<size_t>(line)];
    // True when ICE already began for this call during the dial tone. Otherwise the record belongs
    // to an earlier call and is released, and ICE starts only if an earlier look-up said that the
    // callee takes it.
    const bool same = !o.email.isEmpty() && o.generation == Generation(line) && o.email == r.email;
    if (!same) {
        Release(o);
        if (!Placing(line) || !calleeIce_.value(r.email)) return;
        BeginOutgoing(line, r.email);
    }
    o.directStarted = true;
    o.direct = true;
    // ICE was ready before the direct attempt was placed, and OnOutgoingReady only noted that.
    // Calling it again starts the grace period.
    if (o.iceReady) OnOutgoingReady(line);
}

// True means that the line is kept for ICE and the failure is dealt with; false leaves it to the
// usual handling. A conference look-up still pending counts as a chance.
bool IceComponent::OnConnectFailed(int line, int error) {
    if (line < 1 || line > 2) return false;
    Outgoing& o = out_[static_cast<size_t>(line)];
    if (o.email.isEmpty() || !o.direct || o.generation != Generation(line) || !Placing(line))
        return false;
    if (o.iceFailed || (!o.call && !o.lookingUp)) return false;  // nothing left: the usual question
    LineRecord& r = dlg_.line(line);
    Log(QStringLiteral("direct call to %1 failed (%2): ICE goes on").arg(r.address).arg(error));
    o.direct = false;
    if (r.connection) {  // the direct attempt ends here (this runs inside its own event)
        CLineSocket* c = r.connection;
        // Cleared before Close, so anything that closing sets off finds no connection on the line.
        r.connection = nullptr;
        c->Close();
        delete c;
    }
    if (o.iceReady) {
        const std::uint64_t generation = o.generation;
        // Put off to the event loop, as this still runs inside the failed connection's event and
        // the choice creates a new connection. The generation guards against the line having moved
        // on by then.
        QTimer::singleShot(0, this, [this, line, generation] { Choose(line, generation); });
    }
    return true;
}

// Needs the record's email and generation set and no ICE call in it. The record and the signal
// connections must be complete before Start, because Start itself emits described(), which sends
// the offer.
void IceComponent::StartIce(int line) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    o.since.start();
    IceCall::Setup setup;
    setup.role = IceCall::Role::Caller;
    setup.turn = turn_;
    setup.localEnd = NextLocalEnd();
    setup.phoneAddress = PhoneAddress();
    setup.phonePort = kPeerPort;
    setup.deadlineMs = kOfferAnswerMs;
    auto* call = new IceCall(setup, this);
    o.call = call;
    o.session = NewSession();
    // Session and callee are captured by value, so candidates that come late are still sent under
    // their own session when the record has been reused.
    const QByteArray session = o.session;
    const QByteArray callee = o.email.toUtf8();
    connect(call, &IceCall::trickled, this, [this, session, callee](const IceTrickle& t) {
        SendTrickle(QString::fromUtf8(callee), session, t);
    });
    connect(call, &IceCall::described, this, [this, call, session, callee] {
        const QByteArray payload =
            callee + ';' + session + ";o;" + EncodeDescription(call->Local());
        Log(QStringLiteral("offer %1 to %2 (%3 bytes): %4")
                .arg(QString::fromLatin1(session), QString::fromUtf8(callee))
                .arg(payload.size())
                .arg(call->Local().voice.candidates.join(QLatin1Char(','))));
        if (!Send('i', payload)) Log(QStringLiteral("offer not sent: not registered"));
    });
    connect(call, &IceCall::ready, this, [this, line] { OnOutgoingReady(line); });
    connect(call, &IceCall::failed, this,
            [this, line](const QString& why) { OnOutgoingFailed(line, why); });
    if (!call->Start()) {
        call->Close();  // its agents go with it
        const QString why = QStringLiteral("ICE could not start");
        // Reported later, not from here, so that callers such as AfterConnect finish with the
        // record before the failure changes it.
        QTimer::singleShot(0, this, [this, line, why] { OnOutgoingFailed(line, why); });
    }
}

void IceComponent::OnAnswer(const QByteArray& session, const IceDescription& d) {
    for (int line = 1; line <= 2; ++line) {
        Outgoing& o = out_[static_cast<size_t>(line)];
        // Only the first answer to a session counts; a repeated one is passed over.
        if (o.session != session || !o.call || o.answered) continue;
        o.answered = true;
        Log(QStringLiteral("answer %1: %2 + %3 candidates")
                .arg(QString::fromLatin1(session))
                .arg(d.control.candidates.size())
                .arg(d.voice.candidates.size()));
        o.call->SetRemote(d);
        return;
    }
}

// Called by the ready signal and again by AfterConnect. If the line has moved on, the ICE call is
// closed; during the dial tone readiness is only noted; with a direct attempt still open the
// choice waits kGraceMs; otherwise it is made at once.
void IceComponent::OnOutgoingReady(int line) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    if (!o.call || o.switched) return;
    const bool finding = !o.directStarted && dlg_.line(line).state == kStateFinding;
    if (o.generation != Generation(line) || (!finding && !Placing(line))) {
        o.call->Close();
        return;
    }
    o.iceReady = true;
    if (finding) return;  // the direct attempt follows the dial tone; then the choice
    LineRecord& r = dlg_.line(line);
    if (o.direct && !Connected(r.connection)) {
        // Both are tried: a direct connection that comes within the grace is preferred.
        const std::uint64_t generation = o.generation;
        QTimer::singleShot(kGraceMs, this, [this, line, generation] { Choose(line, generation); });
        return;
    }
    Choose(line, o.generation);
}

// May run twice for one call, for instance when the direct attempt fails within the grace and the
// timer still fires. The first run sets switched or empties the record, so the second returns
// here.
void IceComponent::Choose(int line, std::uint64_t generation) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    if (!o.call || o.switched || o.generation != generation || Generation(line) != generation ||
        !Placing(line))
        return;
    if (o.direct && Connected(dlg_.line(line).connection))
        UseDirect(line);
    else
        SwitchToIce(line);
}

void IceComponent::UseDirect(int line) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    Log(QStringLiteral("Line %1: the direct call is up after %2 ms: ICE given up")
            .arg(line)
            .arg(o.since.isValid() ? o.since.elapsed() : 0));
    Release(o);
}

void IceComponent::SwitchToIce(int line) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    LineRecord& r = dlg_.line(line);
    CallControl* calls = CallControl::Of(dlg_);
    if (!calls) return;
    // Set before the connection is replaced: from now on Release sends no cancel and an ICE
    // failure no longer gives the line up.
    o.switched = true;
    o.direct = false;
    const QString kind = o.call->PairKindText();
    Log(QStringLiteral("Line %1: pair %2 (%3) after %4 ms")
            .arg(line)
            .arg(kind, o.call->PairText())
            .arg(o.since.elapsed()));
    dlg_.SetStatus(QStringLiteral("Connected %1").arg(kind));
    // Call control's own connection, to the call's local end: from here on it is the usual call.
    auto socket = CLineSocket::CreateControl(calls, line, o.call->LocalEnd());
    if (!socket) {
        OnOutgoingFailed(line, QStringLiteral("no local socket"));
        return;
    }
    if (r.connection) {  // the direct attempt that did not come
        r.connection->Close();
        delete r.connection;
    }
    // The line's record now owns the connection through a plain pointer; whoever replaces it must
    // close and delete the old one, as above.
    r.connection = socket.release();
    r.connection->ConnectTo(o.call->LocalEnd().toString(), o.call->ControlPort());
}

void IceComponent::OnOutgoingFailed(int line, const QString& why) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    const bool sameCall = o.generation == Generation(line) && !o.email.isEmpty();
    Log(QStringLiteral("Line %1: ICE failed: %2").arg(line).arg(why));
    // The IceCall deletes itself after reporting a failure, so the record lets go of it whichever
    // call the line now has.
    o.call.clear();
    if (!sameCall) return;
    o.iceFailed = true;
    if (o.switched || !Placing(line)) return;  // a call that was up ends by its connection
    if (o.direct && Connected(dlg_.line(line).connection)) return;  // the direct call is up
    if (o.direct || !o.directStarted) {
        // The direct attempt may still come; it has the time ICE would have had.
        const qint64 left = std::max<qint64>(0, kOfferAnswerMs - o.since.elapsed());
        const std::uint64_t generation = o.generation;
        QTimer::singleShot(left, this, [this, line, generation] { GiveUp(line, generation); });
        return;
    }
    GiveUp(line, o.generation);
}

// Hangs up and tells the user. It is reached with no ICE call left in the record, so emptying it
// without Release loses nothing.
void IceComponent::GiveUp(int line, std::uint64_t generation) {
    Outgoing& o = out_[static_cast<size_t>(line)];
    if (o.generation != generation || Generation(line) != generation || !Placing(line)) return;
    if (o.direct && Connected(dlg_.line(line).connection)) return;
    LineRecord& r = dlg_.line(line);
    // Name and record are dealt with before HangUp: the copy outlasts any change to the line, and
    // the empty record keeps later timers from acting on this call.
    const QString name = r.name;
    o = Outgoing{};
    CallControl* calls = CallControl::Of(dlg_);
    if (!calls) return;
    calls->HangUp(line);
    calls->MessageBox(QStringLiteral("%1 could not be reached").arg(name),
                      QStringLiteral("Halvern"), MB_OK);
}

QString IceComponent::ConnectionKind(int line) const {
    // An ICE call's control connection runs between call control and the call's local end, on
    // either side; any other connection is a direct call.
    if (line < 1 || line > 2) return {};
    const CLineSocket* c = dlg_.line(line).connection;
    if (!Connected(c)) return {};
    const QHostAddress peer = c->PeerAddress();
    auto kindOf = [&](const IceCall* call) {
        // On both sides the line's connection has the call's local end as its peer address, so
        // comparing addresses finds the call. An empty result means a direct call or none.
        return call && call->LocalEnd() == peer ? call->PairKindText() : QString();
    };
    for (const Outgoing& o : out_)
        if (const QString k = kindOf(o.call); !k.isEmpty()) return k;
    for (const QPointer<IceCall>& call : incoming_)
        if (const QString k = kindOf(call); !k.isEmpty()) return k;
    return {};
}

void IceComponent::Watch() {
    // A call given up while ICE was still being set up takes its ICE along.
    for (int line = 1; line <= 2; ++line) {
        Outgoing& o = out_[static_cast<size_t>(line)];
        if (o.email.isEmpty()) continue;
        // Must come before the idle test below: a deferred call's line is still idle, and that
        // test would release it while it waits.
        if (o.deferred) {  // a conference's call waits for its look-up
            if (o.since.elapsed() > kLookupMs) {
                Log(QStringLiteral("Line %1: no look-up answer for %2").arg(line).arg(o.email));
                o = Outgoing{};
            }
            continue;
        }
        if (o.lookingUp && o.since.elapsed() > kLookupMs) {
            o.lookingUp = false;
            // The direct attempt failed earlier and the line was held only for this look-up.
            // GiveUp may empty the record, which is why the email is tested again.
            if (!o.call && o.directStarted && !o.direct) GiveUp(line, o.generation);
            if (o.email.isEmpty()) continue;
        }
        if (o.generation != Generation(line) || dlg_.line(line).state == kStateIdle) {
            Release(o);
        } else if (o.call && o.direct && !o.switched && Connected(dlg_.line(line).connection)) {
            UseDirect(line);  // the direct call came first
        }
    }
}

// ---- the callee's side ----------------------------------------------------------------------

void IceComponent::OnOffer(const QString& from, const QByteArray& session,
                           const IceDescription& d) {
    // Finished calls delete themselves and leave null pointers behind. Clearing these first makes
    // the limit below count only calls that still exist.
    for (auto it = incoming_.begin(); it != incoming_.end();)
        it = it.value() ? std::next(it) : incoming_.erase(it);
    if (incoming_.contains(session)) return;  // a repeated offer
    if (incoming_.size() >= kMaxIncoming) {
        Log(QStringLiteral("offer from %1 not taken: too many").arg(from));
        return;
    }
    IceCall::Setup setup;
    setup.role = IceCall::Role::Callee;
    setup.turn = turn_;
    setup.localEnd = NextLocalEnd();
    setup.phoneAddress = PhoneAddress();
    setup.phonePort = kPeerPort;
    setup.deadlineMs = kOfferAnswerMs + 5000;
    auto* call = new IceCall(setup, this);
    // Stored before Start, so candidates for this session are handed to this call from now on.
    incoming_.insert(session, call);
    Log(QStringLiteral("offer %1 from %2: %3 + %4 candidates")
            .arg(QString::fromLatin1(session), from)
            .arg(d.control.candidates.size())
            .arg(d.voice.candidates.size()));
    const QByteArray caller = from.toUtf8();
    // Connected before Start, which emits described() and so sends the answer before the offer's
    // description has been applied.
    connect(call, &IceCall::described, this, [this, call, session, caller] {
        const QByteArray payload =
            caller + ';' + session + ";a;" + EncodeDescription(call->Local());
        if (!Send('i', payload)) Log(QStringLiteral("answer not sent: not registered"));
    });
    connect(call, &IceCall::trickled, this, [this, session, caller](const IceTrickle& t) {
        SendTrickle(QString::fromUtf8(caller), session, t);
    });
    // Only logged: the telephone is not called until the caller's first frame arrives, as the
    // caller may still prefer its direct call.
    connect(call, &IceCall::ready, this, [this, call] {
        Log(QStringLiteral("incoming call: pair %1 (%2)")
                .arg(call->PairKindText(), call->PairText()));
    });
    connect(call, &IceCall::failed, this, [this](const QString& why) {
        Log(QStringLiteral("incoming ICE failed: %1").arg(why));
    });
    // The order matters: Start creates the agents that SetRemote uses.
    if (!call->Start() || !call->SetRemote(d)) {
        call->Close();
        // Removes the call without the delay that follows Close. Its map entry turns null and is
        // cleared at the next offer.
        call->deleteLater();
    }
}

}  // namespace ice
}  // namespace hvn
