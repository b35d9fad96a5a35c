/*
 * Passes ancillary data descriptors between callers and the card, per numbered pipe. For sending,
 * push_descriptor queues an entry, a FrequencyThread per frame rate submits the entries due for
 * the next frame, and WritebackThreadTX removes them once the card reports them done. For
 * receiving, WritebackThreadRX moves ring entries into the pipe's queues, which a callback or
 * pop_writeback_info empties. Pipes are held by shared pointers in maps that are replaced, not
 * edited, so threads can walk them without a lock. Register the access functions before
 * configuration() and before creating transmit pipes.
 */
#include "streaming/zir/anc/zir_anc_macOS.h"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <random>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/time/qvn_time.h"

namespace {

constexpr const char* kCategory = "anc";
// Marks that this code sets in the first and second word of a ring entry after handling it, so
// that the same slot can be told from a fresh one on the next round.
constexpr std::uint64_t kConsumedFirst = 1ull << 22;
constexpr std::uint64_t kConsumedSecond = 1ull << 47;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;

// The mask is the bit that announces this rate in a tick message, and st2059 is the code given to
// the alignment functions. Zero in either means that the rate has none.
struct RateRow {
    qvn_frame_rate_t rate;
    double numerator;
    double denominator;  // period = numerator / denominator ms
    std::uint32_t mask;
    int st2059;
};

// The period of 59.94P is 1001000 / 60000 = 16.6833 ms. The first three rows have no mask and no
// code: no tick is routed to them, and their threads make no passes.
constexpr RateRow kRateRows[] = {
    {QVN_FRAME_RATE_50I, 1000, 25, 0, 0},
    {QVN_FRAME_RATE_59_94I, 1001000, 30000, 0, 0},
    {QVN_FRAME_RATE_60I, 1000, 30, 0, 0},
    {QVN_FRAME_RATE_50P, 1000, 50, 0x400, 3},
    {QVN_FRAME_RATE_59_94P, 1001000, 60000, 0x800, 2},
    {QVN_FRAME_RATE_60P, 1000, 60, 0x1000, 1},
    {QVN_FRAME_RATE_90P, 1000, 90, 0x20000, 9},
    {QVN_FRAME_RATE_96P, 1000, 96, 0x40000, 10},
    {QVN_FRAME_RATE_100P, 1000, 100, 0x80000, 11},
    {QVN_FRAME_RATE_120P, 1000, 120, 0x100000, 12},
};

// Null means that the rate is not in the table; each caller then picks its own fallback.
const RateRow* row(qvn_frame_rate_t rate)
{
    for (const RateRow& r : kRateRows) {
        if (r.rate == rate) {
            return &r;
        }
    }
    return nullptr;
}

// The write-back rings are memory the card writes while these threads read
// and mark it: every word is one atomic 64-bit access, as the device sees it.
std::atomic_ref<std::uint64_t> ringWord(volatile std::uint8_t* ring, std::uint64_t index, unsigned word)
{
    // An entry is 16 bytes, that is two 64-bit words. Nothing is bounds-checked here: callers pass
    // a ring that is not null and an index already reduced modulo the entry count.
    return std::atomic_ref<std::uint64_t>(
        reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(ring) + index * 16)[word]);
}

std::uint64_t readWord(volatile std::uint8_t* ring, std::uint64_t index, unsigned word)
{
    return ringWord(ring, index, word).load(std::memory_order_acquire);
}

void markConsumed(volatile std::uint8_t* ring, std::uint64_t index)
{
    // An OR keeps the other bits of the word. The two words are marked one after the other, so for
    // a moment one mark can be visible alone.
    ringWord(ring, index, 0).fetch_or(kConsumedFirst, std::memory_order_release);
    ringWord(ring, index, 1).fetch_or(kConsumedSecond, std::memory_order_release);
}

bool isStale(volatile std::uint8_t* ring, std::uint64_t index)
{
    // Either mark is enough: a fresh entry has to have replaced both words, so one leftover mark
    // means that the slot is not completely rewritten yet.
    return (readWord(ring, index, 0) & kConsumedFirst) != 0 || (readWord(ring, index, 1) & kConsumedSecond) != 0;
}

// Looks at a stale entry twice more, 100 µs apart; true when it stayed stale.
bool staysStale(volatile std::uint8_t* ring, std::uint64_t index)
{
    // The loop ends as soon as the entry turns fresh, so the wait is about 200 µs at worst.
    for (int i = 0; i < 2 && isStale(ring, index); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return isStale(ring, index);
}

std::uint64_t writeIndexOf(const zir_anc_func_read_pci& read, std::uint64_t reg, std::uint64_t entries,
                           std::uint64_t fallback)
{
    std::uint64_t value = 0;
    if (!read || read(reg, &value) != 0) {
        // A failed read keeps the ring where it was: nothing is handled on a
        // guessed index.
        return fallback;
    }
    // The index sits in the top 16 bits of the register: 0x0005000000000000 with 1024 entries
    // gives 5. The modulo keeps it inside the ring, and the zero test avoids a division by zero.
    const std::uint64_t index = value >> 48;
    return entries == 0 ? 0 : index % entries;
}

void setUserInteractive()
{
    // The closest Linux has to a user-interactive class: the highest normal
    // priority the thread may take without privileges is its current one;
    // nothing to change.
}

std::mt19937& shuffleEngine()
{
    // Creating a static local is thread-safe, but drawing numbers from it is not, so callers hold
    // g_shuffleMutex. The transmit write-back thread and the callback thread both shuffle.
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}
std::mutex g_shuffleMutex;

}  // namespace

// ---- Pipes and resources ------------------------------------------------------

zir_anc_macOS_pipe::zir_anc_macOS_pipe(bool rx, std::uint8_t pipe, qvn_frame_rate_t r, zir_anc_rx_callback cb)
    : is_rx(rx ? 1 : 0), pipe_num(pipe), rate(r), callback(std::move(cb))
{
    // Room for 100 entries avoids early reallocation. It is no limit: push_descriptor keeps
    // appending beyond it.
    tx.list.reserve(100);
}

void zir_anc_macOS_pipe::notifyAll()
{
    {
        // Taking the empty lock is deliberate. The active flag changes outside this mutex, so a
        // waiter might have checked it and not yet gone to sleep; passing through the mutex makes
        // sure that it sleeps, and the notification is not lost.
        std::lock_guard<std::mutex> hold(tx.mutex);
    }
    tx.cv.notify_all();
    for (auto& q : rx) {
        {
            std::lock_guard<std::mutex> hold(q.mutex);
        }
        q.cv.notify_all();
    }
}

