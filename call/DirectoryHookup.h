#pragma once
// The window's side of the directory service and of the speed dial list: creates the directory
// client, the reply handling, the speed dial list over control 1072 and the referral clients,
// and plugs them into the window's hooks (start-up, commands, messages 0x402/0x403, timers
// 198-202 and 400, shutdown). The logic lives in directory/ and contacts/; this file only
// translates between them and the window.
#include "call/CPhoneDlg.h"
#include "directory/DirReplies.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;

namespace hvn {

class CDirServer;
class CReferral;
class SpeedDialBook;

// The speed dial list of a window over its control 1072 and hvn.lst, with the New Name dialog
// for "[Call New User]".
std::unique_ptr<SpeedDialBook> MakeSpeedDialBook(CPhoneDlg& dlg);

// The notice of the message window in its plainest form: a small window that shows one line and
// goes away after 7 seconds. The full message window replaces it through ext.notify.
class NoticeWindow : public QWidget {
    Q_OBJECT
  public:
    explicit NoticeWindow(QWidget* owner);
    void Notify(const QString& text);
    QString text() const;

  private:
    QLabel* label_;
};

class DirectoryComponent : public PhoneComponent, public IDirReplyHost {
  public:
    static constexpr int kOnlineTickMs = 1000;

    explicit DirectoryComponent(CPhoneDlg& dlg);
    ~DirectoryComponent() override;
    static DirectoryComponent* Install(CPhoneDlg& dlg);

    CDirServer& dir() { return *dir_; }
    SpeedDialBook& book() { return *book_; }
    DirReplies& replies() { return replies_; }
    NoticeWindow* notice() { return notice_; }
    const std::vector<std::unique_ptr<CReferral>>& referrals() const { return referrals_; }

    void LoadNames(bool firstLoad);
    void ChangePersonalInfo() override;
    void OnSend();
    void EditSpeedDial();
    void OnOnlineTick();

    // IDirReplyHost.
    PhoneSettings& Settings() override;
    const DebugState& Debug() override;
    std::array<std::uint8_t, 3>& AvailableVersion() override;
    QString& UpgradePrompt() override { return upgradePrompt_; }
    QString LineEmail(int line) override;
    QString LineName(int line) override;
    void SetLineAddress(int line, const QString& address) override;
    void HangUp(int line) override;
    void Connect(int line) override;
    void SetStatus(const QString& text) override;
    void SetOnline(int on) override;
    void BuddyUpdate(const QString& email, const QString& presence) override;
    QString BuildBuddyList() override;
    bool OfferUpdate() override;
    bool CommandWaits() override;
    void RunPendingCommand() override;
    void StartReferral(const QString& name, const QString& email, const QString& message) override;
    void StartBrowser(const QString& page) override;
    void SaveSettings() override;
    void EnablePersonalInfoMenus() override;
    void PlaySoundSync(const QString& file) override;
    int MessageBox(const QString& text, const QString& caption, unsigned style) override;
    void StartRegistration() override;
    void StopRegistration() override;
    void StopLookup(int line) override;
    void BuddyStart(const QString& email, const QString& list) override;
    void SetTimeout(const QString& text) override;
    void SetUseCache(QChar c) override;

  private:
    void InstallHooks();
    void Notify(const QString& text);
    void Log(const char* tag, const QString& text);

    CPhoneDlg& dlg_;
    std::unique_ptr<SpeedDialBook> book_;
    std::unique_ptr<CDirServer> dir_;
    DirReplies replies_;
    std::vector<std::unique_ptr<CReferral>> referrals_;
    QPointer<NoticeWindow> notice_;
    QString upgradePrompt_;
    // The server refused the login: the next personal information is taken as it is and a new
    // registration made with it (a change request would be checked against the refused password).
    bool loginRefused_ = false;
    // The window asked for the registration (start-up, Do Not Disturb off): a first identity
    // entered later starts it.
    bool registrationWanted_ = false;
};

}  // namespace hvn
