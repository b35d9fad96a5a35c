#pragma once
// Internal state shared by the driverkit sources.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/driverkit/driverkit.h"

namespace platform::driverkit {

struct PciDevice::Interrupts {
    std::mutex mutex;
    std::uint32_t configured = 0;  // vectors set up by configureInterrupts
    std::vector<std::shared_ptr<InterruptDispatchSource::State>> sources;  // by vector
    // The device memory of each BAR, made on first use and then handed out
    // again, so that every lookup of a BAR yields the same memory (clients
    // unmap by memory identity).
    std::shared_ptr<DeviceMemory> bars[6];
};

}  // namespace platform::driverkit
