/*
 * Measures how well the text drawn in a window of Qt widgets stands out from its background, by
 * reading pixels instead of palettes. faintTexts grabs the window and hands the picture to
 * measureTexts, which visits the window and its descendants and lets textsOf work out where each
 * known kind of widget draws its text. shownRect cuts each of those rectangles to the part that
 * shows, and measureTextRect groups its pixels into words and reports the weakest one. describe
 * turns a measurement into a line for the report or the returned list. Widget coordinates are used
 * as pixel indexes throughout, so the picture must have the window's logical size before anything
 * is read.
 */
#include "apps/common/qt/tests/text_contrast.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

namespace apps::common::qt::testing {

namespace {

// A pixel belongs to a glyph when it stands out this far from the
// background; anti-aliased fringes fainter than that are left to the
// background. Text drawn fainter than this is not found at all and reads 1:1.
constexpr double kStandsOut = 1.2;
// How much fainter than the strongest word of a text another word in the
// same colour may read, for want of a pixel fully covered by its strokes.
constexpr double kSameInkShare = 0.7;

// Computed once, on the first call, so that reading a pixel costs three lookups instead of three
// calls of pow. Channels 0 to 10 fall in the linear part of the sRGB curve (10 / 255 is about
// 0.039), and 11 and up use the power; channel 128 gives about 0.216.
const std::array<double, 256>& linearChannel()
{
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            t[static_cast<std::size_t>(i)] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table;
}

// The weights add up to 1, so black gives 0 and white gives 1. The alpha byte is ignored.
double luminance(QRgb rgb)
{
    const auto& lin = linearChannel();
    return 0.2126 * lin[static_cast<std::size_t>(qRed(rgb))] + 0.7152 * lin[static_cast<std::size_t>(qGreen(rgb))] +
           0.0722 * lin[static_cast<std::size_t>(qBlue(rgb))];
}

// The order of the arguments does not matter: the lighter one always goes on top, so the result is
// at least 1. White against black gives 1.05 / 0.05 = 21, and equal luminances give 1.
double ratioOf(double a, double b)
{
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Finds the most frequent exact colour in `rect`, which must lie inside the image because scan
// lines are read without a check. `skip` is a row by row mask over `skipFrame`, given in image
// coordinates; pixels marked in it are not counted. On a tie the colour that reaches the count
// first wins. Returns 0 when no pixel was counted.
QRgb dominant(const QImage& image, const QRect& rect, const std::vector<std::uint8_t>* skip = nullptr,
              const QRect& skipFrame = {})
{
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (skip != nullptr && skipFrame.contains(x, y) &&
                (*skip)[static_cast<std::size_t>((y - skipFrame.top()) * skipFrame.width() + (x - skipFrame.left()))]) {
                continue;
            }
            // Full alpha makes pixels that differ only in their alpha byte count as one colour. It
            // also keeps every counted colour different from 0, which is left to mean that nothing
            // was found.
            const QRgb rgb = line[x] | 0xff000000u;
            const int count = ++counts[rgb];
            if (count > bestCount) {
                bestCount = count;
                best = rgb;
            }
        }
    }
    return bestCount > 0 ? best : 0;
}

QString plain(const QString& text, bool rich)
{
    // Markup is dropped because only the words on screen matter. Line breaks become spaces so that
    // a text of several lines stays on one line in a report.
    QString out = rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}

// Removes the ampersands that mark shortcuts and keeps the doubled ones as a single character:
// "&Cut && Paste" becomes "Cut & Paste". The pairs are parked as \x01 first, otherwise the removal
// in the middle would take them as well.
QString withoutMnemonic(QString text)
{
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// A text to read: where it is drawn (in the widget's own coordinates, or in
// those of `origin` when given) and what it says.
struct Drawn {
    QWidget* origin = nullptr;
    // May reach beyond what is visible; shownRect cuts it before any pixel is read.
    QRect rect;
    QString text;
    // faintTexts leaves out texts for which this is false, so they neither count nor fail.
    bool enabled = true;
    std::string detail;  // e.g. the item of a view
};

// Reads the options a view's delegate draws an item with.
class ItemOptions : public QStyledItemDelegate {
public:
    // initStyleOption is protected in the base class, so a subclass is needed to call it from
    // outside. It fills in the text, icon, font and alignment that the model holds for the index.
    void read(QStyleOptionViewItem* option, const QModelIndex& index) const { initStyleOption(option, index); }
};

// A label that shows a pixmap or has no text is skipped. Labels are always recorded as enabled, so
// faintTexts checks them whatever state the widget is in.
void labelTexts(QLabel* label, std::vector<Drawn>& out)
{
    if (label->text().isEmpty() || !label->pixmap().isNull()) {
        return;
    }
    // With AutoText the label decides by the look of the string, so the same test is made here to
    // know whether there are tags to strip.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    const int m = label->margin();
    out.push_back({label, label->contentsRect().adjusted(m, m, -m, -m), plain(label->text(), rich), true, {}});
}

// Rebuilds the style option by hand, since the style works out the place of the text from it.
// Check boxes and radio buttons have a contents rectangle of their own that leaves out the
// indicator; tool buttons and push buttons need more work below.
void buttonTexts(QAbstractButton* button, std::vector<Drawn>& out)
{
    const QString text = withoutMnemonic(button->text());
    if (text.isEmpty()) {
        return;
    }
    QStyle* style = button->style();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    QRect rect;
    if (qobject_cast<QCheckBox*>(button) != nullptr) {
        rect = style->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    } else if (qobject_cast<QRadioButton*>(button) != nullptr) {
        rect = style->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    } else if (auto* tool = qobject_cast<QToolButton*>(button)) {
        const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, tool);
        // The whole button inside its frame is taken, then the side with the icon is cut off so
        // that the icon's colours are not read as text. With a 16 pixel icon beside the text, the
        // left edge moves in by 16 + 5 = 21.
        rect = tool->rect().adjusted(frame, frame, -frame, -frame);
        if (!tool->icon().isNull()) {
            switch (tool->toolButtonStyle()) {
            case Qt::ToolButtonIconOnly:
                // Only the icon is drawn in this style, so there is no text to read even though
                // the button has one.
                return;
            case Qt::ToolButtonTextBesideIcon:
                rect.setLeft(rect.left() + tool->iconSize().width() + 5);
                break;
            case Qt::ToolButtonTextUnderIcon:
                rect.setTop(rect.top() + tool->iconSize().height() + 3);
                break;
            default:
                break;
            }
        }
    } else {
        if (auto* push = qobject_cast<QPushButton*>(button); push != nullptr && push->isFlat()) {
            option.features |= QStyleOptionButton::Flat;
        }
        rect = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // The text is centred (after the icon, if any) and the focus frame
        // is drawn around it: only the text's own box is read.
        const QFontMetrics metrics = button->fontMetrics();
        const int textWidth = metrics.horizontalAdvance(text);
        const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
        // Icon and text are centred as one block, and the text starts after the icon. With the
        // centre at 50, a 40 pixel text and a 16 pixel icon plus its gap of 4, the block starts at
        // 50 - 30 = 20 and the text at 40. The box below then runs from 39 to 81, a little wider
        // than the text on both sides.
        const int left = rect.center().x() - (icon + textWidth) / 2 + icon;
        rect = QRect(left - 1, rect.center().y() - metrics.height() / 2, textWidth + 3, metrics.height() + 1);
    }
    out.push_back({button, rect, text, button->isEnabled(), {}});
}

// Takes what the field shows: its text or, when that is empty, its placeholder. In every echo mode
// but Normal the field is skipped, placeholder included, because the characters drawn are not the
// text.
void lineEditTexts(QLineEdit* edit, std::vector<Drawn>& out)
{
    QString text = edit->echoMode() == QLineEdit::Normal ? edit->displayText() : QString();
    std::string detail;
    if (text.isEmpty() && edit->echoMode() == QLineEdit::Normal) {
        text = edit->placeholderText();
        detail = "placeholder";
    }
    if (text.isEmpty()) {
        return;
    }
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    // The style takes the frame's width off the contents, so a field without a frame must pass 0
    // to get its full area.
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    QRect rect = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    rect = rect.marginsRemoved(edit->textMargins()).adjusted(1, 1, -1, -1);
    // Side buttons (clear, actions) sit inside the frame: keep them out.
    for (auto* side : edit->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!side->isVisibleTo(edit) || !side->geometry().intersects(rect)) {
            continue;
        }
        // The side a button lies on is judged by its centre. A button on the right pulls the right
        // edge in to the pixel before it, one on the left pushes the left edge to the pixel after
        // it; min and max keep the tightest cut when there are several.
        if (side->geometry().center().x() > rect.center().x()) {
            rect.setRight(std::min(rect.right(), side->geometry().left() - 1));
        } else {
            rect.setLeft(std::max(rect.left(), side->geometry().right() + 1));
        }
    }
    out.push_back({edit, rect, text, edit->isEnabled(), detail});
}