// Empties the pipe's data but touches neither the active flag nor the waiters, so callers handle
// those themselves, in the right order.
void zir_anc_macOS_pipe::clear()
{
    {
        std::lock_guard<std::mutex> hold(tx.mutex);
        tx.list.clear();
        tx.space_freed = false;
        // After this the write-back check expects ids to start again at 1 or 0.
        tx.last_id = 0;
        tx.expired = 0;
    }
    for (auto& q : rx) {
        std::lock_guard<std::mutex> hold(q.mutex);
        q.queue.clear();
        q.has_data = false;
    }
}

// The map starts empty, not null, so readers can use a snapshot without testing the pointer.
zir_anc_macOS_resource::zir_anc_macOS_resource() : map_(std::make_shared<const Map>()) {}

std::shared_ptr<const zir_anc_macOS_resource::Map> zir_anc_macOS_resource::snapshot() const
{
    // The lock protects just the copying of the pointer. A published map is not changed any more,
    // so the reader may walk it afterwards without holding anything.
    std::lock_guard<std::mutex> hold(map_mutex_);
    return map_;
}

void zir_anc_macOS_resource::add_pipe(std::uint8_t pipe, zir_anc_pipe_ptr p)
{
    // Copies the map, changes the copy and publishes it. A pipe already stored under this number
    // is replaced, and threads still holding the old one keep it alive until they let go.
    std::lock_guard<std::mutex> hold(map_mutex_);
    auto next = std::make_shared<Map>(*map_);
    (*next)[pipe] = std::move(p);
    map_ = std::move(next);
}

void zir_anc_macOS_resource::remove_pipe(std::uint8_t pipe)
{
    std::lock_guard<std::mutex> hold(map_mutex_);
    // An unknown number returns early and saves copying the map.
    if (map_->find(pipe) == map_->end()) {
        return;
    }
    auto next = std::make_shared<Map>(*map_);
    next->erase(pipe);
    map_ = std::move(next);
}

zir_anc_pipe_ptr zir_anc_macOS_resource::getAccessSharedPtr(std::uint8_t pipe) const
{
    // The local snapshot keeps the map alive while the iterator is in use; a concurrent removal
    // publishes another map.
    const auto snapshot = this->snapshot();
    const auto it = snapshot->find(pipe);
    return it == snapshot->end() ? nullptr : it->second;
}

zir_anc_pipe_ptr zir_anc_macOS_resource::getAccessActiveSharedPtr(std::uint8_t pipe) const
{
    zir_anc_pipe_ptr p = getAccessSharedPtr(pipe);
    // The flag can drop right after this test, which is why the transmit write-back pass tests it
    // again once it holds the pipe's mutex.
    return (p && p->active) ? p : nullptr;
}

std::vector<zir_anc_pipe_ptr> zir_anc_macOS_resource::getAllAccessSharedPtr() const
{
    const auto snapshot = this->snapshot();
    std::vector<zir_anc_pipe_ptr> all;
    all.reserve(snapshot->size());
    for (const auto& [num, p] : *snapshot) {
        all.push_back(p);
    }
    return all;
}

std::vector<zir_anc_pipe_ptr> zir_anc_macOS_resource::getAllAccessShuffleSharedPtr(bool for_rx) const
{
    const auto snapshot = this->snapshot();
    std::vector<std::uint8_t> numbers;
    numbers.reserve(snapshot->size());
    for (const auto& [num, p] : *snapshot) {
        numbers.push_back(num);
    }
    {
        // The random order keeps low pipe numbers from being served first each time.
        std::lock_guard<std::mutex> hold(g_shuffleMutex);
        std::shuffle(numbers.begin(), numbers.end(), shuffleEngine());
    }
    std::vector<zir_anc_pipe_ptr> out;
    for (std::uint8_t num : numbers) {
        // The lookup cannot throw: the numbers come from this same snapshot.
        const zir_anc_pipe_ptr& p = snapshot->at(num);
        // The flags are read without the queue mutex, so they are hints. One raised just after
        // this test is picked up by a later call.
        const bool qualifies = for_rx ? (p->rx[0].has_data || p->rx[1].has_data) : p->tx.space_freed.load();
        if (qualifies) {
            out.push_back(p);
        }
    }
    return out;
}

bool zir_anc_macOS_resource::empty() const
{
    return snapshot()->empty();
}

// ---- Threads ------------------------------------------------------------------

ThreadManagerForANC::~ThreadManagerForANC() = default;

// Returns once the thread has reported itself ready, or has already ended, so a caller can rely on
// the starting state having been read.
void ThreadManagerForANC::start()
{
    thread_ = std::thread([this] {
        try {
            run_thread();
        } catch (...) {
            // A thread's failure ends the thread, never the process.
        }
        // Reached also when run_thread returned early or threw before reporting. Without it
        // start() would wait forever, for example after a frequency thread failed to read the
        // clock.
        std::lock_guard<std::mutex> hold(mutex_);
        markStartedLocked();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
}

// Call with mutex_ held, since start() tests the same flag under it. Later calls do nothing.
void ThreadManagerForANC::markStartedLocked()
{
    if (!started_) {
        started_ = true;
        cv_.notify_all();
    }
}

void ThreadManagerForANC::stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
        wake_ = true;
        // This flag stays set, so a thread that has not yet reached its loop still sees that it
        // must not begin.
        stopping_ = true;
    }
    cv_.notify_all();
    // The join happens without mutex_, which the ending thread needs for its last step. A second
    // stop() finds nothing to join and returns.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ThreadManagerForANC::wake()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The flag remembers a wake-up that arrives while the thread is busy; a bare notification
        // would be lost.
        wake_ = true;
    }
    cv_.notify_all();
}

void ThreadManagerForANC::waitForPipe(const zir_anc_macOS_resource& resource)
{
    // The timeout only bounds a wake-up that never came; the usual end of
    // the wait is the wake of a new pipe or of stop().
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(100),
                 [this, &resource] { return wake_ || !running_ || !resource.empty(); });
    // The wake-up is used up here, so the next wait does not return at once because of it.
    wake_ = false;
}

void ThreadManagerForANC::run_thread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Respects a stop() that came before the thread got this far.
    running_ = !stopping_;
    markStartedLocked();
    while (running_) {
        // The wait has no predicate; the loop condition tests running_ after a notification, a
        // timeout or a spurious wake-up.
        cv_.wait_for(lock, std::chrono::seconds(1));
    }
}

