#pragma once
// End-to-end encryption of one call leg between two telephones of this version, whatever
// carries its bytes: a stream for the control messages and datagrams for the voice.
//
// The caller offers kCallCapability as a feature field of its caller ID (fields 5 on; older
// telephones read four, and field 4, the capability text they keep for the conference check,
// stays empty). A
// callee of this version answers with the handshake at once, before it rings:
//
//   callee -> caller  40 commit  H(callee's ephemeral key)                          33 bytes
//   caller -> callee  41 hello   caller's ephemeral X25519 key                      33 bytes
//   callee -> caller  42 reveal  callee's ephemeral key, callee's proof              145 bytes
//   caller -> callee  43 proof   caller's proof                                      113 bytes
//
// A proof is the long-term Ed25519 call key and its signature over the transcript, encrypted
// under the key of the ephemeral exchange (crypto_kx): it proves that the holder of that call
// key took part in this very exchange. The transcript hash T covers the commit and both
// ephemeral keys; every key of the call and the short authentication string (5 digits) come
// from the exchange and T. The commit stops a man in the middle from choosing his keys after
// seeing both sides' keys to make the two strings agree.
//
// Then every control message goes as one record, 44 | length (2 bytes, big-endian) |
// ChaCha20-Poly1305 of the message with the record number of its direction in the nonce; a
// record that does not open ends the call. A voice datagram becomes its number (8 bytes,
// little-endian) and the AEAD of the datagram under the voice key of its direction; numbers are
// checked against a window of the last 64, so a replayed, altered or forged datagram is dropped
// and counted. Keys are fresh for each call (new ephemeral keys) and differ per direction.
//
// A caller whose callee answers anything else than a commit talks to an old telephone: the
// session turns clear and says so (the call window shows "This call is not private").
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

namespace hvn::secure {

inline constexpr std::uint8_t kMsgSecureCommit = 40;
inline constexpr std::uint8_t kMsgSecureHello = 41;
inline constexpr std::uint8_t kMsgSecureReveal = 42;
inline constexpr std::uint8_t kMsgSecureProof = 43;
inline constexpr std::uint8_t kMsgSecureRecord = 44;
// The feature of the caller ID that asks for the handshake.
inline constexpr char kCallCapability[] = "hvs1";

inline constexpr int kProofBytes = 32 + 64 + 16;
inline constexpr int kCommitMessageBytes = 1 + 32;
inline constexpr int kHelloMessageBytes = 1 + 32;
inline constexpr int kRevealMessageBytes = 1 + 32 + kProofBytes;
inline constexpr int kProofMessageBytes = 1 + kProofBytes;
inline constexpr int kRecordHeaderBytes = 3;
inline constexpr int kRecordPlainMax = 4092;  // one type byte and 4091 bytes of text
inline constexpr int kDatagramOverhead = 8 + 16;
inline constexpr int kReplayWindow = 64;

// Whether field 5 of a caller ID asks for the encrypted call.
bool WantsPrivateCall(const QString& capability);

// A telephone's long-term call identity (Ed25519).
struct CallIdentity {
    QByteArray publicKey;  // 32 bytes
    QByteArray secretKey;  // 64 bytes
    bool valid() const { return publicKey.size() == 32 && secretKey.size() == 64; }
};
CallIdentity MakeCallIdentity();
// The identity of a stored secret key (64 bytes); invalid for anything else.
CallIdentity CallIdentityFromSecret(QByteArrayView secretKey);

struct SessionCounters {
    int datagramsOpened = 0;
    int datagramsBad = 0;       // did not open (altered, forged, wrong key, junk)
    int datagramsReplayed = 0;  // opened before, or older than the window
    int recordsOpened = 0;
};

class CallSession {
  public:
    enum class Role { Caller, Callee };
    enum class State {
        AwaitCommit,  // caller, right after its caller ID
        AwaitHello,   // callee, commit sent
        AwaitReveal,  // caller, hello sent
        AwaitProof,   // callee, reveal sent
        Private,
        Clear,  // the caller's peer is an old telephone
        Failed,
    };

    CallSession(Role role, CallIdentity identity);
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    // Callee: the first handshake message (the commit). Empty unless the callee is waiting to
    // start.
    QByteArray Start();

    struct Output {
        std::vector<QByteArray> send;     // to write on the stream, in order, as they are
        std::vector<QByteArray> deliver;  // control bytes to hand on, each as one read
        bool becamePrivate = false;
        bool becameClear = false;
        bool failed = false;
        QString why;  // when failed; never holds key material
    };
    // Bytes read from the stream.
    Output Feed(QByteArrayView bytes);

    // A control message to send: a record when private, the message itself when clear, empty
    // (nothing may be sent) during the handshake or after a failure.
    QByteArray Seal(QByteArrayView message);

    // Voice datagrams (private sessions only).
    QByteArray SealDatagram(QByteArrayView plain);
    enum class Opened { Ok, Bad, Replayed };
    Opened OpenDatagram(QByteArrayView wire, QByteArray* plain);

    Role role() const { return role_; }
    State state() const { return state_; }
    bool IsPrivate() const { return state_ == State::Private; }
    bool InHandshake() const;
    // The short authentication string, five digits ("04217"); empty until private.
    QString Sas() const { return sas_; }
    // The peer's proven call key (32 bytes); empty until private.
    QByteArray PeerKey() const { return peerKey_; }
    const SessionCounters& counters() const { return counters_; }

  private:
    struct Keys;
    Output Fail(Output out, const QString& why);
    bool Derive();
    QByteArray MakeProof();
    bool CheckProof(QByteArrayView proof);

    Role role_;
    State state_;
    CallIdentity identity_;
    QByteArray buffer_;
    QByteArray ephPublic_, ephSecret_;
    QByteArray commit_, peerEph_, transcript_;
    Keys* keys_ = nullptr;
    std::uint64_t sendRecord_ = 0, recvRecord_ = 0;
    std::uint64_t sendDatagram_ = 0;
    std::uint64_t highest_ = 0;  // highest datagram number opened
    std::uint64_t window_ = 0;   // bit i: number highest_ - i opened
    bool anyDatagram_ = false;
    bool started_ = false;
    QString sas_;
    QByteArray peerKey_;
    SessionCounters counters_;
};

}  // namespace hvn::secure
