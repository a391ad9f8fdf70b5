// The walk over one read: which messages the line is handed and where the cursor goes.
#include "peer/PeerReader.h"
#include "tests/peer/RecordingSink.h"

#include <gtest/gtest.h>

#include <random>

namespace hvn {
namespace {

using test::RecordingSink;

// Takes ints so that a type byte such as 255 fits in the braces without a narrowing error. Zero
// bytes are kept, because each value is appended as a single char and not read from a string that
// a zero would end.
QByteArray Bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int v : b) out.append(static_cast<char>(v));
    return out;
}

// One read and what the walk must make of it. Each event is the type number, then a colon and the
// fields if the message has any, so "9:40,30000,50000,1" is an LQM request with its four numbers.
struct WalkCase {
    const char* what;
    QByteArray read;
    QStringList events;
    // The two defaulted members come last so that a plain case can leave them out. A case that
    // sets hangUpAt has to spell out this one first.
    bool unknownType = false;
    // Zero-based index of the event whose handler hangs up, or -1 for a line that stays up. That
    // event is still recorded: with 1 and three requests, two events are expected.
    int hangUpAt = -1;
};

// Each case gets a new sink, so event indexes start at 0 again. The checks are EXPECT and name the
// case, so one failing row does not hide the rows after it.
void RunWalkCases(const std::vector<WalkCase>& cases) {
    for (const auto& c : cases) {
        RecordingSink sink;
        sink.hangUpAt = c.hangUpAt;
        const WalkResult r = WalkPeerRead(c.read, sink);
        EXPECT_EQ(sink.events, c.events) << c.what;
        // A message whose handler hangs up counts as well, so the count equals the events even
        // when the walk ends early.
        EXPECT_EQ(r.messages, c.events.size()) << c.what;
        EXPECT_EQ(r.unknownType, c.unknownType) << c.what;
        // The line is down only if the event numbered hangUpAt really happened. With hangUpAt 1
        // and two events, 1 >= 2 is false, so lineUp must be false.
        EXPECT_EQ(r.lineUp, c.hangUpAt < 0 || c.hangUpAt >= c.events.size()) << c.what;
    }
}

// A request is its type byte 9, three zero bytes and four 32-bit numbers, lowest byte first, 20
// bytes in all. Byte 9 is also the tab character, so the cases below place this request behind
// texts to show that the zeros tell the two apart.
const QByteArray kLqm = BuildLqmRequest(LqmRequest{40, 30000, 50000, 1});
const QByteArray kLqmReply = BuildLqmReply(LqmReply{40, 45, 76, 0});

// An absent version and an empty one both read as "v-". Type bytes stand in a literal of their own
// because a hex escape takes in every hex digit that follows: "\x01A" would be the single byte
// 0x1A, not type 1 and a name.
TEST(PeerReaderWalk, EveryMessageType) {
    RunWalkCases({
        {"caller id",
         "\x01"
         "Ann Lee;ann@x.org;1.1.2;",
         {"1:Ann Lee|ann@x.org|v1.1.2|"}},
        {"caller id with capability",
         "\x01"
         "A;a@x;1.1.2;caps",
         {"1:A|a@x|v1.1.2|caps"}},
        {"caller id, empty version",
         "\x01"
         "A;a@x;;",
         {"1:A|a@x|v-|"}},
        {"caller id, name only",
         "\x01"
         "A",
         {"1:A||v-|"}},
        {"caller id, empty", Bytes({1}), {"1:||v-|"}},
        {"answer",
         "\x02"
         "Bob;1.1.2;",
         {"2:Bob|v1.1.2|"}},
        {"answer, other version",
         "\x02"
         "Bob;2.0.7;x",
         {"2:Bob|v2.0.7|x"}},
        {"answer without version",
         "\x02"
         "Bob;",
         {"2:Bob|v-|"}},
        {"hold toggle", Bytes({3}), {"3"}},
        {"busy",
         "\x04"
         "Cy;cy@x.org",
         {"4:Cy"}},
        {"chat",
         "\x07"
         "hello",
         {"7:hello"}},
        {"no answer", Bytes({8}), {"8"}},
        {"lqm request", kLqm, {"9:40,30000,50000,1"}},
        {"lqm reply", kLqmReply, {"10:40,45,76,0"}},
        {"remote audio G up", BuildRemoteAudio('G', true), {"11:71,up"}},
        {"remote audio L down", BuildRemoteAudio('L', false), {"11:76,down"}},
        {"conference caps request", Bytes({15}), {"15"}},
        {"conference caps ack",
         "\x10"
         "220",
         {"16:220"}},
        {"conference request",
         "\x11"
         "c@x;Cy;127.0.0.3",
         {"17:c@x|Cy|127.0.0.3"}},
        {"conference joined", "\x12 ", {"18"}},
        {"conference caller id",
         "\x14"
         "Dee;d@x;1.1.2;",
         {"20:Dee|d@x|v1.1.2|"}},
        {"conference ack", "\x15 ", {"21"}},
        {"conference start", "\x16 ", {"22"}},
        {"empty read", QByteArray(), {}},
    });
}

