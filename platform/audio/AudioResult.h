#pragma once
// Result codes of every wave-device operation. 0 is success; the negative values say what went
// wrong in the terms the telephone reports and logs ("wavein.Open returned -5").
namespace hvn {

enum AudioResult : int {
    kAudioOk = 0,
    kAudioError = -1,              // any other device error
    kAudioNoDevice = -2,           // no device of that kind
    kAudioBadQuality = -3,         // quality level not in the table
    kAudioAllocated = -5,          // device allocated, handle already open, or close refused
                                   // while buffers are queued
    kAudioBadDeviceId = -6,        // the device named does not exist
    kAudioNoDriver = -7,           // no driver
    kAudioNoMem = -8,              // out of memory
    kAudioBadFormat = -9,          // format not supported
    kAudioInvalidHandleOut = -10,  // invalid handle (playback)
    kAudioInvalidHandleIn = -14,   // invalid handle (capture, and unprepare on either side)
    kAudioStillPlaying = -15,      // buffer still queued
    kAudioUnprepared = -16,        // buffer not prepared
};

// "kAudioAllocated" and so on, for logs and test failure messages.
const char* AudioResultName(int result);

}  // namespace hvn
