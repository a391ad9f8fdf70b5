/*
 * Lets the user edit a name, e-mail, password, public listing flag and short description, working
 * on copies of the caller's values. The constructor builds the widgets, fills them from the
 * caller's buffers and only then connects the change handlers. While the dialog runs, the
 * description is cut back whenever it grows too long. Pressing OK runs the checks in OnOK, which
 * either puts the focus on the field at fault and keeps the dialog open, or writes all buffers
 * together and closes it.
 */
#include "directory/ui/CPersonalInfoDlg.h"

#include "contacts/EmailRule.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace hvn {

// The pointers are kept and used again when OK succeeds, so the caller's variables must be
// non-null and outlive the dialog.
CPersonalInfoDlg::CPersonalInfoDlg(QWidget* owner, QString* name, QString* email, QString* password,
                                   int* listPublic, QString* description, IPrompter& prompter)
    : QDialog(owner),
      nameBuf_(name),
      emailBuf_(email),
      passwordBuf_(password),
      listBuf_(listPublic),
      descriptionBuf_(description),
      prompter_(prompter) {
    setObjectName(QStringLiteral("dlg156"));
    setWindowTitle(QStringLiteral("Change My Personal Information"));
    auto* layout = new QVBoxLayout(this);
    explanation_ = new QLabel(
        QStringLiteral("For Halvern to work, we need to know a few things about you.\n1)  Your "
                       "Name\n2)  Your Email Address\n3)  A Password that you          will "
                       "remember"),
        this);
    explanation_->setObjectName(QStringLiteral("ctl1100"));
    layout->addWidget(explanation_);
    // Adds a caption and its field to the layout in call order, which also gives the default tab
    // order. The id becomes the object name, so 1010 is found as "ctl1010".
    auto edit = [&](const char* label, int id, bool masked) {
        layout->addWidget(new QLabel(QString::fromLatin1(label), this));
        auto* e = new QLineEdit(this);
        e->setObjectName(QStringLiteral("ctl%1").arg(id));
        if (masked) e->setEchoMode(QLineEdit::Password);
        e->setMaxLength(kFieldMax);
        layout->addWidget(e);
        return e;
    };
    name_ = edit("NAME", 1010, false);
    email_ = edit("E-MAIL", 1014, false);
    auto* note = new QLabel(
        QStringLiteral("PLEASE NOTE:  If you are changing your email address, others may not be "
                       "able to contact you unless they change their speed dial list to reflect "
                       "your new email address!"),
        this);
    note->setWordWrap(true);
    layout->addWidget(note);
    password_ = edit("Password", 1017, true);
    verify_ = edit("Verify Password", 1019, true);
    public_ = new QCheckBox(QStringLiteral("Show me on the Public Phone Book"), this);
    public_->setObjectName(QStringLiteral("ctl1148"));
    layout->addWidget(public_);
    auto* about = new QLabel(QStringLiteral("Please tell us a few words about yourself.  Please "
                                            "limit your description to 50 characters or less."),
                             this);
    about->setWordWrap(true);
    layout->addWidget(about);
    description_ = new QPlainTextEdit(this);
    description_->setObjectName(QStringLiteral("ctl1149"));
    description_->setFixedHeight(48);
    // Tab moves on to the buttons, as in every other field of the dialog.
    description_->setTabChangesFocus(true);
    layout->addWidget(description_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ctl1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("ctl2"));
    // The OK button leads to the overridden accept, so it cannot close the dialog without passing
    // the checks.
    connect(buttons, &QDialogButtonBox::accepted, this, &CPersonalInfoDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CPersonalInfoDlg::reject);
    layout->addWidget(buttons);

    // Opening: 1.-2.
    explanation_->setVisible(nameBuf_->isEmpty());
    name_->setText(*nameBuf_);
    email_->setText(*emailBuf_);
    password_->setText(*passwordBuf_);
    // Both password fields start out equal, so a user who leaves the password alone passes the
    // comparison in OnOK without retyping it.
    verify_->setText(*passwordBuf_);
    description_->setPlainText(*descriptionBuf_);
    listPublic_ = *listBuf_;
    public_->setChecked(listPublic_ != 0);
    // Connected after setChecked so that opening the dialog does not rewrite the flag: a caller's
    // value of 2 shows as checked and stays 2 until the box is toggled, after which it is 0 or 1.
    connect(public_, &QCheckBox::toggled, this, [this](bool on) { listPublic_ = on ? 1 : 0; });
    connect(description_, &QPlainTextEdit::textChanged, this,
            &CPersonalInfoDlg::OnDescriptionChanged);
}

