#pragma once
// The telephone's side of staying current: the background download of a newer installer
// (timer 400 steps it while online), the offer to install it once per run, and the hand-off to
// the updater ("hvnup 1"), after which the telephone quits.
#include "call/CPhoneDlg.h"
#include "update/CDownload.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace hvn {

class SoftwareUpdate : public PhoneComponent, public IDownloadOwner {
  public:
    struct Options {
        // The text the directory server sent with the version (UpgradePrompt).
        std::function<QString()> upgradePrompt;
        // Starts a program detached in the installation folder (tests record instead).
        std::function<bool(const QString& program, const QStringList& args)> start;
        HostResolver resolver;  // default: the system's
        // The download server; default: the settings DownloadServer and DownloadPort.
        std::optional<DownloadServer> server;
        // The key updates must be signed with; default: the setting PublisherKey.
        std::optional<QByteArray> publisherKey;
    };
    static SoftwareUpdate* Install(CPhoneDlg& dlg, Options options);

    SoftwareUpdate(CPhoneDlg& dlg, Options options);
    ~SoftwareUpdate() override;

    // Creates and starts the download client (start-up, after the installation).
    void CreateDownload();
    void Step(int mode);
    bool OfferUpdate();
    CDownload* download() const { return download_.get(); }
    bool offerPending() const { return offerPending_; }
    // The updater's program: in the installation folder, else beside the telephone.
    QString UpdaterProgram() const;

    // IDownloadOwner.
    void ShowStatus(const QString& text) override;
    void ShowOnline(const QString& text) override;
    void Log(const QString& tag, const QString& text) override;
    int MessageBox(const QString& text, const QString& caption, unsigned style) override;

  private:
    CPhoneDlg& dlg_;
    Options options_;
    std::unique_ptr<CDownload> download_;
    bool offerPending_ = true;
};

}  // namespace hvn
