/*
 * Fetches a newer installer piece by piece, with a fresh connection for each request, and accepts
 * it once it matches its signed manifest. Step takes at most one action for the current state_;
 * connects, replies and look-up results arrive between ticks and set the state the next tick acts
 * on. The partial file is opened first, then the host name looked up, the file information asked
 * and checked, and data asked until received_ reaches fileSize_. A failed connection moves index_
 * to the next address, and an exhausted list leads back to opening the file. Start must come
 * first, since Step does nothing without an owner.
 */
#include "update/CDownload.h"

#include "platform/Prompter.h"
#include "shell/CPhoneApp.h"
#include "update/Manifest.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QPointer>
#include <QTimer>

#include <sodium.h>
#include <algorithm>
#include <cctype>

namespace hvn {
namespace {

constexpr int kMaxServers = 63;  // what one list holds
constexpr int kMaxLookups = 10;  // the 10th attempt ends the client
constexpr int kMaxRefused = 16;  // refused stamps remembered

constexpr QFileDevice::Permissions kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A small file of ours, readable by the user only.
void WritePrivate(const QString& path, const QByteArray& data) {
    // Removing first makes a new file, so a link or a file with wider permissions under this name
    // is not written into.
    QFile::remove(path);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    // The permissions are narrowed before the data goes in, so the content is not written while
    // others could still open the file.
    f.setPermissions(kPrivate);
    f.write(data);
}

}  // namespace

HostResolver SystemResolver() {
    return [](const QString& host, std::function<void(int, const QList<QHostAddress>&)> done) {
        // Each look-up gets its own context object: lookupHost needs one to deliver the result
        // through the event loop, and it is released after `done` has run.
        auto* context = new QObject;
        QHostInfo::lookupHost(host, context, [context, done](const QHostInfo& info) {
            QList<QHostAddress> v4;
            for (const QHostAddress& a : info.addresses())
                if (a.protocol() == QAbstractSocket::IPv4Protocol) v4 << a;
            // A host that has IPv6 addresses only counts as not found, so error 0 means the list
            // holds at least one address.
            const int error = info.error() != QHostInfo::NoError || v4.isEmpty() ? 11001 : 0;
            done(error, v4);
            context->deleteLater();
        });
    };
}

// One connection of the download: its events go to the client.
class CDownload::Connection : public AsyncSocket {
  public:
    explicit Connection(CDownload& owner) : owner_(owner) {}

  protected:
    // Error 0 is passed on too: the client's OnConnect handles both the success and the failure of
    // a connection.
    void OnConnect(int error) override { owner_.OnConnect(error); }
    void OnReceive(int) override { owner_.OnReceive(); }
    void OnClose(int) override { owner_.OnClose(); }

  private:
    // The client owns this connection through conn_ and closes it in its destructor, so the
    // reference stays valid.
    CDownload& owner_;
};

// An empty resolver is replaced by the system's, so StartDns can call resolver_ without a test.
CDownload::CDownload(Variant variant, DownloadServer server, QString dir, HostResolver resolver)
    : variant_(variant),
      server_(std::move(server)),
      dir_(std::move(dir)),
      resolver_(resolver ? std::move(resolver) : SystemResolver()) {
    SetProgramVersion(ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch);
}

// The partial file stays on disk for a later run to resume. A look-up still under way finds alive_
// expired and does not touch this object.
CDownload::~CDownload() {
    CloseConnection();
    CloseFile();
}

void CDownload::SetProgramVersion(int major, int minor, int build) {
    programVersion_ = VersionNumber(major, minor, build);
}

// Neither the look-up count nor ended_ is reset here, so a client that has ended stays ended.
// `stamp` is kept as a pointer and written with each file information, so it must outlive the
// download.
int CDownload::Start(IDownloadOwner* owner, bool debug, std::uint32_t* stamp) {
    if (!owner) return -1;
    owner_ = owner;
    debug_ = debug;
    stamp_ = stamp ? stamp : &ownStamp_;
    if (variant_ == Variant::Updater) state_ = kOpenFile;
    return 0;
}

// The telephone's name depends on version_, so any work on the old partial file has to be done
// before version_ changes. The updater's partial file already bears the final name.
QString CDownload::PartialFileName() const {
    if (variant_ == Variant::Updater) return InstallerFileName();
    return QStringLiteral("update_%1.run").arg(version_);
}

QString CDownload::FilePath(const QString& name) const {
    return QDir(dir_).filePath(name);
}

QString CDownload::Caption() const {
    return variant_ == Variant::Updater ? QStringLiteral("Halvern Update")
                                        : QStringLiteral("Halvern");
}

void CDownload::Trace(const char* tag, const QString& text) {
    if (debug_ && owner_) owner_->Log(QString::fromLatin1(tag), text);
}

int CDownload::Box(const QString& text, const QString& caption, unsigned style) {
    return owner_ ? owner_->MessageBox(text, caption, style) : IDOK;
}

// Returns true while a version newer than this program is announced, and restarts the download
// when that version differs from the one being followed. The same version leaves state_ alone, so
// a stopped download stays stopped until another version is announced.
bool CDownload::CheckVersion() {
    if (!available_) return false;
    const auto& v = *available_;
    // 0.0.0 stands for no announcement.
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) return false;
    if (VersionNumber(v[0], v[1], v[2]) <= programVersion_) return false;
    const QString text = QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]);
    if (text == version_) return true;
    // A different newer version: the partial file of the old one goes, the download restarts.
    CloseConnection();
    CloseFile();
    // With an empty version_, as at the first announcement of a run, nothing is deleted, so a
    // partial file from an earlier run can be resumed.
    if (!version_.isEmpty()) QFile::remove(FilePath(PartialFileName()));
    version_ = text;
    state_ = kOpenFile;
    return true;
}

