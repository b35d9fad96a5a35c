#pragma once
// The HPS end of a simulated card's pass-through: the card's side of the
// slot protocol on the slot memory in BAR 1, relayed to a TUN interface of
// its own.
//
// The card consumes the host's out region and produces into the host's in
// region (the packet queue in HPS mode), polling every `sleepUs`
// microseconds as its boot arguments say ("mactun=a/30,0,100us"). Packets it
// takes are written to its TUN interface, which carries the card's end of
// the /30 tunnel (local address = the tunnel address, peer = the host end);
// packets the interface delivers go into the in region. The interface is
// made in the network namespace named by `netns`, so that, with the host's
// pass-through in another namespace, real IP traffic crosses the slot
// memory. Optionally the end serves the card's HPS REST API in that
// namespace at the tunnel address.
//
// Thread model: two relay threads (interface to slots, slots to interface)
// and the packet queue's receiving thread; start and stop from one
// controlling thread. `stop()` wakes every wait and joins, promptly, also
// while the host has stopped consuming.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace PassThrough {
class CPacketQueueDevice;
class CTUN_Device;
}  // namespace PassThrough
namespace sim::hps {
class HpsServer;
class SharedHpsState;
}  // namespace sim::hps

namespace sim {

class SlotMemoryRegion;

struct PassThroughHpsSettings {
    std::string address;             // the tunnel address (the HPS's end of the /30), dotted IPv4
    std::string netns;               // absolute path of a network namespace file; empty: this process's
    std::string tunName;             // interface name asked for; empty: the kernel picks one
    unsigned long memOffset = 0;     // bytes added to both regions (a multiple of 8)
    unsigned long inMemSize = 15200;   // bytes of the host's in region
    unsigned long outMemSize = 15200;  // bytes of the host's out region
    long long sleepUs = 100;         // poll pause, microseconds (below 1: none)
    int restPort = -1;               // serve the HPS REST API at address:restPort; -1: do not
};

class PassThroughHps {
public:
    // Opens the interface (in the namespace) and starts relaying. `state`
    // (may be null: defaults of card `cardIndex`) backs the REST API when it
    // is served. Throws std::runtime_error with the reason; nothing is left
    // running then.
    PassThroughHps(std::shared_ptr<SlotMemoryRegion> region, const PassThroughHpsSettings& settings,
                   std::shared_ptr<hps::SharedHpsState> state = nullptr, unsigned cardIndex = 0);
    ~PassThroughHps();
    PassThroughHps(const PassThroughHps&) = delete;
    PassThroughHps& operator=(const PassThroughHps&) = delete;

    // Stops relaying and removes the interface; harmless when repeated.
    void stop();

    const PassThroughHpsSettings& settings() const { return settings_; }
    std::string tunName() const;
    std::uint16_t restPort() const;  // 0 when the REST API is not served
    bool running() const;            // both relays still run
    std::string lastError() const;   // why a relay ended, empty while none did
    std::uint64_t packetsToTun() const { return toTun_.load(); }
    std::uint64_t packetsFromTun() const { return fromTun_.load(); }

private:
    void relay(bool toSlots);

    const PassThroughHpsSettings settings_;
    std::shared_ptr<SlotMemoryRegion> region_;
    std::shared_ptr<PassThrough::CPacketQueueDevice> queue_;
    std::shared_ptr<PassThrough::CTUN_Device> tun_;
    std::unique_ptr<hps::HpsServer> server_;
    std::string tunName_;
    std::atomic<bool> quit_{false};
    std::atomic<int> relaysRunning_{0};
    std::atomic<std::uint64_t> toTun_{0};
    std::atomic<std::uint64_t> fromTun_{0};
    mutable std::mutex errorMutex_;
    std::string lastError_;  // guarded by errorMutex_
    std::mutex stopMutex_;   // serialises stop
    std::thread tunToSlotsThread_;
    std::thread slotsToTunThread_;
};

}  // namespace sim
