/*
 * Turns call-control values into the byte strings two peers exchange, and reads received bytes
 * back into values. Every text message ends up in BuildTextMessage, which puts the type byte in
 * front and applies the cuts, so the builders above it only join UTF-8 fields with ';'. The binary
 * messages are laid out by BinaryMessage through PutInt32, and their decoders read the same
 * offsets back through GetInt32; a change to one side must be made to the other. Short or
 * malformed input gives zeros, an empty result or false rather than an exception.
 */
#include "peer/PeerMessage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hvn {

namespace {

// A text as it goes on the wire: up to its first zero byte.
QByteArrayView CText(QByteArrayView text) {
    const qsizetype zero = text.indexOf('\0');
    return zero < 0 ? text : text.first(zero);
}

// The caller must have sized out to at least at + 4 bytes. Shifting an unsigned copy makes the
// byte order independent of the host: 300 is stored as 2C 01 00 00, and -1 as four FF bytes.
void PutInt32(QByteArray& out, qsizetype at, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    out[at] = static_cast<char>(u & 0xFF);
    out[at + 1] = static_cast<char>((u >> 8) & 0xFF);
    out[at + 2] = static_cast<char>((u >> 16) & 0xFF);
    out[at + 3] = static_cast<char>((u >> 24) & 0xFF);
}

std::int32_t GetInt32(QByteArrayView in, qsizetype at) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        const qsizetype k = at + i;
        // The cast to an unsigned byte matters: a plain char of 0x80 may be negative, and its sign
        // bits would overwrite the higher bytes of the result.
        const std::uint32_t b = k < in.size() ? static_cast<std::uint8_t>(in[k]) : 0;
        u |= b << (8 * i);
    }
    return static_cast<std::int32_t>(u);
}

// Type byte, three zero bytes, then the values.
QByteArray BinaryMessage(std::uint8_t type, std::initializer_list<std::int32_t> values) {
    // The zero fill supplies the three padding bytes after the type. Four values give 20 bytes and
    // two give 12, matching kLqmMessageSize and kRemoteAudioMessageSize.
    QByteArray out(4 + 4 * static_cast<qsizetype>(values.size()), '\0');
    out[0] = static_cast<char>(type);
    qsizetype at = 4;
    for (std::int32_t v : values) {
        PutInt32(out, at, v);
        at += 4;
    }
    return out;
}

// strtol-like decimal read, clamped to 0..255.
std::uint8_t VersionPart(QByteArrayView part) {
    qsizetype i = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < part.size() && isSpace(part[i])) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
        negative = part[i] == '-';
        ++i;
    }
    int value = 0;
    while (i < part.size() && part[i] >= '0' && part[i] <= '9') {
        // Capping at every digit keeps a long run of digits from overflowing: the largest
        // intermediate value is 1000 * 10 + 9.
        value = std::min(value * 10 + (part[i] - '0'), 1000);  // anything above 255 clamps
        ++i;
    }
    if (negative) return 0;
    return static_cast<std::uint8_t>(std::min(value, 255));
}

}  // namespace

// ---- Versions ----------------------------------------------------------------------------------

PeerVersion ParseVersion(QByteArrayView text) {
    PeerVersion v;
    std::uint8_t* parts[3] = {&v.major, &v.minor, &v.build};
    qsizetype start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        qsizetype dot = i < 2 ? text.indexOf('.', start) : -1;
        const qsizetype end = dot < 0 ? text.size() : dot;
        *parts[i] = VersionPart(text.sliced(start, end - start));
        if (dot < 0) break;
        start = dot + 1;
    }
    return v;
}

QByteArray FormatVersion(PeerVersion v) {
    // The uint8_t parts promote to int, so they are written as decimal digits and not as raw
    // characters.
    return QByteArray::number(v.major) + '.' + QByteArray::number(v.minor) + '.' +
           QByteArray::number(v.build);
}

// ---- Fields ------------------------------------------------------------------------------------

bool GetField(QByteArrayView text, int n, QByteArray& out) {
    if (n < 1) return false;
    qsizetype start = 0;
    for (int k = 1; k < n; ++k) {
        const qsizetype sep = text.indexOf(';', start);
        if (sep < 0) return false;
        start = sep + 1;
    }
    // start is now at the first byte of field n. In "a;;b", field 2 has start and end both at 2,
    // so it is empty but present, while field 4 has already returned false.
    qsizetype end = text.indexOf(';', start);
    if (end < 0) end = text.size();
    out = text.sliced(start, end - start).toByteArray();
    return true;
}