// The order matters: the reply deadline first, then the version check or the watchdog, and Act
// last, so that a state changed by the earlier steps is acted on in the same tick.
void CDownload::Step(int mode) {
    if (ended_ || !owner_) return;
    if ((state_ == kWaitInfo || state_ == kWaitData || state_ == kWaitVerify) && conn_ &&
        requestSent_.isValid() && requestSent_.elapsed() > readDeadlineMs_) {
        Trace("DOWNLOAD_TIMEOUT", QStringLiteral("No reply within %1 ms").arg(readDeadlineMs_));
        // Treated as a failed connection: OnConnect drops the socket and picks the next address,
        // or the reopening of the file after the last one.
        OnConnect(WSAETIMEDOUT);
    }
    if (variant_ == Variant::Telephone) {
        chunk_ = mode == 2 ? 256 : 1024;
        if (!CheckVersion()) return;
    } else {
        chunk_ = 1024;
        // A data connection that has not come up within 26 ticks (5.2 s) is tried again.
        if (state_ == kConnectingData && ++watchdog_ > kConnectWatchdogTicks) {
            // index_ is left alone, so Act below connects to the same server again, and
            // ConnectNext sets the watchdog back to 0.
            CloseConnection();
            state_ = kDataReceived;
        }
    }
    Act();
}

// Does the one action due in this state. The connecting, waiting and looking-up states fall to the
// default, because a notification moves them on. A data piece therefore needs at least two ticks,
// one to connect and one to send.
void CDownload::Act() {
    switch (state_) {
        case kOpenFile:
            OpenFile();
            break;
        case kLookUp:
            StartDns();
            break;
        case kConnectInfo:
            ConnectNext(kConnectingInfo);
            break;
        // The first piece and every later one take the same path; the offset comes from received_
        // when the request is sent.
        case kConnectData:
        case kDataReceived:
            ConnectNext(kConnectingData);
            break;
        case kFileComplete:
            ConnectNext(kConnectingVerify);
            break;
        case kSendInfo:
            if (variant_ == Variant::Updater)
                owner_->ShowStatus(QStringLiteral("Retrieving Remote File Information..."));
            SendRequest("GET /skein/getfile.cgi?cmd=1&file=1\n", "GETREMOTEFILEINFO", kWaitInfo);
            break;
        // The full chunk_ is asked even when less is left. For a file of 2500 bytes in pieces of
        // 1024 the offsets are 0, 1024 and 2048, and the last reply brings 452 bytes.
        case kSendData:
            SendRequest(QStringLiteral("GET /skein/getfile.cgi?cmd=2&file=1&offset=%1&len=%2\n")
                            .arg(received_)
                            .arg(chunk_)
                            .toLatin1(),
                        "GETDATA", kWaitData);
            break;
        case kSendVerify:
            SendRequest("GET /skein/getfile.cgi?cmd=1&file=1\n", "VERIFYREMOTEFILEINFO",
                        kWaitVerify);
            break;
        case kVerified:
            // Offered only once the file is the one the manifest describes.
            if (CheckComplete()) {
                PutInPlace();
                state_ = kDone;
            }
            break;
        default:
            break;
    }
}

