#pragma once
// Finds the cards of one platform. Thread model: used by the device manager
// inside zir_scan only.

#include <cstdint>
#include <vector>

#include "driver-client/zirDriverClient.h"
#include "sdk/device/DeviceInfo.h"

namespace zir::device {

class IDeviceEnumerator {
public:
    virtual ~IDeviceEnumerator() = default;
    // One entry per card, the card's functions grouped by card index.
    virtual std::vector<DeviceInfo> enumerate() = 0;
    // The driver client of `function` of card `card`, or null; owned by the
    // enumerator's platform.
    virtual zirDriverClient* getDeviceAccessPtr(std::uint8_t card, std::uint8_t function) = 0;
};

}  // namespace zir::device
