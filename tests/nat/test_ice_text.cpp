// The texts of ICE calls as the telephone and hvnd check them: what a description must look like
// to be handed to an ICE agent at all, the relay list, the session id and the pair kinds.
#include "ice/IceText.h"

#include <gtest/gtest.h>

namespace hvn::ice {
namespace {

// Checks that the encoders and parsers for ICE descriptions, trickled candidates and relay lists
// undo each other, and that the parsers turn down input outside their limits. Sample() is the
// common starting point: a fresh value on each call, with two candidates for control and one for
// voice, so a test may alter its copy. The parsers work on the list Fields() makes of a payload,
// starting at a given index, which lets the same text sit behind other directory fields.
IceDescription Sample() {
    IceDescription d;
    d.control = {"aB3+",
                 "0123456789abcdefABCDEF/+",
                 {"1 1 UDP 2015363327 10.1.0.2 45000 typ host",
                  "3 1 UDP 1679819007 203.0.113.11 45000 typ srflx raddr 10.1.0.2 rport 45000"}};
    d.voice = {"Zz90",
               "ABCDEFGHIJKLMNOPQRSTUVWX",
               {"4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr 10.1.0.2 rport 45001"}};
    return d;
}

TEST(IceText, ADescriptionSurvivesTheWireAndItsFieldsAreExact) {
    const QByteArray wire = EncodeDescription(Sample());
    // The literal pins the wire format as well as the round trip: six fields split by semicolons
    // (ufrag, password and candidates for control, then the same for voice), with commas only
    // between the candidates of one list.
    EXPECT_EQ(wire,
              "aB3+;0123456789abcdefABCDEF/+;1 1 UDP 2015363327 10.1.0.2 45000 typ host,3 1 UDP "
              "1679819007 203.0.113.11 45000 typ srflx raddr 10.1.0.2 rport 45000;Zz90;"
              "ABCDEFGHIJKLMNOPQRSTUVWX;4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr "
              "10.1.0.2 rport 45001");
    // In a directory payload behind other fields.
    const QList<QByteArray> f = Fields("ann@example.org;Ann;0123456789abcdef;o;" + wire);
    // Index 4 skips the address, the name, the session and the "o", which are fields 0 to 3.
    const auto back = ParseDescription(f, 4);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Sample());
    // No candidates at all is a description (the peer learns ours; prflx may still come).
    IceDescription bare = Sample();
    // With no voice candidates the sixth field is empty but still has to count, because a payload
    // of five fields is refused below.
    bare.voice.candidates.clear();
    EXPECT_EQ(ParseDescription(Fields(EncodeDescription(bare)), 0), bare);
}

TEST(IceText, MalformedOrOversizedDescriptionsAreRefused) {
    const QByteArray good = EncodeDescription(Sample());
    const QByteArray cand = "1 1 UDP 2015363327 10.1.0.2 45000 typ host";
    QByteArray many;
    // Runs to kMaxCandidates inclusive, so the list holds one candidate more than the limit.
    for (int i = 0; i <= kMaxCandidates; ++i) many += (i ? "," : "") + cand;
    struct Case {
        const char* what;
        QByteArray payload;
    };
    // Several payloads leave candidate lists empty, which is allowed in itself; the closing
    // semicolon supplies the empty sixth field, so those cases do not fail merely for a missing
    // field.
    const Case cases[] = {
        {"five fields", "aB3+;0123456789abcdefABCDEF/+;" + cand + ";Zz90;ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"ufrag too short", "aB3;0123456789abcdefABCDEF/+;;Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"password too short", "aB3+;0123456789;;Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"ufrag with a blank", "aB 3+;0123456789abcdefABCDEF/+;;Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"candidate without typ",
         "aB3+;0123456789abcdefABCDEF/+;1 1 UDP 1 10.0.0.1 5 host x;"
         "Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"control character",
         "aB3+;0123456789abcdefABCDEF/+;1 1 UDP 1 10.0.0.1 5 typ host\n;"
         "Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"too many candidates",
         "aB3+;0123456789abcdefABCDEF/+;" + many + ";Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"candidate too long", "aB3+;0123456789abcdefABCDEF/+;1 1 UDP 1 10.0.0.1 5 typ host " +
                                   QByteArray(kMaxCandidateBytes, 'x') +
                                   ";Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
        {"whole too long",
         "aB3+;" + QByteArray(kMaxDescriptionBytes, 'A') + ";;Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"},
    };
    for (const Case& c : cases) EXPECT_FALSE(ParseDescription(Fields(c.payload), 0)) << c.what;
    // The counter-check: without it, a parser that refused everything would pass the loop above.
    EXPECT_TRUE(ParseDescription(Fields(good), 0));
    // From index 1 only five of the six fields remain.
    EXPECT_FALSE(ParseDescription(Fields(good), 1)) << "shifted by one field";
    EXPECT_FALSE(ParseDescription(Fields(good), -1));
}

TEST(IceText, TrickledCandidatesSurviveTheWireAndJunkIsRefused) {
    const QString srflx =
        QStringLiteral("2 1 UDP 1677721855 203.0.113.11 34008 typ srflx raddr 10.1.0.2 rport 1");
    const QString relay =
        QStringLiteral("4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr 10.1.0.2 rport 2");
    // Each entry gives the control candidates, the voice candidates, the end flag and the give-up
    // flag. On the wire these become three fields, as both flags share the last one.
    const IceTrickle cases[] = {
        {{srflx}, {relay, srflx}, false, false},
        {{}, {relay}, true, false},
        {{}, {}, true, false},
        {{}, {}, false, true},
    };
    for (const IceTrickle& t : cases) {
        // Two fields stand in front, so parsing starts at index 2.
        const QList<QByteArray> f = Fields("bob@example.org;s;" + EncodeTrickle(t));
        EXPECT_EQ(ParseTrickle(f, 2), t) << EncodeTrickle(t).constData();
    }
    EXPECT_EQ(EncodeTrickle({{}, {}, false, true}), ";;x");
    QByteArray many;
    for (int i = 0; i <= kMaxCandidates; ++i) many += (i ? "," : "") + srflx.toLatin1();
    // A trickle needs all three fields even when they are empty, so "" and ";" are too short,
    // while ";;x" is complete.
    const QByteArray junk[] = {
        "",
        ";",
        "1 1 UDP 1 10.0.0.1 1 typ host;;y",
        "1 1 UDP 1 10.0.0.1 1 typ host;;x",  // a give-up carries no candidates
        "1 1 UDP 1 10.0.0.1 1 typo host;;",
        "1 1 UDP 1 10.0.0.1\x01 1 typ host;;",
        many + ";;",
        QByteArray(kMaxCandidateBytes + 1, 'A') + ";;",
    };
    for (const QByteArray& j : junk) EXPECT_FALSE(ParseTrickle(Fields(j), 0)) << j.constData();
    EXPECT_FALSE(ParseTrickle(Fields(";;e"), 1)) << "shifted by one field";
}

TEST(IceText, RelayListsSessionsAndPairKinds) {
    // A bad entry is skipped without ending the list or using up a place: a host name, port 0,
    // port 70000, a missing port and an IPv6 address all lie between the two relays expected as
    // r[0] and r[1]. Five entries are well formed, and the list is cut at kMaxRelays.
    const QList<Relay> r = ParseRelays(
        "203.0.113.10:3478 host.example:3478 10.0.0.1:0 10.0.0.2:70000 1.2.3.4 "
        "::1:3478 198.51.100.7:5349 198.51.100.8:1 198.51.100.9:2 198.51.100.10:3");
    ASSERT_EQ(r.size(), kMaxRelays);
    EXPECT_EQ(r[0], (Relay{"203.0.113.10", 3478}));
    EXPECT_EQ(r[1], (Relay{"198.51.100.7", 5349}));
    // Taking just the first two keeps the expected text independent of where the list is cut.
    EXPECT_EQ(EncodeRelays(r.mid(0, 2)), "203.0.113.10:3478 198.51.100.7:5349");
    EXPECT_TRUE(ParseRelays("").isEmpty());

    const QByteArray s = NewSession();
    EXPECT_TRUE(ValidSession(s)) << s.constData();
    EXPECT_NE(NewSession(), s);
    // A session is exactly 16 lower-case hex digits; these are empty, 15 long, 17 long,
    // upper-case, and 16 long with a "g".
    for (const char* bad :
         {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg"})
        EXPECT_FALSE(ValidSession(bad)) << bad;
}

}  // namespace
}  // namespace hvn::ice
