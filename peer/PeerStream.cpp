#include "peer/PeerStream.h"

#include <algorithm>
#include <utility>

namespace hvn {

WalkResult PeerStream::Feed(QByteArrayView read, IPeerMessageSink& sink, bool moreFollows) {
    read = read.first(std::min<qsizetype>(read.size(), kReadMax));
    WalkResult total;
    if (walking_) {
        // Fed from inside a handler: queued behind what the walk under way still has.
        if (pending_.size() + read.size() <= kQueueMax) pending_.append(read.data(), read.size());
        moreFollows_ = moreFollows;
        return total;
    }
    pending_.append(read.data(), read.size());
    moreFollows_ = moreFollows;
    walking_ = true;
    const std::uint64_t epoch = epoch_;
    while (!pending_.isEmpty()) {
        // What waited and what came after it, at most kWalkMax bytes at a time.
        const qsizetype take = std::min<qsizetype>(pending_.size(), kWalkMax);
        QByteArray bytes = pending_.first(take);
        pending_.remove(0, take);
        const bool more = moreFollows_ || !pending_.isEmpty();
        const WalkResult r =
            WalkPeerBytes(bytes, sink, more ? WalkEnd::MoreArrived : WalkEnd::CutWaits);
        if (epoch_ != epoch) return total;  // Reset by a handler: the old bytes are done with
        total.messages += r.messages;
        if (!r.lineUp) {
            total.lineUp = false;
            pending_.clear();
            break;
        }
        if (r.unknownType) {
            // The rest of these bytes is dropped; what was queued after them starts afresh.
            total.unknownType = true;
            continue;
        }
        if (!r.incomplete) continue;
        const QByteArrayView cut = QByteArrayView(bytes).sliced(r.stoppedAt);
        if (pending_.isEmpty()) {
            pending_ = cut.toByteArray();
            total.incomplete = true;
            break;
        }
        pending_.prepend(cut.data(), cut.size());
    }
    walking_ = false;
    return total;
}

void PeerStream::Reset() {
    pending_.clear();
    walking_ = false;
    moreFollows_ = false;
    ++epoch_;
}

}  // namespace hvn
