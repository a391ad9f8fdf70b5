/*
 * Runs the handshake and the encryption of one call leg as a state machine that does no input or
 * output itself: the owner passes in what it received and writes out what comes back. Feed takes
 * stream bytes through the handshake, where Derive fills keys_ and the proofs tie the long-term
 * keys to the transcript, and afterwards opens control records. Seal, SealDatagram and
 * OpenDatagram use the same keys_ once the state is Private. A callee has to call Start before its
 * first Feed. Failed is final: nothing leads out of it.
 */
#include "secure/CallSession.h"

#include "secure/SecureWire.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace hvn::secure {

namespace {

// libsodium takes a context of exactly eight bytes; the extra element holds the literal's
// terminating zero. The context, the labels and the subkey numbers go into the keys and
// signatures, so both ends must change them together.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "hvncall1";
constexpr char kProofLabel[] = "halvern call proof 1";
// Proofs are sealed under number 0 and control records also count from 0. Separate subkeys keep
// the same key and nonce from being used twice.
constexpr std::uint64_t kProofSub = 1, kControlSub = 2, kVoiceSub = 3;

const unsigned char* U(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}
unsigned char* U(QByteArray& v) {
    return reinterpret_cast<unsigned char*>(v.data());
}

// BLAKE2b without a key over the parts in order, with nothing marking where one ends. The callers
// therefore pass a fixed label followed by fields of fixed size; fields of varying length could
// run into each other.
QByteArray Hash(std::initializer_list<QByteArrayView> parts, int outBytes = 32) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, static_cast<size_t>(outBytes));
    for (QByteArrayView p : parts)
        crypto_generichash_update(&st, U(p), static_cast<unsigned long long>(p.size()));
    QByteArray out(outBytes, '\0');
    crypto_generichash_final(&st, U(out), static_cast<size_t>(outBytes));
    return out;
}

// Four zero bytes, then the number in little-endian: for n = 1 byte 4 is 1 and the other eleven
// are 0. A key must not seal two messages under one number, so the control and voice keys have
// their own rising counters.
void Nonce(unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES], std::uint64_t n) {
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    qToLittleEndian<quint64>(n, nonce + 4);
}

// The result is the ciphertext followed by the 16-byte tag. The bytes in ad are authenticated but
// not included, so the opening side has to supply the same ones.
QByteArray AeadSeal(const unsigned char* key, std::uint64_t n, QByteArrayView ad,
                    QByteArrayView plain) {
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    Nonce(nonce, n);
    QByteArray out(plain.size() + crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        U(out), &len, U(plain), static_cast<unsigned long long>(plain.size()), U(ad),
        static_cast<unsigned long long>(ad.size()), nullptr, nonce, key);
    return out;
}

// Writes *plain only after the tag has been verified; on false it is left as it was. The length
// test comes first because the size of the output is computed by subtracting the tag.
bool AeadOpen(const unsigned char* key, std::uint64_t n, QByteArrayView ad, QByteArrayView sealed,
              QByteArray* plain) {
    if (sealed.size() < static_cast<qsizetype>(crypto_aead_chacha20poly1305_IETF_ABYTES))
        return false;
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    Nonce(nonce, n);
    QByteArray out(sealed.size() - crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            U(out), &len, nullptr, U(sealed), static_cast<unsigned long long>(sealed.size()), U(ad),
            static_cast<unsigned long long>(ad.size()), nonce, key) != 0)
        return false;
    out.resize(static_cast<qsizetype>(len));
    *plain = std::move(out);
    return true;
}

}  // namespace

// Subkeys of both directions, kept in libsodium's guarded memory.
struct CallSession::Keys {
    // Tx keys seal what this side sends, Rx keys open what it receives. One side's Tx keys equal
    // the other side's Rx keys.
    unsigned char proofTx[32], proofRx[32];
    unsigned char controlTx[32], controlRx[32];
    unsigned char voiceTx[32], voiceRx[32];
};

// Compares whole tokens and respects letter case: "abc,hvs1" matches, "hvs10" and "HVS1" do not.
bool WantsPrivateCall(const QString& capability) {
    for (const QString& token :
         capability.split(QRegularExpression(QStringLiteral("[ ,]")), Qt::SkipEmptyParts))
        if (token == QLatin1String(kCallCapability)) return true;
    return false;
}

CallIdentity MakeCallIdentity() {
    Init();
    CallIdentity id;
    id.publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    id.secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(U(id.publicKey), U(id.secretKey));
    return id;
}

