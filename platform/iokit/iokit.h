// API: ready
#pragma once
// User side of the driver transport: finding the driver's services, opening
// connections (user clients), calling their external methods, receiving
// asynchronous completions, and mapping client memory.
//
// Transport: the driver host listens on an AF_UNIX SOCK_SEQPACKET socket at
// $ZIR_ROOT/run/zir/zirPCIService.sock. Matching asks the host over a short
// connection; every opened connection is one socket of its own and one user
// client in the driver; closing it (or the process ending) releases that
// user client. Each method call is one request and one reply message with
// the exact structure sizes. An asynchronous call hands the driver a send end
// of the caller's notification port (a socket passed with SCM_RIGHTS); the
// driver's completions arrive there as messages, independent of the
// connection, and run the caller's callout on the thread that dispatches the
// port (a RunLoop, or the caller's own poll loop on `fd()`). Mapping returns
// a memory file descriptor that is mapped shared; for a BAR the reply also
// says which ranges are plain memory (mapped) and which are registers (left
// inaccessible and reached through `MappedBar`, see mapped_bar.h).
//
// Handles: connections and ports are small integers (0 = none) that stand
// for the objects in a process-wide table, so that they can be kept in plain
// 32-bit members and used from any thread.
//
// Thread model: every free function is thread-safe. Calls on one connection
// from several threads are serialised (one request in flight per connection).
// A call blocks until its reply arrives, the host closes the connection, or
// the call timeout passes (kIOReturnTimeout). NotificationPort and RunLoop:
// see their comments.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/iokit/io_return.h"

