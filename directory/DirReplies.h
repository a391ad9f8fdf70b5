#pragma once
// What the main window does with each directory datagram (WM_DIRREPLY): completes or abandons a
// call that waits for a look-up, offers a referral for a person who is no user, updates the
// presence marks, confirms or refuses a change of personal information, reacts to a refused
// login, takes the newest version and switches the online indicator on.
//
// The window is reached only through IDirReplyHost, so the handling can be driven by a table of
// datagrams in a test (and by the fuzzer) without a window or a socket.
#include <QString>

#include <array>
#include <cstdint>

namespace hvn {

struct PhoneSettings;
struct DebugState;

class IDirReplyHost {
  public:
    virtual ~IDirReplyHost() = default;
    virtual PhoneSettings& Settings() = 0;
    virtual const DebugState& Debug() = 0;
    virtual std::array<std::uint8_t, 3>& AvailableVersion() = 0;
    virtual QString& UpgradePrompt() = 0;
    // The e-mail a line is looking up (empty unless it is finding someone) and its name.
    virtual QString LineEmail(int line) = 0;
    virtual QString LineName(int line) = 0;
    // Both peer-address fields of the line.
    virtual void SetLineAddress(int line, const QString& address) = 0;
    virtual void HangUp(int line) = 0;
    virtual void Connect(int line) = 0;
    virtual void SetStatus(const QString& text) = 0;
    virtual void SetOnline(int on) = 0;
    virtual void BuddyUpdate(const QString& email, const QString& presence) = 0;
    virtual QString BuildBuddyList() = 0;
    // True when an update was accepted (the telephone is about to end).
    virtual bool OfferUpdate() = 0;
    virtual bool CommandWaits() = 0;
    virtual void RunPendingCommand() = 0;
    virtual void StartReferral(const QString& name, const QString& email,
                               const QString& message) = 0;
    virtual void ChangePersonalInfo() = 0;
    virtual void StartBrowser(const QString& page) = 0;
    virtual void SaveSettings() = 0;
    virtual void EnablePersonalInfoMenus() = 0;
    virtual void PlaySoundSync(const QString& file) = 0;
    virtual int MessageBox(const QString& text, const QString& caption, unsigned style) = 0;
    // The directory client.
    virtual void StartRegistration() = 0;
    virtual void StopRegistration() = 0;
    virtual void StopLookup(int line) = 0;
    virtual void BuddyStart(const QString& email, const QString& list) = 0;
    virtual void SetTimeout(const QString& text) = 0;
    virtual void SetUseCache(QChar c) = 0;
};

class DirReplies {
  public:
    explicit DirReplies(IDirReplyHost& host) : host_(host) {}

    // One datagram as the client posted it: command character, then the ';' fields.
    void OnDirReply(const QByteArray& datagram);
    void OnLoginRefused(bool ignore);

    // "%d.%d.%d" into three bytes (0 for what does not read).
    static std::array<std::uint8_t, 3> ParseVersion(const QString& text);

  private:
    void Log(const QString& text);
    int FindLine(const QString& email);

    IDirReplyHost& host_;
    bool detailOnly_ = false;  // the datagram in hand logs only in detail
};

}  // namespace hvn
