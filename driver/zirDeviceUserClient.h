#pragma once
// The driver's end of one user-space connection to a `zirPCIService`.
//
// It carries the connection's process id (from ClientOpen), its open mark
// and its pending memory naming, dispatches the numbered external methods
// through `externalMethodChecks` (exact structure sizes, no scalars, a
// completion only for the asynchronous registration), answers the
// platform's client-memory requests from the pending naming, and, when the
// last connection of a process is released, frees the buffers of that
// process (after 2 s, unless it connected again meanwhile) and removes the
// connection's registration.
//
// Process ids that a client names (ClientOpen, stream registration) must be
// its own: they are checked against the connection's peer credentials.
//
// Thread model: the platform delivers one external method or memory request
// of a connection at a time, on the connection's thread; free() runs there
// too once the connection ends. Shared state lives in the service.

#include <cstdint>
#include <memory>

#include "driver-client/ziruio.h"
#include "platform/driverkit/driverkit.h"

class zirPCIService;

class zirDeviceUserClient : public platform::driverkit::UserClient {
public:
    using kern_return_t = platform::driverkit::kern_return_t;

    // Wait before the fail-safe frees the buffers of a process whose last
    // connection went away, milliseconds.
    static constexpr std::uint32_t kFailSafeDelayMs = 2000;

    zirDeviceUserClient();
    ~zirDeviceUserClient() override;

    bool init() override;
    kern_return_t Start(const std::shared_ptr<platform::driverkit::Service>& provider) override;
    kern_return_t Stop(const std::shared_ptr<platform::driverkit::Service>& provider) override;
    void free() override;

    kern_return_t ExternalMethod(std::uint64_t selector, platform::driverkit::MethodArguments* arguments,
                                 const platform::driverkit::MethodDispatch* dispatch,
                                 platform::driverkit::UserClient* target, void* reference) override;
    kern_return_t
    CopyClientMemoryForType(std::uint64_t type, std::uint64_t* options,
                            std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory) override;
    kern_return_t
    HoldClientMemoryForMapping(std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory) override;

    // Dispatch entries by selector, 0 to 35; unassigned ones are empty.
    static const platform::driverkit::MethodDispatch externalMethodChecks[ZIRUIO_SELECTOR_COUNT];

    struct Ivars;

private:
    struct Handlers;
    friend struct Handlers;

    std::unique_ptr<Ivars> ivars_;
};
