/*
 * Checks how scheduler managers are shared, how players join and leave them, and which lock type
 * belongs to which core. A manager calls play on its registered players from a thread of its own,
 * so the tests wait for a call count to move instead of expecting it at once. Unregistering is the
 * point after which a player may be destroyed, and the tests check that play is not seen after it
 * returns.
 */
#include "streaming/core/sched/qvn_manager.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_exception.h"
#include "tests/support/eventually.h"

namespace {

// The counters are atomic because the manager's thread writes them while the test reads them. late
// counts plays that arrive after the test has raised unregistered.
class CountingPlayer : public qvn_player, public qvn_player_unregister_cb {
public:
    explicit CountingPlayer(bool throws = false) : throws_(throws) {}
    const std::string& get_name() override { return name_; }
    void start() override {}
    void stop() override {}
    bool play(std::uint64_t) override
    {
        ++calls;
        if (unregistered) {
            ++late;
        }
        if (throws_) {
            throw std::runtime_error("player failure");
        }
        return true;
    }
    void player_unregister_cb() override { ++wakeups; }

    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    std::atomic<int> wakeups{0};
    std::atomic<bool> unregistered{false};

private:
    std::string name_ = "counting";
    bool throws_;
};

TEST(QvnSched, ManagersAreSharedPerCore)
{
    qvn_manager_factory factory;
    qvn_manager* a = factory.create(3, "a");
    qvn_manager* b = factory.create(3, "b");
    EXPECT_EQ(a, b);
    // The name comes from the first create; the second caller's "b" is not used.
    EXPECT_EQ(a->name(), "a:3");
    factory.discard(a);
    // Still there for the second user.
    CountingPlayer p;
    b->register_player(&p);
    EXPECT_TRUE(test::eventually([&] { return p.calls > 0; }));
    b->unregister_player(&p);
    factory.discard(b);
}

TEST(QvnSched, NegativeCoresGetTheirOwnManagers)
{
    qvn_manager_factory factory;
    qvn_manager* a = factory.create(-1, "x");
    qvn_manager* b = factory.create(-1, "x");
    EXPECT_NE(a, b);
    EXPECT_EQ(a->name(), "x:-1");
    factory.discard(a);
    factory.discard(b);
}

TEST(QvnSched, NoPlayAfterUnregisterReturns)
{
    qvn_manager manager(-1, "t");
    // A late call would be a matter of timing, so the sequence is repeated with a fresh player
    // each round.
    for (int round = 0; round < 20; ++round) {
        CountingPlayer p;
        manager.register_player(&p);
        EXPECT_EQ(manager.player_count(), 1u);
        manager.unregister_player(&p, [&] {});
        // Raised only after unregister_player has returned, so a call still running during the
        // unregistering does not count as late.
        p.unregistered = true;
        EXPECT_EQ(p.wakeups.load(), 1);
        EXPECT_EQ(manager.player_count(), 0u);
        EXPECT_EQ(p.late.load(), 0);
    }
}

TEST(QvnSched, AThrowingPlayerStopsItsThreadsPlayersButNotItsEvents)
{
    qvn_manager manager(-1, "t");
    CountingPlayer bad(true);
    CountingPlayer other;
    manager.register_player(&other);
    manager.register_player(&bad);
    // The failure removes the manager's other player too. Waiting for a count of 0 makes sure that
    // other has stopped before its calls are recorded.
    ASSERT_TRUE(test::eventually([&] { return bad.calls > 0 && manager.player_count() == 0; }));
    const int before = other.calls;
    // Registering and unregistering still complete.
    CountingPlayer later;
    manager.register_player(&later);
    EXPECT_TRUE(test::eventually([&] { return later.calls > 0; }));
    manager.unregister_player(&later);
    // bad was already removed by its own failure, and unregistering it must still return.
    manager.unregister_player(&bad);
    EXPECT_EQ(other.calls.load(), before);
}

TEST(QvnSched, LockTypes)
{
    auto codeOf = [](qvn_lock_type type) {
        try {
            // The lock is deleted at once, as only the refusal or its absence matters; 0 stands
            // for a lock that was made.
            delete create_qvn_lock(type);
        } catch (const qvn_exception& e) {
            return static_cast<std::uint32_t>(e.num());
        }
        return 0u;
    };
    EXPECT_EQ(codeOf(QVN_LOCK_SPIN), QVN_ERR_UNEXPECTED);
    EXPECT_EQ(codeOf(static_cast<qvn_lock_type>(7)), QVN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(codeOf(QVN_LOCK_MUTEX), 0u);
    // An unpinned thread, core -1, gets the mutex and a pinned one the spin lock.
    EXPECT_EQ(determine_lock_type(-1), QVN_LOCK_MUTEX);
    EXPECT_EQ(determine_lock_type(2), QVN_LOCK_SPIN);
}

}  // namespace
