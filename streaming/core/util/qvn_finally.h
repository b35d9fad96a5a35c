#pragma once
// Scope-exit lists: undo steps registered as a function goes, run last
// first when it leaves.
//
// `qvn_finally` holds up to eight steps (a ninth is dropped and never runs);
// `qvn_finally_mutex` holds up to two steps, each tied to a mutex locked
// when the step is registered and unlocked before the step runs.
// An empty step is skipped, and a step that throws does not keep the steps
// before it from running (nothing leaves a destructor).
//
// Thread model: one object per scope, used by one thread.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

class qvn_finally {
public:
    qvn_finally() = default;
    ~qvn_finally();
    qvn_finally(const qvn_finally&) = delete;
    qvn_finally& operator=(const qvn_finally&) = delete;

    // False (the step dropped) when eight are stored.
    bool add(std::function<void()> step);
    qvn_finally& operator+=(std::function<void()> step)
    {
        add(std::move(step));
        return *this;
    }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    std::array<std::function<void()>, 8> steps_;
};

class qvn_finally_mutex {
public:
    qvn_finally_mutex() = default;
    ~qvn_finally_mutex();
    qvn_finally_mutex(const qvn_finally_mutex&) = delete;
    qvn_finally_mutex& operator=(const qvn_finally_mutex&) = delete;

    // With two entries stored: false, nothing locked. Otherwise locks `m`
    // (waiting) and stores the step.
    bool push(std::mutex& m, std::function<void()> step);

private:
    std::uint64_t count_ = 0;
    std::array<std::mutex*, 2> unlocks_{};
    std::array<std::function<void()>, 2> steps_;
};
