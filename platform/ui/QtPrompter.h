#pragma once
#include "platform/Prompter.h"

class QWidget;

namespace hvn {

// Real message boxes (QMessageBox) and dialogs. Boxes are modal and run a nested event loop, so
// sockets, timers and devices go on while one is up, as on the original platform.
class QtPrompter : public IPrompter {
  public:
    explicit QtPrompter(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }
    int MessageBox(const QString& text, const QString& caption, unsigned style) override;
    int DoModal(IModalDialog& dialog) override { return dialog.Exec(); }

  private:
    QWidget* parent_;
};

}  // namespace hvn
