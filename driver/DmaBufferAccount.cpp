#include "driver/DmaBufferAccount.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

// Leases outlive the account object (a client's mapping may hold one past
// the host's stop), so the counts live in a state the leases share.
struct DmaBufferAccount::State {
    explicit State(Shares s) : shares(s) {}

    const Shares shares;
    mutable std::mutex mutex;
    std::size_t total = 0;                                    // guarded by mutex
    std::unordered_map<std::uint64_t, std::size_t> processes; // guarded by mutex; no zero entries
    // Per connection a counter of its own, which its leases keep: a
    // forgotten connection's counter leaves the map, and its leases go on
    // counting down what nobody reads any more.
    std::unordered_map<const void*, std::shared_ptr<std::size_t>> connections; // guarded by mutex
    // Bytes of each window each process holds, by (window, process); no
    // zero entries.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> windows; // guarded by mutex
};

// Counts nothing until `counted` is set under the account's lock, so that
// one made and then not handed out goes away without a trace.
struct DmaBufferAccount::Lease {
    Lease(std::shared_ptr<State> s, std::optional<std::uint64_t> o) : state(std::move(s)), owner(o) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    ~Lease()
    {
        std::lock_guard lock(state->mutex);
        if (!counted) {
            return;
        }
        --state->total;
        const auto process = owner ? state->processes.find(*owner) : state->processes.end();
        if (process != state->processes.end() && --process->second == 0) {
            state->processes.erase(process);
        }
        if (connection) {
            --*connection;
        }
    }

    const std::shared_ptr<State> state;
    const std::optional<std::uint64_t> owner; // none: the host's own
    std::shared_ptr<std::size_t> connection;  // guarded by state->mutex
    bool counted = false;                     // guarded by state->mutex
};

// Room in one window; as a Lease, counts nothing until `counted` is set.
struct DmaBufferAccount::WindowLease {
    WindowLease(std::shared_ptr<State> s, std::pair<std::uint64_t, std::uint64_t> k, std::uint64_t b)
        : state(std::move(s)), key(k), bytes(b)
    {
    }
    WindowLease(const WindowLease&) = delete;
    WindowLease& operator=(const WindowLease&) = delete;

    ~WindowLease()
    {
        std::lock_guard lock(state->mutex);
        if (!counted) {
            return;
        }
        const auto held = state->windows.find(key);
        if (held != state->windows.end() && (held->second -= std::min(held->second, bytes)) == 0) {
            state->windows.erase(held);
        }
    }

    const std::shared_ptr<State> state;
    const std::pair<std::uint64_t, std::uint64_t> key; // window, process
    const std::uint64_t bytes;
    bool counted = false; // guarded by state->mutex
};

DmaBufferAccount::DmaBufferAccount(Shares shares) : state_(std::make_shared<State>(shares)) {}

DmaBufferAccount::~DmaBufferAccount() = default;

DmaBufferAccount::Shares DmaBufferAccount::sharesOf(const HostDescriptorBudget& budget, std::size_t mappings)
{
    return {budget.buffers, budget.buffersPerProcess, budget.buffersPerConnection, mappings};
}

std::shared_ptr<const void> DmaBufferAccount::take(std::uint64_t owner, const void* connection,
                                                   Refusal* refusal)
{
    // Made before the lock, released after it (declared first), counted
    // only once nothing can fail any more.
    auto lease = std::make_shared<Lease>(state_, owner);
    auto fresh = connection != nullptr ? std::make_shared<std::size_t>(0) : nullptr;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto process = s.processes.find(owner);
    const std::size_t ofProcess = process == s.processes.end() ? 0 : process->second;
    std::shared_ptr<std::size_t> counter;
    if (connection != nullptr) {
        const auto found = s.connections.find(connection);
        counter = found != s.connections.end() ? found->second : fresh;
    }
    Refusal full;
    if (ofProcess >= s.shares.perProcess) {
        full = {"buffers of the process", ofProcess, s.shares.perProcess};
    } else if (counter && *counter >= s.shares.perConnection) {
        full = {"buffers of the connection", *counter, s.shares.perConnection};
    } else if (s.total >= s.shares.total) {
        full = {"buffers of every process", s.total, s.shares.total};
    } else if ((s.total + 1) * kMappingsPerBuffer > s.shares.mappings) {
        full = {"mappings of every process", s.total * kMappingsPerBuffer, s.shares.mappings};
    }
    if (!full.what.empty()) {
        if (refusal != nullptr) {
            *refusal = std::move(full);
        }
        return nullptr;
    }
    if (counter && counter == fresh) {
        s.connections.emplace(connection, counter);
    }
    std::size_t& processCount = s.processes[owner];
    ++processCount;
    ++s.total;
    if (counter) {
        ++*counter;
    }
    lease->connection = std::move(counter);
    lease->counted = true;
    return lease;
}

std::shared_ptr<const void> DmaBufferAccount::hold()
{
    auto lease = std::make_shared<Lease>(state_, std::nullopt);
    std::lock_guard lock(state_->mutex);
    ++state_->total;
    lease->counted = true;
    return lease;
}

std::shared_ptr<const void> DmaBufferAccount::takeWindow(std::uint64_t window, std::uint64_t windowSize,
                                                         std::uint64_t owner, std::uint64_t bytes,
                                                         Refusal* refusal)
{
    const std::pair<std::uint64_t, std::uint64_t> key{window, owner};
    const std::uint64_t share = windowShareOf(windowSize);
    // Made before the lock, released after it, as take's.
    auto lease = std::make_shared<WindowLease>(state_, key, bytes);
    std::lock_guard lock(state_->mutex);
    const auto found = state_->windows.find(key);
    const std::uint64_t held = found == state_->windows.end() ? 0 : found->second;
    if (bytes > share || held > share - bytes) {
        if (refusal != nullptr) {
            *refusal = {"device address window of the process", static_cast<std::size_t>(held),
                        static_cast<std::size_t>(share)};
        }
        return nullptr;
    }
    state_->windows[key] = held + bytes;
    lease->counted = true;
    return lease;
}

std::uint64_t DmaBufferAccount::windowHeldBy(std::uint64_t window, std::uint64_t owner) const
{
    std::lock_guard lock(state_->mutex);
    const auto found = state_->windows.find({window, owner});
    return found == state_->windows.end() ? 0 : found->second;
}

void DmaBufferAccount::forgetConnection(const void* connection)
{
    std::lock_guard lock(state_->mutex);
    state_->connections.erase(connection);
}

DmaBufferAccount::Shares DmaBufferAccount::shares() const
{
    return state_->shares;
}

std::size_t DmaBufferAccount::heldBy(std::uint64_t owner) const
{
    std::lock_guard lock(state_->mutex);
    const auto process = state_->processes.find(owner);
    return process == state_->processes.end() ? 0 : process->second;
}

std::size_t DmaBufferAccount::held() const
{
    std::lock_guard lock(state_->mutex);
    return state_->total;
}
