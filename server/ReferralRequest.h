#pragma once
// The referral request a telephone sends to invite somebody: one block of exactly 1024 bytes.
//
//   0   4  52 53 00 01          4   4  52 53 01 00        8   8  "Filler01"
//   16 40  the cookie, zero bytes after a shorter one     56  8  "Filler02"
//   64 64  friend's e-mail      128 64  own e-mail        192 64  own name
//   256 768 personal message    (each text zero-terminated inside its field)
//
// and the answer the telephone tests: four bytes whose little-endian value shares a bit with
// 0x52530002 confirm the referral.
#include "server/IDirectoryStore.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace hvn::server {

inline constexpr int kReferralRequestBytes = 1024;

struct ReferralRequest {
    QByteArray cookie;
    QString friendEmail;
    QString ownEmail;
    QString ownName;
    QString message;
};

enum class ReferralParse { Ok, Incomplete, Malformed };

// Incomplete for fewer than 1024 bytes, Malformed for more or for a block that is not a
// referral request (markers, fillers, unterminated fields, an empty or unprintable e-mail).
ReferralParse ParseReferral(const QByteArray& data, ReferralRequest* out);

// The confirmation (02 00 53 52) and the refusal (four zero bytes, which fail the test).
QByteArray ReferralConfirmation();
QByteArray ReferralRefusal();

// One connection's bytes, without the socket: collects the request, stores the invitation and
// says what to answer.
class ReferralSession {
  public:
    using Logger = std::function<void(int level, const QString& line)>;
    struct Step {
        QByteArray reply;    // bytes to write (may be empty)
        bool close = false;  // close the connection after writing
    };

    ReferralSession(IDirectoryStore& store, std::uint32_t fromAddress, Logger logger = {},
                    std::function<qint64()> clock = {});

    // The bytes that arrived; once the session has answered, further bytes are ignored.
    Step Feed(const QByteArray& bytes);
    // With `later` set, a valid request's invitation is stored through the store's asynchronous
    // call: Feed then returns an empty step and `later` gets the answer once the store answered
    // (not at all when the store is destroyed first). Without it, Feed waits for the store.
    void SetLater(std::function<void(const Step&)> later) { later_ = std::move(later); }
    bool Finished() const { return finished_; }

  private:
    IDirectoryStore& store_;
    std::uint32_t from_;
    Logger logger_;
    std::function<qint64()> clock_;
    QByteArray buffer_;
    bool finished_ = false;
    std::function<void(const Step&)> later_;
};

}  // namespace hvn::server
