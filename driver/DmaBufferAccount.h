#pragma once
// What the clients' DMA buffers hold of the driver host's descriptors, over
// every PCI function the host serves: each buffer costs one (its memory
// file), so the buffers one connection, one process and every process
// together may hold are shares of the host's descriptor limit
// (HostDescriptorBudget.h). A share that is full refuses the next buffer.
// The cards' own buffers (the ancillary engines') count in the total too,
// since they hold descriptors all the same, but are never refused.
//
// A buffer holds its place through a lease, released when the last copy
// goes: the memory file keeps it while anything keeps the file open (an
// element, a DMA command, a client's mapping the runtime still holds), so
// a buffer freed while still mapped counts until the mapping goes, as its
// descriptor does.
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
    };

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

    // The buffer shares of a host's budget.
    static Shares sharesOf(const HostDescriptorBudget& budget);

    // One buffer's place for process `owner`, made over `connection`
    // (null: counted for the process only). Null when a share is full,
    // with `refusal` (may be null) saying which.
    std::shared_ptr<const void> take(std::uint64_t owner, const void* connection, Refusal* refusal);

    // A place for one of the host's own buffers: counted in the total,
    // never refused.
    std::shared_ptr<const void> hold();

    // `connection` went away: what it made counts for its process only.
    void forgetConnection(const void* connection);

    Shares shares() const;
    // Places held: by `owner`, and by every process.
    std::size_t heldBy(std::uint64_t owner) const;
    std::size_t held() const;

private:
    struct State;
    struct Lease;
    std::shared_ptr<State> state_;
};
