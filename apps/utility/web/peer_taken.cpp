#include "apps/utility/web/peer_taken.h"

// The kernel's own header: glibc's struct tcp_info ends before the
// acknowledged-bytes count. Kept to this file, as it clashes with
// <netinet/tcp.h>, which Asio includes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace utility::web::detail {

std::optional<std::uint64_t> bytesTakenByPeer(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

}  // namespace utility::web::detail
