/*
 * Checks properties whose reads and writes can pass through the hooks EvtGet and EvtSet, and the
 * owner that counts running hooks. The second argument of set, or the only one of get, decides
 * whether the hook runs; closing the owner turns hooks off and waits for those still running.
 * Derived classes in the tests change values, throw or sleep to make each path visible.
 */
#include "passthrough/std/properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using BrimlowStd::CPropertyOwner;
using BrimlowStd::CStringProperty;
using BrimlowStd::CTNumProperty;
using BrimlowStd::CTProperty;

// A property whose hooks add to the value and count their calls, or throw
// what the test asks for.
class Hooked : public CTProperty<long long> {
public:
    using CTProperty<long long>::CTProperty;
    long long EvtGet(long long v) override
    {
        ++gets;
        maybe_throw();
        return v + 1;
    }
    long long EvtSet(long long old_value, long long requested) override
    {
        ++sets;
        maybe_throw();
        // Mixes both arguments so that a test can tell them apart: with 6 stored and 3 requested
        // the result is 603.
        return old_value * 100 + requested;
    }
    void maybe_throw()
    {
        // Covers the three cases a property tells apart: a non-error exception, a standard one,
        // and a value of some other type.
        switch (throw_kind) {
        case 1:
            throw Timeout;
        case 2:
            throw std::invalid_argument("bad value");
        case 3:
            throw 42;
        default:
            break;
        }
    }
    int gets = 0;
    int sets = 0;
    int throw_kind = 0;
};

TEST(BrimlowProperties, EvtFalseSkipsHooksAndOwner)
{
    CPropertyOwner owner;
    Hooked p(owner, 5);
    EXPECT_EQ(p.get(false), 5);
    EXPECT_EQ(p.set(7, false), 7);
    EXPECT_EQ(p.gets + p.sets, 0);
    // No hook ran, so the owner must not be left with a reference.
    EXPECT_EQ(owner.ref_cnt, 0);
}

TEST(BrimlowProperties, HooksShapeStoredValue)
{
    CPropertyOwner owner;
    Hooked p(owner, 5);
    // The hook's result replaces the stored value: 5 becomes 6, which the next set sees as the old
    // value.
    EXPECT_EQ(p.get(true), 6);  // stored as well
    EXPECT_EQ(p.get(false), 6);
    EXPECT_EQ(p.set(3, true), 603);
    EXPECT_EQ(p.gets, 1);
    EXPECT_EQ(p.sets, 1);
}

TEST(BrimlowProperties, AfterCloseHooksAreSkipped)
{
    CPropertyOwner owner;
    Hooked p(owner, 5);
    owner.close_and_wait();
    // A closed owner still allows plain reads and writes; only the hooks are left out.
    EXPECT_EQ(p.get(true), 5);
    EXPECT_EQ(p.set(9, true), 9);
    EXPECT_EQ(p.gets + p.sets, 0);
}

TEST(BrimlowProperties, HookExceptionsLeaveValueAndCountUnchanged)
{
    CPropertyOwner owner;
    Hooked p(owner, 5);

    p.throw_kind = 1;
    try {
        p.get(true);
        FAIL() << "no throw";
    } catch (ENonErrorException e) {
        EXPECT_EQ(e, Timeout);
    }

    p.throw_kind = 2;
    try {
        p.set(1, true);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad value");
    }

    p.throw_kind = 3;
    try {
        p.get(true);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("unknown exception (get(), L", 0), 0u) << text;
        EXPECT_NE(text.find(" in properties.h)"), std::string::npos) << text;
    }
    EXPECT_EQ(p.get(false), 5);
    // A count left above zero after a throw would keep close_and_wait from ending.
    EXPECT_EQ(owner.ref_cnt, 0);
}

TEST(BrimlowProperties, CloseWaitsForRunningHook)
{
    struct Slow : CTProperty<long long> {
        using CTProperty<long long>::CTProperty;
        long long EvtGet(long long v) override
        {
            // Signals that the hook is running, so the close below is sure to overlap it. A
            // promise can be set only once, so this property allows a single hooked read.
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
            return v;
        }
        std::promise<void> entered;
        std::atomic<bool> finished{false};
    };
    CPropertyOwner owner;
    Slow p(owner, 1);
    auto entered = p.entered.get_future();
    std::thread reader([&] { p.get(true); });
    entered.wait();
    owner.close_and_wait();
    // finished turns true only after the 200 ms sleep, so it proves that close_and_wait waited for
    // the hook.
    EXPECT_TRUE(p.finished.load());
    // A second close returns at once.
    const auto start = std::chrono::steady_clock::now();
    owner.close_and_wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    reader.join();
}

TEST(BrimlowProperties, NumberPropertyDoesNotCheckItsRange)
{
    CPropertyOwner owner;
    // The bounds 0 and the largest long long are template arguments only: -1 is stored and
    // returned unchanged.
    CTNumProperty<long long, 0, 9223372036854775807LL> index(owner, 0);
    EXPECT_EQ(index.set(-1, true), -1);
    EXPECT_EQ(index.get(true), -1);
}

TEST(BrimlowProperties, StringPropertyHooks)
{
    struct Upper : CStringProperty {
        using CStringProperty::CStringProperty;
        std::string EvtSet(const std::string& old_value, const std::string& requested) override
        {
            return old_value + "+" + requested;
        }
    };
    CPropertyOwner owner;
    Upper name(owner, "utun");
    EXPECT_EQ(name.set("3", true), "utun+3");
    // With false the text replaces the old one directly; through the hook it would be "utun+3+x".
    EXPECT_EQ(name.set("x", false), "x");
    EXPECT_EQ(name.get(true), "x");
}

}  // namespace
