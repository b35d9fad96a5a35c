/*
 * Builds the builder window and keeps its cards in step with an in-memory device list. Creating
 * and removing both go through the daemon client, and the list changes only in the completion
 * after the daemon reports success. The connection state drives the warning and the Add button,
 * while the device list drives the cards, each through its own refresh. Completions can outlive
 * the window, so they hold it by a guarded pointer.
 */
#include "apps/nmos-utility/app/builder_view.h"

#include "apps/nmos-utility/app/device_card.h"
#include "apps/nmos-utility/app/symbols.h"
#include "apps/nmos-utility/app/text_styles.h"
#include "apps/nmos-utility/model/form_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pellory::ui {

namespace {
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}
}  // namespace

NMOSBuilderView::NMOSBuilderView(std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient, QWidget* parent)
    : QWidget(parent), daemonClient_(std::move(daemonClient))
{
    setObjectName("builderView");
    setMinimumSize(480, 520);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->setContentsMargins(16, 16, 16, 16);

    auto* title = styledLabel(tr("NMOS Builder"), TextStyle::headline);
    auto* explanation = styledLabel(tr("Create devices and add senders/receivers on the running node. This is a "
                                       "temporary tool; nothing here is persisted by the app."),
                                    TextStyle::caption, Emphasis::secondary);
    explanation->setWordWrap(true);
    stack->addWidget(title);
    stack->addWidget(explanation);

    warning_ = new QWidget;
    warning_->setObjectName("notReadyWarning");
    auto* warningRow = new QHBoxLayout(warning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    auto* warningIcon = new QLabel;
    warningIcon->setPixmap(systemSymbol("exclamationmark.triangle.fill", kOrange).pixmap(QSize(14, 14)));
    auto* warningText = styledLabel(tr("Not connected to a configured daemon. Install and configure the node first."),
                                    TextStyle::caption);
    warningText->setObjectName("notReadyText");
    warningText->setWordWrap(true);
    applyColor(warningText, readableTint(kOrange));
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    warningRow->addWidget(warningText, 1);
    stack->addWidget(warning_);

    auto* entry = new QVBoxLayout;
    entry->setSpacing(6);
    auto* row = new QHBoxLayout;
    label_ = new QLineEdit(tr("Device 1"));
    label_->setObjectName("deviceLabelField");
    label_->setPlaceholderText(tr("Device label"));
    add_ = new QPushButton(tr("Add Device"));
    add_->setObjectName("addDeviceButton");
    add_->setAutoDefault(false);
    row->addWidget(label_, 1);
    row->addWidget(add_);
    description_ = new QLineEdit;
    description_->setObjectName("deviceDescriptionField");
    description_->setPlaceholderText(tr("Device description (optional)"));
    entry->addLayout(row);
    entry->addWidget(description_);
    stack->addLayout(entry);
    stack->addWidget(divider());

    empty_ = new QWidget;
    empty_->setObjectName("noDevices");
    auto* emptyStack = new QVBoxLayout(empty_);
    emptyStack->setContentsMargins(0, 0, 0, 0);
    emptyStack->addStretch(1);
    auto* none = styledLabel(tr("No devices yet."), TextStyle::body, Emphasis::tertiary);
    none->setAlignment(Qt::AlignCenter);
    emptyStack->addWidget(none);
    emptyStack->addStretch(1);
    // This placeholder and the scroll area have the same stretch, and drawCards() shows exactly
    // one of them, so the window's layout does not shift when the first device arrives.
    stack->addWidget(empty_, 1);

    scroll_ = new QScrollArea;
    scroll_->setObjectName("deviceScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* holder = new QWidget;
    cards_ = new QVBoxLayout(holder);
    cards_->setSpacing(12);
    cards_->setContentsMargins(0, 2, 0, 2);
    // The trailing stretch keeps the cards packed at the top. Cards are inserted by index from 0,
    // so it stays the last item.
    cards_->addStretch(1);
    scroll_->setWidget(holder);
    stack->addWidget(scroll_, 1);

    error_ = styledLabel({}, TextStyle::caption);
    error_->setObjectName("lastError");
    error_->setWordWrap(true);
    applyColor(error_, readableTint(kRed));
    error_->hide();
    stack->addWidget(error_);

    connect(label_, &QLineEdit::textChanged, this, [this] { updateAddButton(); });
    connect(add_, &QPushButton::clicked, this, [this] { createDevice(); });

    // Runs after all widgets exist, since both functions use them. draw() reads the client's state
    // and drawCards() the device list, so they are kept apart and a connection change need not
    // relayout the cards.
    refresh_ = std::make_unique<apps::common::qt::TrackedRefresh>(this, [this] { draw(); });
    refresh_->refresh();
    cardsRefresh_ = std::make_unique<apps::common::qt::TrackedRefresh>(this, [this] { drawCards(); });
    cardsRefresh_->refresh();
}

NMOSBuilderView::~NMOSBuilderView() = default;

// A connection alone is not enough; the client must also have an ID. The warning and the Add
// button both rely on this one test, so they cannot disagree.
bool NMOSBuilderView::isReady() const
{
    return daemonClient_->isConnected() && daemonClient_->clientID().has_value();
}

// Returns null when the device has no card. The pointer is borrowed: a card is scheduled for
// deletion as soon as drawCards() finds its device gone, so do not keep it across changes to the
// list.
DeviceCardView* NMOSBuilderView::card(const std::string& deviceID) const
{
    const auto it = cardByID_.find(deviceID);
    return it == cardByID_.end() ? nullptr : it->second;
}

void NMOSBuilderView::draw()
{
    warning_->setVisible(!isReady());
    updateAddButton();
}

// Called both on typing and from draw(), because either the label or the connection can change the
// result. A label of blanks only is trimmed to nothing and leaves the button disabled.
void NMOSBuilderView::updateAddButton()
{
    add_->setEnabled(isReady() && !trimmed(label_->text().toStdString()).empty());
}

// Works in two passes: first it drops cards whose device has left the list, then it walks the
// list, creating missing cards and putting each one at its list position.
void NMOSBuilderView::drawCards()
{
    const auto& devices = devices_->devices();
    // Cards are kept by device ID, so that each keeps its form state.
    for (auto it = cardByID_.begin(); it != cardByID_.end();) {
        if (!devices_->find(it->first)) {
            cards_->removeWidget(it->second);
            // Taking a widget out of a layout does not hide it, so it would stay painted until
            // deleted. Deletion is deferred because the removal can begin in the card's own
            // callback.
            it->second->hide();
            it->second->deleteLater();
            it = cardByID_.erase(it);
        } else {
            ++it;
        }
    }
    int position = 0;
    for (const auto& device : devices) {
        // Indexing inserts a null pointer for an unknown ID, which marks the device as new. Being
        // a reference, card writes the new pointer straight into the map.
        DeviceCardView*& card = cardByID_[device.id];
        if (!card) {
            // The callback keeps its own copy of the ID, as device refers to a list element that
            // removal destroys.
            const std::string id = device.id;
            card = new DeviceCardView(devices_, id, daemonClient_, [this, id] { removeDevice(id); });
        } else {
            cards_->removeWidget(card);
        }
        // With A, B and C shown and B removed, A is taken out and put back at 0, then C at 1, with
        // the stretch still behind them. The layout makes the holder the parent of a new card.
        cards_->insertWidget(position++, card);
    }
    empty_->setVisible(devices.empty());
    scroll_->setVisible(!devices.empty());
}

// Passing nullopt clears the text and hides the label, so a past error takes no space.
void NMOSBuilderView::setLastError(std::optional<std::string> text)
{
    lastError_ = std::move(text);
    error_->setText(lastError_ ? q(*lastError_) : QString());
    error_->setVisible(lastError_.has_value());
}

void NMOSBuilderView::createDevice()
{
    const std::string label = trimmed(label_->text().toStdString());
    const std::string description = trimmed(description_->text().toStdString());
    // Checked here too, since this method is public and can be called without the button.
    if (label.empty()) {
        return;
    }
    QPointer<NMOSBuilderView> self(this);
    daemonClient_->createDevice(
        label, description.empty() ? std::nullopt : std::optional<std::string>(description),
        [self, label, description](std::optional<std::string> id) {
            if (!self) {
                return;
            }
            if (!id) {
                self->setLastError("Failed to create device \xE2\x80\x9C" + label + "\xE2\x80\x9D.");
                return;
            }
            self->setLastError(std::nullopt);
            self->devices_->append(BuilderDevice{*id, label, description, {}, {}});
            // Suggests the next label after the append: with one device in the list the field
            // reads "Device 2". Setting the text also triggers updateAddButton() through
            // textChanged.
            self->label_->setText(QStringLiteral("Device %1").arg(self->devices_->devices().size() + 1));
            self->description_->clear();
        });
}

void NMOSBuilderView::removeDevice(const std::string& deviceID)
{
    QPointer<NMOSBuilderView> self(this);
    // The completion shares ownership of the list, so a confirmed removal is recorded even if the
    // window is gone. Only the error message needs the window itself.
    daemonClient_->removeDevice(deviceID, [self, devices = devices_, deviceID](bool removed) {
        if (removed) {
            devices->removeDevice(deviceID);
        } else if (self) {
            self->setLastError(std::string("Failed to remove device."));
        }
    });
}

}  // namespace pellory::ui
