#pragma once
// The background download of a newer installer from the maker's download server.
//
// Every request is a fresh TCP connection carrying one line, "GET <path>?<query>\n", and the
// reply is the bare body ended by the server's close (HTTP/0.9):
//
//   file information  "GET /skein/getfile.cgi?cmd=1&file=1\n"
//                     -> one unused character, the size in decimal, ';', the stamp in decimal,
//                        optionally ';' and the installer's publisher signature in hex (for
//                        telephones before the manifest), ';' the manifest's signature in hex
//                        and ';' the signed manifest in hex (update/Manifest.h)
//   data              "GET /skein/getfile.cgi?cmd=2&file=1&offset=N&len=L\n"
//                     -> up to L bytes of the file from offset N
//   any request       -> a body containing "error": the server refuses
//
// The telephone's variant waits for a newer announced version (CheckVersion), fetches the file
// as "update_<version>.run" in pieces of 1024 bytes (256 during the silent moments of a call),
// resumes a partial file left by an earlier run, asks for the file information again at the end
// and, when the stamp is unchanged, leaves the installer as "update.run" with its signature as
// "update.run.sig". The updater's variant starts at once, writes "update.run" directly, drops a
// partial file more than two days old, has no verification and a 5.2 s watchdog on data
// connections.
//
// Nothing unverified is offered: the file information must carry a manifest signed by the
// publisher key that names a version newer than this program (and, in the telephone, the
// version announced) and the size announced, before a byte is fetched; the finished file must
// have the manifest's hash and version before it becomes "update.run" (with the manifest beside
// it). A file that fails is deleted, its stamp remembered for the run (it is not fetched again),
// the user told once in plain words and the reason logged.
//
// A reply is collected until the server closes (or the asked length has arrived), so a reply
// that arrives in several reads is read whole; bytes past the announced file size are dropped.
// Nothing is ever written outside the folder given at construction: the file names are built
// from three version numbers only.
//
// UI thread only: ticks (Step) and socket notifications arrive through the event loop.
#include "platform/AsyncSocket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace hvn {

// What the download shows and asks: the main window in the telephone, the updater's window.
class IDownloadOwner {
  public:
    virtual ~IDownloadOwner() = default;
    // Status line (control 1035 in the telephone, 1002 in the updater).
    virtual void ShowStatus(const QString& text) = 0;
    // The telephone's online indicator (control 1037); the updater has none.
    virtual void ShowOnline(const QString& text) = 0;
    // One log line (written only while the download's debug flag is set).
    virtual void Log(const QString& tag, const QString& text) = 0;
    virtual int MessageBox(const QString& text, const QString& caption, unsigned style) = 0;
};

// Host name look-up: calls `done` later (never inside the call) with 0 and the IPv4 addresses, or
// with an error number.
using HostResolver =
    std::function<void(const QString& host,
                       std::function<void(int error, const QList<QHostAddress>& addresses)> done)>;
// The system's resolver (QHostInfo).
HostResolver SystemResolver();

// Where the download server is: host name and port (settings DownloadServer, DownloadPort).
struct DownloadServer {
    QString host;
    quint16 port = 80;
};

class CDownload {
  public:
    enum class Variant { Telephone, Updater };

    // DownloadState values.
    static constexpr int kStopped = -1;
    static constexpr int kIdle = 0;
    static constexpr int kOpenFile = 1;
    static constexpr int kOpening = 2;
    static constexpr int kLookUp = 3;
    static constexpr int kLookingUp = 4;
    static constexpr int kConnectInfo = 5;
    static constexpr int kConnectingInfo = 6;
    static constexpr int kSendInfo = 7;
    static constexpr int kWaitInfo = 8;
    static constexpr int kConnectData = 9;
    static constexpr int kConnectingData = 10;
    static constexpr int kSendData = 11;
    static constexpr int kWaitData = 12;
    static constexpr int kDataReceived = 13;
    static constexpr int kFileComplete = 14;
    static constexpr int kConnectingVerify = 15;
    static constexpr int kSendVerify = 16;
    static constexpr int kWaitVerify = 17;
    static constexpr int kVerified = 18;
    static constexpr int kDone = 100;

    // Largest installer accepted; a file-information reply announcing more is refused.
    static constexpr std::int64_t kMaxFileSize = 256LL * 1024 * 1024;
    // Ticks of the updater's watchdog in state 10 before the connection is given up.
    static constexpr int kConnectWatchdogTicks = 25;
    // A reply that has not ended this long after its request is given up, and the next server
    // asked, as for a refused connection (a server that accepts and sends nothing held the
    // download for as long as it kept the connection open).
    static constexpr int kReadDeadlineMs = 10000;
    void SetReadDeadline(int ms) { readDeadlineMs_ = ms; }