// Opens the partial file for appending and sets received_ to its size, which is the offset the
// download resumes from. This is also the way back after every server failed, so pieces already
// stored are normally not fetched again.
void CDownload::OpenFile() {
    state_ = kOpening;
    if (variant_ == Variant::Updater)
        owner_->ShowStatus(QStringLiteral("Retrieving Local File Information..."));
    CloseFile();
    const QString name = PartialFileName();
    const QString path = FilePath(name);
    const QFileInfo info(path);
    received_ = 0;
    if (info.exists()) {
        // Whole days, rounded down: 71 hours give 2 and the file is kept, 72 hours give 3 and the
        // updater deletes it.
        const qint64 ageDays = info.lastModified().secsTo(QDateTime::currentDateTime()) / 86400;
        if (variant_ == Variant::Updater && ageDays > 2) {
            // A file left from an attempt days ago is not resumed.
            QFile::remove(path);
        } else {
            // The limit of 256 MiB keeps the size within 32 bits. Whether the file is too long for
            // the one on offer is decided when the file information arrives.
            received_ =
                static_cast<std::uint32_t>(std::clamp<qint64>(info.size(), 0, kMaxFileSize));
        }
    }
    file_.setFileName(path);
    if (info.exists() && !info.isFile()) {
        // Something other than a plain file under our name: never append to it.
    } else if (file_.open(QIODevice::Append)) {
        // A partial installer is the user's business only.
        file_.setPermissions(kPrivate);
        state_ = kLookUp;
        return;
    }
    Box(QStringLiteral("Unable to open update file '%1'\nPlease contact technical support")
            .arg(name),
        Caption(), MB_OK | MB_ICONERROR);
    state_ = kStopped;
}

void CDownload::StartDns() {
    ++lookupAttempts_;
    // The count covers the whole life of the client and is not reset by a success. Nine look-ups
    // can reach the resolver; the tenth try shows the message instead.
    if (lookupAttempts_ >= kMaxLookups) {
        Box(QStringLiteral(
                "Unable to contact the download Server.\nYou may not be connected to the "
                "internet.\nPlease contact Tech Support at Brookfen!"),
            Caption(), MB_OK | MB_ICONERROR);
        // The client ends for the rest of the run.
        ended_ = true;
        CloseConnection();
        CloseFile();
        return;
    }
    state_ = kLookingUp;
    if (variant_ == Variant::Updater)
        owner_->ShowStatus(QStringLiteral("Waiting for DNS to respond..."));
    // The callback holds a weak pointer and tests it before it reads any member, since `this` may
    // be gone when the result comes.
    std::weak_ptr<int> alive = alive_;
    const int attempt = lookupAttempts_;
    resolver_(server_.host, [this, alive, attempt](int error, const QList<QHostAddress>& list) {
        // A result for a client that is gone, or for an earlier look-up, is dropped.
        if (alive.expired() || attempt != lookupAttempts_) return;
        OnHostResolved(error, list);
    });
}

// The state test drops a result that comes after a new version has sent the client back to
// kOpenFile but before the next look-up has raised the attempt number.
void CDownload::OnHostResolved(int error, const QList<QHostAddress>& addresses) {
    if (ended_ || state_ != kLookingUp) return;
    QList<QHostAddress> v4;
    // Filtered here as well, because the resolver can be supplied from outside. Addresses beyond
    // the first 63 are ignored.
    for (const QHostAddress& a : addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol && v4.size() < kMaxServers) v4 << a;
    if (error != 0 || v4.isEmpty()) {
        Box(QStringLiteral(
                "Unable to Get DNS entry for download.\nPlease contact Tech support at Brookfen!"),
            Caption(), MB_OK | MB_ICONERROR);
        // A failed look-up is not repeated by the ticks: kStopped has no action in Act.
        state_ = kStopped;
        return;
    }
    if (variant_ == Variant::Updater)
        owner_->ShowStatus(QStringLiteral("Processing DNS reponse..."));
    addresses_ = v4;
    index_ = 0;
    Trace("DOWNLOAD_LOADNAMES", QStringLiteral("Loaded %1 Download Servers").arg(v4.size()));
    state_ = kConnectInfo;
}

