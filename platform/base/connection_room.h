// API: ready
#pragma once
// Who gives way when a server with a connection cap is full. Both HTTP
// servers (the NMOS node's and the utility's) count their connections here,
// by client address, and ask here whom a newcomer takes the place of.
//
// A connection is a Seat, its client address a Peer (both embedded in the
// server's own records). While a connection waits for its client (for a
// request, the rest of a head, a body), it is listed by the time its client
// last sent a byte: each read that brings bytes moves it to the back. A
// connection whose answer goes out waits for its client too, to take it:
// it is listed the same way by the time its client last took a byte
// (`writing`), so that a reader that takes nothing gives way like a sender
// that sends nothing. A request that makes no progress thus gives way like
// a connection that never sent anything, the one silent longest first; a
// request whose answer is being worked on, and a WebSocket, are not listed
// and never give way here. Connections with nothing more to give
// (answered, closing) are listed apart and go before any other.
//
// Who goes: an address holding more than its fair share (the cap shared
// out among the addresses there are) gives way first, its longest silent
// connection, whatever the grace; so a flood spread over many addresses
// makes room from its own connections, and a well-behaved client's
// kept-alive connection is not the one chosen while an address holds many.
// Where no address holds more than its share, of the few longest silent
// the one whose address holds most goes, and a connection that sent
// something within the grace (one just accepted, whose request is on its
// way, among them) is passed over while an older one is there.
//
// The choice costs the same whatever the number of connections: addresses
// are kept by how many they hold, and it looks at a few of them and a few
// of the longest silent only.
//
// Thread model: none of its own; the caller serialises every call (the
// node under its room lock, the utility's server on its one I/O thread).

#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>

namespace platform::base {

class ConnectionRoom {
public:
    using Clock = std::chrono::steady_clock;
    // Links that leave their list by themselves when unlinked or destroyed.
    using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

    class Peer;

    // One connection's place. Members are the room's; the links are public
    // only for the lists' sake.
    class Seat {
    public:
        Seat() = default;
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;

        // The address it is counted for; null once it left the count.
        Peer* peer() const { return peer_; }
        // Waiting for its client (listed by progress): to send, or to take
        // what is written.
        bool waiting() const { return roomLink.is_linked() && !done_; }
        // Waiting for its client to take what is written.
        bool draining() const { return waiting() && draining_; }
        // When its client last sent (or took) a byte, or it was accepted.
        Clock::time_point progressAt() const { return progressAt_; }

        Hook roomLink;
        Hook peerLink;

    private:
        friend class ConnectionRoom;
        Peer* peer_ = nullptr;
        Clock::time_point progressAt_{};
        bool done_ = false;
        bool draining_ = false;
    };

    using RoomList = boost::intrusive::list<Seat, boost::intrusive::member_hook<Seat, Hook, &Seat::roomLink>,
                                            boost::intrusive::constant_time_size<false>>;
    using PeerList = boost::intrusive::list<Seat, boost::intrusive::member_hook<Seat, Hook, &Seat::peerLink>,
                                            boost::intrusive::constant_time_size<false>>;

    // What one client address holds.
    class Peer {
    public:
        Peer() = default;
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;
        Peer(Peer&&) = delete;

        std::size_t connections() const { return connections_; }

        // In the room's list of the addresses holding as many.
        Hook countLink;

    private:
        friend class ConnectionRoom;
        std::size_t connections_ = 0;
        PeerList waiting_;
        PeerList done_;
    };

    using CountList = boost::intrusive::list<Peer, boost::intrusive::member_hook<Peer, Hook, &Peer::countLink>,
                                             boost::intrusive::constant_time_size<false>>;

    struct Limits {
        std::size_t maxConnections = 256;
        std::size_t maxPerPeer = 128;
        // How long a connection that sent something (or was accepted) is
        // passed over while an older one may give way: the moment a client
        // needs between its connect and its request.
        Clock::duration grace = std::chrono::milliseconds(150);
    };

