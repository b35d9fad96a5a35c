// The C API of zirCore without a driver: layout as C sees it, the common
// rule before and without cards, open/save of hps_boot.json. Each case runs
// in its own process (one CTest test per case), so the API's process-wide
// state starts fresh every time.

#include "sdk/api/zir_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/api/tests/zir_api_c_layout.h"
#include "tests/support/temp_root.h"

namespace {

// An absolute path, which the cases hand to root.write() and root.fixed() to work on the copy
// under their temporary root.
constexpr const char* kBootConfig = "/Library/Application Support/Brimlow/config/hps_boot.json";

// Mixes keys the SDK holds with ones it does not: itb_path, vendor_ptp, rp_filter,
// force_igmp_version and hps_access. Some of the latter stand in front of known keys, so that the
// save test can see both that they survive and where they are moved.
constexpr const char* kBootFile = R"({
  "version": 2,
  "itb_path": "/opt/hps/custom.itb",
  "ptp": {"announceReceiptTimeout": 3, "domainNumber": 127, "logAnnounceInterval": -2,
          "logDelayReqInterval": -3, "unicast_delay_req": 0, "vendor_ptp": "x"},
  "devices": [
    {"device_id": 0, "chip_id": "0x1", "rp_filter": 2, "force_igmp_version": 3,
     "maceth0": {"ip_addr": "10.0.0.20", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 12},
     "maceth1": {"ip_addr": "10.0.1.20", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 0},
     "hps_access": {"ip_addr": "127.0.0.2", "port": 8080, "ifnames": ["maceth0", "maceth1"]}}
  ],
  "mactun": {"ip_addr": "127.0.0.1", "server_port": 8080}
}
)";

// Every per-card call, with valid pointers or with NULL pointers.
struct PerCardCall {
    // Printed with a failed check, as the loops over the table would otherwise not show which call
    // went wrong.
    const char* name;
    // With `null` true the pointer under test is replaced by nullptr; other pointers of the same
    // call stay valid. Calls that take no pointer ignore the flag.
    std::function<zir_status_t(uint8_t card, bool null)> call;
    zir_status_t nullResult;  // with a scan and a known card
};

// Builds the table anew on each call, but all tables share the static buffers below. These have to
// be static: the lambdas use them without a capture and run after this function has returned. The
// tests look only at the status, so values left over from an earlier call do no harm.
std::vector<PerCardCall> perCardCalls()
{
    static zir_card_info_t info;
    static zir_card_status_t status;
    static zir_net_config_t net;
    static zir_net_status_t netStatus;
    static zir_ptp_config_t ptp;
    static zir_ptp_status_t ptpStatus;
    static uint64_t a, b, c;
    static zir_flash_status_t flash;
    static zir_flash_slot_t slot = 0;
    static zir_flash_config_t flashConfig;
    static zir_tx_stream_status_t tx;
    static zir_rx_stream_status_t rx;
    // Captures nothing, so the unary + in the table can turn it into a plain function pointer. The
    // conditional there needs that, since nullptr and a lambda object have no common type. Unlike
    // the buffers it is not static, hence the [cb] capture.
    auto cb = [](uint8_t, zir_event_type_t, const void*, void*) {};
    return {
        {"zir_get_card_info", [](uint8_t id, bool n) { return zir_get_card_info(id, n ? nullptr : &info); }, ZIR_OK},
        {"zir_get_card_status", [](uint8_t id, bool n) { return zir_get_card_status(id, n ? nullptr : &status); },
         ZIR_OK},
        {"zir_get_media_net_config",
         [](uint8_t id, bool n) { return zir_get_media_net_config(id, n ? nullptr : &net); }, ZIR_OK},
        {"zir_get_ptp_net_config", [](uint8_t id, bool n) { return zir_get_ptp_net_config(id, n ? nullptr : &net); },
         ZIR_OK},
        {"zir_get_net_status", [](uint8_t id, bool n) { return zir_get_net_status(id, n ? nullptr : &netStatus); },
         ZIR_OK},
        {"zir_get_ptp_config", [](uint8_t id, bool n) { return zir_get_ptp_config(id, n ? nullptr : &ptp); }, ZIR_OK},
        {"zir_get_ptp_status", [](uint8_t id, bool n) { return zir_get_ptp_status(id, n ? nullptr : &ptpStatus); },
         ZIR_OK},
        {"zir_get_epoch_and_2point",
         [](uint8_t id, bool n) { return zir_get_epoch_and_2point(id, &a, n ? nullptr : &b, &c); }, ZIR_OK},
        {"zir_set_ptp_config",
         [](uint8_t id, bool n) { return zir_set_ptp_config(id, &net, n ? nullptr : &ptp); }, ZIR_ERR_NULL},
        {"zir_write_flash_image",
         [](uint8_t id, bool n) { return zir_write_flash_image(id, n ? nullptr : "/nonexistent"); }, ZIR_ERR_NULL},
        {"zir_get_flash_write_status",
         [](uint8_t id, bool n) { return zir_get_flash_write_status(id, n ? nullptr : &flash); }, ZIR_OK},
        {"zir_select_flash_slot", [](uint8_t id, bool n) { return zir_select_flash_slot(id, n ? nullptr : &slot); },
         ZIR_ERR_NULL},
        {"zir_get_flash_config", [](uint8_t id, bool n) { return zir_get_flash_config(id, n ? nullptr : &flashConfig); },
         ZIR_OK},
        {"zir_get_tx_stream_status",
         [](uint8_t id, bool n) { return zir_get_tx_stream_status(id, n ? nullptr : &tx); }, ZIR_OK},
        {"zir_get_rx_stream_status",
         [](uint8_t id, bool n) { return zir_get_rx_stream_status(id, n ? nullptr : &rx); }, ZIR_OK},
        {"zir_register_callback_func",
         [cb](uint8_t id, bool n) { return zir_register_callback_func(id, n ? nullptr : +cb, nullptr); },
         ZIR_ERR_NULL},
        {"zir_unregister_callback_func", [](uint8_t id, bool) { return zir_unregister_callback_func(id); }, ZIR_OK},
        {"zir_enable_event", [](uint8_t id, bool) { return zir_enable_event(id, ZIR_EVENT_LINK); }, ZIR_OK},
        {"zir_disable_event", [](uint8_t id, bool) { return zir_disable_event(id, ZIR_EVENT_LINK); }, ZIR_OK},
    };
}

