#pragma once
// What hvnd may send to one IPv4 address. Any datagram may carry a forged source, so nothing we
// send to an address may be a large multiple of what came from it, unless the address has shown
// that it reads what we send: it acknowledged a presence notice by its token, a random 64-bit
// number that only a reader of the notice knows.
//
// - Replies (answers to a request) draw on a credit of bytes: `replyRatio` bytes for every byte
//   received from the address, `replyBurstBytes` to start with, at most `creditCapBytes`. A
//   proven address draws beyond its credit on a bucket of `provenBytesPerSecond` (a telephone
//   behind a shared address, an upgrade prompt of 1000 bytes in every keep-alive answer).
// - Unsolicited datagrams (presence notices, their resends) to an address that acknowledged
//   nothing: the first `firstBurst` only, then none until it proves itself. To a proven address
//   they are paced by a bucket of `provenNoticesPerSecond`.
// The table of addresses is bounded: addresses idle for `idleMs` are forgotten; when it is full
// (a flood of forged sources), addresses idle for a minute make room, and an address that still
// finds no place may have only the request at hand answered, within `replyRatio` of its size.
#include <QHash>
#include <QtGlobal>

#include <cstdint>

namespace hvn::server {

struct SendGuardConfig {
    int replyRatio = 4;
    int replyBurstBytes = 4096;
    int creditCapBytes = 65536;
    int firstBurst = 8;
    int provenBytesPerSecond = 8192;
    int provenNoticesPerSecond = 50;
    int provenNoticeBurst = 400;
    qint64 provenForMs = 30LL * 60 * 1000;
    qint64 idleMs = 10LL * 60 * 1000;
    int maxAddresses = 262144;
};

class SendGuard {
  public:
    explicit SendGuard(SendGuardConfig config = {}) : config_(config) {}

    // A datagram of `bytes` arrived from `address`.
    void Heard(std::uint32_t address, int bytes, qint64 now);
    // `address` acknowledged a notice by its token.
    void Proven(std::uint32_t address, qint64 now);
    bool IsProven(std::uint32_t address, qint64 now) const;
    // True when a reply of `bytes` may go to `address` (and it is counted).
    bool MayReply(std::uint32_t address, int bytes, qint64 now);
    // True when an unsolicited datagram of `bytes` may go to `address` now (and it is counted);
    // false: keep it and try later.
    bool MayNotify(std::uint32_t address, int bytes, qint64 now);
    // Forgets idle addresses; call it now and then.
    void Sweep(qint64 now);

    int Addresses() const { return static_cast<int>(table_.size()); }
    quint64 RepliesDropped() const { return repliesDropped_; }
    quint64 NoticesHeld() const { return noticesHeld_; }
    const SendGuardConfig& Config() const { return config_; }

  private:
    struct State {
        qint64 credit = 0;        // bytes of replies allowed
        qint64 lastMs = 0;        // last heard of or sent to
        qint64 provenUntil = 0;   // proven while now < provenUntil
        double bytesBucket = 0;   // proven: bytes beyond the credit
        double noticeBucket = 0;  // proven: notices
        qint64 bucketMs = 0;      // when the buckets were last filled
        int unsolicited = 0;      // unsolicited datagrams sent while unproven
    };
    State* Find(std::uint32_t address, qint64 now, bool create);
    void Fill(State& s, qint64 now) const;

    SendGuardConfig config_;
    QHash<std::uint32_t, State> table_;
    qint64 lastCrowdSweepMs_ = 0;
    // The datagram just heard from an address without a place in the table.
    std::uint32_t placelessAddress_ = 0;
    qint64 placelessCredit_ = 0;
    quint64 repliesDropped_ = 0;
    quint64 noticesHeld_ = 0;
};

}  // namespace hvn::server
