#pragma once
// Small pieces the configuration pages share: labelled rows, dividers, the
// red warning banner, locale integers, and writes into a control that leave
// alone a control the user is typing in.
//
// Thread model: GUI thread only.

#include <QFont>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

class QAbstractButton;
class QBoxLayout;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace utility::pages {

QHBoxLayout* labelledRow(const QString& label, QWidget* control, bool semiboldLabel = false);
// Sets the box's title font and returns the widget that holds its content
// in the page's font.
QWidget* titledBoxContent(QGroupBox* box, QFont::Weight weight);

QLabel* makeBanner(QWidget* parent);
// The bar at the foot of a page that edits a draft, with the page's
// "Cancel" button at its right; returns the button.
QPushButton* addCancelBar(QBoxLayout* outer, QWidget* page);
// Shows the banner with the text, or hides it.
void setBannerText(QLabel* banner, const std::optional<std::string>& text);

void setCheckedQuietly(QAbstractButton* button, bool checked);
// Leaves a focused field alone, so that a redraw never eats a keystroke.
void setTextQuietly(QLineEdit* field, const QString& text);

// An integer in the user's locale, with or without digit grouping.
std::optional<std::int64_t> parseLocaleInteger(const QString& text, bool grouping);
QString formatLocaleInteger(std::int64_t value, bool grouping);

}  // namespace utility::pages
