// What the telephone does with each directory datagram: a table of datagrams and the window
// steps each one leads to, for every command and result code.
#include "tests/directory/DirTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::RecordingHost;

// calls is the whole expected trace in order, so an empty list asserts that the datagram leads to
// no step at all. before runs ahead of the datagram to set up the host, check runs after it to
// read what the trace does not show. Both default to empty and RunCase then skips them, so a row
// may leave them out.
struct Case {
    const char* what;
    QByteArray datagram;
    QStringList calls;
    std::function<void(RecordingHost&)> before = {};
    std::function<void(RecordingHost&)> check = {};
};

// A new host for each case keeps the rows independent of their order. The identity set here
// matters to the rows: me@x is the own address that "eme@x;1" must recognise, and a refused change
// must leave me@x and old as they are. before comes after these lines, so it may override them.
void RunCase(const Case& c) {
    SCOPED_TRACE(c.what);
    RecordingHost h;
    h.settings.email = "me@x";
    h.settings.name = "Me";
    h.settings.pw = "old";
    if (c.before) c.before(h);
    DirReplies(h).OnDirReply(c.datagram);
    // The lists are compared as wholes: a step too many, missing or out of order fails. EXPECT
    // rather than ASSERT lets check run as well, so one run reports both kinds of mismatch.
    EXPECT_EQ(h.calls, c.calls);
    if (c.check) c.check(h);
}

