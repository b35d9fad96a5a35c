/*
 * Shows one device of the builder's list and turns the card's buttons into requests to the daemon.
 * The forms and row buttons call the add and remove methods, which ask the daemon client first and
 * change the shared device list only when it reports success. The list in turn feeds draw(), the
 * tracked refresh's callback, which compares the device's endpoints with the copies last shown and
 * rebuilds only the lists that differ. Completions hold the device list and the device's ID
 * instead of the card, so a confirmed change reaches the list even when the card is gone.
 */
#include "apps/nmos-utility/app/device_card.h"

#include "apps/nmos-utility/app/symbols.h"
#include "apps/nmos-utility/app/text_styles.h"
#include "apps/nmos-utility/model/form_rules.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellory::ui {

using Format = PelloryNMOSDaemonClientModel::MediaFormat;

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Turns an optional field that was left blank into "no value" for the daemon call, so that blank
// and absent are not told apart there.
std::optional<std::string> noneWhenEmpty(std::string text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
}

// Empties a list before it is filled again. It handles widgets that sit directly in the layout,
// which is all that drawList() adds; the layouts inside a row go with the row's widget.
void clearLayout(QVBoxLayout* layout)
{
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) {
            // Hidden at once because deleteLater() waits for the event loop, and the old rows
            // would otherwise show among the new ones. Deleting directly would be wrong here: the
            // redraw can stem from a click on a button inside one of these rows, whose handler may
            // still be running.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands the item over to the caller, and deleting it does not delete its widget.
        delete item;
    }
}

