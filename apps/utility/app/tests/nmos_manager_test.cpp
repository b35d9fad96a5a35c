/*
 * Checks how NMOSManager turns numeric error codes into names, and that its setters notify
 * observers only when a value really changes.
 */
#include "apps/utility/app/nmos_manager.h"

#include <gtest/gtest.h>

using utility::app::NMOSManager;

namespace {

struct NameCase {
    std::uint32_t code;
    const char* name;
};

class ErrorNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ErrorNameTest, NamesTheCode) {
    EXPECT_EQ(NMOSManager::brimlowErrorName(GetParam().code), GetParam().name);
}

// A top byte of 0xA1 marks the codes looked up by bits 15-8: 0xA17F01FF has 0x01 there and gets
// the same name as 0xA1000100. Within that family 0x00 and 0x30 have no name and give the BRIMLOW
// fallback; another top byte gives the general one, except that zero means no error.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorNameTest, ::testing::Values(
    NameCase{0x00000000u, "BRIMLOW_NMOS_NO_ERROR"},
    NameCase{0xA1000100u, "BRIMLOW_NMOS_ERR_INTERNAL"},
    NameCase{0xA17F01FFu, "BRIMLOW_NMOS_ERR_INTERNAL"},  // bits 23-16 and the low byte are not examined
    NameCase{0xA1002600u, "BRIMLOW_NMOS_ERR_NO_INTERFACE_INFO"},
    NameCase{0xA1002F00u, "BRIMLOW_NMOS_ERR_IFNAME_TABLE"},
    NameCase{0xA1003000u, "UNKNOWN_BRIMLOW_ERROR (0xA1003000)"},
    NameCase{0xA1000000u, "UNKNOWN_BRIMLOW_ERROR (0xA1000000)"},
    NameCase{0x00000001u, "UNKNOWN_ERROR (0x00000001)"},
    NameCase{0xC1000100u, "UNKNOWN_ERROR (0xC1000100)"}));

TEST(NMOSManagerTest, EqualValuesNotifyNobody) {
    NMOSManager manager;
    int changes = 0;
    auto watch = manager.observe([&](apps::common::ChangePhase phase, apps::common::PropertyName) {
        // Counts the didChange phase alone, so one change adds one.
        changes += phase == apps::common::ChangePhase::didChange;
    });
    manager.setInterface("eth0");
    manager.setInterface("eth0");
    EXPECT_EQ(changes, 1);
    // The registry starts out null, so setting null again is no change.
    manager.setRegistry(nullptr);
    EXPECT_EQ(changes, 1);
    auto registry = std::make_shared<brimlow::NMOSRegistry>();
    manager.setRegistry(registry);
    EXPECT_EQ(changes, 2);
    // A separate object with equal contents: the manager must compare registries by value, not by
    // pointer.
    auto same = std::make_shared<brimlow::NMOSRegistry>();
    manager.setRegistry(same);
    EXPECT_EQ(changes, 2) << "an equal registry changes nothing";
    auto other = std::make_shared<brimlow::NMOSRegistry>();
    other->setName("registry-b");
    manager.setRegistry(other);
    EXPECT_EQ(changes, 3);
}

}  // namespace
