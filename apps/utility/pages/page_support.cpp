/*
 * Gives the card pages their shared helpers: card lookup, colours chosen against a palette, small
 * widget builders, the busy question and the redraw watch. The colour helpers measure against the
 * palette's window background, and the label builders apply the result to the widget. ModelWatch
 * runs in a loop: arm() renders and records what was read, a change calls schedule(), and that
 * arms again on the next turn of the event loop.
 */
#include "apps/utility/pages/page_support.h"

#include "apps/common/qt/readable_colors.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QTimer>


namespace utility::pages {

// Null entries in the list are skipped. No match gives null, which callers take to mean that the
// card is gone.
BrimlowCardPtr findCard(const CardManager& manager, const std::string& serial)
{
    for (const auto& card : manager.globalSettings().cards()) {
        if (card && card->serialNumber() == serial) {
            return card;
        }
    }
    return nullptr;
}

namespace colors {
QColor green() { return QColor(52, 199, 89); }
QColor orange() { return QColor(255, 149, 0); }
QColor red() { return QColor(255, 59, 48); }
QColor yellow() { return QColor(255, 204, 0); }
QColor gray() { return QColor(142, 142, 147); }

double contrastRatio(const QColor& a, const QColor& b)
{
    return apps::common::qt::contrastRatio(a, b);
}

// Reads the Active colours whatever state the widget is in, so the result can also be stored as
// the colour of another group, as NetworkView does for Disabled.
QColor secondaryLabel(const QPalette& palette)
{
    // Dimmed at most 45 % of the way, less where the background is close to
    // the text.
    return apps::common::qt::dimmedText(palette.color(QPalette::Active, QPalette::WindowText),
                                        palette.color(QPalette::Active, QPalette::Window),
                                        apps::common::qt::kReadableContrast, 0.45);
}

QColor readable(const QColor& tint, const QPalette& palette)
{
    return apps::common::qt::readableTint(tint, palette.color(QPalette::Active, QPalette::Window));
}

QColor secondaryLabel() { return secondaryLabel(QApplication::palette()); }
}  // namespace colors

void makeSecondary(QLabel* label)
{
    QPalette palette = label->palette();
    // Set without a colour group, the colour holds for active, inactive and disabled alike, so the
    // label does not fade further when its parent is disabled. It is worked out once, from the
    // palette the label has now.
    palette.setColor(QPalette::WindowText, colors::secondaryLabel(palette));
    label->setPalette(palette);
    label->setProperty("secondary", true);
}

QLabel* makeStatusDot(QWidget* parent)
{
    auto* dot = new QLabel(parent);
    dot->setFixedSize(11, 11);
    setDotColor(dot, colors::gray());
    return dot;
}

void setDotColor(QLabel* dot, const QColor& color)
{
    // The colour is kept as a property so that tests and redraws can read it.
    if (dot->property("dotColor").value<QColor>() == color && !dot->pixmap().isNull()) {
        return;
    }
    dot->setProperty("dotColor", color);
    QPixmap pixmap(11, 11);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The circle runs from 0.5 to 10.5 in the 11-pixel square, which leaves half a pixel on each
    // side for the smoothed edge.
    painter.drawEllipse(QRectF(0.5, 0.5, 10, 10));
    // The painter has to let go of the pixmap before it is handed to the label.
    painter.end();
    dot->setPixmap(pixmap);
}

QLabel* makeSecondaryLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    makeSecondary(label);
    return label;
}

QLabel* makeTitleLabel(const QString& text, int pointSize, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

QFrame* makeDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Call this after the group is filled: only direct children present now get the normal font, and a
// child added later would inherit the bold one. It replaces a font set on such a child before;
// deeper widgets inherit from their parents.
void makeTitleBold(QWidget* group)
{
    QFont normal = group->font();
    QFont bold = normal;
    // Explicit, so that the children do not inherit the bold title font.
    normal.setBold(false);
    bold.setBold(true);
    group->setFont(bold);
    for (QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->setFont(normal);
    }
}

TitledBox makeTitledBox(const QString& title, QWidget* parent)
{
    TitledBox out;
    out.box = new QWidget(parent);
    auto* outer = new QVBoxLayout(out.box);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    out.header = new QHBoxLayout();
    out.header->setContentsMargins(0, 0, 0, 1);
    out.title = makeTitleLabel(title, 13, out.box);
    out.header->addWidget(out.title);
    out.header->addStretch(1);
    outer->addLayout(out.header);
    auto* frame = new QFrame(out.box);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Plain);
    out.frame = frame;
    out.content = new QVBoxLayout(frame);
    out.content->setContentsMargins(6, 4, 6, 4);
    out.content->setSpacing(0);
    outer->addWidget(frame);
    return out;
}

bool confirmBusyApply(AlertPresenter& alerts, const std::string& what)
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = "Card Busy Warning !";
    alert.informativeText = "This card has active streams. Are you sure you want to change the " + what + " ?";
    alert.buttons = {"Cancel", "Apply Anyway"};
    // The number goes with "Apply Anyway" in the button list above, so the two must change
    // together. Any other result counts as a no.
    return alerts.runModal(alert) == 1001;
}

ModelWatch::ModelWatch(QObject* owner, std::function<void()> render) : owner_(owner), render_(std::move(render)) {}

// pending_ is cleared before rendering so that a later change can schedule again. The new
// observations replace the old ones, because each render may read different values. The callback
// holds only a weak reference to alive_, which expires with this object, so a late change does not
// touch a destroyed watch.
void ModelWatch::arm()
{
    pending_ = false;
    observations_ = apps::common::withObservationTracking(render_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            schedule();
        }
    });
}

// Three changes in one turn give one redraw: the first sets pending_ and starts the timer, the
// other two return here.
void ModelWatch::schedule()
{
    if (pending_) {
        return;
    }
    pending_ = true;
    // The change is announced before it is stored: redraw on the next turn.
    QTimer::singleShot(0, owner_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            arm();
        }
    });
}

}  // namespace utility::pages