WritebackThreadTX::WritebackThreadTX(volatile std::uint8_t* ring, std::uint64_t entries,
                                     std::shared_ptr<zir_anc_macOS_resource> tx)
    : ring_(ring), entries_(entries), resource_(std::move(tx))
{
}

WritebackThreadTX::~WritebackThreadTX()
{
    // The thread runs this class's run_thread on this class's members, so it has to be joined
    // here, before they are destroyed; the base destructor would be too late.
    stop();
}

void WritebackThreadTX::wakeup(std::uint32_t value)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The value is just recorded. The passes ask the card's register for the index, so a late
        // or repeated call does no harm to the reading position.
        latest_write_index_ = value;
        wake_ = true;
    }
    cv_.notify_all();
}

void WritebackThreadTX::run_thread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return;  // stopped before it ran
    }
    running_ = true;
    // Starting at the card's current index skips whatever was written before this thread began. If
    // the read fails, it starts at 0.
    read_index_ = writeIndexOf(read_pci_, kAncTxIndexRegister, entries_, 0);
    markStartedLocked();
    for (;;) {
        // There is no timeout here, so without a wake-up the ring is not read; the kick after a
        // submission and wait_descriptor_space both supply one.
        cv_.wait(lock, [this] { return wake_ || !running_; });
        if (!running_) {
            return;
        }
        // The mutex stays held through both passes: a wake-up arriving
        // meanwhile waits and then starts two more.
        pass();
        // The second pass starts another millisecond later and picks up write-backs that came
        // after the first pass had read the index.
        pass();
        wake_ = false;
    }
}

void WritebackThreadTX::pass()
{
    // Gives the card time to write its entries before the index is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (resource_->empty() || ring_ == nullptr || entries_ == 0) {
        return;
    }
    // The end is fixed once per pass; entries added later are left to the next pass. On a failed
    // read it equals read_index_ and the loop does not run.
    const std::uint64_t write = writeIndexOf(read_pci_, kAncTxIndexRegister, entries_, read_index_);
    while (read_index_ != write) {
        const std::uint64_t index = read_index_;
        // The position advances before the entry is examined, so every continue below still moves
        // on. The modulo takes the last slot back to 0.
        read_index_ = (read_index_ + 1) % entries_;
        // An entry that keeps its old marks through both retries is passed over and not visited
        // again in this round.
        if (isStale(ring_, index) && staysStale(ring_, index)) {
            continue;
        }
        const std::uint64_t first = readWord(ring_, index, 0);
        // Bits 24 to 31 hold the pipe and bits 32 to 47 the id: 0x0000000705000000 is id 7 on pipe
        // 5.
        const auto pipeNum = static_cast<std::uint8_t>((first >> 24) & 0xFF);
        const auto id = static_cast<std::uint16_t>((first >> 32) & 0xFFFF);
        zir_anc_pipe_ptr p = resource_->getAccessActiveSharedPtr(pipeNum);
        if (!p) {
            continue;
        }
        std::lock_guard<std::mutex> hold(p->tx.mutex);
        // Tested again under the mutex, because stop_pipe may have switched the pipe off between
        // the lookup and the lock.
        if (p->active) {
            auto it = std::find_if(p->tx.list.begin(), p->tx.list.end(),
                                   [id](const anc_desc_info& d) { return d.id == id; });
            // Only an entry in the submitted state can be completed. An unknown id or another
            // state is logged and the list stays as it is.
            if (it == p->tx.list.end()) {
                qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s():TX Not found id=%u pipe_num=%u",
                         __LINE__, "run_thread", id, pipeNum);
            } else if (it->state != anc_desc_info::submitted) {
                qvn::log(kCategory, qvn::LogType::Error,
                         "[%d] qvn_zir_anc::%s(): Error internal sequence id=%u pipe_num=%u", __LINE__, "run_thread",
                         id, pipeNum);
            } else {
                // Removing the entry frees its id for push_descriptor. The flag makes the loop
                // after the ring reading notify this pipe.
                p->tx.list.erase(it);
                p->tx.space_freed = true;
                const std::uint32_t d = static_cast<std::uint32_t>(entries_ / 32);
                const std::uint32_t last = p->tx.last_id;
                // Accepts the next 16-bit number, where 65535 is followed by 0, and also ids that
                // restart after d values. With 1024 entries d is 32, so id 0 after 31 passes
                // through the last test: 31 - 32 + 1 = 0.
                const bool inSequence = id == static_cast<std::uint16_t>(last + 1) || (d != 0 && id % d == last) ||
                                        (d != 0 && last >= d - 1 && id == last - d + 1);
                if (!inSequence) {
                    qvn::log(kCategory, qvn::LogType::Error,
                             "[%d] qvn_zir_anc::%s(): TX Detect jump descripter_id, num=%u, old=%u,id=%u", __LINE__,
                             "run_thread", pipeNum, last, id);
                }
                // The new id is taken over even after a jump, so one gap is logged once and not
                // again for each following entry.
                p->tx.last_id = id;
            }
        }
        // Marked last, after the fields have been read; an entry that matched nothing is marked as
        // well.
        markConsumed(ring_, index);
    }
    // Waiters are notified once per pass and pipe, not once per entry.
    for (const zir_anc_pipe_ptr& p : resource_->getAllAccessShuffleSharedPtr(false)) {
        if (p->active && p->tx.space_freed) {
            {
                std::lock_guard<std::mutex> hold(p->tx.mutex);
                // Waiters look in the list itself and not at this flag, so clearing it before the
                // notification cannot make them miss a freed id.
                p->tx.space_freed = false;
            }
            p->tx.cv.notify_all();
        }
    }
}

WritebackThreadRX::WritebackThreadRX(volatile std::uint8_t* ring, std::uint64_t entries,
                                     std::shared_ptr<zir_anc_macOS_resource> rx)
    : ring_(ring), entries_(entries), resource_(std::move(rx))
{
}

WritebackThreadRX::~WritebackThreadRX()
{
    stop();
}

// While a receive pipe is open the thread polls every millisecond anyway, so the wake-up matters
// mainly while it waits for a first pipe.
void WritebackThreadRX::wakeup(std::uint32_t value)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        latest_write_index_ = value;
        wake_ = true;
    }
    cv_.notify_all();
}

