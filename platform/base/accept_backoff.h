// API: ready
#pragma once
// What a server's accepting loop does when accept(2) fails. An error of the
// connection itself (reset before it was taken, a network error accept
// passes on) concerns that connection only: the next is taken at once.
// Any other (out of descriptors or memory) lasts while its cause does, and
// the listener stays readable meanwhile: the loop waits `kRetry` between
// tries instead of spinning, and says so once when the run of failures
// begins and once, with its count, when it ends.
//
// Thread model: one per accepting loop, used on its thread only.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

namespace platform::base {

class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kRetry{100};

    // Whether accept's `error` is the connection's own.
    static bool connectionsOwn(int error)
    {
        switch (error) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
        }
    }

    // A try failed for another cause: true when that begins a run of
    // failures (the caller logs it then).
    bool failed()
    {
        ++failures_;
        if (since_) {
            return false;
        }
        since_ = std::chrono::steady_clock::now();
        return true;
    }

    struct Run {
        std::size_t failures;
        std::chrono::milliseconds lasted;
    };
    // Accepting works (or the listener is empty): the run that ended now,
    // if one was going on (the caller logs it then).
    std::optional<Run> recovered()
    {
        if (!since_) {
            return std::nullopt;
        }
        const Run run{failures_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - *since_)};
        since_.reset();
        failures_ = 0;
        return run;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> since_;
    std::size_t failures_ = 0;
};

}  // namespace platform::base
