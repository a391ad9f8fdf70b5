#pragma once
// What the fuzz targets share: a home folder of the process that goes away with it, the reading
// of an input as a sequence of small values, and the check that stops a run on a broken promise.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace hvn::fuzz {

// A folder of this process under the temporary folder ("hvn-fuzz-PID-XXXXXX"), created on the
// first call and removed at exit. Folders of processes that are gone (a crash, a fork child
// killed at its time-out) are removed by the next process that asks. Also points HVN_HOME,
// HVN_KEY_FILE at it and HVN_AUDIO at "none", so nothing of the user's is touched.
QString ProcessHome();
// Removes everything inside the home but keeps the folder.
void EmptyHome();

// Stops the run with `what` on standard error when `ok` is false (a finding, not a refusal).
void Check(bool ok, const char* what);

// The input taken front to back; past the end every value is 0 and every byte string empty.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::size_t Left() const { return size_ - at_; }
    std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    // `n` bytes or what is left.
    QByteArray Bytes(std::size_t n) {
        if (n > Left()) n = Left();
        QByteArray b(reinterpret_cast<const char*>(data_ + at_), static_cast<qsizetype>(n));
        at_ += n;
        return b;
    }
    QByteArray Rest() { return Bytes(Left()); }
    // A length-prefixed piece: a 16-bit length taken modulo `mod`, then that many bytes.
    QByteArray Piece(int mod) { return Bytes(U16() % static_cast<unsigned>(mod)); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace hvn::fuzz
