#include "platform/base/connection_room.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

namespace {

using platform::base::ConnectionRoom;
using namespace std::chrono_literals;
using Clock = ConnectionRoom::Clock;

// A server's view: named connections, a clock of its own.
struct Server {
    explicit Server(ConnectionRoom::Limits limits = {}) : room(limits) {}

    struct Named : ConnectionRoom::Seat {
        std::string name;
    };

    Named& connect(const std::string& name, ConnectionRoom::Peer& from)
    {
        seats.emplace_back();
        seats.back().name = name;
        room.enter(seats.back(), from, now);
        return seats.back();
    }
    // Whom a newcomer takes the place of; the connections named in
    // `waiting` have bytes waiting unread. `looked` counts the questions.
    std::string choose(ConnectionRoom::Peer* only = nullptr, const std::set<std::string>& waiting = {})
    {
        auto* seat = room.choose(only, now, [&](ConnectionRoom::Seat& s) {
            ++looked;
            return waiting.count(static_cast<Named&>(s).name) > 0;
        });
        return seat == nullptr ? std::string("nobody") : static_cast<Named*>(seat)->name;
    }

    ConnectionRoom room;
    Clock::time_point now = Clock::time_point() + 1h;
    std::deque<Named> seats;  // (stay put as more come)
    std::size_t looked = 0;
};

TEST(ConnectionRoom, TheConnectionWhoseClientSentNothingForLongestGivesWay)
{
    Server server;
    ConnectionRoom::Peer a;
    ConnectionRoom::Peer b;
    ConnectionRoom::Peer c;
    auto& stalled = server.connect("stalled", a);  // its head came, then nothing
    server.now += 1s;
    auto& silent = server.connect("silent", b);
    server.now += 1s;
    auto& trickling = server.connect("trickling", c);
    server.now += 1s;
    EXPECT_EQ(server.choose(), "stalled");

    // A byte of the stalled request: it ranks after the others now.
    server.room.progressed(stalled, server.now);
    EXPECT_EQ(server.choose(), "silent");
    server.room.progressed(silent, server.now);
    EXPECT_EQ(server.choose(), "trickling");

    // Being answered (off the lists), it never gives way, bytes or not;
    // waiting again from its answer, it does, after those silent longer.
    ConnectionRoom::unlist(trickling);
    server.room.progressed(trickling, server.now);
    server.now += 1s;
    EXPECT_EQ(server.choose(), "stalled");
    server.room.wait(trickling, server.now);
    server.now += 1s;
    server.room.leave(stalled);
    server.room.leave(silent);
    EXPECT_EQ(server.choose(), "trickling");
    EXPECT_EQ(server.room.connections(), 1u);
    EXPECT_EQ(a.connections(), 0u);
    EXPECT_EQ(c.connections(), 1u);
}

TEST(ConnectionRoom, OfTheLongestSilentTheAddressHoldingMostGivesWay)
{
    Server server;
    ConnectionRoom::Peer controller;
    ConnectionRoom::Peer flood;
    server.connect("controller", controller);
    server.now += 1s;
    for (int i = 0; i < 4; ++i) {
        server.connect("flood " + std::to_string(i), flood);
    }
    server.now += 1s;
    EXPECT_EQ(server.choose(), "flood 0");

    // Only the eight longest silent are weighed: an address holding most
    // but behind them all is not looked for (the cost stays the same).
    Server wide;
    ConnectionRoom::Peer singles[8];
    ConnectionRoom::Peer many;
    for (int i = 0; i < 8; ++i) {
        wide.connect("single " + std::to_string(i), singles[i]);
    }
    for (int i = 0; i < 20; ++i) {
        wide.connect("many " + std::to_string(i), many);
    }
    wide.now += 1s;
    EXPECT_EQ(wide.choose(), "single 0");
}

TEST(ConnectionRoom, OneThatSentAMomentAgoIsPassedOverWhileAnOlderIsThere)
{
    ConnectionRoom::Limits limits;
    limits.grace = 150ms;
    Server server(limits);
    ConnectionRoom::Peer flood;
    ConnectionRoom::Peer controller;
    server.connect("flood", flood);
    server.now += 100ms;
    // Just accepted, from the address holding most: their requests are on
    // their way.
    server.connect("controller a", controller);
    server.connect("controller b", controller);
    server.now += 100ms;
    EXPECT_EQ(server.choose(), "flood");

    // Only such ones: the one silent for longest, of the address holding
    // most, rather than no room at all.
    Server fresh(limits);
    ConnectionRoom::Peer one;
    ConnectionRoom::Peer two;
    fresh.connect("one", one);
    fresh.now += 10ms;
    fresh.connect("two a", two);
    fresh.connect("two b", two);
    fresh.now += 10ms;
    EXPECT_EQ(fresh.choose(), "two a");
    // Past its grace, the older goes, whatever its address holds.
    fresh.now += 135ms;
    EXPECT_EQ(fresh.choose(), "one");
}

TEST(ConnectionRoom, AnAddressAtItsShareMakesRoomAmongItsOwnOnly)
{
    ConnectionRoom::Limits limits;
    limits.maxConnections = 10;
    limits.maxPerPeer = 2;
    Server server(limits);
    ConnectionRoom::Peer other;
    ConnectionRoom::Peer full;
    server.connect("other", other);
    server.now += 1s;
    server.connect("own old", full);
    server.now += 1s;
    server.connect("own new", full);
    EXPECT_TRUE(server.room.full(full));
    EXPECT_FALSE(server.room.full(other));
    EXPECT_FALSE(server.room.full());
    EXPECT_EQ(server.choose(&full), "own old");
    // For another address's newcomer too: the address holding most.
    EXPECT_EQ(server.choose(), "own old");
    // Its own may all be a moment old: one of them still.
    server.now += 10ms;
    server.room.progressed(server.seats[1], server.now);
    server.room.progressed(server.seats[2], server.now);
    EXPECT_EQ(server.choose(&full), "own old");
    // None of its own waits: nobody, though another address's does.
    ConnectionRoom::unlist(server.seats[1]);
    ConnectionRoom::unlist(server.seats[2]);
    EXPECT_EQ(server.choose(&full), "nobody");
    // Leaving frees the share at once.
    server.room.leave(server.seats[1]);
    server.room.leave(server.seats[1]);  // (once only)
    EXPECT_FALSE(server.room.full(full));
    EXPECT_EQ(server.room.connections(), 2u);
}

TEST(ConnectionRoom, ThoseWithNothingMoreToGiveGoFirst)
{
    Server server;
    ConnectionRoom::Peer a;
    ConnectionRoom::Peer b;
    server.connect("silent", a);
    server.now += 1s;
    auto& answered = server.connect("answered", b);
    server.room.done(answered);
    server.room.progressed(answered, server.now + 1s);  // what it sends still changes nothing
    server.now += 1s;
    EXPECT_EQ(server.choose(), "answered");
    EXPECT_EQ(server.choose(&b), "answered");
    EXPECT_EQ(server.choose(&a), "silent");
}

TEST(ConnectionRoom, BytesWaitingUnreadCountAsSentAndTheChoiceStaysBounded)
{
    Server server;
    ConnectionRoom::Peer a;
    server.connect("request came", a);
    server.connect("silent", a);
    server.now += 1s;
    EXPECT_EQ(server.choose(nullptr, {"request came"}), "silent");
    // It ranks as having sent just now.
    EXPECT_EQ(server.choose(), "silent");
    EXPECT_EQ(server.seats[0].progressAt(), server.now);

    // Only the one chosen is asked: once here.
    server.looked = 0;
    EXPECT_EQ(server.choose(), "silent");
    EXPECT_EQ(server.looked, 1u);

    // Thousands waiting, each with bytes unread: a few questions, then the
    // longest silent of those left, unasked.
    Server crowd;
    ConnectionRoom::Peer many;
    std::set<std::string> all;
    for (int i = 0; i < 5000; ++i) {
        all.insert(crowd.connect(std::to_string(i), many).name);
    }
    crowd.now += 1s;
    EXPECT_EQ(crowd.choose(nullptr, all), "8");
    EXPECT_EQ(crowd.looked, 8u);
}

}  // namespace
