// libnice's headers first: GLib's own headers use words that Qt defines as macros.
#include <nice/agent.h>
#include <nice/debug.h>

#include "ice/IceAgent.h"

#include "shell/DebugLog.h"

#include <QHostAddress>

namespace hvn::ice {

namespace {

// These words serve both the pair text and the comparisons in PairKind and RemoteType, so a change
// here must be made there too. A value outside the four cases gives "", which PairKind treats as
// no pair yet.
const char* TypeName(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_HOST:
            return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED:
            return "relay";
    }
    return "";
}

QString CandidateAddress(const NiceCandidate* c) {
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, text);
    return QStringLiteral("%1:%2")
        .arg(QString::fromLatin1(text))
        .arg(nice_address_get_port(&c->addr));
}

// The C callbacks get the agent as the last argument because the constructor passes `this` as the
// signals' user data. Each one only casts it back and forwards.
void GatheringDone(NiceAgent*, guint, gpointer self) {
    static_cast<IceAgent*>(self)->OnGathered();
}
void StateChanged(NiceAgent*, guint, guint, guint state, gpointer self) {
    static_cast<IceAgent*>(self)->OnState(state);
}
void Writable(NiceAgent*, guint, guint, gpointer self) {
    static_cast<IceAgent*>(self)->OnWritable();
}
void SelectedPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer self) {
    static_cast<IceAgent*>(self)->OnSelectedPair(l, r);
}
void NewCandidate(NiceAgent*, NiceCandidate*, gpointer self) {
    static_cast<IceAgent*>(self)->OnCandidate();
}
void Received(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    static_cast<IceAgent*>(self)->OnReceive(buf, len);
}

}  // namespace

// The order of the tests decides: a relay at either end outranks the type of the other. So host
// with relay gives "relayed", host with host "direct", and host with srflx falls through to
// "through the router". An unknown end gives an empty string.
QString PairKind(const QString& localType, const QString& remoteType) {
    if (localType.isEmpty() || remoteType.isEmpty()) return {};
    if (localType == QLatin1String("relay") || remoteType == QLatin1String("relay"))
        return QStringLiteral("relayed");
    if (localType == QLatin1String("host") && remoteType == QLatin1String("host"))
        return QStringLiteral("direct");
    return QStringLiteral("through the router");
}

IceAgent::IceAgent(bool reliable, bool controlling, const TurnLogin& turn, Events events)
    : reliable_(reliable), turn_(turn), events_(std::move(events)) {
    // HVN_ICE_DEBUG=1: libnice's own log on standard error.
    static const bool debug = qEnvironmentVariable("HVN_ICE_DEBUG") == QLatin1String("1");
    // GLib's log handlers are per process, not per agent, so only the first agent installs this
    // one.
    static bool handlerSet = false;
    if (debug && !handlerSet) {
        handlerSet = true;
        nice_debug_enable(TRUE);
        g_log_set_handler(
            "libnice", G_LOG_LEVEL_MASK,
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                DebugLog("LIBNICE", QString::fromUtf8(message));
            },
            nullptr);
    }
    // With consent freshness libnice keeps checking that the peer still answers, so a component
    // can fail long after it was ready; OnState handles that transition.
    int flags = NICE_AGENT_OPTION_CONSENT_FRESHNESS;
    if (reliable) flags |= NICE_AGENT_OPTION_RELIABLE;
    agent_ = nice_agent_new_full(g_main_context_default(), NICE_COMPATIBILITY_RFC5245,
                                 static_cast<NiceAgentOption>(flags));
    // Trickle: candidates are exchanged as they come; a component fails only once the peer
    // said it has sent all of its own.
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp",
                 FALSE, "ice-trickle", TRUE, nullptr);
    // With TURN credentials the allocation tells the reflexive address too; a separate STUN
    // binding to the same server only adds its wait. Without them coturn serves as STUN.
    if (!turn_.relays.isEmpty() && turn_.user.isEmpty()) {
        const QByteArray stun = turn_.relays.front().address.toLatin1();
        // The port is cast because g_object_set takes variable arguments and cannot convert it to
        // the property's type.
        g_object_set(agent_, "stun-server", stun.constData(), "stun-server-port",
                     static_cast<guint>(turn_.relays.front().port), nullptr);
    }
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(GatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(StateChanged), this);
    g_signal_connect(agent_, "reliable-transport-writable", G_CALLBACK(Writable), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(SelectedPair), this);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(NewCandidate), this);
}

