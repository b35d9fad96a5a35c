#pragma once
// The pictures the NMOS application's windows show: the status squares of
// the main window, the small button faces (trash, minus in a circle, a
// document with a plus, a warning triangle) and the two header images. They
// are drawn in code at the device pixel ratio asked for, so the application
// ships no picture files. Main thread only (QPixmap).

#include "apps/nmos-utility/model/form_rules.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace pellory::ui {

QColor tintColor(StatusTint tint);

// A filled rounded square with a question mark, tick or cross, `size`
// points on each side.
QPixmap statusSymbol(StatusSymbol symbol, StatusTint tint, int size = 14, qreal ratio = 1.0);

// "trash", "minus.circle", "document.badge.plus",
// "exclamationmark.triangle.fill"; an empty icon for any other name.
QIcon systemSymbol(const QString& name, const QColor& color);

// The header images "Pellory" and "NMOS"; an empty pixmap for others.
QPixmap imageResource(const QString& name, qreal ratio = 1.0);

}  // namespace pellory::ui
