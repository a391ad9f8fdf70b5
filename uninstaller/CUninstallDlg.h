#pragma once
// The uninstaller's dialog (102, "Halvern Uninstall"): one question, then the removal with its
// progress in text 1000, then the message that it is complete.
#include "platform/Prompter.h"
#include "uninstaller/Uninstall.h"

#include <QDialog>

class QLabel;
class QListWidget;

namespace hvn {

class CUninstallDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kText = 1000;
    static constexpr int kFileList = 1002;

    CUninstallDlg(Uninstall::Config config, IPrompter& prompter, QWidget* parent = nullptr);
    void OnInitDialog();
    void OnOK();
    QString text() const;
    QStringList listedFiles() const;

  private:
    Uninstall::Config config_;
    IPrompter& prompter_;
    QLabel* text_;
    QListWidget* files_;
};

}  // namespace hvn
