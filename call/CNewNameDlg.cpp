/*
 * Asks for a name, an e-mail address and a short message, or for the address of a telephone to
 * call when the caller's name buffer starts with '*'. The caller passes pointers to its own
 * strings, which receive the entries on OK. Pressing OK runs accept, then OnOK or, for a call by
 * address, OnDirectOK; Finish closes the dialog once the checks pass. A refused entry shows a box
 * and leaves the dialog open. Exec returns IDOK or IDCANCEL, and callers should use the strings
 * only after IDOK.
 */
#include "call/CNewNameDlg.h"

#include "call/CPhoneDlg.h"
#include "contacts/EmailRule.h"

#include <QDialogButtonBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace hvn {

CNewNameDlg::CNewNameDlg(QWidget* owner, QString* name, QString* email, QString* message,
                         IPrompter* prompter)
    : QDialog(owner), nameBuf_(name), emailBuf_(email), messageBuf_(message), prompter_(prompter) {
    if (!prompter_) {
        if (auto* phone = qobject_cast<CPhoneDlg*>(owner)) prompter_ = &phone->prompter();
    }
    // The '*' only selects the mode; neither it nor the rest of the buffer is copied into the
    // field.
    direct_ = nameBuf_ && nameBuf_->startsWith(QLatin1Char('*'));
    setObjectName(QStringLiteral("dlg130"));
    setWindowTitle(QStringLiteral("New Name"));
    auto* layout = new QVBoxLayout(this);
    // As tall as the wrapped message text needs (and shorter without the message part).
    layout->setSizeConstraint(QLayout::SetFixedSize);
    nameLabel_ = new QLabel(QStringLiteral("NAME"), this);
    layout->addWidget(nameLabel_);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("ctl1010"));
    layout->addWidget(name_);
    nameHint_ = new QLabel(QStringLiteral("Please enter the name as you know this person."), this);
    layout->addWidget(nameHint_);
    emailLabel_ = new QLabel(QStringLiteral("E-MAIL"), this);
    layout->addWidget(emailLabel_);
    email_ = new QLineEdit(this);
    email_->setObjectName(QStringLiteral("ctl1014"));
    layout->addWidget(email_);
    emailHint_ = new QLabel(QStringLiteral("Please enter this person's e-mail address."), this);
    layout->addWidget(emailHint_);
    if (direct_) {
        // The call by address says what it wants where.
        nameLabel_->setText(QStringLiteral("ADDRESS (OR A NAME)"));
        nameHint_->setText(QStringLiteral(
            "Please enter the address of the telephone to call, for example 127.0.0.3."));
        emailLabel_->setText(QStringLiteral("ADDRESS"));
        emailHint_->setText(QStringLiteral("With a name above, enter the address here."));
        for (QLabel* l : {nameHint_, emailHint_}) l->setWordWrap(true);
    }
    messageLabel_ = new QLabel(
        QStringLiteral("Please Enter A Short Personal Message Here.  You do not need to tell them "
                       "where to find HVN.  We will provide download instructions automatically."),
        this);
    messageLabel_->setObjectName(QStringLiteral("ctl1112"));
    messageLabel_->setWordWrap(true);
    layout->addWidget(messageLabel_);
    message_ = new QPlainTextEdit(this);
    message_->setObjectName(QStringLiteral("ctl1108"));
    message_->setFixedHeight(80);
    // Tab moves on to the buttons, as in every other field of the dialog.
    message_->setTabChangesFocus(true);
    layout->addWidget(message_);
    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = message_->toPlainText();
        // setPlainText emits textChanged again, but the shortened text passes the test, so the
        // recursion ends after one step.
        if (text.size() > kMessageEditMax) message_->setPlainText(text.left(kMessageEditMax));
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ctl1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("ctl2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CNewNameDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CNewNameDlg::reject);
    layout->addWidget(buttons);
    // 1. Without a message buffer the message part is hidden and the window shorter.
    adjustSize();
    if (!messageBuf_) {
        messageLabel_->hide();
        message_->hide();
        resize(width(), std::max(120, height() - kHeightWithoutMessage));
    }
    name_->setFocus();
}

int CNewNameDlg::Exec() {
    // Finish is the only place that changes this, so closing with Escape or the title bar counts
    // as cancel. Setting it here also resets an earlier run's result.
    result_ = IDCANCEL;
    exec();
    return result_;
}

int CNewNameDlg::Box(const QString& text, const QString& caption) {
    // Without a prompter no box appears and the answer is IDOK; the entry is still refused.
    return prompter_ ? prompter_->MessageBox(text, caption, MB_OK) : IDOK;
}

