/*
 * Turns command-line switches into writes to a sound card's mixer registers. Run() takes the port
 * base from the BLASTER text, claims the ports, identifies the card by its DSP version, then works
 * through the arguments. GetSwitch() looks a switch up, GetVolumes() or Get16MixerSwitches()
 * decodes its value, and SetProVolume() or Set16Volume() writes and reports it. The steps pass
 * results through members such as buffer, volswitch, leftvol and m_switchBits, so they depend on
 * that order. Flow::End from a step ends the run, while switches applied before it stay in force.
 */
#include "sbmixer/SbMixer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace hvn {

namespace {

// A word a switch accepts in place of a number. The code ends up in leftvol and from there in the
// register bits, so it must be the value the hardware field takes: LINE is 3, not 2.
struct Keyword {
    std::string_view word;
    int code;
};

struct SwitchName {
    std::string_view text;  // after the "/", up to and including the colon
    int code;
    std::vector<Keyword> keywords;  // empty: a number or a source list follows
};

// The colon is part of the text so that "M:" cannot match "/MIC:" or "/MIDI:". As every text ends
// in its colon, no entry is a prefix of another and at most one can match. Built once, on the
// first call.
const std::vector<SwitchName>& SwitchTable() {
    static const std::vector<SwitchName> table = {
        {"M:", CSbMixer::kMaster, {}},
        {"VOC:", CSbMixer::kVoice, {}},
        {"MIDI:", CSbMixer::kMidi, {}},
        {"CD:", CSbMixer::kCd, {}},
        {"LINE:", CSbMixer::kLine, {}},
        {"MIC:", CSbMixer::kMic, {}},
        {"SPK:", CSbMixer::kSpeaker, {}},
        {"OPSW:", CSbMixer::kOutputSwitches, {}},
        {"IPLSW:", CSbMixer::kInputLeftSwitches, {}},
        {"IPRSW:", CSbMixer::kInputRightSwitches, {}},
        {"IPGAIN:", CSbMixer::kInputGain, {}},
        {"OPGAIN:", CSbMixer::kOutputGain, {}},
        {"AGC:", CSbMixer::kAgc, {{"ON", 0}, {"OFF", 1}}},
        {"TREBLE:", CSbMixer::kTreble, {}},
        {"BASS:", CSbMixer::kBass, {}},
        {"ADCF:", CSbMixer::kAdcFilter, {{"LOW", 0}, {"HIGH", 1}}},
        {"ADCS:", CSbMixer::kAdcSource, {{"MIC", 0}, {"CD", 1}, {"LINE", 3}}},
        {"ANFI:", CSbMixer::kInputFilter, {{"ON", 0}, {"OFF", 1}}},
        {"DNFI:", CSbMixer::kOutputFilter, {{"ON", 0}, {"OFF", 1}}},
    };
    return table;
}

// These switches edit a bit set over one or more arguments instead of taking a left and right
// number.
bool IsSourceList(int code) {
    return code == CSbMixer::kOutputSwitches || code == CSbMixer::kInputLeftSwitches ||
           code == CSbMixer::kInputRightSwitches;
}

// The range test relies on the four codes from kAdcFilter to kOutputFilter being consecutive in
// the Switch enum; a numeric switch inserted among them would have its value skipped by
// GetVolumes().
bool IsKeyword(int code) {
    return code == CSbMixer::kAgc ||
           (code >= CSbMixer::kAdcFilter && code <= CSbMixer::kOutputFilter);
}

// The character at `i`, or NUL past the end (the end of a C string).
char At(std::string_view text, std::size_t i) {
    return i < text.size() ? text[i] : '\0';
}

// Upper-casing is ASCII only; other bytes pass unchanged whatever the locale.
char UpperChar(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Arguments pass through here before they are compared, which makes switches, keywords and source
// names case-insensitive.
std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = UpperChar(c);
    return upper;
}

// printf's "%Nd".
std::string D(int value, int width) {
    // Sixteen bytes hold the longest int, 11 characters, with its terminator. The width pads but
    // does not cut: D(7, 3) gives "  7" and D(1234, 3) gives "1234".
    char text[16];
    std::snprintf(text, sizeof text, "%*d", width, value);
    return text;
}

// value * 10 + (character - 48) for every character up to a comma or the end. The total is held
// within +-1000: from above 255 it can never come back below 256, nor from below -22 back above
// -23, so the clamped result equals that of unbounded arithmetic however long the text is.
int Accumulate(std::string_view text, std::size_t& pos) {
    // Empty text gives 0. On return pos stands on the comma or at the end, which is how
    // GetVolumes() tells whether a right value follows. "200,100" returns 200 with pos at 3.
    int value = 0;
    while (pos < text.size() && text[pos] != ',') {
        // The cast gives bytes above 127 the same negative value whether plain char is signed or
        // not. Characters that are not digits still count: "-5" goes to -3, then to -25, which
        // GetVolumes() raises to 0.
        value = value * 10 + (static_cast<signed char>(text[pos]) - 48);
        value = std::clamp(value, -1000, 1000);
        ++pos;
    }
    return value;
}

// Gain factor codes of bits 6-7: x1, x2, x4, x8.
constexpr std::array<const char*, 4> kFactor = {"1", "2", "4", "8"};

// Maps a requested factor to the two-bit code that indexes kFactor: 0 and 1 give x1, 2 and 3 give
// x2, 4 to 6 give x4, and 7 or more gives x8. A request of 3 or 6, halfway between two factors,
// takes the lower one.
int GainCode(int value) {
    value = std::min(value, 8);
    if (value <= 1) return 0;
    if (value <= 3) return 1;
    if (value <= 6) return 2;
    return 3;
}

// Ties a bit of the source switch registers to its printed name.
struct SourceName {
    std::uint8_t bit;
    const char* name;
};
// The order here is the order in which SourceNames() prints.
constexpr std::array<SourceName, 7> kSources = {{{sb::kSwMidiL, "MIDIL"},
                                                 {sb::kSwMidiR, "MIDIR"},
                                                 {sb::kSwLineL, "LINEL"},
                                                 {sb::kSwLineR, "LINER"},
                                                 {sb::kSwCdL, "CDL"},
                                                 {sb::kSwCdR, "CDR"},
                                                 {sb::kSwMic, "MIC"}}};

// The names of the set bits, each followed by `gap`; the output register has no MIDI bits.
std::string SourceNames(std::uint8_t bits, bool withMidi, const char* gap) {
    std::string names;
    for (const SourceName& source : kSources) {
        if (!withMidi && (source.bit == sb::kSwMidiL || source.bit == sb::kSwMidiR)) continue;
        if (bits & source.bit) names += std::string(source.name) + gap;
    }
    return names;
}

}  // namespace