// Starts a connection to the current address and sets nextState first, because OnConnect reads
// state_ to tell which request the connection is for.
void CDownload::ConnectNext(int nextState) {
    CloseConnection();
    watchdog_ = 0;
    // The previous reply left replyDone_ set; without this reset OnReceive and OnClose would
    // ignore the new connection.
    reply_.clear();
    replyDone_ = false;
    state_ = nextState;
    if (addresses_.isEmpty() || index_ >= addresses_.size()) {
        OnConnect(WSAEHOSTUNREACH);
        return;
    }
    const QHostAddress address = addresses_.at(index_);
    Trace("DOWNLOAD_CONNECT",
          QStringLiteral("Connecting to %1 download Server").arg(address.toString()));
    conn_ = std::make_unique<Connection>(*this);
    // A connection that cannot even be started counts as refused, so nothing waits without end.
    if (!conn_->Create(AsyncSocket::Kind::Stream) || !conn_->Connect(address, server_.port))
        OnConnect(conn_->LastError() ? conn_->LastError() : WSAECONNREFUSED);
}

// Called by the socket, and also directly for timeouts, failed sends and early closes, so that all
// of them move on to the next server in one way.
void CDownload::OnConnect(int error) {
    if (error != 0) {
        // The final check of a complete file goes on with the check: the file is closed, and
        // fetching data again would never complete it.
        const bool verifying =
            state_ == kConnectingVerify || state_ == kSendVerify || state_ == kWaitVerify;
        CloseConnection();
        ++index_;
        if (index_ >= addresses_.size()) {
            // The whole list failed: reopen the file and look the name up again.
            CloseFile();
            state_ = kOpenFile;
        } else {
            // After a failure during data the next server is asked for its file information again
            // and has to pass AcceptManifest. received_ is kept, so the data goes on from the same
            // offset.
            state_ = verifying ? kFileComplete : kConnectInfo;
        }
        return;
    }
    switch (state_) {
        case kConnectingInfo:
            state_ = kSendInfo;
            break;
        case kConnectingData:
            state_ = kSendData;
            break;
        case kConnectingVerify:
            state_ = kSendVerify;
            break;
        default:
            state_ = kStopped;
            break;
    }
}

void CDownload::SendRequest(const QByteArray& request, const char* tag, int nextState) {
    // The waiting state is set before sending, so that a failed send during the final check is
    // still recognised as such in OnConnect.
    state_ = nextState;
    reply_.clear();
    replyDone_ = false;
    // The reply deadline runs from here; Step compares it while one of the three waiting states
    // lasts.
    requestSent_.start();
    const int sent = conn_ ? conn_->Send(request.constData(), int(request.size())) : -1;
    if (sent < 0) {
        // Read before OnConnect is called, which destroys the connection.
        const int error = conn_ ? conn_->LastError() : WSAENOTCONN;
        Trace(tag, QStringLiteral("WINSOCK ERROR SEND: %1").arg(error));
        Box(QStringLiteral("WINSOCK ERROR SEND: %1").arg(error), QStringLiteral("ERROR"),
            MB_OK | MB_ICONERROR);
        // No reply can come: as a failed connection, the next server is asked.
        OnConnect(error ? error : WSAENOTCONN);
        return;
    }
    Trace(tag, QStringLiteral("%1 bytes sent").arg(sent));
}

// chunk_ can change at a tick while a piece is on its way, and the limit with it. The bytes kept
// are still an unbroken run from the asked offset, so the next request goes on correctly from
// received_.
int CDownload::ReplyLimit() const {
    return state_ == kWaitData ? chunk_ : 1024;
}

// Collects what has arrived into reply_. File information has no length of its own, so it is
// complete only at the close; a data piece is also complete once the asked length is there.
void CDownload::OnReceive() {
    if (!conn_ || replyDone_) return;
    Trace("DOWNLOAD_ONRECEIVE", QStringLiteral("On receive called"));
    char buf[1024];
    int total = 0;
    for (;;) {
        const int n = conn_->Receive(buf, sizeof buf);
        if (n < 0) {
            // WSAEWOULDBLOCK is the normal end of the loop: nothing more to read for now. Other
            // errors are logged only, and the state is left as it is.
            if (conn_->LastError() != WSAEWOULDBLOCK)
                Trace("DOWNLOAD_ONRECEIVE", QStringLiteral("ERROR : %1").arg(conn_->LastError()));
            break;
        }
        if (n == 0) break;
        // Counts what was read, for the log, including bytes that are then dropped.
        total += n;
        // Bytes past what the request can give are never kept.
        const int room = ReplyLimit() - int(reply_.size());
        if (room > 0) reply_.append(buf, std::min(n, room));
    }
    Trace("DOWNLOAD_ONRECEIVE", QStringLiteral("Bytes Received %1").arg(total));
    // A whole piece has arrived: no need to wait for the close.
    if (state_ == kWaitData && reply_.size() >= ReplyLimit()) ProcessReply();
}

