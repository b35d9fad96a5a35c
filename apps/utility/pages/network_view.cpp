/*
 * Shows one network port of a card and opens an editor for it. NetworkView looks the port up by
 * card serial on each read and redraws through its ModelWatch when a value it read changes. The
 * editor works on copies taken when it opens: typed text goes through the address field logic, and
 * only complete addresses reach value(). Apply settles both fields, checks them, asks first if the
 * card has active streams, then writes into the port record and has the manager apply the card.
 */
#include "apps/utility/pages/network_view.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <cstdio>

namespace utility::pages {

// ---- Address field ----------------------------------------------------------

IPAddressLineEdit::IPAddressLineEdit(std::string initial, QWidget* parent)
    : QLineEdit(parent),
      value_(std::move(initial)),
      field_("", brimlow::IPAddressTextField::Binding{
                     [this] { return value_; },
                     [this](std::string text) {
                         // Only a complete address becomes the field's value.
                         if (brimlow::IPAddressTextField::isValidIPv4(text)) {
                             value_ = std::move(text);
                         }
                     }})
{
    // 15 is the length of the longest dotted address, 255.255.255.255.
    setMaxLength(15);
    showDraft();
    // textEdited comes from user input only, not from setText(), so the showDraft() call in the
    // handler cannot start the handler again.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        field_.editDraft(text.toStdString());
        showDraft();
    });
}

// Apply needs this because pressing a button need not take the focus away from a field, and the
// last typed text would then still be a draft. Going through true and then false makes the field
// logic see a focus loss from either starting state.
void IPAddressLineEdit::settle()
{
    // Settles as a focus loss does, also when the field never had focus.
    field_.setFocused(true);
    field_.setFocused(false);
    showDraft();
}

void IPAddressLineEdit::focusInEvent(QFocusEvent* event)
{
    field_.setFocused(true);
    QLineEdit::focusInEvent(event);
}

void IPAddressLineEdit::focusOutEvent(QFocusEvent* event)
{
    settle();
    QLineEdit::focusOutEvent(event);
}

// Writes the text only when the field logic changed it, because setText() moves the cursor to the
// end and drops the undo history. The cursor is put back where it was, cut to the new length: at
// position 5 with the draft "10.0" it lands on 4.
void IPAddressLineEdit::showDraft()
{
    const QString draft = QString::fromStdString(field_.draft());
    if (draft != text()) {
        const int cursor = cursorPosition();
        setText(draft);
        setCursorPosition(std::min(cursor, static_cast<int>(draft.size())));
    }
}

// ---- Editor -----------------------------------------------------------------

namespace {
// A missing card gives a null port, so callers need only one null test for both cases.
NetworkSettingsPtr portOf(const BrimlowCardPtr& card, CardPort port)
{
    if (!card) {
        return nullptr;
    }
    return port == CardPort::primary ? card->primaryNetwork() : card->secondaryNetwork();
}
}  // namespace

