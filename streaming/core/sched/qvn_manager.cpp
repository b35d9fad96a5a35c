/*
 * Runs players on scheduler threads and shares those threads per core. register_player and
 * unregister_player post one event at a time through postAndWait and sleep until thread_main has
 * applied it; between event checks the thread calls play on its players in turn. The factory
 * counts the users of each core's manager and deletes it with the last one. Players are not owned
 * here and must be unregistered before they are destroyed.
 */
#include "streaming/core/sched/qvn_manager.h"

#include <algorithm>
#include <chrono>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/time/qvn_time.h"

namespace {

constexpr auto kPoll = std::chrono::microseconds(400);
constexpr std::uint64_t kEventPeriodNs = 2000000;
constexpr std::uint64_t kLoadPeriodNs = 1000000000;

}  // namespace

qvn_manager::qvn_manager(int core, std::string name)
    : name_(std::move(name) + ":" + std::to_string(core)), core_(core), no_core_(core < 0)
{
    // event_lock_ starts out held, so the new thread can't take an event until the constructor
    // releases it below.
    thread_ = std::thread([this] { thread_main(); });
    unlockEvent();
}

qvn_manager::~qvn_manager()
{
    // Stop goes through the same event slot but without mutex_, so no register or unregister call
    // may still be running.
    lockEvent();
    event_ = kStop;
    event_pending_ = true;
    unlockEvent();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void qvn_manager::lockEvent()
{
    while (!tryLockEvent()) {
        std::this_thread::sleep_for(kPoll);
    }
}

// mutex_ is held until the event is applied, since there is only one slot for it. Must not be
// called from a player's play: the thread would wait for itself.
void qvn_manager::postAndWait(std::uint32_t event, qvn_player* p, const std::function<void()>& between)
{
    std::lock_guard<std::mutex> hold(mutex_);
    lockEvent();
    pending_ = p;
    event_ = event;
    event_pending_ = true;
    unlockEvent();
    // Runs with the event lock free but mutex_ held, so it must not register or unregister on this
    // manager.
    if (between) {
        between();
    }
    // The event is already posted, so once play is woken the thread can find it at its next check.
    if (event == kRemove) {
        if (auto* cb = dynamic_cast<qvn_player_unregister_cb*>(p)) {
            cb->player_unregister_cb();
        }
    }
    for (;;) {
        lockEvent();
        const bool pending = event_pending_;
        unlockEvent();
        if (!pending) {
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void qvn_manager::register_player(qvn_player* p)
{
    postAndWait(kAdd, p, nullptr);
}

void qvn_manager::unregister_player(qvn_player* p)
{
    postAndWait(kRemove, p, nullptr);
}

void qvn_manager::unregister_player(qvn_player* p, std::function<void()> f)
{
    postAndWait(kRemove, p, f);
}

double qvn_manager::get_cpu_load()
{
    lockEvent();
    const double load = cpu_load_;
    unlockEvent();
    return load;
}

std::size_t qvn_manager::player_count()
{
    lockEvent();
    const std::size_t n = player_count_;
    unlockEvent();
    return n;
}

void qvn_manager::thread_main()
{
    if (!no_core_) {
        util_set_cpu_affinity(static_cast<std::uint32_t>(core_));
    }
    auto tai = [] { return gp_tai_ns_handler(nullptr); };
    std::uint64_t now = 0;
    try {
        now = tai();
    } catch (...) {
    }
    std::uint64_t nextEvent = now + kEventPeriodNs;
    std::uint64_t nextLoad = now + kLoadPeriodNs;
    std::uint64_t windowStart = now;
    // The clock may stand still (0 while no card is open): events are then
    // looked at on the steady clock instead, so that no call waits for ever.
    auto nextSteady = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kEventPeriodNs);
    for (;;) {
        const auto steadyNow = std::chrono::steady_clock::now();
        // A failed try leaves both deadlines alone, so the lock is tried again on the next round
        // without holding up the players.
        if ((now >= nextEvent || steadyNow >= nextSteady) && tryLockEvent()) {
            bool exit = false;
            if (event_ != kNone) {
                if (event_ == kStop) {
                    exit = true;
                } else if (event_ == kAdd) {
                    // There is no check for duplicates: a player added twice is played twice per
                    // round, and one removal takes out both entries.
                    players_.push_back(pending_);
                } else if (event_ == kRemove) {
                    players_.erase(std::remove(players_.begin(), players_.end(), pending_), players_.end());
                }
                pending_ = nullptr;
                player_count_ = players_.size();
                event_ = kNone;
                // Releases the caller waiting in postAndWait; by now the list is already changed.
                event_pending_ = false;
            }
            if (!no_core_ && now >= nextLoad) {
                try {
                    now = tai();
                } catch (...) {
                }
                // With 250 ms of busy time in a 1000 ms window the load is 0.25. A clock that did
                // not advance gives 0 instead of a division by zero.
                cpu_load_ = now > windowStart ? static_cast<double>(busy_) / static_cast<double>(now - windowStart) : 0.0;
                busy_ = 0;
                nextLoad = now + kLoadPeriodNs;
                windowStart = now;
            }
            unlockEvent();
            if (exit) {
                return;
            }
            nextEvent = now + kEventPeriodNs;
            nextSteady = steadyNow + std::chrono::nanoseconds(kEventPeriodNs);
        }
        try {
            // A thread bound to a core spins here, only reading the clock.
            if (players_.empty()) {
                if (no_core_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                now = tai();
                continue;
            }
            for (qvn_player* p : players_) {
                // Read anew for each player, so one that runs long doesn't leave the next with an
                // old time.
                now = tai();
                const bool worked = p->play(now);
                // Calls that found nothing to do are left out, so idle polling does not show up as
                // load.
                if (!no_core_ && worked) {
                    const std::uint64_t after = tai();
                    busy_ += after - now;
                    now = after;
                }
            }
        } catch (const qvn_exception& e) {
            qvn::log("sched", qvn::LogType::Error, "[%d] qvn_manager::%s(%s): player failed: 0x%08x site %d", __LINE__,
                     "thread_main", name_.c_str(), static_cast<unsigned>(e.num()), e.check());
            // Forgets the players without deleting them. A later unregister finds nothing to erase
            // and still completes.
            players_.clear();
            lockEvent();
            // Other threads read the count through player_count, so it needs the event lock,
            // unlike players_.
            player_count_ = 0;
            unlockEvent();
        } catch (...) {
            qvn::log("sched", qvn::LogType::Error, "[%d] qvn_manager::%s(%s): player failed: 0x%08x", __LINE__,
                     "thread_main", name_.c_str(), QVN_ERR_UNEXPECTED);
            players_.clear();
            lockEvent();
            player_count_ = 0;
            unlockEvent();
        }
    }
}

// ---- locks ---------------------------------------------------------------------------

qvn_mutex::qvn_mutex()
{
    pthread_mutex_init(&mutex_, nullptr);
}

qvn_mutex::~qvn_mutex()
{
    pthread_mutex_destroy(&mutex_);
}

void qvn_mutex::lock()
{
    pthread_mutex_lock(&mutex_);
}

void qvn_mutex::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

qvn_spinlock::qvn_spinlock()
{
    qvn_throw(QVN_ERR_UNEXPECTED, -1);
}

void qvn_spinlock::lock()
{
    qvn_throw(QVN_ERR_UNEXPECTED, -1);
}

void qvn_spinlock::unlock()
{
    qvn_throw(QVN_ERR_UNEXPECTED, -1);
}

qvn_lock* create_qvn_lock(qvn_lock_type type)
{
    if (type == QVN_LOCK_SPIN) {
        return new qvn_spinlock();
    }
    if (type == QVN_LOCK_MUTEX) {
        return new qvn_mutex();
    }
    qvn_throw(QVN_ERR_BAD_ARGUMENT, -1);
}

qvn_lock_type determine_lock_type(int core)
{
    return core < 0 ? QVN_LOCK_MUTEX : QVN_LOCK_SPIN;
}

// ---- factory -----------------------------------------------------------------------------

qvn_manager_factory::qvn_manager_factory() : lock_(create_qvn_lock(QVN_LOCK_MUTEX))
{
    managers_.max_load_factor(1.0f);
}

qvn_manager_factory::~qvn_manager_factory()
{
    // Deletes the shared managers whatever their count. Private ones are not in the map and must
    // go through discard.
    for (auto& [core, entry] : managers_) {
        delete entry.manager;
    }
}

qvn_manager* qvn_manager_factory::create(int core, std::string name)
{
    std::lock_guard<qvn_lock> hold(*lock_);
    if (core < 0) {
        return new qvn_manager(core, std::move(name));
    }
    const auto key = static_cast<std::uint32_t>(core);
    auto it = managers_.find(key);
    if (it != managers_.end()) {
        // The existing manager keeps its first name; the name passed now is dropped.
        ++it->second.count;
        return it->second.manager;
    }
    auto* manager = new qvn_manager(core, std::move(name));
    managers_[key] = qvn_manager_count{manager, 1};
    return manager;
}

// Looks the manager up by pointer. A shared one is deleted when its count falls to 0; one not in
// the map is taken as private and deleted at once, so it must not be passed twice.
void qvn_manager_factory::discard(qvn_manager* manager)
{
    if (manager == nullptr) {
        return;
    }
    std::lock_guard<qvn_lock> hold(*lock_);
    for (auto it = managers_.begin(); it != managers_.end(); ++it) {
        if (it->second.manager == manager) {
            if (--it->second.count == 0) {
                // Joins the thread while the lock is held, so a create for the same core can't
                // start a second thread before the old one has ended.
                delete manager;
                managers_.erase(it);
            }
            return;
        }
    }
    delete manager;
}

qvn_manager_factory& qvn_manager_factory_instance()
{
    static qvn_manager_factory factory;
    return factory;
}