QToolButton* borderlessButton(const char* symbol, const QString& name)
{
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(systemSymbol(symbol, kRed));
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

DeviceCardView::DeviceCardView(std::shared_ptr<BuilderDeviceList> devices, std::string deviceID,
                               std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient,
                               std::function<void()> onRemoveDevice, QWidget* parent)
    : QGroupBox(parent),
      devices_(std::move(devices)),
      deviceID_(std::move(deviceID)),
      daemonClient_(std::move(daemonClient)),
      onRemoveDevice_(std::move(onRemoveDevice))
{
    setObjectName(q("card:" + deviceID_));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(10);
    stack->setContentsMargins(6 + 4, 6 + 4, 6 + 4, 6 + 4);

    auto* header = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    label_ = styledLabel({}, TextStyle::headline);
    label_->setObjectName("deviceLabel");
    description_ = styledLabel({}, TextStyle::caption, Emphasis::secondary);
    description_->setObjectName("deviceDescription");
    id_ = styledLabel({}, TextStyle::caption2, Emphasis::tertiary);
    id_->setObjectName("deviceID");
    // Lets the user select the ID with the mouse in order to copy it.
    id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(label_);
    texts->addWidget(description_);
    texts->addWidget(id_);
    header->addLayout(texts);
    header->addStretch(1);
    auto* trash = borderlessButton("trash", "removeDeviceButton");
    trash->setToolTip(tr("Remove device"));
    header->addWidget(trash, 0, Qt::AlignVCenter);
    stack->addLayout(header);
    // The card does not remove itself: it only reports the click, and whoever created it deals
    // with the device and the card.
    connect(trash, &QToolButton::clicked, this, [this] {
        if (onRemoveDevice_) {
            onRemoveDevice_();
        }
    });

    // Adds a heading with a named holder widget below it and returns the holder's layout, which
    // drawList() later empties and fills. The heading stays outside that layout and so survives
    // each redraw.
    const auto section = [&](const QString& title, const char* name) {
        auto* heading = styledLabel(title, TextStyle::subheadline, Emphasis::secondary);
        applyTextStyle(heading, TextStyle::subheadline, true);
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        auto* list = new QVBoxLayout;
        list->setSpacing(4);
        auto* holder = new QWidget;
        holder->setObjectName(name);
        holder->setLayout(list);
        list->setContentsMargins(0, 0, 0, 0);
        box->addWidget(heading);
        box->addWidget(holder);
        stack->addLayout(box);
        return list;
    };
    senders_ = section(QStringLiteral("Senders"), "senders");
    auto* senderEntry = new QVBoxLayout;
    senderEntry->setSpacing(6);
    stack->addLayout(senderEntry);
    senderForm_ = makeForm(senderEntry, true);
    stack->addWidget(divider());
    receivers_ = section(QStringLiteral("Receivers"), "receivers");
    auto* receiverEntry = new QVBoxLayout;
    receiverEntry->setSpacing(6);
    stack->addLayout(receiverEntry);
    receiverForm_ = makeForm(receiverEntry, false);

    // Comes after both sections and forms exist, since draw() writes to the labels and list
    // layouts. Being declared last, refresh_ is destroyed before the other members that draw()
    // uses.
    refresh_ = std::make_unique<apps::common::qt::TrackedRefresh>(this, [this] { draw(); });
    refresh_->refresh();
}

DeviceCardView::~DeviceCardView() = default;

// Builds the two rows of an entry form, for senders with a channel count in addition. The returned
// struct holds plain pointers; the widgets belong to the card through the layouts they are added
// to.
DeviceCardView::EndpointForm DeviceCardView::makeForm(QVBoxLayout* into, bool sender)
{
    const QString kind = sender ? QStringLiteral("sender") : QStringLiteral("receiver");
    EndpointForm form;
    auto* row1 = new QHBoxLayout;
    form.label = new QLineEdit;
    form.label->setObjectName(kind + "Label");
    form.label->setPlaceholderText(sender ? tr("Sender label") : tr("Receiver label"));
    form.format = new QComboBox;
    form.format->setObjectName(kind + "Format");
    form.format->setFixedWidth(150);
    // The format travels as an int in the item's data, and addSender() and addReceiver() cast it
    // back. The displayed text can therefore change without affecting what is sent.
    for (const auto format : PelloryNMOSDaemonClientModel::allMediaFormats) {
        form.format->addItem(q(displayLabel(format)), static_cast<int>(format));
    }
    row1->addWidget(form.label, 1);
    row1->addWidget(form.format);
    if (sender) {
        form.channels = new QSpinBox;
        form.channels->setObjectName("senderAudioChannels");
        form.channels->setRange(1, 64);
        form.channels->setSingleStep(1);
        form.channels->setValue(2);
        form.channels->setPrefix(tr("Ch: "));
        form.channels->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        form.channels->hide();
        row1->addWidget(form.channels);
    }
    form.add = new QPushButton(tr("Add"));
    form.add->setObjectName(kind + "AddButton");
    // Keeps Enter in a text field from pressing Add should the card sit inside a dialog.
    form.add->setAutoDefault(false);
    row1->addWidget(form.add);
    into->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    form.description = new QLineEdit;
    form.description->setObjectName(kind + "Description");
    form.description->setPlaceholderText(sender ? tr("Sender description (optional)")
                                                : tr("Receiver description (optional)"));
    form.group = new QLineEdit;
    form.group->setObjectName(kind + "Group");
    form.group->setPlaceholderText(tr("Group label (optional)"));
    form.group->setFixedWidth(160);
    row2->addWidget(form.description, 1);
    row2->addWidget(form.group);
    into->addLayout(row2);

    // The handlers capture the struct by value, so they must be connected after its pointers are
    // set; a field assigned later would stay null in their copies. Connecting after the combo box
    // is filled also keeps addItem() from triggering them, hence the explicit updateForm() call
    // below for the initial state.
    connect(form.label, &QLineEdit::textChanged, this, [this, form] { updateForm(form); });
    connect(form.format, &QComboBox::currentIndexChanged, this, [this, form] { updateForm(form); });
    connect(form.add, &QPushButton::clicked, this, [this, sender] { sender ? addSender() : addReceiver(); });
    updateForm(form);
    return form;
}

// Add needs a label that is more than blanks: "  " trims to an empty string and leaves the button
// disabled. The channel count shows only while the audio format is chosen; a receiver form has no
// such field, so its pointer is null.
void DeviceCardView::updateForm(const EndpointForm& form)
{
    form.add->setEnabled(!trimmed(form.label->text().toStdString()).empty());
    if (form.channels) {
        form.channels->setVisible(form.format->currentData().toInt() == static_cast<int>(Format::audio));
    }
}

void DeviceCardView::draw()
{
    // Looked up by ID on each pass and not kept, so the card holds no pointer to a device that may
    // leave the list.
    const BuilderDevice* device = devices_->find(deviceID_);
    if (!device) {
        return;  // leaving the list; the builder removes the card
    }
    label_->setText(q(device->label));
    description_->setText(q(device->descriptionText));
    description_->setVisible(!device->descriptionText.empty());
    id_->setText(q(device->id));
    // Rebuilding only on a difference keeps the existing rows when, say, just the device's label
    // changed. drawn_ forces the first pass: a new device without senders equals the empty
    // shownSenders_, and without the flag its "None" line would not appear.
    if (!drawn_ || device->senders != shownSenders_) {
        shownSenders_ = device->senders;
        drawList(senders_, shownSenders_, true);
    }
    if (!drawn_ || device->receivers != shownReceivers_) {
        shownReceivers_ = device->receivers;
        drawList(receivers_, shownReceivers_, false);
    }
    drawn_ = true;
}

void DeviceCardView::drawList(QVBoxLayout* list, const std::vector<BuilderEndpoint>& endpoints, bool senders)
{
    clearLayout(list);
    if (endpoints.empty()) {
        auto* none = styledLabel(tr("None"), TextStyle::caption, Emphasis::tertiary);
        none->setObjectName("none");
        list->addWidget(none);
        return;
    }
    for (const auto& endpoint : endpoints) {
        // The flag is captured by value, so each row's button asks for removal from the list it
        // was drawn in.
        list->addWidget(endpointRow(endpoint, [this, senders](const std::string& id) {
            senders ? removeSender(id) : removeReceiver(id);
        }));
    }
}

QWidget* DeviceCardView::endpointRow(const BuilderEndpoint& endpoint, std::function<void(const std::string&)> onRemove)
{
    auto* row = new QWidget;
    row->setObjectName(q("endpoint:" + endpoint.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* first = new QHBoxLayout;
    auto* label = styledLabel(q(endpoint.label), TextStyle::body);
    label->setObjectName("endpointLabel");
    auto* format = styledLabel(q(displayLabel(endpoint.format)), TextStyle::caption, Emphasis::secondary);
    format->setObjectName("endpointFormat");
    first->addWidget(label);
    first->addWidget(format);
    if (!endpoint.groupLabel.empty()) {
        auto* group = styledLabel(tr("\u00B7 group: ") + q(endpoint.groupLabel), TextStyle::caption, Emphasis::secondary);
        group->setObjectName("endpointGroup");
        first->addWidget(group);
    }
    first->addStretch(1);
    texts->addLayout(first);
    if (!endpoint.descriptionText.empty()) {
        auto* description = styledLabel(q(endpoint.descriptionText), TextStyle::caption2, Emphasis::tertiary);
        description->setObjectName("endpointDescription");
        texts->addWidget(description);
    }
    line->addLayout(texts, 1);
    auto* remove = borderlessButton("minus.circle", "removeEndpointButton");
    line->addWidget(remove, 0, Qt::AlignTop);
    // The handler keeps its own copy of the ID, because the endpoint it was drawn from belongs to
    // a vector that a later draw() replaces.
    connect(remove, &QToolButton::clicked, this, [onRemove, id = endpoint.id] { onRemove(id); });
    return row;
}

// Sends the form's sender to the daemon and adds it to the list once an ID comes back. The values
// are taken now, so the entry that appears matches what was sent even if the form is edited in the
// meantime.
void DeviceCardView::addSender()
{
    const std::string label = trimmed(senderForm_.label->text().toStdString());
    // Checked here as well as in updateForm(), because this method is public and can be called
    // without the button.
    if (label.empty()) {
        return;
    }
    // The ID stays empty until the daemon has assigned one.
    BuilderEndpoint entry{{}, label, trimmed(senderForm_.description->text().toStdString()),
                          trimmed(senderForm_.group->text().toStdString()),
                          static_cast<Format>(senderForm_.format->currentData().toInt())};
    // The spin box keeps its value while hidden, so a count goes along with the other formats too.
    const int channels = senderForm_.channels->value();
    QPointer<DeviceCardView> self(this);
    daemonClient_->addSender(deviceID_, label, noneWhenEmpty(entry.descriptionText), noneWhenEmpty(entry.groupLabel),
                             entry.format, channels,
                             [self, devices = devices_, deviceID = deviceID_, entry](std::optional<std::string> id) mutable {
                                 // Without an ID nothing was added; the form keeps its text so
                                 // that the user can try again.
                                 if (!id) {
                                     return;
                                 }
                                 entry.id = *id;
                                 // By the device's ID: nothing when it left the list.
                                 devices->addSender(deviceID, std::move(entry));
                                 if (self) {
                                     // Clearing the label also disables Add, through textChanged
                                     // and updateForm(). The format and channel count stay, ready
                                     // for a similar sender.
                                     self->senderForm_.label->clear();
                                     self->senderForm_.description->clear();
                                     self->senderForm_.group->clear();
                                 }
                             });
}

// Works as addSender() does, with the receiver form and without a channel count.
void DeviceCardView::addReceiver()
{
    const std::string label = trimmed(receiverForm_.label->text().toStdString());
    if (label.empty()) {
        return;
    }
    BuilderEndpoint entry{{}, label, trimmed(receiverForm_.description->text().toStdString()),
                          trimmed(receiverForm_.group->text().toStdString()),
                          static_cast<Format>(receiverForm_.format->currentData().toInt())};
    QPointer<DeviceCardView> self(this);
    daemonClient_->addReceiver(deviceID_, label, noneWhenEmpty(entry.descriptionText), noneWhenEmpty(entry.groupLabel),
                               entry.format,
                               [self, devices = devices_, deviceID = deviceID_, entry](std::optional<std::string> id) mutable {
                                   // A failed request changes neither the list nor the form.
                                   if (!id) {
                                       return;
                                   }
                                   entry.id = *id;
                                   devices->addReceiver(deviceID, std::move(entry));
                                   // Only clearing the form needs the card; the entry above is
                                   // stored with or without it.
                                   if (self) {
                                       self->receiverForm_.label->clear();
                                       self->receiverForm_.description->clear();
                                       self->receiverForm_.group->clear();
                                   }
                               });
}

// The row disappears only after the daemon confirms: the completion changes the device list, and
// draw() then finds a difference. When removal fails, the list and the row stay as they are. The
// ID is captured by value because the reference belongs to the caller and may be gone when the
// reply comes.
void DeviceCardView::removeSender(const std::string& id)
{
    daemonClient_->removeSender(id, deviceID_, [devices = devices_, deviceID = deviceID_, id](bool removed) {
        if (removed) {
            devices->removeSender(deviceID, id);
        }
    });
}

void DeviceCardView::removeReceiver(const std::string& id)
{
    // Needs no QPointer to the card, since the completion uses only its own copies of the list
    // pointer and the two IDs.
    daemonClient_->removeReceiver(id, deviceID_, [devices = devices_, deviceID = deviceID_, id](bool removed) {
        if (removed) {
            devices->removeReceiver(deviceID, id);
        }
    });
}

}  // namespace pellory::ui
