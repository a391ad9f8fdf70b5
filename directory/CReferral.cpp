/*
 * Sends one invitation over a stream connection. Start stores the texts and begins a look-up; its
 * answer fills the server list, ConnectNow tries the current entry, and OnConnect sends the
 * request or moves on to the next server. When the list runs out, a new look-up begins, up to a
 * fixed number. A confirming reply or that limit leads to End, which sets the done flag that the
 * socket and look-up callbacks check.
 */
#include "directory/CReferral.h"

#include "platform/Prompter.h"
#include "shell/DebugLog.h"

#include <QtEndian>

namespace hvn {

namespace {

// The UTF-8 of `text` cut to fit `size - 1` bytes without splitting a character.
QByteArray Fit(const QString& text, int size) {
    QByteArray b = text.toUtf8();
    if (b.size() < size) return b;
    // Leaves room for the final zero. With size 64 and a two-byte character in bytes 62 and 63, n
    // starts at 63, meets a continuation byte and steps back to 62, so the whole character is
    // dropped and 62 bytes remain.
    int n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(b[n]) & 0xC0) == 0x80) --n;
    return b.left(n);
}

void Put(QByteArray& block, int offset, const QByteArray& bytes) {
    std::copy(bytes.begin(), bytes.end(), block.begin() + offset);
}

}  // namespace

CReferral::CReferral(Deps deps) : deps_(std::move(deps)) {}

CReferral::~CReferral() = default;

void CReferral::Log(const char* tag, const QString& text) const {
    if (debug_) DebugLog(tag, text);
}

QByteArray CReferral::BuildRequest(const QString& ownName, const QString& ownEmail,
                                   const QString& friendEmail, const QString& message,
                                   const QString& cookie) {
    // The zero fill supplies the terminators and padding, as Put writes only the bytes it is given
    // and does no bounds check. The message ends at byte 1022 at the latest, so byte 1023 stays
    // zero.
    QByteArray block(kRequestSize, '\0');
    Put(block, 0, QByteArray::fromHex("52530001"));
    Put(block, 4, QByteArray::fromHex("52530100"));
    Put(block, 8, QByteArrayLiteral("Filler01"));
    Put(block, 16, cookie.toLatin1().left(40));
    Put(block, 56, QByteArrayLiteral("Filler02"));
    Put(block, 64, Fit(friendEmail, 64));
    Put(block, 128, Fit(ownEmail, 64));
    Put(block, 192, Fit(ownName, 64));
    Put(block, 256, Fit(message, 768));
    return block;
}

// One shared bit is enough: 02 00 00 00 reads as 2 and confirms, 01 00 00 00 reads as 1 and does
// not. Fewer than four bytes never confirm.
bool CReferral::ReplyConfirms(const QByteArray& reply) {
    if (reply.size() < 4) return false;
    return (qFromLittleEndian<quint32>(reply.constData()) & kReplyMask) != 0;
}

int CReferral::Start(const QString& ownName, const QString& ownEmail, const QString& friendName,
                     const QString& friendEmail, const QString& message, const QString& cookie,
                     const void* owner, int debug) {
    if (!owner) return -1;
    ownName_ = ownName;
    ownEmail_ = ownEmail;
    friendName_ = friendName;
    friendEmail_ = friendEmail;
    message_ = message;
    cookie_ = cookie;
    debug_ = debug;
    dnsWnd_ =
        std::make_unique<DNSWnd>([this](int error) { OnHostResolved(error); }, deps_.resolver);
    StartDns();
    return 0;
}

// Counts before comparing: calls 1 to 9 start a look-up, the 10th shows the box and ends the
// client.
void CReferral::StartDns() {
    if (++lookupAttempts_ > kMaxLookups) {
        if (deps_.prompter)
            deps_.prompter->MessageBox(
                QStringLiteral("Unable to contact the Skein Server.\nYou may not be connected to "
                               "the internet.\nPlease contact Tech Support at Brookfen!"),
                QStringLiteral("Halvern"), MB_OK | MB_ICONERROR);
        End();
        return;
    }
    dnsWnd_->StartLookup(deps_.host);
}

// A failed look-up leaves the server list as it was and still goes on to ConnectNow, which asks
// for another look-up if the list is empty.
void CReferral::OnHostResolved(int error) {
    if (error != 0) {
        if (deps_.prompter)
            deps_.prompter->MessageBox(
                QStringLiteral("Unable to Get DNS entry for Referral.\nPlease "
                               "contact Tech support at Brookfen!"),
                QStringLiteral("Halvern"), MB_OK | MB_ICONERROR);
    } else {
        servers_.LoadNames(dnsWnd_->addresses());
        Log("SKN_LOADNAMES", QStringLiteral("Loaded %1 Refer Servers").arg(servers_.count()));
    }
    if (done_) return;
    ConnectNow();
}

void CReferral::ConnectNow() {
    if (servers_.empty()) {
        // No address at all: a new look-up, counted like every other.
        StartDns();
        return;
    }
    Log("SKN_CONNECT",
        QStringLiteral("Connecting to %1 Skein Server").arg(servers_.Current().toString()));
    // A stream socket connects once: a fresh one for every attempt.
    Close();
    Create(Kind::Stream, 0, deps_.bind.isNull() ? DefaultBind() : deps_.bind);
    // An immediate failure takes the same path as a later one. The -1 keeps the error non-zero
    // when LastError gives 0, which OnConnect would take for success.
    if (!Connect(servers_.Current(), deps_.port)) OnConnect(LastError() ? LastError() : -1);
}

void CReferral::OnConnect(int error) {
    if (done_) return;
    if (error != 0) {
        // With three servers, a failure at index 2 makes it 3, past the end, and a new look-up
        // starts.
        servers_.setIndex(servers_.index() + 1);
        if (servers_.index() >= servers_.count())
            StartDns();
        else
            ConnectNow();
        return;
    }
    const QByteArray request = BuildRequest(ownName_, ownEmail_, friendEmail_, message_, cookie_);
    const int sent = Send(request.constData(), static_cast<int>(request.size()));
    if (sent >= 0) {
        Log("SENDDATA(SKEINSERV)", QStringLiteral("%1 bytes sent").arg(sent));
    } else {
        Log("SKN_SENDDATA", QStringLiteral("WINSOCK ERROR SEND: %1").arg(LastError()));
        if (deps_.prompter)
            deps_.prompter->MessageBox(QStringLiteral("WINSOCK ERROR SEND: %1").arg(LastError()),
                                       QStringLiteral("ERROR"), MB_OK);
    }
}

void CReferral::OnReceive(int error) {
    Log("SKN_ONRECEIVE", QStringLiteral("On received called"));
    QByteArray reply(kRequestSize, '\0');
    const int n = Receive(reply.data(), kRequestSize);
    if (n < 0) {
        Log("SKN_ONRECEIVE", QStringLiteral("ERROR : %1").arg(LastError()));
        return;
    }
    reply.resize(n);
    if (done_ || !ReplyConfirms(reply)) return;
    const QString text =
        QStringLiteral("%1 has been referred to %2").arg(QStringLiteral("Halvern"), friendName_);
    Log("MESSAGEBOX", QStringLiteral("Halvern: ") + text);
    if (deps_.prompter) deps_.prompter->MessageBox(text, QStringLiteral("Halvern"), MB_OK);
    End();
}

void CReferral::End() {
    if (done_) return;
    // Set before closing and notifying, so that a further End returns at once and the owner is
    // told only once.
    done_ = true;
    Close();
    if (deps_.ended) deps_.ended(this);
}

}  // namespace hvn