void CDownload::OnClose() {
    if (!conn_ || replyDone_) return;
    // Closed by the server before the request went out: as a failed connection, the next server
    // is asked (else the request would go to no connection and the download wait for ever).
    if (state_ == kSendInfo || state_ == kSendData || state_ == kSendVerify) {
        Trace("DOWNLOAD_ONCLOSE", QStringLiteral("Closed before the request"));
        OnConnect(WSAECONNRESET);
        return;
    }
    // Data can still be unread when the close is reported, so it is fetched first. That may
    // already complete a piece and process it, hence the second test of replyDone_.
    OnReceive();
    if (!replyDone_) ProcessReply();
}

// Returns false when the size or the stamp is unusable. Signatures or a manifest that are absent
// or malformed do not fail here: they stay empty and are left for the later checks.
bool CDownload::ParseFileInfo(const QByteArray& body, FileInfo* info) {
    // <one character><size>;<stamp>[;<signature hex>[;<manifest signature hex>;<manifest hex>]]
    if (body.size() < 2) return false;
    // The first character is dropped unread: "x2500;77" gives the size 2500 and the stamp 77.
    // QList::value returns an empty field past the end, so short replies need no length tests
    // below.
    const QList<QByteArray> fields = body.mid(1).trimmed().split(';');
    auto number = [](const QByteArray& text, std::uint64_t max, std::uint64_t* out) {
        const QByteArray t = text.trimmed();
        // Twelve digits at most cannot overflow 64 bits; the value is then held against its own
        // maximum, so a stamp of 4294967296 is refused.
        if (t.isEmpty() || t.size() > 12) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        *out = t.toULongLong();
        return *out <= max;
    };
    auto hex = [](const QByteArray& text, int maxBytes) {
        const QByteArray t = text.trimmed();
        if (t.isEmpty() || t.size() % 2 || t.size() > 2 * maxBytes) return QByteArray();
        for (char c : t)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return QByteArray();
        return QByteArray::fromHex(t);
    };
    std::uint64_t s = 0, st = 0;
    if (!number(fields.value(0), kMaxFileSize, &s)) return false;
    if (fields.size() >= 2 && !number(fields.value(1), 0xFFFFFFFFull, &st)) return false;
    // The updater accepts a reply without a stamp and takes it as 0.
    if (variant_ == Variant::Telephone && fields.size() < 2) return false;
    *info = FileInfo();
    info->size = static_cast<std::uint32_t>(s);
    info->stamp = static_cast<std::uint32_t>(st);
    const QByteArray sig = hex(fields.value(2), crypto_sign_BYTES);
    if (sig.size() == crypto_sign_BYTES) info->signature = sig;
    const QByteArray manifestSig = hex(fields.value(3), crypto_sign_BYTES);
    if (manifestSig.size() == crypto_sign_BYTES) info->manifestSignature = manifestSig;
    info->manifest = hex(fields.value(4), kMaxManifestBytes);
    return true;
}

bool CDownload::WasRefused(std::uint32_t stamp) const {
    return refused_.contains(stamp);
}

// Decides before any data is asked whether the offered file may be fetched. On success it keeps
// the manifest and signatures for the final checks; otherwise state_ is kStopped on return.
bool CDownload::AcceptManifest(const FileInfo& info) {
    if (WasRefused(info.stamp)) {
        // Refused once in this run already: not fetched again, not told again.
        Trace("DOWNLOAD_REFUSED", QStringLiteral("File %1 was refused before").arg(info.stamp));
        state_ = kStopped;
        return false;
    }
    UpdateManifest m;
    QString why;
    // This branch is empty because CheckManifest is handed `why` for the reason; control goes on
    // to Refuse below.
    if (!CheckManifest(info.manifest, info.manifestSignature, publisherKey_, programVersion_, &m,
                       &why)) {
    } else if (m.size != info.size) {
        why = QStringLiteral("it is not the size the publisher signed");
    } else if (variant_ == Variant::Telephone && m.VersionText() != version_) {
        why = QStringLiteral("it was announced as version %1 but is version %2")
                  .arg(version_, m.VersionText());
    } else {
        signature_ = info.signature;
        manifest_ = info.manifest;
        manifestSignature_ = info.manifestSignature;
        return true;
    }
    Refuse(info.stamp, why);
    return false;
}

