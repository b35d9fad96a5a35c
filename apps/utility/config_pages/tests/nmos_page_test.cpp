/*
 * Checks that an NmosPage shows the NMOS settings of a configuration and keeps edits in its draft
 * until apply() writes them to the model. Each test gets a new Configuration and a made-up
 * interface list, so nothing depends on the host's network. Stored values are set before the page
 * is made, then widgets are operated and the draft is compared with the model. The last test
 * destroys a page while one of its fields still has the focus.
 */
#include "apps/utility/config_pages/nmos_page.h"
#include "page_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace utility::pages::test {
namespace {

using brimlow::Configuration;
using brimlow::NetworkInterface;

// Without an address the interface is still listed, and its picker entry ends in "No IP".
NetworkInterface interface(std::string id, std::string name, std::optional<std::string> address)
{
    NetworkInterface i;
    i.id = std::move(id);
    i.name = std::move(name);
    i.ipAddress = std::move(address);
    i.isActive = true;
    i.isEthernet = true;
    return i;
}

class NmosPageTest : public ::testing::Test {
protected:
    void SetUp() override { configuration = Configuration::init(); }
    std::unique_ptr<NmosPage> makePage()
    {
        // The lambda returns the member as it is at the time of the call, so a test can change
        // `interfaces` and have the page's refresh button pick up the new list.
        auto page = std::make_unique<NmosPage>(configuration, [this] { return interfaces; });
        showPage(*page);
        return page;
    }
    brimlow::NMOSSettings& model() { return *configuration->nmosSettings(); }

    std::shared_ptr<Configuration> configuration;
    std::vector<NetworkInterface> interfaces{interface("eth1", "Ethernet 1", "192.168.1.5"),
                                             interface("eth2", "Ethernet 2", std::nullopt)};
};

// The separator counts as an item, so the interface at position n of the list has index n + 2:
// eth2, at position 1, is item 3.
TEST_F(NmosPageTest, PickerOffersDisabledAndTheListedInterfaces)
{
    model().setInterface("eth2");
    auto page = makePage();
    auto* picker = child<QComboBox>(*page, "interfacePicker");
    ASSERT_EQ(picker->count(), 4);  // Disabled, separator, two interfaces
    EXPECT_EQ(picker->itemText(0), "Disabled");
    EXPECT_EQ(picker->itemText(2), "eth1 - Ethernet 1 - 192.168.1.5");
    EXPECT_EQ(picker->itemText(3), "eth2 - Ethernet 2 - No IP");
    EXPECT_EQ(picker->currentIndex(), 3);

    picker->setCurrentIndex(0);
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so
    // the test sends it by hand.
    emit picker->activated(0);
    settle();
    EXPECT_EQ(page->draft().interface(), "");
    EXPECT_EQ(model().interface(), "eth2");
}

TEST_F(NmosPageTest, UnlistedStoredInterfaceStaysAndRefreshFollowsTheHost)
{
    model().setInterface("eth9");
    interfaces.clear();
    auto page = makePage();
    auto* picker = child<QComboBox>(*page, "interfacePicker");
    // Only "Disabled" and the separator are left. The stored eth9 has no entry, so nothing is
    // selected, rather than "Disabled" standing in for it.
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentIndex(), -1);

    interfaces = {interface("eth9", "Ethernet 9", "10.0.0.9")};
    child<QToolButton>(*page, "refreshInterfacesButton")->click();
    settle();
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentIndex(), 2);
    EXPECT_EQ(page->draft().interface(), "eth9");
    // Following the host's interfaces is not an edit: the draft still equals the stored settings.
    EXPECT_FALSE(page->hasUnappliedChanges());
}