void comboTexts(QComboBox* combo, std::vector<Drawn>& out)
{
    if (combo->isEditable() || combo->currentText().isEmpty()) {
        return;  // an editable box draws its text in its line edit
    }
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    option.frame = combo->hasFrame();
    option.currentText = combo->currentText();
    option.currentIcon = combo->itemIcon(combo->currentIndex());
    option.iconSize = combo->iconSize();
    option.subControls = QStyle::SC_All;
    QRect rect = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    // The edit field rectangle includes the current item's icon, so the icon's width and a gap of
    // 4 are cut off at the left.
    if (!option.currentIcon.isNull()) {
        rect.setLeft(rect.left() + option.iconSize.width() + 4);
    }
    out.push_back({combo, rect, combo->currentText(), combo->isEnabled(), {}});
}

// The style places the title according to the alignment, the frame and the check box, so all of
// these go into the option first.
void groupBoxTexts(QGroupBox* box, std::vector<Drawn>& out)
{
    if (box->title().isEmpty()) {
        return;
    }
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = Qt::Alignment(box->alignment());
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isCheckable()) {
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
    }
    if (box->isFlat()) {
        option.features |= QStyleOptionFrame::Flat;
    }
    const QRect rect = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    // The title counts as disabled only when the box is checkable and disabled. The title of a
    // plain box stays among the texts that faintTexts checks.
    out.push_back({box, rect, withoutMnemonic(box->title()), box->isEnabled() || !box->isCheckable(), {}});
}

