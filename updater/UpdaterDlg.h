#pragma once
// The updater's window (dialog 102, "Halvern Upgrade"): downloads the installer when asked to,
// waits until the telephone of this home has ended, checks the installer's publisher signature
// and runs it; Cancel restarts the telephone instead.
//
// Argument "1": the installer is already there. "2" or none: download it first. Anything else:
// as Cancel. An installer ("update.run") without a valid signature ("update.run.sig") by the
// publisher key is deleted, never run, and the telephone is started again.
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "update/CDownload.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace hvn {

class UpdaterDlg : public QDialog, public IDownloadOwner, public ITimerClient {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 102;
    static constexpr int kStatusLine = 1002;
    static constexpr int kAnimation = 1003;
    static constexpr int kDebugTag = 1004;
    static constexpr int kDebugText = 1005;
    static constexpr int kDownloadTimer = 7000;
    static constexpr int kWaitTimer = 7001;

    struct Deps {
        QString argument;  // the command-line text
        QString dir;       // the installation folder (files and programs)
        DownloadServer server;
        QByteArray publisherKey;
        IPrompter* prompter = nullptr;  // default: Qt message boxes
        std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers;  // default: QtTimers
        HostResolver resolver;                                              // default: the system's
        // True while the telephone of this home runs (default: its single-instance socket).
        std::function<bool()> phoneRunning;
        // Starts a program detached in `dir` (default: QProcess::startDetached).
        std::function<bool(const QString& program, const QStringList& args)> start;
        std::function<void()> onEnded;  // the quit message
        // The version an update must be newer than (VersionNumber); default: the newer of this
        // program's and that of the installed telephone (`hvn --version`).
        std::function<long()> runningVersion;
    };

    explicit UpdaterDlg(Deps deps, QWidget* parent = nullptr);
    ~UpdaterDlg() override;

    void OnInitDialog();
    void OnTimer(int id) override;
    void RunUpdate();
    void RestartPhone();
    void ToggleDebug();

    // IDownloadOwner.
    void ShowStatus(const QString& text) override;
    void ShowOnline(const QString&) override {}
    void Log(const QString& tag, const QString& text) override;
    int MessageBox(const QString& text, const QString& caption, unsigned style) override;

    QString status() const;
    QString debugTag() const;
    QString debugText() const;
    bool debug() const { return debug_; }
    bool finished() const { return finished_; }
    bool ended() const { return ended_; }
    CDownload* download() const { return download_.get(); }
    ITimers& timers() { return *timers_; }
    // The telephone's program: in the installation folder, else beside this program.
    QString PhoneProgram() const;
    // The version the installed telephone reports, 0 when it reports none.
    static long InstalledPhoneVersion(const QString& program);

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void reject() override;

  private:
    void StopUpdater();

    Deps deps_;
    std::unique_ptr<IPrompter> ownPrompter_;
    IPrompter* prompter_ = nullptr;
    std::unique_ptr<ITimers> timers_;
    std::unique_ptr<CDownload> download_;
    QLabel* status_ = nullptr;
    QLabel* tag_ = nullptr;
    QLabel* text_ = nullptr;
    QProgressBar* animation_ = nullptr;
    bool finished_ = false;
    bool debug_ = false;
    bool ended_ = false;
};

}  // namespace hvn
