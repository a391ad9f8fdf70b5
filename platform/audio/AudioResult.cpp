/*
 * Maps a wave-device result code to the spelling of its enumerator, so that a log can show a name
 * and not just a number.
 */
#include "platform/audio/AudioResult.h"

namespace hvn {

// The strings are literals: they last as long as the program and the caller must not free them.
const char* AudioResultName(int result) {
    switch (result) {
        case kAudioOk:
            return "kAudioOk";
        case kAudioError:
            return "kAudioError";
        case kAudioNoDevice:
            return "kAudioNoDevice";
        case kAudioBadQuality:
            return "kAudioBadQuality";
        case kAudioAllocated:
            return "kAudioAllocated";
        case kAudioBadDeviceId:
            return "kAudioBadDeviceId";
        case kAudioNoDriver:
            return "kAudioNoDriver";
        case kAudioNoMem:
            return "kAudioNoMem";
        case kAudioBadFormat:
            return "kAudioBadFormat";
        case kAudioInvalidHandleOut:
            return "kAudioInvalidHandleOut";
        case kAudioInvalidHandleIn:
            return "kAudioInvalidHandleIn";
        case kAudioStillPlaying:
            return "kAudioStillPlaying";
        case kAudioUnprepared:
            return "kAudioUnprepared";
    }
    // Reached by a number that is no enumerator, such as -4, so the result is not null for any
    // int.
    return "unknown";
}

}  // namespace hvn
