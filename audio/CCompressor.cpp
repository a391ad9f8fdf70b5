#include "audio/CCompressor.h"

#include "platform/Prompter.h"

#include <algorithm>

extern "C" {
#include <gsm.h>
}

namespace hvn {

namespace {

// One libgsm state in the WAV49 packing: a 65-byte block is a 32-byte and a 33-byte half
// (the first frame ends in the middle of byte 32), encoded and decoded as a pair.
class LibGsmStream : public IGsmStream {
  public:
    // Takes ownership of the state; the destructor frees it.
    explicit LibGsmStream(gsm g) : g_(g) {}
    ~LibGsmStream() override { gsm_destroy(g_); }

    // A GSM frame is 260 bits, or 32.5 bytes. The first call writes 32 bytes and keeps the odd
    // half byte in the state; the second writes it at the start of its 33 bytes.
    void EncodeBlock(const int16_t* pcm, uint8_t* block) override {
        StartBlock();
        gsm_encode(g_, const_cast<gsm_signal*>(pcm), block);
        gsm_encode(g_, const_cast<gsm_signal*>(pcm + 160), block + 32);
    }
    bool DecodeBlock(const uint8_t* block, int16_t* pcm) override {
        StartBlock();
        // Decoding splits the block the other way, 33 bytes and then 32, because the first call
        // must read the shared byte 32. Both halves are decoded before the results are joined, so
        // a refused first half does not skip the second.
        const bool a = gsm_decode(g_, const_cast<gsm_byte*>(block), pcm) == 0;
        const bool b = gsm_decode(g_, const_cast<gsm_byte*>(block + 33), pcm + 160) == 0;
        return a && b;
    }

