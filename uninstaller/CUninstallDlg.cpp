/*
 * Asks whether to remove the program, has a running telephone end first, and then lets Uninstall
 * delete the files while the label shows the progress. OnInitDialog must run before OnOK: it
 * decides whether the folder holds an installation and fills the file list, and without it OnOK
 * does nothing. The list box also carries the names between the two steps, since OnOK reads them
 * back from it and passes them to Run.
 */
#include "uninstaller/CUninstallDlg.h"

#include "platform/SingleInstance.h"
#include "uninstaller/RunningPhone.h"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace hvn {

CUninstallDlg::CUninstallDlg(Uninstall::Config config, IPrompter& prompter, QWidget* parent,
                             Phone phone)
    : QDialog(parent), config_(std::move(config)), prompter_(prompter), phone_(std::move(phone)) {
    // Defaults are filled in just where the caller gave no function, so either one can be replaced
    // alone.
    if (!phone_.running) phone_.running = [] { return SingleInstance::IsRunning(300); };
    if (!phone_.end) phone_.end = [](int ms) { return EndRunningPhone(ms); };
    setWindowTitle(QStringLiteral("Halvern Uninstall"));
    setObjectName(QStringLiteral("dlg102"));
    setWindowIcon(QIcon::fromTheme(QString::fromLatin1(kIconName)));
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(Question(config_.installDir), this);
    text_->setWordWrap(true);
    text_->setObjectName(QStringLiteral("ctl1000"));
    files_ = new QListWidget(this);
    files_->setObjectName(QStringLiteral("ctl1002"));
    // Kept hidden: the list holds the names for OnOK rather than showing them.
    files_->hide();
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ctl1"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("ctl2"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addWidget(text_);
    layout->addWidget(files_);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &CUninstallDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString CUninstallDlg::Question(const QString& folder) {
    return QStringLiteral(
               "Do You Really Want to Uninstall Halvern?\nIts programs will be removed "
               "from %1.")
        .arg(QDir::toNativeSeparators(folder));
}

void CUninstallDlg::OnInitDialog() {
    const Uninstall u(config_);
    ours_ = u.IsOurInstallation();
    files_->clear();
    if (!ours_) {
        // Not ours (or already removed): say so, and offer nothing to confirm.
        text_->setText(QStringLiteral("There is no installation of Halvern in %1.\nNothing will "
                                      "be removed.")
                           .arg(QDir::toNativeSeparators(config_.installDir)));
        if (auto* ok = findChild<QPushButton*>(QStringLiteral("ctl1"))) ok->setEnabled(false);
        if (auto* cancel = findChild<QPushButton*>(QStringLiteral("ctl2"))) {
            cancel->setText(QStringLiteral("Close"));
            // Enter now closes the dialog, since OK can no longer be pressed.
            cancel->setDefault(true);
        }
        return;
    }
    QDir::setCurrent(config_.installDir);
    files_->addItems(u.ListFiles());
}

void CUninstallDlg::OnOK() {
    if (!ours_) return;
    // Nothing goes under a running telephone: it would write its files and settings back.
    if (phone_.running()) {
        // Answering No skips the call to end, because || stops at the first true part. A telephone
        // that has not ended after 15 seconds takes the same way out, with nothing removed.
        if (prompter_.MessageBox(
                QStringLiteral("Halvern is running. It must end before it can be removed.\n"
                               "End Halvern now?"),
                QStringLiteral("Halvern Uninstall"), MB_YESNO | MB_ICONQUESTION) != IDYES ||
            !phone_.end(15000)) {
            prompter_.MessageBox(
                QStringLiteral("Halvern is still running, so it was not removed.\nEnd it and "
                               "start the uninstaller again."),
                QStringLiteral("Halvern Uninstall"), MB_OK | MB_ICONWARNING);
            reject();
            return;
        }
    }
    QStringList files = listedFiles();
    // Looked up after the telephone has ended, so that user data it saved while quitting is
    // counted too.
    const QStringList userData = Uninstall(config_).UserDataFiles();
    if (!userData.isEmpty()) {
        // The user's contacts stay unless the user explicitly asks otherwise (No is the default).
        const int answer = prompter_.MessageBox(
            QStringLiteral("Also delete your speed dial list and the saved directory servers "
                           "(%1)?\nChoose No to keep them in %2.")
                .arg(userData.join(QStringLiteral(", ")),
                     QDir::toNativeSeparators(config_.installDir)),
            QStringLiteral("Halvern Uninstall"), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        // User data goes in front because ListFiles puts the installation record last. If the run
        // breaks off early, the record is still there and the folder is recognised next time.
        if (answer == IDYES) files = userData + files;
    }
    // The hook is set on a copy, so config_ stays as the caller gave it.
    Uninstall::Config c = config_;
    c.progress = [this](const QString& t) {
        text_->setText(t);
        // Run blocks the event loop, so the new text would not be painted without this.
        QCoreApplication::processEvents();
    };
    // Out of the folder about to be removed.
    QDir::setCurrent(QDir::rootPath());
    Uninstall(c).Run(files);
    // Nothing here needs a restart of the machine: the user is told it is done.
    prompter_.MessageBox(QStringLiteral("Uninstall of Halvern is complete."),
                         QStringLiteral("Halvern Uninstall"), MB_OK | MB_ICONINFORMATION);
    accept();
}

QString CUninstallDlg::text() const {
    return text_->text();
}

// Gives the names in list order, which is the order in which Run deletes them.
QStringList CUninstallDlg::listedFiles() const {
    QStringList v;
    for (int i = 0; i < files_->count(); ++i) v << files_->item(i)->text();
    return v;
}

}  // namespace hvn
