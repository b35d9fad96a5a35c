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
// request that makes no progress thus gives way like a connection that
// never sent anything, the one silent longest first; a request whose
// answer is being worked on or written, and a WebSocket, are not listed
// and never give way here. Connections with nothing more to give (answered,
// closing) are listed apart and go before any other.
//
// The choice costs the same whatever the number of connections: it looks
// at a few of the longest silent only. Of those, the one whose address
// holds most goes, so that a flood spread over many addresses makes room
// from its own connections. A connection that sent something within the
// grace (one just accepted, whose request is on its way, among them) is
// passed over while an older one is there.
//
// Thread model: none of its own; the caller serialises every call (the
// node under its room lock, the utility's server on its one I/O thread).

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>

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
        // Waiting for its client (listed by progress).
        bool waiting() const { return roomLink.is_linked() && !done_; }
        // When its client last sent a byte (or it was accepted).
        Clock::time_point progressAt() const { return progressAt_; }

        Hook roomLink;
        Hook peerLink;

    private:
        friend class ConnectionRoom;
        Peer* peer_ = nullptr;
        Clock::time_point progressAt_{};
        bool done_ = false;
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

    private:
        friend class ConnectionRoom;
        std::size_t connections_ = 0;
        PeerList waiting_;
        PeerList done_;
    };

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
        --seat.peer_->connections_;
        --connections_;
        seat.peer_ = nullptr;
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
        seat.done_ = false;
        waiting_.push_back(seat);
        seat.peer_->waiting_.push_back(seat);
    }

    // Its client sent bytes: to the back. Nothing for one not waiting.
    void progressed(Seat& seat, Clock::time_point now)
    {
        if (seat.waiting()) {
            wait(seat, now);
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
    }

    // The connection to close for a newcomer: of `only` when given (an
    // address at its share makes room among its own), else of any address.
    // Null when none is listed. `pending(seat)` says whether bytes of the
    // seat's client wait unread (its thread has not come round to them):
    // such a seat counts as having sent them now and is passed over while
    // others are there.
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
            return only != nullptr ? chooseIn(only->waiting_, true, now) : chooseIn(waiting_, false, now);
        };
        for (std::size_t asked = 0; asked < kMostAsked; ++asked) {
            Seat* chosen = chooseNow();
            if (chosen == nullptr || !pending(*chosen)) {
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
    // The longest silent weighed for a choice, and the most found with
    // bytes waiting before one is chosen unasked: the cost of a choice.
    static constexpr std::size_t kCandidates = 8;
    static constexpr std::size_t kMostAsked = 8;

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
    RoomList waiting_;
    RoomList done_;
};

}  // namespace platform::base
