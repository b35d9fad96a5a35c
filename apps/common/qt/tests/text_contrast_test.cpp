// The legibility reader against texts drawn in known colours: the ratio it
// reads from the pixels must be the ratio of the colours the text was given,
// for every kind of widget it knows where the text lies in.

#include "apps/common/qt/tests/text_contrast.h"
#include "apps/common/qt/qt_test_app.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>

using namespace apps::common::qt::testing;

namespace {

TEST(TextContrast, LuminanceAndRatioFollowTheDefinition)
{
    // These checks work on colours alone and draw nothing, so this test needs no QApplication; the
    // tests that build widgets call testApplication() first.
    EXPECT_DOUBLE_EQ(relativeLuminance(Qt::black), 0.0);
    EXPECT_DOUBLE_EQ(relativeLuminance(Qt::white), 1.0);
    // The WCAG ratio is (lighter + 0.05) / (darker + 0.05), so white on black gives 1.05 / 0.05 =
    // 21, the top of the scale.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(QColor("#767676"), Qt::white), 4.54, 0.01);  // the lightest grey that passes on white
    EXPECT_NEAR(contrastRatio(QColor("#bebebe"), QColor("#efefef")), 1.6, 0.05);
    EXPECT_NEAR(contrastRatio(QColor("#ff9500"), QColor("#efefef")), 1.95, 0.05);
    // Swapping the arguments must not change the result, because the same function serves dark ink
    // on light paper and light ink on dark paper below.
    EXPECT_DOUBLE_EQ(contrastRatio(QColor("#123456"), QColor("#abcdef")), contrastRatio(QColor("#abcdef"), QColor("#123456")));
}

// A plain label in `ink` on `paper` at `points`, measured as a window shows it.
double measuredLabel(const QColor& ink, const QColor& paper, double points, bool bold, const QString& text)
{
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    // The window paints its background from the Window role and the label inherits WindowText from
    // it, so these two colours are exactly the pair whose ratio the reader should find.
    palette.setColor(QPalette::Window, paper);
    palette.setColor(QPalette::WindowText, ink);
    window.setPalette(palette);
    auto* layout = new QVBoxLayout(&window);
    // Created without a parent: addWidget hands it to the window, which deletes it when the
    // function returns.
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(points);
    font.setBold(bold);
    label->setFont(font);
    layout->addWidget(label);
    window.resize(520, 80);
    window.show();
    // Lets the pending show and layout events run, so that the label has its final place before
    // the image is taken.
    QApplication::processEvents();
    const auto texts = measureTexts(&window, window.grab().toImage());
    // EXPECT and not ASSERT, because a gtest ASSERT can only return from a void function. With no
    // text found the result is 0.0, below the lowest possible ratio of 1, so the caller's
    // comparison fails too.
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? 0.0 : texts.front().measured.ratio;
}

TEST(TextContrast, ReadsTheColourATextWasGivenAtEverySize)
{
    testApplication();
    const struct {
        QColor ink;
        QColor paper;
    } colours[] = {
        {Qt::black, QColor("#efefef")},       {QColor("#bebebe"), QColor("#efefef")},
        {QColor("#ff9500"), QColor("#efefef")}, {QColor("#ff3b30"), Qt::white},
        {QColor("#767676"), Qt::white},       {Qt::white, QColor("#d32f2f")},
        {QColor("#e0e0e0"), QColor("#202020")},
    };
    // Seven colour pairs at four sizes and two weights make 56 renderings, each in a window of its
    // own.
    for (const auto& c : colours) {
        for (const double points : {7.5, 9.0, 12.0, 17.0}) {
            for (const bool bold : {false, true}) {
                const double expected = contrastRatio(c.ink, c.paper);
                const double measured = measuredLabel(c.ink, c.paper, points, bold, "Node configured and running, 239.1.2.3");
                // The tolerance is a share of the expected ratio: 4.54 for #767676 on white may be
                // off by about 0.18, while 1.6 for #bebebe on #efefef may be off by just 0.06.
                // Thin antialiased strokes need some room, since their pixels may not quite reach
                // the full ink colour.
                EXPECT_NEAR(measured, expected, expected * 0.04)
                    << c.ink.name().toStdString() << " on " << c.paper.name().toStdString() << " at " << points
                    << "pt" << (bold ? " bold" : "");
            }
        }
    }
}

TEST(TextContrast, TextFainterThanTheThresholdReadsOneToOne)
{
    testApplication();
    // The two greys are 7 levels apart in each channel, a true ratio of about 1.07, yet the reader
    // must report exactly 1.0. The label still has to appear in the result, as measuredLabel
    // expects one text: faint text is reported and not dropped.
    EXPECT_DOUBLE_EQ(measuredLabel(QColor("#e8e8e8"), QColor("#efefef"), 10, false, "Almost invisible"), 1.0);
}

TEST(TextContrast, ADimSpanIsNotHiddenByTheDarkWordsBesideIt)
{
    testApplication();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel("Firmware type <span style=\"color:#c8c8c8\">(1.2.3)</span> and more");
    label->setTextFormat(Qt::RichText);
    layout->addWidget(label);
    window.resize(400, 60);
    window.show();
    QApplication::processEvents();
    // Taken from the palette in use, so the expected ratio follows whatever background the
    // platform style gives the window.
    const QColor paper = window.palette().color(QPalette::Window);
    const auto texts = measureTexts(&window, window.grab().toImage());
    ASSERT_EQ(texts.size(), 1u);
    // The reported text is what the reader sees on screen, without the markup.
    EXPECT_EQ(texts.front().text, "Firmware type (1.2.3) and more");
    // The words around the span are drawn in the default text colour, so a reading near the span's
    // own ratio shows that the weakest word decides for the whole label.
    EXPECT_NEAR(texts.front().measured.ratio, contrastRatio(QColor("#c8c8c8"), paper), 0.1);
}

// Every kind of widget in one window, each with its text in its own colour:
// the reader must find each text where the style drew it, and read the
// colour it was given (not a frame, an icon or the neighbour's text).
TEST(TextContrast, FindsTheTextOfEveryKindOfWidget)
{
    testApplication();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    const QColor ink("#6a2080");
    // Changes one role in a copy of the widget's palette and returns the widget for addWidget. The
    // role is a parameter because the kinds of widget take their text colour from different ones:
    // WindowText, ButtonText, Text or PlaceholderText. setColor without a group writes the active,
    // inactive and disabled colours alike.
    auto inked = [&](QWidget* w, QPalette::ColorRole role) {
        QPalette palette = w->palette();
        palette.setColor(role, ink);
        w->setPalette(palette);
        return w;
    };
    auto* label = new QLabel("A label");
    layout->addWidget(inked(label, QPalette::WindowText));
    auto* button = new QPushButton("A button");
    layout->addWidget(inked(button, QPalette::ButtonText));
    auto* iconButton = new QPushButton(window.style()->standardIcon(QStyle::SP_DialogSaveButton), "With icon");
    layout->addWidget(inked(iconButton, QPalette::ButtonText));
    auto* tool = new QToolButton;
    tool->setText("Tool");
    tool->setIcon(window.style()->standardIcon(QStyle::SP_TrashIcon));
    // A tool button with an icon shows the icon alone by default; this style makes it draw "Tool"
    // as well.
    tool->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    layout->addWidget(inked(tool, QPalette::ButtonText));
    auto* check = new QCheckBox("A check box");
    layout->addWidget(inked(check, QPalette::WindowText));
    auto* edit = new QLineEdit("Typed text");
    layout->addWidget(inked(edit, QPalette::Text));
    // Left empty, because a line edit draws its placeholder just while it holds no text.
    auto* placeholder = new QLineEdit;
    placeholder->setPlaceholderText("A placeholder");
    layout->addWidget(inked(placeholder, QPalette::PlaceholderText));
    // The closed combo box draws its current entry, the first one added, so "Second" is not among
    // the expected texts.
    auto* combo = new QComboBox;
    combo->addItems({"First choice", "Second"});
    layout->addWidget(inked(combo, QPalette::ButtonText));
    auto* group = new QGroupBox("A group title");
    new QVBoxLayout(group);
    group->setMinimumHeight(40);
    layout->addWidget(inked(group, QPalette::WindowText));
    auto* tree = new QTreeWidget;
    tree->setColumnCount(2);
    tree->setHeaderLabels({"Name", "Value"});
    auto* item = new QTreeWidgetItem(QStringList{"An item", "Its value"});
    item->setIcon(0, window.style()->standardIcon(QStyle::SP_DirHomeIcon));
    tree->addTopLevelItem(item);
    tree->addTopLevelItem(new QTreeWidgetItem(QStringList{"Selected", "Chosen"}));
    // Making the row current also selects it, so its two cells are drawn in HighlightedText on
    // Highlight: white is expected there instead of the common ink.
    tree->setCurrentItem(tree->topLevelItem(1));
    QPalette treePalette = tree->palette();
    treePalette.setColor(QPalette::Text, ink);
    treePalette.setColor(QPalette::HighlightedText, Qt::white);
    treePalette.setColor(QPalette::Highlight, QColor("#1d4f91"));
    tree->setPalette(treePalette);
    QPalette headerPalette = tree->header()->palette();
    headerPalette.setColor(QPalette::ButtonText, ink);
    tree->header()->setPalette(headerPalette);
    layout->addWidget(tree);
    window.resize(400, 560);
    window.show();
    window.activateWindow();
    QApplication::processEvents();

    // Keyed by the drawn string, so every text in this window must be different; a repeated one
    // would keep just its last reading.
    std::map<QString, TextContrast> byText;
    for (auto& text : measureTexts(&window, window.grab().toImage())) {
        byText[text.text] = text;
    }
    const QStringList expected = {"A label",    "A button",     "With icon", "Tool",      "A check box",
                                  "Typed text", "A placeholder", "First choice", "A group title", "An item",
                                  "Its value",  "Name",         "Value",     "Selected", "Chosen"};
    // Comparing the counts also catches a text reported in excess, which the loop over the 15
    // expected strings would not notice.
    EXPECT_EQ(byText.size(), static_cast<std::size_t>(expected.size()));
    for (const QString& text : expected) {
        const auto it = byText.find(text);
        // Must stop the test here, since the iterator is dereferenced next.
        ASSERT_NE(it, byText.end()) << text.toStdString() << " was not measured";
        const auto& measured = it->second.measured;
        EXPECT_TRUE(measured.inkFound) << text.toStdString();
        const QColor want = text == "Selected" || text == "Chosen" ? QColor(Qt::white) : ink;
        // Compared against the measured background, because buttons, edits and the tree have
        // backgrounds chosen by the style.
        EXPECT_NEAR(measured.ratio, contrastRatio(want, measured.background), 0.06 * measured.ratio)
            << describe(it->second);
        // Different colours can share a luminance and so a ratio, so the ink itself is compared
        // too: the three channel differences may add up to 24, for instance 8 in each.
        EXPECT_LE(std::abs(measured.ink.red() - want.red()) + std::abs(measured.ink.green() - want.green()) +
                      std::abs(measured.ink.blue() - want.blue()),
                  24)
            << describe(it->second);
    }
}

TEST(TextContrast, DisabledControlsAndHiddenTextsAreLeftOut)
{
    testApplication();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* off = new QPushButton("Switched off");
    off->setEnabled(false);
    layout->addWidget(off);
    auto* hidden = new QLabel("Not shown");
    layout->addWidget(hidden);
    // An explicit hide() outlasts the later show() of the window, so this label stays invisible.
    hidden->hide();
    auto* shown = new QLabel("Shown");
    layout->addWidget(shown);
    window.resize(300, 100);
    window.show();
    QApplication::processEvents();
    int measured = 0;
    // Takes its own image of the window. The disabled button is left out before counting, so one
    // text is measured, and "Shown" has to reach 4.5:1 in the default palette.
    const auto faint = faintTexts(&window, "test", 4.5, &measured);
    EXPECT_EQ(faint, std::vector<std::string>{});
    EXPECT_EQ(measured, 1);
    const auto all = measureTexts(&window, window.grab().toImage());
    // measureTexts, in contrast, keeps the disabled button and marks it as not enabled; the hidden
    // label is missing from both.
    ASSERT_EQ(all.size(), 2u);
    for (const auto& text : all) {
        EXPECT_EQ(text.enabled, text.text == "Shown") << describe(text);
    }
}

}  // namespace
