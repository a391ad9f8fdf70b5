#pragma once
// The uninstaller's dialog (102, "Halvern Uninstall"): one question naming the folder, then the
// removal with its progress in text 1000, then the message that it is complete.
//
// Before anything goes: a folder that is not an installation of ours is refused; a running
// telephone is asked to end first (the user says so; otherwise nothing is removed); the user's
// speed dial list and directory cache stay unless the user asks to remove them too (a question
// whose default keeps them).
#include "platform/Prompter.h"
#include "uninstaller/Uninstall.h"

#include <QDialog>

#include <functional>

class QLabel;
class QListWidget;

namespace hvn {

class CUninstallDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kText = 1000;
    static constexpr int kFileList = 1002;

    struct Phone {
        std::function<bool()> running;    // default: the telephone of this home answers
        std::function<bool(int ms)> end;  // default: EndRunningPhone
    };

    CUninstallDlg(Uninstall::Config config, IPrompter& prompter, QWidget* parent = nullptr,
                  Phone phone = {});
    void OnInitDialog();
    void OnOK();
    QString text() const;
    QStringList listedFiles() const;
    // False when the folder is not ours (the dialog then only says so).
    bool ours() const { return ours_; }

    static QString Question(const QString& folder);

  private:
    Uninstall::Config config_;
    IPrompter& prompter_;
    Phone phone_;
    QLabel* text_;
    QListWidget* files_;
    bool ours_ = false;
};

}  // namespace hvn