// Byte 8 appears in two roles: straight after the chat type byte it is chat text, while after a CR
// LF it is a no-answer message of its own.
TEST(PeerReaderWalk, CursorRules) {
    // A QByteArray made from a plain literal stops at the first zero byte, so the cases with a
    // zero inside pass their length. The caller ID counts 16: type byte, "Ann", the zero, then the
    // 11 characters of ";a@x;1.1.2;".
    RunWalkCases({
        // Several messages in one read: a text ends at its first zero byte or where the next
        // message begins.
        {"caller id, then an lqm request",
         QByteArray("\x01"
                    "Ann;a@x;1.1.2;") +
             kLqm,
         {"1:Ann|a@x|v1.1.2|", "9:40,30000,50000,1"}},
        {"hold, hold", Bytes({3}) + BuildHoldToggle(), {"3", "3"}},
        {"hold, hold, hold", Bytes({3, 3, 3}), {"3", "3", "3"}},
        {"remote audio, then an lqm request",
         BuildRemoteAudio('H', true) + kLqm,
         {"11:72,up", "9:40,30000,50000,1"}},
        {"conference joined, ack, start", QByteArray("\x12 \x15 \x16 "), {"18", "21", "22"}},
        {"answer, chat, hold",
         QByteArray("\x02"
                    "Bob;1.1.2;"
                    "\x07"
                    "hi"
                    "\x03"),
         {"2:Bob|v1.1.2|", "7:hi", "3"}},
        {"conference request, then its caller id",
         QByteArray("\x11"
                    "c@x;Cy;127.0.0.3"
                    "\x14"
                    "Dee;d@x;1.1.2;"),
         {"17:c@x|Cy|127.0.0.3", "20:Dee|d@x|v1.1.2|"}},
        {"a tab in a name without the zeros of a request is text",
         QByteArray("\x01"
                    "A\tB;a@x;1.1.2;"),
         {"1:A\tB|a@x|v1.1.2|"}},
        {"zero byte ends the caller id text and the rest is dropped",
         QByteArray("\x01"
                    "Ann\0;a@x;1.1.2;",
                    16),
         {"1:Ann||v-|"},
         true},
        // Chat: up to and including the first CR LF, or up to the next message.
        {"chat without line end, then an lqm request that is answered",
         QByteArray("\x07"
                    "hi") +
             kLqm,
         {"7:hi", "9:40,30000,50000,1"}},
        {"chat, then a reply",
         QByteArray("\x07"
                    "hi") +
             kLqmReply,
         {"7:hi", "10:40,45,76,0"}},
        {"backspace chat, then hold",
         QByteArray("\x07\x08"
                    "\x03"),
         {"7:(08)", "3"}},
        {"a tab in a chat is chat text",
         QByteArray("\x07"
                    "a\tb"),
         {"7:a(09)b"}},
        {"CR LF chat, then the next message from the byte after LF",
         QByteArray("\x07\r\n") + kLqm,
         {"7:(0D)(0A)", "9:40,30000,50000,1"}},
        {"chat, chat, hold",
         QByteArray("\x07"
                    "a\r\n"
                    "\x07"
                    "b\r\n"
                    "\x03"),
         {"7:a(0D)(0A)", "7:b(0D)(0A)", "3"}},
        {"lone LF does not end the chat",
         QByteArray("\x07"
                    "a\nb\r\n"
                    "\x03"),
         {"7:a(0A)b(0D)(0A)", "3"}},
        {"LF CR is no line end",
         QByteArray("\x07"
                    "a\n\r"
                    "\x03"),
         {"7:a(0A)(0D)", "3"}},
        {"CR as the last byte",
         QByteArray("\x07"
                    "ab\r"),
         {"7:ab(0D)"}},
        {"zero byte inside chat does not end it",
         QByteArray("\x07"
                    "a\0b\r\n\x08",
                    7),
         {"7:a(00)b(0D)(0A)", "8"}},
        {"empty chat", Bytes({7}), {"7:"}},
        // Binary messages advance 20 bytes.
        {"replies back to back",
         kLqmReply + kLqmReply + BuildHoldToggle(),
         {"10:40,45,76,0", "10:40,45,76,0", "3"}},
        {"request then chat",
         kLqm + "\x07"
                "x",
         {"9:40,30000,50000,1", "7:x"}},
        // Unknown types stop the walk.
        {"unknown type first",
         QByteArray("\x05"
                    "\x03"),
         {},
         true},
        {"zero type byte", Bytes({0, 3}), {}, true},
        {"type 19", Bytes({19}), {}, true},
        {"type 255", Bytes({255, 3}), {}, true},
        {"unknown type after a request", kLqm + Bytes({12, 3}), {"9:40,30000,50000,1"}, true},
        {"chat line then garbage",
         QByteArray("\x07"
                    "ab\r\n"
                    "cd"),
         {"7:ab(0D)(0A)"},
         true},
    });
}

