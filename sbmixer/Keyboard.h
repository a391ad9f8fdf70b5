#pragma once

namespace hvn {

// The one key press the help pages wait for.
class CKeyboard {
  public:
    virtual ~CKeyboard() = default;
    virtual void WaitKey() = 0;
};

// On a terminal: one key, unechoed and without waiting for Enter (Ctrl-C counts as a key, so the
// terminal is always restored). Otherwise one byte of standard input; end of input also ends the
// wait.
class CConsoleKeyboard : public CKeyboard {
  public:
    void WaitKey() override;
};

}  // namespace hvn