IceAgent::~IceAgent() {
    if (!agent_) return;
    // Handlers are found by their user data, `this`. They go first, so that nothing emitted while
    // the stream is being removed reaches an object under destruction.
    g_signal_handlers_disconnect_matched(agent_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (stream_) {
        // A null function detaches Received, which is not a signal handler and so is untouched by
        // the disconnect above.
        nice_agent_attach_recv(agent_, stream_, 1, g_main_context_default(), nullptr, nullptr);
        nice_agent_remove_stream(agent_, stream_);
    }
    g_object_unref(agent_);
}

bool IceAgent::Start() {
    // libnice numbers streams from 1, so 0 means that there is none; the destructor and
    // PeerGatheringDone rely on it.
    stream_ = nice_agent_add_stream(agent_, 1);
    if (!stream_) return false;
    const QByteArray user = turn_.user.toUtf8(), pass = turn_.pass.toUtf8();
    if (!turn_.user.isEmpty()) {
        for (const Relay& r : turn_.relays) {
            const QByteArray ip = r.address.toLatin1();
            nice_agent_set_relay_info(agent_, stream_, 1, ip.constData(), r.port, user.constData(),
                                      pass.constData(), NICE_RELAY_TYPE_TURN_UDP);
            // For networks that let no UDP out: the relay reached over TCP.
            nice_agent_set_relay_info(agent_, stream_, 1, ip.constData(), r.port, user.constData(),
                                      pass.constData(), NICE_RELAY_TYPE_TURN_TCP);
        }
    }
    // Attached before gathering starts, because libnice reads the component's sockets, including
    // the STUN and TURN answers, through this context.
    nice_agent_attach_recv(agent_, stream_, 1, g_main_context_default(), Received, this);
    return nice_agent_gather_candidates(agent_, stream_) == TRUE;
}

// A snapshot that may be taken repeatedly while gathering runs: each call returns the whole list
// so far, not just what is new.
IceLeg IceAgent::Local() const {
    IceLeg leg;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
        leg.ufrag = QString::fromLatin1(ufrag);
        leg.pwd = QString::fromLatin1(pwd);
    }
    // Freed whether or not the call succeeded; g_free accepts null.
    g_free(ufrag);
    g_free(pwd);
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = list; i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
        QString text = QString::fromLatin1(sdp);
        g_free(sdp);
        // The prefix is 12 characters long; AddCandidates puts it back before parsing. Candidates
        // over either limit are left out without an error.
        if (text.startsWith(QLatin1String("a=candidate:"))) text = text.mid(12);
        if (leg.candidates.size() < kMaxCandidates && text.size() <= kMaxCandidateBytes)
            leg.candidates << text;
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return leg;
}

// The credentials go in before the candidates, since checks need them. -1 means they were refused;
// 0 can mean that no candidate line was usable.
int IceAgent::SetRemote(const IceLeg& leg) {
    const QByteArray ufrag = leg.ufrag.toLatin1(), pwd = leg.pwd.toLatin1();
    if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.constData(), pwd.constData()))
        return -1;
    return AddCandidates(leg.candidates);
}

int IceAgent::AddRemote(const QStringList& candidates) {
    return AddCandidates(candidates);
}

