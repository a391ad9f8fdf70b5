/*
 * Shows the licence in a modal dialog and turns the answer into IDOK or IDCANCEL. The constructor
 * fills in the text and wires the two buttons to accept() and reject(); Exec() then runs the
 * dialog and translates its result. Pressing Escape or closing the window rejects just as Disagree
 * does, so leaving without an answer never counts as consent.
 */
#include "shell/ui/CLicenseDlg.h"

#include "shell/ui/ForceForeground.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace hvn {

QString CLicenseDlg::LicenseText() {
    return QStringLiteral(
        "<h3>Halvern End User License</h3>"
        "<p>Halvern is licensed to you for use on computers you own or control. You may make "
        "copies of it for your own use and give unmodified copies to others.</p>"
        "<p>Calls go directly between the two computers; the directory service learns your "
        "name, e-mail address and network address while you are online so that others can "
        "call you.</p>"
        "<p>Halvern is provided as is, without warranty of any kind. Its makers are not liable "
        "for any damage arising from its use, to the extent the law allows.</p>"
        "<p>Press Agree to accept these terms and go on with the installation, or Disagree to "
        "end it.</p>");
}

CLicenseDlg::CLicenseDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("End User License"));
    setObjectName(QStringLiteral("dlg173"));
    auto* layout = new QVBoxLayout(this);
    text_ = new QTextBrowser(this);
    text_->setObjectName(QStringLiteral("ctl1114"));
    text_->setHtml(LicenseText());
    layout->addWidget(text_);
    auto* buttons = new QDialogButtonBox(this);
    // The role, not the caption, decides which signal of the button box a click raises: AcceptRole
    // leads to accepted, RejectRole to rejected.
    QPushButton* agree = buttons->addButton(QStringLiteral("&Agree"), QDialogButtonBox::AcceptRole);
    agree->setObjectName(QStringLiteral("ctl1"));
    agree->setDefault(true);
    QPushButton* disagree =
        buttons->addButton(QStringLiteral("&Disagree"), QDialogButtonBox::RejectRole);
    disagree->setObjectName(QStringLiteral("ctl2"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(480, 360);
}

int CLicenseDlg::Exec() {
    // Has to come before exec(), which returns only after the dialog has been closed.
    ForceForeground(this);
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

}  // namespace hvn
