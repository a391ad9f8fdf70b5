/*
 * Drives an update from download to installation through two timers that never run together.
 * OnInitDialog must be called after construction; it starts the download timer, whose ticks
 * advance the download until it is done, then hand over to the wait timer, which calls RunUpdate
 * until the telephone has ended. RunUpdate starts either the installer or the old telephone, and
 * Cancel leads to RestartPhone. Both ways end in StopUpdater, which sets ended_ so that late ticks
 * and further cancels do nothing.
 */
#include "updater/UpdaterDlg.h"

#include "platform/SingleInstance.h"
#include "platform/ui/QtPrompter.h"
#include "shell/CPhoneApp.h"
#include "update/Manifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace hvn {

// Each dependency the caller left empty gets its default here, so later code calls phoneRunning,
// start and runningVersion without testing them.
UpdaterDlg::UpdaterDlg(Deps deps, QWidget* parent) : QDialog(parent), deps_(std::move(deps)) {
    if (deps_.prompter) {
        prompter_ = deps_.prompter;
    } else {
        ownPrompter_ = std::make_unique<QtPrompter>(this);
        prompter_ = ownPrompter_.get();
    }
    timers_ = deps_.makeTimers ? deps_.makeTimers(*this) : std::make_unique<QtTimers>(*this);
    if (!deps_.phoneRunning) deps_.phoneRunning = [] { return SingleInstance::IsRunning(300); };
    if (!deps_.start) {
        // The folder is copied into the function, which therefore does not depend on this dialog.
        const QString dir = deps_.dir;
        deps_.start = [dir](const QString& program, const QStringList& args) {
            return QProcess::startDetached(program, args, dir);
        };
    }
    if (!deps_.runningVersion) {
        // Evaluated only when RunUpdate asks, since it may launch the telephone's program. If this
        // program is 1.1.0 and the installed telephone 1.2.0, the update must be above 1.2.0.
        deps_.runningVersion = [this] {
            return std::max(
                VersionNumber(ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch),
                InstalledPhoneVersion(PhoneProgram()));
        };
    }
    setWindowTitle(QStringLiteral("Halvern Upgrade"));
    setObjectName(QStringLiteral("dlg102"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("system-software-update")));
    auto* layout = new QVBoxLayout(this);
    auto* caption = new QLabel(QStringLiteral("Halvern Upgrade Status:"), this);
    // The text is a placeholder, shown literally until the first ShowStatus replaces it.
    status_ = new QLabel(QStringLiteral("Downloaded %d bytes from server..."), this);
    status_->setObjectName(QStringLiteral("ctl1002"));
    // The animation control: a busy bar (no video file is needed).
    animation_ = new QProgressBar(this);
    animation_->setObjectName(QStringLiteral("ctl1003"));
    animation_->setTextVisible(false);
    tag_ = new QLabel(this);
    tag_->setObjectName(QStringLiteral("ctl1004"));
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("ctl1005"));
    text_->setWordWrap(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("ctl2"));
    for (QWidget* w : {static_cast<QWidget*>(caption), static_cast<QWidget*>(status_),
                       static_cast<QWidget*>(animation_), static_cast<QWidget*>(tag_),
                       static_cast<QWidget*>(text_), static_cast<QWidget*>(cancel)})
        layout->addWidget(w);
    connect(cancel, &QPushButton::clicked, this, &UpdaterDlg::RestartPhone);
}

UpdaterDlg::~UpdaterDlg() = default;

void UpdaterDlg::OnInitDialog() {
    ShowStatus(QStringLiteral("Initializing..."));
    animation_->setRange(0, 0);  // plays without end
    debug_ = false;
    download_ = std::make_unique<CDownload>(CDownload::Variant::Updater, deps_.server, deps_.dir,
                                            deps_.resolver);
    // The key is handed over before Start, so the download has it from its first step.
    download_->SetPublisherKey(deps_.publisherKey);
    download_->Start(this, false, nullptr);
    timers_->SetTimer(kDownloadTimer, 200);
    finished_ = false;
}

void UpdaterDlg::OnTimer(int id) {
    // A tick that arrives after StopUpdater would otherwise start the wait or the installation
    // again.
    if (ended_) return;
    const QString& arg = deps_.argument;
    if (id == kDownloadTimer) {
        // An unknown argument acts as Cancel on the first tick, before any download step is made.
        if (!arg.isEmpty() && arg != QLatin1String("1") && arg != QLatin1String("2")) {
            RestartPhone();
            return;
        }
        if (arg == QLatin1String("1")) finished_ = true;
        // With "1" the download object exists but is never stepped; the same tick goes straight on
        // to the wait timer.
        if ((arg.isEmpty() || arg == QLatin1String("2")) && download_) {
            download_->Step(1);
            if (download_->IsDone()) finished_ = true;
        }
        if (!finished_) return;
        timers_->KillTimer(kDownloadTimer);
        ShowStatus(QStringLiteral("Waiting for HVN to exit..."));
        timers_->SetTimer(kWaitTimer, 500);
    } else if (id == kWaitTimer) {
        RunUpdate();
    }
}

QString UpdaterDlg::PhoneProgram() const {
    const QFileInfo installed(QDir(deps_.dir).filePath(QStringLiteral("hvn")));
    if (installed.isFile() && installed.isExecutable()) return installed.filePath();
    // The fallback path is returned without a test that the program exists there.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("hvn"));
}

