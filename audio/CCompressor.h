#pragma once
// The voice codec: GSM 06.10 full rate in the WAVE_FORMAT_GSM610 packing (format tag 49), one
// 65-byte block per 320 samples (two 160-sample GSM frames), from and to the capture PCM format
// (8-bit unsigned mono, 8000 samples/s). One compression stream and one decompression stream
// live from start-up to quit; each keeps the codec's state from buffer to buffer. Used on the
// UI thread only, one conversion at a time; nothing is allocated per buffer.
//
// Frame contract. Compress converts whole blocks of 320 source bytes, Decompress whole blocks of
// 65 source bytes, as many as the source holds and the destination takes: a trailing partial
// block is left unconverted, and a destination too small for every block receives as many
// blocks as fit. Nothing is read or written beyond the lengths given.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hvn {

// A wave format record (WAVEFORMATEX), with the format's extra bytes.
struct WaveFormatEx {
    uint16_t formatTag = 1;
    uint16_t channels = 1;
    uint32_t samplesPerSec = 8000;
    uint32_t avgBytesPerSec = 8000;
    uint16_t blockAlign = 1;
    uint16_t bitsPerSample = 8;
    std::vector<uint8_t> extra;  // cbSize bytes (GSM 06.10: samples per block, 320)
    uint16_t CbSize() const { return static_cast<uint16_t>(extra.size()); }
};

// One GSM 06.10 conversion state in the 65-bytes-per-320-samples packing.
class IGsmStream {
  public:
    virtual ~IGsmStream() = default;
    // Encodes 320 16-bit samples into one 65-byte block.
    virtual void EncodeBlock(const int16_t* pcm320, uint8_t* block65) = 0;
    // Decodes one 65-byte block into 320 samples; false when the codec rejects it.
    virtual bool DecodeBlock(const uint8_t* block65, int16_t* pcm320) = 0;
};

// Finds and opens the codec: the seam a test uses to make the codec missing or failing.
class ICodecOpener {
  public:
    virtual ~ICodecOpener() = default;
    // A codec that offers the format tag is installed (the driver search).
    virtual bool HasCodec(int formatTag) = 0;
    // The codec can be opened for use.
    virtual bool OpenDriver() = 0;
    // A conversion stream: PCM to GSM (compress) or back; null when it cannot be opened.
    virtual std::unique_ptr<IGsmStream> OpenStream(bool compress) = 0;
};

// libgsm with GSM_OPT_WAV49.
std::unique_ptr<ICodecOpener> CreateLibGsmOpener();

class CCompressor {
  public:
    // A message box: text, caption (a null QString is the system's default caption, an empty one
    // an empty caption) and style (MB_OK, MB_YESNO | MB_ICONERROR...); returns IDOK, IDYES, IDNO.
    using Prompter =
        std::function<int(const QString& text, const QString& caption, unsigned style)>;

    static constexpr int kGsm610Tag = 49;  // WAVE_FORMAT_GSM610
    static constexpr int kPcmBlock = 320;  // samples (bytes) per codec block
    static constexpr int kGsmBlock = 65;   // bytes per codec block
    // Results of the conversions, numbered as the system's codec manager numbers them.
    static constexpr int kErrInvalHandle = 5;  // the stream is not open
    static constexpr int kErrInvalParam = 11;  // null pointer or negative length

    // The start-up question when no codec can be opened (caption "Halvern", error icon, Yes/No),
    // and the maker's page that Yes opens.
    static const char kStartFailedText[];
    static const char kTroubleshootingPage[];

    // All handles empty. The prompter shows the codec's message boxes.
    explicit CCompressor(Prompter prompter,
                         std::unique_ptr<ICodecOpener> opener = CreateLibGsmOpener());
    ~CCompressor();
    CCompressor(const CCompressor&) = delete;
    CCompressor& operator=(const CCompressor&) = delete;

    // The driver offering `formatTag`: an id > 0, or 0 for none.
    int FindDriver(int formatTag);
    // The codec's format for the tag (GSM 06.10: 8000 samples/s mono, 1625 bytes/s, blocks of 65
    // bytes, 320 samples per block), or null.
    std::unique_ptr<WaveFormatEx> GetFormat(int driverId, int formatTag);
    // Fills the PCM format, finds the driver, gets its format and opens it: 0, or -1 after the
    // message box "Cant Find driver" (caption "Compressor"), "Error getting format info\n" or
    // "Failed to open driver\n" (empty caption).
    int OpenDriver();
    // Opens the compression and the decompression stream; a failure shows "Failed to open a
    // stream to do compression\n" (empty caption) or "Failed to open a stream to do
    // decompression\n" (the system's default caption) and does not stop the program.
    void OpenStreams();
    // PCM to GSM. `*dstLen` is the destination's capacity on entry and the bytes written on
    // return. 0, or kErrInvalHandle / kErrInvalParam of the failing step (then *dstLen is kept).
    int Compress(const uint8_t* src, int srcLen, uint8_t* dst, int* dstLen);
    // GSM to PCM. Every failing step shows a box captioned "DC" ("Failed to Prepare Header\n",
    // "Failed to do conversion\n", "Failed to UnPrepare Header\n") and processing goes on; *dstLen
    // is always set to the bytes written. Returns the result of the last step (0 on success).
    // Received bytes never cause a box: any 65 bytes decode.
    // `line`: the line the voice came on; line 2 decodes with a stream of its own.
    int Decompress(const uint8_t* src, int srcLen, uint8_t* dst, int* dstLen, int line = 1);
    // Frees the codec format, closes both streams and the driver.
    void CloseStreams();

    // The start-up step: OpenDriver, then OpenStreams. On failure asks kStartFailedText; the
    // caller then opens kTroubleshootingPage on kStartGuide and quits in both failure cases.
    enum StartResult { kStartOpened, kStartQuit, kStartGuide };
    StartResult StartCompression();

    const WaveFormatEx& PcmFormat() const { return pcmFormat_; }
    const WaveFormatEx* CodecFormat() const { return codecFormat_.get(); }
    int DriverId() const { return driverId_; }
    bool DriverOpen() const { return driverOpen_; }
    bool CanCompress() const { return compress_ != nullptr; }
    bool CanDecompress() const { return decompress_ != nullptr; }

    // Byte <-> sample conversions used by the streams: u8 to 16 bits by (u - 128) << 8; back by
    // rounding to the nearest 8-bit value, clipped.
    static int16_t ToLinear(uint8_t u) { return static_cast<int16_t>((u - 128) * 256); }
    static uint8_t ToUnsigned8(int16_t s) {
        int v = (s + 128) >> 8;
        if (v > 127) v = 127;
        return static_cast<uint8_t>(v + 128);
    }

  private:
    int Box(const QString& text, const QString& caption, unsigned style);

    Prompter prompter_;
    std::unique_ptr<ICodecOpener> opener_;
    WaveFormatEx pcmFormat_;
    int driverId_ = 0;
    bool driverOpen_ = false;
    std::unique_ptr<WaveFormatEx> codecFormat_;
    std::unique_ptr<IGsmStream> compress_;
    std::unique_ptr<IGsmStream> decompress_;
    std::unique_ptr<IGsmStream> decompressLine2_;  // opened at line 2's first voice
};

}  // namespace hvn
