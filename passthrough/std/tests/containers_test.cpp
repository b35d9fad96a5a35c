/*
 * Checks the operators that std_deque, std_list and std_vector add to the standard containers:
 * adding, removing, assigning and comparing, under the unique and lifo flags. The tests fill a
 * container with make, apply an operator and compare the order of elements through items. The
 * colour stack and request queue of CSysMsg depend on two of the rules checked here, lifo removal
 * and comparison of shared pointers by object.
 */
#include "passthrough/std/containers.h"
#include "passthrough/std/sys_msg_class.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies into a plain std::vector, so a comparison sees only elements and their order, not the
// flags or the containers' own operator==.
template <class C>
std::vector<typename C::value_type> items(const C& c)
{
    return std::vector<typename C::value_type>(c.begin(), c.end());
}

template <class C>
C make(std::initializer_list<typename C::value_type> values, C c = C())
{
    // Fills with push_back, not with +=, so the input does not depend on the operator under test.
    for (const auto& v : values) {
        c.push_back(v);
    }
    return c;
}

using Deque = std_deque<unsigned long>;
using List = std_list<unsigned long>;
using Vector = std_vector<unsigned long>;
using V = std::vector<unsigned long>;

TEST(BrimlowContainers, UniqueDequeSkipsEqualElements)
{
    Deque d(true, false);
    d += 1UL;
    d += 2UL;
    d += 2UL;
    EXPECT_EQ(items(d), (V{1, 2}));
    d += 3UL;
    EXPECT_EQ(items(d), (V{1, 2, 3}));
    Deque e(true, false);
    // Adding a container applies the unique check to each element: the second 4 is skipped.
    e += make<Deque>({4, 4, 5});
    EXPECT_EQ(items(e), (V{4, 5}));
}

TEST(BrimlowContainers, RemovalsFollowTheLifoFlag)
{
    struct Case {
        const char* name;
        bool lifo;
        bool remove_container;
        V expected;
    };
    // Starting from 7, 8, 7, removing one 7 takes the first, or the last when lifo is set.
    // Removing the container 7, 7 takes one match per element, which leaves just the 8.
    const Case cases[] = {
        {"front", false, false, {8, 7}},
        {"lifo", true, false, {7, 8}},
        {"container 7,7", false, true, {8}},
    };
    for (const auto& c : cases) {
        Deque d = make<Deque>({7, 8, 7}, Deque(false, c.lifo));
        if (c.remove_container) {
            d -= make<Deque>({7, 7});
        } else {
            d -= 7UL;
        }
        EXPECT_EQ(items(d), c.expected) << c.name;
    }
}

TEST(BrimlowContainers, ColourStackPopsTheMostRecentEqualPair)
{
    const _COLORS a{"\033[31m", "\033[40m"};
    const _COLORS b{"\033[32m", "\033[41m"};
    // Equal texts at other addresses are the same pair.
    const std::string fg_copy = a.fg;
    const std::string bg_copy = a.bg;
    std_deque<_COLORS> stack(false, true);
    stack += a;
    stack += b;
    stack += a;
    // Takes the a at index 2. Removing the first match instead would leave b at index 0.
    stack -= _COLORS{fg_copy.c_str(), bg_copy.c_str()};
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_TRUE(stack[0] == a);
    EXPECT_TRUE(stack[1] == b);
}

TEST(BrimlowContainers, LifoListHoldsNewestFirst)
{
    // std_list takes its lifo flag first and unique second, the reverse of std_deque. Adding 1, 2,
    // 3 puts each new element in front.
    List l(true, false);
    l += make<List>({1, 2, 3});
    EXPECT_EQ(items(l), (V{3, 2, 1}));
    l -= 2UL;
    EXPECT_EQ(items(l), (V{3, 1}));
}

TEST(BrimlowContainers, RemovingAbsentValuesOrEmptyContainersChangesNothing)
{
    Deque d = make<Deque>({1, 2});
    d -= 9UL;
    d -= Deque();
    d += Deque();
    EXPECT_EQ(items(d), (V{1, 2}));
}

TEST(BrimlowContainers, ElementEquality)
{
    Deque empty;
    EXPECT_FALSE(empty == 5UL);
    // A container equals an element only when it holds exactly that one, so neither an empty
    // container nor 5, 5 equals 5.
    EXPECT_FALSE(make<Deque>({5, 5}) == 5UL);
    EXPECT_TRUE(make<Deque>({5}) == 5UL);
    EXPECT_TRUE(make<Deque>({5, 5}) != 5UL);
}

TEST(BrimlowContainers, FlagsInEquality)
{
    EXPECT_TRUE(make<Deque>({1, 2}, Deque(true, true)) == make<Deque>({1, 2}));
    EXPECT_TRUE(Deque() == Deque());
    // The lifo flag counts in the equality of lists, while unique does not; for deques neither
    // flag matters.
    EXPECT_FALSE(make<List>({1, 2}, List(true, false)) == make<List>({1, 2}, List(false, false)));
    EXPECT_TRUE(make<List>({1, 2}, List(false, true)) == make<List>({1, 2}, List(false, false)));
    EXPECT_TRUE(make<Vector>({1, 2}, Vector(true)) == make<Vector>({1, 2}));
    EXPECT_TRUE(make<Vector>({1}) != make<Vector>({2}));
}

