// A control connection as a stream: every message of what arrives is handed on in order, a
// message cut by the end of a read waits for its rest, and what waits stays bounded.
#include "peer/PeerStream.h"
#include "tests/peer/RecordingSink.h"

#include <gtest/gtest.h>

#include <random>

namespace hvn {
namespace {

using test::RecordingSink;

const QByteArray kLqm = BuildLqmRequest(LqmRequest{40, 30000, 50000, 1});
const QByteArray kLqmReply = BuildLqmReply(LqmReply{40, 45, 76, 0});
const QString kLqmEvent = "9:40,30000,50000,1";

struct Read {
    QByteArray bytes;
    bool more = false;  // further bytes had arrived when this read was taken
};

struct StreamCase {
    const char* what;
    std::vector<Read> reads;
    QStringList events;
    qsizetype pendingAfter = 0;
    int hangUpAt = -1;
};

void RunStreamCases(const std::vector<StreamCase>& cases) {
    for (const auto& c : cases) {
        PeerStream stream;
        RecordingSink sink;
        sink.hangUpAt = c.hangUpAt;
        for (const Read& r : c.reads) stream.Feed(r.bytes, sink, r.more);
        EXPECT_EQ(sink.events, c.events) << c.what;
        EXPECT_EQ(stream.Pending(), c.pendingAfter) << c.what;
    }
}

TEST(PeerStream, SeveralMessagesInOneRead) {
    RunStreamCases({
        {"hold and un-hold", {{BuildHoldToggle() + BuildHoldToggle()}}, {"3", "3"}},
        {"three holds", {{BuildHoldToggle().repeated(3)}}, {"3", "3", "3"}},
        {"hold, chat, request",
         {{BuildHoldToggle() + BuildChat("hi") + kLqm}},
         {"3", "7:hi", kLqmEvent}},
        {"answer, then the first chat and a reply",
         {{BuildAnswer("Bob") + BuildChat("x") + kLqmReply}},
         {"2:Bob|v1.1.2|", "7:x", "10:40,45,76,0"}},
        {"conference request, caps request and start",
         {{BuildConferenceRequest("c@x", "Cy", "127.0.0.3") + BuildConferenceCapsRequest() +
           BuildConferenceStart()}},
         {"17:c@x|Cy|127.0.0.3", "15", "22"}},
        {"two chat lines",
         {{BuildChat("a\r\n") + BuildChat("b\r\n")}},
         {"7:a(0D)(0A)", "7:b(0D)(0A)"}},
    });
}

TEST(PeerStream, AMessageSplitOverReadsWaitsForItsRest) {
    RunStreamCases({
        {"request cut after 7 bytes, then a hold",
         {{kLqm.left(7)}, {kLqm.mid(7) + BuildHoldToggle()}},
         {kLqmEvent, "3"}},
        {"request cut after its type byte", {{kLqm.left(1)}}, {}, 1},
        {"remote audio in three pieces",
         {{BuildRemoteAudio('G', true).left(2)},
          {BuildRemoteAudio('G', true).mid(2, 5)},
          {BuildRemoteAudio('G', true).mid(7)}},
         {"11:71,up"}},
        {"caller id cut while more had arrived",
         {{"\x01"
           "Ann;a@",
           true},
          {"x;1.1.2;"}},
         {"1:Ann|a@x|v1.1.2|"}},
        {"chat cut between CR and LF",
         {{"\x07"
           "a\r",
           true},
          {"\n\x03"}},
         {"7:a(0D)(0A)", "3"}},
        {"chat, then a request cut in its zeros",
         {{BuildChat("hi") + kLqm.left(2), true}, {kLqm.mid(2)}},
         {"7:hi", kLqmEvent}},
        {"a text at the end of what arrived is handed on at once",
         {{BuildCallerId("Ann", "a@x")}},
         {"1:Ann|a@x|v1.1.2|"}},
        {"a hold at the end of a read with more behind waits for the next byte",
         {{BuildHoldToggle(), true}},
         {},
         1},
    });
}

TEST(PeerStream, JunkAndHangUp) {
    RunStreamCases({
        {"an unknown type drops the rest of its read; the next read starts afresh",
         {{QByteArray("\x05\x03\x03")}, {BuildHoldToggle()}},
         {"3"}},
        {"junk after a hold is the hold's text, as always",
         {{QByteArray("\x03\x05\x05\x03")}},
         {"3", "3"}},
        {"a cut request takes what follows as its own bytes: a peer that cuts its message "
         "has broken the stream",
         {{kLqm.left(4)}, {BuildHoldToggle()}},
         {},
         5},
        {"a handler that hangs up: nothing more, nothing waits",
         {{BuildHoldToggle() + BuildHoldToggle() + kLqm.left(3)}},
         {"3"},
         0,
         0},
    });
}

TEST(PeerStream, WhatWaitsIsBounded) {
    // A chat that never ends, read after read with more behind each: handed on in pieces of
    // at most one read, never more than a message waits.
    PeerStream stream;
    RecordingSink sink;
    stream.Feed(QByteArray("\x07") + QByteArray(kReadMax - 1, 'a'), sink, true);
    for (int i = 0; i < 20; ++i) {
        stream.Feed(QByteArray(kReadMax, 'a'), sink, true);
        EXPECT_LT(stream.Pending(), kReadMax);
    }
    ASSERT_FALSE(sink.events.isEmpty());
    for (const QString& e : sink.events) EXPECT_LE(e.size(), 2 + kReadMax - 1);

    // Garbage, read after read: at most one message ever waits.
    for (unsigned seed = 1; seed <= 100; ++seed) {
        std::mt19937 rng(seed);
        PeerStream s;
        RecordingSink junk;
        const int known[] = {3, 7, 9, 10, 11, 0, 13};
        for (int n = 0; n < 8; ++n) {
            QByteArray read(static_cast<int>(rng() % kReadMax) + 1, '\0');
            for (auto& c : read)
                c = static_cast<char>(rng() % 4 == 0 ? known[rng() % 7] : rng() & 0xFF);
            s.Feed(read, junk, rng() % 2 == 0);
            EXPECT_LT(s.Pending(), kReadMax) << seed;
        }
    }
}

// Messages as peers send them, one send call each, arriving cut at any points: the line is
// handed exactly what it would have been handed one message per read.
TEST(PeerStream, AnySplitOfASentSequenceGivesTheSameMessages) {
    const std::vector<QByteArray> sent = {
        BuildCallerId("Ann", "ann@x.org", kProgramVersion, {QStringLiteral("hvs1")}),
        BuildAnswer("Bob"),
        BuildHoldToggle(),
        BuildHoldToggle(),
        BuildChat("hello"),
        BuildChat("\r\n"),
        BuildChat("\x08"),
        BuildChat("a\tb"),
        kLqm,
        kLqmReply,
        BuildRemoteAudio('L', false),
        BuildBusy("Cy", "cy@x.org"),
        BuildConferenceCapsRequest(),
        BuildConferenceCapsAck(2, 2, 0),
        BuildConferenceRequest("d@x", "Dee", "127.0.0.9"),
        BuildConferenceJoined(),
        BuildConferenceCallerId("Dee", "d@x"),
        BuildConferenceAck(),
        BuildConferenceStart(),
    };
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        QByteArray wire;
        RecordingSink expected;
        for (int i = 0; i < 12; ++i) {
            const QByteArray& m = sent[rng() % sent.size()];
            wire += m;
            WalkPeerRead(m, expected);
        }
        PeerStream stream;
        RecordingSink got;
        for (qsizetype at = 0; at < wire.size();) {
            const qsizetype n = std::min<qsizetype>(wire.size() - at, 1 + rng() % 60);
            stream.Feed(QByteArrayView(wire).sliced(at, n), got, at + n < wire.size());
            at += n;
        }
        ASSERT_EQ(got.events, expected.events) << seed;
        EXPECT_EQ(stream.Pending(), 0) << seed;
    }
}

// A handler that runs the event loop may bring the next read of the same connection: it is
// taken after the messages already there, in order. A handler that resets the stream (the line
// hung up and a new call came) ends the old bytes.
TEST(PeerStream, FedOrResetFromInsideAHandler) {
    struct Sink : RecordingSink {
        PeerStream* stream = nullptr;
        QByteArray feed;
        bool reset = false;
        bool OnHoldToggle() override {
            const bool up = RecordingSink::OnHoldToggle();
            if (reset) {
                stream->Reset();  // the line hung up
                return false;
            }
            if (!feed.isEmpty()) stream->Feed(std::exchange(feed, QByteArray()), *this, false);
            return up;
        }
    };
    {
        PeerStream stream;
        Sink sink;
        sink.stream = &stream;
        sink.feed = BuildChat("later");
        stream.Feed(BuildHoldToggle() + BuildChat("first"), sink, false);
        EXPECT_EQ(sink.events, QStringList({"3", "7:first", "7:later"}));
    }
    {
        PeerStream stream;
        Sink sink;
        sink.stream = &stream;
        sink.reset = true;
        stream.Feed(BuildHoldToggle() + BuildChat("old") + kLqm.left(5), sink, false);
        EXPECT_EQ(sink.events, QStringList({"3"}));
        EXPECT_EQ(stream.Pending(), 0);
        sink.reset = false;
        stream.Feed(BuildChat("new"), sink, false);
        EXPECT_EQ(sink.events, QStringList({"3", "7:new"}));
    }
}

}  // namespace
}  // namespace hvn
