#include "call/Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace hvn::art {

QPixmap Bitmap(const QString& name, QSize size) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QChar state = name.isEmpty() ? QLatin1Char('U') : name.back();
    QString caption = name.left(name.size() - 1);
    caption.remove(QLatin1Char('&'));
    QColor face(70, 110, 170);
    if (caption == QLatin1String("HANGUP") || caption == QLatin1String("QUIT"))
        face = QColor(170, 60, 50);
    if (caption.startsWith(QLatin1String("TALK"))) face = QColor(50, 140, 70);
    if (state == QLatin1Char('D')) face = face.darker(140);
    if (state == QLatin1Char('X')) face = QColor(150, 150, 150);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, face.lighter(130));
    g.setColorAt(1, face);
    p.setBrush(g);
    p.setPen(QPen(face.darker(160), 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 5, 5);
    p.setPen(state == QLatin1Char('X') ? QColor(210, 210, 210) : Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(qMax(8, size.height() / 2));
    p.setFont(f);
    if (caption == QLatin1String("TALKT")) caption = QStringLiteral("TALK");
    p.drawText(pm.rect(), Qt::AlignCenter, caption);
    return pm;
}

QIcon Icon(int id) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(40, 80, 150));
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 30, 30);
    // A handset: two ear/mouth pieces joined by a bar.
    QPainterPath handset;
    handset.addRoundedRect(QRectF(7, 13, 18, 6), 3, 3);
    handset.addEllipse(QRectF(5, 9, 8, 10));
    handset.addEllipse(QRectF(19, 9, 8, 10));
    p.setBrush(Qt::white);
    p.drawPath(handset);
    const bool rx = id == 264 || id == 265;
    const bool tx = id == 174 || id == 265;
    if (rx) {
        p.setBrush(QColor(0, 220, 0));
        p.drawEllipse(2, 22, 8, 8);
    }
    if (tx) {
        p.setBrush(QColor(230, 30, 30));
        p.drawEllipse(22, 22, 8, 8);
    }
    return QIcon(pm);
}

QPixmap StartupPicture(int n, QSize size) {
    QPixmap pm(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    static const QColor tints[] = {QColor(40, 80, 150), QColor(30, 110, 90), QColor(120, 60, 140),
                                   QColor(150, 90, 30), QColor(50, 50, 60),  QColor(20, 100, 140)};
    const QColor tint = tints[(n - 1 + 6) % 6];
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, tint.lighter(150));
    g.setColorAt(1, tint.darker(130));
    p.fillRect(pm.rect(), g);
    p.drawPixmap(20, size.height() / 2 - 40, Icon(128).pixmap(80, 80));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(34);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(110, 0, size.width() - 120, size.height() - 30), Qt::AlignVCenter,
               QStringLiteral("Halvern"));
    f.setPixelSize(13);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(112, size.height() / 2 + 10, size.width() - 120, 40), Qt::AlignLeft,
               QStringLiteral("Talk to the people you know, for free."));
    return pm;
}

}  // namespace hvn::art
