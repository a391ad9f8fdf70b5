/*
 * Waits for one byte of standard input, switching a terminal to unbuffered, unechoed input
 * meanwhile and putting its saved settings back afterwards.
 */
#include "sbmixer/Keyboard.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace hvn {

namespace {

void ReadOneByte() {
    char byte = 0;
    // Only an interrupting signal repeats the read; a byte, end of input or another error ends it.
    while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void CConsoleKeyboard::WaitKey() {
    termios saved{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) {
        ReadOneByte();
        return;
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        ReadOneByte();
        return;
    }
    ReadOneByte();
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace hvn