CallIdentity CallIdentityFromSecret(QByteArrayView secretKey) {
    Init();
    CallIdentity id;
    // Both arrays are still empty here, so valid() is false for the result.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) return id;
    id.secretKey = secretKey.toByteArray();
    id.publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(U(id.publicKey), U(id.secretKey));
    // The secret key holds its seed; a key whose two halves disagree is not ours.
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES],
        sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_ed25519_sk_to_seed(seed, U(id.secretKey));
    // Rebuilding the pair from the seed yields the public half that belongs to it. Damage to
    // either half shows in the comparison, because a changed seed no longer leads to the stored
    // public half.
    crypto_sign_seed_keypair(pk, sk, seed);
    const bool ok = sodium_memcmp(sk, id.secretKey.constData(), sizeof sk) == 0;
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    if (!ok) return CallIdentity{};
    return id;
}

CallSession::CallSession(Role role, CallIdentity identity)
    : role_(role),
      state_(role == Role::Caller ? State::AwaitCommit : State::AwaitHello),
      identity_(std::move(identity)) {
    Init();
    // The ephemeral pair is made before any message is exchanged because the callee's commit is a
    // hash of its public half. The caller's commit_ stays empty until the commit message arrives.
    ephPublic_ = QByteArray(crypto_kx_PUBLICKEYBYTES, '\0');
    ephSecret_ = QByteArray(crypto_kx_SECRETKEYBYTES, '\0');
    crypto_kx_keypair(U(ephPublic_), U(ephSecret_));
    keys_ = static_cast<Keys*>(sodium_malloc(sizeof(Keys)));
    if (keys_) sodium_memzero(keys_, sizeof(Keys));
    // Starting in Failed keeps a session without keys_ or without a usable identity away from the
    // code that reads them, since Derive and the sealing methods are reached only from other
    // states.
    if (!identity_.valid() || !keys_) state_ = State::Failed;
    if (role_ == Role::Callee) commit_ = Hash({"hvn commit 1", ephPublic_});
}

CallSession::~CallSession() {
    // sodium_free overwrites the memory before releasing it, so the subkeys need no wipe of their
    // own.
    if (keys_) sodium_free(keys_);
    // Covers a session that ends before Derive, which otherwise has wiped the secret already.
    sodium_memzero(ephSecret_.data(), static_cast<size_t>(ephSecret_.size()));
}

// A callee that has not called Start yet counts as in the handshake too, as its state is
// AwaitHello from the beginning.
bool CallSession::InHandshake() const {
    return state_ == State::AwaitCommit || state_ == State::AwaitHello ||
           state_ == State::AwaitReveal || state_ == State::AwaitProof;
}

// Yields the commit once; a second call returns nothing. The state stays AwaitHello, and it is
// started_ that makes Feed accept bytes.
QByteArray CallSession::Start() {
    if (role_ != Role::Callee || state_ != State::AwaitHello || started_) return {};
    started_ = true;
    return QByteArray(1, static_cast<char>(kMsgSecureCommit)) + commit_;
}

// Takes the Output collected so far and returns it with the failure added, so control messages
// opened earlier in the same Feed still reach the owner.
CallSession::Output CallSession::Fail(Output out, const QString& why) {
    state_ = State::Failed;
    buffer_.clear();
    out.failed = true;
    out.why = why;
    return out;
}

