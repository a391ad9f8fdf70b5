/*
 * Runs a modal form that collects a name, an e-mail address and, if asked, a short message into
 * the caller's buffers. The constructor builds the fields and fixes the mode from the name
 * buffer's first character. Exec() runs the form and returns the stored result. OnOK() checks the
 * fields in order and writes each buffer as its field passes, so the caller should go by the
 * result and not by changed buffers.
 */
#include "call/CNewNameDlg.h"

#include "call/CPhoneDlg.h"
#include "contacts/EmailRule.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace hvn {

CNewNameDlg::CNewNameDlg(QWidget* owner, QString* name, QString* email, QString* message,
                         IPrompter* prompter)
    : QDialog(owner), nameBuf_(name), emailBuf_(email), messageBuf_(message), prompter_(prompter) {
    // A telephone window as owner lends its prompter. With neither, Box() shows nothing and
    // answers IDOK.
    if (!prompter_) {
        if (auto* phone = qobject_cast<CPhoneDlg*>(owner)) prompter_ = &phone->prompter();
    }
    // Read now, because OnOK() later overwrites this buffer with the name entered.
    direct_ = nameBuf_ && nameBuf_->startsWith(QLatin1Char('*'));
    setObjectName(QStringLiteral("dlg130"));
    setWindowTitle(QStringLiteral("New Name"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("NAME"), this));
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("ctl1010"));
    layout->addWidget(name_);
    layout->addWidget(
        new QLabel(QStringLiteral("Please enter the name as you know this person."), this));
    layout->addWidget(new QLabel(QStringLiteral("E-MAIL"), this));
    email_ = new QLineEdit(this);
    email_->setObjectName(QStringLiteral("ctl1014"));
    layout->addWidget(email_);
    layout->addWidget(
        new QLabel(QStringLiteral("Please enter this person's e-mail address."), this));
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
    // setPlainText() raises textChanged again, but the text then has 511 characters and fails the
    // test, so the recursion ends after one step.
    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = message_->toPlainText();
        if (text.size() > kMessageEditMax) message_->setPlainText(text.left(kMessageEditMax));
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ctl1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("ctl2"));
    // accept() is overridden to run the checks, so OK closes the dialog only after they pass.
    connect(buttons, &QDialogButtonBox::accepted, this, &CNewNameDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CNewNameDlg::reject);
    layout->addWidget(buttons);
    // 1. Without a message buffer the message part is hidden and the window shorter.
    adjustSize();
    if (!messageBuf_) {
        messageLabel_->hide();
        message_->hide();
        // A height of 420 becomes 300; one of 200 would leave 80 and is held at 120.
        resize(width(), std::max(120, height() - kHeightWithoutMessage));
    }
    name_->setFocus();
}

int CNewNameDlg::Exec() {
    // Preset so that Escape or the close box, which end the dialog without Finish(), count as
    // cancelled.
    result_ = IDCANCEL;
    exec();
    return result_;
}

int CNewNameDlg::Box(const QString& text, const QString& caption) {
    return prompter_ ? prompter_->MessageBox(text, caption, MB_OK) : IDOK;
}

bool CNewNameDlg::IsValidEmail(const QString& email) {
    // The qualifier is needed: unqualified, the name would find this member and call itself.
    return hvn::IsValidEmail(email);
}

QString CNewNameDlg::EmailRuleMessage() {
    return hvn::EmailRuleMessage();
}

void CNewNameDlg::accept() {
    OnOK();
}

void CNewNameDlg::Finish(int result) {
    // The base class methods are named outright, since plain accept() would lead back into OnOK().
    result_ = result;
    if (result == IDOK)
        QDialog::accept();
    else
        QDialog::reject();
}

bool CNewNameDlg::OnOK() {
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
    if (nameBuf_) *nameBuf_ = name;
    // 4. Blanks are not removed before the rule, so an address with blanks around it fails.
    const QString email = email_->text();
    if (!direct_ && !IsValidEmail(email.toLower())) {
        Box(EmailRuleMessage(), QStringLiteral("Halvern"));
        email_->setFocus();
        email_->selectAll();
        return false;
    }
    // 5.-6.
    if (emailBuf_) *emailBuf_ = email.toLower().trimmed();
    // The edit takes 511 characters and the buffer 510, so a completely full message loses its
    // last one.
    if (messageBuf_) *messageBuf_ = message_->toPlainText().left(kMessageMax);
    // 7.
    if (direct_)
        Finish(name == QLatin1String("IP") ? IDOK : IDCANCEL);
    else
        Finish(IDOK);
    // True means the dialog ended, even as cancelled: in direct mode the name "ip" fails the exact
    // comparison with "IP" and still returns true.
    return true;
}

}  // namespace hvn
