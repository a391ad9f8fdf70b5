// Message builders, binary layouts, fields and versions: the exact bytes on the wire.
#include "peer/PeerMessage.h"

#include <gtest/gtest.h>

#include <limits>

namespace hvn {
namespace {

// Takes ints so that values above 0x7F need no cast at the call, and builds byte by byte so that
// zero bytes are kept, where a plain string literal would end.
QByteArray Bytes(std::initializer_list<int> b) {
    QByteArray out;
    for (int v : b) out.append(static_cast<char>(v));
    return out;
}

// ---- Text builders -----------------------------------------------------------------------------

struct BuildCase {
    const char* what;
    QByteArray built;
    QByteArray expected;
};

// The number byte stands in a literal of its own because a hex escape swallows every hex digit
// after it: "\x04Cy" in one piece would be the byte 0x4C and then "y". The escapes are hexadecimal
// while the Bytes rows are decimal, so \x14 is message 20, \x10 is 16 and \x11 is 17.
TEST(PeerMessageBuild, ExactBytes) {
    const BuildCase cases[] = {
        {"caller id", BuildCallerId("Ann Lee", "ann@example.org"),
         QByteArray("\x01"
                    "Ann Lee;ann@example.org;1.1.2;")},
        {"caller id, other version", BuildCallerId("A", "a@b", PeerVersion{2, 10, 255}),
         QByteArray("\x01"
                    "A;a@b;2.10.255;")},
        {"caller id, UTF-8 name", BuildCallerId(QString::fromUtf8("Jos\xc3\xa9"), "j@x"),
         QByteArray("\x01"
                    "Jos\xc3\xa9;j@x;1.1.2;")},
        {"conference caller id", BuildConferenceCallerId("Dee", "d@x"),
         QByteArray("\x14"
                    "Dee;d@x;1.1.2;")},
        {"answer", BuildAnswer("Bob"),
         QByteArray("\x02"
                    "Bob;1.1.2;")},
        {"hold toggle", BuildHoldToggle(), Bytes({3})},
        {"busy, no trailing separator", BuildBusy("Cy", "cy@x.org"),
         QByteArray("\x04"
                    "Cy;cy@x.org")},
        {"chat", BuildChat("hi\r\n"),
         QByteArray("\x07"
                    "hi\r\n")},
        {"chat backspace", BuildChat("\b"), Bytes({7, 8})},
        {"chat ends at a zero byte", BuildChat(QByteArrayView("ab\0cd", 5)),
         QByteArray("\x07"
                    "ab")},
        {"no answer", BuildNoAnswer(), Bytes({8})},
        {"conference capabilities request", BuildConferenceCapsRequest(), Bytes({15})},
        {"conference capabilities ack", BuildConferenceCapsAck(2, 1, 0),
         QByteArray("\x10"
                    "210")},
        {"conference capabilities ack, busy other line", BuildConferenceCapsAck(2, 2, 5),
         QByteArray("\x10"
                    "225")},
        {"conference request", BuildConferenceRequest("c@x.org", "Cy", "127.0.0.3"),
         QByteArray("\x11"
                    "c@x.org;Cy;127.0.0.3")},
        {"conference joined", BuildConferenceJoined(), Bytes({18, ' '})},
        {"conference ack", BuildConferenceAck(), Bytes({21, ' '})},
        {"conference start", BuildConferenceStart(), Bytes({22, ' '})},
        {"port probe", BuildPortProbe(), QByteArray("0")},
    };
    // The label names the failing row, since all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(PeerMessageBuild, TextIsCutToTheSendBufferRoom) {
    // Longer than the room for text, and plain ASCII, so that one character is one byte and the
    // cut can be compared byte for byte.
    const QByteArray huge(6000, 'n');
    const QByteArray m = BuildCallerId(QString::fromLatin1(huge), "e@x");
    ASSERT_EQ(m.size(), kSendBufferSize);
    EXPECT_EQ(m[0], char(kMsgCallerId));
    EXPECT_EQ(m.mid(1), huge.left(kSendTextRoom));  // the e-mail and version fall off

    // The two sizes around the limit: a text that fills the room exactly is kept whole, and one
    // byte less gives a message one byte shorter, so nothing is padded.
    EXPECT_EQ(BuildTextMessage(kMsgConfRequest, QByteArray(kSendTextRoom, 'x')).size(),
              kSendBufferSize);
    EXPECT_EQ(BuildTextMessage(kMsgConfRequest, QByteArray(kSendTextRoom - 1, 'x')).size(),
              kSendBufferSize - 1);
}

TEST(PeerMessageBuild, ChatGoesInPiecesOfAtMost4066) {
    struct Case {
        int length;
        std::vector<int> pieceSizes;
    };
    // An empty text still gives one message, made of the number byte alone. 4066 and 4067 stand on
    // both sides of the limit, and 10000 is 2 x 4066 + 1868.
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {4066, {4066}}, {4067, {4066, 1}}, {10000, {4066, 4066, 1868}},
    };
    for (const auto& c : cases) {
        QByteArray text(c.length, '\0');
        // The pattern repeats every 26 bytes and 4066 is no multiple of 26, so the second piece
        // starts with 'k' instead of 'a' and a swapped or repeated piece shows up in joined. It
        // also holds no zero byte, at which a chat text would end.
        for (int i = 0; i < c.length; ++i) text[i] = char('a' + i % 26);
        const auto messages = BuildChatMessages(text);
        // Has to be an ASSERT: the loop below uses the message index on pieceSizes and would run
        // past its end if there were more messages than sizes.
        ASSERT_EQ(messages.size(), c.pieceSizes.size()) << c.length;
        QByteArray joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i][0], char(kMsgChat));
            EXPECT_EQ(messages[i].size() - 1, c.pieceSizes[i]) << c.length << " piece " << i;
            joined += messages[i].mid(1);
        }
        EXPECT_EQ(joined, text) << "pieces carry the text in order, nothing lost or repeated";
    }
    // BuildChat on its own cuts a long text and drops the rest; only BuildChatMessages carries it
    // all.
    EXPECT_EQ(BuildChat(QByteArray(5000, 'z')).size(), 1 + kChatPieceMax);
}

