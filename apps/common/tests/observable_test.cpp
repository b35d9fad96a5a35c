/*
 * Pins down when an Observable announces a change and what its observers see at that moment. Two
 * small models write their properties through assign, which compares, stores and notifies; getters
 * that call access also let withObservationTracking learn what was read. The tests attach
 * observers, write values and compare the notifications. Each observation lasts as long as its
 * token, so the tokens are kept in variables even where they are not used again.
 */
#include "apps/common/observable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using apps::common::ChangePhase;
using apps::common::Observable;
using apps::common::Observation;
using apps::common::PropertyName;

class Leaf : public Observable {
public:
    explicit Leaf(std::string name) : name_(std::move(name)) {}
    // Equality goes by name, so two separate objects can be equal; this is what decides whether
    // replacing one leaf by another counts as a change.
    bool isEqual(const Leaf& other) const { return name_ == other.name_; }
    const std::string& name() const
    {
        // Reports the read, so that a tracking run which calls this getter is told when the name
        // changes.
        access("name");
        return name_;
    }
    void setName(std::string value) { assign(name_, std::move(value), "name"); }

private:
    std::string name_;
};

class Node : public Observable {
public:
    std::int64_t count() const
    {
        access("count");
        return count_;
    }
    void setCount(std::int64_t v) { assign(count_, v, "count"); }
    void setLevel(double v) { assign(level_, v, "level"); }
    void setFlag(bool v) { assign(flag_, v, "flag"); }
    void setText(std::string v) { assign(text_, std::move(v), "text"); }
    void setLeaf(std::shared_ptr<Leaf> v) { assign(leaf_, std::move(v), "leaf"); }
    // Has no access call, so reading the leaf through here is not tracked; in the nested test
    // below the watch rests on the leaf's name.
    const std::shared_ptr<Leaf>& leaf() const { return leaf_; }
    void setLeaves(std::vector<std::shared_ptr<Leaf>> v) { assign(leaves_, std::move(v), "leaves"); }
    // A property with attached behaviour: it keeps `size_` in step.
    void setSized(std::int64_t v)
    {
        // The attached behaviour counts its own runs, which lets a test tell when it ran relative
        // to the two notifications.
        assign(sized_, v, "sized", [this] { behaviourRuns_++; });
    }
    int behaviourRuns() const { return behaviourRuns_; }

private:
    std::int64_t count_ = 0;
    double level_ = 0.0;
    bool flag_ = false;
    std::string text_;
    std::shared_ptr<Leaf> leaf_ = std::make_shared<Leaf>("a");
    std::vector<std::shared_ptr<Leaf>> leaves_;
    std::int64_t sized_ = 0;
    int behaviourRuns_ = 0;
};

// Collects notifications in order. The callback holds a pointer to the recorder, so the recorder
// has to stay in place while the token lives; the tests declare it before the token and so destroy
// it afterwards.
struct Recorder {
    std::vector<std::pair<ChangePhase, std::string>> events;
    Observation attach(const Observable& o)
    {
        return o.observe([this](ChangePhase phase, PropertyName p) { events.emplace_back(phase, std::string(p)); });
    }
};

struct SetterCase {
    const char* label;
    std::function<void(Node&)> write;
    std::size_t notifications;
};

TEST(Observable, NotifiesOnlyWhenTheValueChangesByEquality)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected counts start from a new Node: count 0, level 0.0, flag false, empty text, a
    // leaf named "a" and no leaves. A change gives 2, one notification before and one after; an
    // equal value gives 0. Negative zero compares equal to 0.0 and is silent.
    const std::vector<SetterCase> cases = {
        {"same integer", [](Node& n) { n.setCount(0); }, 0},
        {"other integer", [](Node& n) { n.setCount(7); }, 2},
        {"same double", [](Node& n) { n.setLevel(0.0); }, 0},
        {"negative zero equals zero", [](Node& n) { n.setLevel(-0.0); }, 0},
        {"NaN always notifies", [nan](Node& n) { n.setLevel(nan); }, 2},
        {"same Boolean", [](Node& n) { n.setFlag(false); }, 0},
        {"other Boolean", [](Node& n) { n.setFlag(true); }, 2},
        {"same text", [](Node& n) { n.setText(""); }, 0},
        {"other text", [](Node& n) { n.setText("x"); }, 2},
        {"equal object, other reference", [](Node& n) { n.setLeaf(std::make_shared<Leaf>("a")); }, 0},
        {"unequal object", [](Node& n) { n.setLeaf(std::make_shared<Leaf>("b")); }, 2},
        {"object to null", [](Node& n) { n.setLeaf(nullptr); }, 2},
        {"empty array again", [](Node& n) { n.setLeaves({}); }, 0},
        {"longer array", [](Node& n) { n.setLeaves({std::make_shared<Leaf>("a")}); }, 2},
    };
    for (const auto& c : cases) {
        // A new node for each case, so that no write is judged against the value left by the case
        // before.
        Node node;
        Recorder recorder;
        auto token = recorder.attach(node);
        c.write(node);
        EXPECT_EQ(recorder.events.size(), c.notifications) << c.label;
        if (c.notifications == 2) {
            EXPECT_EQ(recorder.events[0].first, ChangePhase::willChange) << c.label;
            EXPECT_EQ(recorder.events[1].first, ChangePhase::didChange) << c.label;
        }
    }
}

