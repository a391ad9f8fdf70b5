#pragma once
// One invitation to a person who does not use the telephone yet: resolves the referral server
// (setting SKNServer), connects to its TCP port 7770, sends one request of exactly 1024 bytes,
// confirms when the reply passes the test and ends itself.
//
// Request: 52 53 00 01 | 52 53 01 00 | "Filler01" | cookie (40) | "Filler02" | friend's e-mail
// (64) | own e-mail (64) | own name (64) | message (768); every text field zero-terminated
// inside its size, so a longer text is cut (at a character boundary of its UTF-8).
// Reply: the first four bytes, least significant first, share a bit with 0x52530002.
#include "directory/DNSWnd.h"
#include "directory/ServerList.h"
#include "platform/AsyncSocket.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace hvn {

class IPrompter;

class CReferral : public AsyncSocket {
  public:
    static constexpr int kRequestSize = 1024;
    static constexpr int kMaxLookups = 9;  // the 10th attempt ends the client
    static constexpr quint32 kReplyMask = 0x52530002;

    struct Deps {
        IPrompter* prompter = nullptr;
        QHostAddress bind;
        QString host;  // SKNServer
        quint16 port = 7770;
        DNSWnd::Resolver resolver;
        // Called once when the client has ended (confirmed, or given up); the owner deletes it
        // later, never inside this call's own event.
        std::function<void(CReferral*)> ended;
    };

    explicit CReferral(Deps deps);
    ~CReferral() override;

    // 0, or -1 when owner is missing.
    int Start(const QString& ownName, const QString& ownEmail, const QString& friendName,
              const QString& friendEmail, const QString& message, const QString& cookie,
              const void* owner, int debug);

    static QByteArray BuildRequest(const QString& ownName, const QString& ownEmail,
                                   const QString& friendEmail, const QString& message,
                                   const QString& cookie);
    static bool ReplyConfirms(const QByteArray& reply);
    bool done() const { return done_; }
    int lookupAttempts() const { return lookupAttempts_; }

  protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnClose(int error) override {}

  private:
    void StartDns();
    void OnHostResolved(int error);
    void ConnectNow();
    void End();
    void Log(const char* tag, const QString& text) const;

    Deps deps_;
    std::unique_ptr<DNSWnd> dnsWnd_;
    ServerList servers_;
    QString ownName_, ownEmail_, friendName_, friendEmail_, message_, cookie_;
    int debug_ = 0;
    int lookupAttempts_ = 0;
    bool done_ = false;
};

}  // namespace hvn