void tabBarTexts(QTabBar* bar, std::vector<Drawn>& out)
{
    for (int i = 0; i < bar->count(); ++i) {
        if (!bar->isTabVisible(i) || bar->tabText(i).isEmpty()) {
            continue;
        }
        // The inset keeps the tab's border out of the reading, since its colour could stand out
        // and be taken for ink.
        QRect rect = bar->tabRect(i).adjusted(4, 3, -4, -3);
        if (!bar->tabIcon(i).isNull()) {
            rect.setLeft(rect.left() + bar->iconSize().width() + 4);
        }
        out.push_back({bar, rect, withoutMnemonic(bar->tabText(i)), bar->isEnabled() && bar->isTabEnabled(i),
                       "tab " + std::to_string(i)});
    }
}

void menuBarTexts(QMenuBar* bar, std::vector<Drawn>& out)
{
    for (QAction* action : bar->actions()) {
        if (!action->isVisible() || action->isSeparator() || action->text().isEmpty()) {
            continue;
        }
        out.push_back({bar, bar->actionGeometry(action).adjusted(2, 2, -2, -2), withoutMnemonic(action->text()),
                       bar->isEnabled() && action->isEnabled(), "menu"});
    }
}

// Sections are walked by logical index, which is what the model and the size and position calls
// expect, so reordered sections still get their own text. The rectangles are in the coordinates of
// the viewport, which is therefore given as the origin.
void headerTexts(QHeaderView* header, std::vector<Drawn>& out)
{
    if (header->isHidden() || header->model() == nullptr) {
        return;
    }
    for (int section = 0; section < header->count(); ++section) {
        if (header->isSectionHidden(section)) {
            continue;
        }
        const QString text = header->model()->headerData(section, header->orientation(), Qt::DisplayRole).toString();
        if (text.isEmpty()) {
            continue;
        }
        const int position = header->sectionViewportPosition(section);
        const int size = header->sectionSize(section);
        QRect rect = header->orientation() == Qt::Horizontal ? QRect(position, 0, size, header->viewport()->height())
                                                             : QRect(0, position, header->viewport()->width(), size);
        rect.adjust(3, 2, -3, -2);
        // Leaves out 16 pixels at the right end of the sorted section, where the arrow may be
        // drawn.
        if (header->isSortIndicatorShown() && header->sortIndicatorSection() == section) {
            rect.setRight(rect.right() - 16);
        }
        out.push_back({header->viewport(), rect, text, header->isEnabled(), "section " + std::to_string(section)});
    }
}