void WritebackThreadRX::run_thread()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) {
            return;
        }
        running_ = true;
    }
    setUserInteractive();
    // The index is taken before the thread reports ready, so entries written after start() has
    // returned lie ahead of the reading position.
    read_index_ = writeIndexOf(read_pci_, kAncRxIndexRegister, entries_, 0);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        markStartedLocked();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!running_) {
                return;
            }
        }
        // Nothing in the ring is taken while no ancillary pipe is open: the
        // thread waits for one (create_pipe_instance wakes it) instead of
        // asking for the card's write index, a register read through the
        // driver, every millisecond in every process that opened the card.
        if (resource_->empty()) {
            waitForPipe(*resource_);
            continue;
        }
        // Without a ring the write index is set equal to the read index, which leads to the idle
        // sleep below and keeps the modulo by entries_ out of reach.
        const std::uint64_t write =
            ring_ == nullptr || entries_ == 0 ? read_index_
                                              : writeIndexOf(read_pci_, kAncRxIndexRegister, entries_, read_index_);
        if (write == read_index_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        while (read_index_ != write) {
            const std::uint64_t index = read_index_;
            read_index_ = (read_index_ + 1) % entries_;
            if (isStale(ring_, index) && staysStale(ring_, index)) {
                continue;
            }
            const std::uint64_t first = readWord(ring_, index, 0);
            const auto pipeNum = static_cast<std::uint8_t>((first >> 24) & 0xFF);
            const auto id = static_cast<std::uint16_t>((first >> 32) & 0xFFFF);
            // Bit 23 chooses between the two receive queues of the pipe.
            const unsigned queue = (first >> 23) & 1u;
            zir_anc_pipe_ptr p = resource_->getAccessActiveSharedPtr(pipeNum);
            if (!p) {
                continue;
            }
            if (p->active) {
                rx_writeback_manager& q = p->rx[queue];
                {
                    std::lock_guard<std::mutex> hold(q.mutex);
                    // An id that is still waiting in the queue is not added twice. The second
                    // entry is logged and then marked consumed like any other.
                    const bool known = std::any_of(q.queue.begin(), q.queue.end(), [id](const anc_writeback& w) {
                        return (w.value >> 16) == id;
                    });
                    if (known) {
                        qvn::log(kCategory, qvn::LogType::Error,
                                 "[%d] qvn_zir_anc::%s():RX Already exist id=%u pipe_num=%u", __LINE__, "run_thread",
                                 id, pipeNum);
                    } else {
                        // The queue number goes into the low half and the id into the high half:
                        // id 7 on queue 1 is 0x00070001. The callback thread and
                        // pop_writeback_info unpack it the same way.
                        q.queue.push_back(anc_writeback{queue | (static_cast<std::uint32_t>(id) << 16)});
                        q.has_data = true;
                    }
                }
                // This wakes a caller blocked in pop_writeback_info; the callback thread looks at
                // has_data instead.
                q.cv.notify_all();
            }
            markConsumed(ring_, index);
        }
    }
}

CallbakThreadRX::CallbakThreadRX(std::shared_ptr<zir_anc_macOS_resource> rx) : resource_(std::move(rx)) {}

CallbakThreadRX::~CallbakThreadRX()
{
    stop();
}

void CallbakThreadRX::run_thread()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) {
            return;
        }
        running_ = true;
        markStartedLocked();
    }
    setUserInteractive();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!running_) {
                return;
            }
        }
        if (resource_->empty()) {
            waitForPipe(*resource_);
            continue;
        }
        // The list holds shared pointers, so a pipe deleted during the rounds below stays valid
        // until they end.
        const std::vector<zir_anc_pipe_ptr> pipes = resource_->getAllAccessShuffleSharedPtr(true);
        if (pipes.empty()) {
            // Nothing queued: yield the core rather than spin on it.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        bool again = true;
        // Each round takes at most one entry per queue, so a pipe with a long backlog cannot hold
        // up the others. Another round follows while a queue that just gave up an entry still has
        // more.
        while (again) {
            again = false;
            for (const zir_anc_pipe_ptr& p : pipes) {
                if (!p->active) {
                    continue;
                }
                for (rx_writeback_manager& q : p->rx) {
                    // A cheap look without the lock. The queue is tested again under it, because
                    // pop_writeback_info may have emptied it in between.
                    if (!q.has_data) {
                        continue;
                    }
                    // Held during the callback, so a callback must not pop from the same queue or
                    // stop or delete its own pipe: each of those takes this mutex again. The
                    // receive write-back thread also waits for this queue meanwhile, so callbacks
                    // should be short.
                    std::lock_guard<std::mutex> hold(q.mutex);
                    if (q.queue.empty()) {
                        q.has_data = false;
                        continue;
                    }
                    // The entry is only looked at here; it leaves the queue after the callback has
                    // accepted it.
                    const anc_writeback head = q.queue.front();
                    bool taken = false;
                    try {
                        // False, an exception or a missing callback leaves the entry at the head,
                        // and it is offered again later, ahead of newer ones.
                        taken = p->callback && p->callback(static_cast<std::uint8_t>(head.value & 0xFF),
                                                           static_cast<std::uint16_t>(head.value >> 16));
                    } catch (...) {
                        taken = false;
                    }
                    if (taken) {
                        q.queue.pop_front();
                        if (q.queue.empty()) {
                            q.has_data = false;
                        } else {
                            again = true;
                        }
                    }
                }
            }
        }
    }
}

FrequencyThread::FrequencyThread(qvn_frame_rate_t rate, std::shared_ptr<zir_anc_macOS_resource> tx,
                                 zir_anc_func_set_descriptor set_descriptor,
                                 zir_anc_func_get_epoch_time get_epoch_time, zir_anc_func_read_pci read_pci,
                                 std::function<void()> kick)
    : rate_(rate), resource_(std::move(tx)), set_descriptor_(std::move(set_descriptor)),
      get_epoch_time_(std::move(get_epoch_time)), read_pci_(std::move(read_pci)), kick_(std::move(kick))
{
}

FrequencyThread::~FrequencyThread()
{
    stop();
}

// Only the newest time is kept. If two ticks arrive before the thread runs, pass() sees the gap
// through the jump in time.
void FrequencyThread::tick(std::uint64_t time_ns)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        tick_time_ = time_ns;
        wake_ = true;
    }
    cv_.notify_one();
}

