#pragma once
// What the clients' DMA buffers hold of the driver host's descriptors and
// mappings, over every PCI function the host serves: each buffer costs one
// descriptor (its memory file) and two mappings (HostMappingBudget.h), so
// the buffers one connection, one process and every process together may
// hold are shares of the host's descriptor limit (HostDescriptorBudget.h),
// and all of them together within the mappings the host leaves them. A
// share that is full refuses the next buffer.
// The cards' own buffers (the ancillary engines') count in the total too,
// since they hold descriptors all the same, but are never refused.
//
// A buffer holds its place through a lease, released when the last copy
// goes: its elements keep it (in the buffer, in a DMA command, in a
// client's mapping the runtime still holds), so a buffer freed while its
// process still maps it counts until the mapping goes, as its descriptor
// does. Another process's mapping holds a lease of that process instead.
//
// Each card's device address window is shared out too: the elements of a
// buffer take room in the window of the card they were made on (their
// pages and the guard the window keeps after each), and one process may
// hold at most a part of each window (windowShareOf), so that another
// process always finds room for its buffers there. That room is held by
// the buffer for as long as the card can reach its elements (a client's
// mapping holds none of it).
//
// Connections are identities only (never dereferenced). Once a connection
// is forgotten its leases count for their process alone, and a new
// connection at the same address starts from nothing.
//
// Thread model: thread-safe; one lock, taken last (a lease may be taken or
// released under the buffer pool's lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/HostDescriptorBudget.h"

class DmaBufferAccount {
public:
    struct Shares {
        std::size_t total = 0;         // buffers of every process together
        std::size_t perProcess = 0;    // of one process, whichever connection made them
        std::size_t perConnection = 0; // made over one connection
        // Host mappings every buffer together may hold, the cards' own too.
        std::size_t mappings = static_cast<std::size_t>(-1);
    };
    // Host mappings one buffer holds.
    static constexpr std::size_t kMappingsPerBuffer = 2;

    // Why a lease was refused: the share that is full, what is held of it
    // and its size.
    struct Refusal {
        std::string what;
        std::size_t held = 0;
        std::size_t share = 0;
    };

    explicit DmaBufferAccount(Shares shares);
    ~DmaBufferAccount();
    DmaBufferAccount(const DmaBufferAccount&) = delete;
    DmaBufferAccount& operator=(const DmaBufferAccount&) = delete;

    // The buffer shares of a host's budget, within `mappings` host
    // mappings.
    static Shares sharesOf(const HostDescriptorBudget& budget,
                           std::size_t mappings = static_cast<std::size_t>(-1));

    // One buffer's place for process `owner`, made over `connection`
    // (null: counted for the process only). Null when a share is full,
    // with `refusal` (may be null) saying which.
    std::shared_ptr<const void> take(std::uint64_t owner, const void* connection, Refusal* refusal);

    // A place for one of the host's own buffers: counted in the total,
    // never refused.
    std::shared_ptr<const void> hold();

    // The part of a card's device address window one process may hold:
    // half, so that a newcomer finds as much room as any process holds,
    // beside the cards' own buffers.
    static constexpr std::uint64_t kWindowShareParts = 2;
    static std::uint64_t windowShareOf(std::uint64_t windowSize) { return windowSize / kWindowShareParts; }

    // `bytes` of the device address window `window` (an identity: one a
    // card), whose size is `windowSize`, for process `owner`. Null when
    // the process's share of it is full, with `refusal` (may be null)
    // saying so.
    std::shared_ptr<const void> takeWindow(std::uint64_t window, std::uint64_t windowSize,
                                           std::uint64_t owner, std::uint64_t bytes, Refusal* refusal);
    // Bytes of window `window` that `owner` holds.
    std::uint64_t windowHeldBy(std::uint64_t window, std::uint64_t owner) const;

    // `connection` went away: what it made counts for its process only.
    void forgetConnection(const void* connection);

    Shares shares() const;
    // Places held: by `owner`, and by every process.
    std::size_t heldBy(std::uint64_t owner) const;
    std::size_t held() const;

private:
    struct State;
    struct Lease;
    struct WindowLease;
    std::shared_ptr<State> state_;
};
