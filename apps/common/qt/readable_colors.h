#pragma once
// Text colours that stay readable: every text the desktop applications draw
// keeps a contrast ratio of at least 4.5:1 against its background (WCAG 2,
// success criterion 1.4.3), with a little margin so that anti-aliasing and
// rounding to 8 bits do not take it below. Dimmed texts are the text colour
// moved towards the background only that far; coloured texts (warnings,
// errors) keep their hue and are darkened, or lightened on a dark
// background, until they read.
//
// Main thread only for the palette functions (they touch QApplication);
// the colour functions are pure.

#include <QColor>
#include <QPalette>

namespace apps::common::qt {

// What every drawn text keeps at least; the margin above 4.5 leaves room
// for anti-aliased glyphs whose strokes never cover a pixel whole.
inline constexpr double kReadableContrast = 4.8;

// WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// `text` moved towards `background` as far as a contrast of `minimum`
// allows (at most `most` of the way: 0 keeps `text`, 1 would reach the
// background). `text` itself when it is already below `minimum`.
QColor dimmedText(const QColor& text, const QColor& background, double minimum, double most = 1.0);

// `tint` with its hue and saturation kept and its lightness moved away from
// `background` until it reads at `minimum` or more; `tint` itself when it
// already does.
QColor readableTint(const QColor& tint, const QColor& background, double minimum = kReadableContrast);

// `palette` with the colours a style may leave too faint made readable: the
// placeholder text of empty fields (on the field and on the window), and the
// selection, whose highlight is darkened or lightened until the selected
// text reads on it; in every colour group.
QPalette readablePalette(QPalette palette);

// Makes the application's palette readable; each application calls it
// once at start, before it makes its windows.
void useReadablePalette();

}  // namespace apps::common::qt