int CPersonalInfoDlg::Exec() {
    // Reset on each run, so any way out other than a successful OnOK returns IDCANCEL.
    result_ = IDCANCEL;
    exec();
    return result_;
}

void CPersonalInfoDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // 3. In front even when another program is active.
    raise();
    activateWindow();
}

void CPersonalInfoDlg::OnDescriptionChanged() {
    // setPlainText below emits textChanged again while this call is still running; the flag makes
    // that nested call return at once.
    if (cutting_) return;
    const QString text = description_->toPlainText();
    if (text.size() <= kDescriptionMax) return;
    ++beeps_;
    QApplication::beep();
    cutting_ = true;
    // Pasting 60 characters into an empty field keeps the first 50 and beeps once. Replacing the
    // text also moves the cursor to the start, hence the move to the end below, so typing can go
    // on there.
    description_->setPlainText(text.left(kDescriptionMax));
    cutting_ = false;
    QTextCursor c = description_->textCursor();
    c.movePosition(QTextCursor::End);
    description_->setTextCursor(c);
    description_->ensureCursorVisible();
}

int CPersonalInfoDlg::Box(const QString& text, const QString& caption) {
    return prompter_.MessageBox(text, caption, MB_OK);
}

// Replaces QDialog's own accept, which would close at once; here the dialog stays open unless OnOK
// ends it.
void CPersonalInfoDlg::accept() {
    OnOK();
}

// The checks stop at the first failure, so the user sees one message at a time, and no buffer is
// touched before the last check has passed.
bool CPersonalInfoDlg::OnOK() {
    const QString name = name_->text();
    if (name.isEmpty()) {
        Box(QStringLiteral("Please enter a name"), QString());
        name_->setFocus();
        return false;
    }
    if (name.contains(QLatin1Char(',')) || name.contains(QLatin1Char(';'))) {
        Box(QStringLiteral("Names cannot contain ',' or ';'\nPlease re-enter the name"),
            QStringLiteral("Halvern"));
        name_->setFocus();
        name_->selectAll();
        return false;
    }
    if (email_->text().isEmpty()) {
        Box(QStringLiteral("Please enter an email address"), QString());
        email_->setFocus();
        return false;
    }
    const QString email = email_->text().toLower().trimmed();
    if (!IsValidEmail(email)) {
        Box(EmailRuleMessage(), QStringLiteral("Halvern"));
        email_->setFocus();
        email_->selectAll();
        return false;
    }
    if (password_->text().isEmpty()) {
        Box(QStringLiteral("Please enter a password"), QString());
        password_->setFocus();
        return false;
    }
    // The password travels in a ';'-separated request: a ';' in it could never log in.
    if (password_->text().contains(QLatin1Char(';'))) {
        Box(QStringLiteral("Passwords cannot contain ';'\nPlease re-enter the password"),
            QStringLiteral("Halvern"));
        password_->setFocus();
        password_->selectAll();
        return false;
    }
    // The comparison is exact, including upper and lower case and any spaces.
    if (verify_->text() != password_->text()) {
        Box(QStringLiteral("The second password you entered does not match the first one"),
            QString());
        verify_->setFocus();
        return false;
    }
    *nameBuf_ = name;
    *emailBuf_ = email;
    *passwordBuf_ = password_->text();
    *listBuf_ = listPublic_;
    *descriptionBuf_ = description_->toPlainText();
    // Set before closing because Exec returns this value, not the one from exec().
    result_ = IDOK;
    // The qualified call matters: a plain accept() would come back to the override and run OnOK
    // again without end.
    QDialog::accept();
    return true;
}

}  // namespace hvn
