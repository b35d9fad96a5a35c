#pragma once
// The factory of the "macOS" platform: accesses over driver clients and
// REST clients over hpsClient. Stateless.

#include "sdk/device/IDeviceFactory.h"

namespace zir::device {

class DeviceFactoryMacOS : public IDeviceFactory {
public:
    std::unique_ptr<access::IDeviceAccess> createDeviceAccess(zirDriverClient* client,
                                                              std::uint32_t function) override;
    std::unique_ptr<rest::IRestApiClient> createRestApiClient(const std::string& hpsAddress) override;
};

}  // namespace zir::device
