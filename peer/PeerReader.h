#pragma once
// The receiving side of a line's control connection: the walk over the bytes of one read that
// hands every message to the line through IPeerMessageSink (the heart of ProcessPendingData).
//
// There is no reassembly. A peer sends every message with one send call on a no-delay
// connection, so one read holds one message that begins with its type byte. The walk:
//   - types 9 and 10 take 20 bytes (a read ending inside one is completed with zeros);
//   - type 7 (chat) takes the text up to and including the first CR LF, or to the end of the
//     read, and the walk goes on after it;
//   - types 1, 2, 3, 4, 8, 11, 15, 16, 17, 18, 20, 21, 22 take the rest of the read;
//   - any other type byte stops the walk and the rest of the read is dropped;
//   - a handler that returns false (the line was hung up) ends the walk.
// The message texts end at the end of the read or at their first zero byte; the chat text is
// handed on as the raw bytes the rule above gives (the chat window cleans it).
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
};

// Walks one read. Only the first kReadMax bytes are looked at; they are copied into a
// zero-filled buffer of kReadBufferSize bytes first.
WalkResult WalkPeerRead(QByteArrayView read, IPeerMessageSink& sink);

// The parsers the walk uses, for a message text (payload after the type byte).
CallerIdMessage ParseCallerId(QByteArrayView text);
AnswerMessage ParseAnswer(QByteArrayView text);
ConferenceRequestMessage ParseConferenceRequest(QByteArrayView text);

}  // namespace hvn