// Walks the model and keeps the items whose cell meets the viewport. Each option is filled in as
// the view would do it, because the style derives the text's rectangle from the icon size, the
// font and the alignment.
void itemViewTexts(QAbstractItemView* view, std::vector<Drawn>& out)
{
    QAbstractItemModel* model = view->model();
    if (model == nullptr) {
        return;
    }
    static ItemOptions options;
    auto* tree = qobject_cast<QTreeView*>(view);
    QWidget* viewport = view->viewport();
    QStyle* style = view->style();
    const int smallIcon = style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            for (int column = 0; column < model->columnCount(parent); ++column) {
                const QModelIndex index = model->index(row, column, parent);
                const QRect cell = view->visualRect(index);
                // The view gives an invalid rectangle for an index it does not show. Skipping the
                // cell leaves the descent into children below untouched, so the children of a
                // parent scrolled out of sight are still found.
                if (!cell.isValid() || !cell.intersects(viewport->rect())) {
                    continue;
                }
                QStyleOptionViewItem option;
                option.initFrom(view);
                option.widget = view;
                option.font = view->font();
                option.rect = cell;
                // A view without an icon size of its own falls back to the style's small icon
                // size. The value matters because the text begins after the icon.
                option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(smallIcon, smallIcon);
                option.decorationPosition = QStyleOptionViewItem::Left;
                option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
                option.textElideMode = view->textElideMode();
                if (view->selectionModel() != nullptr && view->selectionModel()->isSelected(index)) {
                    option.state |= QStyle::State_Selected;
                }
                // Must come after the fields above are set, since the model's own font or
                // alignment for the item replaces these defaults, and before the text is tested,
                // since this call supplies it.
                options.read(&option, index);
                if (option.text.isEmpty()) {
                    continue;
                }
                const QRect rect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
                const bool enabled = view->isEnabled() && (model->flags(index) & Qt::ItemIsEnabled);
                out.push_back({viewport, rect, option.text, enabled,
                               "item " + std::to_string(row) + "," + std::to_string(column)});
            }
            const QModelIndex first = model->index(row, 0, parent);
            // Children hang from column 0. In a tree the rows below a collapsed item are not
            // drawn, so the walk stops there, which also spares large closed branches.
            if (model->hasChildren(first) && (tree == nullptr || tree->isExpanded(first))) {
                walk(first);
            }
        }
    };
    walk(view->rootIndex());
}

void progressTexts(QProgressBar* bar, std::vector<Drawn>& out)
{
    if (!bar->isTextVisible() || bar->text().isEmpty()) {
        return;
    }
    QStyleOptionProgressBar option;
    option.initFrom(bar);
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.progress = bar->value();
    option.text = bar->text();
    option.textVisible = true;
    option.textAlignment = bar->alignment();
    const QRect rect = bar->style()->subElementRect(QStyle::SE_ProgressBarLabel, &option, bar);
    out.push_back({bar, rect, bar->text(), bar->isEnabled(), {}});
}

