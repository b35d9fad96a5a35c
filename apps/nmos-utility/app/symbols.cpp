/*
 * Paints the symbols and header images with QPainter onto transparent pixmaps. Each drawing starts
 * from canvas(), which separates logical units from device pixels, so the painting code never
 * multiplies by the ratio. Symbol coordinates are fractions of the side length, so one set of
 * numbers serves every size, while the header images use fixed units and a width measured from
 * their text.
 */
#include "apps/nmos-utility/app/symbols.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace pellory::ui {

namespace {

QPixmap canvas(QSize size, qreal ratio)
{
    // Allocates device pixels but keeps logical coordinates: 16 × 16 at ratio 2 gives 32 × 32
    // pixels, still addressed as 0 to 16. The fill is needed because a new pixmap's contents are
    // undefined.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPen stroke(const QColor& color, qreal width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal ratio)
{
    QPixmap pixmap = canvas(QSize(size, size), ratio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Held as a floating-point value so that pen widths keep their fraction: 16 / 12 is 1.33 here,
    // but would be 1 with integers.
    const qreal s = size;
    if (name == "trash") {
        p.setPen(stroke(color, s / 12));
        p.drawLine(QPointF(s * 0.18, s * 0.25), QPointF(s * 0.82, s * 0.25));
        p.drawLine(QPointF(s * 0.4, s * 0.14), QPointF(s * 0.6, s * 0.14));
        QPainterPath can;
        can.moveTo(s * 0.26, s * 0.3);
        can.lineTo(s * 0.32, s * 0.88);
        can.lineTo(s * 0.68, s * 0.88);
        can.lineTo(s * 0.74, s * 0.3);
        p.drawPath(can);
        p.drawLine(QPointF(s * 0.43, s * 0.42), QPointF(s * 0.44, s * 0.76));
        p.drawLine(QPointF(s * 0.57, s * 0.42), QPointF(s * 0.56, s * 0.76));
    } else if (name == "minus.circle") {
        p.setPen(stroke(color, s / 12));
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.7, s * 0.5));
    } else if (name == "document.badge.plus") {
        p.setPen(stroke(color, s / 14));
        QPainterPath page;
        page.moveTo(s * 0.18, s * 0.08);
        page.lineTo(s * 0.52, s * 0.08);
        page.lineTo(s * 0.7, s * 0.26);
        page.lineTo(s * 0.7, s * 0.5);
        // A second subpath leaves the outline open from (0.7, 0.5) to (0.5, 0.92), the lower right
        // corner that the badge covers.
        page.moveTo(s * 0.5, s * 0.92);
        page.lineTo(s * 0.18, s * 0.92);
        page.lineTo(s * 0.18, s * 0.08);
        p.drawPath(page);
        // The brush is set only after the page is drawn; set earlier, drawPath() would fill the
        // page as well.
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(s * 0.5, s * 0.5, s * 0.46, s * 0.46));
        p.setPen(stroke(Qt::white, s / 12));
        p.drawLine(QPointF(s * 0.73, s * 0.6), QPointF(s * 0.73, s * 0.86));
        p.drawLine(QPointF(s * 0.6, s * 0.73), QPointF(s * 0.86, s * 0.73));
    } else if (name == "exclamationmark.triangle.fill") {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.06);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        p.fillPath(triangle, color);
        p.setPen(stroke(Qt::white, s / 9));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        // A point drawn with a round-capped pen is a filled dot as wide as the pen, about 1.8
        // units at size 16.
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
    }
    return pixmap;
}

}  // namespace

QColor tintColor(StatusTint tint)
{
    switch (tint) {
    case StatusTint::green:
        return QColor(0x34, 0xC7, 0x59);
    case StatusTint::red:
        return QColor(0xFF, 0x3B, 0x30);
    // Secondary shares the grey below, which also serves a value outside the enumeration.
    case StatusTint::secondary:
        break;
    }
    return QColor(0x8E, 0x8E, 0x93);
}

QPixmap statusSymbol(StatusSymbol symbol, StatusTint tint, int size, qreal ratio)
{
    QPixmap pixmap = canvas(QSize(size, size), ratio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath square;
    // Inset by half a unit on each side: size 14 gives a square from 0.5 to 13.5 with a corner
    // radius of 3.08.
    square.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.22, s * 0.22);
    p.fillPath(square, tintColor(tint));
    p.setPen(stroke(Qt::white, s / 8));
    switch (symbol) {
    case StatusSymbol::checkmark:
        p.drawPolyline(QPolygonF({QPointF(s * 0.27, s * 0.52), QPointF(s * 0.44, s * 0.7), QPointF(s * 0.74, s * 0.3)}));
        break;
    case StatusSymbol::xmark:
        p.drawLine(QPointF(s * 0.3, s * 0.3), QPointF(s * 0.7, s * 0.7));
        p.drawLine(QPointF(s * 0.7, s * 0.3), QPointF(s * 0.3, s * 0.7));
        break;
    case StatusSymbol::questionmark: {
        QFont font;
        // Font pixel sizes are whole numbers, so size 14 gives 11.2, cut to 11.
        font.setPixelSize(static_cast<int>(s * 0.8));
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    }
    return pixmap;
}

QIcon systemSymbol(const QString& name, const QColor& color)
{
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        for (const int size : {16, 20}) {
            // Adds four pixmaps, 16, 20, 32 and 40 pixels wide, so that QIcon can pick a close
            // match on normal and double-density displays.
            icon.addPixmap(symbolPixmap(name, color, size, ratio));
        }
    }
    return icon;
}

QPixmap imageResource(const QString& name, qreal ratio)
{
    if (name != "Pellory" && name != "NMOS") {
        return {};
    }
    const bool nmos = name == "NMOS";
    QFont font;
    font.setPixelSize(20);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, nmos ? 1.5 : 0.5);
    const QString text = nmos ? QStringLiteral("NMOS") : QStringLiteral("Pellory");
    // Measured after the size, weight and spacing are set, because the metrics keep the font as it
    // is at this point.
    const QFontMetrics metrics(font);
    const int mark = nmos ? 0 : 26;
    // The width is the text plus the mark's space plus a margin of 7 on each side. With an advance
    // of 60 and a mark of 26 it is 100, and the text rectangle below runs from 33 to 93, exactly
    // the advance.
    const QSize size(metrics.horizontalAdvance(text) + mark + 14, 32);
    QPixmap pixmap = canvas(size, ratio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(nmos ? QColor(0x1F, 0x6F, 0xB2) : QColor(0x6A, 0x3D, 0x9A));
    if (nmos) {
        QPainterPath frame;
        // The 2-unit pen straddles the path, so an inset of 1 keeps the stroke inside the left and
        // right edges.
        frame.addRoundedRect(QRectF(1, 3, size.width() - 2, size.height() - 6), 6, 6);
        p.setPen(QPen(ink, 2));
        p.drawPath(frame);
    } else {
        // A small mark of three bars before the name.
        for (int i = 0; i < 3; ++i) {
            // The top rises as the height grows, so the bars share a bottom edge at 28: heights 6,
            // 12 and 18 start at 22, 16 and 10. The last bar ends at x = 21, inside the 26 units
            // kept for the mark.
            p.fillRect(QRectF(2 + i * 7, 22 - i * 6, 5, 6 + i * 6), ink);
        }
    }
    p.setPen(ink);
    p.setFont(font);
    p.drawText(QRect(mark + 7, 0, size.width() - mark - 14, size.height()), Qt::AlignCenter, text);
    return pixmap;
}

}  // namespace pellory::ui
