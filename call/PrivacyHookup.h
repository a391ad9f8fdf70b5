#pragma once
// The window's side of privacy (the logic is in secure/): the telephone's call key kept
// protected in the settings store, the directory server's pinned key and the sealed login, and
// the end-to-end encryption of each line (handshake after the caller ID, sealed control
// messages, sealed voice datagrams on the voice socket). The call window shows each line's
// state in the privacy mark (a lock and the five-digit code, or "This call is not private").
//
// Settings of its own (same key as the others):
//   Private       DWORD, default 1. 0 makes the telephone behave as older ones: the password in
//                 the clear and every call in the clear (for a server that cannot do better).
//   CallKey       bytes: the call key's secret, protected as the password is.
//   DIRServerKey  text "host#key": the directory server's key learnt at the first login.
//
// The call keys of the people on the speed dial list are remembered in hvn.keys beside hvn.lst
// (secure/ContactKeys.h): the first private call with a contact remembers its key; a later call
// that proves another key goes on, but the mark and the log say plainly that the contact's key
// has changed and the call is not verified; the new key is remembered once such a call was
// answered (the user has seen the change), else the next call says it again. A contact whose key
// is remembered and whose call comes out clear is marked as expected private.
#include "call/CPhoneDlg.h"
#include "call/ICallPrivacy.h"
#include "peer/CLineSocket.h"
#include "secure/CallSession.h"
#include "secure/DirectoryLogin.h"

#include <QHash>
#include <QPointer>

#include <array>
#include <memory>

class QLabel;

namespace hvn {

class CallControl;

inline constexpr const char* kPrivacyMarkName = "privacyMark";

class PrivacyComponent : public PhoneComponent, public ICallPrivacy, public IDatagramGuard {
  public:
    explicit PrivacyComponent(CPhoneDlg& dlg);
    ~PrivacyComponent() override;
    // Installs it after call control and before the directory component.
    static PrivacyComponent* Install(CPhoneDlg& dlg);
    static PrivacyComponent* Of(CPhoneDlg& dlg);

    bool Enabled() const { return enabled_; }
    // The login for the DIRServer setting (null: the old login, when privacy is off); *host
    // gets the host part of the setting.
    std::shared_ptr<secure::DirectoryLogin> LoginFor(const QString& dirServer, QString* host);
    void OnKeyVerdict(secure::DirectoryLogin::Verdict verdict);

    // ICallPrivacy.
    void AddCallerFeature(QByteArray& callerId) override;
    void OnCallerIdSent(int line) override;
    void Inbound(int line, QByteArrayView read,
                 const std::function<void(QByteArrayView, bool)>& walk) override;
    bool Outbound(int line, QByteArray& message) override;
    void OnLineEnded(int line) override;

    // IDatagramGuard (the voice socket).
    bool Protect(const QHostAddress& to, quint16 port, QByteArrayView plain,
                 QByteArray* wire) override;
    Verdict Unprotect(const QHostAddress& from, quint16 port, QByteArrayView wire,
                      QByteArray* plain) override;

    // What the privacy mark says.
    QString MarkText() const;
    const secure::CallSession* Session(int line) const;

  private:
    struct Line {
        std::unique_ptr<secure::CallSession> session;
        QByteArray stash;     // the caller ID held back until the handshake is done
        bool clear = false;   // a call in the clear (an older telephone)
        bool warned = false;  // the directory gave a call key, yet the call is clear
        QByteArray expected;  // the call key the directory gave for the callee
        std::uint64_t generation = 0;
        // The peer is this speed dial entry, whose remembered call key is not the one proven.
        QString contact, contactName;
        QByteArray changedFrom;
    };
    const secure::CallIdentity& Identity();
    void SendRaw(int line, const QByteArray& bytes);
    void Fail(int line, const QString& why);
    void BecamePrivate(int line);
    // `callerEmail`: the caller ID's, for a call that came in.
    void BecameClear(int line, const QString& callerEmail = {});
    void CheckContactKey(int line);
    // The speed dial entry of `email` (its name, and the keys file beside the list).
    bool FindContact(const QString& email, QString* name, QString* keysPath);
    void UpdateMark();
    void Log(const QString& text);
    int LineOf(const QHostAddress& address) const;
    bool OnDirReply(const WindowMessage& msg);
    CallControl* Calls();

    CPhoneDlg& dlg_;
    bool enabled_ = true;
    std::unique_ptr<secure::CallIdentity> identity_;
    std::array<Line, 3> lines_;
    QHash<QString, QByteArray> keysByEmail_;  // call keys from the look-ups (bounded)
    QString dirHost_;
    std::weak_ptr<secure::DirectoryLogin> login_;
    bool keyRefusalShown_ = false;
    QPointer<QLabel> mark_;
};

}  // namespace hvn
