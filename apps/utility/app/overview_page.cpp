/*
 * Draws the overview as one scrolling column: a group of component versions above a group with one
 * entry per detected card. The constructor wraps draw() in refresh_ and runs it once; every run
 * builds a complete new widget tree from the card manager's present state and swaps it for
 * content_, so no label is updated in place. An entry's open button leaves the page through the
 * select callback of the PageContext. Fonts are settled after each group is filled, when
 * plainFont() undoes what the children inherit from their bold box.
 */
#include "apps/utility/app/overview_page.h"

#include "apps/utility/pages/page_support.h"

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace utility::app {

namespace {

enum class Dot { green, orange, red };

QLabel* dot(Dot colour, const QString& name) {
    // Indexed by the value of Dot, so the order here must match green, orange, red.
    static const QColor colours[] = {QColor(52, 199, 89), QColor(255, 149, 0), QColor(255, 59, 48)};
    // 22 real pixels at ratio 2 make an 11 by 11 image in painter units, the size used for the
    // ellipse and the label.
    QPixmap pixmap(22, 22);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours[static_cast<int>(colour)]);
    painter.drawEllipse(QRectF(0, 0, 11, 11));
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setFixedSize(11, 11);
    label->setObjectName(name);
    label->setProperty("dot", colour == Dot::green ? "green" : colour == Dot::orange ? "orange" : "red");
    return label;
}

QLabel* text(const QString& s, bool secondary = false, bool bold = false) {
    auto* label = new QLabel(s);
    if (secondary) {
        utility::pages::makeSecondary(label);
    }
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        // plainFont() runs later and would drop the bold font; this property tells it to keep it.
        label->setProperty("bold", true);
    }
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QGroupBox* group(const QString& title) {
    auto* box = new QGroupBox(title);
    QFont font = box->font();
    font.setBold(true);
    font.setPointSize(13);
    box->setFont(font);
    return box;
}

// Children of a bold group box keep the normal font.
void plainFont(QWidget* w) {
    // A group box passes its bold 13 point font on to its children, so each child is set back to
    // the application's size. Only labels marked by text() with the "bold" property stay bold; on
    // the rest the property is unset and toBool() gives false.
    QFont font = w->font();
    font.setBold(w->property("bold").toBool());
    font.setPointSize(QApplication::font().pointSize());
    w->setFont(font);
}

QWidget* componentRow(const QString& name, const std::string& version, bool installed, Dot colour) {
    auto* row = new QWidget;
    row->setMinimumHeight(20);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* nameLabel = text(name);
    nameLabel->setFixedWidth(200);
    layout->addWidget(nameLabel);
    layout->addWidget(text(QString::fromStdString(version), true));
    layout->addStretch(1);
    auto* status = text(installed ? "Installed" : "Not installed");
    status->setObjectName("status:" + name);
    layout->addWidget(status);
    layout->addWidget(dot(colour, "dot:" + name));
    return row;
}

// The label sits left and the values right, with the stretch between them at layout index 1;
// draw() relies on that index for the firmware row. The row becomes the parent of the widgets
// passed in.
QWidget* cardLine(const QString& label, bool bold, const std::vector<QWidget*>& values) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text(label, false, bold));
    layout->addStretch(1);
    for (auto* v : values) {
        layout->addWidget(v);
    }
    return row;
}

QPixmap cardPicture(bool hasFan) {
    // A drawn stand-in for the product pictures: a board, with a fan when
    // the card has one.
    QPixmap pixmap(200, 200);
    // 200 real pixels at ratio 2 give a 100 by 100 drawing area, which the coordinates below use.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 60, 40), 1.5));
    p.setBrush(QColor(30, 110, 60));
    p.drawRoundedRect(QRectF(4, 30, 92, 44), 4, 4);
    p.setBrush(QColor(200, 170, 60));
    p.drawRect(QRectF(14, 74, 60, 6));
    p.setBrush(QColor(60, 60, 60));
    p.drawRect(QRectF(70, 40, 18, 14));
    if (hasFan) {
        p.setBrush(QColor(90, 90, 90));
        // The two circles share the centre (40, 52): 26 + 14 equals 36 + 4, and 38 + 14 equals 48
        // + 4.
        p.drawEllipse(QRectF(26, 38, 28, 28));
        p.setBrush(QColor(160, 160, 160));
        p.drawEllipse(QRectF(36, 48, 8, 8));
    }
    return pixmap;
}

}  // namespace