// Keeps references, so the three objects must outlive this one. The ports are not touched until
// Run().
CSbMixer::CSbMixer(CPortIO& io, std::ostream& out, CKeyboard& keyboard)
    : m_io(io), m_out(out), m_keyboard(keyboard) {}

// The parameter hides the member that is also called offset; the sum here is the card's base plus
// the register's distance from it.
std::uint8_t CSbMixer::Port(std::uint16_t offset) {
    // A base near the top of the port space would wrap around to low ports; nothing is there.
    unsigned port = static_cast<unsigned>(IOport) + offset;
    // 0xFF stands in for a port beyond the 16-bit range, and the matching write below is dropped.
    return port > 0xFFFF ? 0xFF : m_io.In(static_cast<std::uint16_t>(port));
}

void CSbMixer::Port(std::uint16_t offset, std::uint8_t value) {
    unsigned port = static_cast<unsigned>(IOport) + offset;
    if (port <= 0xFFFF) m_io.Out(static_cast<std::uint16_t>(port), value);
}

// The mixer is reached through an address and data port pair, so the register number has to go out
// before the data is read. Mixer accesses go through this and WriteMixer(), which select the
// register afresh, so callers need not remember the last one.
std::uint8_t CSbMixer::ReadMixer(std::uint8_t reg) {
    Port(sb::kMixerAddress, reg);
    return Port(sb::kMixerData);
}

void CSbMixer::WriteMixer(std::uint8_t reg, std::uint8_t value) {
    Port(sb::kMixerAddress, reg);
    Port(sb::kMixerData, value);
}

std::string CSbMixer::ProgramName(std::string_view argv0) {
    // The folder goes first, so that a dot in a folder name is not taken for the extension:
    // "/a.b/mix" gives "mix". Both slash styles and a drive colon count as separators.
    std::size_t slash = argv0.find_last_of("/\\:");
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    std::size_t dot = argv0.find_last_of('.');
    // A dot in first place does not start an extension, so ".mix" keeps its whole name.
    if (dot != std::string_view::npos && dot > 0) argv0 = argv0.substr(0, dot);
    return argv0.empty() ? std::string("sbmixer") : std::string(argv0);
}

