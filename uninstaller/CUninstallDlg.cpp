/*
 * Asks whether to uninstall and, on OK, removes the installation while showing each step.
 * OnInitDialog must run before OnOK: it fills a hidden list with the files to delete, and OnOK
 * hands exactly that list to Uninstall. Cancel closes the dialog and removes nothing.
 */
#include "uninstaller/CUninstallDlg.h"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace hvn {

CUninstallDlg::CUninstallDlg(Uninstall::Config config, IPrompter& prompter, QWidget* parent)
    : QDialog(parent), config_(std::move(config)), prompter_(prompter) {
    setWindowTitle(QStringLiteral("Halvern Uninstall"));
    // Object names carry the control numbers, such as ctl1000 for kText and ctl1002 for kFileList,
    // so a widget can be found by its number.
    setObjectName(QStringLiteral("dlg102"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("edit-delete")));
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(QStringLiteral("Do You Really Want to Uninstall Halvern?"), this);
    text_->setObjectName(QStringLiteral("ctl1000"));
    files_ = new QListWidget(this);
    files_->setObjectName(QStringLiteral("ctl1002"));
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

void CUninstallDlg::OnInitDialog() {
    QDir::setCurrent(config_.installDir);
    files_->clear();
    files_->addItems(Uninstall(config_).ListFiles());
}

void CUninstallDlg::OnOK() {
    // A copy takes the progress callback, so config_ keeps no lambda that refers to this dialog.
    Uninstall::Config c = config_;
    c.progress = [this](const QString& t) {
        text_->setText(t);
        // Run blocks the event loop until it is finished, so without this call the new text would
        // not be painted.
        QCoreApplication::processEvents();
    };
    // Out of the folder about to be removed.
    QDir::setCurrent(QDir::rootPath());
    Uninstall(c).Run(listedFiles());
    // Nothing here needs a restart of the machine: the user is told it is done.
    prompter_.MessageBox(QStringLiteral("Uninstall of Halvern is complete."),
                         QStringLiteral("Halvern Uninstall"), MB_OK | MB_ICONINFORMATION);
    accept();
}

QString CUninstallDlg::text() const {
    return text_->text();
}

QStringList CUninstallDlg::listedFiles() const {
    QStringList v;
    for (int i = 0; i < files_->count(); ++i) v << files_->item(i)->text();
    return v;
}

}  // namespace hvn