QString OverviewPage::ptpText(PTPStatus status) {
    // A value outside the listed states falls through the switch to "N/A".
    switch (status) {
    case PTPStatus::initialize: return "INITIALIZE";
    case PTPStatus::async: return "ASYNC";
    case PTPStatus::adjust: return "ADUJST";
    case PTPStatus::sync: return "SYNC";
    case PTPStatus::holdover: return "HOLDOVER";
    }
    return "N/A";
}

OverviewPage::OverviewPage(PageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    // refresh() runs draw(), which puts its result into outer_, so the layout has to exist first.
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    refresh_ = std::make_unique<utility::qt::TrackedRefresh>(this, [this] { draw(); });
    refresh_->refresh();
}

OverviewPage::~OverviewPage() = default;

void OverviewPage::draw() {
    auto& manager = *context_.cardManager;
    const auto& global = manager.globalSettings();

    auto* scroll = new QScrollArea;
    scroll->setObjectName("overviewScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(12, 6, 12, 12);
    stack->setSpacing(12);

    auto* drivers = group("Installed Drivers && Libraries");
    drivers->setObjectName("driversGroup");
    // "&&" shows one ampersand (a single one would mark a shortcut).
    drivers->setTitle("Installed Drivers && Libraries");
    auto* driversLayout = new QVBoxLayout(drivers);
    driversLayout->setContentsMargins(6, 4, 6, 4);
    const std::string zir = global.zirAPIVersion();
    const std::string qvn = global.qvnAPIVersion();
    const std::string pci = global.zirDriverKitPCIVersion();
    // A library version of "0.0.0" reads as "Not installed". The DriverKit version counts as
    // missing when it is empty, which also turns its dot red.
    driversLayout->addWidget(componentRow("ZIR Library", zir, zir != "0.0.0", Dot::green));
    driversLayout->addWidget(divider());
    driversLayout->addWidget(componentRow("QVN Library", qvn, qvn != "0.0.0", Dot::green));
    driversLayout->addWidget(divider());
    driversLayout->addWidget(componentRow("ZIR DriverKit", pci, !pci.empty(), pci.empty() ? Dot::red : Dot::green));
    // findChildren() goes down all levels but sees only widgets already added, so this must follow
    // the last row.
    for (auto* child : drivers->findChildren<QWidget*>()) {
        plainFont(child);
    }
    stack->addWidget(drivers);

    auto* cardsBox = group("Cards");
    cardsBox->setObjectName("cardsGroup");
    auto* cardsLayout = new QVBoxLayout(cardsBox);
    cardsLayout->setContentsMargins(6, 6, 6, 6);
    cardsLayout->setSpacing(5);
    const auto cards = manager.sortedCards();
    const auto scanError = manager.lastScanError();
    // A scan error is shown only while no card is known; with cards present the list takes
    // precedence. With no cards and no error, a detection timer brings up the waiting text. With
    // neither, the last branch loops over nothing and the group stays empty.
    if (cards.empty() && scanError) {
        auto* state = new QWidget;
        state->setObjectName("scanError");
        auto* v = new QVBoxLayout(state);
        v->setSpacing(10);
        auto* icon = new QLabel;
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(24, 24));
        icon->setAlignment(Qt::AlignCenter);
        v->addWidget(icon);
        auto* message = text("The ZIR library failed to scan for cards (but will try again to scan): " +
                             QString::fromStdString(*scanError) + ".");
        message->setObjectName("scanErrorText");
        message->setWordWrap(true);
        message->setAlignment(Qt::AlignCenter);
        v->addWidget(message);
        auto* hint = text("One of the cards may not have been initialized properly. Make sure all ZIRTAL cards "
                          "(including ones in Thunderbolt chassis) are connected and powered on, then restart "
                          "your Mac.", true);
        hint->setWordWrap(true);
        hint->setAlignment(Qt::AlignCenter);
        v->addWidget(hint);
        cardsLayout->addWidget(state);
    } else if (cards.empty() && manager.hasCardDetectionTimer()) {
        auto* state = new QWidget;
        state->setObjectName("waiting");
        auto* v = new QVBoxLayout(state);
        v->setSpacing(10);
        auto* spinner = new QProgressBar;
        // A minimum and maximum of 0 put the bar in its busy state, which shows activity without a
        // percentage.
        spinner->setRange(0, 0);
        spinner->setFixedWidth(60);
        spinner->setTextVisible(false);
        v->addWidget(spinner, 0, Qt::AlignHCenter);
        auto* waiting = text("Waiting for cards...", true);
        waiting->setAlignment(Qt::AlignCenter);
        v->addWidget(waiting);
        cardsLayout->addWidget(state);
    } else {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const auto& card = cards[i];
            auto* entry = new QWidget;
            entry->setObjectName("card:" + QString::fromStdString(card->serialNumber()));
            auto* h = new QHBoxLayout(entry);
            h->setContentsMargins(0, 0, 0, 0);
            auto* picture = new QLabel;
            picture->setObjectName(card->hasFan() ? "Brimlow_zirtalF_300" : "Brimlow_zirtal_300");
            picture->setPixmap(cardPicture(card->hasFan()));
            // The width of 112 is the 100 wide picture plus a margin of 6 on each side.
            picture->setFixedSize(112, 100);
            picture->setContentsMargins(6, 0, 6, 0);
            h->addWidget(picture);
            auto* lines = new QVBoxLayout;
            lines->setSpacing(4);

            auto* go = new QToolButton;
            go->setObjectName("open:" + QString::fromStdString(card->serialNumber()));
            go->setAutoRaise(true);
            go->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
            go->setToolTip("Open");
            const std::string serial = card->serialNumber();
            // The handler keeps its own copies of the callback and the serial, so it does not
            // depend on the card object or on this page's members. Selecting the card makes the
            // window replace this page, but it is deleted later, not at once, so the button
            // outlives its own click.
            auto select = context_.select;
            QObject::connect(go, &QToolButton::clicked, go, [select, serial] {
                if (select) {
                    select(Route::card(serial));
                }
            });
            lines->addWidget(cardLine(QString::fromStdString(card->name()), true, {go}));

            // One label that wraps, so that a long firmware text moves the
            // version under it instead of widening the page.
            const QString dimmed = utility::pages::colors::secondaryLabel(palette()).name();
            // The label is rich text, so both card strings are escaped; a "<" in one would
            // otherwise be read as markup.
            auto* firmware = new QLabel(
                QString::fromStdString(card->firmwareTypeDescription()).toHtmlEscaped() + " <span style=\"color:" +
                dimmed + "\">(" + QString::fromStdString(card->firmwareVersion()).toHtmlEscaped() + ")</span>");
            firmware->setObjectName("firmwareText");
            firmware->setTextFormat(Qt::RichText);
            firmware->setWordWrap(true);
            firmware->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            firmware->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
            auto* firmwareRow = cardLine("Firmware", false,
                                         {firmware, dot(card->requiresFirmwareUpgrade() ? Dot::orange : Dot::green,
                                                        "dot:firmware")});
            // Index 1 is the stretch that cardLine() puts after the label. Dropping it to 0 and
            // giving the firmware label 1 hands that label the free width, which the stretch would
            // otherwise take. The casts rely on cardLine() building a QHBoxLayout.
            static_cast<QHBoxLayout*>(firmwareRow->layout())->setStretch(1, 0);
            static_cast<QHBoxLayout*>(firmwareRow->layout())->setStretchFactor(firmware, 1);
            lines->addWidget(firmwareRow);
            const bool primary = card->primaryNetwork()->online();
            const bool secondary = card->secondaryNetwork()->online();
            lines->addWidget(cardLine("Networks", false,
                                      {text("Primary"), dot(primary ? Dot::green : Dot::red, "dot:primary"),
                                       text("Secondary"), dot(secondary ? Dot::green : Dot::red, "dot:secondary")}));
            const PTPStatus ptp = card->ptpStatus()->status();
            // Only sync is green and only initialize is red; async, adjust and holdover all end up
            // orange.
            const Dot ptpDot = ptp == PTPStatus::sync ? Dot::green
                               : ptp == PTPStatus::initialize ? Dot::red : Dot::orange;
            auto* ptpLabel = text(ptpText(ptp));
            ptpLabel->setObjectName("ptpText");
            lines->addWidget(cardLine("PTP Status", false, {ptpLabel, dot(ptpDot, "dot:ptp")}));
            h->addLayout(lines, 1);
            cardsLayout->addWidget(entry);
            // Lines go between entries only: three cards get one after the first and one after the
            // second.
            if (i + 1 < cards.size()) {
                auto* line = divider();
                line->setObjectName("cardDivider");
                cardsLayout->addWidget(line);
            }
        }
    }
    for (auto* child : cardsBox->findChildren<QWidget*>()) {
        plainFont(child);
    }
    stack->addWidget(cardsBox);
    stack->addStretch(1);
    scroll->setWidget(body);

    // The new tree is finished before the old one is taken out; on the first run there is nothing
    // to replace. replaceWidget() returns the old layout item, which the caller must delete.
    // deleteLater() lets a handler still running inside the old content end first.
    if (content_) {
        delete outer_->replaceWidget(content_, scroll);
        content_->hide();
        content_->deleteLater();
    } else {
        outer_->addWidget(scroll);
    }
    content_ = scroll;
}

}  // namespace utility::app
