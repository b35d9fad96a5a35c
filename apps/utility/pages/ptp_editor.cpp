/*
 * Edits a card's PTP settings while still following the card. Each number field holds its range,
 * its last accepted value and whether the user changed it. followCard() runs under the watch and
 * refreshes only untouched fields, while commitText() turns typed text into a value or restores
 * the old one. Apply commits all fields, asks first if the card has active streams, writes the
 * values to the card's configuration and closes after a short delay.
 */
#include "apps/utility/pages/ptp_editor.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGroupBox>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

#include <chrono>

namespace utility::pages {

EditPTPSettingsView::EditPTPSettingsView(PageContext context, std::string cardSerial, QWidget* parent)
    : CardEditor(std::move(context), std::move(cardSerial), parent), watch_(this, [this] { followCard(); })
{
    setWindowTitle("PTP Settings");
    setFixedWidth(320);
    const BrimlowCardPtr shown = card();
    const CardPTPConfigurationPtr ptp = shown ? shown->ptpConfiguration() : nullptr;
    // Each entry is the edit (created in the loop below), minimum, maximum and starting value. The
    // ranges are those of the 8-bit types applyPressed() casts to, so the casts cannot change a
    // value; widening a range here would break that.
    fields_[announceReceiptTimeout] = {nullptr, 0, 255, ptp ? ptp->announceReceiptTimeout() : 0};
    fields_[domainNumber] = {nullptr, 0, 255, ptp ? ptp->domainNumber() : 0};
    fields_[logAnnounceInterval] = {nullptr, -128, 127, ptp ? ptp->logAnnounceInterval() : 0};
    fields_[logDelayReqInterval] = {nullptr, -128, 127, ptp ? ptp->logDelayReqInterval() : 0};

    auto* outer = new QVBoxLayout(this);
    auto* group = new QGroupBox("PTP Settings", this);
    auto* rows = new QVBoxLayout(group);
    rows->setSpacing(0);
    rows->setContentsMargins(6, 4, 6, 4);
    // Must be in the order of the Field values, as must the array in followCard(), since one index
    // is used for labels, fields and card values.
    const char* labels[fieldCount] = {"Announce Receipt Timeout", "Domain Number", "Log Announce Interval",
                                      "Log Delay Request Interval"};
    for (int i = 0; i < fieldCount; ++i) {
        auto* row = new QHBoxLayout();
        row->addWidget(new QLabel(labels[i], group));
        row->addStretch(1);
        auto* edit = new QLineEdit(QString::number(fields_[i].value), group);
        edit->setFixedWidth(48);
        edit->setAlignment(Qt::AlignRight);
        row->addWidget(edit);
        fields_[i].edit = edit;
        rows->addLayout(row);
        rows->addSpacing(8);
        rows->addWidget(makeDivider(group));
        rows->addSpacing(8);
        // Fires on Return and when the field loses the focus, not on each keystroke, so half-typed
        // text is not judged.
        connect(edit, &QLineEdit::editingFinished, this, [this, i] { commitText(static_cast<Field>(i)); });
    }
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel("Unicast Delay Request", group));
    row->addStretch(1);
    unicast_ = new QCheckBox(group);
    unicast_->setChecked(ptp && ptp->unicastDelayRequest());
    row->addWidget(unicast_);
    row->addSpacing(3);
    rows->addLayout(row);
    makeTitleBold(group);
    outer->addWidget(group);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    apply_ = new QPushButton("Apply", this);
    cancel_->setAutoDefault(false);
    apply_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(apply_);
    outer->addLayout(buttons);

    // Connected after the starting state is set, so that setting it does not count as a user edit.
    connect(unicast_, &QCheckBox::toggled, this, [this] { unicastEdited_ = true; });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(apply_, &QPushButton::clicked, this, [this] { applyPressed(); });
    // Runs followCard() at once, so the fields and the check box must exist by now.
    watch_.arm();
}

EditPTPSettingsView::~EditPTPSettingsView()
{
    // The fields are deleted with the dialog's children, after this part of
    // the editor is gone; a field that has the focus then reports its editing
    // finished, which must not reach commitText().
    for (const NumberField& field : fields_) {
        field.edit->disconnect(this);
    }
}

