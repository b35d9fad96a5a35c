/*
 * Turns the driver's flat list of PCI functions into cards: enumerate() refills one process-wide
 * client list, copies the identifying fields of the clients into records and has group() merge
 * them by card index. getDeviceAccessPtr() later searches that same list, so it finds nothing
 * until enumerate() has filled it.
 */
#include "sdk/device/DeviceEnumeratorMacOS.h"

#include <cstdio>
#include <string>

#include "sdk/device/Conversions.h"

namespace zir::device {

zirDriverClient::ClientList& DeviceEnumeratorMacOS::zirDev()
{
    // Deliberately never destroyed: clients closing during static
    // destruction could meet an already destroyed transport.
    static auto* list = new zirDriverClient::ClientList();
    return *list;
}

std::vector<DeviceInfo> DeviceEnumeratorMacOS::group(const std::vector<FunctionRecord>& functions)
{
    std::vector<DeviceInfo> cards;
    for (const FunctionRecord& function : functions) {
        std::string hps;
        if (function.address.function == 0) {
            hps = textFromAddress(function.hpsIp) + ":" + std::to_string(function.hpsPort);
        }
        DeviceInfo* card = nullptr;
        for (DeviceInfo& known : cards) {
            if (known.id == function.cardIndex) {
                card = &known;
                break;
            }
        }
        if (card != nullptr) {
            card->functions.push_back(function.address);
            // Function 0 may come after the card's other functions, so the empty text stored with
            // the first one is filled in here; a record of another function never overwrites it.
            if (!hps.empty()) {
                card->hpsAddress = hps;
            }
            continue;
        }
        cards.push_back(DeviceInfo{"macOS", function.cardIndex, {function.address}, hps});
    }
    return cards;
}

std::vector<DeviceInfo> DeviceEnumeratorMacOS::enumerate()
{
    zirDriverClient::ClientList& list = zirDev();
    // The previous clients go now; a client whose last owner lets go closes.
    list = zirDriverClient::enumerateDevices("zirPCIService");
    if (list.empty()) {
        std::printf("Fail open device\n");
        std::fflush(stdout);
        return {};
    }
    std::vector<FunctionRecord> functions;
    for (const std::shared_ptr<zirDriverClient>& client : list) {
        if (!client) {
            continue;
        }
        const zirDriverClient::boot_conf_t& boot = client->boot_config();
        const zirDriverClient::device_conf& conf = client->device_config();
        functions.push_back(FunctionRecord{{boot.bus, boot.device, boot.function}, conf.card_index, conf.hps_ip,
                                           conf.hps_port});
    }
    return group(functions);
}

zirDriverClient* DeviceEnumeratorMacOS::getDeviceAccessPtr(std::uint8_t card, std::uint8_t function)
{
    // Bus and device numbers play no part in the match. The list keeps ownership, so the returned
    // pointer must not be deleted and can dangle once enumerate() replaces the list.
    for (const std::shared_ptr<zirDriverClient>& client : zirDev()) {
        if (client && client->device_config().card_index == card && client->boot_config().function == function) {
            return client.get();
        }
    }
    return nullptr;
}

}  // namespace zir::device