// Picks the one reader that fits the widget; other widgets add nothing. The order matters for
// headers: QHeaderView is itself a QAbstractItemView, so it must be tested before the views. The
// line edit of an editable combo box is a child widget and gets its own turn in measureTexts.
void textsOf(QWidget* widget, std::vector<Drawn>& out)
{
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        labelTexts(label, out);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        buttonTexts(button, out);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        lineEditTexts(edit, out);
    } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        comboTexts(combo, out);
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        groupBoxTexts(box, out);
    } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
        tabBarTexts(tabs, out);
    } else if (auto* menu = qobject_cast<QMenuBar*>(widget)) {
        menuBarTexts(menu, out);
    } else if (auto* header = qobject_cast<QHeaderView*>(widget)) {
        headerTexts(header, out);
    } else if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
        itemViewTexts(view, out);
    } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
        progressTexts(bar, out);
    }
}

// `widget`'s rectangle in `window`, cut to what its ancestors show; empty
// when `widget` lies in another window.
QRect shownRect(QWidget* widget, QWidget* window, const QRect& rect)
{
    QRect shown = QRect(widget->mapTo(window, rect.topLeft()), rect.size());
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        // Each ancestor can only cut the rectangle down, so a label scrolled partly out of its
        // area keeps just the visible part.
        shown &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
        // This test has to come before the one for isWindow, as `window` is normally a window
        // itself and would otherwise end the walk with an empty result.
        if (w == window) {
            return shown;
        }
        if (w->isWindow()) {
            return {};
        }
    }
    return {};
}

std::string hex(const QColor& color)
{
    return color.name().toStdString();
}

}  // namespace

double relativeLuminance(const QColor& color)
{
    return luminance(color.rgb());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    return ratioOf(relativeLuminance(a), relativeLuminance(b));
}

