#pragma once
// What two telephones say to each other on a line's control connection, and the layout of the
// voice datagrams. Everything here is pure formatting and parsing: no sockets, no state.
//
// A control message is one type byte followed by its payload, without length field or
// terminator. Text payloads are ';'-separated fields, sent without a terminating zero byte;
// the binary messages 9, 10 and 11 have fixed sizes. Each goes out in one send call, but
// several can arrive in one read: the receiver finds where each ends, see PeerReader.h. The wire
// format is written up in docs/peer-protocol.md.
//
// Texts travel as UTF-8 (plain ASCII for the usual names and addresses). A text payload never
// holds a zero byte: every builder ends a text at its first zero byte, and the receiver ends a
// message text at its first zero byte, where the next message begins, or at the end of what
// arrived.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace hvn {

// ---- Message types (the type byte) -------------------------------------------------------------

inline constexpr std::uint8_t kMsgCallerId = 1;
inline constexpr std::uint8_t kMsgAnswer = 2;
inline constexpr std::uint8_t kMsgHold = 3;
inline constexpr std::uint8_t kMsgBusy = 4;
inline constexpr std::uint8_t kMsgChat = 7;
inline constexpr std::uint8_t kMsgNoAnswer = 8;
inline constexpr std::uint8_t kMsgLqmRequest = 9;
inline constexpr std::uint8_t kMsgLqmReply = 10;
inline constexpr std::uint8_t kMsgRemoteAudio = 11;
inline constexpr std::uint8_t kMsgConfCapsRequest = 15;
inline constexpr std::uint8_t kMsgConfCapsAck = 16;
inline constexpr std::uint8_t kMsgConfRequest = 17;
inline constexpr std::uint8_t kMsgConfJoined = 18;
inline constexpr std::uint8_t kMsgConfCallerId = 20;
inline constexpr std::uint8_t kMsgConfAck = 21;
inline constexpr std::uint8_t kMsgConfStart = 22;
// 5, 6, 12, 13, 14 and 19 are not used; any type not listed above stops the receiver's walk.

// ---- Sizes -------------------------------------------------------------------------------------

// The send buffer: one type byte and room for 4091 bytes of text. Longer texts are cut.
inline constexpr int kSendTextRoom = 4091;
inline constexpr int kSendBufferSize = 1 + kSendTextRoom;
// Chat text goes in pieces of at most this many bytes, one message each.
inline constexpr int kChatPieceMax = 4066;
// The receiver reads at most this many bytes per read ...
inline constexpr int kReadMax = 4068;
// ... into a zero-filled buffer this much longer, so a type 9 or 10 that starts near the end
// of a read is completed with zeros and never reads past the buffer.
inline constexpr int kReadSlack = 20;
inline constexpr int kReadBufferSize = kReadMax + kReadSlack;

inline constexpr int kLqmMessageSize = 20;          // types 9 and 10
inline constexpr int kRemoteAudioMessageSize = 12;  // type 11

// Bounds of the texts taken from a peer's messages, in bytes (the 64-byte fields of the names
// file and the settings store hold 63 characters). A longer text is cut at a character boundary.
inline constexpr int kPeerNameMax = 63;
inline constexpr int kPeerEmailMax = 63;
inline constexpr int kPeerCapabilityMax = 63;
inline constexpr int kPeerAddressMax = 255;  // conference request: host name or dotted address

// ---- Versions ----------------------------------------------------------------------------------

struct PeerVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t build = 0;
    friend bool operator==(const PeerVersion&, const PeerVersion&) = default;
};

// The version this program announces in caller ID and answer.
#ifdef HVN_VERSION_MAJOR
inline constexpr PeerVersion kProgramVersion{HVN_VERSION_MAJOR, HVN_VERSION_MINOR,
                                             HVN_VERSION_BUILD};
#else
inline constexpr PeerVersion kProgramVersion{1, 1, 2};
#endif

