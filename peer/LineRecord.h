#pragma once
// One telephone line: who the other party is, where they are, the state and the connection.
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

namespace hvn {

class CLineSocket;
class CallPrompt;

// Call states: the low byte of LineRecord::state. Comparisons are on the whole value, so a held
// line (bit 0x10 or 0x100) compares as greater than 5.
inline constexpr int kStateIdle = 0;
inline constexpr int kStateFinding = 1;
inline constexpr int kStateCalling = 3;
inline constexpr int kStateTalking = 5;
inline constexpr int kStateConfCalling = 6;
inline constexpr int kStateConference = 7;
inline constexpr int kHeldHere = 0x10;
inline constexpr int kHeldByPeer = 0x100;

struct LineRecord {
    QString name;                   // as dialled
    QString email;                  // as dialled
    QString callerName;             // from the caller ID
    QString callerEmail;            // from the caller ID
    QString address;                // host name or dotted address to connect to
    std::int32_t voicePort = 7770;  // the peer port until the port probe says otherwise
    std::int32_t state = kStateIdle;
    std::int32_t outgoing = 0;
    CLineSocket* connection = nullptr;  // owned; deleted by HangUp
    QString peerAddress;                // dotted IPv4 of the peer
    QString capability;
    std::array<std::uint8_t, 3> peerVersion{0, 0, 0};
    std::int32_t remoteLevel = 0;
    std::int32_t remoteMic = 0;
    std::int32_t remoteSpeaker = 0;
    std::int64_t lqmSendSec = 0;
    std::int32_t lqmSendMs = 0;
    std::int32_t roundTrip = -1;
    std::int32_t lqmCounter = 0;
    std::int32_t remoteReserved = -1;
    std::int16_t voiceSequence = 0;  // the last sequence this side sent on the line
    // The last sequence the peer sent. Apart from ours: a peer that talks while we do would
    // otherwise set our numbering to its own, and both sides' numbers would jump by two.
    std::int16_t receivedSequence = 0;
};

}  // namespace hvn