// Scans for setting letters in whatever order they come. Settings that are absent keep the
// caller's values, so an empty string returns 0 and changes nothing. On an error the settings read
// so far, and part of the failing one, have already been stored.
int CSbMixer::ReadBlasterEnv(std::string_view blaster, int& IOport, int& IRQ, int& DMA8, int& DMA16,
                             int& DumbCardType) {
    // Values saturate instead of wrapping, so a long run of digits cannot alias a real setting.
    auto decimal = [&](std::size_t& i, int& value) {
        value = 0;
        for (; i < blaster.size() && blaster[i] != ' '; ++i) {
            char c = blaster[i];
            if (c < '0' || c > '9') return false;
            value = std::min(value * 10 + (c - '0'), 32767);
        }
        return true;
    };
    std::size_t i = 0;
    while (i < blaster.size()) {
        char c = UpperChar(blaster[i]);
        ++i;
        switch (c) {
            case 'A': {
                IOport = 0;
                for (;; ++i) {
                    if (i >= blaster.size()) return 1;  // the address must end with a space
                    char h = UpperChar(blaster[i]);
                    if (h == ' ') break;
                    int digit = -1;
                    if (h >= '0' && h <= '9') digit = h - '0';
                    if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
                    if (digit < 0) return 1;
                    // Hexadecimal, so "A220 " builds 2, 0x22, 0x220. The cap keeps the base within
                    // the 16 bits that Run() passes to Claim().
                    IOport = std::min(IOport * 16 + digit, 0xFFFF);
                }
                break;
            }
            case 'I':
                if (!decimal(i, IRQ)) return 2;
                break;
            case 'D':
                if (!decimal(i, DMA8)) return 3;
                break;
            case 'H':
                if (!decimal(i, DMA16)) return 4;
                break;
            case 'T':
                if (!decimal(i, DumbCardType)) return 5;
                break;
            default:
                break;  // P330, E620 and anything else are passed over
        }
    }
    return 0;
}

// The 32-bit count comes in two 16-bit halves, high << 16 | low. By the times noted in CheckCard()
// a count lasts about 0.84 us, so 15 counts make 12.6 us.
void CSbMixer::mydelay(std::uint16_t low, std::uint16_t high) {
    m_io.Wait((std::uint32_t{high} << 16) | low);
}

// Resets the DSP, waits for its ready byte and asks for its version. Returns a card type, or 0
// after printing the reason. The ports must have been claimed first, and IOport must be set.
int CSbMixer::CheckCard() {
    // Reset is a pulse: 1, a short hold, then 0. The longer wait afterwards gives the DSP time to
    // start before it is polled.
    Port(sb::kDspReset, 1);
    mydelay(15, 0);  // 12.6 us
    Port(sb::kDspReset, 0);
    mydelay(478, 0);  // 400.6 us

    // The data port is read only while bit 7 of the status says a byte is waiting. A byte other
    // than the ready code is discarded and polling goes on, with the loop count as the limit if no
    // card answers.
    bool present = false;
    for (int poll = 0; poll < 65535 && !present; ++poll)
        if (Port(sb::kDspReadStatus) & 0x80) present = Port(sb::kDspReadData) == sb::kDspReady;
    if (!present) {
        m_out << "Error detecting sound card.  Verify the I/O address setting in the\n"
              << "BLASTER environment statement.";
        return 0;
    }

    // The reply is two bytes from the same port, major then minor, so the two reads must stay in
    // this order. Fixed waits take the place of polling the status here.
    Port(sb::kDspWrite, sb::kDspGetVersion);
    mydelay(85, 0);  // 71.2 us
    int major = Port(sb::kDspReadData);
    mydelay(85, 0);
    int minor = Port(sb::kDspReadData);

    switch (major) {
        case 1:
        case 2:
            m_out << "Sorry, the card you have has no mixer chip.\n";
            return 0;
        case 3:
            return minor == 1 ? kProDsp301 : kProDsp3xx;
        case 4:
            return kSb16;
        default:
            m_out << "Incorrect DSP version.  This program only supports cards with\n"
                  << "DSP versions 3.xx and 4.xx\n";
            return 0;
    }
}

