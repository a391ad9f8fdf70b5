#pragma once
// ALSA's own error messages (its library prints every failed step to the terminal: on a
// machine without sound, hundreds of lines a minute as the telephone retries its devices).
// Once called, they go nowhere; the telephone reports what the user needs to know itself.
// HVN_ALSA_MESSAGES=1 in the environment leaves ALSA's printing on, for trouble-shooting.

namespace hvn {

void QuietAlsaMessages();

}  // namespace hvn
