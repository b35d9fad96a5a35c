#pragma once
// How much of what a TCP connection sent its peer has taken: the bytes it
// acknowledged. A server that waits for a slow client to take an answer
// judges the client's progress by it rather than by its own writes, which
// the system completes only as room frees in a send buffer of up to some
// megabytes. Internal to the web library.
//
// Thread model: none; any thread.

#include <cstdint>
#include <optional>

namespace utility::web::detail {

// The bytes `fd`'s peer has acknowledged since the connection began, or
// nothing when the system does not tell (not a TCP socket, an old kernel).
std::optional<std::uint64_t> bytesTakenByPeer(int fd);

}  // namespace utility::web::detail
