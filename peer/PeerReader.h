#pragma once
// The receiving side of a line's control connection: the walk over the bytes of one read that
// hands every message to the line through IPeerMessageSink (the heart of ProcessPendingData).
//
// Messages carry no length and no terminator, and a peer sends each with one send call; yet
// several can arrive in one read (two sent back to back), and one can be split over two reads.
// The walk finds where each ends:
//   - types 9 and 10 take 20 bytes, type 11 takes 12;
//   - type 7 (chat) takes the text up to and including the first CR LF, or up to the next
//     message;
//   - types 1, 2, 3, 4, 8, 15, 16, 17, 18, 20, 21, 22 take their text up to its first zero byte
//     or the next message;
//   - "the next message" is a byte of the types above (a backspace, 8, inside a chat is chat
//     text), types 9, 10 and 11 only with the three zero bytes that follow their type (no text
//     holds a zero byte; a chat may hold a tab or a lone LF);
//   - a text reaching the end of the bytes ends there, unless more bytes may follow (then it
//     waits); no message is longer than kReadMax bytes (one is cut there);
//   - any other type byte (a zero byte too) stops the walk and the rest is dropped;
//   - a handler that returns false (the line was hung up) ends the walk.
// WalkPeerRead takes one read as complete (a binary message cut by its end reads zeros);
// PeerStream (peer/PeerStream.h) keeps what is not complete for the next read.
// The chat text is handed on as the raw bytes the rule above gives (the chat window cleans it).
#include "peer/PeerMessage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace hvn {

// Caller ID (type 1) and conference caller ID (type 20): fields 1 to 4.
struct CallerIdMessage {
    QString name;             // field 1, at most kPeerNameMax bytes
    QString email;            // field 2, at most kPeerEmailMax bytes
    bool hasVersion = false;  // field 3 present and not empty
    PeerVersion version;      // field 3, when hasVersion
    QString capability;       // field 4, at most kPeerCapabilityMax bytes (empty from this program)
    QStringList features;     // fields 5 on, non-empty ones (telephones of this version)
};

// Answer (type 2): field 2 version, field 3 capability text.
struct AnswerMessage {
    QString name;  // field 1, not used by the line but handy for logs
    bool hasVersion = false;
    PeerVersion version;
    QString capability;
    QStringList features;  // fields 4 on, non-empty ones (telephones of this version)
};

// Conference request (type 17): the party the receiver is to call on its other line.
struct ConferenceRequestMessage {
    QString email;    // field 1
    QString name;     // field 2
    QString address;  // field 3, also the peer address of the other line
};

// One virtual per message. Each returns whether the line is still up: false means the handler
// hung the line up (its connection may already be deleted) and nothing more of the read is
// looked at. Implemented by the line model; tests and the busy connection use
// PeerMessageSinkBase.
class IPeerMessageSink {
  public:
    virtual ~IPeerMessageSink() = default;
    virtual bool OnCallerId(const CallerIdMessage& m) = 0;            // 1
    virtual bool OnAnswer(const AnswerMessage& m) = 0;                // 2
    virtual bool OnHoldToggle() = 0;                                  // 3
    virtual bool OnBusy(const QString& name) = 0;                     // 4, field 1 (not shown)
    virtual bool OnChat(const QByteArray& text) = 0;                  // 7, raw chat bytes
    virtual bool OnNoAnswer() = 0;                                    // 8
    virtual bool OnLqmRequest(const LqmRequest& r) = 0;               // 9
    virtual bool OnLqmReply(const LqmReply& r) = 0;                   // 10
    virtual bool OnRemoteAudio(std::int32_t letter, bool up) = 0;     // 11
    virtual bool OnConferenceCapsRequest() = 0;                       // 15
    virtual bool OnConferenceCapsAck(const QString& capability) = 0;  // 16, the whole text
    virtual bool OnConferenceRequest(const ConferenceRequestMessage& m) = 0;  // 17
    virtual bool OnConferenceJoined() = 0;                                    // 18
    virtual bool OnConferenceCallerId(const CallerIdMessage& m) = 0;          // 20
    virtual bool OnConferenceAck() = 0;                                       // 21
    virtual bool OnConferenceStart() = 0;                                     // 22
};

// Ignores every message and keeps the line up; override what you need (the busy connection
// only looks at the caller ID).
class PeerMessageSinkBase : public IPeerMessageSink {
  public:
    bool OnCallerId(const CallerIdMessage&) override { return true; }
    bool OnAnswer(const AnswerMessage&) override { return true; }
    bool OnHoldToggle() override { return true; }
    bool OnBusy(const QString&) override { return true; }
    bool OnChat(const QByteArray&) override { return true; }
    bool OnNoAnswer() override { return true; }
    bool OnLqmRequest(const LqmRequest&) override { return true; }
    bool OnLqmReply(const LqmReply&) override { return true; }
    bool OnRemoteAudio(std::int32_t, bool) override { return true; }
    bool OnConferenceCapsRequest() override { return true; }
    bool OnConferenceCapsAck(const QString&) override { return true; }
    bool OnConferenceRequest(const ConferenceRequestMessage&) override { return true; }
    bool OnConferenceJoined() override { return true; }
    bool OnConferenceCallerId(const CallerIdMessage&) override { return true; }
    bool OnConferenceAck() override { return true; }
    bool OnConferenceStart() override { return true; }
};

struct WalkResult {
    int messages = 0;          // messages handed to the sink
    bool lineUp = true;        // false when a handler hung the line up
    bool unknownType = false;  // a type byte outside the table stopped the walk
    int stoppedAt = 0;         // cursor where the walk ended (>= the read's size when done)
    bool incomplete = false;   // the message at stoppedAt needs more bytes
};

// The most bytes one walk looks at: what a stream keeps back and one more read.
inline constexpr int kWalkMax = 2 * kReadMax;

// Walks one read as complete. Only the first kReadMax bytes are looked at.
WalkResult WalkPeerRead(QByteArrayView read, IPeerMessageSink& sink);
// What the end of the bytes given to a walk is.
enum class WalkEnd {
    Final,        // the end of a complete read: a cut binary message reads zeros for the rest
    CutWaits,     // the end of what arrived: a cut binary message waits, a text ends there
    MoreArrived,  // more has arrived behind: any message the end cuts waits
};
// Walks at most kWalkMax bytes. A message that waits is not handed on: the result says
// incomplete and stoppedAt is where it starts.
WalkResult WalkPeerBytes(QByteArrayView bytes, IPeerMessageSink& sink, WalkEnd how);

// The parsers the walk uses, for a message text (payload after the type byte).
CallerIdMessage ParseCallerId(QByteArrayView text);
AnswerMessage ParseAnswer(QByteArrayView text);
ConferenceRequestMessage ParseConferenceRequest(QByteArrayView text);

}  // namespace hvn