TEST(PeerReaderWalk, ReadEndingInsideABinaryMessageReadsZeros) {
    // Cut after 10 bytes, the type byte and its zeros take 4, the first number takes 4 and is
    // whole (0x11223344 = 287454020), and the second keeps only its low bytes 04 03, which gives
    // 0x0304 = 772. The numbers after it read as 0.
    const QByteArray full = BuildLqmRequest(LqmRequest{0x11223344, 0x01020304, 5, 1});
    RunWalkCases({
        {"request cut after 10 bytes", full.left(10), {"9:287454020,772,0,0"}},
        {"request of its type byte only", Bytes({9}), {"9:0,0,0,0"}},
        {"reply cut after 13 bytes",
         BuildLqmReply(LqmReply{1, 2, 0x0303, 4}).left(13),
         {"10:1,2,3,0"}},
        {"chat line then a type byte",
         QByteArray("\x07"
                    "x\r\n"
                    "\x0a"),
         {"7:x(0D)(0A)", "10:0,0,0,0"}},
        {"remote audio cut in its letter", Bytes({11, 0, 0, 0, 'G'}), {"11:71,down"}},
    });

    // A request whose last bytes would lie past the 4068 bytes of a full read.
    QByteArray read = QByteArray("\x07") + QByteArray(4060, 'a') + "\r\n";
    // The chat fills 1 + 4060 + 2 = 4063 bytes, and its CR LF makes the 9 a new message. These
    // five bytes bring the read to 4068, while the whole request would end at 4083.
    read += Bytes({9, 0, 0, 0, 5});
    ASSERT_EQ(read.size(), kReadMax);
    RecordingSink sink;
    const WalkResult r = WalkPeerRead(read, sink);
    ASSERT_EQ(sink.events.size(), 2);
    // Only the low byte of the first number was in the read; the other 15 bytes of the four
    // numbers must read as zero.
    EXPECT_EQ(sink.events[1], "9:5,0,0,0");
    EXPECT_TRUE(r.lineUp);
}

// A hang-up is not an unknown type, even with bytes left over, so those rows expect false there.
// Hanging up on the last message must still report the line as down, although nothing remained to
// be walked.
TEST(PeerReaderWalk, HandlerThatHangsUpEndsTheWalk) {
    RunWalkCases({
        {"second of three requests hangs up",
         kLqm + kLqm + kLqm,
         {"9:40,30000,50000,1", "9:40,30000,50000,1"},
         false,
         1},
        {"first chat hangs up",
         QByteArray("\x07"
                    "a\r\n"
                    "\x07"
                    "b"),
         {"7:a(0D)(0A)"},
         false,
         0},
        {"reply hangs up before the hold",
         kLqmReply + BuildHoldToggle(),
         {"10:40,45,76,0"},
         false,
         0},
        {"hang-up on the last message",
         kLqm + BuildHoldToggle(),
         {"9:40,30000,50000,1", "3"},
         false,
         1},
    });
}