void FrequencyThread::run_thread()
{
    const std::uint64_t periodNs = zir_anc_macOS_base::period_ns(rate_);
    const int code = zir_anc_macOS_base::st2059_code(rate_);
    setUserInteractive();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    running_ = true;
    std::uint64_t t0 = 0;
    if (!get_epoch_time_ || get_epoch_time_(&t0) != 0) {
        qvn::log(kCategory, qvn::LogType::Error,
                 "[%d] qvn_zir_anc::%s(): m_func_get_epoch_time m_rate=%u time=%llu, Please restart application",
                 __LINE__, "run_thread", static_cast<unsigned>(rate_), static_cast<unsigned long long>(t0));
        // Leaving here does not hang the creator: the wrapper in start() reports the thread as
        // started.
        return;
    }
    // The first boundary after the present time becomes the baseline that the first tick is
    // compared with.
    ptp_st2059_get_next_video_alignment_point(&previous_, t0, 0, static_cast<_ptp_video_frame_rate_t>(code));
    markStartedLocked();
    // A step between two ticks counts as regular within 1 µs of the nominal period.
    const std::uint64_t lower = periodNs - 1000;
    const std::uint64_t upper = periodNs + 1000;
    for (;;) {
        batch_count_ = 0;
        // The wait lasts one period at most. If no tick comes, the pass runs again with the last
        // tick time and so picks up descriptors queued since then for the same window.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(periodNs);
        cv_.wait_until(lock, deadline, [this] { return wake_ || !running_; });
        if (!running_) {
            return;
        }
        // Before the first pulse there is no frame period to serve.
        if (tick_time_ != 0 && code != 0) {
            pass(periodNs, lower, upper);
        }
        // Cleared after the pass. A tick() arriving during it blocks on the mutex, which the next
        // wait releases, and so is not erased here.
        wake_ = false;
    }
}

void FrequencyThread::pass(std::uint64_t periodNs, std::uint64_t lower, std::uint64_t upper)
{
    const auto code = static_cast<_ptp_video_frame_rate_t>(zir_anc_macOS_base::st2059_code(rate_));
    std::uint64_t windowStart = 0;
    std::uint64_t windowEnd = 0;
    // The window is the one frame that follows the tick. At 50P a tick at 1.00 s gives 1.02 s to
    // 1.04 s, the end excluded.
    ptp_st2059_get_next_video_alignment_point(&windowStart, tick_time_, 0, code);
    ptp_st2059_get_next_video_alignment_point(&windowEnd, tick_time_, 1, code);
    // When the clock has gone back, previous_ is kept, so nothing is sent until the ticks reach
    // that time again.
    if (windowStart < previous_) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): [%u]Back time. current=%llu old=%llu",
                 __LINE__, "run_thread", static_cast<unsigned>(rate_), static_cast<unsigned long long>(windowStart),
                 static_cast<unsigned long long>(previous_));
        return;
    }
    const std::uint64_t diff = windowStart - previous_;
    previous_ = windowStart;
    // A difference of 0 is a repeated pass without a new tick and is normal.
    if (diff != 0 && (diff >= upper || diff <= lower)) {
        // Counts the frames that were missed. At 50P a step from 1.02 s to 1.08 s is 60 ms: 60 /
        // 20 - 1 = 2.
        const auto frames = static_cast<std::uint32_t>((diff / periodNs - 1) % 65536);
        qvn::log(kCategory, qvn::LogType::Error,
                 "[%d] qvn_zir_anc::%s(): [%u]Callback delay detected. frame count=%u. current=%llu diff=%llu",
                 __LINE__, "run_thread", static_cast<unsigned>(rate_), frames,
                 static_cast<unsigned long long>(windowStart), static_cast<unsigned long long>(diff));
        // Moves the start of the window back by the missed frames, in the example from 1.08 s to
        // 1.04 s, so that their descriptors are still sent and do not expire. The end stays where
        // it was.
        ptp_st2059_get_next_video_alignment_point(&windowStart, tick_time_, -static_cast<std::int64_t>(frames),
                                                  code);
    }
    if (resource_->empty()) {
        return;
    }
    // Which pipe each collected descriptor belongs to, so that a refused
    // submission can hand its entries back.
    std::vector<std::pair<zir_anc_pipe_ptr, std::uint16_t>> owners;
    // Entry i here belongs to the pair at 2 * i in batch_; submit() depends on the two staying in
    // step.
    owners.reserve(kMaxPass);
    bool full = false;
    for (const zir_anc_pipe_ptr& p : resource_->getAllAccessSharedPtr()) {
        if (!p->active || p->rate != rate_) {
            continue;
        }
        std::lock_guard<std::mutex> hold(p->tx.mutex);
        for (anc_desc_info& d : p->tx.list) {
            if (d.state != anc_desc_info::queued) {
                continue;
            }
            // Too late for this window: the entry is marked now and removed after the loop,
            // because erasing inside would invalidate the iteration. The count waits for
            // take_expired().
            if (d.time < windowStart) {
                d.state = anc_desc_info::expired;
                ++p->tx.expired;
            } else if (d.time < windowEnd && !full) {
                // The pair is the bus address, then id in the low bits, pipe from bit 24 and size
                // from bit 32. Id 7, pipe 5 and size 256 give 0x0000010005000007. Just the low 16
                // bits of the size are sent.
                batch_[2 * batch_count_] = d.bus_address;
                batch_[2 * batch_count_ + 1] = static_cast<std::uint64_t>(d.id) |
                                               (static_cast<std::uint64_t>(p->pipe_num) << 24) |
                                               ((d.size & 0xFFFF) << 32);
                // Set before the card gets the descriptor, so that even an immediate write-back
                // finds the entry in the state it expects.
                d.state = anc_desc_info::submitted;
                owners.emplace_back(p, d.id);
                ++batch_count_;
                if (batch_count_ == kMaxPass) {
                    qvn::log(kCategory, qvn::LogType::Error,
                             "[%d] qvn_zir_anc::%s(): Internal Software FIFO FULL length=%u max=%u", __LINE__,
                             "run_thread", batch_count_, kMaxPass);
                    // The loops go on after this: late entries still expire, and the others stay
                    // queued for the next pass.
                    full = true;
                }
            }
        }
        const std::size_t before = p->tx.list.size();
        p->tx.list.erase(std::remove_if(p->tx.list.begin(), p->tx.list.end(),
                                        [](const anc_desc_info& d) { return d.state == anc_desc_info::expired; }),
                         p->tx.list.end());
        if (p->tx.list.size() != before) {
            // Expired ids are free again.
            p->tx.cv.notify_all();
        }
    }
    if (batch_count_ == 0) {
        return;
    }
    submit(batch_count_, owners);
    // Wakes the transmit write-back thread, which otherwise sleeps. No pipe mutex is held at this
    // point, and that matters because that thread takes pipe mutexes while holding its own.
    if (kick_) {
        kick_();
    }
}