TEST(BrimlowContainers, AssignmentKeepsTargetFlagsAndDeduplicates)
{
    const Deque source = make<Deque>({1, 2, 1, 3});
    struct Case {
        const char* name;
        std::function<V()> run;
        V expected;
    };
    // Assignment uses the target's flags, not the source's. The unique lifo list takes 1, puts 2
    // in front, skips the second 1 and puts 3 in front, giving 3, 2, 1. Without unique the source
    // order is kept, even for a lifo list.
    const Case cases[] = {
        {"unique deque", [&] { Deque t(true, false); t = source; return items(t); }, {1, 2, 3}},
        {"unique lifo list",
         [&] {
             List t(true, true);
             t = make<List>({1, 2, 1, 3});
             return items(t);
         },
         {3, 2, 1}},
        {"plain deque", [&] { Deque t(false, true); t = source; return items(t); }, {1, 2, 1, 3}},
        {"plain lifo list",
         [&] {
             List t(true, false);
             t = make<List>({1, 2, 1, 3});
             return items(t);
         },
         {1, 2, 1, 3}},
        {"unique vector",
         [&] {
             Vector t(true);
             t = make<Vector>({1, 2, 1, 3});
             return items(t);
         },
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }

    Deque target(true, true);
    target = source;
    EXPECT_TRUE(target.unique);
    EXPECT_TRUE(target.lifo);
    Deque copy(target);
    EXPECT_TRUE(copy.unique && copy.lifo);

    Deque self = make<Deque>({4, 5});
    Deque& alias = self;
    // Self-assignment must not empty the container before its elements are read.
    self = alias;
    EXPECT_EQ(items(self), (V{4, 5}));

    Deque moved_from = make<Deque>({6, 7}, Deque(true, false));
    Deque moved_to;
    moved_to = std::move(moved_from);
    EXPECT_EQ(items(moved_to), (V{6, 7}));
    // Move assignment leaves the source's elements and flags as they were, and the target keeps
    // its own flags.
    EXPECT_EQ(items(moved_from), (V{6, 7}));
    EXPECT_TRUE(moved_from.unique);
    EXPECT_FALSE(moved_to.unique);
}

TEST(BrimlowContainers, PlusAndMinusLeaveOperandsAndKeepLeftFlags)
{
    const Deque a = make<Deque>({1, 2}, Deque(true, false));
    const Deque b = make<Deque>({2, 3});
    // The result inherits unique from a, so the 2 from b is skipped. In the difference below, 2 is
    // removed and the absent 3 is ignored.
    const Deque sum = a + b;
    EXPECT_EQ(items(sum), (V{1, 2, 3}));
    EXPECT_TRUE(sum.unique);
    const Deque difference = a - b;
    EXPECT_EQ(items(difference), (V{1}));
    EXPECT_EQ(items(a - 1UL), (V{2}));
    EXPECT_EQ(items(a + 9UL), (V{1, 2, 9}));
    EXPECT_EQ(items(a), (V{1, 2}));
    EXPECT_EQ(items(b), (V{2, 3}));
}

TEST(BrimlowContainers, AssignElementLeavesExactlyIt)
{
    Deque d = make<Deque>({1, 2, 3}, Deque(true, true));
    d = 9UL;
    EXPECT_EQ(items(d), (V{9}));
    EXPECT_TRUE(d.lifo);
    List l = make<List>({1, 2}, List(true, false));
    l = 4UL;
    EXPECT_EQ(items(l), (V{4}));
}

TEST(BrimlowContainers, SharedPointersCompareByObject)
{
    auto p = std::make_shared<std::string>("same");
    auto q = std::make_shared<std::string>("same");
    std_deque<std::shared_ptr<std::string>> d;
    d += p;
    d += q;
    // A third string with the same text matches neither entry, since only the same object counts.
    // CSysMsg needs this to remove exactly the request it has just taken.
    d -= std::make_shared<std::string>("same");
    EXPECT_EQ(d.size(), 2u);
    d -= q;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.front(), p);
    d = std_deque<std::shared_ptr<std::string>>();
    // Only the local p is left, so assigning an empty deque must have destroyed the stored
    // pointer.
    EXPECT_EQ(p.use_count(), 1);
}

TEST(BrimlowContainers, StringsCompareByBytes)
{
    std_deque<std::string> d(true, false);
    // The explicit length keeps the zero byte inside the string. Compared as C strings, all three
    // would equal "a" and the size would be 1.
    d += std::string("a\0b", 3);
    d += std::string("a");
    d += std::string("a\0b", 3);
    EXPECT_EQ(d.size(), 2u);
}

}  // namespace