// "a.b.c" into three bytes. The text is split at its first two '.'; each part is read like
// strtol in base 10 (leading blanks, an optional sign, then digits up to the first non-digit;
// no digits reads 0) and clamped to 0..255. Missing parts read 0. Never fails:
// "1.1.2" -> 1.1.2, "999.x.-1" -> 255.0.0, "" -> 0.0.0, "2" -> 2.0.0, "1.2.3.4" -> 1.2.3.
PeerVersion ParseVersion(QByteArrayView text);
// "%d.%d.%d"
QByteArray FormatVersion(PeerVersion v);

// ---- Fields ------------------------------------------------------------------------------------

// The n-th ';'-separated field of text, counted from 1: the text after the (n-1)-th ';' up to
// the next ';' or the end. When the text has fewer than n-1 separators (or n < 1), out is left
// as it was and the result is false; otherwise out is set and the result is true. A field after
// a trailing ';', and a field between two ';' in a row, is empty.
// (The command line of the shell has the same rule for QString texts in shell/Command.h.)
bool GetField(QByteArrayView text, int n, QByteArray& out);

// A peer's text made a QString from at most maxBytes of its bytes: cut at maxBytes, backing off
// to the start of a UTF-8 character; invalid UTF-8 reads as replacement characters (so the
// result never has more than maxBytes characters).
QString BoundedText(QByteArrayView bytes, int maxBytes);

// ---- Text message builders (type byte + text; text cut at a zero byte and at kSendTextRoom) ----

// Any type with a text payload.
QByteArray BuildTextMessage(std::uint8_t type, QByteArrayView text);

// 1: "%s;%s;%d.%d.%d;" own name; own e-mail; version. With `features` (what telephones of this
// version offer each other, e.g. "codecs=opus"): an empty capability field, then one field per
// feature, each with its ';': "Ann;ann@x;1.1.2;;codecs=opus;". Old telephones read the first four
// fields only and find the capability text empty, as from any telephone.
QByteArray BuildCallerId(const QString& name, const QString& email,
                         PeerVersion version = kProgramVersion, const QStringList& features = {});
// 20: the same text as type 1, sent when placing the call of a conference.
QByteArray BuildConferenceCallerId(const QString& name, const QString& email,
                                   PeerVersion version = kProgramVersion);
// 2: "%s;%d.%d.%d;" own name; version. With `features`: an empty capability field, then the
// features as in the caller ID: "Bob;1.1.2;;codec=opus;".
QByteArray BuildAnswer(const QString& name, PeerVersion version = kProgramVersion,
                       const QStringList& features = {});
// Feature fields a peer may send at most, and the bytes of each that are kept.
inline constexpr int kPeerFeaturesMax = 8;
inline constexpr int kPeerFeatureMax = 63;
// 3: the type byte alone.
QByteArray BuildHoldToggle();
// 4: "%s;%s" own name; own e-mail.
QByteArray BuildBusy(const QString& name, const QString& email);
// 7: one piece of chat text, cut at kChatPieceMax bytes.
QByteArray BuildChat(QByteArrayView text);
// 7: the messages that carry a whole chat text, pieces of at most kChatPieceMax bytes in order.
// An empty text still gives one message (the type byte alone). The text ends at a zero byte.
std::vector<QByteArray> BuildChatMessages(QByteArrayView text);
// 8: the type byte alone.
QByteArray BuildNoAnswer();
// 15: empty text, the type byte alone.
QByteArray BuildConferenceCapsRequest();
// 16: "%d%d%d" input quality level; output quality level; state of the other line.
QByteArray BuildConferenceCapsAck(int inputLevel, int outputLevel, int otherLineState);
// 17: "%s;%s;%s" the other party's e-mail; name; address.
QByteArray BuildConferenceRequest(const QString& email, const QString& name,
                                  const QString& address);
// 18, 21, 22: the text " ".
QByteArray BuildConferenceJoined();
QByteArray BuildConferenceAck();
QByteArray BuildConferenceStart();

// ---- Binary messages (all integers 32-bit little-endian, padding zero) ------------------------