// Hands the batch over in pieces of at most kMaxSubmission. A refused piece does not stop the
// following ones. With no function registered, every piece counts as refused.
void FrequencyThread::submit(std::uint32_t count, const std::vector<std::pair<zir_anc_pipe_ptr, std::uint16_t>>& owners)
{
    for (std::uint32_t first = 0; first < count; first += kMaxSubmission) {
        std::uint32_t n = std::min(kMaxSubmission, count - first);
        const int result = set_descriptor_ ? set_descriptor_(false, n, &batch_[2 * first]) : -1;
        if (result == 0) {
            continue;
        }
        qvn::log(kCategory, qvn::LogType::Error,
                 "[%d] qvn_zir_anc::%s(): DESC_FIFO_FULL m_rate=%u time=%llu size=%u, Please restart application",
                 __LINE__, "run_thread", static_cast<unsigned>(rate_), static_cast<unsigned long long>(tick_time_),
                 std::min(kMaxSubmission, count - first));
        // The refused entries go back to the queue: the next pass sends them
        // or expires them, and their ids do not stay taken for good.
        for (std::uint32_t i = first; i < first + std::min(kMaxSubmission, count - first); ++i) {
            const auto& [p, id] = owners[i];
            std::lock_guard<std::mutex> hold(p->tx.mutex);
            for (anc_desc_info& d : p->tx.list) {
                // The state is tested because the lock was released after collecting: the pipe may
                // have been cleared and the id queued anew since then.
                if (d.id == id && d.state == anc_desc_info::submitted) {
                    d.state = anc_desc_info::queued;
                }
            }
        }
    }
}

// ---- Engine -----------------------------------------------------------------------

zir_anc_macOS_base::zir_anc_macOS_base(volatile std::uint8_t* tx_ring, volatile std::uint8_t* rx_ring,
                                       std::uint32_t tx_entries, std::uint32_t rx_entries)
    : tx_resource_(std::make_shared<zir_anc_macOS_resource>()),
      rx_resource_(std::make_shared<zir_anc_macOS_resource>()),
      tx_thread_(std::make_unique<WritebackThreadTX>(tx_ring, tx_entries, tx_resource_)),
      rx_thread_(std::make_unique<WritebackThreadRX>(rx_ring, rx_entries, rx_resource_)),
      callback_thread_(std::make_unique<CallbakThreadRX>(rx_resource_))
{
}

zir_anc_macOS_base::~zir_anc_macOS_base()
{
    // The order is possible because the thread objects outlive this body: a frequency thread that
    // kicks the stopped write-back thread merely sets a flag. All threads are joined before the
    // members they use are destroyed.
    tx_thread_->stop();
    rx_thread_->stop();
    callback_thread_->stop();
    delete_all_freqThread();
}

void zir_anc_macOS_base::register_func_set_descriptor(const zir_anc_func_set_descriptor& f)
{
    // Used for frequency threads created from now on; existing ones keep the copy they were given.
    set_descriptor_ = f;
}

void zir_anc_macOS_base::register_func_read_pci(const zir_anc_func_read_pci& f)
{
    read_pci_ = f;
    // Both threads read their starting index through this function when they start, so it should
    // be in place before configuration(); without it they begin at 0.
    tx_thread_->set_read_pci(f);
    rx_thread_->set_read_pci(f);
}

void zir_anc_macOS_base::register_func_wrtie_pci(const zir_anc_func_write_pci& f)
{
    write_pci_ = f;
}

void zir_anc_macOS_base::register_func_get_epoch_time(const zir_anc_func_get_epoch_time& f)
{
    get_epoch_time_ = f;
    // New frequency threads take their clock function from the transmit thread, not from the
    // member set above.
    tx_thread_->set_get_epoch_time(f);
    rx_thread_->set_get_epoch_time(f);
}

// Call it once: start() assigns a new std::thread, and assigning over one that is still joinable
// ends the process.
void zir_anc_macOS_base::configuration()
{
    tx_thread_->start();
    rx_thread_->start();
    callback_thread_->start();
}

int zir_anc_macOS_base::create_pipe_instance(std::uint8_t pipe, bool is_rx, qvn_frame_rate_t rate,
                                             const zir_anc_rx_callback& callback)
{
    // A pipe with the same number and direction is replaced without a message.
    auto p = std::make_shared<zir_anc_macOS_pipe>(is_rx, pipe, rate, callback);
    (is_rx ? rx_resource_ : tx_resource_)->add_pipe(pipe, p);
    if (is_rx) {
        // Both receive threads wait while there is no pipe to serve.
        rx_thread_->wake();
        callback_thread_->wake();
        return 0;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Transmit pipes of one rate share a thread. An existing one gains a reference; a new one
    // keeps the count it was constructed with.
    if (FrequencyThread* t = findFreqLocked(rate)) {
        ++t->reference_count;
        return 0;
    }
    return createFreqLocked(rate);
}

int zir_anc_macOS_base::delete_pipe_instance(std::uint8_t pipe, bool is_rx)
{
    const auto& resource = is_rx ? rx_resource_ : tx_resource_;
    zir_anc_pipe_ptr p = resource->getAccessSharedPtr(pipe);
    if (!p) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): Not found pipe_num=%u is_rx=%u", __LINE__,
                 "delete_pipe_instance", pipe, is_rx ? 1u : 0u);
        return -1;
    }
    // Switched off and notified first, so that callers blocked on the pipe return with an error
    // before it disappears from the map.
    p->active = false;
    p->notifyAll();
    if (!is_rx) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (FrequencyThread* t = findFreqLocked(p->rate)) {
            // The test keeps the count from dropping below zero.
            if (t->reference_count > 0) {
                --t->reference_count;
            }
            // This joins the thread while mutex_ is held. The thread's own code does not take that
            // mutex, and the functions it calls must not do so either, or the join would never
            // end.
            if (t->reference_count == 0 && deleteFreqLocked(p->rate) != 0) {
                qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): delete_freqThread pipe_num=%u rate=%u",
                         __LINE__, "delete_pipe_instance", pipe, static_cast<unsigned>(p->rate));
            }
        }
    }
    // Removed last. Threads that still hold the pointer keep the pipe alive, but they find it
    // inactive.
    resource->remove_pipe(pipe);
    return 0;
}

