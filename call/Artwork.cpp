/*
 * Draws the program's buttons, icons and start-up pictures in code instead of loading image files.
 * Bitmap and StartupPicture paint on a Canvas scaled to the screen density and work in logical
 * units. DrawIcon works in real pixels; Icon collects its results at several sizes, and
 * StartupPicture uses one as its emblem. No state is kept between calls, but QPixmap needs a
 * running GUI application.
 */
#include "call/Artwork.h"

#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace hvn::art {

namespace {

// Pictures are drawn at the screen's pixel density, so they stay sharp at any scale.
qreal Density() {
    // Without an application object there is no screen to ask, so the density is 1.
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

// The pixmap has size times dpr real pixels, yet a painter on it still uses the logical size: 100
// by 30 at density 2 is stored as 200 by 60. A new pixmap's contents are undefined, so it is
// cleared before drawing.
QPixmap Canvas(QSize size, qreal dpr) {
    QPixmap pm(size * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    return pm;
}

// A telephone handset: ear piece and mouth piece joined by a curved grip, in a w-by-w square.
QPainterPath Handset(qreal w) {
    QPainterPath grip;
    grip.moveTo(0.18 * w, 0.30 * w);
    grip.cubicTo(0.30 * w, 0.12 * w, 0.70 * w, 0.12 * w, 0.82 * w, 0.30 * w);
    grip.lineTo(0.74 * w, 0.40 * w);
    grip.cubicTo(0.62 * w, 0.28 * w, 0.38 * w, 0.28 * w, 0.26 * w, 0.40 * w);
    grip.closeSubpath();
    QPainterPath ends;
    ends.addRoundedRect(QRectF(0.10 * w, 0.30 * w, 0.22 * w, 0.16 * w), 0.05 * w, 0.05 * w);
    ends.addRoundedRect(QRectF(0.68 * w, 0.30 * w, 0.22 * w, 0.16 * w), 0.05 * w, 0.05 * w);
    // The base of a desk telephone under it.
    QPainterPath base;
    base.moveTo(0.28 * w, 0.50 * w);
    base.lineTo(0.72 * w, 0.50 * w);
    base.lineTo(0.86 * w, 0.82 * w);
    base.lineTo(0.14 * w, 0.82 * w);
    base.closeSubpath();
    // The ear and mouth pieces overlap the ends of the grip. Uniting the shapes gives one outline;
    // merely added to one path, the overlaps would show as holes under the default odd-even fill.
    return grip.united(ends).united(base);
}

QPixmap DrawIcon(int id, int px) {
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = px;
    QLinearGradient g(0, 0, 0, w);
    g.setColorAt(0, QColor(70, 120, 200));
    g.setColorAt(1, QColor(30, 65, 135));
    p.setBrush(g);
    // The pen grows with the icon but never goes below one pixel, so the outline survives at 16
    // pixels.
    p.setPen(QPen(QColor(20, 40, 90), std::max(1.0, w / 32)));
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, w - 1), w * 0.22, w * 0.22);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(Handset(w));
    // Dial: three small holes on the base.
    p.setBrush(QColor(40, 80, 150));
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(w * (0.38 + 0.12 * i), w * 0.68), w * 0.035, w * 0.035);
    // The id changes nothing but the two lamps: 264 lights the green one at the lower left, 174
    // the red one at the lower right, 265 both. Other ids get the plain telephone.
    const bool rx = id == 264 || id == 265;
    const bool tx = id == 174 || id == 265;
    const qreal d = w * 0.34;
    p.setPen(QPen(Qt::white, std::max(1.0, w / 24)));
    if (rx) {
        p.setBrush(QColor(0, 200, 60));
        p.drawEllipse(QRectF(1, w - d - 1, d, d));
    }
    if (tx) {
        p.setBrush(QColor(230, 40, 40));
        p.drawEllipse(QRectF(w - d - 1, w - d - 1, d, d));
    }
    return pm;
}

}  // namespace

