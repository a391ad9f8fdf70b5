#include "peer/PeerReader.h"

#include <algorithm>
#include <array>

namespace hvn {

namespace {

// Makes a missing field and an empty one look alike; callers that must tell more, as for the
// version, use GetField directly.
QString Field(QByteArrayView text, int n, int maxBytes) {
    QByteArray f;
    GetField(text, n, f);  // a missing field leaves f empty
    return BoundedText(f, maxBytes);
}

// The non-empty fields from `first` on: at most kPeerFeaturesMax, each cut to kPeerFeatureMax.
QStringList Features(QByteArrayView text, int first) {
    QStringList out;
    for (int n = first; n < first + 2 * kPeerFeaturesMax && out.size() < kPeerFeaturesMax; ++n) {
        QByteArray f;
        if (!GetField(text, n, f)) break;
        if (!f.isEmpty()) out << BoundedText(f, kPeerFeatureMax);
    }
    return out;
}

}  // namespace

CallerIdMessage ParseCallerId(QByteArrayView text) {
    CallerIdMessage m;
    m.name = Field(text, 1, kPeerNameMax);
    m.email = Field(text, 2, kPeerEmailMax);
    QByteArray version;
    if (GetField(text, 3, version) && !version.isEmpty()) {
        m.hasVersion = true;
        m.version = ParseVersion(version);
    }
    m.capability = Field(text, 4, kPeerCapabilityMax);
    m.features = Features(text, 5);
    return m;
}

AnswerMessage ParseAnswer(QByteArrayView text) {
    AnswerMessage m;
    m.name = Field(text, 1, kPeerNameMax);
    QByteArray version;
    if (GetField(text, 2, version) && !version.isEmpty()) {
        m.hasVersion = true;
        m.version = ParseVersion(version);
    }
    m.capability = Field(text, 3, kPeerCapabilityMax);
    m.features = Features(text, 4);
    return m;
}

ConferenceRequestMessage ParseConferenceRequest(QByteArrayView text) {
    ConferenceRequestMessage m;
    m.email = Field(text, 1, kPeerEmailMax);
    m.name = Field(text, 2, kPeerNameMax);
    m.address = Field(text, 3, kPeerAddressMax);
    return m;
}

namespace {

// Whether the byte at i of buf[0, end) begins a message that may follow a text: a type byte of
// the table, where the binary types 9, 10 and 11 count only with their three zero bytes (a chat
// text may hold a tab or a lone LF; no text holds a zero byte). *unsure: the bytes that would
// tell are not there yet.
bool BeginsMessage(const char* buf, int i, int end, bool chat, bool* unsure) {
    *unsure = false;
    switch (static_cast<std::uint8_t>(buf[i])) {
        case kMsgCallerId:
        case kMsgAnswer:
        case kMsgHold:
        case kMsgBusy:
        case kMsgChat:
        case kMsgConfCapsRequest:
        case kMsgConfCapsAck:
        case kMsgConfRequest:
        case kMsgConfJoined:
        case kMsgConfCallerId:
        case kMsgConfAck:
        case kMsgConfStart:
            return true;
        case kMsgNoAnswer:
            return !chat;  // a backspace in a chat text
        case kMsgLqmRequest:
        case kMsgLqmReply:
        case kMsgRemoteAudio:
            for (int k = i + 1; k <= i + 3; ++k) {
                if (k >= end) {
                    *unsure = true;  // zeros so far, the rest not there yet
                    return false;
                }
                if (buf[k] != 0) return false;
            }
            return true;
        default:
            return false;
    }
}

// Where the text message whose type byte is at `from` ends: at a zero byte or the next message
// (texts), just after the first CR LF or before the next message (chat), or at `end`. -1 when
// the end cannot be told yet and more bytes may follow. A message reaches at most kReadMax bytes.
int TextEnd(const char* buf, int from, int end, bool chat, bool mayContinue) {
    const int limit = std::min(end, from + kReadMax);
    for (int i = from + 1; i < limit; ++i) {
        if (chat && buf[i] == '\r') {
            if (i + 1 < end && buf[i + 1] == '\n') return std::min(i + 2, from + kReadMax);
            if (i + 1 >= end && mayContinue) return -1;
            continue;
        }
        if (!chat && buf[i] == '\0') return i;
        bool unsure = false;
        if (BeginsMessage(buf, i, end, chat, &unsure)) return i;
        if (unsure && mayContinue) return -1;
    }
    if (limit == from + kReadMax) return limit;
    return mayContinue ? -1 : end;
}

}  // namespace

WalkResult WalkPeerBytes(QByteArrayView bytes, IPeerMessageSink& sink, WalkEnd how) {
    const bool binaryWaits = how != WalkEnd::Final;
    const bool mayContinue = how == WalkEnd::MoreArrived;
    // Zero-filled, 20 bytes longer than the bytes: a binary message that starts near the end
    // reads zeros for its missing bytes (when it is taken as it stands).
    const int end = static_cast<int>(std::min<qsizetype>(bytes.size(), kWalkMax));
    QByteArray padded(end + kReadSlack, '\0');
    std::copy_n(bytes.data(), end, padded.data());
    const char* buf = padded.constData();

    WalkResult r;
    int cursor = 0;
    while (cursor < end) {
        const auto type = static_cast<std::uint8_t>(buf[cursor]);
        const char* payload = buf + cursor + 1;
        int next = end;
        // Fixed sizes: a message cut by the end of the bytes waits when more may follow.
        const int fixed = type == kMsgLqmRequest || type == kMsgLqmReply ? kLqmMessageSize
                          : type == kMsgRemoteAudio                      ? kRemoteAudioMessageSize
                                                                         : 0;
        if (fixed > 0) {
            if (cursor + fixed > end && binaryWaits) {
                r.incomplete = true;
                break;
            }
            next = cursor + fixed;
        } else {
            const bool known = type == kMsgChat || type == kMsgCallerId || type == kMsgAnswer ||
                               type == kMsgHold || type == kMsgBusy || type == kMsgNoAnswer ||
                               (type >= kMsgConfCapsRequest && type <= kMsgConfStart && type != 19);
            if (!known) {
                r.unknownType = true;
                r.stoppedAt = cursor;
                return r;
            }
            next = TextEnd(buf, cursor, end, type == kMsgChat, mayContinue);
            if (next < 0) {
                r.incomplete = true;
                break;
            }
        }
        const QByteArrayView text(payload, next - cursor - 1);
        bool up = true;
        switch (type) {
            case kMsgLqmRequest:
                up = sink.OnLqmRequest(DecodeLqmRequest(QByteArrayView(buf + cursor, fixed)));
                break;
            case kMsgLqmReply:
                up = sink.OnLqmReply(DecodeLqmReply(QByteArrayView(buf + cursor, fixed)));
                break;
            case kMsgRemoteAudio: {
                const RemoteAudioCommand c = DecodeRemoteAudio(QByteArrayView(buf + cursor, fixed));
                up = sink.OnRemoteAudio(c.letter, c.up());
                break;
            }
            case kMsgChat:
                up = sink.OnChat(text.toByteArray());
                break;
            case kMsgCallerId:
                up = sink.OnCallerId(ParseCallerId(text));
                break;
            case kMsgAnswer:
                up = sink.OnAnswer(ParseAnswer(text));
                break;
            case kMsgHold:
                up = sink.OnHoldToggle();
                break;
            case kMsgBusy:
                up = sink.OnBusy(Field(text, 1, kPeerNameMax));
                break;
            case kMsgNoAnswer:
                up = sink.OnNoAnswer();
                break;
            case kMsgConfCapsRequest:
                up = sink.OnConferenceCapsRequest();
                break;
            case kMsgConfCapsAck:
                up = sink.OnConferenceCapsAck(BoundedText(text, kPeerCapabilityMax));
                break;
            case kMsgConfRequest:
                up = sink.OnConferenceRequest(ParseConferenceRequest(text));
                break;
            case kMsgConfJoined:
                up = sink.OnConferenceJoined();
                break;
            case kMsgConfCallerId:
                up = sink.OnConferenceCallerId(ParseCallerId(text));
                break;
            case kMsgConfAck:
                up = sink.OnConferenceAck();
                break;
            case kMsgConfStart:
                up = sink.OnConferenceStart();
                break;
            default:
                break;
        }
        ++r.messages;
        cursor = next;
        if (!up) {
            r.lineUp = false;
            break;
        }
    }
    r.stoppedAt = cursor;
    return r;
}

WalkResult WalkPeerRead(QByteArrayView read, IPeerMessageSink& sink) {
    return WalkPeerBytes(read.first(std::min<qsizetype>(read.size(), kReadMax)), sink,
                         WalkEnd::Final);
}

}  // namespace hvn