// Works field by field: if the user has changed the announce interval and the card's domain number
// goes from 0 to 4, the domain field shows 4 and the interval keeps the user's entry. Typed text
// counts as an edit only once it is committed. With the card gone, the fields stay as they are.
void EditPTPSettingsView::followCard()
{
    const BrimlowCardPtr shown = card();
    if (!shown) {
        return;
    }
    const CardPTPConfigurationPtr ptp = shown->ptpConfiguration();
    const int values[fieldCount] = {ptp->announceReceiptTimeout(), ptp->domainNumber(), ptp->logAnnounceInterval(),
                                    ptp->logDelayReqInterval()};
    const bool unicast = ptp->unicastDelayRequest();
    for (int i = 0; i < fieldCount; ++i) {
        NumberField& field = fields_[i];
        if (!field.edited && field.value != values[i]) {
            field.value = values[i];
            field.edit->setText(QString::number(values[i]));
        }
    }
    if (!unicastEdited_ && unicast_->isChecked() != unicast) {
        // Without the blocker, this change would emit toggled, mark the box as edited and stop it
        // from following the card.
        const QSignalBlocker quiet(unicast_);
        unicast_->setChecked(unicast);
    }
}

// Text that is no number or lies outside the range is replaced by the last accepted value: 300 as
// a domain number, where the maximum is 255, brings back the old one.
void EditPTPSettingsView::commitText(Field which)
{
    NumberField& field = fields_[which];
    // Plain integers in the user's locale, without digit grouping.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    bool ok = false;
    const qlonglong parsed = locale.toLongLong(field.edit->text().trimmed(), &ok);
    if (ok && parsed >= field.minimum && parsed <= field.maximum) {
        // Committing an unchanged value does not mark the field, so merely tabbing through keeps
        // it following the card. Once set, the mark stays, even if the old number is typed again.
        field.edited = field.edited || parsed != field.value;
        field.value = static_cast<int>(parsed);
    }
    field.edit->setText(locale.toString(field.value));
}

void EditPTPSettingsView::applyPressed()
{
    // A press on Apply need not take the focus from a field, so its text may not have been
    // committed yet.
    for (int i = 0; i < fieldCount; ++i) {
        commitText(static_cast<Field>(i));
    }
    const BrimlowCardPtr shown = card();
    // closing_ makes further presses do nothing during the half second before the editor closes,
    // so the settings are applied once.
    if (!shown || closing_) {
        return;
    }
    const std::uint8_t id = shown->id();
    CardManager& manager = *context_.cardManager;
    // Answering no returns to the open editor with the edits kept.
    if (manager.hasActiveStreams(id) && !confirmBusyApply(*context_.alerts, "PTP settings")) {
        return;
    }
    const CardPTPConfigurationPtr ptp = shown->ptpConfiguration();
    // All five values are written, edited or not; an untouched one holds what was last taken from
    // the card. They must be stored before the apply call, which is given only the card's id.
    ptp->setAnnounceReceiptTimeout(static_cast<std::uint8_t>(fields_[announceReceiptTimeout].value));
    ptp->setDomainNumber(static_cast<std::uint8_t>(fields_[domainNumber].value));
    ptp->setLogAnnounceInterval(static_cast<std::int8_t>(fields_[logAnnounceInterval].value));
    ptp->setLogDelayReqInterval(static_cast<std::int8_t>(fields_[logDelayReqInterval].value));
    ptp->setUnicastDelayRequest(unicast_->isChecked());
    manager.applyNetworkAndPTPSettings(id);
    // The editor stays up for half a second after the apply, then closes.
    closing_ = true;
    // The editor may be deleted before the delay ends; the guarded pointer is then null and the
    // callback does nothing.
    QPointer<EditPTPSettingsView> self(this);
    context_.mainThread->after(std::chrono::milliseconds(500), [self] {
        if (self) {
            self->accept();
        }
    });
}

}  // namespace utility::pages