// Works in three steps: mark the pixels that stand out from the main background, join them into
// words, then compare each word with the background right around it. The lowest ratio among the
// words becomes the result. When the rectangle is too small or nothing stands out, it returns
// early without setting inkFound.
WordContrast measureTextRect(const QImage& image, const QRect& rectIn, int gap)
{
    WordContrast result;
    const QRect rect = rectIn & image.rect();
    if (rect.width() < 2 || rect.height() < 2) {
        return result;
    }
    // Pixels are read by casting scan lines to QRgb, which only works for formats with 32 bits per
    // pixel in this layout.
    Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32 ||
             image.format() == QImage::Format_ARGB32_Premultiplied);
    const QRgb background = dominant(image, rect);
    const double backgroundLuminance = luminance(background);
    result.background = QColor::fromRgb(background);

    const int w = rect.width();
    const int h = rect.height();
    // `ink` and `owner` cover just the rectangle, row by row, so their coordinates start at its
    // top left corner and not at the image's.
    auto at = [&](int x, int y) { return static_cast<std::size_t>(y * w + x); };
    std::vector<std::uint8_t> ink(static_cast<std::size_t>(w * h), 0);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(rect.top() + y));
        for (int x = 0; x < w; ++x) {
            if (ratioOf(luminance(line[rect.left() + x]), backgroundLuminance) >= kStandsOut) {
                ink[at(x, y)] = 1;
            }
        }
    }

    // Words: glyph pixels joined across at most `gap` background columns.
    struct Word {
        QRect box;
        std::vector<QPoint> pixels;
    };
    std::vector<Word> words;
    std::vector<int> owner(ink.size(), -1);
    std::vector<QPoint> queue;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!ink[at(x, y)] || owner[at(x, y)] >= 0) {
                continue;
            }
            const int id = static_cast<int>(words.size());
            words.push_back({});
            // The reference stays valid during the fill because `words` only grows when the next
            // word starts.
            Word& word = words.back();
            queue.assign(1, QPoint(x, y));
            // A pixel is claimed when it is queued, not when it is taken out, so no pixel enters
            // the queue twice.
            owner[at(x, y)] = id;
            while (!queue.empty()) {
                const QPoint p = queue.back();
                queue.pop_back();
                word.pixels.push_back(p);
                word.box |= QRect(p, QSize(1, 1));
                for (int dy = -1; dy <= 1; ++dy) {
                    // Reaching gap + 1 columns skips over at most `gap` empty ones. With a gap of
                    // 2, ink in column 4 joins ink in column 7 across columns 5 and 6, but not ink
                    // in column 8. Vertically only neighbouring rows join, so separate lines stay
                    // separate words.
                    for (int dx = -(gap + 1); dx <= gap + 1; ++dx) {
                        const int nx = p.x() + dx;
                        const int ny = p.y() + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h || !ink[at(nx, ny)] || owner[at(nx, ny)] >= 0) {
                            continue;
                        }
                        owner[at(nx, ny)] = id;
                        queue.emplace_back(nx, ny);
                    }
                }
            }
        }
    }
    if (words.empty()) {
        return result;
    }
    // Specks (full stops, dots, hyphens) have no full-strength pixel of
    // their own; the words around them carry the text's colour.
    int tallest = 0;
    for (const auto& word : words) {
        tallest = std::max(tallest, word.box.height());
    }
    // Words under two fifths of the tallest are dropped, with 3 rows as the least. At a tallest of
    // 12 the limit is 4, so a hyphen 2 rows high is ignored. The tallest word always passes, and
    // when it has fewer than 3 rows nothing is dropped, so `reads` is never empty and has a
    // maximum to take below.
    const int shortest = std::max(3, tallest * 2 / 5);
    struct Read {
        double ratio;
        QRgb ink;
        QRgb background;
        QRect box;
    };
    std::vector<Read> reads;
    for (const auto& word : words) {
        if (word.box.height() < shortest && tallest >= 3) {
            continue;
        }
        const QRect around = word.box.translated(rect.topLeft()).adjusted(-2, -2, 2, 2) & rect;
        // The background is read again near the word, because one text may cross several, such as
        // a progress bar's filled and empty parts. All ink is masked out so that thick strokes
        // cannot win the count; if nothing is left, the background of the whole rectangle is used.
        QRgb local = dominant(image, around, &ink, rect);
        if (local == 0) {
            local = background;
        }
        const double localLuminance = luminance(local);
        Read read{1.0, local, local, word.box.translated(rect.topLeft())};
        for (const QPoint& p : word.pixels) {
            const QRgb rgb = image.pixel(rect.left() + p.x(), rect.top() + p.y()) | 0xff000000u;
            const double r = ratioOf(luminance(rgb), localLuminance);
            // The pixel furthest from the background is the one its stroke covers best, so it
            // comes closest to the colour the text was drawn in.
            if (r > read.ratio) {
                read.ratio = r;
                read.ink = rgb;
            }
        }
        reads.push_back(read);
    }
    // A short word in a small font may have no pixel its strokes cover
    // whole, so it reads a little fainter than the colour it was drawn in.
    // A word that reads no more than that fainter, in a colour between the
    // strongest word's ink and its background, is taken to be drawn in that
    // ink; any other (a dim or differently coloured span) reads on its own.
    const Read strongest = *std::max_element(reads.begin(), reads.end(),
                                             [](const Read& a, const Read& b) { return a.ratio < b.ratio; });
    auto between = [](int value, int a, int b) {
        constexpr int kSlack = 12;
        return value >= std::min(a, b) - kSlack && value <= std::max(a, b) + kSlack;
    };
    auto sameInk = [&](const Read& read) {
        // With a strongest word of 10:1, one that reads 7.5:1 passes this limit of 7 and one at
        // 6.5:1 does not. The channel tests then keep out a word of similar contrast but another
        // hue.
        return read.ratio >= strongest.ratio * kSameInkShare &&
               between(qRed(read.ink), qRed(strongest.ink), qRed(strongest.background)) &&
               between(qGreen(read.ink), qGreen(strongest.ink), qGreen(strongest.background)) &&
               between(qBlue(read.ink), qBlue(strongest.ink), qBlue(strongest.background));
    };
    // The highest ratio there is, so the search for the lowest can start from it.
    result.ratio = 21.0;
    for (const Read& read : reads) {
        const Read& counted = sameInk(read) ? strongest : read;
        if (counted.ratio < result.ratio) {
            result.ratio = counted.ratio;
            result.ink = QColor::fromRgb(counted.ink);
            result.background = QColor::fromRgb(counted.background);
            // The box is that of the word being looked at, even when its ratio and colours were
            // taken over from the strongest word. It is in image coordinates.
            result.word = read.box;
        }
    }
    result.inkFound = true;
    return result;
}