// ---- Binary layouts ----------------------------------------------------------------------------

TEST(PeerMessageBinary, LqmRequestLayout) {
    // Five 32-bit little-endian integers: the message number, threshold, microphone gain, speaker
    // volume and full duplex. 40000 is 0x9C40 and so goes out as 40 9C 00 00.
    const LqmRequest r{200, 40000, 65535, 1};
    const QByteArray expected =
        Bytes({9, 0, 0, 0, 200, 0, 0, 0, 0x40, 0x9C, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(BuildLqmRequest(r), expected);
    EXPECT_EQ(DecodeLqmRequest(expected), r);

    // Values outside the usual range pass unchanged: -2 is sent in two's complement as FE FF FF
    // FF, and 70000, which needs more than 16 bits, is 0x11170 and goes out as 70 11 01 00. The
    // four different bytes of 0x01020304 show the byte order.
    const LqmRequest negative{-2, 0x01020304, 70000, 0};
    const QByteArray n = BuildLqmRequest(negative);
    EXPECT_EQ(n, Bytes({9, 0, 0,    0,    0xFE, 0xFF, 0xFF, 0xFF, 4, 3,
                        2, 1, 0x70, 0x11, 0x01, 0,    0,    0,    0, 0}));
    EXPECT_EQ(DecodeLqmRequest(n), negative);
}

TEST(PeerMessageBinary, LqmReplyLayoutAndPercentScaling) {
    // The threshold is taken as it is, while the two levels become percentages of 65535: 40000 x
    // 100 / 65535 is 61.04, cut to 61, and 65535 gives 100.
    const LqmReply r = MakeLqmReply(30, 40000, 65535);
    EXPECT_EQ(r, (LqmReply{30, 61, 100, 0}));
    const QByteArray expected =
        Bytes({10, 0, 0, 0, 30, 0, 0, 0, 61, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(BuildLqmReply(r), expected);
    EXPECT_EQ(DecodeLqmReply(expected), r);
    // A peer's reserved value is kept as sent.
    EXPECT_EQ(DecodeLqmReply(BuildLqmReply(LqmReply{1, 2, 3, -7})).reserved, -7);
}

// Division cuts towards zero, so 655 gives 0 (99.9 % of one percent) and -1000 gives -1, not -2.
// Levels above full scale go past 100, as 100000 does with 152; only results that do not fit 32
// bits are held at the limits of the type, as with 2 to the power of 50.
TEST(PeerMessageBinary, LevelToPercentTruncates) {
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {0, 0},
        {1, 0},
        {655, 0},
        {656, 1},
        {20000, 30},
        {32768, 50},
        {65535, 100},
        {65536, 100},
        {100000, 152},
        {-1000, -1},
        {-656, -1},
        {std::int64_t{1} << 50, std::numeric_limits<std::int32_t>::max()},
        {-(std::int64_t{1} << 50), std::numeric_limits<std::int32_t>::min()},
    };
    for (auto [raw, percent] : cases) EXPECT_EQ(LevelToPercent(raw), percent) << raw;
}

// The letter takes a whole 32-bit field although its value fits one byte, which makes the message
// 12 bytes long: number, letter, direction.
TEST(PeerMessageBinary, RemoteAudioLayout) {
    struct Case {
        std::int32_t letter;
        bool up;
        QByteArray bytes;
    };
    const Case cases[] = {
        {kRemoteMicGain, true, Bytes({11, 0, 0, 0, 'G', 0, 0, 0, 1, 0, 0, 0})},
        {kRemoteThreshold, false, Bytes({11, 0, 0, 0, 'H', 0, 0, 0, 0, 0, 0, 0})},
        {kRemoteSpeaker, true, Bytes({11, 0, 0, 0, 'L', 0, 0, 0, 1, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildRemoteAudio(c.letter, c.up), c.bytes) << c.letter;
        const RemoteAudioCommand d = DecodeRemoteAudio(c.bytes);
        EXPECT_EQ(d.letter, c.letter);
        EXPECT_EQ(d.up(), c.up);
    }
    // Any nonzero direction is up.
    EXPECT_TRUE(DecodeRemoteAudio(Bytes({11, 0, 0, 0, 'G', 0, 0, 0, 0, 0, 0, 0x80})).up());
}

TEST(PeerMessageBinary, ShortMessagesDecodeWithZeros) {
    // Every byte of the first two fields is different, so the decoded value tells which bytes were
    // read.
    const QByteArray full = BuildLqmRequest(LqmRequest{0x11223344, 0x01020304, 5, 1});
    // Ten bytes hold the number, the whole threshold and the two low bytes of the gain, 04 and 03.
    // The missing high bytes count as zero, which gives 0x0304, and the fields after it are 0.
    EXPECT_EQ(DecodeLqmRequest(full.left(10)), (LqmRequest{0x11223344, 0x0304, 0, 0}));
    EXPECT_EQ(DecodeLqmRequest(full.left(1)), LqmRequest{});
    EXPECT_EQ(DecodeLqmReply(QByteArrayView()), LqmReply{});
    EXPECT_EQ(DecodeRemoteAudio(Bytes({11, 0, 0, 0, 'L'})), (RemoteAudioCommand{'L', 0}));
}

// ---- Voice datagrams ---------------------------------------------------------------------------

TEST(PeerMessageVoice, SequenceIsLittleEndianBeforeThePayload) {
    const QByteArray d = BuildVoiceDatagram(0x1234, "abc");
    EXPECT_EQ(d, Bytes({0x34, 0x12, 'a', 'b', 'c'}));
    EXPECT_EQ(ReadVoiceSequence(d), 0x1234);
    EXPECT_EQ(VoicePayload(d), QByteArrayView("abc"));

    char buf[kVoiceDatagramMax] = {};
    // 65535 is the largest number two bytes hold. 256 goes out as 00 01, so it reads back right
    // only if the high byte is used.
    WriteVoiceSequence(buf, 65535);
    EXPECT_EQ(Bytes({0xFF, 0xFF}), QByteArray(buf, 2));
    WriteVoiceSequence(buf, 256);
    EXPECT_EQ(ReadVoiceSequence(QByteArrayView(buf, 2)), 256);

    EXPECT_EQ(ReadVoiceSequence(Bytes({7})), 7);  // missing high byte reads zero
    EXPECT_EQ(ReadVoiceSequence(QByteArrayView()), 0);
    EXPECT_TRUE(VoicePayload(Bytes({1, 0})).isEmpty());
    // A probe is told by its length of one byte alone. No voice datagram can be mistaken for it,
    // since the sequence number already takes two.
    EXPECT_TRUE(IsPortProbe(BuildPortProbe().size()));
    EXPECT_FALSE(IsPortProbe(0));
    EXPECT_FALSE(IsPortProbe(2));
}

// ---- GetField ----------------------------------------------------------------------------------

TEST(PeerMessageFields, GetField) {
    struct Case {
        const char* text;
        int n;
        bool found;
        const char* out;  // expected out; "keep" when it must be left alone
    };
    // Fields count from 1, and a text with k separators has k + 1 of them, so ";" has two empty
    // fields and no third. An empty field that exists is found and sets out to empty, which is not
    // the same as a missing one.
    const Case cases[] = {
        {"Ann;ann@x.org;1.1.2;", 1, true, "Ann"},
        {"Ann;ann@x.org;1.1.2;", 2, true, "ann@x.org"},
        {"Ann;ann@x.org;1.1.2;", 3, true, "1.1.2"},
        {"Ann;ann@x.org;1.1.2;", 4, true, ""},  // after the trailing ';'
        {"Ann;ann@x.org;1.1.2;", 5, false, "keep"},
        {"Ann;ann@x.org", 3, false, "keep"},  // fewer than n-1 separators
        {"a;;c", 2, true, ""},                // empty field in the middle
        {"a;;c", 3, true, "c"},
        {"abc", 1, true, "abc"},
        {"abc", 2, false, "keep"},
        {"", 1, true, ""},
        {"", 2, false, "keep"},
        {";", 1, true, ""},
        {";", 2, true, ""},
        {";", 3, false, "keep"},
        {"a;b", 0, false, "keep"},
        {"a;b", -1, false, "keep"},
    };
    for (const auto& c : cases) {
        // Set anew for each row, so that a failed look-up can be seen to leave it untouched.
        QByteArray out = "keep";
        EXPECT_EQ(GetField(QByteArrayView(c.text), c.n, out), c.found) << c.text << " " << c.n;
        EXPECT_EQ(out, QByteArray(c.out)) << c.text << " " << c.n;
    }
}

// The limit counts bytes, not characters: "José" has four characters but five bytes, so a limit of
// 4 would split the é and the whole character is dropped instead.
TEST(PeerMessageFields, BoundedTextCutsAtACharacterBoundary) {
    const QByteArray jose("Jos\xc3\xa9");  // é is two bytes
    EXPECT_EQ(BoundedText("abc", 2), "ab");
    EXPECT_EQ(BoundedText(jose, 4), "Jos");
    EXPECT_EQ(BoundedText(jose, 5), QString::fromUtf8(jose));
    EXPECT_EQ(BoundedText("abc", 0), "");
    EXPECT_EQ(BoundedText("\xff", 5), QString(QChar::ReplacementCharacter));
    // Only an upper bound is checked, so the test does not fix how many characters the stray bytes
    // turn into.
    EXPECT_LE(BoundedText(QByteArray(300, '\x80'), 63).size(), 63);  // garbage stays bounded
}

// ---- Versions ----------------------------------------------------------------------------------

TEST(PeerMessageVersion, ParseAndClamp) {
    struct Case {
        const char* text;
        PeerVersion v;
    };
    // Each part is read as a decimal number with optional leading white space and sign, up to the
    // first character that is no digit: "1a" is 1, "09" is 9, and "- 1" is 0 because a space
    // follows the sign. Missing parts are 0 and a fourth is ignored. Results are held to 0..255,
    // also for a number too long for any integer type.
    const Case cases[] = {
        {"1.1.2", {1, 1, 2}},
        {"999.x.-1", {255, 0, 0}},
        {"", {0, 0, 0}},
        {"2", {2, 0, 0}},
        {"1.2", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {" 7.+8.09", {7, 8, 9}},
        {"\t3.\n4.5", {3, 4, 5}},
        {"255.256.100000000000000000000", {255, 255, 255}},
        {"-0.-5.3", {0, 0, 3}},
        {"1a.2b.3c", {1, 2, 3}},
        {"...", {0, 0, 0}},
        {"- 1.+.", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const PeerVersion v = ParseVersion(c.text);
        EXPECT_EQ(v, c.v) << c.text << " -> " << int(v.major) << "." << int(v.minor) << "."
                          << int(v.build);
    }
    EXPECT_EQ(FormatVersion(kProgramVersion), "1.1.2");
    EXPECT_EQ(FormatVersion({0, 255, 10}), "0.255.10");
    // What FormatVersion writes, ParseVersion must read back unchanged, zero parts included.
    EXPECT_EQ(ParseVersion(FormatVersion({200, 0, 17})), (PeerVersion{200, 0, 17}));
}

// ---- Log dump ----------------------------------------------------------------------------------

TEST(PeerMessageDump, PrintableForTheLog) {
    // A space is written as a code too, so that blanks in a log line can be seen. Bytes from 0x21
    // to 0x7F stay as they are; those below and above become two hex digits in parentheses.
    const std::pair<QByteArray, QString> cases[] = {
        {"", ""},
        {"OK", "OK"},
        {"A B\r", "A(20)B(0D)"},
        {"a\n", "a(0A)"},
        {Bytes({0, 0x7F, 0x80, 0xFF}), QString("(00)") + QChar(0x7F) + "(80)(FF)"},
        {BuildHoldToggle(), "(03)"},
    };
    // The label is in hex because the input itself may hold zero or control bytes.
    for (const auto& [in, out] : cases) EXPECT_EQ(DumpRead(in), out) << in.toHex().constData();
}

}  // namespace
}  // namespace hvn
