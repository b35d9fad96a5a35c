#include "platform/tcp/tcp_send_state.h"

// The kernel's tcp_info, with the fields the C library's copy lacks; kept
// apart from <netinet/tcp.h>, whose declarations clash with it.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform::tcp {

std::optional<TcpSendState> tcpSendState(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_rwnd_limited) + sizeof info.tcpi_rwnd_limited) {
        return std::nullopt;
    }
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) {
        return std::nullopt;
    }
    TcpSendState state;
    state.bytesAcked = info.tcpi_bytes_acked;
    state.unacked = static_cast<std::uint64_t>(unacked);
    state.windowLimited = std::chrono::microseconds(info.tcpi_rwnd_limited);
    return state;
}

}  // namespace platform::tcp