std::vector<TextContrast> measureTexts(QWidget* window, const QImage& grabbed)
{
    QImage image = grabbed.convertToFormat(QImage::Format_RGB32);
    // On a screen with a scale factor the picture has more pixels than the window has units: at
    // 2x, a 400 by 300 window gives 800 by 600. Scaling it back lets the widgets' rectangles index
    // it directly.
    if (image.size() != window->size()) {
        image = image.scaled(window->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    std::vector<QWidget*> widgets{window};
    for (auto* child : window->findChildren<QWidget*>()) {
        widgets.push_back(child);
    }
    std::vector<TextContrast> out;
    for (QWidget* widget : widgets) {
        // Visibility is asked relative to `window`, so a window that was never shown can still be
        // measured, while children hidden inside it are left out.
        if (!widget->isVisibleTo(window) && widget != window) {
            continue;
        }
        std::vector<Drawn> drawn;
        textsOf(widget, drawn);
        for (const Drawn& text : drawn) {
            QWidget* origin = text.origin != nullptr ? text.origin : widget;
            const QRect rect = shownRect(origin, window, text.rect);
            if (rect.width() < 2 || rect.height() < 2) {
                continue;  // scrolled away or in another window
            }
            TextContrast measured;
            measured.widget = widget->metaObject()->className();
            if (!widget->objectName().isEmpty()) {
                measured.widget += "#" + widget->objectName().toStdString();
            }
            if (!text.detail.empty()) {
                measured.widget += " (" + text.detail + ")";
            }
            measured.text = text.text;
            measured.rect = rect;
            measured.enabled = text.enabled;
            measured.measured = measureTextRect(image, rect);
            out.push_back(std::move(measured));
        }
    }
    return out;
}

std::string describe(const TextContrast& text)
{
    QString shown = text.text.simplified();
    // Keeps 57 characters and adds three dots, so a shortened text is 60 long.
    if (shown.size() > 60) {
        shown = shown.left(57) + QStringLiteral("...");
    }
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f:1", text.measured.ratio);
    std::string line = text.widget + " \"" + shown.toStdString() + "\" " + ratio;
    if (text.measured.inkFound) {
        line += " (" + hex(text.measured.ink) + " on " + hex(text.measured.background) + ")";
    } else {
        line += " (nothing drawn stands out from " + hex(text.measured.background) + ")";
    }
    if (!text.enabled) {
        line += " [disabled]";
    }
    return line;
}

// Returns a line for each enabled text that reads below `minimum`; an empty list means none did.
// `measured` may be null, and otherwise receives the number of enabled texts looked at, which lets
// a caller tell a good result from a window where no text was found.
std::vector<std::string> faintTexts(QWidget* window, const std::string& where, double minimum, int* measured)
{
    const QImage image = window->grab().toImage();
    const auto texts = measureTexts(window, image);
    std::vector<std::string> out;
    int counted = 0;
    // For a person comparing the numbers with the pictures.
    const bool report = qEnvironmentVariableIsSet("ZIR_TEXT_CONTRAST_REPORT");
    for (const auto& text : texts) {
        // Reports before disabled texts are dropped, so the printed list also holds those that are
        // not checked.
        if (report) {
            std::printf("text contrast: %s: %s\n", where.c_str(), describe(text).c_str());
        }
        if (!text.enabled) {
            continue;
        }
        ++counted;
        if (text.measured.ratio < minimum) {
            out.push_back(where + ": " + describe(text));
        }
    }
    if (measured != nullptr) {
        *measured = counted;
    }
    return out;
}

}  // namespace apps::common::qt::testing
