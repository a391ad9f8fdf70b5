#include "call/BitmapButton.h"

#include "call/Artwork.h"

#include <QPainter>

namespace hvn {

BitmapButton::BitmapButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), caption_(caption) {
    setProperty("caption", caption);
    setFlat(true);
}

void BitmapButton::SetOwnerDrawn(bool on) {
    ownerDrawn_ = on;
    setFlat(on);
    update();
}

QString BitmapButton::CurrentBitmap() const {
    if (!isEnabled()) return caption_ + QLatin1Char('X');
    // A button whose owner chose its bitmap (MUTE) shows that one, pressed or not.
    const QString chosen = property("bitmap").toString();
    if (!chosen.isEmpty()) return chosen;
    return caption_ + QLatin1Char(isDown() || isChecked() ? 'D' : 'U');
}

void BitmapButton::paintEvent(QPaintEvent* e) {
    if (!ownerDrawn_) {
        QPushButton::paintEvent(e);
        return;
    }
    QPainter p(this);
    p.drawPixmap(rect(), art::Bitmap(CurrentBitmap(), size()));
    // The focus keeper (NOTHING) stays invisible with the focus too: its mark would look like a
    // sliver of a button cut off at the window's edge.
    if (hasFocus() && caption_ != QLatin1String("NOTHING")) {
        p.setPen(QPen(Qt::white, 1, Qt::DotLine));
        p.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

}  // namespace hvn