QPixmap Bitmap(const QString& name, QSize size) {
    const qreal dpr = Density();
    QPixmap pm = Canvas(size, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The last character of the name is the button state and the rest is the caption: "HANGUPD" is
    // HANGUP pressed. D is pressed, X is greyed and anything else is drawn raised. An empty name
    // gives a raised button without a caption.
    const QChar state = name.isEmpty() ? QLatin1Char('U') : name.back();
    QString caption = name.left(name.size() - 1);
    caption.remove(QLatin1Char('&'));
    // The half-pixel inset centres the one-pixel outline on a row of pixels at density 1 and keeps
    // it from being cut off at the edges.
    const QRectF r(0.5, 0.5, size.width() - 1, size.height() - 1);
    if (caption == QLatin1String("NOTHING")) {
        // The focus keeper: the window's own grey, nothing to see.
        p.fillRect(QRectF(0, 0, size.width(), size.height()), QColor(192, 192, 192));
        return pm;
    }
    // A taller HOLD falls through and is drawn as an ordinary captioned button.
    if (caption == QLatin1String("HOLD") && size.height() <= 24) {
        // The hold indicator: a pause mark on amber.
        p.setBrush(QColor(240, 170, 30));
        p.setPen(QPen(QColor(150, 90, 0), 1));
        p.drawRoundedRect(r, 3, 3);
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        // The bars cover 0.30 to 0.44 and 0.56 to 0.70 of the width, which leaves equal margins on
        // both sides.
        const qreal h = size.height() * 0.6, y = size.height() * 0.2, bw = size.width() * 0.14;
        p.drawRect(QRectF(size.width() * 0.30, y, bw, h));
        p.drawRect(QRectF(size.width() * 0.56, y, bw, h));
        return pm;
    }
    QColor face(60, 105, 175);
    if (caption == QLatin1String("HANGUP") || caption == QLatin1String("QUIT"))
        face = QColor(180, 55, 45);
    const bool talk = caption.startsWith(QLatin1String("TALK"));
    if (talk) face = QColor(40, 145, 70);
    const bool down = state == QLatin1Char('D');
    if (down) face = face.darker(135);
    // Tested after the caption colours so that grey wins: a disabled HANGUP is not red.
    if (state == QLatin1Char('X')) face = QColor(160, 160, 160);
    QLinearGradient g(0, 0, 0, size.height());
    // A raised face is lightest at the top; a pressed one is lightest at the bottom, which makes
    // it look sunken.
    g.setColorAt(0, down ? face : face.lighter(135));
    g.setColorAt(1, down ? face.lighter(115) : face);
    p.setBrush(g);
    p.setPen(QPen(face.darker(170), 1));
    p.drawRoundedRect(r, 6, 6);
    // A thin highlight along the top edge gives the button its raised look.
    if (!down) {
        p.setPen(QPen(QColor(255, 255, 255, 90), 1));
        p.drawLine(QPointF(6, 1.5), QPointF(size.width() - 6, 1.5));
    }
    p.setPen(state == QLatin1Char('X') ? QColor(225, 225, 225) : Qt::white);
    QFont f = p.font();
    f.setBold(true);
    // TALKT is the accessibility look: the same caption, larger.
    const bool big = caption == QLatin1String("TALKT");
    if (big || caption == QLatin1String("TALK")) caption = QStringLiteral("TALK");
    // At a height of 40 the text is 24 pixels for TALKT, 20 for TALK and 19 for the others. On
    // very low buttons it stops shrinking at 8.
    f.setPixelSize(std::max(8, static_cast<int>(size.height() * (big ? 0.62 : talk ? 0.5 : 0.48))));
    p.setFont(f);
    // A pressed caption moves down by one unit along with the face.
    p.drawText(QRectF(0, down ? 1 : 0, size.width(), size.height()), Qt::AlignCenter, caption);
    return pm;
}

QIcon Icon(int id) {
    QIcon icon;
    // Drawing each size separately keeps the small icons from being scaled down from a large one.
    for (int px : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(DrawIcon(id, px));
    return icon;
}

QPixmap StartupPicture(int n, QSize size) {
    const qreal dpr = Density();
    QPixmap pm = Canvas(size, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Tints and slogans are paired by index, so both arrays need six entries to match the wrap
    // below.
    static const QColor tints[] = {QColor(40, 80, 150), QColor(30, 110, 90), QColor(120, 60, 140),
                                   QColor(150, 90, 30), QColor(50, 50, 60),  QColor(20, 100, 140)};
    static const char* const lines[] = {"Talk to the people you know, for free.",
                                        "Your friends, one double-click away.",
                                        "See who is online, and call them.",
                                        "Type while you talk.",
                                        "Three of you on one call.",
                                        "Clear voice, wherever they are."};
    // Wraps any picture number into 0 to 5: 1 gives 0, 7 gives 0 again and 0 gives 5. The added 6
    // is needed because % keeps the sign of a negative number.
    const int k = ((n - 1) % 6 + 6) % 6;
    const QColor tint = tints[k];
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, tint.lighter(150));
    g.setColorAt(1, tint.darker(130));
    p.fillRect(QRectF(0, 0, size.width(), size.height()), g);
    // Sound waves behind the emblem.
    p.setPen(QPen(QColor(255, 255, 255, 50), 3));
    // Four rings with radii 62, 84, 106 and 128, centred on the emblem, whose middle is also at x
    // = 60.
    for (int i = 1; i <= 4; ++i)
        p.drawEllipse(QPointF(60, size.height() / 2.0), 40.0 + i * 22, 40.0 + i * 22);
    // The emblem is drawn at 160 pixels and placed in an 80-unit square, so it stays sharp up to
    // density 2.
    p.drawPixmap(QRectF(20, size.height() / 2.0 - 40, 80, 80), DrawIcon(128, 160),
                 QRectF(0, 0, 160, 160));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(34);
    f.setBold(true);
    p.setFont(f);
    // This box is 30 shorter than the picture, which centres the title 15 above the middle and
    // leaves room for the slogan starting 10 below it.
    p.drawText(QRectF(118, 0, size.width() - 128, size.height() - 30), Qt::AlignVCenter,
               QStringLiteral("Halvern"));
    f.setPixelSize(13);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRectF(120, size.height() / 2.0 + 10, size.width() - 130, 44),
               Qt::AlignLeft | Qt::TextWordWrap, QString::fromLatin1(lines[k]));
    return pm;
}

}  // namespace hvn::art
