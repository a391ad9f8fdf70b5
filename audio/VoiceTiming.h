#pragma once
// The moments a talk spurt passes on the wideband path, for the debug log ("VOICETIME"): the
// system's monotonic clock in milliseconds, the same in every process of the machine, so that a
// listener's figures can be split into capture, network, jitter pause and playing (the desktop
// voice test and its benchmark read them from both telephones' logs).
#include <chrono>
#include <cstdint>

namespace hvn {

inline int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace hvn
