// sbmixer: sets and lists the mixer of a Sound Blaster Pro, Sound Blaster 16 or AWE32.
#include <iostream>
#include <string>
#include <vector>

#include "sbmixer/Keyboard.h"
#include "sbmixer/SbMixerMain.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    hvn::CConsoleKeyboard keyboard;
    return hvn::SbMixerMain(args, hvn::SbMixerEnvironment::FromProcess(), std::cout, std::cerr,
                            keyboard);
}
