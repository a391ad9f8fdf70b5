#pragma once
// The bytes of one control connection as a stream of messages: every complete message of what
// arrived is handed to the line in order, and a message that the end of a read cuts waits for
// the rest (see the walk's rules in PeerReader.h).
//
// Bounds: what waits is less than one message (kReadMax bytes); with one read it makes at most
// kWalkMax bytes to walk. Bytes that do not begin a known message are dropped with the rest of
// what is walked, as a read was before; the next read starts afresh.
//
// A handler may feed the same stream again (a dialog that runs the event loop while the walk is
// under way): those bytes are queued behind, within kQueueMax, and the walk under way takes
// them in order. A handler may Reset it (the line hung up): nothing more of the old bytes is
// handed on.
#include "peer/PeerReader.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace hvn {

class PeerStream {
  public:
    // Bytes queued while a walk is under way, at most (more are dropped).
    static constexpr int kQueueMax = 4 * kReadMax;

    // One read (at most kReadMax bytes are taken). moreFollows: bytes beyond this read have
    // arrived already, so a text that reaches the end of the read may go on in the next one.
    // Without it, a text that reaches the end of the read ends there, as the peer sent it in
    // one send call. The result adds up the walks of this call (stoppedAt is not used).
    WalkResult Feed(QByteArrayView read, IPeerMessageSink& sink, bool moreFollows);
    // Forgets what waits (a new connection, a hang-up).
    void Reset();
    // Bytes waiting for the rest of their message.
    qsizetype Pending() const { return pending_.size(); }

  private:
    QByteArray pending_;  // the start of a cut message, then bytes queued during a walk
    bool walking_ = false;
    bool moreFollows_ = false;
    std::uint64_t epoch_ = 0;  // counts Reset calls
};

}  // namespace hvn
