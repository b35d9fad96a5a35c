#pragma once
// Where the media ports of simulated cards send their packets.
//
// `MediaSwitch`: the simulated network inside the driver host. Every port
// has a unicast IPv4 address and a set of multicast groups it has joined; a
// datagram goes to every other port whose address it names or that joined
// its group (and to the taps tests attach). Delivery runs on the sender's
// thread; a handler must not send or detach from inside a delivery. A port
// or tap removed returns only once deliveries to it have ended.
//
// `NamespacePort`: a card port as UDP sockets opened inside a network
// namespace named by the user (/run/netns/<name>), for outside programs.
// Each flow (source address and port, destination) sends from a socket of
// its own, with a lock of its own so that a card's engine threads send in
// parallel, bound to the flow's source port and connected to its
// destination, whose TTL and TOS are set when they change rather than per
// datagram; a batch of datagrams goes out in `sendmmsg` calls, runs of up to
// four datagrams of one size as one segmentation send (UDP_SEGMENT).
// Receiving sockets are bound to the destination ports the receive pipes
// use and hold exactly the multicast memberships they ask for
// (source-specific where a source is named); a thread receives, takes
// segmentation groups whole (UDP_GRO) and cuts them apart, and hands
// datagrams to the port's handler. A card's two ports share that thread.
// While datagrams keep coming, it reads its sockets at a short interval
// instead of being woken by each.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

namespace sim {

struct Datagram {
    std::uint32_t srcIp = 0;
    std::uint32_t dstIp = 0;
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint16_t vlan = 0xFFFF;  // none
    std::uint8_t ttl = 64;
    std::uint8_t dscp = 0;  // the upper six bits of the IPv4 TOS byte
    std::vector<std::uint8_t> payload;
    // Receive: the steady time (ns) the datagram reached the port, 0 for
    // now. A datagram with no payload and a time says the port delivered
    // everything that reached it before that time.
    std::uint64_t arrivalNs = 0;
};

// A multicast membership a receiving socket holds: any-source when `source`
// is 0, else source-specific.
struct Membership {
    std::uint32_t group = 0;
    std::uint32_t source = 0;
    auto operator<=>(const Membership&) const = default;
};

// A UDP destination port the receive pipes take: the memberships wanted on
// it, and which of the card's streams its datagrams are for (the first pipe
// that takes it), so that a stream's two legs are read together.
struct ReceivePort {
    std::set<Membership> memberships;
    unsigned stream = 0;
};

inline bool isMulticast(std::uint32_t ip) { return (ip >> 28) == 0xE; }
std::string ipText(std::uint32_t ip);
// Dotted decimal to a host-order value; false when not an address.
bool parseIp(const std::string& text, std::uint32_t& ip);

// A received datagram whose bytes stay where the port received them, for
// the length of the handler call that hands it over: the port's receive
// buffer is not copied once more on its way to the card.
struct DatagramView {
    std::uint32_t srcIp = 0;
    std::uint32_t dstIp = 0;
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint16_t vlan = 0xFFFF;  // none
    std::span<const std::uint8_t> payload;
    // As Datagram::arrivalNs.
    std::uint64_t arrivalNs = 0;

    static DatagramView of(const Datagram& d)
    {
        return {d.srcIp, d.dstIp, d.srcPort, d.dstPort, d.vlan, d.payload, d.arrivalNs};
    }
};

using DatagramHandler = std::function<void(const Datagram&)>;
// Datagrams of one port in the order they came.
using DatagramBatchHandler = std::function<void(std::span<const DatagramView>)>;

// What a card's media side sees of one of its ports.
class MediaPort {
public:
    virtual ~MediaPort() = default;
    virtual void send(const Datagram& datagram) = 0;
    // Datagrams in order, as one batch.
    virtual void send(std::span<const Datagram* const> batch)
    {
        for (const Datagram* d : batch) {
            send(*d);
        }
    }
    // True when what this port sends needs no order against what the
    // card's other port sends (separate sockets), so that a card may hand
    // each port its share of a batch at once. The simulated switch delivers
    // on the sender's thread: there the order across ports is what a
    // receiver sees, and it is kept.
    virtual bool batchesPerPort() const { return false; }
    virtual void setAddress(std::uint32_t ip) = 0;
    virtual void setGroups(std::set<std::uint32_t> groups) = 0;
    // What the receive pipes take: every UDP destination port in use with
    // the multicast memberships wanted on it and the stream it carries. The
    // whole wanted state each time: memberships no longer named are left.
    virtual void receiveOn(const std::map<std::uint16_t, ReceivePort>& /*wanted*/) {}
};

class MediaSwitch {
public:
    MediaSwitch();
    ~MediaSwitch();
    MediaSwitch(const MediaSwitch&) = delete;
    MediaSwitch& operator=(const MediaSwitch&) = delete;

    // A new port; `handler` receives what the switch delivers to it.
    std::unique_ptr<MediaPort> attach(DatagramHandler handler);

    // Sees every datagram sent; returns an id for `removeTap`.
    int addTap(DatagramHandler tap);
    void removeTap(int id);

    std::uint64_t delivered() const { return delivered_.load(); }

    // The process-wide switch of the driver host.
    static MediaSwitch& shared();

private:
    class Port;
    struct Entry {
        std::uint32_t address = 0;
        std::set<std::uint32_t> groups;
        std::shared_ptr<DatagramHandler> handler;
    };
    void send(int from, const Datagram& datagram);
    void update(int id, const std::function<void(Entry&)>& f);
    void detach(int id);

    mutable std::mutex mutex_;
    // Held shared while handlers run, so that detaching waits for them.
    // Handlers never send from inside a delivery.
    std::shared_mutex deliveryMutex_;
    std::map<int, Entry> ports_;                              // guarded by mutex_
    std::map<int, std::shared_ptr<DatagramHandler>> taps_;    // guarded by mutex_
    int nextId_ = 1;                                          // guarded by mutex_
    std::atomic<std::uint64_t> delivered_{0};
};

// While datagrams keep coming, a namespace port reads its sockets once
// every this long rather than being woken by each.
inline constexpr std::chrono::nanoseconds kReceiveDrainInterval = std::chrono::microseconds(250);

// The thread that reads the receiving sockets of the namespace ports that
// share it (media_network.cpp).
class NamespaceReceiver;

// A port as a UDP socket inside the network namespace `netns`. Nothing, with
// `error` set, when the namespace cannot be entered or the socket not made.
// Its receiving sockets are read by `receiver` (shared with the card's
// other port), or by a thread of its own when none is given.
std::unique_ptr<MediaPort> openNamespacePort(const std::string& netns, DatagramBatchHandler handler,
                                             std::string* error,
                                             std::shared_ptr<NamespaceReceiver> receiver = nullptr);
// A receiving thread for ports to share; it runs from the first socket given it.
std::shared_ptr<NamespaceReceiver> makeNamespaceReceiver();

namespace detail {
// Tests: every receiving thread acts after each pass as one that stays
// behind (true: it hands half of its streams to another thread) or that
// kept up a while (false: it gives them back); nothing: as measured.
void setReceiveLoadForTest(std::optional<bool> overloaded);
}  // namespace detail

}  // namespace sim