long UpdaterDlg::InstalledPhoneVersion(const QString& program) {
    // "hvn (Halvern) 1.2.0", printed without a window.
    QProcess p;
    p.start(program, {QStringLiteral("--version")});
    // False also when the program could not be started. The call blocks for up to 3 seconds, plus
    // 1 more after a kill. The 0 returned then loses against this program's own version in the
    // default runningVersion.
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(1000);
        return 0;
    }
    const QString text = QString::fromLatin1(p.readAllStandardOutput().left(200)).trimmed();
    // The last word is split at the dots: "hvn (Halvern) 1.2.0" gives "1.2.0" and so three parts.
    // The size test below must come before v[0] to v[2] are used.
    const QStringList v = text.section(QLatin1Char(' '), -1).split(QLatin1Char('.'));
    if (!text.startsWith(QLatin1String("hvn (Halvern) ")) || v.size() != 3) return 0;
    bool ok[3];
    const int n[3] = {v[0].toInt(&ok[0]), v[1].toInt(&ok[1]), v[2].toInt(&ok[2])};
    // toInt accepts a sign, so negative numbers are excluded here. The range 0 to 999 matches the
    // three digits a manifest allows per part.
    for (int i = 0; i < 3; ++i)
        if (!ok[i] || n[i] < 0 || n[i] > 999) return 0;
    return VersionNumber(n[0], n[1], n[2]);
}

void UpdaterDlg::RunUpdate() {
    // The wait timer is still running at this point, so returning means another try at its next
    // tick, 500 ms later, with no limit on the number of tries.
    if (deps_.phoneRunning()) return;
    // Stopped before anything is launched: a message box can process events while it is open, and
    // a further tick would enter RunUpdate a second time.
    timers_->KillTimer(kWaitTimer);
    const QDir dir(deps_.dir);
    const QString installer = dir.filePath(CDownload::InstallerFileName());
    const QString signature = dir.filePath(CDownload::SignatureFileName());
    const QString manifest = dir.filePath(CDownload::ManifestFileName());
    const QString manifestSignature = dir.filePath(CDownload::ManifestSignatureFileName());
    QString why;
    // The publisher's signed manifest must name a version newer than this one, and the installer
    // must be the file it describes: an older release, signed or not, is never installed.
    if (VerifyUpdate(installer, manifest, manifestSignature, deps_.publisherKey,
                     deps_.runningVersion(), nullptr, &why)) {
        ShowStatus(QStringLiteral("Installing..."));
        // The installer replaces the programs of this folder and starts the telephone.
        deps_.start(QStringLiteral("/bin/sh"), {installer, deps_.dir});
    } else {
        // Never run an installer the publisher did not sign.
        Log(QStringLiteral("RUNUPDATE"), QStringLiteral("Installer refused: %1").arg(why));
        // The refused files are removed together, so a later run with argument "1" does not find
        // them again.
        for (const QString& f : {installer, signature, manifest, manifestSignature})
            QFile::remove(f);
        // The telephone is started before the message box, so it does not have to wait for the
        // user to answer.
        deps_.start(PhoneProgram(), {});
        ShowStatus(QStringLiteral("Update refused"));
        MessageBox(QStringLiteral("The update was not installed: %1.\nHalvern was started again "
                                  "with the version you have.")
                       .arg(why),
                   QStringLiteral("Halvern Update"), MB_OK | MB_ICONWARNING);
    }
    StopUpdater();
}

void UpdaterDlg::RestartPhone() {
    // Keeps a second Cancel, or one after RunUpdate has finished, from starting another telephone.
    if (ended_) return;
    ShowStatus(QStringLiteral("Restarting HVN..."));
    deps_.start(PhoneProgram(), {});
    StopUpdater();
    // The base class is named on purpose: a plain reject() would come back here through the
    // override and leave the window open.
    QDialog::reject();
}

// Qt sends the Escape key and the closing of the window here, so both restart the telephone just
// as the Cancel button does.
void UpdaterDlg::reject() {
    RestartPhone();
}

// Reached from either stage, so it stops both timers. Afterwards download() returns null, and
// onEnded comes last, when the dialog's state is final.
void UpdaterDlg::StopUpdater() {
    ended_ = true;
    timers_->KillTimer(kDownloadTimer);
    timers_->KillTimer(kWaitTimer);
    download_.reset();
    // A range that is not 0 to 0 ends the busy animation.
    animation_->setRange(0, 1);
    if (deps_.onEnded) deps_.onEnded();
}

void UpdaterDlg::ToggleDebug() {
    debug_ = !debug_;
    // There is no download before OnInitDialog or after StopUpdater; then only the flag changes.
    // OnInitDialog resets it to false.
    if (download_) download_->SetDebug(debug_);
}

void UpdaterDlg::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) ToggleDebug();
    QDialog::mousePressEvent(e);
}

void UpdaterDlg::ShowStatus(const QString& text) {
    status_->setText(text);
}

void UpdaterDlg::Log(const QString& tag, const QString& text) {
    // Texts that arrive while debugging is off are dropped, not kept for a later ToggleDebug.
    if (!debug_) return;
    tag_->setText(tag);
    text_->setText(text);
}

int UpdaterDlg::MessageBox(const QString& text, const QString& caption, unsigned style) {
    return prompter_->MessageBox(text, caption, style);
}

QString UpdaterDlg::status() const {
    return status_->text();
}
QString UpdaterDlg::debugTag() const {
    return tag_->text();
}
QString UpdaterDlg::debugText() const {
    return text_->text();
}

}  // namespace hvn
