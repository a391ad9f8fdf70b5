/*
 * Swaps ALSA's error printer for an empty function once per process, reading the environment at
 * the first call only, whichever thread makes it.
 */
#include "platform/audio/AlsaMessages.h"

#include <QtGlobal>

#include <alsa/asoundlib.h>

#include <mutex>

namespace hvn {

namespace {

void Quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void QuietAlsaMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (qEnvironmentVariableIntValue("HVN_ALSA_MESSAGES") == 1) return;
        snd_lib_error_set_handler(&Quiet);
    });
}

}  // namespace hvn
