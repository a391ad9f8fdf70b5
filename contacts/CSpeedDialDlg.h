#pragma once
// The Speed Dial List editor (dialog 137, "Speed Dial List"): list box 1000 of "name<TAB>e-mail"
// strings in alphabetical order (letter case ignored), edits 1010 (name) and 1014 (e-mail),
// DONE (1), &Delete (1064), &Update (1065), &Add (1066) and the status text 1035.
//
// It works on its own copy of hvn.lst: the file is rewritten only at DONE (new file, then
// replace); Escape or the close box discard every change. Lines of the file that are no entries
// are not shown and are written back unchanged.
#include "contacts/NamesFile.h"
#include "platform/Prompter.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace hvn {

class CSpeedDialDlg : public QDialog, public IModalDialog {
    Q_OBJECT
  public:
    CSpeedDialDlg(QWidget* owner, QString folder, IPrompter& prompter);

    int DialogId() const override { return 137; }
    int Exec() override;

    // The buttons.
    void OnDelete();
    bool OnUpdate();
    bool OnAdd();
    // DONE: true when the dialog ended.
    bool OnDone();

    QListWidget* listBox() const { return list_; }
    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* emailEdit() const { return email_; }
    QLabel* statusText() const { return status_; }
    QPushButton* button(int id) const;
    bool changed() const { return changed_; }
    int selection() const { return selection_; }

  protected:
    void accept() override;

  private:
    void Load();
    void OnSelChange(int row);
    // Inserts "name\temail" at its alphabetical place; its row.
    int Insert(const QString& text);
    void Select(int row);
    void ClearEdits();
    bool AskSave();
    int Box(const QString& text, const QString& caption, unsigned style = MB_OK);

    QString folder_;
    IPrompter& prompter_;
    std::vector<QByteArray> unusable_;
    QListWidget* list_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* add_ = nullptr;
    bool changed_ = false;
    int selection_ = -1;
    bool selecting_ = false;  // the program is moving the selection itself
};

}  // namespace hvn
