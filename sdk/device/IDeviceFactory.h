#pragma once
// Creates a platform's register accesses and REST clients. Thread model:
// used by the device manager inside zir_scan only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "driver-client/zirDriverClient.h"
#include "sdk/access/IDeviceAccess.h"
#include "sdk/access/IRestApiClient.h"

namespace zir::device {

class IDeviceFactory {
public:
    virtual ~IDeviceFactory() = default;
    // An access to PCI function `function` through `client` (borrowed; may
    // be null, and the access then fails every call).
    virtual std::unique_ptr<access::IDeviceAccess> createDeviceAccess(zirDriverClient* client,
                                                                      std::uint32_t function) = 0;
    // A REST client for the HPS at "address:port"; not opened yet.
    virtual std::unique_ptr<rest::IRestApiClient> createRestApiClient(const std::string& hpsAddress) = 0;
};

// Platform name to factory.
using DeviceFactoryRegistry = std::unordered_map<std::string, std::unique_ptr<IDeviceFactory>>;

}  // namespace zir::device
