#pragma once
// What the page tests share: letting posted redraws run, typing into a
// field and committing it, and moving the focus away.

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace utility::pages::test {

// Runs the redraws the pages post after a change (they post at most one
// more from inside one, so a few rounds settle everything).
inline void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline void showPage(QWidget& page, QSize size = QSize(900, 700))
{
    page.resize(size);
    page.show();
    QApplication::setActiveWindow(&page);
    page.activateWindow();
    settle();
}

template <typename T = QWidget>
T* child(QWidget& page, const QString& name)
{
    auto* found = page.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

// Focuses the field, replaces its text by typing, and leaves it again
// (Return, then the focus moves away as a click elsewhere would).
inline void typeInto(QLineEdit* field, const QString& text, bool commit = true)
{
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(field, Qt::Key_Backspace);
    }
    QTest::keyClicks(field, text);
    if (commit) {
        QTest::keyClick(field, Qt::Key_Return);
        field->clearFocus();
    }
    settle();
}

}  // namespace utility::pages::test