// The header pins every size and offset with static assertions, which both
// compilers check; this compares what a C caller sees with the C++ view.
TEST(ZirCoreHeader, CLayoutMatchesCpp)
{
    // Keyed by name, so the rows of the C table may come in any order. An offset such as that of
    // port[1].speed counts from the start of the outer structure, so it also covers the size of
    // port[0].
    const std::map<std::string, std::size_t> expected = {
        {"zir_scan_card_device_t", sizeof(zir_scan_card_device_t)},
        {"zir_scan_card_device_t.chip_id", offsetof(zir_scan_card_device_t, chip_id)},
        {"zir_scan_card_device_t.ip", offsetof(zir_scan_card_device_t, ip)},
        {"zir_scan_t", sizeof(zir_scan_t)},
        {"zir_scan_t.p_card", offsetof(zir_scan_t, p_card)},
        {"zir_scan_internal_t", sizeof(zir_scan_internal_t)},
        {"zir_scan_internal_t.p_tun", offsetof(zir_scan_internal_t, p_tun)},
        {"zir_card_info_t", sizeof(zir_card_info_t)},
        {"zir_card_info_t.design_id", offsetof(zir_card_info_t, design_id)},
        {"zir_card_info_t.reserved", offsetof(zir_card_info_t, reserved)},
        {"zir_card_info_t.port[0].mac_addr", offsetof(zir_card_info_t, port[0].mac_addr)},
        {"zir_card_info_t.port[0].speed", offsetof(zir_card_info_t, port[0].speed)},
        {"zir_card_info_t.port[1].mac_addr", offsetof(zir_card_info_t, port[1].mac_addr)},
        {"zir_card_info_t.port[1].speed", offsetof(zir_card_info_t, port[1].speed)},
        {"zir_card_status_t", sizeof(zir_card_status_t)},
        {"zir_card_status_t.board_power", offsetof(zir_card_status_t, board_power)},
        {"zir_card_status_t.pci_link_width", offsetof(zir_card_status_t, pci_link_width)},
        {"zir_card_status_t.pci_link_speed", offsetof(zir_card_status_t, pci_link_speed)},
        {"zir_net_config_t", sizeof(zir_net_config_t)},
        {"zir_net_config_t.port[1].ip", offsetof(zir_net_config_t, port[1].ip)},
        {"zir_net_config_t.port[1].vlan_id", offsetof(zir_net_config_t, port[1].vlan_id)},
        {"zir_ptp_config_t", sizeof(zir_ptp_config_t)},
        {"zir_ptp_config_t.ttl[1]", offsetof(zir_ptp_config_t, ttl[1])},
        {"zir_net_status_t", sizeof(zir_net_status_t)},
        {"zir_net_status_t.port[1].link_up", offsetof(zir_net_status_t, port[1].link_up)},
        {"zir_net_status_t.port[1].rx_usage", offsetof(zir_net_status_t, port[1].rx_usage)},
        {"zir_ptp_status_t", sizeof(zir_ptp_status_t)},
        {"zir_ptp_status_t.grandmaster_id", offsetof(zir_ptp_status_t, grandmaster_id)},
        {"zir_flash_config_t", sizeof(zir_flash_config_t)},
        {"zir_flash_config_t.next_boot", offsetof(zir_flash_config_t, next_boot)},
        {"zir_tx_stream_status_t", sizeof(zir_tx_stream_status_t)},
        {"zir_rx_stream_status_t", sizeof(zir_rx_stream_status_t)},
        {"zir_event_link_t", sizeof(zir_event_link_t)},
        {"zir_event_temperature_t", sizeof(zir_event_temperature_t)},
        {"zir_event_temperature_t.sensor[6].critical", offsetof(zir_event_temperature_t, sensor[6].critical)},
    };
    const zir_c_layout* rows = nullptr;
    const std::size_t count = zir_c_layout_table(&rows);
    // The loop walks the C rows only; without this check an entry missing from the C table would
    // go unnoticed.
    ASSERT_EQ(count, expected.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = expected.find(rows[i].name);
        // Fatal, because the next line reads through the iterator.
        ASSERT_NE(it, expected.end()) << rows[i].name;
        EXPECT_EQ(rows[i].value, it->second) << rows[i].name;
    }
}

