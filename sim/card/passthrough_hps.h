#pragma once
// The HPS end of a simulated card's pass-through: the card's side of the
// slot protocol on the slot memory in BAR 1, relayed to a TUN interface of
// its own.
//
// The card consumes the host's out region and produces into the host's in
// region, slot by slot at a cursor per region, as the host does with the
// roles exchanged. Packets it takes are written to its TUN interface, which
// carries the card's end of the /30 tunnel (local address = the tunnel
// address, peer = the host end); packets the interface delivers go into the
// in region. The interface is made in the network namespace named by
// `netns`, so that, with the host's pass-through in another namespace, real
// IP traffic crosses the slot memory. Optionally the end serves the card's
// HPS REST API in that namespace at the tunnel address.
//
// Waiting: a side with nothing to do polls again after `sleepUs`
// microseconds, as its boot arguments say ("mactun=a/30,0,100us"). It also
// publishes the slot memory's wake block (PassThrough::SlotWakeBlock): a
// host that rings it wakes the waiting side as soon as it fills an out slot
// or frees an in slot, and this end rings the host's bells when it fills an
// in slot or frees an out slot. After work a side first polls briefly
// without sleeping, so that a stream of packets costs no wake-ups. A host
// that does not ring is served at the poll pause, as before.
//
// Thread model: two relay threads (slots to interface, interface to
// slots), each the only user of its region's cursor; start and stop from
// one controlling thread. `stop()` wakes every wait and joins, promptly,
// also while the host has stopped consuming.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "passthrough/tun/slot_memory.h"

namespace platform::tun {
class TunDevice;
}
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
    // One region as this end walks it.
    struct Ring {
        unsigned char* first = nullptr;  // the region's first slot in this process
        std::uint64_t count = 0;         // slots
        std::uint64_t cursor = 0;        // the slot handled next
        unsigned char* at() const;       // the slot at the cursor
        void advance() { cursor = cursor + 1 == count ? 0 : cursor + 1; }
    };

    void relay(bool toSlots);
    void slotsToTun();  // consumer of the host's out region
    void tunToSlots();  // producer into the host's in region
    // Nothing to do at `slot`: poll again at once after recent work,
    // otherwise sleep until the host rings `filled` (or the freed bell) or
    // the poll pause ends. `ready` tells whether the slot needs no wait.
    template <class Ready>
    void waitForSlot(bool filled, std::chrono::steady_clock::time_point idleSince, Ready ready);
    void failRelay(const std::string& why);
    // Tells a host that sleeps on the wake block that an in slot was filled
    // (`filled`) or an out slot freed.
    void ringHost(bool filled);

    const PassThroughHpsSettings settings_;
    std::shared_ptr<SlotMemoryRegion> region_;
    Ring fromHost_;  // the host's out region
    Ring toHost_;    // the host's in region
    unsigned char* wakeBlock_ = nullptr;  // the wake block, null when a slot lies there
    bool published_ = false;              // the wake block carries the magic (controlling thread)
    PassThrough::SlotBell stopBell_{};    // the poll pause when no wake block is published
    std::unique_ptr<platform::tun::TunDevice> tun_;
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