int CSbMixer::Run(const std::vector<std::string>& args, std::string_view blaster) {
    // Kept as a pointer because Get16MixerSwitches() reads ahead in the arguments; it refers to
    // the caller's vector and is meant for use during this call.
    m_args = &args;
    m_out << "\nDOS level Driver-Independent Mixer for SBPro, SB16, and AWE32\n"
          << "Halvern sound card mixer utility for Linux.  Version 1.1\n\n";

    if (ReadBlasterEnv(blaster, IOport, IRQ, DMA8, DMA16, DumbCardType) != 0) {
        m_out << "\nError in BLASTER environmnet variable.\n";
        return 0;
    }
    std::string error;
    // Must come before CheckCard(), which makes the first port accesses.
    if (!m_io.Claim(static_cast<std::uint16_t>(IOport), error)) {
        m_out << error;
        return 0;
    }
    CardType = CheckCard();
    if (CardType == 0) return 0;
    // ShowHelp() prints this name and picks its text by CardType, so both are set before the first
    // path that can show help.
    name = ProgramName(args.empty() ? std::string_view() : std::string_view(args[0]));

    if (args.size() <= 1) {
        ShowHelp();
        return 0;
    }

    // A first pass finds /Q and /L wherever they stand, so a /Q at the end also silences the
    // switches before it. /L takes precedence: it lists the settings and applies none of the other
    // switches.
    for (std::size_t i = 1; i < args.size(); ++i) {
        buffer = Upper(args[i]);
        if (buffer == "/Q") quiet = true;
        if (buffer == "/L") list = true;
    }
    if (list) {
        ShowCurrentVolumes();
        return 0;
    }

    std::size_t i = 1;
    while (i < args.size()) {
        m_argi = i;
        offset = 0;
        buffer = Upper(args[i]);
        // GetSwitch() leaves volswitch and the value's position for the steps below. /Q has
        // already taken effect in the first pass and is just stepped over here.
        SwitchKind kind = SwitchKind::Value;
        if (GetSwitch(kind) == Flow::End) return 0;
        if (kind == SwitchKind::Quiet) {
            qflag = false;
            ++i;
            continue;
        }
        // A switch the Pro lacks, such as /TREBLE:, gets through GetSwitch() and is refused in
        // SetProVolume().
        if (IsPro()) {
            GetVolumes();
            if (SetProVolume() == Flow::End) return 0;
            ++i;
            continue;
        }
        if (IsSourceList(volswitch)) {
            // Items change m_switchBits in memory and Set16Volume() writes the result once. A bad
            // item returns before that write, so a faulty list leaves its register as it was.
            for (;;) {
                ListItem item = Get16MixerSwitches();
                if (item == ListItem::End) return 0;
                if (item == ListItem::Stop) break;
            }
        } else {
            GetVolumes();
        }
        if (Set16Volume() == Flow::End) return 0;
        // m_argi has moved past the list's items. With "/OPSW: CDL+ MIC- /M:200" it stops at 4,
        // the argument /M:200, and work resumes there. Without a following switch, the argument at
        // m_argi has been used up and the next one is due.
        if (myflag2) {
            myflag2 = false;
            i = m_argi;  // the list ended at the next switch
        } else {
            i = m_argi + 1;
        }
    }
    return 0;
}

// Returns End, so arguments after /R are not processed.
CSbMixer::Flow CSbMixer::ResetMixer() {
    WriteMixer(sb::kMixReset, 1);
    if (!quiet) m_out << "Mixer reset to default values.\n";
    return Flow::End;
}

// Recognizes the switch in buffer. Help, reset and errors are finished here and return End.
// Otherwise volswitch, m_valuePos and myflag are set for the decoding step, and leftvol and
// rightvol too if the value is a keyword.
CSbMixer::Flow CSbMixer::GetSwitch(SwitchKind& kind) {
    kind = SwitchKind::Value;
    // A view into buffer, valid as long as buffer is not reassigned.
    std::string_view buf(buffer);
    char lead = At(buf, offset);
    if (lead == '?' || lead == 'H') {
        ShowHelp();
        return Flow::End;
    }
    if (lead != '/') {
        m_out << "Invalid switch " << buffer << "\n";
        return Flow::End;
    }
    std::string_view text = buf.substr(offset + 1);
    char letter = At(text, 0);
    if (letter == '?' || letter == 'H') {
        ShowHelp();
        return Flow::End;
    }
    if (letter == 'R' || letter == 'Q') {
        // These switches take no value, so "/RX" is rejected instead of resetting the mixer.
        if (text.size() != 1) {
            m_out << "Invalid switch " << buffer << "\n";
            return Flow::End;
        }
        if (letter == 'R') return ResetMixer();
        qflag = true;
        kind = SwitchKind::Quiet;
        return Flow::Go;
    }

    const SwitchName* match = nullptr;
    // Affects just the error message, which ends with a full stop when no switch in the table
    // begins with this letter.
    bool knownLetter = false;
    for (const SwitchName& entry : SwitchTable()) {
        if (entry.text[0] == letter) knownLetter = true;
        if (text.starts_with(entry.text)) match = &entry;
    }
    if (!match) {
        m_out << "Invalid switch " << buffer << (knownLetter ? "\n" : ".\n");
        return Flow::End;
    }

    volswitch = match->code;
    // For "/M:200" this is 0 + 1 + 2 = 3, the index of the "2".
    m_valuePos = offset + 1 + match->text.size();
    std::string_view value = buf.substr(m_valuePos);
    myflag = !value.empty();
    // The whole value must equal a keyword, so "/AGC:" and "/AGC:ONX" are both errors. An empty
    // value is let through for the other switches: a number then counts as 0, and a source list
    // starts with the next argument.
    if (!match->keywords.empty()) {
        auto word = std::find_if(match->keywords.begin(), match->keywords.end(),
                                 [&](const Keyword& k) { return k.word == value; });
        if (word == match->keywords.end()) {
            m_out << "Invalid switch " << buffer << "\n";
            return Flow::End;
        }
        leftvol = rightvol = word->code;
    }
    // Editing starts from the register's present contents, so sources the list does not name keep
    // their state. The sum relies on the three switch registers being consecutive, in the order of
    // codes 7 to 9.
    if (IsSourceList(volswitch))
        m_switchBits = ReadMixer(static_cast<std::uint8_t>(sb::k16OutputSw + volswitch - 7));
    return Flow::Go;
}

