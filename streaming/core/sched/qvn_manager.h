#pragma once
// Scheduler threads, players and locks.
//
// A `qvn_manager` owns one thread that calls play(now) on every registered
// `qvn_player` in a loop, with the library's TAI time in ns. Managers are
// shared per CPU core through the process-wide `qvn_manager_factory`, which
// counts their users; a manager for a negative core is private to its
// creator. A thread bound to a core never sleeps and measures its CPU load;
// one without a core sleeps 1 ms while it has no players.
//
// Thread model: register/unregister calls are serialised by the manager's
// mutex and hand their change to the thread as an event under a one-byte
// event lock, which the thread only tries (every 2 ms) and never blocks on.
// Players run on the manager's thread only, one after the other. A player
// that throws is dropped with the other players of its thread (they stop
// running); the thread goes on serving events, so later register and
// unregister calls never wait for a thread that has gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class qvn_player {
public:
    virtual ~qvn_player() = default;
    virtual const std::string& get_name() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // True when the call did work. Runs on the scheduler thread.
    virtual bool play(std::uint64_t now) = 0;
};

class qvn_player_unregister_cb {
public:
    // Wakes anything the player's play may be blocked on.
    virtual void player_unregister_cb() = 0;

protected:
    ~qvn_player_unregister_cb() = default;
};

class qvn_manager {
public:
    qvn_manager(int core, std::string name);
    ~qvn_manager();
    qvn_manager(const qvn_manager&) = delete;
    qvn_manager& operator=(const qvn_manager&) = delete;

    // Returns once the thread has taken p in.
    void register_player(qvn_player* p);
    // Returns once the thread no longer calls p; `f` runs after the event is
    // posted.
    void unregister_player(qvn_player* p);
    void unregister_player(qvn_player* p, std::function<void()> f);
    // Share of the last completed second spent in productive play calls
    // (0 for a thread without a core).
    double get_cpu_load();

    const std::string& name() const { return name_; }
    int core() const { return core_; }
    // For tests: how many players the thread runs.
    std::size_t player_count();

private:
    enum : std::uint32_t { kNone = 0, kStop = 1, kAdd = 2, kRemove = 3 };

    void thread_main();
    void lockEvent();
    void unlockEvent() { event_lock_.store(false, std::memory_order_release); }
    bool tryLockEvent() { return !event_lock_.exchange(true, std::memory_order_acquire); }
    void postAndWait(std::uint32_t event, qvn_player* p, const std::function<void()>& between);

    const std::string name_;
    const int core_;
    const bool no_core_;
    // Guarded by the event lock.
    std::uint32_t event_ = kNone;
    std::atomic<bool> event_lock_{true};
    bool event_pending_ = false;
    qvn_player* pending_ = nullptr;
    double cpu_load_ = 0.0;
    std::size_t player_count_ = 0;
    // The thread's own.
    std::vector<qvn_player*> players_;
    std::uint64_t busy_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // serialises register and unregister
};

class qvn_lock {
public:
    virtual ~qvn_lock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

class qvn_mutex : public qvn_lock {
public:
    qvn_mutex();
    ~qvn_mutex() override;
    void lock() override;
    void unlock() override;

private:
    pthread_mutex_t mutex_;
};

// Spin locks are not available: every operation throws 0xb1000d00.
class qvn_spinlock : public qvn_lock {
public:
    qvn_spinlock();
    void lock() override;
    void unlock() override;
};

enum qvn_lock_type : std::uint32_t { QVN_LOCK_SPIN = 0, QVN_LOCK_MUTEX = 1 };

// Owned by the caller. Type 0 throws 0xb1000d00, other types 0xb1000800.
qvn_lock* create_qvn_lock(qvn_lock_type type);
qvn_lock_type determine_lock_type(int core);

class qvn_manager_factory {
public:
    qvn_manager_factory();
    ~qvn_manager_factory();

    // The shared manager of `core` (a new private one for a negative core).
    qvn_manager* create(int core, std::string name);
    qvn_manager* create2(int core, std::string name) { return create(core, std::move(name)); }
    void discard(qvn_manager* manager);

private:
    struct qvn_manager_count {
        qvn_manager* manager = nullptr;
        std::uint32_t count = 0;
    };
    std::unique_ptr<qvn_lock> lock_;
    std::unordered_map<std::uint32_t, qvn_manager_count> managers_;  // guarded by lock_
};

// The process-wide registry handed to every stream.
qvn_manager_factory& qvn_manager_factory_instance();