    // `dir` is the installation folder the files live in.
    CDownload(Variant variant, DownloadServer server, QString dir, HostResolver resolver = {});
    ~CDownload();
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    // Keeps the owner, debug flag and the stamp setting; -1 without owner. The telephone's
    // download stays in state 0, the updater's goes to state 1.
    int Start(IDownloadOwner* owner, bool debug, std::uint32_t* stamp);
    // The announced version the telephone's download follows (AvailableVersion).
    void SetAvailableVersion(const std::array<std::uint8_t, 3>* available) {
        available_ = available;
    }
    // This program's version; a download starts only for a newer one.
    void SetProgramVersion(int major, int minor, int build);
    void SetDebug(bool on) { debug_ = on; }
    bool debug() const { return debug_; }

    // One tick. Mode 1: no call (1024-byte pieces); mode 2: a call in a silent moment (256).
    void Step(int mode);
    bool CheckVersion();
    bool IsDone() const { return state_ == kDone; }

    int state() const { return state_; }
    // False once the 10th look-up attempt has ended the client for this run.
    bool alive() const { return !ended_; }
    const QString& version() const { return version_; }
    std::uint32_t received() const { return received_; }
    std::uint32_t fileSize() const { return fileSize_; }
    int chunk() const { return chunk_; }
    int lookupAttempts() const { return lookupAttempts_; }
    const QList<QHostAddress>& addresses() const { return addresses_; }
    int serverIndex() const { return index_; }

    // File names in the installation folder.
    QString PartialFileName() const;  // "update_<version>.run" (updater: "update.run")
    static QString InstallerFileName() { return QStringLiteral("update.run"); }
    static QString SignatureFileName() { return QStringLiteral("update.run.sig"); }
    static QString ManifestFileName() { return QStringLiteral("update.run.manifest"); }
    static QString ManifestSignatureFileName() { return QStringLiteral("update.run.manifest.sig"); }

    // The key the manifest must be signed with (setting PublisherKey).
    void SetPublisherKey(const QByteArray& key) { publisherKey_ = key; }
    // The version the verified manifest names (valid once IsDone).
    QString verifiedVersion() const { return verifiedVersion_; }
    // Why the last file was refused; empty when none was.
    const QString& refusal() const { return refusal_; }
    bool WasRefused(std::uint32_t stamp) const;

    // Socket and look-up notifications (public so the connection and tests reach them).
    void OnConnect(int error);
    void OnReceive();
    void OnClose();
    void OnHostResolved(int error, const QList<QHostAddress>& addresses);

  private:
    class Connection;

    void Act();
    void OpenFile();
    void StartDns();
    void ConnectNext(int nextState);
    void SendRequest(const QByteArray& request, const char* tag, int nextState);
    void ProcessReply();
    struct FileInfo {
        std::uint32_t size = 0, stamp = 0;
        QByteArray signature, manifest, manifestSignature;
    };
    bool ParseFileInfo(const QByteArray& body, FileInfo* info);
    bool AcceptManifest(const FileInfo& info);
    bool CheckComplete();
    void Refuse(std::uint32_t stamp, const QString& why);
    void PutInPlace();
    void WriteSignature(const QString& path);
    void CloseConnection();
    void CloseFile();
    void Stop(const QString& why);
    void Trace(const char* tag, const QString& text);
    int Box(const QString& text, const QString& caption, unsigned style);
    QString Caption() const;
    QString FilePath(const QString& name) const;
    int ReplyLimit() const;

    Variant variant_;
    DownloadServer server_;
    QString dir_;
    HostResolver resolver_;
    IDownloadOwner* owner_ = nullptr;
    int state_ = kIdle;
    bool debug_ = false;
    bool ended_ = false;
    int lookupAttempts_ = 0;
    QString version_;
    QFile file_;
    std::uint32_t received_ = 0;
    std::uint32_t fileSize_ = 0;
    int chunk_ = 1024;
    std::uint32_t* stamp_ = nullptr;
    std::uint32_t ownStamp_ = 0;
    QByteArray signature_;  // from the last file-information reply (raw 64 bytes or empty)
    QByteArray manifest_, manifestSignature_;  // likewise, the signed manifest
    QByteArray publisherKey_;
    QString verifiedVersion_;
    QString refusal_;
    QList<std::uint32_t> refused_;  // stamps refused in this run (the newest few)
    bool toldRefusal_ = false;
    const std::array<std::uint8_t, 3>* available_ = nullptr;
    long programVersion_ = 0;
    QList<QHostAddress> addresses_;
    int index_ = 0;
    int watchdog_ = 0;
    int readDeadlineMs_ = kReadDeadlineMs;
    QElapsedTimer requestSent_;
    std::unique_ptr<Connection> conn_;
    QByteArray reply_;
    bool replyDone_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace hvn