int zir_anc_macOS_base::start_pipe(std::uint8_t pipe, bool is_rx)
{
    zir_anc_pipe_ptr p = (is_rx ? rx_resource_ : tx_resource_)->getAccessSharedPtr(pipe);
    if (!p) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): Not found pipe_num=%u is_rx=%u", __LINE__,
                 "start_pipe", pipe, is_rx ? 1u : 0u);
        return -1;
    }
    // Cleared before it becomes active: the threads skip inactive pipes, so no entry can arrive
    // and then be wiped. Anything left from an earlier run is gone.
    p->clear();
    p->active = true;
    return 0;
}

int zir_anc_macOS_base::stop_pipe(std::uint8_t pipe, bool is_rx)
{
    zir_anc_pipe_ptr p = (is_rx ? rx_resource_ : tx_resource_)->getAccessSharedPtr(pipe);
    if (!p) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): Not found pipe_num=%u is_rx=%u", __LINE__,
                 "stop_pipe", pipe, is_rx ? 1u : 0u);
        return -1;
    }
    // The order matters. If the list were emptied while the pipe was still active,
    // wait_descriptor_space would take the missing id for a freed one and report success.
    p->active = false;
    p->notifyAll();
    p->clear();
    return 0;
}

// Queues one descriptor for the frame that contains its time. No thread is woken; the pass that
// runs at least once per period finds the entry.
int zir_anc_macOS_base::push_descriptor(std::uint8_t pipe, std::uint16_t id, std::uint64_t bus_address,
                                        std::uint64_t size, std::uint64_t time)
{
    zir_anc_pipe_ptr p = tx_resource_->getAccessActiveSharedPtr(pipe);
    if (!p) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(p->tx.mutex);
    for (const anc_desc_info& d : p->tx.list) {
        // An id stays taken while its entry is listed in any state, including submitted, because
        // the write-back finds entries by id alone. Callers can use wait_descriptor_space first.
        if (d.id == id) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d] qvn_zir_anc::%s(): Error Alredy exist id=%u pipe_num=%u",
                     __LINE__, "push_descriptor", id, pipe);
            return -1;
        }
    }
    anc_desc_info d;
    d.state = anc_desc_info::queued;
    d.bus_address = bus_address;
    d.size = size;
    d.time = time;
    d.id = id;
    p->tx.list.push_back(d);
    return 0;
}

// Refuses every request. An entry leaves the transmit list by write-back, by expiry or when the
// pipe is cleared.
int zir_anc_macOS_base::remove_descriptor(std::uint8_t, std::uint16_t)
{
    return -1;
}

std::uint64_t zir_anc_macOS_base::take_expired(std::uint8_t pipe)
{
    zir_anc_pipe_ptr p = tx_resource_->getAccessActiveSharedPtr(pipe);
    if (!p) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(p->tx.mutex);
    // Reading resets the count, so each expired descriptor is reported once.
    return std::exchange(p->tx.expired, 0);
}

// Returns 0 when the id is free, 1 when it is still taken after three waits of 100 ms, and -1 when
// the pipe is unknown or inactive.
int zir_anc_macOS_base::wait_descriptor_space(std::uint8_t pipe, std::uint16_t id)
{
    zir_anc_pipe_ptr p = tx_resource_->getAccessActiveSharedPtr(pipe);
    if (!p) {
        return -1;
    }
    // Call with the pipe's tx mutex held. The search is repeated each time because erasing from
    // the list invalidates earlier iterators.
    auto find = [&] {
        return std::find_if(p->tx.list.begin(), p->tx.list.end(), [id](const anc_desc_info& d) { return d.id == id; });
    };
    auto listed = [&] { return find() != p->tx.list.end(); };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!p->active) {
            return -1;
        }
        bool handedOver = false;
        {
            std::lock_guard<std::mutex> hold(p->tx.mutex);
            const auto it = find();
            if (it == p->tx.list.end()) {
                return 0;
            }
            // Only an entry already given to the card can be waiting for a write-back; a queued
            // one needs the next tick, not a look at the ring.
            handedOver = it->state == anc_desc_info::submitted;
        }
        // The write-back thread reads the ring only when woken: by the kick
        // right after a submission, and by an interrupt no program enables.
        // A write-back the card wrote after that kick's passes would wait
        // for the next submission, which never comes while every id of the
        // sender is in flight and the sender waits here.
        if (handedOver) {
            // The pipe's mutex has been released by now, and it must be: the write-back thread
            // holds its own mutex while it takes the pipe's, so calling wake() with the pipe
            // locked could block both.
            tx_thread_->wake();
        }
        std::unique_lock<std::mutex> lock(p->tx.mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        p->tx.cv.wait_until(lock, deadline, [&] { return !p->active || !listed(); });
        // Tested before the list, since a stopped pipe also has an empty list and would look like
        // success.
        if (!p->active) {
            return -1;
        }
        if (!listed()) {
            return 0;
        }
    }
    return 1;
}

int zir_anc_macOS_base::push_writeback_info(std::uint8_t, bool, std::uint16_t)
{
    return -1;
}

// Blocks without a time limit until an entry arrives or the pipe is stopped. It returns -1 if the
// pipe was not active at the start and -2 if it was stopped while waiting. On a pipe that also has
// a callback, both compete for the same entries.
int zir_anc_macOS_base::pop_writeback_info(std::uint8_t pipe, bool second, std::uint16_t* id)
{
    zir_anc_pipe_ptr p = rx_resource_->getAccessActiveSharedPtr(pipe);
    if (!p) {
        return -1;
    }
    rx_writeback_manager& q = p->rx[second ? 1 : 0];
    std::unique_lock<std::mutex> lock(q.mutex);
    q.cv.wait(lock, [&] { return !p->active || !q.queue.empty(); });
    if (!p->active) {
        return -2;
    }
    const anc_writeback head = q.queue.front();
    q.queue.pop_front();
    if (q.queue.empty()) {
        // Cleared under the same lock as the removal, so the flag cannot cover up an entry added
        // at that moment.
        q.has_data = false;
    }
    // A null pointer is allowed; the entry is used up all the same.
    if (id != nullptr) {
        *id = static_cast<std::uint16_t>(head.value >> 16);
    }
    return 0;
}

