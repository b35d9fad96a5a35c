/*
 * Builds the page of one card once and then refills it on every redraw. The constructor lays out
 * the boxes and hands render() to the watch; render() looks the card up by serial number, hides
 * the content if it is gone, and otherwise writes the current values into the labels kept as
 * members. Only the slot rows are rebuilt later, when the card's list of slots changes. Clicks go
 * to the card manager by card id, and the upload sheet follows the manager's upload state.
 */
#include "apps/utility/pages/card_view.h"

#include "apps/utility/pages/firmware_upload_progress_view.h"
#include "apps/utility/pages/ptp_editor.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>

namespace utility::pages {

namespace {

QColor ptpColor(PTPStatus status)
{
    switch (status) {
    case PTPStatus::initialize:
        return colors::red();
    case PTPStatus::sync:
        return colors::green();
    // Takes in async, adjust and holdover: neither starting up nor in step.
    default:
        return colors::orange();
    }
}

QString ptpText(PTPStatus status)
{
    switch (status) {
    case PTPStatus::initialize:
        return "INITIALIZE";
    case PTPStatus::async:
        return "ASYNC";
    case PTPStatus::adjust:
        return "ADUJST";
    case PTPStatus::sync:
        return "SYNC";
    case PTPStatus::holdover:
        return "HOLDOVER";
    }
    return "INITIALIZE";
}

QColor linkColor(BrimlowCard::LinkColor color)
{
    switch (color) {
    case BrimlowCard::LinkColor::green:
        return colors::green();
    case BrimlowCard::LinkColor::orange:
        return colors::orange();
    case BrimlowCard::LinkColor::red:
        return colors::red();
    // A value that is none of the three colours gets the neutral label colour.
    default:
        return colors::secondaryLabel();
    }
}

// Each arg() fills the lowest marker left, so the order of the calls sets the places: 2, 4, 0
// gives "Video: 2 / Audio: 4 / VANC: 0".
QString streamsText(int video, int audio, int vanc)
{
    return QString("Video: %1 / Audio: %2 / VANC: %3").arg(video).arg(audio).arg(vanc);
}

// A row: leading element, title, flexible space, value.
QLabel* addStatusRow(QBoxLayout* rows, QWidget* parent, QWidget* leading, const QString& title, int height)
{
    // Made without a parent, since addLayout() below hands it to the enclosing layout. The labels
    // belong to the parent widget, and the returned one is kept by the caller to be filled on each
    // redraw.
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    row->addWidget(leading);
    auto* label = new QLabel(title, parent);
    label->setMinimumHeight(height);
    row->addWidget(label);
    row->addStretch(1);
    QLabel* value = makeSecondaryLabel(parent);
    row->addWidget(value);
    rows->addLayout(row);
    return value;
}

QLabel* symbolLabel(QWidget* parent, QStyle::StandardPixmap pixmap)
{
    auto* label = new QLabel(parent);
    label->setPixmap(parent->style()->standardIcon(pixmap).pixmap(14, 14));
    label->setFixedSize(14, 14);
    return label;
}

}  // namespace

// The watch only gets its callback here. It is armed at the very end, because render() uses nearly
// every widget made in between.
CardView::CardView(PageContext context, std::string cardSerialNumber, QWidget* parent)
    : QScrollArea(parent),
      context_(std::move(context)),
      cardSerialNumber_(std::move(cardSerialNumber)),
      watch_(this, [this] { render(); })
{
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    // The page scrolls rather than squeezing its rows below their height.
    column->setSizeConstraint(QLayout::SetMinimumSize);
    column->setSpacing(14);
    column->setContentsMargins(16, 6, 16, 8);

    // Firmwares
    TitledBox firmwares = makeTitledBox("Firmwares", content_);
    // Left empty here; renderSlots() adds one row per slot.
    slotsLayout_ = firmwares.content;
    slotGroup_ = new QButtonGroup(this);
    column->addWidget(firmwares.box);
    // Sent for clicks by the user, not for setChecked(), so the redraw in renderSlots() cannot
    // trigger a slot change. The id is the slot index counted from 0.
    connect(slotGroup_, &QButtonGroup::idClicked, this, [this](int slot) {
        if (slot == selectedFirmware_) {
            return;
        }
        // Stored before the card is told, so that a redraw in the meantime keeps the user's choice
        // checked.
        selectedFirmware_ = slot;
        const BrimlowCardPtr card = findCard(*context_.cardManager, cardSerialNumber_);
        if (!card) {
            return;
        }
        // After the current event has been handled, as a user choice.
        std::weak_ptr<CardManager> manager = context_.cardManager;
        // Captures the manager weakly and the id and slot by value, but not this page, which may
        // be gone when the task runs.
        context_.mainThread->post([manager, id = card->id(), slot] {
            if (auto strong = manager.lock()) {
                strong->selectSlotAndNotify(id, slot);
            }
        });
    });

    // Timing & Synchronization
    TitledBox timing = makeTitledBox("Timing & Synchronization", content_);
    ptpEdit_ = new QPushButton(timing.box);
    ptpEdit_->setFlat(true);
    ptpEdit_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    ptpEdit_->setIconSize(QSize(14, 14));
    ptpEdit_->setToolTip("Edit PTP settings");
    timing.header->addWidget(ptpEdit_);
    timing.header->addSpacing(8);
    {
        auto* row = new QHBoxLayout();
        row->setSpacing(6);
        ptpDot_ = makeStatusDot(timing.frame);
        row->addWidget(ptpDot_);
        ptpState_ = makeSecondaryLabel(timing.frame);
        ptpState_->setMinimumHeight(20);
        row->addWidget(ptpState_);
        row->addStretch(1);
        ptpTime_ = makeSecondaryLabel(timing.frame);
        // A fixed-width font keeps the time from shifting sideways as its digits change.
        QFont fixed = ptpTime_->font();
        fixed.setStyleHint(QFont::Monospace);
        fixed.setFamily("monospace");
        ptpTime_->setFont(fixed);
        row->addWidget(ptpTime_);
        timing.content->addLayout(row);
        timing.content->addWidget(makeDivider(timing.frame));
        gmDot_ = makeStatusDot(timing.frame);
        // Set once: render() fills in the id beside this dot but leaves its colour alone.
        setDotColor(gmDot_, colors::green());
        grandMaster_ = addStatusRow(timing.content, timing.frame, gmDot_, "PTP Grand Master ID", 20);
    }
    column->addWidget(timing.box);
    connect(ptpEdit_, &QPushButton::clicked, this, [this] { openPTPEditor(); });

    // Network ports
    ports_ = new QBoxLayout(QBoxLayout::LeftToRight);
    primary_ = new NetworkView(context_, cardSerialNumber_, CardPort::primary, content_);
    secondary_ = new NetworkView(context_, cardSerialNumber_, CardPort::secondary, content_);
    // Equal stretch factors share the extra width evenly between the two ports.
    ports_->addWidget(primary_, 1);
    ports_->addWidget(secondary_, 1);
    column->addLayout(ports_);

    // Status
    TitledBox status = makeTitledBox("Status", content_);
    tempDot_ = makeStatusDot(status.frame);
    temperature_ = addStatusRow(status.content, status.frame, tempDot_, "Temperature", 18);
    status.content->addWidget(makeDivider(status.frame));
    linkDot_ = makeStatusDot(status.frame);
    link_ = addStatusRow(status.content, status.frame, linkDot_, "PCI Link", 18);
    status.content->addWidget(makeDivider(status.frame));
    receive_ = addStatusRow(status.content, status.frame, symbolLabel(status.frame, QStyle::SP_ArrowDown),
                            "Active Receive Streams", 18);
    status.content->addWidget(makeDivider(status.frame));
    transmit_ = addStatusRow(status.content, status.frame, symbolLabel(status.frame, QStyle::SP_ArrowUp),
                             "Active Transmit Streams", 18);
    column->addWidget(status.box);
    // Takes up the spare height, so that the boxes stay together at the top of a tall page.
    column->addStretch(1);

    setWidget(content_);
    watch_.arm();
}

void CardView::resizeEvent(QResizeEvent* event)
{
    // The base class goes first, so that the viewport has its new size when it is measured below.
    QScrollArea::resizeEvent(event);
    const QMargins margins = content_->layout()->contentsMargins();
    // The width both ports need next to each other. With hints of 300 each, spacing 6, margins 16
    // and 16 and a scroll bar of 14 that is 652: a viewport of 652 puts them side by side, 651
    // stacks them. The scroll bar is counted whether or not it is shown.
    const int sideBySide = primary_->minimumSizeHint().width() + secondary_->minimumSizeHint().width() +
                           ports_->spacing() + margins.left() + margins.right() +
                           verticalScrollBar()->sizeHint().width();
    const auto direction = viewport()->width() >= sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (ports_->direction() != direction) {
        ports_->setDirection(direction);
    }
}

CardView::~CardView()
{
    // Deletes both children while this page's members still exist; left to the base class, they
    // would go after them. A QPointer is null once its object is gone, and deleting null does
    // nothing.
    delete ptpEditor_.data();
    delete sheet_.data();
}

// Null for a slot without a row. The pointer is good only until renderSlots() rebuilds the rows,
// so callers should ask again after a redraw.
QPushButton* CardView::upgradeButton(int slot) const
{
    return slot >= 0 && slot < static_cast<int>(slotRows_.size()) ? slotRows_[slot].upgrade : nullptr;
}

QPushButton* CardView::loadButton(int slot) const
{
    return slot >= 0 && slot < static_cast<int>(slotRows_.size()) ? slotRows_[slot].load : nullptr;
}

QString CardView::ptpStateText() const { return ptpState_->text(); }
QString CardView::ptpTimeText() const { return ptpTime_->text(); }
QColor CardView::ptpDotColor() const { return ptpDot_->property("dotColor").value<QColor>(); }
QString CardView::receiveStreamsText() const { return receive_->text(); }
QString CardView::transmitStreamsText() const { return transmit_->text(); }

// Tests the limits from the top down, and a missing card, reading or limit gives the neutral
// colour. With a maximum of 90 and a critical value of 100, 101 is red, 100 and 90 are orange, 85
// is yellow and 79 is green. With a maximum of 80 or less, yellow cannot occur.
QColor CardView::temperatureColor() const
{
    const BrimlowCardPtr card = findCard(*context_.cardManager, cardSerialNumber_);
    if (!card || !card->currentTemperature() || !card->criticalTemperature() || !card->maxTemperature()) {
        return colors::secondaryLabel();
    }
    const double current = *card->currentTemperature();
    if (current > *card->criticalTemperature()) {
        return colors::red();
    }
    if (current >= *card->maxTemperature()) {
        return colors::orange();
    }
    if (current >= 80.0) {
        return colors::yellow();
    }
    return colors::green();
}

void CardView::openPTPEditor()
{
    // At most one editor at a time: the pointer clears itself when the editor is deleted, and the
    // next click can then open a new one.
    if (ptpEditor_ || !findCard(*context_.cardManager, cardSerialNumber_)) {
        return;
    }
    ptpEditor_ = new EditPTPSettingsView(context_, cardSerialNumber_, this);
    // The signal comes from inside the dialog's own closing code, so the deletion has to wait for
    // the event loop.
    connect(ptpEditor_, &QDialog::finished, ptpEditor_, [editor = ptpEditor_.data()] { editor->deleteLater(); });
    ptpEditor_->present();
}

void CardView::render()
{
    const BrimlowCardPtr card = findCard(*context_.cardManager, cardSerialNumber_);
    content_->setVisible(card != nullptr);
    if (!card) {
        if (sheet_) {
            sheet_->finish();
            sheet_->deleteLater();
        }
        return;
    }
    // The card's own selection is taken over only the first time the card is found. Later redraws
    // keep selectedFirmware_, so they do not undo a choice the user has made since.
    if (!shownOnce_) {
        shownOnce_ = true;
        selectedFirmware_ = card->selectedSlot();
    }
    renderSlots(*card);

    const CardPTPStatusPtr ptp = card->ptpStatus();
    const PTPStatus state = ptp->status();
    setDotColor(ptpDot_, ptpColor(state));
    ptpState_->setText(ptpText(state));
    // The time is shown only once the state has moved past initialize.
    ptpTime_->setText(state == PTPStatus::initialize ? QString("N/A")
                                                     : QString::fromStdString(ptp->currentDateTimeString()));
    grandMaster_->setText(QString::fromStdString(ptp->grandMasterIdString()));

    setDotColor(tempDot_, temperatureColor());
    temperature_->setText(QString::fromStdString(card->temperatureString()));
    setDotColor(linkDot_, linkColor(card->pciLinkColor()));
    link_->setText(QString::fromStdString(card->pciLinkDescription()));
    receive_->setText(
        streamsText(card->rxVideoStreamsInUse(), card->rxAudioStreamsInUse(), card->rxVANCStreamsInUse()));
    transmit_->setText(
        streamsText(card->txVideoStreamsInUse(), card->txAudioStreamsInUse(), card->txVANCStreamsInUse()));
    renderUploadSheet(*card);
}

void CardView::renderSlots(const BrimlowCard& card)
{
    const std::vector<CardSlotFirmwarePtr>& entries = card.slotContents();
    // Compares the entry pointers, not what they point to. The same entries keep their widgets,
    // and a change inside one is picked up by the second loop.
    if (entries != shownSlots_) {
        for (SlotRow& row : slotRows_) {
            // Takes the row's labels and buttons along. A deleted radio button also leaves its
            // group, which frees its id for the new rows.
            delete row.row;
        }
        slotRows_.clear();
        shownSlots_ = entries;
        QWidget* frame = slotsLayout_->parentWidget();
        for (std::size_t p = 0; p < entries.size(); ++p) {
            SlotRow out;
            out.row = new QWidget(frame);
            out.row->setMinimumHeight(22);
            auto* row = new QHBoxLayout(out.row);
            // Extra space of 4 above the first row and below the last; a single row gets both.
            row->setContentsMargins(0, p == 0 ? 4 : 0, 0, p + 1 == entries.size() ? 4 : 0);
            // The label counts from 1 while the button id counts from 0: index 0 reads "Slot 1: "
            // and has id 0.
            auto* radio = new QRadioButton(QString::asprintf("Slot %lld: ", static_cast<long long>(p + 1)), out.row);
            slotGroup_->addButton(radio, static_cast<int>(p));
            row->addWidget(radio);
            auto* type = new QLabel(out.row);
            // This name and "upgradeWarning" are how the second loop finds the labels again, so
            // they must match there.
            type->setObjectName("firmwareType");
            row->addWidget(type);
            row->addStretch(1);
            auto* warning = new QLabel(out.row);
            warning->setObjectName("upgradeWarning");
            warning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
            warning->setToolTip("This firmware needs to be upgraded.");
            row->addWidget(warning);
            out.upgrade = new QPushButton("Upgrade", out.row);
            out.upgrade->setFixedWidth(100);
            row->addWidget(out.upgrade);
            out.load = new QPushButton("Load New...", out.row);
            out.load->setFixedWidth(100);
            row->addWidget(out.load);
            const int slot = static_cast<int>(p);
            // Looks the card up at the time of the click, since it may have left the manager's
            // list after the row was built.
            connect(out.upgrade, &QPushButton::clicked, this, [this, slot] {
                if (const BrimlowCardPtr shown = findCard(*context_.cardManager, cardSerialNumber_)) {
                    context_.cardManager->upgradeFirmware(shown->id(), slot);
                }
            });
            connect(out.load, &QPushButton::clicked, this, [this, slot] {
                if (const BrimlowCardPtr shown = findCard(*context_.cardManager, cardSerialNumber_)) {
                    context_.cardManager->loadNewFirmware(shown->id(), slot);
                }
            });
            slotsLayout_->addWidget(out.row);
            slotRows_.push_back(out);
        }
    }
    // Runs on every redraw, for kept and new rows alike; slotRows_ has one row per entry by now,
    // so both share the index.
    for (std::size_t p = 0; p < entries.size(); ++p) {
        const CardSlotFirmware& slot = *entries[p];
        QWidget* row = slotRows_[p].row;
        auto* type = row->findChild<QLabel*>("firmwareType");
        type->setText(QString::fromStdString(slot.firmwareType().description()));
        type->setToolTip(QString::fromStdString(slot.id() + " " + slot.buildDate()));
        const bool upgrade = slot.requiresUpgrade();
        row->findChild<QLabel*>("upgradeWarning")->setVisible(upgrade);
        slotRows_[p].upgrade->setEnabled(upgrade);
        if (auto* radio = slotGroup_->button(static_cast<int>(p))) {
            // The group is exclusive: checking the selected button unchecks the previous one,
            // while setChecked(false) on the button still checked has no effect.
            radio->setChecked(static_cast<int>(p) == selectedFirmware_);
        }
    }
}

void CardView::renderUploadSheet(const BrimlowCard& card)
{
    const CardManager& manager = *context_.cardManager;
    // The upload must be for this card. The id is optional and is tested before it is read.
    const bool visible = manager.isUploadingFirmware() && manager.uploadingCardId() &&
                         *manager.uploadingCardId() == card.id();
    // Acts only when the sheet and the upload state disagree, so redraws during an upload keep the
    // same sheet.
    if (visible && !sheet_) {
        sheet_ = new FirmwareUploadProgressView(this);
        sheet_->show();
    } else if (!visible && sheet_) {
        sheet_->finish();
        sheet_->deleteLater();
        // Cleared at once, because the deferred deletion leaves the object alive for a while and a
        // new upload must get a new sheet.
        sheet_ = nullptr;
    }
}

}  // namespace utility::pages
