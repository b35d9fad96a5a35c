#pragma once
// The enumerator over the PCI driver: one driver client per PCI function of
// every "zirPCIService", grouped into cards by the card index of each
// function's device configuration.
//
// Thread model: enumerate() replaces the class-wide client list and must not
// overlap any other use of it (the C API runs it inside zir_scan, which no
// other call may overlap). The list outlives enumerators and managers.

#include <cstdint>
#include <vector>

#include "sdk/device/IDeviceEnumerator.h"

namespace zir::device {

class DeviceEnumeratorMacOS : public IDeviceEnumerator {
public:
    std::vector<DeviceInfo> enumerate() override;
    // The first client of the list with that card index and PCI function
    // number, or null.
    zirDriverClient* getDeviceAccessPtr(std::uint8_t card, std::uint8_t function) override;

    // The driver clients of the last enumeration (never destroyed: the
    // process's end releases the connections).
    static zirDriverClient::ClientList& zirDev();

    // What enumeration reads of one driver client.
    struct FunctionRecord {
        PciFunctionAddress address;  // from the boot configuration
        std::uint8_t cardIndex = 0;  // from the device configuration
        std::uint32_t hpsIp = 0;
        std::uint32_t hpsPort = 0;
    };
    // Groups functions into cards, in the order of their first function:
    // same card index, one card; the hps address comes from function 0.
    static std::vector<DeviceInfo> group(const std::vector<FunctionRecord>& functions);
};

}  // namespace zir::device