// Decodes "left[,right]" into leftvol and rightvol. One number serves both sides: "200" gives 200
// and 200. A comma with nothing after it gives 0 on the right, and text after a second comma is
// ignored.
void CSbMixer::GetVolumes() {
    // Returning early matters: parsing "HIGH" as a number would overwrite the code already stored.
    if (IsKeyword(volswitch)) return;  // GetSwitch decoded the word
    std::string_view value = std::string_view(buffer).substr(m_valuePos);
    std::size_t pos = 0;
    leftvol = Accumulate(value, pos);
    if (pos < value.size()) {
        ++pos;  // the comma
        rightvol = Accumulate(value, pos);
    } else {
        rightvol = leftvol;
    }
    // Register values are one byte, so "/M:300" becomes 255 instead of wrapping to 44.
    leftvol = std::clamp(leftvol, 0, 255);
    rightvol = std::clamp(rightvol, 0, 255);
}

// Reached when a switch is in the table but the detected card's setter has no case for it.
CSbMixer::Flow CSbMixer::InvalidVolumeSwitch() {
    m_out << "\nError.  Invalid volume switch " << buffer << ".\n";
    return Flow::End;
}

namespace {

// Indexed by volswitch, so the order must follow kMaster to kLine, codes 0 to 4.
const char* const kVolumeLabel[] = {
    "Master volume::   Left: ", "Voice volume::    Left: ", "MIDI volume::     Left: ",
    "CD volume::       Left: ", "Line-In volume::  Left: "};

}  // namespace

CSbMixer::Flow CSbMixer::SetProVolume() {
    // Also indexed by volswitch 0 to 4, in the same order as the labels.
    static constexpr std::uint8_t kRegister[] = {sb::kProMaster, sb::kProVoice, sb::kProMidi,
                                                 sb::kProCd, sb::kProLine};
    // Pro levels are four bits wide. Larger requests are capped, not scaled, so 200 becomes 15.
    int left = std::min(leftvol, 15);
    int right = std::min(rightvol, 15);
    // Replaces just the masked bits. The recording register holds the source, the low-pass choice
    // and the input filter together, so a plain write would reset the other two.
    auto setBits = [&](std::uint8_t reg, std::uint8_t mask, int shift, int value) {
        std::uint8_t old = ReadMixer(reg);
        WriteMixer(reg, static_cast<std::uint8_t>((old & ~mask) | ((value << shift) & mask)));
    };
    switch (volswitch) {
        case kMaster:
        case kVoice:
        case kMidi:
        case kCd:
        case kLine:
            // Left goes in the high four bits and right in the low four: 12 and 5 give 12 * 16 + 5
            // = 0xC5.
            WriteMixer(kRegister[volswitch], static_cast<std::uint8_t>(left * 16 + right));
            if (!quiet)
                m_out << kVolumeLabel[volswitch] << D(left, 3) << "   Right: " << D(right, 3)
                      << "\n";
            return Flow::Go;
        case kMic:
            left = std::min(left, 7);
            WriteMixer(sb::kProMic, static_cast<std::uint8_t>(left));
            if (!quiet) m_out << "Mic volume:             " << D(left, 3) << "\n";
            return Flow::Go;
        case kAdcFilter:
            if (!quiet)
                m_out << (left ? "8.8kHz low-pass filter set.\n" : "3.2kHz low-pass filter set.\n");
            setBits(sb::kProRecord, 0x08, 3, left > 1 ? 0 : left);
            return Flow::Go;
        case kAdcSource:
            if (!quiet)
                m_out << "Recording source set to "
                      << (left == 1   ? "CD.\n"
                          : left == 3 ? "LINE.\n"
                                      : "MIC.\n");
            // The codes fit the two-bit field at bits 1 and 2: LINE, 3, becomes 3 << 1 = 0x06.
            setBits(sb::kProRecord, 0x06, 1, left > 3 ? 0 : left);
            return Flow::Go;
        case kInputFilter:
            if (!quiet)
                m_out << (left == 0 ? "Input filter set to ON.  Input through low-pass filter.\n"
                                    : "Input filter set to OFF.  Bypassing low-pass filter.\n");
            setBits(sb::kProRecord, 0x20, 5, left > 1 ? 0 : left);
            return Flow::Go;
        case kOutputFilter:
            if (!quiet)
                m_out << (left == 0 ? "Output filter set to ON.  Output though low-pass filter.\n"
                                    : "Output filter set to OFF.  Bypassing low-pass filter.\n");
            setBits(sb::kProOutput, 0x20, 5, left > 1 ? 0 : left);
            return Flow::Go;
        default:
            return InvalidVolumeSwitch();
    }
}