// Checks the finished file on disk against manifest_, which AcceptManifest has already let
// through, so it is only parsed here. The size is tested before readAll because the whole file is
// taken into memory. On failure Refuse has already deleted the file and stopped the download.
bool CDownload::CheckComplete() {
    UpdateManifest m;
    QString why;
    QFile f(FilePath(PartialFileName()));
    if (!ParseManifest(manifest_, &m)) {
        why = QStringLiteral("its signed description cannot be read");
    } else if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileSize) {
        why = QStringLiteral("the downloaded file cannot be read");
    } else if (CheckInstaller(f.readAll(), m, &why)) {
        verifiedVersion_ = m.VersionText();
        return true;
    }
    // Closed before Refuse deletes the file, since Windows does not delete a file that is open.
    f.close();
    Refuse(*stamp_, why);
    return false;
}

// Ends a download for good: the stamp is remembered, the partial file deleted and state_ stopped
// before the user is told. Stop, in contrast, leaves the file and the stamp list alone.
void CDownload::Refuse(std::uint32_t stamp, const QString& why) {
    refusal_ = why;
    // A stamp is listed once. With 16 held, a 17th pushes out the oldest, which could then be
    // offered again.
    if (!refused_.contains(stamp)) refused_.append(stamp);
    while (refused_.size() > kMaxRefused) refused_.removeFirst();
    CloseConnection();
    CloseFile();
    QFile::remove(FilePath(PartialFileName()));
    state_ = kStopped;
    Trace("DOWNLOAD_REFUSED", QStringLiteral("Update refused (file %1): %2").arg(stamp).arg(why));
    // The user hears of it once per run, whatever else is offered afterwards.
    if (toldRefusal_) return;
    toldRefusal_ = true;
    Box(QStringLiteral("An update of Halvern was refused: %1.\nNothing was installed; the version "
                       "you have keeps running.")
            .arg(why),
        Caption(), MB_OK | MB_ICONWARNING);
}