QString BoundedText(QByteArrayView bytes, int maxBytes) {
    qsizetype n = std::min<qsizetype>(bytes.size(), std::max(maxBytes, 0));
    // Only a real cut needs the back-off, and only then is bytes[n], the first byte left out,
    // inside the view. With 61 61 C3 A9 and a limit of 3, bytes[3] is a continuation byte, so n
    // drops to 2 and the result is "aa".
    if (n < bytes.size()) {
        // Back off over continuation bytes (at most three) so a character is not cut in two.
        for (int i = 0; i < 3 && n > 0 && (static_cast<std::uint8_t>(bytes[n]) & 0xC0) == 0x80; ++i)
            --n;
    }
    return QString::fromUtf8(bytes.first(n));
}

// ---- Text messages -----------------------------------------------------------------------------

QByteArray BuildTextMessage(std::uint8_t type, QByteArrayView text) {
    QByteArrayView t = CText(text);
    t = t.first(std::min<qsizetype>(t.size(), kSendTextRoom));
    QByteArray out;
    out.reserve(1 + t.size());
    out.append(static_cast<char>(type));
    out.append(t);
    return out;
}

namespace {

// ";f1;f2;" after an empty capability field: nothing without features.
QByteArray FeatureFields(const QStringList& features) {
    // The field before ends with its own ';', so the leading ';' here closes an empty capability
    // field. Features therefore start at field 5 of a caller ID and at field 4 of an answer.
    if (features.isEmpty()) return {};
    QByteArray out(";");
    for (const QString& f : features) out += f.toUtf8() + ';';
    return out;
}

}  // namespace

QByteArray BuildCallerId(const QString& name, const QString& email, PeerVersion version,
                         const QStringList& features) {
    return BuildTextMessage(kMsgCallerId, name.toUtf8() + ';' + email.toUtf8() + ';' +
                                              FormatVersion(version) + ';' +
                                              FeatureFields(features));
}

QByteArray BuildConferenceCallerId(const QString& name, const QString& email, PeerVersion version) {
    return BuildTextMessage(kMsgConfCallerId, name.toUtf8() + ';' + email.toUtf8() + ';' +
                                                  FormatVersion(version) + ';');
}

QByteArray BuildAnswer(const QString& name, PeerVersion version, const QStringList& features) {
    return BuildTextMessage(
        kMsgAnswer, name.toUtf8() + ';' + FormatVersion(version) + ';' + FeatureFields(features));
}

QByteArray BuildHoldToggle() {
    return BuildTextMessage(kMsgHold, {});
}

QByteArray BuildBusy(const QString& name, const QString& email) {
    // No ';' follows the e-mail; GetField takes a last field up to the end of the text.
    return BuildTextMessage(kMsgBusy, name.toUtf8() + ';' + email.toUtf8());
}

QByteArray BuildChat(QByteArrayView text) {
    const QByteArrayView t = CText(text);
    // A full piece plus its type byte is 4067 bytes, which still fits into one read of kReadMax
    // (4068).
    return BuildTextMessage(kMsgChat, t.first(std::min<qsizetype>(t.size(), kChatPieceMax)));
}

std::vector<QByteArray> BuildChatMessages(QByteArrayView text) {
    QByteArrayView rest = CText(text);
    std::vector<QByteArray> out;
    // The test comes last so that an empty text still yields one message. 5000 bytes give pieces
    // of 4066 and 934, and exactly 4066 bytes give a single piece.
    do {
        const qsizetype n = std::min<qsizetype>(rest.size(), kChatPieceMax);
        out.push_back(BuildTextMessage(kMsgChat, rest.first(n)));
        rest = rest.sliced(n);
    } while (!rest.isEmpty());
    return out;
}

QByteArray BuildNoAnswer() {
    return BuildTextMessage(kMsgNoAnswer, {});
}

QByteArray BuildConferenceCapsRequest() {
    return BuildTextMessage(kMsgConfCapsRequest, {});
}

QByteArray BuildConferenceCapsAck(int inputLevel, int outputLevel, int otherLineState) {
    // The numbers are joined without separators: 2, 3 and 5 become "235". That splits
    // unambiguously only while both levels are single digits; the state comes last and may be
    // longer.
    return BuildTextMessage(kMsgConfCapsAck, QByteArray::number(inputLevel) +
                                                 QByteArray::number(outputLevel) +
                                                 QByteArray::number(otherLineState));
}

QByteArray BuildConferenceRequest(const QString& email, const QString& name,
                                  const QString& address) {
    // The e-mail comes before the name here, the reverse of the caller ID and busy messages.
    return BuildTextMessage(kMsgConfRequest,
                            email.toUtf8() + ';' + name.toUtf8() + ';' + address.toUtf8());
}

