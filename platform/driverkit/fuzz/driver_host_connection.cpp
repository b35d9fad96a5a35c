// Fuzz target of the driver host's connection handling: one client's run
// of messages to a running host (the transport tests' small driver on the
// loopback backend), each answered or the connection closed.
//
// Input: byte 0, bit 0: open a user client of the first service before the
// rest (so that calls, maps, unmaps and register accesses are reached);
// then records, each a kind byte, a 16-bit little-endian body length and
// the body. A kind byte with bit 7 set sends the body as the whole record
// (header included, as a client could); otherwise the header is made for
// the kind (low 6 bits) and body. Bit 6 attaches a socket (the
// notification socket of an asynchronous call). Every reply is read, and
// the descriptors it carries closed.
#include "platform/driverkit/tests/test_driver.h"
#include "platform/iokit/transport.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace {

namespace dk = platform::driverkit;
namespace wire = platform::iokit::wire;

struct Rig {
    std::filesystem::path folder;
    std::unique_ptr<dk::LoopbackBackend> backend;
    std::unique_ptr<dk::Host> host;
    std::uint64_t registryId = 0;
    std::uint32_t type = 0;

    Rig()
    {
        char name[] = "/tmp/zir-driver-host-connection-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        folder = name;
        ::setenv("ZIR_ROOT", name, 1);
        backend = std::make_unique<dk::LoopbackBackend>(testdriver::functionSpecs());
        dk::HostOptions options;
        options.socketPath = folder / "host.sock";
        options.sendTimeout = std::chrono::milliseconds(200);
        host = std::make_unique<dk::Host>(*backend, testdriver::factory(), options);
        std::string error;
        if (!host->start(&error) || host->services().empty()) {
            std::abort();
        }
        const auto service = std::static_pointer_cast<testdriver::TestService>(host->services().front());
        registryId = service->registryId();
        type = service->device->info().deviceId;
    }
    ~Rig()
    {
        host->stop();
        host.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

int connectTo(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    return fd;
}

// The test driver has methods that sleep for as long as asked, fire as
// many completions as asked and keep every registered completion: a call
// of one of them is sent with an unknown selector instead, so that one
// input cannot hold the host for minutes or grow it across inputs.
void tame(std::vector<std::uint8_t>& body, std::size_t callAt)
{
    std::uint64_t selector = 0;
    if (body.size() < callAt + sizeof selector) {
        return;
    }
    std::memcpy(&selector, body.data() + callAt, sizeof selector);
    if (selector == testdriver::kSleep || selector == testdriver::kFire || selector == testdriver::kRegister) {
        selector = testdriver::kSelectorCount;
        std::memcpy(body.data() + callAt, &selector, sizeof selector);
    }
}

// Reads the answer to one request; false once the host closed the
// connection (or said nothing for a second: a request it does not answer).
bool answered(int fd)
{
    wire::Packet reply;
    return wire::receive(fd, &reply, 1000) == wire::RecvStatus::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Rig rig;
    if (size == 0) {
        return 0;
    }
    const int fd = connectTo(rig.host->socketPath());
    bool open = true;
    std::uint32_t seq = 1;
    if ((data[0] & 1) != 0) {
        const wire::OpenRequest request{rig.registryId, rig.type, 0};
        open = wire::send(fd, wire::Kind::OpenRequest, seq++, {{&request, sizeof request}}) == 0 && answered(fd);
    }
    std::size_t at = 1;
    while (open && at + 3 <= size) {
        const std::uint8_t kind = data[at];
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        const std::size_t take = length < size - at ? length : size - at;
        std::vector<std::uint8_t> body(data + at, data + at + take);
        at += take;
        if ((kind & 0x80) != 0) {
            wire::Header header{};
            if (body.size() >= sizeof header) {
                std::memcpy(&header, body.data(), sizeof header);
                if (header.kind == static_cast<std::uint16_t>(wire::Kind::CallRequest)) {
                    tame(body, sizeof header);
                }
            }
        } else if ((kind & 0x3f) == static_cast<std::uint8_t>(wire::Kind::CallRequest)) {
            tame(body, 0);
        }
        int pair[2] = {-1, -1};
        if ((kind & 0x40) != 0 && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            std::abort();
        }
        int error = 0;
        if ((kind & 0x80) != 0) {
            // The record exactly as given, with the socket beside it.
            char control[CMSG_SPACE(sizeof(int))] = {};
            iovec vector{body.data(), body.size()};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            if (pair[0] >= 0) {
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
            }
            error = ::sendmsg(fd, &message, MSG_NOSIGNAL) < 0 ? errno : 0;
        } else {
            error = wire::send(fd, static_cast<wire::Kind>(kind & 0x3f), seq++, {{body.data(), body.size()}}, pair[1]);
        }
        if (pair[0] >= 0) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
        open = error == 0 && answered(fd);
    }
    ::close(fd);
    return 0;
}
