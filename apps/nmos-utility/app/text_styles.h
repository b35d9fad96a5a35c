#pragma once
// The named text styles and emphases of the NMOS windows mapped onto Qt
// fonts and palette colours: headline (bold body), subheadline (a little
// smaller), caption and caption2 (smaller still); secondary and tertiary
// emphasis are the text colour at reduced strength, each still readable
// (at least 4.5:1). Main thread only.

#include <QColor>
#include <QFrame>
#include <QLabel>

namespace pellory::ui {

enum class TextStyle { body, headline, subheadline, caption, caption2 };
enum class Emphasis { primary, secondary, tertiary };

void applyTextStyle(QWidget* widget, TextStyle style, bool semibold = false);
void applyEmphasis(QWidget* widget, Emphasis emphasis);
void applyColor(QWidget* widget, const QColor& color);
// `tint` (kOrange, kRed) darkened, hue kept, until text in it reads on the
// window; the bright tints themselves stay for symbols.
QColor readableTint(const QColor& tint);

// A label in the given style and emphasis.
QLabel* styledLabel(const QString& text, TextStyle style, Emphasis emphasis = Emphasis::primary);

// A horizontal divider line.
QFrame* divider();

inline const QColor kOrange{0xFF, 0x95, 0x00};
inline const QColor kRed{0xFF, 0x3B, 0x30};

}  // namespace pellory::ui