TEST(ZirCoreApi, VersionFromC)
{
    EXPECT_EQ(zir_c_version_is_011(), 1);
}

// Walks through the states no scan, empty scan, failed scan and closed, and tells them apart by
// the status of the per-card calls: ZIR_ERR_INVALID_ID when no scan is in effect,
// ZIR_ERR_NO_DEVICE when one is but does not know the card.
TEST(ZirCoreApi, CommonRuleWithoutScanAndWithUnknownCard)
{
    test::TempRoot root;
    // No scan in effect: every per-card call, with or without its pointers.
    for (const PerCardCall& call : perCardCalls()) {
        EXPECT_EQ(call.call(0, false), ZIR_ERR_INVALID_ID) << call.name;
        // A null pointer changes nothing here: the missing scan is reported ahead of it.
        EXPECT_EQ(call.call(7, true), ZIR_ERR_INVALID_ID) << call.name;
    }
    // A marker value, to show further down that the failed call has not written to its output.
    uint8_t selected = 0xAA;
    // The order is the reverse of that in the per-card calls: the null pointer is reported
    // although no scan is in effect.
    EXPECT_EQ(zir_get_id_selected_ptp_card(nullptr), ZIR_ERR_NULL);
    EXPECT_EQ(zir_get_id_selected_ptp_card(&selected), ZIR_ERR_INTERNAL);
    EXPECT_EQ(selected, 0xAA);

    // No driver runs: the scan finds no card and is in effect all the same.
    zir_scan_t scan{};
    // Preset to a wrong count, so that the 0 checked below must have been written by the scan.
    scan.device_count = 9;
    ASSERT_EQ(zir_scan(&scan), ZIR_OK);
    EXPECT_EQ(scan.device_count, 0);
    for (const PerCardCall& call : perCardCalls()) {
        EXPECT_EQ(call.call(0, false), ZIR_ERR_NO_DEVICE) << call.name;
        // The highest id together with a null pointer: the unknown card is reported ahead of the
        // pointer.
        EXPECT_EQ(call.call(255, true), ZIR_ERR_NO_DEVICE) << call.name;
    }
    // Even with a scan in effect, finding no selected card is ZIR_ERR_INTERNAL and not
    // ZIR_ERR_NO_DEVICE.
    EXPECT_EQ(zir_get_id_selected_ptp_card(&selected), ZIR_ERR_INTERNAL);

    // A NULL scan output leaves the scan in effect.
    EXPECT_EQ(zir_scan(nullptr), ZIR_ERR_NULL);
    // Had the failed call dropped the scan, this would be ZIR_ERR_INVALID_ID.
    EXPECT_EQ(zir_get_card_info(0, nullptr), ZIR_ERR_NO_DEVICE);

    EXPECT_EQ(zir_close(), ZIR_OK);
    // Closing again with nothing open is no error.
    EXPECT_EQ(zir_close(), ZIR_OK);
    for (const PerCardCall& call : perCardCalls()) {
        // Back to the status from before the first scan, so the close has ended it.
        EXPECT_EQ(call.call(0, false), ZIR_ERR_INVALID_ID) << call.name;
    }
    zir_scan_internal_t internal{};
    EXPECT_EQ(zir_scan_internal(nullptr), ZIR_ERR_NULL);
    // A scan can follow a close, and the internal variant also succeeds with no card.
    ASSERT_EQ(zir_scan_internal(&internal), ZIR_OK);
    EXPECT_EQ(internal.device_count, 0);
    EXPECT_EQ(zir_close(), ZIR_OK);
}

