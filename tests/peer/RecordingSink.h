/*
 * Each handler writes its message as the decimal message number, followed by a colon and the
 * fields if it has any, and gives the text to Add. What Add returns goes back to the walk as the
 * handler's own answer: false at the chosen message, true at the others. Tests compare events as a
 * whole list, so order, count and content are checked at once, and the PrintTo overloads make a
 * mismatch readable.
 */
#pragma once
// A line that writes down every message the walk hands it, one short text per message, and
// hangs up at a chosen message.
#include "peer/PeerReader.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

// Readable gtest output for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// Both overloads stay outside hvn::test because gtest finds PrintTo through the namespace of the
// printed type, which for the Qt types is the global one.
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const QString& s : l) *os << " \"" << s.toStdString() << '"';
    *os << " }";
}

namespace hvn::test {

class RecordingSink : public IPeerMessageSink {
  public:
    QStringList events;
    int hangUpAt = -1;  // index of the message whose handler hangs the line up
    std::function<void(const LqmRequest&)> onLqmRequest;

    // "v-" keeps a message without a version apart from one that sent 0.0.0.
    static QString Version(bool has, PeerVersion v) {
        return has ? QString("v%1.%2.%3").arg(v.major).arg(v.minor).arg(v.build) : "v-";
    }
    static QString Caller(const CallerIdMessage& m) {
        return m.name + "|" + m.email + "|" + Version(m.hasVersion, m.version) + "|" + m.capability;
    }

    bool OnCallerId(const CallerIdMessage& m) override { return Add("1:" + Caller(m)); }
    bool OnAnswer(const AnswerMessage& m) override {
        return Add("2:" + m.name + "|" + Version(m.hasVersion, m.version) + "|" + m.capability);
    }
    bool OnHoldToggle() override { return Add("3"); }
    bool OnBusy(const QString& name) override { return Add("4:" + name); }
    // DumpRead makes control bytes visible: "hi\r\n" is recorded as "7:hi(0D)(0A)".
    bool OnChat(const QByteArray& text) override { return Add("7:" + DumpRead(text)); }
    bool OnNoAnswer() override { return Add("8"); }
    bool OnLqmRequest(const LqmRequest& r) override {
        // The hook runs before the request is recorded, so events does not hold it yet.
        if (onLqmRequest) onLqmRequest(r);
        return Add(QString("9:%1,%2,%3,%4")
                       .arg(r.threshold)
                       .arg(r.micGain)
                       .arg(r.speakerVolume)
                       .arg(r.fullDuplex));
    }
    bool OnLqmReply(const LqmReply& r) override {
        return Add(QString("10:%1,%2,%3,%4")
                       .arg(r.threshold)
                       .arg(r.micPercent)
                       .arg(r.speakerPercent)
                       .arg(r.reserved));
    }
    bool OnRemoteAudio(std::int32_t letter, bool up) override {
        return Add(QString("11:%1,%2").arg(letter).arg(up ? "up" : "down"));
    }
    bool OnConferenceCapsRequest() override { return Add("15"); }
    bool OnConferenceCapsAck(const QString& c) override { return Add("16:" + c); }
    bool OnConferenceRequest(const ConferenceRequestMessage& m) override {
        return Add("17:" + m.email + "|" + m.name + "|" + m.address);
    }
    bool OnConferenceJoined() override { return Add("18"); }
    bool OnConferenceCallerId(const CallerIdMessage& m) override { return Add("20:" + Caller(m)); }
    bool OnConferenceAck() override { return Add("21"); }
    bool OnConferenceStart() override { return Add("22"); }

  private:
    bool Add(const QString& e) {
        events << e;
        // The message is recorded even when it is refused. Indexes count from 0, so hangUpAt 0
        // refuses the first message and -1 matches none.
        return events.size() - 1 != hangUpAt;
    }
};

}  // namespace hvn::test
