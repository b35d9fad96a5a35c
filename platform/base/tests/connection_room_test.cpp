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

// A connection whose answer goes out waits for its client as one whose
// request is on its way does: listed by the last byte its client took, it
// gives way when that was long ago, and a connection being served does not.
TEST(ConnectionRoom, AnAnswerItsClientDoesNotTakeGivesWayLikeARequestItsClientDoesNotSend)
{
    Server server;
    ConnectionRoom::Peer a;
    ConnectionRoom::Peer b;
    ConnectionRoom::Peer c;
    auto& reader = server.connect("slow reader", a);
    server.room.writing(reader, server.now);
    EXPECT_TRUE(reader.draining());
    auto& served = server.connect("served", b);
    ConnectionRoom::unlist(served);
    server.now += 1s;
    auto& sender = server.connect("waiting", c);
    server.now += 1s;
    EXPECT_EQ(server.choose(), "slow reader");

    // It took bytes of its answer: to the back.
    server.room.progressed(reader, server.now);
    EXPECT_EQ(server.choose(), "waiting");
    EXPECT_EQ(reader.progressAt(), server.now);

    // What its client sent meanwhile (pipelined requests) is no progress:
    // not asked of it, it gives way though bytes of its client wait.
    server.now += 1s;
    server.room.progressed(sender, server.now - 500ms);
    server.looked = 0;
    EXPECT_EQ(server.choose(nullptr, {"slow reader", "waiting"}), "slow reader");
    EXPECT_EQ(server.looked, 0u);

    // Its answer out, it waits for its client to send, in its place: bytes
    // waiting unread are progress again.
    const auto tookLast = reader.progressAt();
    server.room.written(reader, server.now + 1s);
    EXPECT_FALSE(reader.draining());
    EXPECT_TRUE(reader.waiting());
    EXPECT_EQ(reader.progressAt(), tookLast);
    EXPECT_EQ(server.choose(nullptr, {"slow reader"}), "waiting");
    EXPECT_EQ(server.looked, 2u);

    // Whatever its clients do, one being served never gives way.
    server.room.leave(reader);
    server.room.leave(sender);
    server.room.progressed(served, server.now);
    EXPECT_EQ(server.choose(), "nobody");
    // Not listed when its answer went out (served, then written): from now.
    server.room.written(served, server.now);
    EXPECT_EQ(server.choose(), "served");
    EXPECT_EQ(served.progressAt(), server.now);
}

// Twelve addresses each holding more than its share of the cap, their
// connections opened a moment ago and opened again as soon as one is
// closed, beside a controller whose kept-alive connection has been silent
// since its answer: they make room from their own, the controller's is
// never chosen, and neither is a connection being served.
TEST(ConnectionRoom, AnAddressAboveItsFairShareGivesWayFirstWhateverTheGrace)
{
    ConnectionRoom::Limits limits;
    limits.maxConnections = 90;  // 13 addresses: a share of 6
    limits.maxPerPeer = 12;
    limits.grace = 150ms;
    struct Case {
        const char* name;
        int floodEach;   // connections of each flooding address
        int servedOfFirst;  // of the first address's, being served
        const char* chosen;  // "flood": one of a flooding address's waiting ones
    };
    const Case cases[] = {
        {"twelve addresses above their share", 8, 0, "flood"},
        {"the one holding most is all being served", 8, 8, "flood"},
        {"none above its share: the longest silent", 5, 0, "controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(limits);
        ConnectionRoom::Peer controller;
        ConnectionRoom::Peer flood[12];
        server.connect("controller", controller);
        server.now += 1s;
        for (int p = 0; p < 12; ++p) {
            for (int i = 0; i < c.floodEach; ++i) {
                server.connect("flood " + std::to_string(p), flood[p]);
            }
        }
        if (c.servedOfFirst > 0) {
            // The first address holds one more than the others, all served.
            server.connect("flood 0", flood[0]);
            for (auto& seat : server.seats) {
                if (seat.peer() == &flood[0]) {
                    ConnectionRoom::unlist(seat);
                }
            }
        }
        server.now += 20ms;  // all of the flood within its grace
        EXPECT_EQ(server.room.peers(), 13u);
        for (int round = 0; round < 200; ++round) {
            auto* seat = server.room.choose(server.now, [](ConnectionRoom::Seat&) { return false; });
            ASSERT_NE(seat, nullptr);
            auto& chosen = static_cast<Server::Named&>(*seat);
            const std::string kind = chosen.name == "controller" ? "controller" : "flood";
            ASSERT_EQ(kind, c.chosen) << "round " << round;
            if (kind == "controller") {
                break;
            }
            EXPECT_GT(chosen.peer()->connections(), server.room.fairShare()) << "round " << round;
            EXPECT_TRUE(chosen.waiting());
            // Closed, and its client opens another at once.
            ConnectionRoom::Peer& from = *chosen.peer();
            server.room.leave(chosen);
            server.connect(chosen.name, from);
            server.now += 1ms;
        }
    }
}

}  // namespace
