/*
 * Imitates a Sound Blaster behind the port interface and keeps its state in a text file. Out()
 * changes the mixer registers or queues DSP replies, In() reads them back, and a queued reply
 * becomes readable only after Wait() has moved the card's clock far enough. Serialize() and
 * Parse() mirror each other, so a change to the layout must be made in both. Loading and saving
 * wrap these two with the file handling and report failures through a reason text.
 */
#include "sbmixer/SimulatedCard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hvn {

namespace {

// First line of the state file; Parse() compares it exactly, apart from blanks at the line's end.
constexpr std::string_view kMagic = "HALVERN SBMIXER SIMULATED CARD 1";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// With at most 4 digits the result is at most 0xFFFF, so the sum cannot overflow. "22" gives 2 *
// 16 + 2 = 34. On a bad digit `value` holds a partial result.
bool ParseHex(std::string_view text, std::size_t maxDigits, unsigned& value) {
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        int digit = HexValue(c);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// Three digits reach at most 999, so the range test can wait until after the loop; "256" is
// refused there. Leading zeros are allowed, so "05" gives 5.
bool ParseDecimalByte(std::string_view text, std::uint8_t& value) {
    if (text.empty() || text.size() > 3) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

// Runs of blanks count as one separator and never yield empty words. The words point into `line`,
// so its text must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Cuts at '\n' and strips trailing blanks and '\r', so files with CRLF line ends parse too. Empty
// lines at the end are dropped and do not count towards the 20 lines Parse() expects; empty lines
// in between stay.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The last line had no '\n'; without this stop, end + 1 would wrap to 0 and the loop would
        // not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

CSimulatedCard::CSimulatedCard(std::uint8_t dspMajor, std::uint8_t dspMinor, std::uint16_t base)
    : m_dspMajor(dspMajor), m_dspMinor(dspMinor), m_base(base) {
    ResetMixer();
}

// Derived from the version each time: major 0 to 2 has no mixer, 3 is a Pro, 4 and above a Sound
// Blaster 16.
CSimulatedCard::MixerKind CSimulatedCard::Kind() const {
    if (m_dspMajor < 3) return MixerKind::None;
    return m_dspMajor == 3 ? MixerKind::Pro : MixerKind::Sb16;
}

void CSimulatedCard::ResetMixer() {
    // Registers not named below read 0 after a reset.
    m_mixer.fill(0);
    switch (Kind()) {
        case MixerKind::None:
            break;
        // Each half of a stereo byte is level * 2 + 1, so level 4 gives 9 and level 0 gives 1.
        case MixerKind::Pro:
            // Master, voice and FM at 4 of 7 on both sides, CD and line at 0, microphone at 0,
            // recording from the microphone through the 3.2 kHz filter, both filters in use.
            // Bits 0 and 4 of the stereo volumes and bit 0 of the microphone read back as 1.
            m_mixer[sb::kProMaster] = 0x99;
            m_mixer[sb::kProVoice] = 0x99;
            m_mixer[sb::kProMidi] = 0x99;
            m_mixer[sb::kProCd] = 0x11;
            m_mixer[sb::kProLine] = 0x11;
            m_mixer[sb::kProMic] = 0x01;
            break;
        // The level sits in the top five bits: 24 << 3 = 0xC0.
        case MixerKind::Sb16:
            // Master, voice and MIDI at 24 of 31, the other volumes at 0; everything is
            // switched to the output; each input hears its own side of MIDI, line and CD plus
            // the microphone; gains x1, automatic gain control on, tone controls centred.
            for (std::uint8_t reg = sb::k16Master; reg <= sb::k16Midi + 1; ++reg)
                m_mixer[reg] = 0xC0;
            m_mixer[sb::k16OutputSw] = 0x1F;
            m_mixer[sb::k16InputLSw] = 0x55;
            m_mixer[sb::k16InputRSw] = 0x2B;
            for (std::uint8_t reg = sb::k16Treble; reg <= sb::k16Bass + 1; ++reg)
                m_mixer[reg] = 0x80;
            break;
    }
}

// There is no hardware to reserve, so every base is accepted; ports outside the card's range
// simply do not answer.
bool CSimulatedCard::Claim(std::uint16_t, std::string&) {
    return true;
}

// Replies become ready one after another. For a version command at tick 1000 the major byte is
// ready at 1060 and the minor at 1120, because the second counts from the first.
void CSimulatedCard::Queue(std::uint8_t value) {
    std::uint64_t after = m_replies.empty() ? m_now : std::max(m_now, m_replies.back().readyAt);
    m_replies.push_back({value, after + kByteReplyTicks});
}

std::uint8_t CSimulatedCard::In(std::uint16_t port) {
    if (port < m_base || port - m_base >= sb::kPortCount) return 0xFF;
    bool hasMixer = Kind() != MixerKind::None;
    switch (port - m_base) {
        case sb::kMixerData:
            return hasMixer ? m_mixer[m_selected] : 0xFF;
        case sb::kDspReadStatus:
            // Bit 7 set means that a byte is waiting.
            return Ready() ? 0xFF : 0x7F;
        case sb::kDspReadData: {
            if (!Ready()) return 0xFF;
            // Reading consumes the byte, so a second read returns the next one or 0xFF.
            std::uint8_t value = m_replies.front().value;
            m_replies.pop_front();
            return value;
        }
        case sb::kDspWrite:
            return 0x7F;  // always ready for a command
        default:
            return 0xFF;
    }
}

void CSimulatedCard::Out(std::uint16_t port, std::uint8_t value) {
    if (port < m_base || port - m_base >= sb::kPortCount) return;
    bool hasMixer = Kind() != MixerKind::None;
    switch (port - m_base) {
        case sb::kMixerAddress:
            if (hasMixer) m_selected = value;
            break;
        case sb::kMixerData:
            if (!hasMixer) break;
            // Logged before it takes effect, so writes to the reset register appear in the log as
            // well.
            m_writes.push_back({m_selected, value});
            // The value written to the reset register is not stored; the write itself triggers the
            // reset.
            if (m_selected == sb::kMixReset)
                ResetMixer();
            else
                m_mixer[m_selected] = value;
            break;
        case sb::kDspReset:
            if (value & 1) {
                // Only the first high write starts the pulse; repeating it does not restart the
                // timing.
                if (!m_resetHighSince) m_resetHighSince = m_now;
                // Raising the line silences the DSP at once and drops unread replies.
                m_dspAwake = false;
                m_replies.clear();
            } else if (m_resetHighSince) {
                // Raised at tick 100 and dropped at 104, the pulse is 4 ticks long and the ready
                // byte can be read at 224. Dropped at 103, it is too short and the DSP stays
                // asleep until a proper pulse.
                bool longEnough = m_now - *m_resetHighSince >= kResetPulseTicks;
                m_resetHighSince.reset();
                if (longEnough) {
                    m_dspAwake = true;
                    m_replies.push_back({sb::kDspReady, m_now + kResetReplyTicks});
                }
            }
            break;
        case sb::kDspWrite:
            // Commands sent before a completed reset are ignored, as are all commands but this
            // one.
            if (m_dspAwake && value == sb::kDspGetVersion) {
                Queue(m_dspMajor);
                Queue(m_dspMinor);
            }
            break;
        default:
            break;
    }
}

void CSimulatedCard::Wait(std::uint32_t ticks) {
    m_now += ticks;
}

// Writes 4 heading lines and 16 rows, the 20 lines Parse() requires. The minor version gets two
// digits, so 4 and 5 become "4.05" and parse back to the same numbers. The clock, the selected
// register and the write log are not saved.
std::string CSimulatedCard::Serialize() const {
    std::string text(kMagic);
    char line[64];
    std::snprintf(line, sizeof line, "\ndsp %u.%02u\nport %X\nmixer\n", m_dspMajor, m_dspMinor,
                  m_base);
    text += line;
    for (int row = 0; row < 16; ++row) {
        std::snprintf(line, sizeof line, "%02X:", row * 16);
        text += line;
        for (int col = 0; col < 16; ++col) {
            std::snprintf(line, sizeof line, " %02X", m_mixer[row * 16 + col]);
            text += line;
        }
        text += '\n';
    }
    return text;
}

// Strict reader: the line count is checked before any line is indexed, and the first wrong line
// ends the parse with its number in `reason`.
std::optional<CSimulatedCard> CSimulatedCard::Parse(std::string_view text, std::string& reason) {
    std::vector<std::string_view> lines = Lines(text);
    if (lines.empty() || lines[0] != kMagic) {
        reason = "it does not begin with \"" + std::string(kMagic) + "\"";
        return std::nullopt;
    }
    if (lines.size() < 20) {
        reason = "it is short (" + std::to_string(lines.size()) + " of 20 lines)";
        return std::nullopt;
    }
    if (lines.size() > 20) {
        reason = "line 21 is more than the file holds";
        return std::nullopt;
    }
    auto bad = [&](std::size_t index, const char* what) {
        reason = "line " + std::to_string(index + 1) + " is not " + what;
        return std::nullopt;
    };

    std::vector<std::string_view> words = Words(lines[1]);
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    if (words.size() != 2 || words[0] != "dsp" || !ParseDspVersion(words[1], major, minor))
        return bad(1, "\"dsp MAJOR.MINOR\"");
    words = Words(lines[2]);
    unsigned base = 0;
    if (words.size() != 2 || words[0] != "port" || !ParseHex(words[1], 4, base))
        return bad(2, "\"port HEX\"");
    if (lines[3] != "mixer") return bad(3, "\"mixer\"");

    // Starts asleep at tick 0 with power-on registers; the rows below then overwrite all 256 of
    // them.
    CSimulatedCard card(major, minor, static_cast<std::uint16_t>(base));
    for (std::size_t row = 0; row < 16; ++row) {
        std::size_t index = 4 + row;
        words = Words(lines[index]);
        unsigned label = 0;
        // A row is a label and 16 values, and the label must match its place: row 10 has to begin
        // with "A0:". This catches rows that were swapped or lost.
        if (words.size() != 17 || words[0].size() != 3 || words[0][2] != ':' ||
            !ParseHex(words[0].substr(0, 2), 2, label) || label != row * 16)
            return bad(index, "a row of 16 mixer registers");
        for (std::size_t col = 0; col < 16; ++col) {
            unsigned value = 0;
            if (words[col + 1].size() != 2 || !ParseHex(words[col + 1], 2, value))
                return bad(index, "a row of 16 mixer registers");
            card.m_mixer[row * 16 + col] = static_cast<std::uint8_t>(value);
        }
    }
    return card;
}

bool CSimulatedCard::ParseDspVersion(std::string_view text, std::uint8_t& major,
                                     std::uint8_t& minor) {
    // Splits at the first dot; a second dot fails as a non-digit. "4.5" and "4.05" both give minor
    // 5. `major` may already be set when the minor part fails.
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    return ParseDecimalByte(text.substr(0, dot), major) &&
           ParseDecimalByte(text.substr(dot + 1), minor);
}

SimFileResult LoadSimulatedCard(const std::string& path, std::string_view newDsp,
                                std::optional<CSimulatedCard>& card, std::string& reason) {
    card.reset();
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        // Only a file that does not exist leads on to a new card; other open errors are reported.
        if (errno != ENOENT) {
            reason = std::strerror(errno);
            return SimFileResult::Unreadable;
        }
    } else {
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, got);
            // Stops soon after the limit, so a huge file is not read whole.
            if (text.size() > kMaxSimFileBytes) break;
        }
        bool failed = std::ferror(file) != 0;
        // Kept because fclose may change errno.
        int error = errno;
        std::fclose(file);
        if (failed) {
            reason = std::strerror(error);
            return SimFileResult::Unreadable;
        }
        if (text.size() > kMaxSimFileBytes) {
            reason = "it is larger than " + std::to_string(kMaxSimFileBytes) + " bytes";
            return SimFileResult::Damaged;
        }
    }

    // Reached for a missing file and for an empty one. `newDsp` is checked only here, so a bad
    // version does no harm when a saved card exists.
    if (text.empty()) {
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        if (!CSimulatedCard::ParseDspVersion(newDsp, major, minor)) {
            reason = std::string(newDsp);
            return SimFileResult::BadDspVersion;
        }
        card.emplace(major, minor);
        return SimFileResult::Created;
    }
    card = CSimulatedCard::Parse(text, reason);
    return card ? SimFileResult::Loaded : SimFileResult::Damaged;
}

bool SaveSimulatedCard(const std::string& path, const CSimulatedCard& card, std::string& reason) {
    std::string temporary = path + ".tmp";
    std::string text = card.Serialize();
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    // `error` keeps the errno of the first failure, since later calls can overwrite it.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int error = errno;
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The named file changes only after the whole text was written; until then the previous state
    // stays as it was.
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        std::remove(temporary.c_str());
        reason = std::strerror(error);
    }
    return ok;
}

}  // namespace hvn