TEST(PeerReaderWalk, OnlyTheFirst4068BytesOfARead) {
    // 5004 bytes, with the CR LF and the hold beyond the limit. If the walk went further than 4068
    // bytes, a second event "3" would appear. The filler is a plain letter because control bytes
    // are written as four characters, such as "(0D)", which would upset the size check below.
    QByteArray read = QByteArray("\x07") + QByteArray(5000, 'a') + "\r\n" + "\x03";
    RecordingSink sink;
    const WalkResult r = WalkPeerRead(read, sink);
    ASSERT_EQ(sink.events.size(), 1);
    EXPECT_EQ(sink.events[0].size(), 2 + kReadMax - 1);  // "7:" + 4067 chat bytes
    // The cursor stops at the limit, not at the 5004 bytes that were passed in.
    EXPECT_EQ(r.stoppedAt, kReadMax);
}

TEST(PeerReaderWalk, PeerTextsAreBounded) {
    // Each field has its own letter, so a field that lands in the wrong place shows up in the
    // comparison. This matters because a caller ID has the name before the email and a conference
    // request the email before the name.
    const QByteArray name(200, 'n'), email(100, 'e'), caps(90, 'c'), address(300, 'h');
    RecordingSink sink;
    WalkPeerRead(QByteArray("\x01") + name + ";" + email + ";1.1.2;" + caps, sink);
    WalkPeerRead(QByteArray("\x11") + email + ";" + name + ";" + address, sink);
    WalkPeerRead(QByteArray("\x10") + caps, sink);
    WalkPeerRead(QByteArray("\x04") + name + ";x", sink);
    ASSERT_EQ(sink.events.size(), 4);
    // An overlong field is cut without moving the ones behind it: the version after the 200-byte
    // name and the 100-byte email is still found as 1.1.2.
    EXPECT_EQ(sink.events[0], "1:" + QString(kPeerNameMax, 'n') + "|" +
                                  QString(kPeerEmailMax, 'e') + "|v1.1.2|" +
                                  QString(kPeerCapabilityMax, 'c'));
    EXPECT_EQ(sink.events[1], "17:" + QString(kPeerEmailMax, 'e') + "|" +
                                  QString(kPeerNameMax, 'n') + "|" + QString(kPeerAddressMax, 'h'));
    EXPECT_EQ(sink.events[2], "16:" + QString(kPeerCapabilityMax, 'c'));
    EXPECT_EQ(sink.events[3], "4:" + QString(kPeerNameMax, 'n'));
}

// Garbage of a full read never crashes, and what reaches the line stays within its bounds.
class BoundsCheckingSink : public PeerMessageSinkBase {
  public:
    // Counts only the messages whose handlers are overridden here, so it may be lower than the
    // walk's own count.
    int messages = 0;
    bool Check(const CallerIdMessage& m) {
        EXPECT_LE(m.name.size(), kPeerNameMax);
        EXPECT_LE(m.email.size(), kPeerEmailMax);
        EXPECT_LE(m.capability.size(), kPeerCapabilityMax);
        return Count();
    }
    bool OnCallerId(const CallerIdMessage& m) override { return Check(m); }
    bool OnConferenceCallerId(const CallerIdMessage& m) override { return Check(m); }
    bool OnChat(const QByteArray& t) override {
        // One byte of the read is the chat's type byte, so the text can be at most one less than a
        // full read.
        EXPECT_LE(t.size(), kReadMax - 1);
        return Count();
    }
    bool OnLqmRequest(const LqmRequest&) override { return Count(); }
    bool OnLqmReply(const LqmReply&) override { return Count(); }
    bool OnConferenceRequest(const ConferenceRequestMessage& m) override {
        EXPECT_LE(m.address.size(), kPeerAddressMax);
        return Count();
    }
    // The result has to be true: a handler that returned false would end the walk early, and
    // RandomGarbage accepts only an unknown type or the end of the read as a reason to stop.
    bool Count() {
        ++messages;
        return true;
    }
};

