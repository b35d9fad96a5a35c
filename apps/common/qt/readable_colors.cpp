#include "apps/common/qt/readable_colors.h"

#include <QApplication>

#include <algorithm>
#include <cmath>

namespace apps::common::qt {

namespace {

double channel(double value)
{
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color)
{
    // The colour as it is drawn: 8 bits a channel.
    const QRgb rgb = color.rgb();
    return 0.2126 * channel(qRed(rgb) / 255.0) + 0.7152 * channel(qGreen(rgb) / 255.0) +
           0.0722 * channel(qBlue(rgb) / 255.0);
}

QColor mix(const QColor& from, const QColor& to, double towards)
{
    auto at = [&](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * towards)); };
    const QRgb f = from.rgb();
    const QRgb t = to.rgb();
    return QColor(at(qRed(f), qRed(t)), at(qGreen(f), qGreen(t)), at(qBlue(f), qBlue(t)));
}

// The colour a possibly translucent `color` takes when drawn on `background`.
QColor over(const QColor& color, const QColor& background)
{
    return color.alpha() == 255 ? color : mix(background, QColor(color.rgb()), color.alphaF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor dimmedText(const QColor& text, const QColor& background, double minimum, double most)
{
    // Contrast falls steadily as the mix nears the background: the largest
    // share that still reads is found by halving.
    const QColor solid = over(text, background);
    if (contrastRatio(solid, background) < minimum) {
        return solid;
    }
    double low = 0.0;
    double high = std::clamp(most, 0.0, 1.0);
    if (contrastRatio(mix(solid, background, high), background) >= minimum) {
        return mix(solid, background, high);
    }
    for (int step = 0; step < 24; ++step) {
        const double middle = (low + high) / 2;
        if (contrastRatio(mix(solid, background, middle), background) >= minimum) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return mix(solid, background, low);
}

QColor readableTint(const QColor& tint, const QColor& background, double minimum)
{
    const QColor solid = over(tint, background);
    if (contrastRatio(solid, background) >= minimum) {
        return solid;
    }
    const QColor hsl = solid.toHsl();
    const bool darken = luminance(background) > 0.18;
    // Lightness moves away from the background one step at a time; the hue
    // and saturation stay, so an orange warning stays orange.
    for (int lightness = hsl.lightness(); lightness >= 0 && lightness <= 255; lightness += darken ? -1 : 1) {
        const QColor candidate = QColor::fromHsl(hsl.hslHue(), hsl.hslSaturation(), lightness);
        if (contrastRatio(candidate, background) >= minimum) {
            return candidate;
        }
    }
    return darken ? QColor(Qt::black) : QColor(Qt::white);
}

QPalette readablePalette(QPalette palette)
{
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor text = palette.color(group, QPalette::Text);
        const QColor base = palette.color(group, QPalette::Base);
        const QColor window = palette.color(group, QPalette::Window);
        // Placeholders stand in fields (on Base) and, used as a quiet
        // foreground, on the window: they must read on both.
        QColor placeholder = over(palette.color(group, QPalette::PlaceholderText), base);
        if (contrastRatio(placeholder, base) < kReadableContrast ||
            contrastRatio(placeholder, window) < kReadableContrast) {
            const QColor onBase = dimmedText(text, base, kReadableContrast, 0.6);
            const QColor onWindow = dimmedText(text, window, kReadableContrast, 0.6);
            placeholder = std::abs(luminance(onBase) - luminance(text)) < std::abs(luminance(onWindow) - luminance(text))
                              ? onBase
                              : onWindow;
        }
        palette.setColor(group, QPalette::PlaceholderText, placeholder);

        const QColor selected = palette.color(group, QPalette::HighlightedText);
        const QColor highlight = palette.color(group, QPalette::Highlight);
        palette.setColor(group, QPalette::Highlight, readableTint(highlight, selected));
    }
    return palette;
}

void useReadablePalette()
{
    QApplication::setPalette(readablePalette(QApplication::palette()));
}

}  // namespace apps::common::qt
