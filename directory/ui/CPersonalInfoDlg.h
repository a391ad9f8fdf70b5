#pragma once
// The personal information dialog (dialog 156, "Change My Personal Information"): name (1010),
// e-mail (1014), password (1017) and its repetition (1019), "Show me on the Public Phone Book"
// (1148) and a self-description of at most 50 characters (1149). Text 1100 explains what is
// needed when the dialog opens without a name. The caller's five buffers are written only when
// the dialog ends with OK.
#include "platform/Prompter.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace hvn {

class CPersonalInfoDlg : public QDialog, public IModalDialog {
    Q_OBJECT
  public:
    static constexpr int kDescriptionMax = 50;
    // Name, e-mail and password hold at most 255 characters, as the directory keeps them.
    static constexpr int kFieldMax = 255;

    CPersonalInfoDlg(QWidget* owner, QString* name, QString* email, QString* password,
                     int* listPublic, QString* description, IPrompter& prompter);

    int DialogId() const override { return 156; }
    int Exec() override;
    // OK pressed: the checks in order; true when the dialog ended with OK.
    bool OnOK();
    int dialogResult() const { return result_; }

    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* emailEdit() const { return email_; }
    QLineEdit* passwordEdit() const { return password_; }
    QLineEdit* verifyEdit() const { return verify_; }
    QCheckBox* publicBox() const { return public_; }
    QPlainTextEdit* descriptionEdit() const { return description_; }
    QLabel* explanation() const { return explanation_; }
    // How often the self-description beeped (it was cut back to 50 characters).
    int beeps() const { return beeps_; }

  protected:
    void accept() override;
    void showEvent(QShowEvent* e) override;

  private:
    void OnDescriptionChanged();
    int Box(const QString& text, const QString& caption);

    QString* nameBuf_;
    QString* emailBuf_;
    QString* passwordBuf_;
    int* listBuf_;
    QString* descriptionBuf_;
    IPrompter& prompter_;
    int listPublic_ = 0;
    int result_ = IDCANCEL;
    int beeps_ = 0;
    bool cutting_ = false;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* verify_ = nullptr;
    QCheckBox* public_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QLabel* explanation_ = nullptr;
};

}  // namespace hvn