// The group shows only while the registry is used and automatic discovery is off. The steps go
// through off/off (hidden), on/off (shown) and on/on (hidden).
TEST_F(NmosPageTest, RegistrySwitchesDimAndShowTheRegistryGroup)
{
    model().setAutoRegistryDiscovery(false);
    model().manualRegistry()->setIpAddress("10.1.1.1");
    model().manualRegistry()->setPortNumber(8080);
    auto page = makePage();
    auto* useRegistry = child<QCheckBox>(*page, "registrySwitch");
    auto* automatic = child<QCheckBox>(*page, "autoDiscoverySwitch");
    auto* group = child<QGroupBox>(*page, "registryBox");
    EXPECT_FALSE(useRegistry->isChecked());
    EXPECT_FALSE(automatic->isEnabled());
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_FALSE(group->isVisible());

    useRegistry->click();
    settle();
    EXPECT_TRUE(automatic->isEnabled());
    EXPECT_TRUE(group->isVisible());
    EXPECT_EQ(child<QLineEdit>(*page, "registryAddress")->text(), "10.1.1.1");
    EXPECT_EQ(child<QLineEdit>(*page, "registryPort")->text(), "8080");

    automatic->click();
    settle();
    EXPECT_FALSE(group->isVisible());
    EXPECT_TRUE(page->draft().autoRegistryDiscovery());
}

// 65536 is one above the highest TCP port and is still taken, so the field applies no port range.
// "12ab" is no integer: the draft keeps 65536 and the field shows it again.
TEST_F(NmosPageTest, PortTakesAnyIntegerAndRestoresOnText)
{
    model().setEnableRegistry(true);
    model().setAutoRegistryDiscovery(false);
    auto page = makePage();
    auto* port = child<QLineEdit>(*page, "registryPort");
    typeInto(port, "65536");
    EXPECT_EQ(page->draft().manualRegistry()->portNumber(), 65536);
    typeInto(port, "12ab");
    EXPECT_EQ(page->draft().manualRegistry()->portNumber(), 65536);
    EXPECT_EQ(port->text(), "65536");
}

TEST_F(NmosPageTest, CancelLeavesTheModelUntouchedAndApplyWritesIt)
{
    model().setEnableRegistry(true);
    model().setAutoRegistryDiscovery(false);
    auto page = makePage();
    // The dump holds the settings in written form, so one comparison covers all the fields that
    // are saved.
    const std::string before = model().write().dump();
    typeInto(child<QLineEdit>(*page, "registryAddress"), "192.168.7.7");
    typeInto(child<QLineEdit>(*page, "registryPort"), "3211");
    EXPECT_EQ(model().write().dump(), before);
    child<QPushButton>(*page, "pageCancelButton")->click();
    settle();
    EXPECT_EQ(model().write().dump(), before);
    EXPECT_EQ(child<QLineEdit>(*page, "registryPort")->text(), QString::number(model().manualRegistry()->portNumber()));

    typeInto(child<QLineEdit>(*page, "registryAddress"), "192.168.7.8");
    typeInto(child<QLineEdit>(*page, "registryAddress"), "192.168.", true);
    // Uses findChild directly, since child() reports a failure when the widget is missing, and
    // here it has to be.
    EXPECT_EQ(page->findChild<QPushButton*>("pageApplyButton"), nullptr) << "the window's Apply bar commits";
    page->apply();
    settle();
    EXPECT_EQ(model().manualRegistry()->ipAddress(), "192.168.7.8") << "the last complete address is kept";
    EXPECT_FALSE(page->hasUnappliedChanges());
}

// A page closed while one of its fields is being edited: the field loses
// the focus as the page goes, which must not reach the half-destroyed page
// (the sanitizers see the handler run if it does).
TEST_F(NmosPageTest, PageClosedWhileAFieldIsEditedLeavesTheModelAlone)
{
    // The registry fields are visible only in this state, and a hidden field can't take the focus.
    model().setEnableRegistry(true);
    model().setAutoRegistryDiscovery(false);
    const std::string before = model().write().dump();
    for (const char* name : {"registryPort", "registryAddress"}) {
        auto page = makePage();
        auto* field = child<QLineEdit>(*page, name);
        // Not committing leaves the typed text pending and the focus in the field, which is the
        // state the page is closed in.
        typeInto(field, "10.1.2.3", false);
        // Without the focus, closing the page would not exercise the focus loss and the test would
        // prove nothing.
        ASSERT_TRUE(field->hasFocus()) << name;
        page.reset();
        EXPECT_EQ(model().write().dump(), before) << name;
    }
}

}  // namespace
}  // namespace utility::pages::test
