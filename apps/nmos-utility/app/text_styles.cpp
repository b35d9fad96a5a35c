#include "apps/nmos-utility/app/text_styles.h"

#include <QApplication>
#include <QPalette>

namespace pellory::ui {

void applyTextStyle(QWidget* widget, TextStyle style, bool semibold)
{
    QFont font = QApplication::font();
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::headline:
        font.setBold(true);
        font.setPointSizeF(base * 1.08);
        break;
    case TextStyle::subheadline:
        font.setPointSizeF(base * 0.92);
        break;
    case TextStyle::caption:
        font.setPointSizeF(base * 0.85);
        break;
    case TextStyle::caption2:
        font.setPointSizeF(base * 0.8);
        break;
    }
    if (semibold) {
        font.setWeight(QFont::DemiBold);
    }
    widget->setFont(font);
}

void applyColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

void applyEmphasis(QWidget* widget, Emphasis emphasis)
{
    if (emphasis == Emphasis::primary) {
        return;
    }
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(emphasis == Emphasis::secondary ? 0.62 : 0.42);
    applyColor(widget, color);
}

QLabel* styledLabel(const QString& text, TextStyle style, Emphasis emphasis)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, style);
    applyEmphasis(label, emphasis);
    return label;
}

QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace pellory::ui