TEST(PeerReaderWalk, RandomGarbage) {
    // The seed fixes the whole read, so the number printed with a failure is enough to repeat it.
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        QByteArray read(kReadMax, '\0');
        // Bias half the reads towards known type bytes so the walk gets far.
        const bool biased = seed % 2 == 0;
        // 10 is listed twice, so a reply's type byte is picked two times in five. In a biased read
        // about one byte in eight comes from this list and the others are random.
        const int known[] = {7, 9, 10, 13, 10};
        for (auto& c : read)
            c = static_cast<char>(biased && rng() % 8 == 0 ? known[rng() % 5] : rng() & 0xFF);
        BoundsCheckingSink sink;
        const WalkResult r = WalkPeerRead(read, sink);
        // The bound is the buffer size, not kReadMax, because a binary message that begins near
        // the end can carry the cursor past the read: from 4067, an advance of 20 gives 4087.
        EXPECT_LE(r.stoppedAt, kReadBufferSize) << seed;
        // A message takes at least its type byte, so there cannot be more messages than bytes.
        EXPECT_LE(r.messages, kReadMax) << seed;
        EXPECT_EQ(r.messages >= sink.messages, true) << seed;
        EXPECT_TRUE(r.unknownType || r.stoppedAt >= kReadMax) << seed;
    }
}

// Features of telephones of this version ride behind the fields every telephone reads: an old
// reader (fields 1 to 4 of a caller ID, 1 to 3 of an answer) finds the capability text empty and
// the version as always; a new one finds the features, bounded.
TEST(PeerReaderWalk, FeaturesBehindTheFieldsOldTelephonesRead) {
    const QStringList offer{QStringLiteral("codecs=opus")};
    const QByteArray callerId = BuildCallerId("Ann", "ann@x.org", kProgramVersion, offer);
    const QByteArray answer = BuildAnswer("Bob", kProgramVersion, {QStringLiteral("codec=opus")});
    // The empty field between the two semicolons keeps the capability's place. Without it the
    // features would move up into field 4, which an old telephone reads as the capability.
    EXPECT_EQ(callerId, QByteArray("\x01"
                                   "Ann;ann@x.org;1.1.2;;codecs=opus;"));
    EXPECT_EQ(answer, QByteArray("\x02"
                                 "Bob;1.1.2;;codec=opus;"));
    // What an old telephone reads of them.
    QByteArray field;
    // Fields count from 1 and start after the type byte, which sliced(1) removes: 1 is "Ann", 2
    // the email, 3 the version.
    ASSERT_TRUE(GetField(QByteArrayView(callerId).sliced(1), 3, field));
    EXPECT_EQ(field, "1.1.2");
    // An empty field counts as found. The variable still holds "1.1.2" from the call before, so
    // GetField also has to clear it.
    ASSERT_TRUE(GetField(QByteArrayView(callerId).sliced(1), 4, field));
    EXPECT_EQ(field, "");
    ASSERT_TRUE(GetField(QByteArrayView(answer).sliced(1), 3, field));
    EXPECT_EQ(field, "");

    // Keeps a copy of the last message of each kind, so the fields can be checked after the walk
    // has returned.
    struct Sink : PeerMessageSinkBase {
        CallerIdMessage id;
        AnswerMessage answer;
        bool OnCallerId(const CallerIdMessage& m) override {
            id = m;
            return true;
        }
        bool OnAnswer(const AnswerMessage& m) override {
            answer = m;
            return true;
        }
    } sink;
    WalkPeerRead(callerId, sink);
    WalkPeerRead(answer, sink);
    EXPECT_EQ(sink.id.name, "Ann");
    EXPECT_EQ(sink.id.capability, "");
    EXPECT_EQ(sink.id.features, offer);
    EXPECT_EQ(sink.answer.capability, "");
    EXPECT_EQ(sink.answer.features, QStringList{QStringLiteral("codec=opus")});
    // An old telephone's messages carry none.
    WalkPeerRead(BuildCallerId("Cy", "cy@x"), sink);
    // The whole message is replaced, so the features of Ann's caller ID must not linger in this
    // one.
    EXPECT_TRUE(sink.id.features.isEmpty());
    // A peer that floods features: at most kPeerFeaturesMax of at most kPeerFeatureMax bytes.
    QByteArray flood(
        "\x01"
        "D;d@x;1.1.2;;");
    // 14 bytes of header and 40 times 101 bytes make 4054, which fits in one read of 4068. What
    // cuts the list is therefore the feature limits and not the end of the read.
    for (int i = 0; i < 40; ++i) flood += QByteArray(100, char('a' + i % 26)) + ';';
    WalkPeerRead(flood, sink);
    // Features beyond the limit are dropped while the message itself is still delivered. The size
    // must match exactly, so losing too many fails as well.
    ASSERT_EQ(sink.id.features.size(), kPeerFeaturesMax);
    for (const QString& f : sink.id.features) EXPECT_EQ(f.size(), kPeerFeatureMax);
}

}  // namespace
}  // namespace hvn
