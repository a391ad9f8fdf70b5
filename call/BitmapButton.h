#pragma once
// An owner-drawn button of the main window: it paints the bitmap of its state (the caption
// followed by U for up, D for down, X for disabled, or the bitmap named by its "bitmap"
// property) and keeps its caption for the keyboard mnemonic and for screen readers. With
// owner drawing off (accessibility features) it is an ordinary push button showing its caption.
#include <QPushButton>

namespace hvn {

class BitmapButton : public QPushButton {
    Q_OBJECT
  public:
    BitmapButton(const QString& caption, QWidget* parent);
    void SetOwnerDrawn(bool on);
    bool ownerDrawn() const { return ownerDrawn_; }
    // The bitmap the button shows now.
    QString CurrentBitmap() const;

  protected:
    void paintEvent(QPaintEvent* e) override;
    // A checkable button (HOLD, TYPE) shows a state its owner sets; a click does not flip it.
    void nextCheckState() override {}

  private:
    QString caption_;
    bool ownerDrawn_ = true;
};

}  // namespace hvn
