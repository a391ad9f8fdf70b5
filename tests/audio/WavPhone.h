#pragma once
// A real telephone whose sound card is a pair of WAV files in its home: it captures in.wav and
// plays into out.wav (HVN_AUDIO=file:in.wav,out.wav).
#include "tests/support/E2EProcess.h"

#include <vector>

namespace hvn::test {

// A value of the telephone's key: name, hvnreg type, data.
struct Setting {
    QString value;
    QString type;
    QString data;
};

class WavPhone : public PhoneProcess {
  public:
    QString In() const { return home.filePath(QStringLiteral("in.wav")); }
    QString Out() const { return home.filePath(QStringLiteral("out.wav")); }

    // Starts user `who`'s telephone on `display`, bound to `bind`, with the levels of every voice
    // test (microphone 20000, speaker 40000, level 127) and `settings` on top; true once its main
    // window shows.
    bool Start(Display& display, const QString& bind, const QString& who,
               const std::vector<Setting>& settings) {
        address = bind;
        bool set = Set("name", "sz", who) && Set("email", "sz", who.toLower() + "@example.org") &&
                   Set("Install", "sz", "0") && Set("in", "dword", "20000") &&
                   Set("out", "dword", "40000") && Set("level", "dword", "127");
        for (const Setting& s : settings) set = set && Set(s.value, s.type, s.data);
        if (!set) return false;
        if (!Launch(display, bind, QStringLiteral("file:%1,%2").arg(In(), Out()))) return false;
        return WaitForMainWindow(display);
    }
    ~WavPhone() { Stop(); }
};

}  // namespace hvn::test