  private:
    // The pair always starts at the first half, whatever happened to the block before.
    void StartBlock() {
        int first = 0;
        // Only the position within the pair is reset; the codec's signal history runs on into the
        // next block.
        gsm_option(g_, GSM_OPT_FRAME_INDEX, &first);
    }
    gsm g_;
};

class LibGsmOpener : public ICodecOpener {
  public:
    bool HasCodec(int formatTag) override { return formatTag == CCompressor::kGsm610Tag; }
    bool OpenDriver() override { return true; }
    // The direction is ignored, since one libgsm state can serve either.
    std::unique_ptr<IGsmStream> OpenStream(bool) override {
        gsm g = gsm_create();
        if (!g) return nullptr;
        int one = 1;
        // The option fails when the library was built without WAV49 support. No LibGsmStream owns
        // the state yet, so it is freed by hand.
        if (gsm_option(g, GSM_OPT_WAV49, &one) < 0) {
            gsm_destroy(g);
            return nullptr;
        }
        return std::make_unique<LibGsmStream>(g);
    }
};

}  // namespace

std::unique_ptr<ICodecOpener> CreateLibGsmOpener() {
    return std::make_unique<LibGsmOpener>();
}

const char CCompressor::kStartFailedText[] =
    "Unable to open a compression driver.\nThis program cannot run without a compression "
    "driver.\nWould you like to read the troubleshooting guide for more info?";
const char CCompressor::kTroubleshootingPage[] = "/hvn_troubleshooting.html#12";

CCompressor::CCompressor(Prompter prompter, std::unique_ptr<ICodecOpener> opener)
    : prompter_(std::move(prompter)), opener_(std::move(opener)) {}

CCompressor::~CCompressor() {
    CloseStreams();
}

// Without a prompter the answer is IDOK, which StartCompression takes as kStartQuit because it is
// not IDYES.
int CCompressor::Box(const QString& text, const QString& caption, unsigned style) {
    return prompter_ ? prompter_(text, caption, style) : IDOK;
}

int CCompressor::FindDriver(int formatTag) {
    return (opener_ && opener_->HasCodec(formatTag)) ? 1 : 0;
}

std::unique_ptr<WaveFormatEx> CCompressor::GetFormat(int driverId, int formatTag) {
    if (driverId <= 0 || formatTag != kGsm610Tag || !opener_ || !opener_->HasCodec(formatTag))
        return nullptr;
    auto f = std::make_unique<WaveFormatEx>();
    f->formatTag = kGsm610Tag;
    f->channels = 1;
    f->samplesPerSec = 8000;
    // The multiplication must come first: in integers, kGsmBlock / kPcmBlock alone would be 0.
    f->avgBytesPerSec = 8000 * kGsmBlock / kPcmBlock;  // 1625
    f->blockAlign = kGsmBlock;
    f->bitsPerSample = 0;
    // Low byte first: 320 is 0x140, stored as 0x40, 0x01.
    f->extra = {kPcmBlock & 0xff, kPcmBlock >> 8};  // samples per block
    return f;
}

int CCompressor::OpenDriver() {
    pcmFormat_ = WaveFormatEx{};  // PCM, mono, 8000 samples/s, 8 bits, block 1
    driverId_ = FindDriver(kGsm610Tag);
    if (driverId_ == 0) {
        Box(QStringLiteral("Cant Find driver"), QStringLiteral("Compressor"), MB_OK);
        return -1;
    }
    codecFormat_ = GetFormat(driverId_, kGsm610Tag);
    if (!codecFormat_) {
        Box(QStringLiteral("Error getting format info\n"), QStringLiteral(""), MB_OK);
        return -1;
    }
    // opener_ cannot be null here, as FindDriver would have returned 0.
    if (!opener_->OpenDriver()) {
        Box(QStringLiteral("Failed to open driver\n"), QStringLiteral(""), MB_OK);
        return -1;
    }
    driverOpen_ = true;
    return 0;
}

// The two streams fail independently: after a box for one, the other is still tried. CanCompress
// and CanDecompress tell which exist.
void CCompressor::OpenStreams() {
    if (!opener_ || !driverOpen_) return;
    compress_ = opener_->OpenStream(true);
    if (!compress_)
        Box(QStringLiteral("Failed to open a stream to do compression\n"), QStringLiteral(""),
            MB_OK);
    decompress_ = opener_->OpenStream(false);
    if (!decompress_)
        Box(QStringLiteral("Failed to open a stream to do decompression\n"), QString(), MB_OK);
}

int CCompressor::Compress(const uint8_t* src, int srcLen, uint8_t* dst, int* dstLen) {
    if (!compress_) return kErrInvalHandle;
    if (!src || !dst || !dstLen || srcLen < 0 || *dstLen < 0) return kErrInvalParam;
    // The smaller count wins: 800 source bytes hold 2 whole blocks, and with room for 130 bytes
    // both fit, so 640 bytes are converted and 160 are left to the caller.
    const int blocks = std::min(srcLen / kPcmBlock, *dstLen / kGsmBlock);
    int16_t pcm[kPcmBlock];
    for (int b = 0; b < blocks; ++b) {
        const uint8_t* in = src + b * kPcmBlock;
        // The unsigned midpoint 128 becomes 0; the ends 0 and 255 become -32768 and 32512.
        for (int i = 0; i < kPcmBlock; ++i) pcm[i] = ToLinear(in[i]);
        compress_->EncodeBlock(pcm, dst + b * kGsmBlock);
    }
    *dstLen = blocks * kGsmBlock;
    return 0;
}

int CCompressor::Decompress(const uint8_t* src, int srcLen, uint8_t* dst, int* dstLen, int line) {
    const QString caption = QStringLiteral("DC");
    // Line 2's voice has a decoder of its own: in a conference the two voices arrive
    // interleaved, and one decoder's state would mix them.
    IGsmStream* decoder = decompress_.get();
    if (line == 2 && decompress_) {
        if (!decompressLine2_ && opener_) decompressLine2_ = opener_->OpenStream(false);
        if (decompressLine2_) decoder = decompressLine2_.get();
    }
    // The steps of a conversion: check the header (prepare), convert, release (unprepare).
    const bool valid = decompress_ && src && dst && dstLen && srcLen >= 0 && *dstLen >= 0;
    const int stepError = !decompress_ ? kErrInvalHandle : kErrInvalParam;
    int used = 0;
    if (!valid) Box(QStringLiteral("Failed to Prepare Header\n"), caption, MB_OK);
    if (!valid) {
        Box(QStringLiteral("Failed to do conversion\n"), caption, MB_OK);
    } else {
        const int blocks = std::min(srcLen / kGsmBlock, *dstLen / kPcmBlock);
        int16_t pcm[kPcmBlock];
        for (int b = 0; b < blocks; ++b) {
            // A block the codec refuses still yields its 320 samples (silence where it failed).
            if (!decoder->DecodeBlock(src + b * kGsmBlock, pcm))
                std::fill(pcm, pcm + kPcmBlock, int16_t{0});
            uint8_t* out = dst + b * kPcmBlock;
            // Loud samples are clipped: 32767 rounds to 128, is held at 127 and is stored as 255.
            for (int i = 0; i < kPcmBlock; ++i) out[i] = ToUnsigned8(pcm[i]);
        }
        used = blocks * kPcmBlock;
    }
    // Unlike Compress, a failed call sets the length to 0, so the caller does not take its buffer
    // capacity for decoded sound.
    if (dstLen) *dstLen = used;
    if (!valid) {
        Box(QStringLiteral("Failed to UnPrepare Header\n"), caption, MB_OK);
        return stepError;
    }
    return 0;
}

// Can be called repeatedly, and the destructor relies on that. Clearing driverOpen_ makes
// OpenStreams do nothing until OpenDriver succeeds again.
void CCompressor::CloseStreams() {
    codecFormat_.reset();
    compress_.reset();
    decompress_.reset();
    decompressLine2_.reset();
    driverOpen_ = false;
}

// Only a failed OpenDriver asks the question. If a stream fails to open, the result is still
// kStartOpened.
CCompressor::StartResult CCompressor::StartCompression() {
    if (OpenDriver() != -1) {
        OpenStreams();
        return kStartOpened;
    }
    const int answer = Box(QString::fromLatin1(kStartFailedText), QStringLiteral("Halvern"),
                           MB_YESNO | MB_ICONERROR);
    return answer == IDYES ? kStartGuide : kStartQuit;
}

}  // namespace hvn