void CDownload::ProcessReply() {
    // Set first, so that further notifications from this connection are ignored.
    replyDone_ = true;
    const QByteArray body = reply_;
    reply_.clear();
    // The telephone stops at a refusal, wherever "error" stands in the reply.
    if (variant_ == Variant::Telephone && body.contains("error")) {
        Stop(QStringLiteral("refused"));
        CloseConnection();
        return;
    }
    switch (state_) {
        case kWaitInfo: {
            FileInfo info;
            if (!ParseFileInfo(body, &info)) {
                Stop(QStringLiteral("bad file information"));
                CloseConnection();
                return;
            }
            // Taken over before the manifest is checked; the data and verification steps compare
            // against these values.
            fileSize_ = info.size;
            *stamp_ = info.stamp;
            Trace("DOWNLOAD_ONRECEIVE",
                  QStringLiteral("FileSize:%1 FileStamp:%2").arg(fileSize_).arg(info.stamp));
            // Nothing is fetched that the publisher did not sign as a newer version.
            if (!AcceptManifest(info)) {
                CloseConnection();
                return;
            }
            // A file of exactly the announced size is left as it is and goes straight to the
            // completion test at the end.
            if (received_ > fileSize_ && file_.isOpen()) {
                // The partial file is longer than the file on the server: it is not a piece of
                // it. Start again from the beginning.
                file_.resize(0);
                received_ = 0;
            }
            state_ = kConnectData;
            break;
        }
        case kWaitVerify: {
            FileInfo info;
            // The final check demands the same size, stamp, manifest and manifest signature as at
            // the start. The installer's own signature is not compared but taken from this newer
            // reply.
            if (ParseFileInfo(body, &info) && info.size == fileSize_ && info.stamp == *stamp_ &&
                info.manifest == manifest_ && info.manifestSignature == manifestSignature_) {
                signature_ = info.signature;
                state_ = kVerified;
            } else {
                // The file on the server changed meanwhile: start over from offset 0.
                CloseFile();
                QFile::remove(FilePath(PartialFileName()));
                state_ = kOpenFile;
            }
            break;
        }
        case kWaitData: {
            const std::uint32_t old = received_;
            // Computed in 64 bits, so a received_ above fileSize_ gives a negative number instead
            // of wrapping round. With 2048 of 2500 bytes stored, a reply of 1024 bytes adds 452.
            const qint64 want = std::min<qint64>(body.size(), qint64(fileSize_) - received_);
            if (want > 0) {
                if (!file_.isOpen() || file_.write(body.constData(), want) != want ||
                    !file_.flush()) {
                    CloseConnection();
                    CloseFile();
                    Box(QStringLiteral(
                            "Unable to open update file '%1'\nPlease contact technical support")
                            .arg(PartialFileName()),
                        Caption(), MB_OK | MB_ICONERROR);
                    state_ = kStopped;
                    return;
                }
                // Counted only after the write and the flush succeeded, so the next offset matches
                // what the file holds.
                received_ += static_cast<std::uint32_t>(want);
            }
            Trace("DOWNLOAD_ONRECEIVE",
                  QStringLiteral("OldFileSize:%1 Received:%2 NewFileSize:%3 of %4")
                      .arg(old)
                      .arg(body.size())
                      .arg(received_)
                      .arg(fileSize_));
            state_ = kDataReceived;
            // An announced size of 0 shows as 100 percent instead of dividing by zero. 1024 of
            // 2500 bytes shows as 41.0%.
            const double percent = fileSize_ ? 100.0 * received_ / fileSize_ : 100.0;
            if (variant_ == Variant::Telephone)
                owner_->ShowOnline(QString::asprintf("Receiving Update (%.1f%%)", percent));
            else
                owner_->ShowStatus(QString::asprintf("%u bytes of %u received (%.1f%% Complete)",
                                                     received_, fileSize_, percent));
            break;
        }
        default:
            break;
    }
    // kConnectData is included for a resumed file that is already whole: no data request is made
    // for it.
    if ((state_ == kConnectData || state_ == kDataReceived) && file_.isOpen() &&
        received_ >= fileSize_) {
        CloseFile();
        if (variant_ == Variant::Telephone) {
            owner_->ShowOnline(QStringLiteral("Online"));
            // The telephone asks for the file information once more before the file is checked;
            // the updater checks it at once.
            state_ = kFileComplete;
        } else if (CheckComplete()) {
            WriteSignature(FilePath(SignatureFileName()));
            WritePrivate(FilePath(ManifestFileName()), manifest_);
            WritePrivate(FilePath(ManifestSignatureFileName()), manifestSignature_);
            state_ = kDone;
        }
    }
    // The next request needs a connection of its own, which ConnectNext opens at a later tick.
    CloseConnection();
}

// Gives the checked partial file its final name. The old installer goes first because
// QFile::rename does not overwrite, and the old signature goes before the rename so that it never
// stands beside the new installer.
void CDownload::PutInPlace() {
    QFile::remove(FilePath(InstallerFileName()));
    QFile::remove(FilePath(SignatureFileName()));
    QFile::rename(FilePath(PartialFileName()), FilePath(InstallerFileName()));
    WriteSignature(FilePath(SignatureFileName()));
    WritePrivate(FilePath(ManifestFileName()), manifest_);
    WritePrivate(FilePath(ManifestSignatureFileName()), manifestSignature_);
}

void CDownload::WriteSignature(const QString& path) {
    // Removed even when there is nothing to write, so a signature of an earlier installer does not
    // stay behind.
    QFile::remove(path);
    // Without a signature from the server there is no file: the updater then runs nothing.
    if (signature_.size() != crypto_sign_BYTES) return;
    WritePrivate(path, signature_);
}

// For a reply that refuses or cannot be read. The partial file is kept and can be resumed by a
// later run.
void CDownload::Stop(const QString& why) {
    Trace("DOWNLOAD_ONRECEIVE", QStringLiteral("Download stopped: %1").arg(why));
    state_ = kStopped;
    if (owner_) owner_->ShowStatus(QStringLiteral(" Automatic Download Disabled"));
}

// Does nothing without a connection, so error paths can call it again after another method already
// has.
void CDownload::CloseConnection() {
    if (!conn_) return;
    conn_->Close();
    conn_.reset();
}

void CDownload::CloseFile() {
    if (file_.isOpen()) file_.close();
}

}  // namespace hvn
