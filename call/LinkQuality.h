#pragma once
// The link-quality monitor: while line 1 has a call, the 2 s call tick sends a request (type 9)
// and counts it; any reply (type 10) resets the count and gives the round-trip time from the
// first unanswered request. When the tick finds 30 unanswered requests the peer is taken as
// gone: the line is hung up first, then "The call has abnormally terminated (No response from
// LQM)" is shown. Every side answers requests, whether or not it sends any.
#include <cstdint>
#include <functional>

namespace hvn {

class CallControl;
class CPhoneDlg;

class LinkQuality {
  public:
    static constexpr int kSend = 1;
    static constexpr int kReceive = 2;
    static constexpr int kFailAt = 30;

    // Wall-clock time in milliseconds since the epoch (tests move it by hand).
    using Clock = std::function<std::int64_t()>;

    explicit LinkQuality(CallControl& calls);
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    // step kSend: the call tick's request; kReceive: a reply was stored in the line record.
    void DoLQM(int line, int step);
    // A request arrived on the line: reply with this side's levels (type 10). A reply that
    // cannot be sent ends the line.
    void AnswerRequest(int line);

  private:
    void Send(int line);
    void Receive(int line);
    CallControl& calls_;
    CPhoneDlg& dlg_;
    Clock clock_;
};

}  // namespace hvn
