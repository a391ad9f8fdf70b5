#pragma once
// What call control asks of the end-to-end encryption of its lines (call/PrivacyHookup.h), so
// that the line model stays as it is: the capability in the caller ID, the bytes of each line's
// control connection in both directions, and the end of a line. Without one installed, every
// call is in the clear as between older telephones.
#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace hvn {

class ICallPrivacy {
  public:
    virtual ~ICallPrivacy() = default;
    // Adds what the caller offers to its caller ID (one more feature field after the empty
    // capability field that older telephones read).
    virtual void AddCallerFeature(QByteArray& callerId) = 0;
    // The caller ID of the line went out: the caller's side of the handshake starts.
    virtual void OnCallerIdSent(int line) = 0;
    // One read of the line's connection: the privacy hands the plain bytes to `walk` (the
    // line's message walk), or holds them back during the handshake. `whole`: the bytes are one
    // opened record (a complete message as sent); otherwise they are the stream's bytes in the
    // clear, where a message may be cut by the end of a read.
    virtual void Inbound(int line, QByteArrayView read,
                         const std::function<void(QByteArrayView, bool whole)>& walk) = 0;
    // A message about to be sent on the line, sealed in place; false: it may not be sent now.
    virtual bool Outbound(int line, QByteArray& message) = 0;
    // The line was hung up.
    virtual void OnLineEnded(int line) = 0;
};

}  // namespace hvn
