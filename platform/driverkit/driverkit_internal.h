#pragma once
// Internal state shared by the driverkit sources.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/driverkit/driverkit.h"
#include "platform/iokit/transport.h"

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

// A method call as a client's message carries it, checked against the wire
// format: scalars within bounds, sizes that add up to the body, a
// descriptor exactly when the call is asynchronous.
struct DecodedCall {
    platform::iokit::wire::CallRequest request{};
    std::uint64_t scalarInput[platform::iokit::wire::kMaxArgs] = {};
    const std::uint8_t* structureInput = nullptr;  // into the packet's body; null when none
};

// False when the call request is malformed (the connection is closed then).
bool decodeCall(const platform::iokit::wire::Packet& packet, DecodedCall* call);

// The method arguments of a decoded call, without a completion; the
// pointers refer to `call` and `scalarOutput` (kMaxArgs values).
MethodArguments methodArguments(const DecodedCall& call, std::uint64_t* scalarOutput);

}  // namespace platform::driverkit