void zir_anc_macOS_base::wakeup_thread_writebackTX(const std::uint32_t& value)
{
    tx_thread_->wakeup(value);
}

void zir_anc_macOS_base::wakeup_thread_writebackRX(const std::uint32_t& value)
{
    rx_thread_->wakeup(value);
}

void zir_anc_macOS_base::wakeup_thread_freqThread(const std::uint64_t* args)
{
    std::uint32_t bits = static_cast<std::uint32_t>(args[1] & 0xFFFFFFFFu);
    // args[1] holds one bit per rate that ticked, and the times follow from args[2] in order of
    // rising bits. For 0x1400 the bit 0x400 (50P) takes args[2] and 0x1000 (60P) takes args[3].
    // Bits beyond fourteen are ignored.
    for (unsigned k = 2; bits != 0 && k <= 15; ++k) {
        std::uint32_t position = 0;
        const std::uint32_t mask = extract_bit_positions(bits, position);
        _wakeup_thread_freqThread(get_qvn_framerate(mask), args[k]);
        // An unknown bit is removed as well and still uses up its slot, so the times of the higher
        // bits stay matched.
        bits &= ~mask;
    }
}

int zir_anc_macOS_base::_wakeup_thread_freqThread(const qvn_frame_rate_t& rate, std::uint64_t value)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (FrequencyThread* t = findFreqLocked(rate)) {
        // The upper half is seconds and the lower half nanoseconds: 2 and 500 give 2000000500. A
        // rate without a thread is ignored, and the result is still 0.
        t->tick((value >> 32) * kNsPerSecond + (value & 0xFFFFFFFFu));
    }
    return 0;
}

// Call with mutex_ held, and do not keep the pointer after releasing it: deleteFreqLocked destroys
// the thread object.
FrequencyThread* zir_anc_macOS_base::findFreqLocked(qvn_frame_rate_t rate)
{
    for (auto& t : freq_threads_) {
        if (t->rate() == rate) {
            return t.get();
        }
    }
    return nullptr;
}

int zir_anc_macOS_base::createFreqLocked(qvn_frame_rate_t rate)
{
    WritebackThreadTX* tx = tx_thread_.get();
    // The functions are copied into the thread as they are now. The kick captures a plain pointer,
    // so the transmit write-back thread has to outlive every frequency thread.
    auto thread = std::make_unique<FrequencyThread>(rate, tx_resource_, set_descriptor_, tx->get_epoch_time(),
                                                    tx->read_pci(), [tx] { tx->wake(); });
    // Started before it is listed, and start() waits for readiness, so a tick cannot reach a
    // thread that is still setting up.
    thread->start();
    freq_threads_.push_back(std::move(thread));
    return 0;
}

int zir_anc_macOS_base::deleteFreqLocked(qvn_frame_rate_t rate)
{
    // The found thread is stopped, which joins it, before its object is erased.
    auto it = std::find_if(freq_threads_.begin(), freq_threads_.end(), [rate](const auto& t) { return t->rate() == rate; });
    if (it == freq_threads_.end()) {
        return -1;
    }
    (*it)->stop();
    freq_threads_.erase(it);
    return 0;
}

int zir_anc_macOS_base::create_freqThread(const qvn_frame_rate_t& rate)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return createFreqLocked(rate);
}

// Removes the thread whatever its reference count is, so pipes of that rate are no longer served.
int zir_anc_macOS_base::delete_freqThread(const qvn_frame_rate_t& rate)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return deleteFreqLocked(rate);
}

int zir_anc_macOS_base::delete_all_freqThread()
{
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& t : freq_threads_) {
        // The threads are stopped but stay in the list; their objects go away with the engine.
        t->stop();
    }
    return 0;
}

bool zir_anc_macOS_base::check_run_freqThread(const qvn_frame_rate_t& rate)
{
    std::lock_guard<std::mutex> hold(mutex_);
    return findFreqLocked(rate) != nullptr;
}

int zir_anc_macOS_base::reference_count_freqThread(const qvn_frame_rate_t& rate, const bool& increment,
                                                   bool& reached_zero)
{
    std::lock_guard<std::mutex> hold(mutex_);
    reached_zero = false;
    FrequencyThread* t = findFreqLocked(rate);
    if (t == nullptr) {
        return -1;
    }
    if (increment) {
        ++t->reference_count;
    } else {
        --t->reference_count;
        // Reports reaching zero and leaves the deletion to the caller.
        reached_zero = t->reference_count == 0;
    }
    return 0;
}

std::uint32_t zir_anc_macOS_base::get_bit_positon_epcpls(const qvn_frame_rate_t& rate)
{
    const RateRow* r = row(rate);
    // Zero means that no tick bit exists, either because the rate is unknown or because its row
    // has none.
    return r == nullptr ? 0 : r->mask;
}

qvn_frame_rate_t zir_anc_macOS_base::get_qvn_framerate(const std::uint32_t& mask)
{
    for (const RateRow& r : kRateRows) {
        // Zero has to be ruled out first, because three rows carry a mask of 0 and the first of
        // them would match.
        if (r.mask != 0 && r.mask == mask) {
            return r.rate;
        }
    }
    return QVN_FRAME_RATE_48P;  // 11: no frame rate
}

std::uint64_t zir_anc_macOS_base::period_ns(qvn_frame_rate_t rate)
{
    const RateRow* r = row(rate);
    // An unknown rate is treated as 40 ms, that is 25 frames per second.
    const double periodMs = r == nullptr ? 40.0 : r->numerator / r->denominator;
    // The fraction is cut off: 59.94P gives 16683333 ns. The 1 µs tolerance in the frequency
    // thread easily absorbs that.
    return static_cast<std::uint64_t>(periodMs * 1000000.0);
}

int zir_anc_macOS_base::st2059_code(qvn_frame_rate_t rate)
{
    const RateRow* r = row(rate);
    // Zero makes the frequency thread skip its passes.
    return r == nullptr ? 0 : r->st2059;
}

std::uint32_t extract_bit_positions(std::uint32_t value, std::uint32_t& position)
{
    // The built-in below is undefined for 0, so this case returns first and leaves position
    // unchanged.
    if (value == 0) {
        return 0;
    }
    // Counting the zeros below the lowest set bit gives its position: 0x1400 yields 10, and the
    // result is 0x400.
    position = static_cast<std::uint32_t>(__builtin_ctz(value));
    return 1u << position;
}
