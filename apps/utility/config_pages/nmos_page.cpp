/*
 * Runs the NMOS settings form on `draft_`, a private copy of the configuration's settings. A
 * control's handler writes its value into the draft and calls `drafts_.edited()`; `refresh` goes
 * the other way, filling the controls from the draft without setting off those handlers. `refresh`
 * first asks `drafts_.begin()` whether a new copy of the configuration may replace the draft.
 * `apply` writes the draft's fields into the configuration's settings object and ends the edit.
 * The interface list is queried apart from this, when the page is shown or reloaded.
 */
#include "apps/utility/config_pages/nmos_page.h"

#include "apps/utility/config_pages/ip_address_line_edit.h"
#include "apps/utility/config_pages/page_widgets.h"
#include "apps/utility/pages/page_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace utility::pages {

using brimlow::NetworkInterface;
using brimlow::NMOSSettings;

// The draft is made first because the callbacks and handlers below read it. Signals are connected
// before `refresh` fills the controls, so `refresh` must write quietly, or the first fill would
// count as an edit.
NmosPage::NmosPage(std::shared_ptr<brimlow::Configuration> configuration, InterfaceQuery query, QWidget* parent)
    : QWidget(parent),
      configuration_(std::move(configuration)),
      query_(std::move(query))
{
    setObjectName("NMOSView");
    // Calling an empty std::function throws, so a default goes in before `refreshInterfaces` can
    // run the query.
    if (!query_) {
        query_ = [] { return NetworkInterface::availableInterfaces(true, true); };
    }
    draft_ = copyOf(*configuration_->nmosSettings());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* column = new QWidget(scroll);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(16, 6, 16, 12);
    columnLayout->setSpacing(14);

    QStyle* style = QApplication::style();
    auto* service = new QGroupBox("NMOS Service", column);
    service->setObjectName("serviceBox");
    QWidget* serviceInner = titledBoxContent(service, QFont::Bold);
    auto* rows = new QVBoxLayout(serviceInner);
    rows->setContentsMargins(6, 4, 6, 4);

    auto* interfaceRow = new QHBoxLayout;
    interfaceRow->setSpacing(6);
    interfaceRow->addWidget(new QLabel("NMOS Interface", serviceInner));
    interfaceRow->addStretch(1);
    picker_ = new QComboBox(serviceInner);
    picker_->setObjectName("interfacePicker");
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker_->setMinimumWidth(160);
    interfaceRow->addWidget(picker_);
    auto* reload = new QToolButton(serviceInner);
    reload->setObjectName("refreshInterfacesButton");
    reload->setAutoRaise(true);
    reload->setIcon(style->standardIcon(QStyle::SP_BrowserReload));
    reload->setToolTip("Refresh Interfaces");
    interfaceRow->addWidget(reload);
    rows->addLayout(interfaceRow);
    rows->addWidget(makeDivider(serviceInner));

    registry_ = new QCheckBox(serviceInner);
    registry_->setObjectName("registrySwitch");
    rows->addLayout(labelledRow("Use NMOS Registry", registry_));
    rows->addWidget(makeDivider(serviceInner));
    autoDiscovery_ = new QCheckBox(serviceInner);
    autoDiscovery_->setObjectName("autoDiscoverySwitch");
    rows->addLayout(labelledRow("Automatic Registry Discovery", autoDiscovery_));
    columnLayout->addWidget(service);

    registryBox_ = new QGroupBox("Registry", column);
    registryBox_->setObjectName("registryBox");
    QWidget* registryInner = titledBoxContent(registryBox_, QFont::Bold);
    auto* registryRows = new QVBoxLayout(registryInner);
    registryRows->setContentsMargins(6, 4, 6, 4);
    // Both callbacks ask `draft_` for the registry at each call, because `refresh` may put a new
    // copy in its place; a captured registry would belong to the old one. Without a manual
    // registry a typed address is dropped.
    address_ = new IpAddressLineEdit(
        [this] {
            auto registry = draft_->manualRegistry();
            return registry ? registry->ipAddress() : std::string();
        },
        [this](std::string value) {
            if (auto registry = draft_->manualRegistry()) {
                registry->setIpAddress(std::move(value));
                drafts_.edited();
            }
        },
        registryInner);
    address_->setObjectName("registryAddress");
    address_->setFrame(false);
    registryRows->addLayout(labelledRow("IP Address", address_));
    registryRows->addWidget(makeDivider(registryInner));
    port_ = new QLineEdit(registryInner);
    port_->setObjectName("registryPort");
    port_->setFrame(false);
    port_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    port_->setFixedWidth(70);
    registryRows->addLayout(labelledRow("Port Number", port_));
    columnLayout->addWidget(registryBox_);
    columnLayout->addStretch(1);
    scroll->setWidget(column);
    outer->addWidget(scroll, 1);

    cancelButton_ = addCancelBar(outer, this);

    // `activated` is sent for a choice of the user, not for `setCurrentIndex`, so filling the list
    // is no edit.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        draft_->setInterface(picker_->itemData(index).toString().toStdString());
        drafts_.edited();
    });
    connect(reload, &QToolButton::clicked, this, [this] { refreshInterfaces(); });
    connect(registry_, &QCheckBox::toggled, this, [this](bool on) {
        draft_->setEnableRegistry(on);
        drafts_.edited();
    });
    connect(autoDiscovery_, &QCheckBox::toggled, this, [this](bool on) {
        draft_->setAutoRegistryDiscovery(on);
        drafts_.edited();
    });
    // Return also sends this signal, and the field then keeps the focus; `setTextQuietly` would
    // skip it, hence the plain setText below. Where the comma groups digits, "8,010" does not
    // parse and the stored port is shown again.
    connect(port_, &QLineEdit::editingFinished, this, [this] {
        auto registry = draft_->manualRegistry();
        auto value = parseLocaleInteger(port_->text(), false);
        if (registry && value) {
            registry->setPortNumber(*value);
            drafts_.edited();
        }
        if (registry) {
            port_->setText(formatLocaleInteger(registry->portNumber(), false));
        }
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });

    watchModel();
    // The picker has no entries yet; `showEvent` runs the first interface query.
    refresh();
}