CSbMixer::Flow CSbMixer::Set16Volume() {
    // A stereo control occupies two consecutive registers, left first.
    auto pair = [&](std::uint8_t reg) {
        WriteMixer(reg, static_cast<std::uint8_t>(leftvol));
        WriteMixer(static_cast<std::uint8_t>(reg + 1), static_cast<std::uint8_t>(rightvol));
    };
    auto both = [&](const char* label) {
        if (!quiet) m_out << label << D(leftvol, 3) << "   Right: " << D(rightvol, 3) << "\n";
    };
    switch (volswitch) {
        case kMaster:
        case kVoice:
        case kMidi:
        case kCd:
        case kLine:
            // Relies on the five volume pairs following one another in enum order: kCd, 3, lands 6
            // registers after the master's left one.
            pair(static_cast<std::uint8_t>(sb::k16Master + 2 * volswitch));
            both(kVolumeLabel[volswitch]);
            return Flow::Go;
        case kMic:
            WriteMixer(sb::k16Mic, static_cast<std::uint8_t>(leftvol));
            if (!quiet) m_out << "Mic volume:             " << D(leftvol, 3) << "\n";
            return Flow::Go;
        case kSpeaker: {
            // The level sits in bits 6 and 7, so it is capped at 3 before the shift; 3 is written
            // as 192.
            int level = std::min(leftvol, 3);
            WriteMixer(sb::k16Speaker, static_cast<std::uint8_t>(level * 64));
            if (!quiet) m_out << "PC Speaker volume:      " << D(level, 3) << "\n";
            return Flow::Go;
        }
        case kOutputSwitches:
        case kInputLeftSwitches:
        case kInputRightSwitches: {
            static constexpr const char* kLabel[] = {
                "Output sources: ", "Left channel input sources: ",
                "Right channel input sources: "};
            // Turns codes 7 to 9 into 0 to 2, which selects both the label and the register.
            int which = volswitch - kOutputSwitches;
            WriteMixer(static_cast<std::uint8_t>(sb::k16OutputSw + which), m_switchBits);
            if (!quiet)
                m_out << kLabel[which]
                      << SourceNames(m_switchBits, volswitch != kOutputSwitches, " ") << "\n";
            return Flow::Go;
        }
        case kInputGain:
        case kOutputGain: {
            bool input = volswitch == kInputGain;
            // The report shows the factor actually set, not the one asked for: "/IPGAIN:5" gives
            // code 2, prints X 4 and writes 2 * 64 = 128.
            int left = GainCode(leftvol);
            int right = GainCode(rightvol);
            if (!quiet)
                m_out << (input ? "Input gain:       Left X " : "Output gain:      Left X ")
                      << kFactor[left] << "    Right X " << kFactor[right] << "\n";
            std::uint8_t reg = input ? sb::k16InputGain : sb::k16OutputGain;
            WriteMixer(reg, static_cast<std::uint8_t>(left * 64));
            WriteMixer(static_cast<std::uint8_t>(reg + 1), static_cast<std::uint8_t>(right * 64));
            return Flow::Go;
        }
        case kAgc:
            // The keyword code is written as it is: 0 turns the control on and 1 turns it off.
            WriteMixer(sb::k16Agc, static_cast<std::uint8_t>(leftvol));
            if (!quiet)
                m_out << (leftvol == 0 ? "AGC control::     ON\n" : "AGC control::     OFF\n");
            return Flow::Go;
        case kTreble:
            pair(sb::k16Treble);
            both("Treble control::  Left: ");
            return Flow::Go;
        case kBass:
            pair(sb::k16Bass);
            both("Bass control::    Left: ");
            return Flow::Go;
        default:
            return InvalidVolumeSwitch();
    }
}