void IceAgent::PeerGatheringDone() {
    if (stream_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

// A peer-reflexive end is looked up by address: first among the peer's own candidates, then among
// our relays. Because this happens on each call, a candidate that arrives after the pair was
// selected still changes the answer from "prflx" to, say, "srflx".
QString IceAgent::RemoteType() const {
    if (remoteType_ != QLatin1String("prflx")) return remoteType_;
    if (const QString t = remoteTypes_.value(remoteAddress_); !t.isEmpty()) return t;
    for (const Relay& r : turn_.relays)
        if (r.address == remoteAddress_) return QStringLiteral("relay");
    return remoteType_;
}

int IceAgent::AddCandidates(const QStringList& candidates) {
    GSList* list = nullptr;
    for (const QString& text : candidates) {
        const QByteArray sdp = "a=candidate:" + text.toLatin1();
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.constData());
        // An unreadable line is skipped alone; the rest of the batch still counts.
        if (!c) continue;
        // The stream has one component, so a candidate for component 2 has no place. It is freed
        // here because it never joins the list freed below.
        if (c->component_id != 1) {
            nice_candidate_free(c);
            continue;
        }
        // Bounds what a peer can make us remember over many trickled batches. Beyond the bound
        // candidates still go to libnice; only their types go unrecorded. The key has no port, so
        // for two candidates on one address the later type wins.
        if (remoteTypes_.size() < 4 * kMaxCandidates) {
            char ip[NICE_ADDRESS_STRING_LEN] = {};
            nice_address_to_string(&c->addr, ip);
            remoteTypes_.insert(QString::fromLatin1(ip), QString::fromLatin1(TypeName(c->type)));
        }
        list = g_slist_append(list, c);
    }
    const int n = list ? nice_agent_set_remote_candidates(agent_, stream_, 1, list) : 0;
    // libnice keeps its own copies, so the list and its candidates are still ours to free.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return n;
}

int IceAgent::Send(const QByteArray& data) {
    if (!ready_ || failed_) return -1;
    return nice_agent_send(agent_, stream_, 1, static_cast<guint>(data.size()), data.constData());
}

void IceAgent::OnGathered() {
    if (gathered_) return;
    gathered_ = true;
    if (events_.gathered) events_.gathered();
}

// CONNECTED followed by READY reports ready once. Failure is final: it also ends an agent that was
// ready, and a later CONNECTED is ignored.
void IceAgent::OnState(unsigned state) {
    // Connected: a pair works and carries data (the other pairs may still be checked).
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) &&
        !ready_ && !failed_) {
        // Set before the event, so that the handler can already call Send.
        ready_ = true;
        if (events_.ready) events_.ready();
    } else if (state == NICE_COMPONENT_STATE_FAILED && !failed_) {
        failed_ = true;
        ready_ = false;
        if (events_.failed) events_.failed();
    }
}

void IceAgent::OnWritable() {
    if (events_.writable) events_.writable();
}

// The bytes are copied, because the buffer belongs to libnice and is valid only during the
// callback.
void IceAgent::OnReceive(const char* data, unsigned len) {
    if (events_.received && len > 0)
        events_.received(QByteArray(data, static_cast<qsizetype>(len)));
}

// Runs again when libnice moves to another pair, replacing the stored texts. The candidates are
// libnice's, so only strings are kept.
void IceAgent::OnSelectedPair(const void* local, const void* remote) {
    const auto* l = static_cast<const NiceCandidate*>(local);
    const auto* r = static_cast<const NiceCandidate*>(remote);
    localType_ = QString::fromLatin1(TypeName(l->type));
    remoteType_ = QString::fromLatin1(TypeName(r->type));
    char ip[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&r->addr, ip);
    // Stored without the port, to match the keys of remoteTypes_ and the relays' addresses in
    // RemoteType.
    remoteAddress_ = QString::fromLatin1(ip);
    pairText_ = QStringLiteral("%1 %2 - %3 %4")
                    .arg(localType_, CandidateAddress(l), remoteType_, CandidateAddress(r));
}

// The event carries no candidate; the current list is read through Local.
void IceAgent::OnCandidate() {
    if (events_.candidate) events_.candidate();
}

}  // namespace hvn::ice