// Type 9, 20 bytes: type, 3 zero bytes, then these four values.
struct LqmRequest {
    std::int32_t threshold = 0;      // hands-free threshold, 0..255 scale
    std::int32_t micGain = 0;        // raw 0..65535
    std::int32_t speakerVolume = 0;  // raw 0..65535
    std::int32_t fullDuplex = 0;     // 1 when running full duplex, else 0
    friend bool operator==(const LqmRequest&, const LqmRequest&) = default;
};

// Type 10, 20 bytes: type, 3 zero bytes, then these four values.
struct LqmReply {
    std::int32_t threshold = 0;
    std::int32_t micPercent = 0;      // LevelToPercent(raw gain)
    std::int32_t speakerPercent = 0;  // LevelToPercent(raw volume)
    std::int32_t reserved = 0;        // sent as 0
    friend bool operator==(const LqmReply&, const LqmReply&) = default;
};

// Type 11, 12 bytes: type, 3 zero bytes, letter, direction.
inline constexpr std::int32_t kRemoteMicGain = 'G';
inline constexpr std::int32_t kRemoteThreshold = 'H';
inline constexpr std::int32_t kRemoteSpeaker = 'L';
struct RemoteAudioCommand {
    std::int32_t letter = 0;     // 'G', 'H' or 'L'; other values come only from broken peers
    std::int32_t direction = 0;  // nonzero = up
    bool up() const { return direction != 0; }
    friend bool operator==(const RemoteAudioCommand&, const RemoteAudioCommand&) = default;
};

// raw × 0.0015259022 (= 100/65535), truncated towards zero; saturates at the int32 range.
std::int32_t LevelToPercent(std::int64_t raw);

QByteArray BuildLqmRequest(const LqmRequest& r);
QByteArray BuildLqmReply(const LqmReply& r);
// The reply a telephone gives from its own settings: percent scaling, reserved 0.
LqmReply MakeLqmReply(std::int32_t threshold, std::int64_t micGainRaw, std::int64_t speakerRaw);
QByteArray BuildRemoteAudio(std::int32_t letter, bool up);  // direction written as 1 or 0

// Decoders take the message from its type byte on; bytes missing at the end read as zero, so
// any length is safe. The type byte itself is not checked.
LqmRequest DecodeLqmRequest(QByteArrayView message);
LqmReply DecodeLqmReply(QByteArrayView message);
RemoteAudioCommand DecodeRemoteAudio(QByteArrayView message);

// ---- Voice datagrams ---------------------------------------------------------------------------

// 2-byte little-endian sequence of the line, then the codec payload of one capture buffer.
inline constexpr int kVoiceHeaderSize = 2;
inline constexpr int kVoicePayloadMax = 960;
inline constexpr int kVoiceDatagramMax = kVoiceHeaderSize + kVoicePayloadMax;
// A datagram of exactly one byte is the port probe, never audio; this program sends "0".
inline constexpr char kPortProbeByte = '0';

QByteArray BuildVoiceDatagram(std::uint16_t sequence, QByteArrayView payload);
// Writes the sequence into the first two bytes of a datagram buffer the caller owns.
void WriteVoiceSequence(char* datagram, std::uint16_t sequence);
// The sequence of a received datagram; missing bytes read as zero.
std::uint16_t ReadVoiceSequence(QByteArrayView datagram);
// The codec payload: everything after the sequence (empty for datagrams of 2 bytes or less).
QByteArrayView VoicePayload(QByteArrayView datagram);
QByteArray BuildPortProbe();
inline bool IsPortProbe(int datagramSize) {
    return datagramSize == 1;
}

// ---- Log helper --------------------------------------------------------------------------------

// The bytes of a read made printable for the debug log: 0x21..0x7F are copied, every other byte
// (zero, control characters, the blank, 0x80..0xFF) becomes "(%.2X)". "A B\r" -> "A(20)B(0D)".
QString DumpRead(QByteArrayView bytes);

}  // namespace hvn