    explicit ConnectionRoom(Limits limits) : limits_(limits) {}
    ConnectionRoom(const ConnectionRoom&) = delete;
    ConnectionRoom& operator=(const ConnectionRoom&) = delete;

    const Limits& limits() const { return limits_; }
    std::size_t connections() const { return connections_; }
    // The addresses holding a connection.
    std::size_t peers() const { return peers_; }
    // What one address may hold before it gives way first: the cap shared
    // out among the addresses there are.
    std::size_t fairShare() const
    {
        return std::max<std::size_t>(1, limits_.maxConnections / std::max<std::size_t>(1, peers_));
    }
    bool full() const { return connections_ >= limits_.maxConnections; }
    bool full(const Peer& peer) const { return peer.connections_ >= limits_.maxPerPeer; }

    // Counts `seat` in for `peer`, waiting from `now` (accepted counts as
    // progress). The caller made room first.
    void enter(Seat& seat, Peer& peer, Clock::time_point now)
    {
        if (seat.peer_ != nullptr) {
            return;
        }
        seat.peer_ = &peer;
        ++peer.connections_;
        ++connections_;
        recount(peer, peer.connections_ - 1);
        wait(seat, now);
    }

    // Leaves the count (closed, chosen to make room, handed over): its
    // address's share is free at once. Idempotent.
    void leave(Seat& seat)
    {
        if (seat.peer_ == nullptr) {
            return;
        }
        unlist(seat);
        Peer& peer = *seat.peer_;
        --peer.connections_;
        --connections_;
        seat.peer_ = nullptr;
        recount(peer, peer.connections_ + 1);
    }

    // Waiting for its client again from `now` (its answer goes out, its
    // head begins): at the back of the lists, which stay in the order of
    // their members' last progress.
    void wait(Seat& seat, Clock::time_point now)
    {
        if (seat.peer_ == nullptr) {
            return;
        }
        unlist(seat);
        seat.progressAt_ = now;
        waiting_.push_back(seat);
        seat.peer_->waiting_.push_back(seat);
    }

    // Its answer goes out from `now`: waiting for its client to take it, at
    // the back; each write that its client takes bytes of is progress.
    void writing(Seat& seat, Clock::time_point now)
    {
        wait(seat, now);
        seat.draining_ = seat.waiting();
    }

    // Its answer went out: waiting for its client to send again, in the
    // place of its last progress. One not listed waits from `now`.
    void written(Seat& seat, Clock::time_point now)
    {
        if (seat.draining()) {
            seat.draining_ = false;
        } else if (!seat.waiting()) {
            wait(seat, now);
        }
    }

    // Its client sent (or took) bytes: to the back. Nothing for one not
    // waiting.
    void progressed(Seat& seat, Clock::time_point now)
    {
        if (seat.waiting()) {
            const bool draining = seat.draining_;
            wait(seat, now);
            seat.draining_ = draining;
        }
    }

    // Nothing more to give (answered, closing): goes before any other.
    void done(Seat& seat)
    {
        if (seat.peer_ == nullptr) {
            return;
        }
        unlist(seat);
        seat.done_ = true;
        done_.push_back(seat);
        seat.peer_->done_.push_back(seat);
    }

    // Busy on the server's side (a request being answered, a handshake, an
    // open WebSocket): off the lists, still counted.
    static void unlist(Seat& seat)
    {
        seat.roomLink.unlink();
        seat.peerLink.unlink();
        seat.done_ = false;
        seat.draining_ = false;
    }

