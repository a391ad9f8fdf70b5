#pragma once
// The end-user licence (dialog 173, "End User License"): the licence text in control 1114 and
// the buttons "&Agree" (OK) and "&Disagree" (cancel).
#include "platform/Prompter.h"

#include <QDialog>

class QTextBrowser;

namespace hvn {

class CLicenseDlg : public QDialog, public IModalDialog {
    Q_OBJECT
  public:
    explicit CLicenseDlg(QWidget* parent = nullptr);
    int DialogId() const override { return 173; }
    int Exec() override;
    static QString LicenseText();

  private:
    QTextBrowser* text_;
};

}  // namespace hvn
