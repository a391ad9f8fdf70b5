#pragma once
// The New Name dialog (dialog 130, "New Name"): asks for a person's name (1010) and e-mail
// address (1014), and with a message buffer also for a short personal message (1108).
//
// Direct-address mode (the name buffer handed in begins with "*"), the call by address: the
// address of the telephone to call is typed into the first field, or a name for the line there
// and the address into the second (the name "IP" means no name, as it always did). An address
// is an IPv4 or IPv6 address or a host name; anything else, or nothing, is refused with a
// message and the dialog stays open. On OK the e-mail buffer holds the address and the name
// buffer the name the line shows (the address when none was given).
#include "platform/Prompter.h"

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace hvn {

class CNewNameDlg : public QDialog, public IModalDialog {
    Q_OBJECT
  public:
    static constexpr int kMessageMax = 510;            // characters kept in the message buffer
    static constexpr int kMessageEditMax = 511;        // characters the message edit accepts
    static constexpr int kHeightWithoutMessage = 120;  // pixels the window loses without it

    // The buffers receive the results; `message` may be null (no message form).
    CNewNameDlg(QWidget* owner, QString* name, QString* email, QString* message,
                IPrompter* prompter = nullptr);

    int DialogId() const override { return 130; }
    int Exec() override;

    // OK pressed: checks the fields; true when the dialog ended (its result then says how).
    bool OnOK();
    bool directAddress() const { return direct_; }
    int dialogResult() const { return result_; }

    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* emailEdit() const { return email_; }
    QPlainTextEdit* messageEdit() const { return message_; }

    // The e-mail rule: at least one of "@" and ".", none of the blank and <>[]{};,:/?\|'().
    static bool IsValidEmail(const QString& email);
    static QString EmailRuleMessage();
    // An address the call by address can connect to: an IP address or a host name.
    static bool IsCallableAddress(const QString& address);

  protected:
    void accept() override;

  private:
    void Finish(int result);
    bool OnDirectOK();
    int Box(const QString& text, const QString& caption);

    QString* nameBuf_;
    QString* emailBuf_;
    QString* messageBuf_;
    IPrompter* prompter_;
    bool direct_ = false;
    int result_ = IDCANCEL;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLabel* nameHint_ = nullptr;
    QLabel* emailLabel_ = nullptr;
    QLabel* emailHint_ = nullptr;
};

}  // namespace hvn
