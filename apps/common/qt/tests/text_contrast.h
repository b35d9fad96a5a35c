#pragma once
// Reads how legible the texts of a window are from the pixels it draws.
//
// Every visible widget of the window that draws text (labels, buttons,
// check boxes, line edits with their text or placeholder, combo boxes,
// group-box titles, tab bars, menu bars, header sections, list, tree and
// table items, progress-bar texts) gives the rectangle its text is drawn
// in. Inside that rectangle the grabbed image is split into words (runs of
// pixels that stand out from the dominant background colour); each word's
// contrast is that of its most distant pixel against the background around
// it, by the relative luminance and contrast ratio of WCAG 2. A text reads
// as its weakest word, so one dim span in a rich-text label is not hidden
// by the dark words beside it, and a text drawn so faint that no pixel
// stands out reads 1:1.
//
// Main thread only; needs a QApplication.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include <string>
#include <vector>

class QWidget;

namespace apps::common::qt::testing {

// Relative luminance of an opaque sRGB colour, 0 (black) to 1 (white).
double relativeLuminance(const QColor& color);
// WCAG 2 contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

struct WordContrast {
    double ratio = 1.0;  // 1 when nothing in the rectangle stands out
    QColor ink;          // the word's most distant pixel
    QColor background;   // the dominant colour around it
    QRect word;          // in the image
    bool inkFound = false;
};

// The weakest word drawn inside `rect` of `image`. `gap` is the largest run
// of background pixels, in pixels, that still joins two glyphs into one word.
WordContrast measureTextRect(const QImage& image, const QRect& rect, int gap = 2);

struct TextContrast {
    std::string widget;  // class name and object name
    QString text;
    QRect rect;           // where the text is drawn, in the window
    bool enabled = true;  // false: part of a disabled control
    WordContrast measured;
};

// Every text that `window` (and whatever it holds) draws, measured in
// `image`, which must be `window->grab()` at a device pixel ratio of 1.
std::vector<TextContrast> measureTexts(QWidget* window, const QImage& image);

// Grabs `window`, measures its texts and returns one line per text below
// `minimum` ("<where>: QLabel#name "text" 3.02:1, #8e8e93 on #efefef").
// Texts of disabled controls are left out: an inactive control has no
// contrast requirement. `measured` receives how many texts were read.
// With ZIR_TEXT_CONTRAST_REPORT set in the environment, every text read is
// printed as well.
std::vector<std::string> faintTexts(QWidget* window, const std::string& where, double minimum = 4.5,
                                    int* measured = nullptr);

// One printable line for a measured text.
std::string describe(const TextContrast& text);

}  // namespace apps::common::qt::testing
