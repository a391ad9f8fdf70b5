#include "call/SoftwareUpdate.h"

#include "call/ControlIds.h"
#include "platform/RegistryStore.h"
#include "shell/CPhoneApp.h"
#include "update/DownloadSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>

namespace hvn {
using namespace ids;

// The dialog owns the component; the callbacks hold only a plain pointer to it, so they may run
// only while the dialog keeps the component.
SoftwareUpdate* SoftwareUpdate::Install(CPhoneDlg& dlg, Options options) {
    auto* c = dlg.AddComponent(std::make_unique<SoftwareUpdate>(dlg, std::move(options)));
    auto& ext = dlg.ext;
    ext.startClients = [c] { c->CreateDownload(); };
    ext.downloadStep = [c](int mode) { c->Step(mode); };
    ext.offerUpdate = [c] { return c->OfferUpdate(); };
    ext.teardown.emplace_back(QStringLiteral("Deleting Download"), [c] { c->download_.reset(); });
    return c;
}

SoftwareUpdate::SoftwareUpdate(CPhoneDlg& dlg, Options options)
    : dlg_(dlg), options_(std::move(options)) {
    if (!options_.start) {
        const QString dir = dlg_.installDir();
        // The folder is captured by value, so the callback doesn't depend on this object.
        options_.start = [dir](const QString& program, const QStringList& args) {
            return QProcess::startDetached(program, args, dir);
        };
    }
}

SoftwareUpdate::~SoftwareUpdate() = default;

void SoftwareUpdate::CreateDownload() {
    const DownloadServer server =
        options_.server ? *options_.server : ReadDownloadServer(RegistryStore::Default());
    download_ = std::make_unique<CDownload>(CDownload::Variant::Telephone, server,
                                            dlg_.installDir(), options_.resolver);
    download_->SetAvailableVersion(&dlg_.availableVersion());
    download_->SetPublisherKey(options_.publisherKey ? *options_.publisherKey
                                                     : ReadPublisherKey(RegistryStore::Default()));
    download_->Start(this, dlg_.debug().on(), &dlg_.settings().updateStamp);
}

void SoftwareUpdate::Step(int mode) {
    // Steps that come before CreateDownload or after teardown do nothing.
    if (!download_) return;
    // The debug flag follows the log being switched on and off.
    download_->SetDebug(dlg_.debug().on());
    download_->Step(mode);
}

// The installed copy wins only if it is an executable file. The path beside the telephone is
// returned without a check that anything is there.
QString SoftwareUpdate::UpdaterProgram() const {
    const QFileInfo installed(QDir(dlg_.installDir()).filePath(QStringLiteral("hvnup")));
    if (installed.isFile() && installed.isExecutable()) return installed.filePath();
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("hvnup"));
}

bool SoftwareUpdate::OfferUpdate() {
    // A download that isn't finished leaves the offer pending, so a later call can still make it.
    if (!offerPending_ || !download_ || !download_->IsDone()) return false;
    // Cleared before the question is asked: a call arriving while the box is open returns at once,
    // and an answer of No holds for the rest of the run.
    offerPending_ = false;
    const auto& v = dlg_.availableVersion();
    const QString prompt = options_.upgradePrompt ? options_.upgradePrompt() : QString();
    const QString text =
        QString::asprintf(
            "You currently have version %d.%d.%d of %s.\nVersion %d.%d.%d is available.\n",
            ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch, "Halvern", v[0], v[1],
            v[2]) +
        QStringLiteral("[%1]\n").arg(prompt) +
        QStringLiteral(
            "Halvern must shutdown while we update the version and do some housekeeping.\nWould "
            "you like to do this now?\n");
    if (dlg_.prompter().MessageBox(text, QStringLiteral("Halvern"), MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
        return false;
    // Whether the updater could be started is not examined: the telephone quits regardless.
    options_.start(UpdaterProgram(), {QStringLiteral("1")});
    dlg_.Quit(true);
    return true;
}

void SoftwareUpdate::ShowStatus(const QString& text) {
    dlg_.SetStatus(text);
}

void SoftwareUpdate::ShowOnline(const QString& text) {
    // Without that label in the window the text is dropped.
    if (auto* l = dlg_.ControlAs<QLabel>(kOnlineText)) l->setText(text);
}

void SoftwareUpdate::Log(const QString& tag, const QString& text) {
    DebugLog(tag, text);
}

int SoftwareUpdate::MessageBox(const QString& text, const QString& caption, unsigned style) {
    return dlg_.prompter().MessageBox(text, caption, style);
}

}  // namespace hvn
