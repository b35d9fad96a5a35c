// zirCardCtl: applies a boot configuration file to cards whose HPS already
// runs: optionally sends each card its boot arguments as a network
// reconfiguration, writes the card's addresses into the driver's device
// configuration of its ST 2110 function and marks the first card whose PTP
// is locked as the PTP-selected card.
//
//   zirCardCtl -s <json> | -S <json> | -h   [-v: copy the log to standard error]
//
// Exit status: 0 on success, 255 when no card function is found, 1 when the
// file cannot be read or an HPS request fails, 2 for a bad command line.
//
// Thread model: single-threaded.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "driver-client/zirDriverClient.h"
#include "platform/log/log.h"
#include "sdk/log/zirLog.h"
#include "sdk/rest/hpsClient.h"
#include "tools/copyEngine/copyEngine.h"
#include "tools/copyEngine/tool_support.h"

namespace {

// Applies the records of a boot configuration file to the cards that are present. main opens each
// card function and hands the list to run, which acts on the first option other than -v. For -s
// and -S, SetDeviceConfAndReconfigNetwork walks the records: it matches each one to a card by chip
// id, connects to the HPS at the record's tunnel address, then stores the addresses and the PTP
// mark in the driver. The first failure ends the walk, and records applied before it stay applied.
constexpr const char* kVersion = "1.0.0";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDevice = 255;

using ClientList = zirDriverClient::ClientList;

void printUsage()
{
    std::printf("Application Version: %s\n", kVersion);
    std::printf("Usage: zirtalDevHpsCon [options]\n");
    std::printf("Options:\n");
    std::printf("  -s <json path>                                       : Set Device Conf from json\n");
    std::printf("  -h                  : Display this help message.\n");
    std::printf("\n");
}

std::string pciAddress(const zirDriverClient& client)
{
    const auto& boot = client.boot_config();
    return tools::pciAddressString(boot.bus, boot.device, boot.function);
}

// The record's chip id as a number (automatic base); false when it is not one.
bool chipIdOf(const std::string& text, std::uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    try {
        std::size_t used = 0;
        // Base 0 takes the base from the prefix: "0x1f" and "31" both give 31, while "010" gives
        // 8. stoull stops at the first character that does not fit, so the count must equal the
        // length: "12xy" stops after 2 of 4 characters and is refused.
        value = std::stoull(text, &used, 0);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

// 0 applied (records of absent cards skipped), 1 on a failure.
int SetDeviceConfAndReconfigNetwork(ClientList& clients, const std::string& path, bool reconfigure)
{
    copyEngine engine;
    if (engine.open_config(path) != 0) {
        // The reason names the file.
        std::fprintf(stderr, "ERR: %s\n", engine.last_error().c_str());
        return kExitFailure;
    }
    // A file without records counts as success, and no card is touched.
    if (engine.configs().empty()) {
        return 0;
    }
    // Kept outside the loop so that one run marks at most one card, the first locked one in the
    // order of the file's records.
    bool ptpSelected = false;
    hpsClient client;
    const std::uint8_t st2110Count = zirDriverClient::get_pci_function_count(clients, pf0_st2110_id);
    for (const device_config& record : engine.configs()) {
        // Both start empty for each record, so a record without a card cannot reuse the functions
        // found for the previous one.
        std::shared_ptr<zirDriverClient> pf0;
        std::shared_ptr<zirDriverClient> pf1;
        std::uint64_t wanted = 0;
        const bool numeric = chipIdOf(record.chip_id, wanted);
        // A chip id that is not a number keeps the loop from starting, so its record is skipped
        // like that of an absent card. The search stops once pf0 is set.
        for (std::uint8_t j = 0; numeric && j < st2110Count && !pf0; ++j) {
            const ClientList siblings = zirDriverClient::get_SiblingDevice(clients, j, pf0_st2110_id);
            if (siblings.empty()) {
                continue;
            }
            std::uint64_t chipId = 0;
            // This is the read zirCardBoot uses to get the chip id. A card that fails it is passed
            // over, and the search goes on with the next.
            if (siblings.front()->read_pci64(0, 0x10, &chipId) != 0 || chipId != wanted) {
                continue;
            }
            pf0 = siblings.front();
            // The copy-engine function serves only the PTP check below. A card without one is
            // still configured but cannot be selected.
            for (const auto& sibling : siblings) {
                if (sibling->get_function_id() == pf1_cpeng_id) {
                    pf1 = sibling;
                    break;
                }
            }
        }
        if (!pf0) {
            std::printf("INFO: Chip ID read from JSON could not be found from detected card. Skipping:%s\n",
                        record.chip_id.c_str());
            std::fflush(stdout);
            continue;
        }
        // This runs for -S too, so a failure here ends the run even when no reconfiguration was
        // asked for.
        if (client.open_config(record.mactun.ip_addr, std::to_string(record.mactun.server_port), false) != 0) {
            std::fprintf(stderr, "ERR: open_config:%s\n", record.mactun.ip_addr.c_str());
            return kExitFailure;
        }
        // Comes before the driver update, so a refused reconfiguration leaves this card's driver
        // entry as it was.
        if (reconfigure && client.reconfig_network(record.bootarg) != 0) {
            std::fprintf(stderr, "ERR: reconfig_network\n");
            return kExitFailure;
        }
        // A reference, not a fresh structure: fields not assigned below, such as card_index, keep
        // their values when the whole structure is sent to the driver.
        zirDriverClient::device_conf& conf = pf0->device_config();
        conf.hps_ip = tools::ipv4FromText(record.mactun.ip_addr);
        conf.maceth0 = tools::ipv4FromText(record.maceth0.ip_addr);
        conf.maceth1 = tools::ipv4FromText(record.maceth1.ip_addr);
        conf.hps_port = record.mactun.server_port;
        ZIRLOG_INFO("[{}]Chip ID={}", pciAddress(*pf0), record.chip_id);
        ZIRLOG_INFO("mactun: {}", record.mactun.ip_addr);
        // Cleared first so that a card marked by an earlier run loses the mark unless it is chosen
        // again.
        conf.ptp_selected = 0;
        if (!ptpSelected && pf1) {
            std::uint64_t response = 0;
            // A failed read counts as not locked, which leaves the selection open for a later
            // record.
            if (pf1->read_pci64(0, cpeng::HPS2HOST_RSP, &response) == 0 && cpeng::rspPtpLocked(response)) {
                conf.ptp_selected = 1;
                ptpSelected = true;
                ZIRLOG_INFO("PTP selected Card. Device ID: {}", unsigned{conf.card_index});
            }
        }
        if (pf0->set_device_conf(conf) != 0) {
            std::fprintf(stderr, "ERR: set_device_conf %s\n", pciAddress(*pf0).c_str());
            return kExitFailure;
        }
    }
    return 0;
}

int run(ClientList& clients, int argc, char** argv)
{
    // A pass of its own, because the loop below returns at the first action: in "-s boot.json -v"
    // it would never get as far as -v.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "-v") {
            platform::log::setMirrorToStderr(true);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-v") {
            continue;
        }
        if (arg == "-s" || arg == "-S") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ERR: %s needs the path of a boot configuration file\n", arg.c_str());
                printUsage();
                return kExitUsage;
            }
            try {
                // The last argument is the only difference between the two options: -s also
                // reconfigures the network, -S does not.
                return SetDeviceConfAndReconfigNetwork(clients, argv[i + 1], arg == "-s");
            } catch (const std::exception& e) {
                std::fprintf(stderr, "ERR: %s\n", e.what());
                return kExitFailure;
            }
        }
        if (arg == "-r" || arg == "-R") {
            // Accepted with four further arguments; no action.
            if (i + 4 >= argc) {
                std::fprintf(stderr, "ERR: %s needs four arguments\n", arg.c_str());
                return kExitUsage;
            }
            return 0;
        }
        if (arg == "-h") {
            printUsage();
            return 0;
        }
        std::fprintf(stderr, "ERR: unknown option '%s'\n", arg.c_str());
        printUsage();
        return kExitUsage;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ClientList clients = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    // The cards are looked for before the options are read, so even -h ends with 255 when there is
    // none.
    if (clients.empty()) {
        std::printf("Fail open device\n");
        return kExitNoDevice;
    }
    for (const auto& client : clients) {
        client->open(false);
    }
    zir_log_config_t config{ZIR_LOG_INFO};
    zirLog_open(&config, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr);
    // run returns its status instead of exiting, so the functions are closed after a failure as
    // well.
    const int status = run(clients, argc, argv);
    std::fflush(stdout);
    for (const auto& client : clients) {
        client->close();
    }
    return status;
}