TEST(ZirCoreApi, OpenWithoutFileFailsAndSaveRefusesToWriteNothing)
{
    test::TempRoot root;
    // The missing file is what fails here, not the null argument:
    // FailedReopenKeepsThePreviousConfiguration opens with nullptr and gets ZIR_OK.
    EXPECT_EQ(zir_open(nullptr), ZIR_ERR_INTERNAL);
    // Nothing was loaded: saving would replace the user's file with an
    // empty configuration.
    EXPECT_EQ(zir_configure_save(), ZIR_ERR_INTERNAL);
    EXPECT_FALSE(std::filesystem::exists(root.fixed(kBootConfig)));
    // The failed open does not stand in the way of a scan.
    zir_scan_t scan{};
    // Also shows that scanning does not depend on a loaded configuration.
    EXPECT_EQ(zir_scan(&scan), ZIR_OK);
    EXPECT_EQ(zir_close(), ZIR_OK);
}

// Opens and saves without a change in between, so any difference in the file comes from the save
// itself.
TEST(ZirCoreApi, SaveKeepsKeysTheSdkDoesNotHold)
{
    test::TempRoot root;
    const auto file = root.write(kBootConfig, kBootFile);
    zir_log_config_t config{ZIR_LOG_ERROR};
    ASSERT_EQ(zir_open(&config), ZIR_OK);
    ASSERT_EQ(zir_configure_save(), ZIR_OK);

    const std::string text = test::readFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // ordered_json keeps the keys in the order of the file. The plain json type sorts them by
    // name, which would make the order checks below meaningless.
    const auto saved = nlohmann::ordered_json::parse(text);
    // The SDK's keys first, in its order; then what it does not hold.
    std::vector<std::string> top;
    for (const auto& [key, value] : saved.items()) {
        top.push_back(key);
    }
    // itb_path came second in the input and is now last; the four keys the SDK holds keep their
    // order in front of it.
    EXPECT_EQ(top, (std::vector<std::string>{"version", "ptp", "devices", "mactun", "itb_path"}));
    EXPECT_EQ(saved["itb_path"], "/opt/hps/custom.itb");
    // Unknown keys are kept inside nested objects too, not just at the top level.
    EXPECT_EQ(saved["ptp"]["vendor_ptp"], "x");
    const auto& device = saved["devices"][0];
    EXPECT_EQ(device["rp_filter"], 2);
    EXPECT_EQ(device["force_igmp_version"], 3);
    EXPECT_EQ(device["hps_access"]["ip_addr"], "127.0.0.2");
    EXPECT_EQ(device["hps_access"]["ifnames"][1], "maceth1");
    EXPECT_EQ(device["maceth0"]["vlan_id"], 12);
    std::vector<std::string> deviceKeys;
    for (const auto& [key, value] : device.items()) {
        deviceKeys.push_back(key);
    }
    // rp_filter and force_igmp_version stood in front of maceth0 in the input. The known keys now
    // come first, and the three unknown ones follow in the order they had among themselves.
    EXPECT_EQ(deviceKeys, (std::vector<std::string>{"device_id", "chip_id", "maceth0", "maceth1", "rp_filter",
                                                     "force_igmp_version", "hps_access"}));
    // Written with an indent of 4.
    EXPECT_NE(text.find("\n    \"version\": 2"), std::string::npos);
}

TEST(ZirCoreApi, FailedReopenKeepsThePreviousConfiguration)
{
    test::TempRoot root;
    const auto file = root.write(kBootConfig, kBootFile);
    ASSERT_EQ(zir_open(nullptr), ZIR_OK);
    // The file exists this time but does not parse, a different failure from the missing file in
    // the test above.
    root.write(kBootConfig, "{ not json");
    EXPECT_EQ(zir_open(nullptr), ZIR_ERR_INTERNAL);
    // Has to write the configuration of the first open over the broken file. Were the broken text
    // still there, the parse below would throw.
    ASSERT_EQ(zir_configure_save(), ZIR_OK);
    const auto saved = nlohmann::ordered_json::parse(test::readFile(file));
    EXPECT_EQ(saved["version"], 2);
    EXPECT_EQ(saved["devices"][0]["maceth0"]["ip_addr"], "10.0.0.20");
}

TEST(ZirCoreApi, SaveIntoAnUnwritableFolderFailsAndLeavesTheFile)
{
    test::TempRoot root;
    const auto file = root.write(kBootConfig, kBootFile);
    // Has to succeed first: with nothing loaded the save would be refused for that reason, and the
    // check at the end would pass without reaching the folder.
    ASSERT_EQ(zir_open(nullptr), ZIR_OK);
    std::filesystem::remove(file);
    // remove() deletes a folder only when it is empty, so the file has to go first. The folder's
    // name is then free for the plain file written below.
    std::filesystem::remove(file.parent_path());
    // The folder is now a plain file: no temporary file can be made there.
    root.write("/Library/Application Support/Brimlow/config", "blocker");
    EXPECT_EQ(zir_configure_save(), ZIR_ERR_INTERNAL);
}

}  // namespace