TEST(Observable, ArraysCompareElementByElementWithTheElementsEquality)
{
    Node node;
    // Written before the recorder is attached, so this change is not counted.
    node.setLeaves({std::make_shared<Leaf>("a"), std::make_shared<Leaf>("b")});
    Recorder recorder;
    auto token = recorder.attach(node);
    node.setLeaves({std::make_shared<Leaf>("a"), std::make_shared<Leaf>("b")});
    EXPECT_TRUE(recorder.events.empty());
    // One differing element makes the array unequal, and the whole array gives one pair of
    // notifications, not one pair per element.
    node.setLeaves({std::make_shared<Leaf>("a"), std::make_shared<Leaf>("c")});
    EXPECT_EQ(recorder.events.size(), 2u);
}

TEST(Observable, AnEqualObjectStillReplacesTheStoredReference)
{
    Node node;
    auto replacement = std::make_shared<Leaf>("a");
    // Equal by name to the default leaf, so no change is announced, yet the new pointer must be
    // stored.
    node.setLeaf(replacement);
    EXPECT_EQ(node.leaf(), replacement);
}

TEST(Observable, TheNewValueIsStoredBetweenTheTwoNotifications)
{
    Node node;
    std::vector<std::int64_t> seen;
    // Reads the property from inside the callback: 0 before the store and 5 after it.
    auto token = node.observe([&](ChangePhase, PropertyName) { seen.push_back(node.count()); });
    node.setCount(5);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 5}));
}

TEST(Observable, BehaviourRunsOnEveryWriteAndInsideTheChange)
{
    Node node;
    std::vector<std::string> order;
    auto token = node.observe([&](ChangePhase phase, PropertyName) {
        order.push_back(phase == ChangePhase::willChange ? "will" : "did");
        order.push_back(std::to_string(node.behaviourRuns()));
    });
    node.setSized(0);
    EXPECT_EQ(node.behaviourRuns(), 1);
    EXPECT_TRUE(order.empty());
    // The behaviour has run once before this write. willChange still sees 1 and didChange sees 2,
    // so it runs between the two, while the equal write above ran it without any notification.
    node.setSized(3);
    EXPECT_EQ(node.behaviourRuns(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"will", "1", "did", "2"}));
}

TEST(Observable, DroppedObservationsHearNothingMore)
{
    Node node;
    int first = 0;
    int second = 0;
    // Declared ahead of the first observer, whose callback refers to it.
    Observation b;
    auto a = node.observe([&](ChangePhase, PropertyName) {
        ++first;
        b.reset();  // dropping another observer in the middle of a notification
    });
    b = node.observe([&](ChangePhase, PropertyName) { ++second; });
    // The first observer drops the second during willChange, before its turn, so the second hears
    // nothing, while the first gets both phases and ends at 2.
    node.setCount(1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    a.reset();
    node.setCount(2);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(node.observerCount(), 0u);
}

TEST(Observable, AnObservationMayOutliveItsObject)
{
    Observation token;
    {
        Node node;
        token = node.observe([](ChangePhase, PropertyName) {});
    }
    token.reset();
    EXPECT_FALSE(token);
}

TEST(Observable, TrackingFiresOnceForAPropertyThatWasRead)
{
    Node node;
    int fired = 0;
    // The first function runs at once to record what it reads; the second is called on a change to
    // any of that. The watch fires once, so following further changes takes a new call, as
    // TrackedRefresh::refresh makes.
    auto watch = apps::common::withObservationTracking([&] { (void)node.count(); }, [&] { ++fired; });
    node.setFlag(true);  // not read: no re-evaluation
    EXPECT_EQ(fired, 0);
    node.setCount(1);
    node.setCount(2);
    EXPECT_EQ(fired, 1);
}

TEST(Observable, TrackingReachesNestedObjectsThatWereRead)
{
    Node node;
    int fired = 0;
    auto watch = apps::common::withObservationTracking([&] { (void)node.leaf()->name(); }, [&] { ++fired; });
    // Writing the same name is no change, so the watch stays armed for the next write.
    node.leaf()->setName("a");
    EXPECT_EQ(fired, 0);
    node.leaf()->setName("z");
    EXPECT_EQ(fired, 1);
}

}  // namespace
