#pragma once
// A mixer made of lines, controls and list items in memory, for tests (and the WAV-file
// backend). Build any card with the Add* calls, or start from Typical().
#include "platform/audio/Mixer.h"

namespace hvn {

class SimulatedMixer : public IMixerDevice {
  public:
    struct ControlSpec {
        QString name;
        bool uniform = false;
        uint32_t minimum = 0;
        uint32_t maximum = 65535;
        QStringList items;             // list controls (kMux, kMixer)
        std::vector<uint32_t> values;  // initial values (default: all 0)
    };

    // A card like the common ones: destination "Speakers" with sources "Wave" (stereo volume, not
    // uniform, mute), "Microphone" (volume, mute, "Mic Boost" switch) and "CD Audio"; destination
    // "Recording Control" with a single-select source list "Line", "Microphone", "CD" (Line on)
    // and sources "Line" and "Microphone" (volume each). Name "Simulated Mixer", version 1.2.
    static std::shared_ptr<SimulatedMixer> Typical();

    int AddDestination(MixerLineType type, const QString& name, int channels);
    int AddSource(int destinationId, MixerLineType type, const QString& name, int channels);
    int AddControl(int lineId, MixerControlType type, ControlSpec control);
    void SetCaps(const QString& productName, uint32_t driverVersion);
    // Makes Open answer `error` (0: opens again).
    void FailOpen(int error) { openError_ = error; }

    // Test access.
    std::vector<uint32_t> Values(int controlId) const;
    void SetValuesDirect(int controlId, std::vector<uint32_t> values);
    // Id of the first control of `type` on the first line of `lineType` whose destination is
    // `destination` (any destination when kSrc* and destination not given), -1 when none.
    int FindControl(MixerLineType lineType, MixerControlType type) const;
    int FindControl(MixerLineType destination, MixerLineType lineType, MixerControlType type) const;
    int OpenCount() const { return openCount_; }  // open now (0 after every operation)
    int Opens() const { return opens_; }          // opened so far

    int Open() override;
    void Close() override;
    int GetCaps(MixerCaps* caps) override;
    int GetLineByType(MixerLineType type, MixerLineInfo* line) override;
    int GetSourceLine(int destinationId, int index, MixerLineInfo* line) override;
    int GetControlByType(int lineId, MixerControlType type, MixerControlInfo* control) override;
    int GetValues(int controlId, int channels, int items, std::vector<uint32_t>* values) override;
    int SetValues(int controlId, int channels, int items,
                  const std::vector<uint32_t>& values) override;
    int GetListTexts(int controlId, QStringList* names) override;

  private:
    struct Control {
        MixerControlInfo info;
        int line = -1;
        QStringList items;
        std::vector<uint32_t> values;  // items (at least 1) x stored channels
    };
    int StoredChannels(const Control& c) const;
    int CheckAccess(int controlId, int channels, int items, Control** c, int* count);

    std::vector<MixerLineInfo> lines_;  // index = id
    std::vector<Control> controls_;     // index = id
    MixerCaps caps_{QStringLiteral("Simulated Mixer"), 0x0102};
    int openError_ = 0;
    int openCount_ = 0;
    int opens_ = 0;
};

}  // namespace hvn