// Takes one source item and applies it to m_switchBits. Next asks for another call, Stop means the
// list is finished, and End means an error was printed and the run is over.
CSbMixer::ListItem CSbMixer::Get16MixerSwitches() {
    std::string_view item;
    // The flag tells a value in the switch's own argument ("/OPSW:CDL+") from a list that starts
    // in the next one ("/OPSW: CDL+"). Clearing it sends later calls on to the following
    // arguments.
    if (myflag) {
        myflag = false;  // the first item shares the switch's argument
        item = std::string_view(buffer).substr(m_valuePos);
    } else {
        if (m_argi + 1 >= m_args->size()) return ListItem::Stop;
        ++m_argi;
        buffer = Upper((*m_args)[m_argi]);
        item = buffer;
        // The next switch ends the list. m_argi stays on it, and myflag2 tells Run() to process
        // that argument instead of skipping it.
        if (At(item, 0) == '/') {
            myflag2 = true;
            return ListItem::Stop;
        }
    }
    if (item.empty()) return ListItem::Stop;

    auto invalid = [&] {
        m_out << "Invalid switch " << buffer << ".\n";
        return ListItem::End;
    };
    // Filled in by the cases below: the source's bit, and the index where the sign must stand. For
    // "LINER-" the name has 4 characters, so sign is 5 and the length must be 6.
    std::uint8_t bit = 0;
    std::size_t sign = 0;
    // A stereo item: its name, L or R, then the sign ("CDL+", "LINER-", "MIDIL+").
    auto stereo = [&](std::string_view name, std::uint8_t left, std::uint8_t right) {
        // At() yields NUL beyond the end, so a bare "CD" fails the side test without an
        // out-of-range read.
        const char side = At(item, name.size());
        if (!item.starts_with(name) || (side != 'L' && side != 'R')) return false;
        bit = side == 'L' ? left : right;
        sign = name.size() + 1;
        return true;
    };
    switch (item[0]) {
        case 'M':
            if (At(item, 1) != 'I') return invalid();
            if (At(item, 2) == 'C') {
                bit = sb::kSwMic;
                sign = 3;
            } else if (At(item, 2) == 'D') {
                if (!stereo("MIDI", sb::kSwMidiL, sb::kSwMidiR)) return invalid();
            } else {
                return ListItem::Next;  // "MI" and some other letter: not ours
            }
            break;
        case 'C':
            if (!stereo("CD", sb::kSwCdL, sb::kSwCdR)) return invalid();
            break;
        case 'L':
            if (!stereo("LINE", sb::kSwLineL, sb::kSwLineR)) return invalid();
            break;
        default:
            // An unknown first letter is skipped without a message and the list goes on, unlike a
            // known letter with a bad remainder, which ends the run.
            return ListItem::Next;  // passed over
    }
    // The item must end with its sign: "CDL+MIC+" would otherwise drop the MIC+ unseen.
    if (item.size() != sign + 1) return invalid();
    if (item[sign] == '+')
        m_switchBits |= bit;
    else if (item[sign] == '-')
        m_switchBits &= static_cast<std::uint8_t>(~bit);
    else
        return invalid();
    return ListItem::Next;
}

// Reads the settings back from the card without changing a setting. The layout follows CardType,
// so CheckCard() must have succeeded.
void CSbMixer::ShowCurrentVolumes() {
    m_out << "Current volume settings:\n\n";
    if (IsPro()) {
        static constexpr struct {
            std::uint8_t reg;
            const char* label;
        } kVolumes[] = {{sb::kProMaster, "Master volume::\t\tLeft: "},
                        {sb::kProVoice, "Voice volume::\t\tLeft: "},
                        {sb::kProMidi, "MIDI volume::\t\tLeft: "},
                        {sb::kProCd, "CD volume::\t\tLeft: "},
                        {sb::kProLine, "Line-In volume::\tLeft: "}};
        for (const auto& volume : kVolumes) {
            // One byte carries both sides: 0xC5 prints as 12 on the left and 5 on the right.
            int value = ReadMixer(volume.reg);
            m_out << volume.label << D(value >> 4, 2) << "\tRight: " << D(value & 0x0F, 2) << "\n";
        }
        m_out << "Mic volume::\t\t      " << D(ReadMixer(sb::kProMic) & 0x0F, 2) << "\n";
        // One read serves the source, the low-pass choice and the input filter, using the same
        // bits that SetProVolume() sets.
        int record = ReadMixer(sb::kProRecord);
        // Indexed by the two source bits, so it needs four entries; codes 0 and 2 both print as
        // MIC.
        static constexpr const char* kSource[] = {"MIC\n", "CD\n", "MIC\n", "LINE\n"};
        m_out << "\nInput Source: " << kSource[(record >> 1) & 3];
        m_out << ((record & 0x08) ? "8.8kHz low-pass filter\n" : "3.2kHz low-pass filter\n");
        m_out << "Input filter:\t" << ((record & 0x20) ? "OFF\n" : "ON\n");
        m_out << "Output filter:\t" << ((ReadMixer(sb::kProOutput) & 0x20) ? "OFF\n" : "ON\n");
        return;
    }

    static constexpr struct {
        std::uint8_t reg;
        const char* label;
    } kVolumes[] = {{sb::k16Master, "Master volume::\t\tLeft: "},
                    {sb::k16Voice, "Voice volume::\t\tLeft: "},
                    {sb::k16Midi, "MIDI volume::\t\tLeft: "},
                    {sb::k16Cd, "CD volume::\t\tLeft: "},
                    {sb::k16Line, "Line-In volume::\tLeft: "}};
    for (const auto& volume : kVolumes) {
        m_out << volume.label << D(ReadMixer(volume.reg), 3);
        m_out << "\tRight: " << D(ReadMixer(static_cast<std::uint8_t>(volume.reg + 1)), 3) << "\n";
    }
    m_out << "Mic volume::\t\tLeft: " << D(ReadMixer(sb::k16Mic), 3) << "\n";
    m_out << "PC Speaker volume::\tLeft: " << D(ReadMixer(sb::k16Speaker), 3) << "\n";
    m_out << "\nOutput Mixer Switches::\t\t"
          << SourceNames(ReadMixer(sb::k16OutputSw), false, "  ");
    m_out << "\nLeft Input Mixer Switches::\t"
          << SourceNames(ReadMixer(sb::k16InputLSw), true, "  ");
    m_out << "\nRight Input Mixer Switches::\t"
          << SourceNames(ReadMixer(sb::k16InputRSw), true, "  ");
    // A register byte shifted right by 6 is 0 to 3, which stays within the four entries of
    // kFactor.
    m_out << "\n\nInput Gain::\t\tLeft X " << kFactor[ReadMixer(sb::k16InputGain) >> 6];
    m_out << "\tRight X " << kFactor[ReadMixer(sb::k16InputGain + 1) >> 6] << "\n";
    m_out << "Output Gain::\t\tLeft X " << kFactor[ReadMixer(sb::k16OutputGain) >> 6];
    m_out << "\tRight X " << kFactor[ReadMixer(sb::k16OutputGain + 1) >> 6] << "\n";
    m_out << "Treble level::\t\tLeft: " << D(ReadMixer(sb::k16Treble), 1);
    m_out << "\tRight: " << D(ReadMixer(sb::k16Treble + 1), 1) << "\n";
    m_out << "Bass level::\t\tLeft: " << D(ReadMixer(sb::k16Bass), 1);
    m_out << "\tRight: " << D(ReadMixer(sb::k16Bass + 1), 1) << "\n";
    // A set bit 0 means off, matching the keyword codes of /AGC:.
    m_out << "\nAutomatic Gain Control::\t" << ((ReadMixer(sb::k16Agc) & 1) ? "OFF\n" : "ON\n");
}