NmosPage::~NmosPage()
{
    // The entries are deleted with this widget's children, after this part
    // of the page is gone; one that has the focus then finishes its editing,
    // which must not reach the page's handlers or its bound value.
    port_->disconnect(this);
    address_->unbind();
}

std::shared_ptr<NMOSSettings> NmosPage::copyOf(const NMOSSettings& settings)
{
    // Going through JSON text gives a deep copy that shares no registry object with the source. A
    // setting must survive both `write` and `read` to reach the draft.
    return NMOSSettings::read(brimlow::Json::parse(settings.write().dump()), "nmos_settings");
}

QString NmosPage::interfaceLabel(const NetworkInterface& interface)
{
    return QString::fromStdString(interface.id + " - " + interface.name + " - " +
                                  interface.ipAddress.value_or("No IP"));
}

void NmosPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshInterfaces();
}

void NmosPage::refreshInterfaces()
{
    interfaces_ = query_();
    fillPicker();
}

void NmosPage::fillPicker()
{
    QSignalBlocker block(picker_);
    picker_->clear();
    picker_->addItem("Disabled", QString());
    // The separator takes index 1, so the interfaces start at index 2; rows are therefore found by
    // their data, not by position.
    picker_->insertSeparator(1);
    for (const auto& interface : interfaces_) {
        picker_->addItem(interfaceLabel(interface), QString::fromStdString(interface.id));
    }
    // A stored interface that is not listed stays stored; nothing is chosen.
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(draft_->interface())));
}

bool NmosPage::hasUnappliedChanges() const
{
    return !draft_->isEqual(*configuration_->nmosSettings());
}

void NmosPage::apply()
{
    // Leaving the port field commits what it holds before the copy is taken.
    if (port_->hasFocus()) {
        port_->clearFocus();
    }
    auto target = configuration_->nmosSettings();
    // A second copy, so that the configuration is not handed the draft's own registry object; if
    // they shared it, later typing would change the configuration without Apply.
    auto fresh = copyOf(*draft_);
    target->setInterface(fresh->interface());
    target->setEnableRegistry(fresh->enableRegistry());
    target->setAutoRegistryDiscovery(fresh->autoRegistryDiscovery());
    target->setManualRegistry(fresh->manualRegistry());
    drafts_.endEdit();
    drafts_.schedule();
}

void NmosPage::cancel()
{
    // The edit has to end first: `refresh` takes a new copy of the configuration only when
    // `drafts_.begin()` allows it.
    drafts_.endEdit();
    refresh();
}

void NmosPage::watchModel()
{
    watch_ = apps::common::withObservationTracking(
        [this] { (void)configuration_->nmosSettings()->write(); },
        [this] { drafts_.modelChanged(); });
}

void NmosPage::refresh()
{
    if (drafts_.begin()) {
        draft_ = copyOf(*configuration_->nmosSettings());
    }
    watchModel();

    // An id that is not listed gives -1, which clears the shown choice while the draft keeps the
    // id.
    const int wanted = picker_->findData(QString::fromStdString(draft_->interface()));
    if (picker_->currentIndex() != wanted) {
        QSignalBlocker block(picker_);
        picker_->setCurrentIndex(wanted);
    }
    setCheckedQuietly(registry_, draft_->enableRegistry());
    setCheckedQuietly(autoDiscovery_, draft_->autoRegistryDiscovery());
    autoDiscovery_->setEnabled(draft_->enableRegistry());
    // The manual address and port matter only with the registry on and discovery off; in the other
    // three combinations the box is hidden, but its values stay in the draft.
    registryBox_->setVisible(draft_->enableRegistry() && !draft_->autoRegistryDiscovery());
    address_->refreshFromValue();
    if (auto registry = draft_->manualRegistry()) {
        setTextQuietly(port_, formatLocaleInteger(registry->portNumber(), false));
    }
    const bool changed = hasUnappliedChanges();
    cancelButton_->setEnabled(changed);
}

}  // namespace utility::pages