// Needs commit_ and peerEph_ to be set, and works once per session because it wipes ephSecret_.
// Both ends must arrive at the same transcript, or the first proof does not open.
bool CallSession::Derive() {
    // The caller's key is hashed first on both ends, whichever of the two is our own.
    const QByteArray& callerEph = role_ == Role::Caller ? ephPublic_ : peerEph_;
    const QByteArray& calleeEph = role_ == Role::Caller ? peerEph_ : ephPublic_;
    transcript_ = Hash({"halvern call 1", commit_, callerEph, calleeEph});
    unsigned char rx[crypto_kx_SESSIONKEYBYTES], tx[crypto_kx_SESSIONKEYBYTES];
    // The client and server functions give mirrored results: the caller's tx is the callee's rx.
    // Using the same function on both ends would leave them without matching keys.
    const int r =
        role_ == Role::Caller
            ? crypto_kx_client_session_keys(rx, tx, U(ephPublic_), U(ephSecret_), U(peerEph_))
            : crypto_kx_server_session_keys(rx, tx, U(ephPublic_), U(ephSecret_), U(peerEph_));
    // With the ephemeral secret gone, recorded handshake messages and the long-term keys are not
    // enough to compute the session keys again.
    sodium_memzero(ephSecret_.data(), static_cast<size_t>(ephSecret_.size()));
    if (r != 0) return false;  // the peer's key is a point of small order
    // The master key of a direction is a hash of the transcript keyed with that direction's
    // exchange key, so it depends on both the secret and everything the transcript covers.
    auto derive = [&](const unsigned char* dir, unsigned char* proof, unsigned char* control,
                      unsigned char* voice) {
        unsigned char master[crypto_kdf_KEYBYTES];
        crypto_generichash(master, sizeof master, U(transcript_),
                           static_cast<unsigned long long>(transcript_.size()), dir,
                           crypto_kx_SESSIONKEYBYTES);
        crypto_kdf_derive_from_key(proof, 32, kProofSub, kKdfContext, master);
        crypto_kdf_derive_from_key(control, 32, kControlSub, kKdfContext, master);
        crypto_kdf_derive_from_key(voice, 32, kVoiceSub, kKdfContext, master);
        sodium_memzero(master, sizeof master);
    };
    derive(tx, keys_->proofTx, keys_->controlTx, keys_->voiceTx);
    derive(rx, keys_->proofRx, keys_->controlRx, keys_->voiceRx);
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(tx, sizeof tx);
    // No role or direction enters here, so both ends show the same digits. The first four hash
    // bytes are read as a little-endian number and reduced: 1234504217 leaves 4217, which is
    // padded to "04217".
    const QByteArray s = Hash({"halvern sas 1", transcript_}, 8);
    const quint32 v = qFromLittleEndian<quint32>(s.constData()) % 100000u;
    sas_ = QStringLiteral("%1").arg(v, 5, 10, QLatin1Char('0'));
    return true;
}

// The plain proof is 32 bytes of key and 64 of signature; with the tag that makes the 112 bytes of
// kProofBytes. The role letter in the signed text keeps one side's signature from passing as the
// other's.
QByteArray CallSession::MakeProof() {
    const char roleByte = role_ == Role::Caller ? 'A' : 'B';
    const QByteArray signedText = QByteArray(kProofLabel) + roleByte + transcript_;
    QByteArray plain = identity_.publicKey;
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(U(sig), nullptr, U(signedText),
                         static_cast<unsigned long long>(signedText.size()),
                         U(identity_.secretKey));
    plain += sig;
    // Number 0 is enough because a session makes one proof, and its key seals nothing else.
    return AeadSeal(keys_->proofTx, 0, transcript_, plain);
}

bool CallSession::CheckProof(QByteArrayView proof) {
    QByteArray plain;
    if (!AeadOpen(keys_->proofRx, 0, transcript_, proof, &plain) ||
        plain.size() != 32 + crypto_sign_BYTES)
        return false;
    // The peer signed with its own role letter, the opposite of the one MakeProof uses here.
    const char roleByte = role_ == Role::Caller ? 'B' : 'A';
    const QByteArray signedText = QByteArray(kProofLabel) + roleByte + transcript_;
    // The signature is verified with the key carried in the same proof. This shows that the peer
    // holds that key, not whose key it is; that takes a comparison of PeerKey or of the short
    // authentication string.
    if (crypto_sign_verify_detached(U(QByteArrayView(plain).sliced(32)), U(signedText),
                                    static_cast<unsigned long long>(signedText.size()),
                                    U(plain)) != 0)
        return false;
    peerKey_ = plain.left(32);
    return true;
}