QByteArray BuildConferenceJoined() {
    return BuildTextMessage(kMsgConfJoined, " ");
}
QByteArray BuildConferenceAck() {
    return BuildTextMessage(kMsgConfAck, " ");
}
QByteArray BuildConferenceStart() {
    return BuildTextMessage(kMsgConfStart, " ");
}

// ---- Binary messages ---------------------------------------------------------------------------

std::int32_t LevelToPercent(std::int64_t raw) {
    // The factor is rounded slightly up, so full scale survives the truncation: 65535 gives
    // 100.0000007 and thus 100, while 32767 gives 49.999 and thus 49. The range is tested as
    // double because converting an out-of-range double to an integer is undefined.
    const double p = std::trunc(static_cast<double>(raw) * 0.0015259022);
    if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(p);
}

QByteArray BuildLqmRequest(const LqmRequest& r) {
    return BinaryMessage(kMsgLqmRequest, {r.threshold, r.micGain, r.speakerVolume, r.fullDuplex});
}

QByteArray BuildLqmReply(const LqmReply& r) {
    return BinaryMessage(kMsgLqmReply, {r.threshold, r.micPercent, r.speakerPercent, r.reserved});
}

LqmReply MakeLqmReply(std::int32_t threshold, std::int64_t micGainRaw, std::int64_t speakerRaw) {
    // The threshold passes through unscaled; only the two raw levels become percentages.
    return LqmReply{threshold, LevelToPercent(micGainRaw), LevelToPercent(speakerRaw), 0};
}

QByteArray BuildRemoteAudio(std::int32_t letter, bool up) {
    return BinaryMessage(kMsgRemoteAudio, {letter, up ? 1 : 0});
}

LqmRequest DecodeLqmRequest(QByteArrayView m) {
    // Offset 4 skips the type byte and padding. A message cut to 10 bytes gives the full
    // threshold, the low two bytes of micGain and zero for the rest.
    return LqmRequest{GetInt32(m, 4), GetInt32(m, 8), GetInt32(m, 12), GetInt32(m, 16)};
}

LqmReply DecodeLqmReply(QByteArrayView m) {
    return LqmReply{GetInt32(m, 4), GetInt32(m, 8), GetInt32(m, 12), GetInt32(m, 16)};
}

RemoteAudioCommand DecodeRemoteAudio(QByteArrayView m) {
    return RemoteAudioCommand{GetInt32(m, 4), GetInt32(m, 8)};
}

// ---- Voice datagrams ---------------------------------------------------------------------------

void WriteVoiceSequence(char* datagram, std::uint16_t sequence) {
    // The buffer must hold at least two bytes. Sequence 258 (0x0102) is written as 02 01, and the
    // payload behind it is left alone.
    datagram[0] = static_cast<char>(sequence & 0xFF);
    datagram[1] = static_cast<char>(sequence >> 8);
}

QByteArray BuildVoiceDatagram(std::uint16_t sequence, QByteArrayView payload) {
    QByteArray out(kVoiceHeaderSize, '\0');
    WriteVoiceSequence(out.data(), sequence);
    // The payload is appended whole; keeping it within kVoicePayloadMax is up to the caller.
    out.append(payload);
    return out;
}

std::uint16_t ReadVoiceSequence(QByteArrayView d) {
    // A one-byte port probe also yields a number here ('0' reads as 48), so IsPortProbe has to be
    // asked before the sequence is used.
    const unsigned lo = d.size() > 0 ? static_cast<std::uint8_t>(d[0]) : 0;
    const unsigned hi = d.size() > 1 ? static_cast<std::uint8_t>(d[1]) : 0;
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

QByteArrayView VoicePayload(QByteArrayView d) {
    // The result is a view into the datagram, valid only as long as the caller's buffer is.
    return d.size() > kVoiceHeaderSize ? d.sliced(kVoiceHeaderSize) : QByteArrayView();
}

QByteArray BuildPortProbe() {
    return QByteArray(1, kPortProbeByte);
}

// ---- Log helper --------------------------------------------------------------------------------

QString DumpRead(QByteArrayView bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        // The test needs the unsigned value, since a byte such as 0xC3 could be negative as a
        // char; it comes out as "(C3)". A literal '(' is copied unchanged, so the dump cannot
        // always be turned back into bytes.
        if (b >= 0x21 && b <= 0x7F) {
            out.append(QLatin1Char(c));
        } else {
            out.append(QLatin1Char('('));
            out.append(QLatin1Char(kHex[b >> 4]));
            out.append(QLatin1Char(kHex[b & 0xF]));
            out.append(QLatin1Char(')'));
        }
    }
    return out;
}

}  // namespace hvn
