#pragma once
// The NMOS settings page: the host interface NMOS uses, whether a registry
// is used and found automatically, and the address and port of a registry
// entered by hand. It edits a copy of the configuration's NMOS settings;
// `apply` (run by the main window's Apply bar before it sends the
// configuration) writes the copy into the configuration, "Cancel" drops it. While the copy holds no edit of the user, a change of
// the configuration is taken over at once.
//
// Thread model: GUI thread only; the interface query runs on it too.

#include "apps/common/observable.h"
#include "apps/utility/config_pages/draft_refresh.h"
#include "apps/utility/model/configuration.h"
#include "apps/utility/model/network_interface.h"
#include "apps/utility/qt/draft_editor.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace utility::pages {

class IpAddressLineEdit;

class NmosPage : public QWidget, public utility::qt::DraftEditor {
public:
    using InterfaceQuery = std::function<std::vector<brimlow::NetworkInterface>()>;

    // Without a query the page lists the host's active Ethernet interfaces.
    NmosPage(std::shared_ptr<brimlow::Configuration> configuration, InterfaceQuery query = {},
             QWidget* parent = nullptr);
    ~NmosPage() override;

    void refreshInterfaces();
    const std::vector<brimlow::NetworkInterface>& availableInterfaces() const { return interfaces_; }

    const brimlow::NMOSSettings& draft() const { return *draft_; }
    bool hasUnappliedChanges() const override;
    void apply();
    void cancel();
    void commitDraft() override { apply(); }

    static QString interfaceLabel(const brimlow::NetworkInterface& interface);

protected:
    void showEvent(QShowEvent* event) override;

private:
    static std::shared_ptr<brimlow::NMOSSettings> copyOf(const brimlow::NMOSSettings& settings);
    void watchModel();
    void refresh();
    void fillPicker();

    std::shared_ptr<brimlow::Configuration> configuration_;
    InterfaceQuery query_;
    std::shared_ptr<brimlow::NMOSSettings> draft_;
    std::vector<brimlow::NetworkInterface> interfaces_;
    DraftRefresh drafts_{this, [this] { refresh(); }};
    std::vector<apps::common::Observation> watch_;

    QComboBox* picker_ = nullptr;
    QCheckBox* registry_ = nullptr;
    QCheckBox* autoDiscovery_ = nullptr;
    QGroupBox* registryBox_ = nullptr;
    IpAddressLineEdit* address_ = nullptr;
    QLineEdit* port_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace utility::pages