namespace platform::iokit {

using ConnectionHandle = std::uint32_t;  // an open connection; 0 = none
using PortHandle = std::uint32_t;        // a notification port; 0 = none

// Where the driver host listens: <root>/run/zir/zirPCIService.sock.
std::filesystem::path serviceSocketPath();

// One matched service (a PCI function's driver service) with its properties.
struct ServiceInfo {
    std::uint64_t registryId = 0;  // host-assigned id; names the service in serviceOpen
    std::string name;              // the service's name ("zirPCIService")
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;
    std::uint8_t revision = 0;
    std::uint32_t classCode = 0;
    std::string slotName;          // the function's slot name; empty when it has none
};

// Services registered under `name`, in PCI bus order (bus, device, function).
// No host running: kIOReturnNotFound (ENOENT/ECONNREFUSED on the socket) or
// kIOReturnNotPermitted (EACCES); an empty list with kIOReturnSuccess when
// the host runs but nothing matches.
IOReturn getMatchingServices(std::string_view name, std::vector<ServiceInfo>* services);

// Opens a connection of user-client `type` to `service`. On success
// `*connection` is a new handle. The driver's refusal status is returned
// unchanged (e.g. kIOReturnBadArgument for a wrong type).
IOReturn serviceOpen(const ServiceInfo& service, std::uint32_t type, ConnectionHandle* connection);

// Closes the connection: every mapping made through it is unmapped and the
// driver releases the user client. Returns once the host has released it
// (bounded by the call timeout), so that a new connection never meets the
// old one's state. Unknown handle: kIOReturnBadArgument.
IOReturn serviceClose(ConnectionHandle connection);

// True once the host can no longer answer on `connection`: it closed its
// end (the host ended or dropped the client) or a call found the connection
// unusable. Such a connection stays lost; a host that comes back is reached
// through new connections. An unknown handle counts as lost. Never blocks:
// while a call is in flight on another thread, that call finds out itself.
bool connectionLost(ConnectionHandle connection);

// The driver identifies the calling process by the socket's credentials
// (SO_PEERCRED), not by anything the caller sends.

// Most scalars a call carries each way.
inline constexpr std::uint32_t kMaxScalars = 16;
// Largest structure input or output of one call, bytes.
inline constexpr std::size_t kMaxStructureSize = 16384;

// Synchronous external method with scalars and structures.
// In: `scalarInput[scalarInputCount]`, `input[inputSize]`.
// Out: `*scalarOutputCount` is the capacity on entry and the count received
// on return; `*outputSize` likewise for `output` (bytes). Null counts mean 0.
IOReturn connectCallMethod(ConnectionHandle connection, std::uint32_t selector,
                           const std::uint64_t* scalarInput, std::uint32_t scalarInputCount,
                           const void* input, std::size_t inputSize,
                           std::uint64_t* scalarOutput, std::uint32_t* scalarOutputCount,
                           void* output, std::size_t* outputSize);

// Synchronous external method with one structure input and one structure
// output (either may be empty). `*outputSize`: capacity in, bytes received out.
IOReturn connectCallStructMethod(ConnectionHandle connection, std::uint32_t selector,
                                 const void* input, std::size_t inputSize,
                                 void* output, std::size_t* outputSize);

// Completion callout. `args` points to `numArgs` 64-bit arguments, except
// that with exactly one argument the platform passes the argument value
// itself in place of the pointer (cast to void*). Runs on the thread that
// dispatches the port the call named.
using AsyncCallout = void (*)(void* refcon, IOReturn result, void* args, std::uint32_t numArgs);

// Asynchronous external method: like connectCallStructMethod, and the driver
// may keep the completion and send it any number of times to `wakePort`,
// which runs `callout(refcon, ...)` for each. Deliveries end when the driver
// drops the completion (it does when the connection is released) or when the
// port is destroyed. Completions the caller does not read are dropped by the
// driver once the port's queue is full; they never stall the driver.
IOReturn connectCallAsyncStructMethod(ConnectionHandle connection, std::uint32_t selector,
                                      PortHandle wakePort, AsyncCallout callout, void* refcon,
                                      const void* input, std::size_t inputSize,
                                      void* output, std::size_t* outputSize);

// Map options.
inline constexpr std::uint32_t kMapAnywhere = 0x1;

// Asks the driver for the connection's client memory of `memoryType` and
// maps it into this process. On success `*address` and `*size` (bytes; the
// memory's length) are set. Only kMapAnywhere placement is supported
// (kIOReturnUnsupported otherwise). The driver's status is returned unchanged.
IOReturn connectMapMemory(ConnectionHandle connection, std::uint32_t memoryType,
                          std::uint32_t options, std::uint64_t* address, std::uint64_t* size);

// Asks the driver again for the connection's client memory of `memoryType`
// and removes this connection's mapping of that memory at `address`. No
// mapping of that memory at that address: kIOReturnBadArgument, nothing
// unmapped. The driver's refusal is returned unchanged.
IOReturn connectUnmapMemory(ConnectionHandle connection, std::uint32_t memoryType,
                            std::uint64_t address);

// The region query of a task: finds the first mapped region of this process
// that ends above `address` (the region containing it, or the next one).
// True with its start and size (bytes) when one exists.
bool vmRegion(std::uint64_t address, std::uint64_t* regionStart, std::uint64_t* regionSize);

// How long a call waits for its reply before giving up with kIOReturnTimeout
// (process-wide; default 30 s). Driver methods never legitimately take long;
// this only keeps a wedged host from hanging its clients forever.
void setCallTimeout(std::chrono::milliseconds timeout);

// A port on which asynchronous completions arrive. Create it, hand its
// `machPort()` to asynchronous calls, and dispatch it: add it to a RunLoop,
// or poll `fd()` for readability and call `dispatchPending()`.
//
// Thread model: create/destroy from any thread; dispatch from one thread at a
// time (callouts run there, in arrival order). Destroying the port makes
// later deliveries to it fail at the driver (dropped there).
class NotificationPort {
public:
    // A new port, or nullptr when the socket pair cannot be made.
    static std::shared_ptr<NotificationPort> create();
    ~NotificationPort();
    NotificationPort(const NotificationPort&) = delete;
    NotificationPort& operator=(const NotificationPort&) = delete;

    // The handle passed as `wakePort`.
    PortHandle machPort() const { return handle_; }

    // Readable when completions wait.
    int fd() const;

    // Runs the callouts of every completion already waiting; returns how many
    // ran. Never blocks.
    std::size_t dispatchPending();

    // Waits up to `timeout` for a completion, then dispatches what waits.
    // Returns how many callouts ran (0 on timeout).
    std::size_t waitAndDispatch(std::chrono::milliseconds timeout);

    struct Impl;

private:
    NotificationPort() = default;
    std::unique_ptr<Impl> impl_;
    PortHandle handle_ = 0;
};

// A thread's dispatch loop over notification ports.
//
// Thread model: `current()` gives the calling thread's loop; `run()` runs on
// that thread until `stop()`, dispatching completions of its ports there;
// `stop()` and `addPort()` may be called from any thread. A `stop()` that
// comes while the loop is not running makes the next `run()` return at once,
// so a stop never gets lost between two runs.
class RunLoop {
public:
    // The calling thread's loop (created on first use; shared), or nullptr
    // when its descriptors cannot be made (e.g. the process is out of file
    // descriptors); a later call tries again.
    static std::shared_ptr<RunLoop> current();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Adds a port (held weakly: a destroyed port drops out by itself).
    void addPort(const std::shared_ptr<NotificationPort>& port);
    void removePort(const NotificationPort& port);

    // Dispatches until stop(). Returns after stop() (at once for a pending one).
    void run();
    void stop();

    struct Impl;

private:
    RunLoop();
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::iokit
