#include "apps/nmos-utility/app/text_styles.h"

#include "apps/common/qt/readable_colors.h"

#include <QApplication>
#include <QPalette>

namespace pellory::ui {

namespace {
// Against the window; the builder's group boxes are a shade darker, which
// takes about 3 % off.
constexpr double kSecondaryContrast = 7.0;
constexpr double kTertiaryContrast = 5.0;
}  // namespace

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

QColor readableTint(const QColor& tint)
{
    return apps::common::qt::readableTint(tint, QApplication::palette().color(QPalette::Window), kTertiaryContrast);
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
    // Both emphases dim the text only as far as it still reads on the
    // window and on the shaded group boxes of the builder; tertiary is the
    // fainter of the two.
    const QPalette palette = QApplication::palette();
    const double minimum = emphasis == Emphasis::secondary ? kSecondaryContrast : kTertiaryContrast;
    applyColor(widget, apps::common::qt::dimmedText(palette.color(QPalette::WindowText),
                                                    palette.color(QPalette::Window), minimum));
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