bool CNewNameDlg::IsValidEmail(const QString& email) {
    return hvn::IsValidEmail(email);
}

QString CNewNameDlg::EmailRuleMessage() {
    return hvn::EmailRuleMessage();
}

// Overrides Qt's slot, so pressing OK cannot close the dialog past the checks.
void CNewNameDlg::accept() {
    OnOK();
}

void CNewNameDlg::Finish(int result) {
    result_ = result;
    if (result == IDOK)
        QDialog::accept();
    else
        QDialog::reject();
}

bool CNewNameDlg::IsCallableAddress(const QString& address) {
    // 253 characters is the longest host name in text form.
    if (address.isEmpty() || address.size() > 253) return false;
    QHostAddress ip;
    // Takes numeric IPv4 and IPv6 addresses; anything else must pass as a host name.
    if (ip.setAddress(address)) return true;
    // A host name: labels of letters, digits and '-' (not at either end), joined by dots.
    static const QRegularExpression host(
        QStringLiteral("^(?=.*[A-Za-z])([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]"
                       "([A-Za-z0-9-]{0,61}"
                       "[A-Za-z0-9])?)*\\.?$"));
    return host.match(address).hasMatch();
}

bool CNewNameDlg::OnDirectOK() {
    const QString first = name_->text().trimmed();
    const QString second = email_->text().trimmed();
    // Follows the box the address is read from, so a refusal puts the focus where the correction
    // belongs.
    QLineEdit* field = name_;
    QString name, address;
    if (first == QLatin1String("IP") || (first.isEmpty() && !second.isEmpty())) {
        address = second;  // the address below, no name
        field = email_;
    } else if (second.isEmpty()) {
        address = first;  // the address where the focus starts
    } else {
        name = first;  // a name for the line and the address below
        address = second;
        field = email_;
    }
    if (address.isEmpty()) {
        Box(QStringLiteral("Please enter the address of the telephone to call, for example "
                           "127.0.0.3."),
            QStringLiteral("Halvern"));
        field->setFocus();
        return false;
    }
    // Applies to a real name only; a comma in an address typed alone is caught by the address
    // check below.
    if (name.contains(QLatin1Char(',')) || name.contains(QLatin1Char(';'))) {
        Box(QStringLiteral("Names cannot contain ',' or ';'\nPlease re-enter the name"),
            QStringLiteral("Halvern"));
        name_->setFocus();
        name_->selectAll();
        return false;
    }
    if (!IsCallableAddress(address)) {
        Box(QStringLiteral("\"%1\" is not an address Halvern can call.\nPlease enter the other "
                           "telephone's address, for example 127.0.0.3, or its host name.")
                .arg(address.left(64)),
            QStringLiteral("Halvern"));
        field->setFocus();
        field->selectAll();
        return false;
    }
    if (nameBuf_) *nameBuf_ = name.isEmpty() ? address : name;
    if (emailBuf_) *emailBuf_ = address;
    Finish(IDOK);
    return true;
}

bool CNewNameDlg::OnOK() {
    if (direct_) return OnDirectOK();
    // 1.-3.
    const QString name = name_->text();
    if (name.isEmpty()) {
        Box(QStringLiteral("Please enter a name with more than 1 character"),
            QStringLiteral("ERROR"));
        return false;
    }
    if (name.contains(QLatin1Char(',')) || name.contains(QLatin1Char(';'))) {
        Box(QStringLiteral("Names cannot contain ',' or ';'\nPlease re-enter the name"),
            QStringLiteral("Halvern"));
        name_->setFocus();
        name_->selectAll();
        return false;
    }
    // Set before the e-mail check, so the caller's string can change even if the user then
    // cancels.
    if (nameBuf_) *nameBuf_ = name;
    // 4. Blanks are not removed before the rule, so an address with blanks around it fails.
    const QString email = email_->text();
    // The rule sees the lower-case form, the same one that is stored.
    if (!IsValidEmail(email.toLower())) {
        Box(EmailRuleMessage(), QStringLiteral("Halvern"));
        email_->setFocus();
        email_->selectAll();
        return false;
    }
    // 5.-6.
    if (emailBuf_) *emailBuf_ = email.toLower().trimmed();
    // Cut once more to the limit for the caller's string, separate from the edit field's own
    // limit.
    if (messageBuf_) *messageBuf_ = message_->toPlainText().left(kMessageMax);
    Finish(IDOK);
    return true;
}

}  // namespace hvn