TEST(DirReplies, RegistrationAndKeepAlive) {
    // Fields are cut at semicolons, the first beginning right after the command letter:
    // "s1.1.3;60000;1;Prompt" passes 60000 to SetTimeout and 1 to SetUseCache. Status 5 leads to
    // no step, yet its version is stored. With status 4 the browser opens on Yes; without a queued
    // answer the refusal still ends in ChangePersonalInfo. A bare "s" makes the same four calls,
    // with empty text for the absent fields.
    const Case cases[] = {
        {"registered",
         "r0;1.2.3;0;Get it",
         {"OfferUpdate", "BuddyStart me@x a@x;b@x", "SetOnline 1"},
         {},
         [](RecordingHost& h) {
             EXPECT_EQ(h.version, (std::array<std::uint8_t, 3>{1, 2, 3}));
             EXPECT_EQ(h.prompt, "Get it");
         }},
        {"registered, update accepted, a command waits",
         "r1;2.0.0;0;",
         {"OfferUpdate", "RunCommand"},
         [](RecordingHost& h) {
             // Both flags are set together: RunCommand then stands where the first row has
             // BuddyStart and SetOnline, so neither of these may appear.
             h.updateAccepted = true;
             h.commandWaits = true;
         }},
        {"status 5 is disregarded",
         "r5;1.1.9;0;x",
         {},
         {},
         [](RecordingHost& h) { EXPECT_EQ(h.version[2], 9); }},
        {"status 4: login refused",
         "r4;1.1.2;0;",
         {"StopRegistration",
          "box You're password as entered is not the same as we have on record or that email "
          "address is already taken.\nWe are unable to register you at this time.\nPlease change "
          "your personal info (password) to reflect the correct password.\nPress Yes to see more "
          "information.",
          "ChangePersonalInfo"}},
        {"login refused, Yes opens the page",
         "r4;1.1.2;0;",
         {"StopRegistration",
          "box You're password as entered is not the same as we have on record "
          "or that email address is already taken.\nWe are unable to register "
          "you at this time.\nPlease change your personal info (password) to "
          "reflect the correct password.\nPress Yes to see more information.",
          "browser /hvn_troubleshooting.html", "ChangePersonalInfo"},
         [](RecordingHost& h) { h.boxes.QueueAnswer(IDYES); }},
        {"keep-alive",
         "s1.1.3;60000;1;Prompt",
         {"SetTimeout 60000", "SetUseCache 1", "OfferUpdate", "SetOnline 1"}},
        {"keep-alive with missing fields",
         "s",
         {"SetTimeout ", "SetUseCache ", "OfferUpdate", "SetOnline 1"}},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST(DirReplies, LookUpAnswers) {
    // Makes a before hook that puts a look-up for Bob on the given line. line is captured by value
    // because the hook runs after looking has returned.
    auto looking = [](int line) {
        return [line](RecordingHost& h) {
            // An answer is matched against this address, letter case included. The name serves the
            // texts: "ebob@x;3" carries none, so the Bob in its box comes from lineName.
            h.lineEmail[line] = "bob@x";
            h.lineName[line] = "Bob";
        };
    };
    const Case cases[] = {
        {"found on line 1",
         "gbob@x;Bob;127.0.0.3;7770;0;0",
         {"StopLookup 1", "play dial.wav", "status Connecting to Bob - bob@x at 127.0.0.3",
          "address 1 127.0.0.3", "Connect 1"},
         looking(1)},
        {"'t' is the same as 'g', line 2",
         "tbob@x;Bob;10.0.0.9;7770;0;0",
         {"StopLookup 2", "play dial.wav", "status Connecting to Bob - bob@x at 10.0.0.9",
          "address 2 10.0.0.9", "Connect 2"},
         looking(2)},
        {"found for nobody's look-up: ignored, no sound",
         "gcarl@x;Carl;1.2.3.4;7770;0;0",
         {},
         looking(1)},
        {"the letter case of the address matters", "gBOB@x;Bob;1.2.3.4;7770;0;0", {}, looking(1)},
        {"an empty address matches no idle line", "g;;1.2.3.4", {}},
        {"not a user: refer? No",
         "ebob@x;3",
         {"StopLookup 2", "HangUp 2",
          "box Bob - bob@x is not currently a user of Halvern.\nDo you wish to refer it to them?"},
         looking(2)},
        {"not a user: refer? Yes",
         "ebob@x;3",
         {"StopLookup 1", "HangUp 1",
          "box Bob - bob@x is not currently a user of Halvern.\nDo you wish to refer it to them?",
          "StartReferral Bob bob@x []"},
         [&](RecordingHost& h) {
             // This row needs the look-up and a queued answer, so it calls the hook itself and
             // then adds Yes; StartReferral follows from that answer.
             looking(1)(h);
             h.boxes.QueueAnswer(IDYES);
         }},
        {"not online",
         "ebob@x;1",
         {"StopLookup 1", "HangUp 1", "box Bob is not currently on the internet"},
         looking(1)},
        {"own address unknown: register afresh",
         "eme@x;1",
         {"status Registering with Server...", "SetOnline 0", "StartRegistration"}},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST(DirReplies, PresenceAndBookkeeping) {
    const Case cases[] = {
        {"online", "nbob@x;Bob;1.2.3.4;7770;1;0;77", {"BuddyUpdate bob@x 1"}},
        {"field 6 '2' is offline whatever field 5 says",
         "nbob@x;Bob;1.2.3.4;7770;1;2;78",
         {"BuddyUpdate bob@x x"}},
        {"few fields", "nbob@x", {"BuddyUpdate bob@x "}},
        {"u and m are the client's", "ume@x", {}},
        {"m", "m0", {}},
        {"unknown command", "Zwhatever;1;2", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST(DirReplies, ChangeResults) {
    const QString stored[] = {"0", "1", "2"};
    for (const QString& code : stored) {
        // The values after the code are those CDirServer adds to a bare "w0", in the order
        // address, name, password, listing, text. They differ from the identity RunCase sets, so
        // the checks below can tell a stored value from an old one.
        RunCase({"accepted",
                 (QStringLiteral("w%1;new@x;New;secret2;1;Hello").arg(code)).toUtf8(),
                 {"box Personal Information Succesfully Changed", "SaveSettings", "EnableMenus"},
                 {},
                 [](RecordingHost& h) {
                     EXPECT_EQ(h.settings.email, "new@x");
                     EXPECT_EQ(h.settings.name, "New");
                     EXPECT_EQ(h.settings.pw, "secret2");
                     EXPECT_TRUE(h.settings.listPublic);
                     EXPECT_EQ(h.settings.publicText, "Hello");
                 }});
    }
    // An empty box means that the code shows no message. The last row has an empty code, which
    // makes its datagram start with "w;new@x".
    const struct {
        const char* code;
        QString box;
    } refused[] = {
        {"3", "Personal Information Not Changed, Database error 3"},
        {"4",
         "Personal Information Not Changed.\nThe password you have entered does not match "
         "the one we have on file.\nNOTE: You cannot change your email and password at the "
         "same time"},
        {"6", "Personal Information Not Changed, Database error 6.  The database is unreachable"},
        {"7",
         "Personal Information Not Changed\nThe new email address you have chosen is already "
         "in use."},
        {"5", ""},
        {"8", ""},
        {"", ""},
    };
    for (const auto& r : refused) {
        QStringList calls;
        // Code 5 thus expects EnableMenus alone, code 3 a box and then EnableMenus. The menus must
        // come back after a refusal as they do after an acceptance.
        if (!r.box.isEmpty()) calls << "box " + r.box;
        calls << "EnableMenus";
        RunCase({r.code,
                 QByteArray("w") + r.code + ";new@x;New;secret2;0;",
                 calls,
                 {},
                 [](RecordingHost& h) {
                     // A refused datagram carries new@x and secret2 too, so these lines show that
                     // its values are not taken over.
                     EXPECT_EQ(h.settings.email, "me@x");
                     EXPECT_EQ(h.settings.pw, "old");
                 }});
    }
}

TEST(DirReplies, NoPasswordReachesTheLog) {
    QTemporaryDir dir;
    SetLogFile(dir.filePath("hvn.log"));
    RecordingHost h;
    h.debug.level = 2;
    h.settings.email = "me@x";
    // An accepted and a refused change take different paths; both passwords carry the mark Zq9, so
    // one search covers the two.
    DirReplies(h).OnDirReply("w0;new@x;New;Zq9-secret;0;");
    DirReplies(h).OnDirReply("w4;new@x;New;Zq9-other;0;");
    QFile f(dir.filePath("hvn.log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    // The log file is not part of the host, so without this call the path into dir would stay set
    // after this test.
    SetLogFile(QString());
    // Guards the next check: an empty log would hold no password either and would pass for
    // nothing.
    EXPECT_TRUE(log.contains("ONONLINE")) << log.constData();
    EXPECT_FALSE(log.contains("Zq9")) << log.constData();
}

TEST(DirReplies, VersionText) {
    EXPECT_EQ(DirReplies::ParseVersion("1.2.3"), (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(DirReplies::ParseVersion("7"), (std::array<std::uint8_t, 3>{7, 0, 0}));
    // A first part that is no number zeroes the whole result: 0, 0, 0 and not 0, 1, 1. Parts that
    // are merely absent count as 0, as in "7".
    EXPECT_EQ(DirReplies::ParseVersion("x.1.1"), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(DirReplies::ParseVersion(""), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace hvn
