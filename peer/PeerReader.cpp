#include "peer/PeerReader.h"

#include <algorithm>
#include <array>

namespace hvn {

namespace {

// A message text ends at the end of the read or at its first zero byte.
QByteArrayView TextOf(QByteArrayView payload) {
    const qsizetype zero = payload.indexOf('\0');
    return zero < 0 ? payload : payload.first(zero);
}

QString Field(QByteArrayView text, int n, int maxBytes) {
    QByteArray f;
    GetField(text, n, f);  // a missing field leaves f empty
    return BoundedText(f, maxBytes);
}

// End of the chat text that starts at `from`: just after the first LF that directly follows a
// CR, or `end`.
int ChatEnd(const char* buf, int from, int end) {
    for (int i = from; i + 1 < end; ++i) {
        if (buf[i] == '\r' && buf[i + 1] == '\n') return i + 2;
    }
    return end;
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

WalkResult WalkPeerRead(QByteArrayView read, IPeerMessageSink& sink) {
    // Zero-filled, 20 bytes longer than the longest read: a binary message that starts near the
    // end reads zeros for its missing bytes.
    std::array<char, kReadBufferSize> buf{};
    const int end = static_cast<int>(std::min<qsizetype>(read.size(), kReadMax));
    std::copy_n(read.data(), end, buf.data());

    WalkResult r;
    int cursor = 0;
    while (cursor < end) {
        const auto type = static_cast<std::uint8_t>(buf[cursor]);
        const char* payload = buf.data() + cursor + 1;
        // The rest of the read after the type byte (text messages take all of it).
        const QByteArrayView rest(payload, end - cursor - 1);
        const QByteArrayView text = TextOf(rest);
        int next = end;
        bool up = true;
        switch (type) {
            case kMsgLqmRequest:
                up = sink.OnLqmRequest(
                    DecodeLqmRequest(QByteArrayView(buf.data() + cursor, kLqmMessageSize)));
                next = cursor + kLqmMessageSize;
                break;
            case kMsgLqmReply:
                up = sink.OnLqmReply(
                    DecodeLqmReply(QByteArrayView(buf.data() + cursor, kLqmMessageSize)));
                next = cursor + kLqmMessageSize;
                break;
            case kMsgChat: {
                next = ChatEnd(buf.data(), cursor + 1, end);
                up = sink.OnChat(QByteArray(payload, next - cursor - 1));
                break;
            }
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
            case kMsgRemoteAudio: {
                // Fewer than 12 bytes read: the zero-filled buffer completes it.
                const RemoteAudioCommand c =
                    DecodeRemoteAudio(QByteArrayView(buf.data() + cursor, kRemoteAudioMessageSize));
                up = sink.OnRemoteAudio(c.letter, c.up());
                break;
            }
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
                r.unknownType = true;
                r.stoppedAt = cursor;
                return r;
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

}  // namespace hvn