// Lists the switches for the detected card. The Pro text fits one page; the other pauses for a key
// halfway, even in quiet mode.
void CSbMixer::ShowHelp() {
    m_out << "Usage: " << name << " <options>\n"
          << "\t/H\t\t\tDisplays help\n"
          << "\t/Q\t\t\tRuns the mixer in quiet mode\n"
          << "\t/R\t\t\tResets the mixer\n"
          << "\t/L\t\t\tList all the current volume settings\n\n";
    if (IsPro()) {
        m_out << "\t/M:l[,r]\t\tMaster volume\t(l/r = 0-15)\n"
              << "\t/VOC:l[,r]\t\tVoice volume\t(l/r = 0-15)\n"
              << "\t/MIDI:l[,r]\t\tMIDI volume\t(l/r = 0-15)\n"
              << "\t/CD:l[,r]\t\tCD volume\t(l/r = 0-15)\n"
              << "\t/LINE:l[,r]\t\tLine-In volume\t(l/r = 0-15)\n"
              << "\t/MIC:n\t\t\tMic volume\t(n = 0-7)\n\n"
              << "\t/ADCF:xx\t\tSelects recording frequency\t(xx=LOW|HIGH)\n"
              << "\t/ADCS:xx\t\tSelects recording source\t(xx=MIC|CD|LINE)\n"
              << "\t/ANFI:ON|OFF\t\tSelects input filter\n"
              << "\t/DNFI:ON|OFF\t\tSelects output filter\n";
        return;
    }
    m_out << "\t/M:l[,r]\t\tMaster volume\t\t(l/r = 0-255)\n"
          << "\t/VOC:l[,r]\t\tVoice volume\t\t(l/r = 0-255)\n"
          << "\t/MIDI:l[,r]\t\tMIDI volume\t\t(l/r = 0-255)\n"
          << "\t/CD:l[,r]\t\tCD volume\t\t(l/r = 0-255)\n"
          << "\t/LINE:l[,r]\t\tLine-In volume\t\t(l/r = 0-255)\n"
          << "\t/TREBLE:l[,r]\t\tTreble control\t\t(l/r = 0-255)\n"
          << "\t/BASS:l[,r]\t\tBass control\t\t(l/r = 0-255)\n"
          << "\t/SPK:n\t\t\tPC Speaker volume\t(n = 0-3)\n"
          << "\t/MIC:nn\t\t\tMic volume\t\t(nn = 0-255)\n"
          << "\t/AGC:on|off\t\tAutomatic Gain Control\n"
          << "\t/OPGAIN:l[,r]\t\tOutput gain\t\t(l/r = 1-8)\n"
          << "\t/IPGAIN:l[,r]\t\tInput gain\t\t(l/r = 1-8)\n"
          << "<<Press any key for more>>";
    // Without the flush the prompt could still sit in the stream's buffer while the program waits
    // for the key.
    m_out.flush();
    m_keyboard.WaitKey();
    // Back to the first column of the prompt's row, and blank the prompt out.
    m_out << "\r" << std::string(27, ' ');
    // The 27 blanks cover the 26-character prompt, and the leading newline puts the rest of the
    // list on a fresh row.
    m_out << "\n\t/OPSW:\tUse a combination of: MIC+ CDL- LINER+  (+ = ON, - = OFF)\n"
          << "\t/IPLSW:\tUse a combination of: MIC+ CDL+ LINER+ MIDI- etc\n"
          << "\t/IPRSW:\tSames as IPLSW\n";
}

}  // namespace hvn