// The stream may split or join messages anywhere: whole messages are handled at once, an
// incomplete one waits in buffer_ for the next call. During the handshake and in private, waiting
// and new bytes together may not exceed 4 * (3 + 4092 + 16) = 16444, counted before anything is
// opened, so larger reads have to be passed in pieces.
CallSession::Output CallSession::Feed(QByteArrayView bytes) {
    Output out;
    if (state_ == State::Failed) return Fail(std::move(out), QStringLiteral("session failed"));
    if (state_ == State::Clear) {
        if (!bytes.isEmpty()) out.deliver.push_back(bytes.toByteArray());
        return out;
    }
    if (role_ == Role::Callee && !started_)
        return Fail(std::move(out), QStringLiteral("handshake bytes before it started"));
    // Bounded: a record at most, and what may follow it in one read.
    if (buffer_.size() + bytes.size() > 4 * (kRecordHeaderBytes + kRecordPlainMax + 16))
        return Fail(std::move(out), QStringLiteral("too many bytes waiting"));
    // Only the very first byte from the peer can turn the session clear. Once part of a commit is
    // waiting, the handshake either completes or fails, with no way back to plain messages.
    if (state_ == State::AwaitCommit && buffer_.isEmpty() && !bytes.isEmpty() &&
        static_cast<std::uint8_t>(bytes[0]) != kMsgSecureCommit) {
        // Not a telephone of this version: what it sent is its plain control messages.
        state_ = State::Clear;
        out.becameClear = true;
        out.deliver.push_back(bytes.toByteArray());
        return out;
    }
    buffer_.append(bytes.data(), bytes.size());
    // Each turn handles one message under the state the previous one left. A caller's proof and
    // its first record arriving in one read thus give becamePrivate and a delivered message from
    // the same Feed.
    for (;;) {
        if (buffer_.isEmpty()) return out;
        const auto type = static_cast<std::uint8_t>(buffer_[0]);
        auto need = [&](int n) { return buffer_.size() >= n; };
        switch (state_) {
            case State::AwaitCommit: {
                if (type != kMsgSecureCommit)
                    return Fail(std::move(out), QStringLiteral("no commit"));
                if (!need(kCommitMessageBytes)) return out;
                // The commit is stored before our ephemeral key goes out in the hello, which binds
                // the callee to its key before it has seen ours.
                commit_ = buffer_.mid(1, 32);
                buffer_.remove(0, kCommitMessageBytes);
                out.send.push_back(QByteArray(1, static_cast<char>(kMsgSecureHello)) + ephPublic_);
                state_ = State::AwaitReveal;
                break;
            }
            case State::AwaitHello: {
                if (type != kMsgSecureHello)
                    return Fail(std::move(out), QStringLiteral("no hello"));
                if (!need(kHelloMessageBytes)) return out;
                peerEph_ = buffer_.mid(1, 32);
                buffer_.remove(0, kHelloMessageBytes);
                if (!Derive()) return Fail(std::move(out), QStringLiteral("bad ephemeral key"));
                // MakeProof needs the keys and the transcript that Derive has just produced. The
                // callee still cannot send control messages: Seal returns nothing until the
                // caller's proof has been checked.
                out.send.push_back(QByteArray(1, static_cast<char>(kMsgSecureReveal)) + ephPublic_ +
                                   MakeProof());
                state_ = State::AwaitProof;
                break;
            }
            case State::AwaitReveal: {
                if (type != kMsgSecureReveal)
                    return Fail(std::move(out), QStringLiteral("no reveal"));
                if (!need(kRevealMessageBytes)) return out;
                peerEph_ = buffer_.mid(1, 32);
                // The proof follows the type byte and the 32-byte key, hence offset 33.
                const QByteArray proof = buffer_.mid(33, kProofBytes);
                buffer_.remove(0, kRevealMessageBytes);
                // Checked before the key is used: a callee that picked another key after seeing
                // the hello is turned away here.
                if (!SameBytes(Hash({"hvn commit 1", peerEph_}), commit_))
                    return Fail(std::move(out),
                                QStringLiteral("the callee's key does not match its commit"));
                if (!Derive()) return Fail(std::move(out), QStringLiteral("bad ephemeral key"));
                if (!CheckProof(proof))
                    return Fail(std::move(out), QStringLiteral("the callee's proof is not valid"));
                // The caller's long-term key leaves only after the callee's proof has held. The
                // caller is private at once, since no answer follows its proof.
                out.send.push_back(QByteArray(1, static_cast<char>(kMsgSecureProof)) + MakeProof());
                state_ = State::Private;
                out.becamePrivate = true;
                break;
            }
            case State::AwaitProof: {
                if (type != kMsgSecureProof)
                    return Fail(std::move(out), QStringLiteral("no proof"));
                if (!need(kProofMessageBytes)) return out;
                const QByteArray proof = buffer_.mid(1, kProofBytes);
                buffer_.remove(0, kProofMessageBytes);
                if (!CheckProof(proof))
                    return Fail(std::move(out), QStringLiteral("the caller's proof is not valid"));
                state_ = State::Private;
                out.becamePrivate = true;
                break;
            }
            case State::Private: {
                if (type != kMsgSecureRecord)
                    return Fail(std::move(out),
                                QStringLiteral("a plain message in a private call"));
                if (!need(kRecordHeaderBytes)) return out;
                // Big-endian: the bytes 0x01 0x10 give 272. The casts keep bytes above 0x7F from
                // turning negative.
                const int len = (static_cast<std::uint8_t>(buffer_[1]) << 8) |
                                static_cast<std::uint8_t>(buffer_[2]);
                // At least one message byte and the tag, at most 4092 + 16 = 4108. Testing this
                // before waiting for the body means a wrong length fails at once.
                if (len < 16 + 1 || len > kRecordPlainMax + 16)
                    return Fail(std::move(out), QStringLiteral("record of a wrong length"));
                if (!need(kRecordHeaderBytes + len)) return out;
                QByteArray plain;
                // The record number is not sent; both ends count. A repeated, missing or reordered
                // record therefore meets the wrong nonce and does not open.
                const bool ok =
                    AeadOpen(keys_->controlRx, recvRecord_, "c",
                             QByteArrayView(buffer_).sliced(kRecordHeaderBytes, len), &plain);
                // Removed only now because the view passed to AeadOpen points into buffer_.
                buffer_.remove(0, kRecordHeaderBytes + len);
                if (!ok)
                    return Fail(std::move(out),
                                QStringLiteral("a control record did not open (altered, replayed "
                                               "or forged)"));
                ++recvRecord_;
                ++counters_.recordsOpened;
                out.deliver.push_back(std::move(plain));
                break;
            }
            default:
                return Fail(std::move(out), QStringLiteral("session failed"));
        }
    }
}

