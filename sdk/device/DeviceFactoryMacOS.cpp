/*
 * Binds the abstract factory to the macOS classes: each call allocates a new object, hands it to
 * the caller through unique_ptr and passes its arguments on without checking them.
 */
#include "sdk/device/DeviceFactoryMacOS.h"

#include "sdk/access/DeviceAccessMacOS.h"
#include "sdk/access/RestApiClient.h"

namespace zir::device {

std::unique_ptr<access::IDeviceAccess> DeviceFactoryMacOS::createDeviceAccess(zirDriverClient* client,
                                                                              std::uint32_t function)
{
    return std::make_unique<access::DeviceAccessMacOS>(client, function);
}

std::unique_ptr<rest::IRestApiClient> DeviceFactoryMacOS::createRestApiClient(const std::string& hpsAddress)
{
    return std::make_unique<rest::RestApiClient>(hpsAddress);
}

}  // namespace zir::device
