/*
 * Decides, address by address, whether a reply or a notice may be sent, using byte credits and
 * token buckets. Heard earns credit, MayReply and MayNotify spend it, and Proven opens the buckets
 * that reach beyond it. All of them go through Find, so they share one bounded table whose entries
 * Sweep ages out. An address refused a place falls back to a single placeless slot. Callers pass
 * the clock in as now, in milliseconds.
 */
#include "server/SendGuard.h"

#include <algorithm>

namespace hvn::server {

// The pointer leads into table_ and holds only until the next insert or erase, so callers finish
// with it before calling Find again.
SendGuard::State* SendGuard::Find(std::uint32_t address, qint64 now, bool create) {
    auto it = table_.find(address);
    if (it != table_.end()) return &*it;
    if (!create) return nullptr;
    // The sweep walks the whole table, so it runs at most once a second; in between, a full table
    // simply turns new addresses away.
    if (table_.size() >= config_.maxAddresses && now - lastCrowdSweepMs_ >= 1000) {
        // Crowded: whoever was not heard of for a minute makes room.
        lastCrowdSweepMs_ = now;
        for (auto i = table_.begin(); i != table_.end();)
            i = now - i->lastMs > 60000 && i->provenUntil <= now ? table_.erase(i) : std::next(i);
    }
    if (table_.size() >= config_.maxAddresses) return nullptr;
    State s;
    s.credit = config_.replyBurstBytes;
    s.lastMs = now;
    s.bucketMs = now;
    return &*table_.insert(address, s);
}

void SendGuard::Fill(State& s, qint64 now) const {
    // At 8192 bytes per second, 500 ms add 4096 bytes, up to a cap of 32768; a clock that stepped
    // back adds nothing.
    const double seconds = std::max<qint64>(0, now - s.bucketMs) / 1000.0;
    s.bucketMs = now;
    s.bytesBucket = std::min<double>(config_.provenBytesPerSecond * 4.0,
                                     s.bytesBucket + seconds * config_.provenBytesPerSecond);
    s.noticeBucket = std::min<double>(config_.provenNoticeBurst,
                                      s.noticeBucket + seconds * config_.provenNoticesPerSecond);
}

void SendGuard::Heard(std::uint32_t address, int bytes, qint64 now) {
    State* s = Find(address, now, true);
    if (!s) {
        placelessAddress_ = address;
        // Overwritten rather than added up: a 100-byte datagram at ratio 4 allows 400 bytes until
        // the next placeless one replaces it.
        placelessCredit_ = static_cast<qint64>(bytes) * config_.replyRatio;
        return;
    }
    s->lastMs = now;
    s->credit = std::min<qint64>(config_.creditCapBytes,
                                 s->credit + static_cast<qint64>(bytes) * config_.replyRatio);
}

void SendGuard::Proven(std::uint32_t address, qint64 now) {
    State* s = Find(address, now, true);
    if (!s) return;
    // A repeated acknowledgement only extends the time; refilling here each time would defeat the
    // pacing.
    if (s->provenUntil <= now) {
        // Proven afresh: the buckets start full.
        s->bucketMs = now;
        s->bytesBucket = config_.provenBytesPerSecond * 4.0;
        s->noticeBucket = config_.provenNoticeBurst;
    }
    s->provenUntil = now + config_.provenForMs;
    s->unsolicited = 0;
    s->lastMs = now;
}

bool SendGuard::IsProven(std::uint32_t address, qint64 now) const {
    const auto it = table_.constFind(address);
    return it != table_.cend() && it->provenUntil > now;
}

bool SendGuard::MayReply(std::uint32_t address, int bytes, qint64 now) {
    State* s = Find(address, now, false);
    if (s) {
        s->lastMs = now;
        if (s->credit >= bytes) {
            s->credit -= bytes;
            return true;
        }
        if (s->provenUntil > now) {
            Fill(*s, now);
            // With 300 bytes of credit, a 1000-byte reply takes 700 from the bucket and leaves the
            // credit at 0.
            const qint64 short_ = bytes - std::max<qint64>(0, s->credit);
            if (s->bytesBucket >= short_) {
                s->bytesBucket -= short_;
                s->credit = 0;
                return true;
            }
        }
    } else if (address == placelessAddress_ && placelessCredit_ >= bytes) {
        placelessCredit_ -= bytes;
        return true;
    }
    ++repliesDropped_;
    return false;
}

bool SendGuard::MayNotify(std::uint32_t address, int bytes, qint64 now) {
    State* s = Find(address, now, false);
    if (!s) {
        ++noticesHeld_;
        return false;
    }
    if (s->provenUntil > now) {
        Fill(*s, now);
        if (s->noticeBucket < 1) {
            ++noticesHeld_;
            return false;
        }
        s->noticeBucket -= 1;
        s->lastMs = now;
        return true;
    }
    // Unproven: a first burst, which also draws on the reply credit.
    if (s->unsolicited >= config_.firstBurst || s->credit < bytes) {
        ++noticesHeld_;
        return false;
    }
    ++s->unsolicited;
    s->credit -= bytes;
    s->lastMs = now;
    return true;
}

void SendGuard::Sweep(qint64 now) {
    for (auto it = table_.begin(); it != table_.end();) {
        // A proven address stays however idle it is, since erasing it would lose the proof.
        if (now - it->lastMs > config_.idleMs && it->provenUntil <= now)
            it = table_.erase(it);
        else
            ++it;
    }
}

}  // namespace hvn::server