// An empty message gives no record and uses up no number, as Feed refuses records without content.
// In private, one record carries at most the first 4092 bytes of the message.
QByteArray CallSession::Seal(QByteArrayView message) {
    if (state_ == State::Clear) return message.toByteArray();
    if (state_ != State::Private || message.isEmpty()) return {};
    const QByteArrayView m = message.first(std::min<qsizetype>(message.size(), kRecordPlainMax));
    // The number is taken at sealing, so records have to be written to the stream in the order
    // they were sealed.
    const QByteArray sealed = AeadSeal(keys_->controlTx, sendRecord_++, "c", m);
    QByteArray out;
    out.reserve(kRecordHeaderBytes + sealed.size());
    out += static_cast<char>(kMsgSecureRecord);
    // The length counts the tag but not the header: a 10-byte message gives 26, sent as 0x00 0x1A,
    // and a record of 29 bytes.
    out += static_cast<char>((sealed.size() >> 8) & 0xFF);
    out += static_cast<char>(sealed.size() & 0xFF);
    out += sealed;
    return out;
}

// Datagrams can be lost or overtake each other, so the number travels with each one, readable but
// authenticated as associated data. 20 bytes of voice become 44 on the wire.
QByteArray CallSession::SealDatagram(QByteArrayView plain) {
    if (state_ != State::Private) return {};
    const std::uint64_t n = sendDatagram_++;
    char number[8];
    qToLittleEndian<quint64>(n, number);
    QByteArray out(number, 8);
    out += AeadSeal(keys_->voiceTx, n, QByteArrayView(number, 8), plain);
    return out;
}

// The window is consulted before decrypting, which spares the work for repeats. Here plain may be
// null when only the verdict matters.
CallSession::Opened CallSession::OpenDatagram(QByteArrayView wire, QByteArray* plain) {
    if (state_ != State::Private || wire.size() < kDatagramOverhead) {
        ++counters_.datagramsBad;
        return Opened::Bad;
    }
    const std::uint64_t n = qFromLittleEndian<quint64>(wire.data());
    if (anyDatagram_) {
        // With highest_ at 100, number 36 is too old, while 37 is still covered by bit 63.
        if (n + kReplayWindow <= highest_) {
            ++counters_.datagramsReplayed;
            return Opened::Replayed;
        }
        // The comparison has to come first: for a newer number highest_ - n would wrap round and
        // the shift would be out of range.
        if (n <= highest_ && (window_ >> (highest_ - n)) & 1u) {
            ++counters_.datagramsReplayed;
            return Opened::Replayed;
        }
    }
    QByteArray out;
    if (!AeadOpen(keys_->voiceRx, n, wire.first(8), wire.sliced(8), &out)) {
        ++counters_.datagramsBad;
        return Opened::Bad;
    }
    // Only an authentic datagram moves the window.
    if (!anyDatagram_) {
        // The first authentic datagram may carry any number, since earlier ones can have been
        // lost.
        anyDatagram_ = true;
        highest_ = n;
        window_ = 1;
    } else if (n > highest_) {
        const std::uint64_t shift = n - highest_;
        // Going from 100 to 103 shifts by 3, so 100 moves to bit 3 and 103 takes bit 0. Shifting a
        // 64-bit value by 64 or more is undefined in C++, so a larger jump starts a new window.
        window_ = shift >= 64 ? 1 : (window_ << shift) | 1u;
        highest_ = n;
    } else {
        // A late arrival: 98 with highest_ at 100 sets bit 2. The age test above keeps the
        // distance below 64.
        window_ |= std::uint64_t{1} << (highest_ - n);
    }
    ++counters_.datagramsOpened;
    if (plain) *plain = std::move(out);
    return Opened::Ok;
}

}  // namespace hvn::secure
