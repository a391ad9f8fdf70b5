#pragma once
// The directory login without the password on the wire.
//
//   telephone -> hvnd   'k' + 127 zero bytes                      (padded: no amplification)
//   hvnd -> telephone   'k' "1;" server key (43 characters) ";" server time (Unix seconds)
//   telephone -> hvnd   'z' + crypto_box_seal(server key, inner)
//   hvnd -> telephone   'z' + nonce (24) + XChaCha20-Poly1305(reply key, the plain answer)
//
// inner = version 1 | time (8 bytes LE, the server's clock as the telephone estimates it) |
//         id (16 random bytes) | reply key (32) | call key (32, or zeros) | command | payload
//
// The command is 'r', 'w' or 'x' and the payload exactly what the old requests carry (the
// password among it). Only the holder of the server's secret key opens the box. hvnd refuses a
// box whose time is more than kSealWindowSeconds away from its clock, and one whose id it has
// already seen within twice that window: a recorded box cannot be sent again. The answer to
// the request is sealed with the reply key the request carried, so a forged or replayed answer
// ("refused", "registered") is not believed either. The call key is the telephone's long-term
// call identity (Ed25519), registered with the login and given in look-ups.
//
// Every byte after the command character is still scrambled as every directory datagram is.
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <cstdint>
#include <deque>
#include <optional>

namespace hvn::secure {

inline constexpr char kKeyRequestCommand = 'k';
inline constexpr char kSealedCommand = 'z';
// A key request is at least this long (command included); shorter ones are not answered.
inline constexpr int kKeyRequestBytes = 128;
inline constexpr int kSealWindowSeconds = 90;
inline constexpr int kSealIdBytes = 16;
inline constexpr int kSealHeaderBytes = 1 + 8 + kSealIdBytes + 32 + 32 + 1;

// The key request as sent (command and padding), before scrambling.
QByteArray BuildKeyRequest();

struct KeyAnswer {
    QByteArray key;         // 32 bytes
    qint64 serverTime = 0;  // Unix seconds
};
QByteArray BuildKeyAnswerPayload(QByteArrayView serverKey, qint64 serverTime);
std::optional<KeyAnswer> ParseKeyAnswerPayload(QByteArrayView payload);

struct SealedRequest {
    char command = 0;
    QByteArray payload;
    QByteArray replyKey;  // 32 bytes
    QByteArray callKey;   // 32 bytes, or empty when the telephone sent none
};

// The payload of a 'z' request (after the command character, before scrambling).
QByteArray SealRequest(QByteArrayView serverKey, qint64 serverTime, const SealedRequest& request);

enum class OpenStatus { Ok, Malformed, NotOpened, Stale, Replayed, GuardFull };
const char* OpenStatusText(OpenStatus s);

// The ids of the boxes opened recently. Bounded: at most `capacity` ids are kept; when that
// many arrived within the window, further boxes are refused (GuardFull) until some expire.
class ReplayGuard {
  public:
    explicit ReplayGuard(int capacity = 65536) : capacity_(capacity) {}
    // True (and the id remembered) when the id was not seen within the window.
    OpenStatus Admit(QByteArrayView id, qint64 nowSeconds);
    int size() const { return static_cast<int>(seen_.size()); }

  private:
    void Expire(qint64 nowSeconds);
    int capacity_;
    QHash<QByteArray, qint64> seen_;
    std::deque<std::pair<qint64, QByteArray>> order_;
};

OpenStatus OpenRequest(QByteArrayView serverPublic, QByteArrayView serverSecret,
                       QByteArrayView sealed, qint64 nowSeconds, ReplayGuard& guard,
                       SealedRequest* out);

// hvnd's answer (the plain datagram: command and payload) sealed with the request's reply key.
QByteArray SealAnswer(QByteArrayView replyKey, QByteArrayView answer);
std::optional<QByteArray> OpenAnswer(QByteArrayView replyKey, QByteArrayView sealed);

}  // namespace hvn::secure
