// libFuzzer target: arbitrary reads of a control connection through the receive walk.
//
// Input: a sequence of reads, each a 2-byte little-endian length (taken modulo 4068 + 101, so
// reads longer than the receiver ever takes occur too) followed by that many bytes (fewer at
// the end of the input). Each read is walked with a sink that behaves like a talking line: it
// looks at everything it is handed, answers what a line answers, checks the bounds and the
// round trips, and hangs up now and then (busy, no answer, every 13th message). A hung-up line
// stands for a new call on the next read.
//
// The same reads go through a line's stream as well (the top bit of each length says whether
// more had arrived behind the read): what waits for the rest of its message stays below one
// read, and every message the stream hands on keeps the same bounds.
#include "peer/PeerMessage.h"
#include "peer/PeerReader.h"
#include "peer/PeerStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace hvn;

void Check(bool ok) {
    if (!ok) std::abort();
}

class TalkingLine : public IPeerMessageSink {
  public:
    int messages = 0;
    std::uint32_t sum = 0;  // keeps the reads of the handed data from being optimised away

    bool Next() { return ++messages % 13 != 0; }

    void Look(const QString& s, int maxBytes) {
        Check(s.size() <= maxBytes);
        for (QChar c : s) sum += c.unicode();
    }
    void LookVersion(bool has, PeerVersion v) {
        if (!has) return;
        Check(ParseVersion(FormatVersion(v)) == v);
        sum += v.major + v.minor + v.build;
    }
    bool Caller(const CallerIdMessage& m) {
        Look(m.name, kPeerNameMax);
        Look(m.email, kPeerEmailMax);
        Look(m.capability, kPeerCapabilityMax);
        LookVersion(m.hasVersion, m.version);
        // The line answers a caller with its own answer message.
        const QByteArray answer = BuildAnswer(m.name);
        Check(answer.size() <= kSendBufferSize && answer[0] == char(kMsgAnswer));
        return Next();
    }

    bool OnCallerId(const CallerIdMessage& m) override { return Caller(m); }
    bool OnConferenceCallerId(const CallerIdMessage& m) override { return Caller(m); }
    bool OnAnswer(const AnswerMessage& m) override {
        Look(m.name, kPeerNameMax);
        Look(m.capability, kPeerCapabilityMax);
        LookVersion(m.hasVersion, m.version);
        return Next();
    }
    bool OnHoldToggle() override { return Next(); }
    bool OnBusy(const QString& name) override {
        Look(name, kPeerNameMax);
        ++messages;
        return false;  // a busy reply hangs the caller's line up
    }
    bool OnChat(const QByteArray& text) override {
        Check(text.size() <= kReadMax - 1);
        const int crlf = static_cast<int>(text.indexOf("\r\n"));
        Check(crlf < 0 || crlf == text.size() - 2);  // a line end only at the very end
        sum += static_cast<std::uint32_t>(DumpRead(text).size());
        // Echo it back as a chat window would send it.
        QByteArray joined;
        for (const QByteArray& m : BuildChatMessages(text)) {
            Check(m.size() <= 1 + kChatPieceMax && m[0] == char(kMsgChat));
            joined += m.mid(1);
        }
        const qsizetype zero = text.indexOf('\0');
        Check(joined == (zero < 0 ? text : text.left(zero)));
        return Next();
    }
    bool OnNoAnswer() override {
        ++messages;
        return false;
    }
    bool OnLqmRequest(const LqmRequest& r) override {
        Check(DecodeLqmRequest(BuildLqmRequest(r)) == r);
        const LqmReply reply = MakeLqmReply(r.threshold, r.micGain, r.speakerVolume);
        const QByteArray bytes = BuildLqmReply(reply);
        Check(bytes.size() == kLqmMessageSize && DecodeLqmReply(bytes) == reply);
        return Next();
    }
    bool OnLqmReply(const LqmReply& r) override {
        Check(DecodeLqmReply(BuildLqmReply(r)) == r);
        sum += static_cast<std::uint32_t>(r.threshold) + static_cast<std::uint32_t>(r.micPercent) +
               static_cast<std::uint32_t>(r.speakerPercent);
        return Next();
    }
    bool OnRemoteAudio(std::int32_t letter, bool up) override {
        const RemoteAudioCommand c = DecodeRemoteAudio(BuildRemoteAudio(letter, up));
        Check(c.letter == letter && c.up() == up);
        return Next();
    }
    bool OnConferenceCapsRequest() override { return Next(); }
    bool OnConferenceCapsAck(const QString& c) override {
        Look(c, kPeerCapabilityMax);
        return Next();
    }
    bool OnConferenceRequest(const ConferenceRequestMessage& m) override {
        Look(m.email, kPeerEmailMax);
        Look(m.name, kPeerNameMax);
        Look(m.address, kPeerAddressMax);
        return Next();
    }
    bool OnConferenceJoined() override { return Next(); }
    bool OnConferenceAck() override { return Next(); }
    bool OnConferenceStart() override { return Next(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TalkingLine line;
    TalkingLine streamed;
    PeerStream stream;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const bool more = (data[at + 1] & 0x80) != 0;
        const std::size_t want = (data[at] | (data[at + 1] << 8)) % (kReadMax + 101);
        at += 2;
        const std::size_t n = want < size - at ? want : size - at;
        const QByteArrayView read(reinterpret_cast<const char*>(data + at), n);
        at += n;

        const int before = line.messages;
        const WalkResult r = WalkPeerRead(read, line);
        Check(r.messages == line.messages - before);
        Check(r.stoppedAt <= kReadBufferSize);
        Check(!r.lineUp || r.unknownType || r.stoppedAt >= std::min<int>(int(n), kReadMax));

        const int streamedBefore = streamed.messages;
        const WalkResult s = stream.Feed(read, streamed, more);
        Check(s.messages == streamed.messages - streamedBefore);
        Check(stream.Pending() < kReadMax);
        if (!s.lineUp) stream.Reset();

        // The field and version helpers on the raw bytes as well.
        QByteArray field = "unchanged";
        const int k = n > 0 ? static_cast<std::uint8_t>(read[0]) % 8 : 1;
        if (!GetField(read, k, field)) Check(field == "unchanged");
        ParseVersion(read);
    }
    return 0;
}
