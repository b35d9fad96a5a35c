/*
 * Drives the real Qt dialogs as a user would and checks what the adapters answer. Alerts block
 * their caller, so the answer is scheduled first and given from inside the alert's own event loop.
 * The pickers do not block, so those tests open one, pump the event loop until the dialog shows,
 * act on it and pump again until the completion has run. The file tests work in a temporary folder
 * with a few small files.
 */
#include "apps/common/qt/qt_gui_adapters.h"
#include "apps/common/qt/qt_test_app.h"

#include "tests/support/temp_root.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fstream>

using namespace apps::common;
using namespace apps::common::qt;
using apps::common::qt::testing::pumpUntil;
using apps::common::qt::testing::testApplication;

namespace {

// Waits for the modal box and lets `act` answer it.
void answerNextBox(std::function<void(QMessageBox&)> act) {
    // Must be called before `runModal`: the timer can only fire once the box's nested event loop
    // runs, and by then the test itself is stuck in that call.
    QTimer::singleShot(0, [act = std::move(act)]() mutable {
        // The timer may fire before the box is the active modal widget, so events are pumped here
        // until it is.
        pumpUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            act(*box);
        }
    });
}

QAbstractButton* buttonNamed(QMessageBox& box, const QString& text) {
    for (auto* b : box.buttons()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

struct AlertCase {
    const char* name;
    std::vector<std::string> buttons;
    // Also decides how the box is answered: a name clicks that button, while null sends the key,
    // which shows what Return and Escape are bound to.
    const char* click;  // nullptr: press `key`
    int expected;
    Qt::Key key = Qt::Key_Escape;
};

class AlertPresenterTest : public ::testing::TestWithParam<AlertCase> {};

TEST_P(AlertPresenterTest, AnswersTheButtonsReturnCode) {
    testApplication();
    const auto& c = GetParam();
    QString shownText;
    answerNextBox([&](QMessageBox& box) {
        shownText = box.text();
        if (c.click) {
            auto* b = buttonNamed(box, c.click);
            ASSERT_NE(b, nullptr);
            b->click();
        } else {
            QTest::keyClick(&box, c.key);
        }
    });
    QtAlertPresenter presenter;
    // Returns only after the scheduled answer has closed the box, so the locals the lambda
    // captured by reference are still alive when it runs.
    const int code = presenter.runModal(Alert{AlertStyle::Warning, "Card Busy Warning !", "detail", c.buttons});
    EXPECT_EQ(code, c.expected);
    EXPECT_EQ(shownText, "Card Busy Warning !");
}

INSTANTIATE_TEST_SUITE_P(Buttons, AlertPresenterTest, ::testing::Values(
    AlertCase{"second", {"Cancel", "Apply Anyway"}, "Apply Anyway", 1001},
    AlertCase{"first", {"Cancel", "Apply Anyway"}, "Cancel", 1000},
    AlertCase{"escape", {"Cancel", "Apply Anyway"}, nullptr, 1000},
    AlertCase{"ok", {"OK"}, "OK", 1000},
    // Return answers the first button, as the system's alerts do: the safe
    // "Cancel" of a confirmation, never its risky action.
    AlertCase{"returnOnBusyWarning", {"Cancel", "Apply Anyway"}, nullptr, 1000, Qt::Key_Return},
    AlertCase{"returnOnQuitDuringUpload", {"Cancel", "Quit Anyway"}, nullptr, 1000, Qt::Key_Return},
    AlertCase{"returnOnApproval", {"Open Settings", "Cancel"}, nullptr, 1000, Qt::Key_Return},
    AlertCase{"escapeOnApproval", {"Open Settings", "Cancel"}, nullptr, 1001},
    AlertCase{"returnOnOk", {"OK"}, nullptr, 1000, Qt::Key_Return},
    AlertCase{"escapeOnOk", {"OK"}, nullptr, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

class FilePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        for (const char* name : {"a.rpd", "b.txt", "hidden.rpd"}) {
            std::ofstream(root_.path() / name) << "x";
        }
    }
    test::TempRoot root_;
};

// Types `path` into the dialog's name field, as a user would, and accepts.
void typeAndAccept(QFileDialog* dialog, const std::filesystem::path& path) {
    // This is the object name Qt gives the field in its own dialog; a native dialog would have no
    // such child.
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromStdString(path.string()));
    // QFileDialog makes `accept` protected while QDialog has it public. The call is virtual, so
    // the file dialog's own checks and suffix handling still run.
    static_cast<QDialog*>(dialog)->accept();
}

QFileDialog* openDialog() {
    for (auto* w : QApplication::topLevelWidgets()) {
        // Visibility matters because a closed dialog can remain among the top level widgets until
        // its deferred deletion runs; the second opening in a test must not find the first dialog.
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
            return d;
        }
    }
    return nullptr;
}

TEST_F(FilePickerTest, ChosenFileReachesTheCompletionAndCancelGivesNothing) {
    QtFilePicker picker;
    // The outer optional tells whether the completion has run, the inner one what it was given. A
    // cancelled dialog therefore leaves the outer set and the inner empty.
    std::optional<std::optional<std::filesystem::path>> result;
    OpenPanelRequest request{"Choose", "Firmware", "rpd", false, root_.path()};
    // The filter is asked about folders too, so it refuses one file name and accepts everything
    // else.
    picker.open(request, [](const std::filesystem::path& p, bool) { return p.filename() != "hidden.rpd"; },
                [&](std::optional<std::filesystem::path> p) { result = p; });
    ASSERT_TRUE(pumpUntil([] { return openDialog() != nullptr; }));
    EXPECT_FALSE(result.has_value()) << "the picker must not block or answer early";
    auto* dialog = openDialog();
    typeAndAccept(dialog, root_.path() / "a.rpd");
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().filename(), "a.rpd");

    // Back to "not answered yet", or the wait below would end at once on the first answer.
    result.reset();
    // An empty filter function is allowed: the dialog then gets no proxy model.
    picker.open(request, {}, [&](std::optional<std::filesystem::path> p) { result = p; });
    ASSERT_TRUE(pumpUntil([] { return openDialog() != nullptr; }));
    openDialog()->reject();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
}

TEST_F(FilePickerTest, SavePickerAddsTheExtension) {
    QtSavePicker picker;
    std::optional<std::optional<std::filesystem::path>> result;
    picker.save(SavePanelRequest{"Export", "configuration", "json", root_.path()},
                [&](std::optional<std::filesystem::path> p) { result = p; });
    ASSERT_TRUE(pumpUntil([] { return openDialog() != nullptr; }));
    auto* dialog = openDialog();
    // Typed without an extension on purpose; the dialog's default suffix has to supply ".json".
    typeAndAccept(dialog, root_.path() / "exported");
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(result->value().filename(), "exported.json");
}

}  // namespace