    // The connection to close for a newcomer: of `only` when given (an
    // address at its share makes room among its own), else of an address
    // above its fair share, else of any address. Null when none is listed.
    // `pending(seat)` says whether bytes of the seat's client wait unread
    // (its thread has not come round to them): such a seat counts as having
    // sent them now and is passed over while others are there. It is not
    // asked of one whose client is to take what is written: what such a
    // client sends meanwhile is no progress.
    template <class Pending>
    Seat* choose(Peer* only, Clock::time_point now, Pending&& pending)
    {
        if (only != nullptr ? !only->done_.empty() : !done_.empty()) {
            return only != nullptr ? &only->done_.front() : &done_.front();
        }
        // Asked of the one chosen only (a system call, in a server): one
        // found with bytes waiting goes to the back, and the choice is made
        // again, a few times at most; then it stands unasked (the clients
        // of those asked sent something a moment ago, as a newcomer does).
        const auto chooseNow = [&] {
            if (only != nullptr) {
                return chooseIn(only->waiting_, true, now);
            }
            if (Peer* most = aboveShare()) {
                return &most->waiting_.front();
            }
            return chooseIn(waiting_, false, now);
        };
        for (std::size_t asked = 0; asked < kMostAsked; ++asked) {
            Seat* chosen = chooseNow();
            if (chosen == nullptr || chosen->draining_ || !pending(*chosen)) {
                return chosen;
            }
            wait(*chosen, now);
        }
        return chooseNow();
    }

    template <class Pending>
    Seat* choose(Clock::time_point now, Pending&& pending)
    {
        return choose(nullptr, now, pending);
    }

private:
    // The longest silent (and the addresses holding most) weighed for a
    // choice, and the most found with bytes waiting before one is chosen
    // unasked: the cost of a choice.
    static constexpr std::size_t kCandidates = 8;
    static constexpr std::size_t kMostAsked = 8;

    // `peer` held `before` and holds what it holds now: listed with those
    // holding as many.
    void recount(Peer& peer, std::size_t before)
    {
        const std::size_t after = peer.connections_;
        peer.countLink.unlink();
        if (before == 0 && after > 0) {
            ++peers_;
        } else if (before > 0 && after == 0) {
            --peers_;
        }
        if (after > 0) {
            while (byCount_.size() <= after) {
                byCount_.emplace_back();
            }
            byCount_[after].push_back(peer);
            most_ = std::max(most_, after);
        }
        // (One step down at most: the one that left the top is just below.)
        while (most_ > 0 && byCount_[most_].empty()) {
            --most_;
        }
    }

    // Of the few addresses holding most, the first above its fair share
    // with a connection waiting for its client; null when there is none.
    // (The counts between the top and the share are a bound of the
    // configuration, not of the connections.)
    Peer* aboveShare()
    {
        const std::size_t share = fairShare();
        std::size_t looked = 0;
        for (std::size_t count = most_; count > share && count < byCount_.size(); --count) {
            for (Peer& peer : byCount_[count]) {
                if (!peer.waiting_.empty()) {
                    return &peer;
                }
                if (++looked == kCandidates) {
                    return nullptr;
                }
            }
        }
        return nullptr;
    }

    // Of the few at the front of `list` (in the order of their last
    // progress), those past their grace where there are such, else those
    // there are: the first (`oldest`), or the one whose address holds most.
    template <class List>
    Seat* chooseIn(List& list, bool oldest, Clock::time_point now) const
    {
        Seat* chosen = nullptr;
        std::size_t looked = 0;
        for (auto it = list.begin(); it != list.end() && looked < kCandidates; ++it, ++looked) {
            Seat& seat = *it;
            if (chosen != nullptr && seat.progressAt_ + limits_.grace > now &&
                chosen->progressAt_ + limits_.grace <= now) {
                break;  // the rest are within their grace, and one is past it
            }
            if (chosen == nullptr || (!oldest && seat.peer_->connections_ > chosen->peer_->connections_)) {
                chosen = &seat;
            }
        }
        return chosen;
    }

    Limits limits_;
    std::size_t connections_ = 0;
    std::size_t peers_ = 0;
    RoomList waiting_;
    RoomList done_;
    // The addresses by how many they hold (an index per count; a deque, so
    // that the lists stay put as it grows), and the most one holds.
    std::deque<CountList> byCount_;
    std::size_t most_ = 0;
};

}  // namespace platform::base