EditNetworkSettingsView::EditNetworkSettingsView(PageContext context, std::string cardSerial, CardPort port,
                                                 QWidget* parent)
    : CardEditor(std::move(context), std::move(cardSerial), parent), port_(port)
{
    setWindowTitle("Network Settings");
    setFixedWidth(360);
    const NetworkSettingsPtr record = portOf(card(), port_);
    const bool enabled = record ? record->enabled() : true;
    const std::string ip = record ? record->ipAddress() : "0.0.0.0";
    const std::string mask = record ? record->netmask() : "255.255.255.0";

    auto* outer = new QVBoxLayout(this);
    auto* group = new QGroupBox("Network Settings", this);
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(4, 4, 4, 4);
    const QFont small = font();

    auto addRow = [&](int row, const QString& text, QWidget* control) {
        auto* label = new QLabel(text, group);
        label->setFont(small);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        // The empty middle column takes all spare width, which keeps labels at the left edge and
        // controls at the right. Controls use rows 0, 2 and 4; the dividers span all three columns
        // in rows 1 and 3.
        grid->setColumnStretch(1, 1);
        grid->addWidget(control, row, 2, Qt::AlignRight | Qt::AlignVCenter);
    };
    enable_ = new QCheckBox(group);
    enable_->setChecked(enabled);
    addRow(0, "Enable", enable_);
    grid->addWidget(makeDivider(group), 1, 0, 1, 3);
    address_ = new IPAddressLineEdit(ip, group);
    address_->setFont(small);
    addRow(2, "IP Address", address_);
    grid->addWidget(makeDivider(group), 3, 0, 1, 3);
    netmask_ = new IPAddressLineEdit(mask, group);
    netmask_->setFont(small);
    addRow(4, "Netmask", netmask_);
    // Wide enough for the longest address in the current font.
    const int fieldWidth = std::max(120, address_->fontMetrics().horizontalAdvance("255.255.255.255") + 16);
    address_->setFixedWidth(fieldWidth);
    netmask_->setFixedWidth(fieldWidth);
    makeTitleBold(group);
    outer->addWidget(group);

    problem_ = new QLabel(this);
    problem_->setWordWrap(true);
    QPalette palette = problem_->palette();
    palette.setColor(QPalette::WindowText, colors::readable(colors::red(), palette));
    problem_->setPalette(palette);
    // Being hidden is also the state "no problem", which problem() reads back.
    problem_->hide();
    outer->addWidget(problem_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    apply_ = new QPushButton("Apply", this);
    // Push buttons in a dialog are auto-default unless told otherwise, and Return in an address
    // field would then press one of them.
    cancel_->setAutoDefault(false);
    apply_->setAutoDefault(false);
    cancel_->setMinimumWidth(70);
    apply_->setMinimumWidth(70);
    buttons->addWidget(cancel_);
    buttons->addWidget(apply_);
    outer->addLayout(buttons);

    connect(enable_, &QCheckBox::toggled, this, [this] { updateEnabled(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(apply_, &QPushButton::clicked, this, [this] { applyPressed(); });
    updateEnabled();
}

// Tests isHidden() and not isVisible(), since a label is also not visible while its dialog has not
// been shown; isHidden() reports only the label's own state.
QString EditNetworkSettingsView::problem() const { return problem_->isHidden() ? QString() : problem_->text(); }

// Switching the port off greys the two fields but keeps their contents, and Apply still stores
// them.
void EditNetworkSettingsView::updateEnabled()
{
    address_->setEnabled(enable_->isChecked());
    netmask_->setEnabled(enable_->isChecked());
}

// The order matters: settle the drafts before reading value(), check before touching the card, and
// ask before writing. A refused check leaves the editor open with its message; a card that is no
// longer listed closes it without a write.
void EditNetworkSettingsView::applyPressed()
{
    address_->settle();
    netmask_->settle();
    const bool enabled = enable_->isChecked();
    const std::string ip = address_->value();
    const std::string mask = netmask_->value();
    if (enabled) {
        QString problem;
        const auto prefix = brimlow::netmaskPrefixLength(mask);
        if (ip == "0.0.0.0" || !brimlow::parseIPv4(ip, false)) {
            problem = "Enter the port's IP address; 0.0.0.0 cannot be used on a media port.";
        } else if (!prefix || *prefix == 0) {
            problem = "Enter a netmask with a prefix length from 1 to 32.";
        }
        if (!problem.isEmpty()) {
            problem_->setText(problem);
            problem_->show();
            return;
        }
    }
    problem_->hide();
    const BrimlowCardPtr shown = card();
    if (!shown) {
        reject();
        return;
    }
    const std::uint8_t id = shown->id();
    CardManager& manager = *context_.cardManager;
    // The question is asked only for a card with active streams. Answering no closes this editor
    // and drops the edits, while the PTP editor stays open in the same case.
    if (manager.hasActiveStreams(id) && !confirmBusyApply(*context_.alerts, "network settings")) {
        reject();
        return;
    }
    // The record may have been replaced while the editor was open: write
    // into the one the card holds now.
    if (const NetworkSettingsPtr record = portOf(shown, port_)) {
        record->setEnabled(enabled);
        record->setIpAddress(ip);
        record->setNetmask(mask);
    }
    // The manager is given only the card's id, so the new values must already be in the record at
    // this point.
    manager.applyNetworkAndPTPSettings(id);
    accept();
}

// ---- Port box ---------------------------------------------------------------

NetworkView::NetworkView(PageContext context, std::string cardSerial, CardPort port, QWidget* parent)
    : QWidget(parent),
      context_(std::move(context)),
      cardSerial_(std::move(cardSerial)),
      port_(port),
      watch_(this, [this] { render(); })
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 1);
    title_ = makeTitleLabel("", 13, this);
    header->addWidget(title_);
    header->addStretch(1);
    // The button sits in the header and not in body_, so it stays usable when render() disables
    // the body; a switched-off port can still be edited and switched on again.
    edit_ = new QPushButton(this);
    edit_->setFlat(true);
    edit_->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    edit_->setIconSize(QSize(14, 14));
    edit_->setToolTip("Edit network settings");
    header->addWidget(edit_);
    header->addSpacing(8);
    outer->addLayout(header);

    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(frame);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(6, 4, 6, 4);
    body_ = new QWidget(frame);
    frameLayout->addWidget(body_);
    // A switched-off port draws its texts dimmed, as far as they still
    // read: the secondary colour, where the style's disabled colour (and a
    // fade over it) would leave them barely visible.
    QPalette bodyPalette = body_->palette();
    bodyPalette.setColor(QPalette::Disabled, QPalette::WindowText, colors::secondaryLabel(bodyPalette));
    body_->setPalette(bodyPalette);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);

    auto* details = new QFrame(body_);
    details->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(details);
    rows->setContentsMargins(4, 4, 4, 4);
    rows->setSpacing(2);
    // Stores the created label in the member passed as value. Only the status row passes a dot;
    // the others pass nullptr and get no circle.
    auto addRow = [&](const QString& text, QLabel*& value, QLabel** dot) {
        auto* row = new QHBoxLayout();
        auto* label = new QLabel(text, details);
        label->setMinimumHeight(20);
        row->addWidget(label);
        row->addStretch(1);
        value = makeSecondaryLabel(details);
        row->addWidget(value);
        if (dot) {
            *dot = makeStatusDot(details);
            row->addWidget(*dot);
            row->addSpacing(6);
        }
        rows->addLayout(row);
    };
    addRow("Status", status_, &dot_);
    rows->addWidget(makeDivider(details));
    addRow("IP Address", address_, nullptr);
    rows->addWidget(makeDivider(details));
    addRow("Subnet Mask", netmask_, nullptr);
    column->addWidget(details);

    auto* rates = new QHBoxLayout();
    auto rateBox = [&](const QString& title, QLabel*& value) {
        auto* box = new QGroupBox(title, body_);
        QFont bold = box->font();
        bold.setPointSize(13);
        bold.setBold(true);
        box->setFont(bold);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(4, 2, 4, 4);
        value = new QLabel(box);
        QFont big = value->font();
        big.setPointSize(24);
        big.setBold(true);
        value->setFont(big);
        value->setAlignment(Qt::AlignCenter);
        // At least the height of its large font: a page short of room
        // scrolls instead of cutting the digits.
        value->setMinimumHeight(std::max(30, value->fontMetrics().height()));
        layout->addWidget(value);
        // The same stretch for both boxes gives Receive and Transmit equal shares of the width
        // left beside the unit.
        rates->addWidget(box, 1);
    };
    rateBox("Receive", rx_);
    rateBox("Transmit", tx_);
    auto* unit = makeSecondaryLabel(body_);
    unit->setText("Gb/s");
    QFont unitFont = unit->font();
    unitFont.setPointSize(20);
    unitFont.setBold(true);
    unit->setFont(unitFont);
    unit->setContentsMargins(0, 10, 4, 0);
    rates->addWidget(unit);
    column->addLayout(rates);

    connect(edit_, &QPushButton::clicked, this, [this] { openEditor(); });
    // Must come last: arming runs render() at once, and render() writes to the labels created
    // above.
    watch_.arm();
}

// Deletes an editor that is still there while this view's members exist, instead of leaving it to
// the base class, which deletes child widgets after they are gone. The QPointer is null if the
// editor was deleted earlier, so it is not deleted twice.
NetworkView::~NetworkView()
{
    if (editor_) {
        delete editor_.data();
    }
}

// Looked up anew on each call and not cached, so it follows a replaced card list or port record.
// Null when no listed card has the serial number.
NetworkSettingsPtr NetworkView::record() const { return portOf(findCard(*context_.cardManager, cardSerial_), port_); }

// The enabled flag is tested before the link state: a switched-off port reads DISABLED even if it
// is online, and so does a missing one. statusColor() makes the same choices and must be kept in
// step, or dot and text disagree.
QString NetworkView::statusText() const
{
    const NetworkSettingsPtr port = record();
    if (!port || !port->enabled()) {
        return "DISABLED";
    }
    return port->online() ? "Link UP" : "Link DOWN";
}

QColor NetworkView::statusColor() const
{
    const NetworkSettingsPtr port = record();
    if (!port || !port->enabled()) {
        return colors::gray();
    }
    return port->online() ? colors::green() : colors::red();
}

// Allows one editor at a time. editor_ becomes null only when the old editor is really deleted, so
// a call between its closing and its deferred deletion does nothing.
void NetworkView::openEditor()
{
    if (editor_ || !record()) {
        return;
    }
    editor_ = new EditNetworkSettingsView(context_, cardSerial_, port_, this);
    // finished is emitted from inside the editor's own accept() or reject(), so deleting it right
    // there would destroy an object whose code is still running. deleteLater() waits for the event
    // loop.
    connect(editor_, &QDialog::finished, editor_, [editor = editor_.data()] { editor->deleteLater(); });
    editor_->present();
}

// Runs under the watch, so the reads made through record(), statusText() and statusColor() count
// as well. Without a port only the title is set, from the port's side; the other labels keep what
// they last showed.
void NetworkView::render()
{
    const NetworkSettingsPtr port = record();
    if (!port) {
        title_->setText(port_ == CardPort::primary ? "Primary Network" : "Secondary Network");
        return;
    }
    title_->setText(QString::fromStdString(port->name()));
    status_->setText(statusText());
    setDotColor(dot_, statusColor());
    address_->setText(QString::fromStdString(port->ipAddress()));
    netmask_->setText(QString::fromStdString(port->netmask()));
    char text[64];
    // Three fixed decimals keep the width steady while the rate changes: 1.25 is shown as 1.250.
    std::snprintf(text, sizeof text, "%.3f", port->rxSpeed());
    rx_->setText(text);
    std::snprintf(text, sizeof text, "%.3f", port->txSpeed());
    tx_->setText(text);
    const bool enabled = port->enabled();
    body_->setEnabled(enabled);
}

}  // namespace utility::pages
