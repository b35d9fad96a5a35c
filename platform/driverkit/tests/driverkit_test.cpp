// The driver runtime: host, connections, dispatcher, PCI device services,
// interrupts, DMA through the IOMMU. Clients run as separate processes where
// the behaviour depends on it (credentials, death, a client that never reads).

#include "platform/driverkit/driverkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/driverkit/testing/loopback_backend.h"
#include "platform/driverkit/tests/test_driver.h"
#include "platform/iokit/iokit.h"
#include "platform/iokit/transport.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace iokit = platform::iokit;
namespace wire = platform::iokit::wire;
using namespace platform::driverkit;
using sim::Iommu;
using namespace std::chrono_literals;
using testdriver::PeerProcess;
using testdriver::TestService;

namespace {

// A connection to the first TestService (its device id as the type); 0 when
// there is none or it refuses.
iokit::ConnectionHandle openFirstService()
{
    std::vector<iokit::ServiceInfo> services;
    iokit::ConnectionHandle connection = 0;
    // The empty() check has to come before services[0] is used: a successful match may still
    // return an empty list, and the short-circuit keeps the index in range.
    if (iokit::getMatchingServices("TestService", &services) != kIOReturnSuccess || services.empty() ||
        iokit::serviceOpen(services[0], services[0].deviceId, &connection) != kIOReturnSuccess) {
        return 0;
    }
    return connection;
}

// Peer: holds a connection to the first service open until killed.
int clientHoldRole(const std::vector<std::string>&)
{
    const iokit::ConnectionHandle connection = openFirstService();
    if (connection == 0) {
        testdriver::peerSay("error");
        return 1;
    }
    testdriver::peerSay("ready");
    // pause() returns after a signal handler has run, so the loop puts the process back to sleep.
    // Only a terminating signal ends this role, and the connection stays open until then.
    for (;;) {
        ::pause();
    }
}

// Peer: registers for completions on the first service and never reads them.
int clientNoReadRole(const std::vector<std::string>&)
{
    const iokit::ConnectionHandle connection = openFirstService();
    if (connection == 0) {
        testdriver::peerSay("error");
        return 1;
    }
    // The port is not added to a run loop, so nothing in this process takes completions off it.
    // The empty callback is there only because the call wants one.
    auto port = iokit::NotificationPort::create();
    std::size_t none = 0;
    if (iokit::connectCallAsyncStructMethod(connection, testdriver::kRegister, port->machPort(),
                                            [](void*, IOReturn, void*, std::uint32_t) {}, nullptr, nullptr, 0,
                                            nullptr, &none) != kIOReturnSuccess) {
        testdriver::peerSay("error");
        return 1;
    }
    testdriver::peerSay("ready");
    for (;;) {
        ::pause();
    }
}

// Runs during static initialization, before main(). Both roles enter the table before the hook is
// installed, so a lookup made from the hook finds them. The variable exists only to run this
// initializer, hence the unused marker.
[[maybe_unused]] const bool gPeerHook = [] {
    testdriver::peerRoles()["client-hold"] = &clientHoldRole;
    testdriver::peerRoles()["client-noread"] = &clientNoReadRole;
    return testdriver::installPeerHook();
}();

// Runs a Host inside the test process on a loopback backend, so a test can look at both ends: it
// calls in through iokit as a client, and reaches the service objects through services_ and the
// simulated device through backend_.
class InProcessHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gives one register a side effect: each write to kCountingRegister raises the value read
        // from kCounterRegister, which the device memory test relies on.
        testdriver::addCountingRegister(backend_);
        std::string error;
        ASSERT_TRUE(host_.start(&error)) << error;
        for (const auto& service : host_.services()) {
            // The cast is unchecked, so it holds only as long as the factory makes nothing but
            // TestService objects.
            services_.push_back(std::static_pointer_cast<TestService>(service));
        }
        // A fatal failure in SetUp() skips the test body, so the tests may index services_ from 0
        // to 2 without checking.
        ASSERT_EQ(services_.size(), 3u);
    }

    // Looks up a device by bus and function with the slot fixed at 0. Returns null when there is
    // no such device, so a caller passing a new address should assert on the result first.
    std::shared_ptr<PciDevice> device(std::uint8_t bus, std::uint8_t function)
    {
        for (const auto& device : host_.devices()) {
            if (device->address() == PciAddress{bus, 0, function}) {
                return device;
            }
        }
        return nullptr;
    }

    // Opens the index-th service as a client would. Tests pair this index with services_[index],
    // so both lists must keep the same order. The checks are EXPECTs because ASSERT cannot be used
    // in a function that returns a value; at() throws on a short list, which fails the test.
    iokit::ConnectionHandle open(std::size_t index)
    {
        std::vector<iokit::ServiceInfo> services;
        EXPECT_EQ(iokit::getMatchingServices("TestService", &services), kIOReturnSuccess);
        iokit::ConnectionHandle connection = 0;
        EXPECT_EQ(iokit::serviceOpen(services.at(index), services.at(index).deviceId, &connection),
                  kIOReturnSuccess);
        return connection;
    }

    // Declaration order matters: host_ is constructed with a reference to backend_, so the backend
    // must come first and is destroyed after it. On teardown the service pointers go first, then
    // the host, the backend and the temporary root.
    test::TempRoot root_;
    LoopbackBackend backend_{testdriver::functionSpecs()};
    Host host_{backend_, testdriver::factory()};
    std::vector<std::shared_ptr<TestService>> services_;
};

TEST_F(InProcessHost, ServicesStartOnMatchingFunctionsInBusOrder)
{
    EXPECT_EQ(services_[0]->device->address(), (PciAddress{1, 0, 0}));
    EXPECT_EQ(services_[1]->device->address(), (PciAddress{1, 0, 1}));
    EXPECT_EQ(services_[2]->device->address(), (PciAddress{3, 0, 0}));
    // Four devices but three services: a function that the factory does not match still gets a
    // device object.
    EXPECT_EQ(host_.devices().size(), 4u);
    EXPECT_EQ(services_[0]->getName(), "TestService");
    EXPECT_TRUE(services_[0]->isRegistered());
    EXPECT_EQ(services_[0]->device->getName(), "pci1e5a,16");
    // Bus and slot are printed as two hex digits each and the function as one, so bus 0x1a, slot
    // 0x1f, function 7 gives "1a:1f.7".
    EXPECT_EQ(toString(PciAddress{0x1a, 0x1f, 7}), "1a:1f.7");
}

TEST_F(InProcessHost, SocketIsPrivateAndASecondHostIsRefused)
{
    struct stat info{};
    ASSERT_EQ(::stat(host_.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(host_.socketPath(), iokit::serviceSocketPath());

    // The second host has a backend of its own, so the socket path is the only thing the two hosts
    // can collide on.
    LoopbackBackend other(testdriver::functionSpecs());
    Host second(other, testdriver::factory());
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("another driver host already serves"), std::string::npos) << error;
    // The first host is untouched.
    EXPECT_NE(open(0), 0u);

    // Stopping removes the socket file, which frees the path. The same Host object that was
    // refused above must then start, so a failed start may not leave it unusable.
    host_.stop();
    EXPECT_NE(::stat(host_.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(second.start(&error)) << error;
}

TEST_F(InProcessHost, PeerCredentialsAreTheConnectingProcess)
{
    PeerProcess client("client-hold");
    ASSERT_EQ(client.readLine(10s), "ready");
    auto& service = *services_[0];
    std::shared_ptr<testdriver::TestUserClient> userClient;
    {
        // The service lists its clients as weak pointers and other threads may change that list,
        // so it is read under the service's mutex. lock() turns the entry into an owning pointer
        // that keeps the client alive for the checks below; it would be null had the client
        // already gone.
        std::lock_guard lock(service.mutex);
        ASSERT_EQ(service.clients.size(), 1u);
        userClient = service.clients[0].lock();
    }
    ASSERT_TRUE(userClient);
    EXPECT_EQ(userClient->peer().pid, client.pid());
    EXPECT_EQ(userClient->peer().uid, ::getuid());
    EXPECT_EQ(userClient->peer().gid, ::getgid());

    // A connection from this process shows this process.
    const iokit::ConnectionHandle mine = open(0);
    // The reply is filled in by the host from the credentials of this connection, so comparing it
    // with getpid() checks them from the client's side as well.
    testdriver::PeerReply reply{};
    std::size_t size = sizeof(reply);
    ASSERT_EQ(iokit::connectCallStructMethod(mine, testdriver::kPeer, nullptr, 0, &reply, &size), kIOReturnSuccess);
    EXPECT_EQ(reply.pid, static_cast<std::uint64_t>(::getpid()));
    iokit::serviceClose(mine);
}

TEST_F(InProcessHost, EndOfFileReleasesTheUserClientOfAKilledProcess)
{
    PeerProcess client("client-hold");
    ASSERT_EQ(client.readLine(10s), "ready");
    const pid_t pid = client.pid();
    // The count is polled because the host updates it on its own threads. It has to reach 1 before
    // the kill, or the drop to 0 below would prove nothing.
    EXPECT_TRUE(test::eventually([&] { return host_.connectionCount() == 1; }));
    EXPECT_TRUE(services_[0]->releasedPeers().empty());

    client.signal(SIGKILL);
    client.wait(10s);
    // A killed process makes no close call, so the host learns of it from the end of file on the
    // socket, at some later moment. That is why this part waits for the release, while the loop
    // further down does not.
    ASSERT_TRUE(services_[0]->waitReleased(1, 10s));
    EXPECT_EQ(services_[0]->releasedPeers()[0].pid, pid);
    EXPECT_TRUE(test::eventually([&] { return host_.connectionCount() == 0; }));
    // Other functions saw nothing.
    EXPECT_TRUE(services_[1]->releasedPeers().empty());

    // A client that closes properly is released before its close returns.
    for (int i = 0; i < 20; ++i) {
        // No waiting here: the release must already be visible when serviceClose() returns, so
        // round i expects exactly i + 1 released peers. Repeating it 20 times gives a late release
        // more chances to show up.
        const iokit::ConnectionHandle mine = open(1);
        ASSERT_EQ(iokit::serviceClose(mine), kIOReturnSuccess);
        ASSERT_EQ(services_[1]->releasedPeers().size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(services_[1]->releasedPeers()[i].pid, ::getpid());
    }
}

// A raw connection to the host for sending what no well-behaved client sends.
class RawConnection {
public:
    RawConnection()
    {
        // SOCK_SEQPACKET keeps message boundaries, so each sendmsg() arrives as one message. That
        // is what lets a test deliver a message of just three bytes instead of the start of a
        // longer stream.
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = iokit::serviceSocketPath().string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    // Sends one message exactly as given, with the descriptor `attach` when it is not negative.
    // The receiver gets its own duplicate of the descriptor, so the caller keeps ownership of
    // `attach`. Returns false unless the whole message was sent.
    bool sendRaw(const void* data, std::size_t size, int attach = -1)
    {
        iovec vector{const_cast<void*>(data), size};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // CMSG_FIRSTHDR treats this buffer as a cmsghdr, so it needs that alignment. CMSG_SPACE
        // counts the trailing padding for the buffer size, while cmsg_len below takes CMSG_LEN,
        // which leaves it out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (attach >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &attach, sizeof(int));
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test process, and the host closing connections is what these
        // tests provoke.
        return ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // Opens the first service with the raw protocol.
    bool openFirst()
    {
        std::vector<iokit::ServiceInfo> services;
        if (iokit::getMatchingServices("TestService", &services) != kIOReturnSuccess || services.empty()) {
            return false;
        }
        // The device id is passed as the open type, as openFirstService() does.
        wire::OpenRequest request{services[0].registryId, services[0].deviceId, 0};
        if (wire::send(fd_.get(), wire::Kind::OpenRequest, 1, {{&request, sizeof(request)}}) != 0) {
            return false;
        }
        wire::Packet reply;
        wire::StatusReply status{};
        // True only when a reply arrives within five seconds, its body is long enough to hold a
        // StatusReply, and the status in it is success. A refusal and a lost connection both come
        // back as false.
        return wire::receive(fd_.get(), &reply, 5000) == wire::RecvStatus::Ok && wire::read(reply.body, 0, &status) &&
               status.status == kIOReturnSuccess;
    }

    // True when the host closed the connection within the timeout (replies
    // that arrive first are skipped).
    bool closedByHost(std::chrono::milliseconds timeout)
    {
        // One deadline covers the whole call. The time left is worked out again on each pass, so a
        // host that keeps sending replies cannot stretch the wait beyond `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast cuts off fractions, so less than a millisecond left counts as 0 and ends
            // the wait. It also keeps a negative value from reaching receive() as its timeout.
            if (left.count() <= 0) {
                return false;
            }
            wire::Packet packet;
            // Only an end of file counts as closed. A packet restarts the outer loop, since
            // `continue` inside a switch applies to the enclosing for; a timeout or an error gives
            // false.
            switch (wire::receive(fd_.get(), &packet, static_cast<int>(left.count()))) {
            case wire::RecvStatus::Eof:
                return true;
            case wire::RecvStatus::Ok:
                continue;
            default:
                return false;
            }
        }
    }

private:
    platform::base::UniqueFd fd_;
    bool connected_ = false;
};

// Builds a header followed by `actualBody` zero bytes. The declared and actual sizes are separate
// so that they can disagree: message(kMagic, 1, 64, 128) carries 128 body bytes under a header
// that claims 64.
std::vector<std::uint8_t> message(std::uint32_t magic, std::uint16_t kind, std::uint32_t declaredBody,
                                  std::size_t actualBody)
{
    wire::Header header{magic, wire::kVersion, kind, 1, declaredBody};
    std::vector<std::uint8_t> bytes(sizeof(header) + actualBody, 0);
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

TEST_F(InProcessHost, MalformedMessageClosesOnlyThatConnection)
{
    platform::log::Capture capture;
    const iokit::ConnectionHandle good = open(0);
    std::uint64_t value = 1;
    std::size_t size = 8;
    // Echo returns its input plus one, so 41 sent further down comes back as 42. One variable
    // serves as input and output, so it has to be set again before each call.
    ASSERT_EQ(iokit::connectCallStructMethod(good, testdriver::kEcho, &value, 8, &value, &size), kIOReturnSuccess);

    struct Case {
        const char* what;
        bool openFirst;
        std::vector<std::uint8_t> bytes;
        bool attachFd;
    };
    // The test case below gives this request a body of 17 * 8 = 136 bytes, so the 17 scalars are
    // really present and the count is what the host has to reject.
    wire::CallRequest tooManyScalars{};
    tooManyScalars.scalarInputCount = 17;
    // Wraps a CallRequest in a message with `extra` zero bytes after it. The header always states
    // the true body size, so these messages pass the size check and are judged by the fields of
    // the request.
    auto call = [](const wire::CallRequest& request, std::size_t extra) {
        auto bytes = message(wire::kMagic, static_cast<std::uint16_t>(wire::Kind::CallRequest),
                             static_cast<std::uint32_t>(sizeof(request) + extra), sizeof(request) + extra);
        std::memcpy(bytes.data() + sizeof(wire::Header), &request, sizeof(request));
        return bytes;
    };
    wire::CallRequest asyncWithoutPort{};
    asyncWithoutPort.flags = wire::kCallAsync;
    // This request is consistent in itself: it announces 8 input bytes and is sent with 8. Its two
    // uses below are wrong only because of their circumstances, once before an open and once with
    // a descriptor attached.
    wire::CallRequest sync{};
    sync.structureInputSize = 8;
    wire::CallRequest lying{};
    lying.structureInputSize = 100;  // the body carries 8
    // Six of these cases open a user client first, and the waitReleased(6, ...) at the end counts
    // exactly those. Adding or removing a case with openFirst set means changing that number too.
    // The `good` connection is still open then and does not count.
    const Case cases[] = {
        {"shorter than a header", false, {1, 2, 3}, false},
        {"bad magic", false, message(0xDEADBEEF, 1, 128, 128), false},
        {"body size mismatch", false, message(wire::kMagic, 1, 64, 128), false},
        {"unknown kind", false, message(wire::kMagic, 99, 0, 0), false},
        {"method call before open", false, call(sync, 8), false},
        {"completion sent by a client", false, message(wire::kMagic, 13, 144, 144), false},
        {"descriptor on a match request", false, message(wire::kMagic, 1, 128, 128), true},
        {"second open", true, message(wire::kMagic, 3, 16, 16), false},
        {"too many scalars", true, call(tooManyScalars, 17 * 8), false},
        {"async call without a port", true, call(asyncWithoutPort, 0), false},
        {"descriptor on a sync call", true, call(sync, 8), true},
        {"structure size beyond the body", true, call(lying, 8), false},
        {"match after open", true, message(wire::kMagic, 1, 128, 128), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection raw;
        ASSERT_TRUE(raw.connected());
        if (c.openFirst) {
            ASSERT_TRUE(raw.openFirst());
        }
        // Holds -1 when the case attaches nothing, which sendRaw() takes as "no descriptor".
        // Otherwise it owns the eventfd and closes it at the end of the round.
        platform::base::UniqueFd attached(c.attachFd ? ::eventfd(0, EFD_CLOEXEC) : -1);
        ASSERT_TRUE(raw.sendRaw(c.bytes.data(), c.bytes.size(), attached.get()));
        EXPECT_TRUE(raw.closedByHost(5s));
        // Every other connection keeps being served.
        value = 41;
        // The size goes in as the capacity and comes back as the length written, so it is reset
        // for each call.
        size = 8;
        EXPECT_EQ(iokit::connectCallStructMethod(good, testdriver::kEcho, &value, 8, &value, &size),
                  kIOReturnSuccess);
        EXPECT_EQ(value, 42u);
    }
    EXPECT_TRUE(capture.contains("closing the connection of process"));
    // Connections closed for a malformed message released their user clients.
    EXPECT_TRUE(services_[0]->waitReleased(6, 10s));
    iokit::serviceClose(good);
}

TEST_F(InProcessHost, ClientThatDoesNotReadCompletionsStallsNobody)
{
    platform::log::Capture capture;
    PeerProcess lazy("client-noread");
    ASSERT_EQ(lazy.readLine(10s), "ready");

    // This opens the same service the lazy peer is registered with, so each completion fired below
    // is meant for both of them.
    const iokit::ConnectionHandle connection = open(0);
    std::atomic<std::uint64_t> received{0};
    std::shared_ptr<iokit::RunLoop> loop;
    std::atomic<bool> running{true};
    std::promise<void> registered;
    // The run loop is taken on the thread that will run it, because RunLoop::current() belongs to
    // the calling thread. `loop` is written before the promise is set and read by the test only
    // after the future is ready, so that needs no lock.
    std::thread thread([&] {
        loop = iokit::RunLoop::current();
        auto port = iokit::NotificationPort::create();
        loop->addPort(port);
        std::size_t none = 0;
        // An EXPECT and not an ASSERT: an ASSERT would leave the lambda before set_value(), and
        // the test would sit out its full ten seconds for a registration that had already failed.
        EXPECT_EQ(iokit::connectCallAsyncStructMethod(
                      connection, testdriver::kRegister, port->machPort(),
                      [](void* refcon, IOReturn, void*, std::uint32_t) {
                          static_cast<std::atomic<std::uint64_t>*>(refcon)->fetch_add(1);
                      },
                      &received, nullptr, 0, nullptr, &none),
                  kIOReturnSuccess);
        registered.set_value();
        while (running) {
            loop->run();
        }
    });
    ASSERT_EQ(registered.get_future().wait_for(10s), std::future_status::ready);

    // 40 bursts of 100 make 4000 completions in total for each registered client.
    constexpr std::uint32_t kBursts = 40;
    constexpr std::uint32_t kPerBurst = 100;
    std::uint64_t dropped = 0;
    for (std::uint32_t burst = 0; burst < kBursts; ++burst) {
        const testdriver::FireRequest request{kPerBurst, 16};
        std::uint64_t burstDropped = 0;
        std::size_t size = 8;
        ASSERT_EQ(iokit::connectCallStructMethod(connection, testdriver::kFire, &request, sizeof(request),
                                                 &burstDropped, &size),
                  kIOReturnSuccess);
        dropped += burstDropped;
        // Waiting out each burst keeps the reader at most 100 completions behind, while the lazy
        // peer's backlog grows from burst to burst. After burst 0 the count must be 100, after
        // burst 39 it must be 4000.
        ASSERT_TRUE(test::eventually([&] { return received.load() == (burst + 1) * kPerBurst; }))
            << "burst " << burst << ": " << received.load();
    }
    // The flag is cleared before stop(). The other way round, the thread could return from run(),
    // still see true and go back into run() with no further stop() to come.
    running = false;
    loop->stop();
    thread.join();

    // Every completion reached the reader; the lazy one lost some.
    EXPECT_EQ(received.load(), kBursts * kPerBurst);
    // `dropped` adds up what each kFire call reported. The lazy peer must lose something, yet
    // fewer than 4000, since the first completions still found room in its queue.
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, kBursts * kPerBurst);
    EXPECT_TRUE(capture.contains("does not read its completions"));
    iokit::serviceClose(connection);
}

TEST_F(InProcessHost, StopReleasesConnectionsAndStopsServices)
{
    const iokit::ConnectionHandle connection = open(2);
    std::uint64_t address = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kSharedBuffer, iokit::kMapAnywhere, &address, nullptr),
              kIOReturnSuccess);
    host_.stop();
    // Checked without polling: stop() has to finish releasing the user clients and stopping the
    // services before it returns.
    EXPECT_EQ(services_[2]->releasedPeers().size(), 1u);
    for (const auto& service : services_) {
        EXPECT_EQ(service->stops.load(), 1);
        EXPECT_TRUE(service->isTerminating());
        EXPECT_FALSE(service->device->isOpen());
    }
    std::uint64_t value = 1;
    std::size_t size = 8;
    // The client's handle outlives the host. A call on it must fail with a plain error instead of
    // waiting for an answer that cannot come.
    EXPECT_EQ(iokit::connectCallStructMethod(connection, testdriver::kEcho, &value, 8, &value, &size),
              kIOReturnNotResponding);
    // The mapping still holds its memory.
    EXPECT_EQ(reinterpret_cast<volatile std::uint64_t*>(address)[0], 0u);
    iokit::serviceClose(connection);
    host_.stop();  // idempotent
}

TEST_F(InProcessHost, InterruptSourcesDeliverOnTheirQueue)
{
    const auto dev = device(1, 0);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->interruptVectorCount(), 64u);
    auto queue = std::make_shared<platform::dispatch::SerialQueue>("INTQueue05");
    std::shared_ptr<InterruptDispatchSource> source;
    ASSERT_EQ(InterruptDispatchSource::create(dev, 5, queue, &source), kIOReturnSuccess);
    std::shared_ptr<InterruptDispatchSource> duplicate;
    // Vector 5 already has a source, so it is refused as taken. Vector 64 is one past the last of
    // 64, since they count from 0. Function 1 has no MSI-X capability, so even its vector 0 does
    // not exist.
    EXPECT_EQ(InterruptDispatchSource::create(dev, 5, queue, &duplicate), kIOReturnExclusiveAccess);
    EXPECT_EQ(InterruptDispatchSource::create(dev, 64, queue, &duplicate), kIOReturnNoInterrupt);
    EXPECT_EQ(InterruptDispatchSource::create(device(1, 1), 0, queue, &duplicate), kIOReturnNoInterrupt);

    std::mutex mutex;
    std::vector<std::uint64_t> counts;
    bool onQueue = true;
    // The handler uses locals of this test by reference. It must therefore be cancelled and the
    // queue drained before they go out of scope, as happens at the end.
    source->setHandler([&](std::uint64_t count, std::uint64_t time) {
        std::lock_guard lock(mutex);
        counts.push_back(count);
        // Kept as a running conjunction, so a single call off the queue or with a zero time stays
        // visible at the final check.
        onQueue = onQueue && queue->isCurrent() && time != 0;
    });
    const PciAddress address{1, 0, 0};

    backend_.raise(address, 5);  // disabled: dropped
    // The queue is serial, so an empty synchronous block returns only after the work queued before
    // it has run. It serves as a barrier: after it, a handler call that was going to happen has
    // happened.
    queue->sync([] {});
    ASSERT_EQ(source->setEnable(true), kIOReturnSuccess);
    backend_.raise(address, 5);
    backend_.raise(address, 4);  // no source: dropped
    queue->sync([] {});
    {
        // A count of 1 and not 2 shows that the interrupt raised while the source was disabled was
        // not kept for later.
        std::lock_guard lock(mutex);
        EXPECT_EQ(counts, std::vector<std::uint64_t>{1});
    }

    // Interrupts that fire while the handler is pending coalesce.
    std::promise<void> gate;
    // The block parks the queue until the gate opens, so the five interrupts are raised while no
    // handler can run. They must arrive as one call with a count of 5, giving {1, 5} and not five
    // further entries of 1.
    auto opened = gate.get_future().share();
    queue->async([opened] { opened.wait(); });
    for (int i = 0; i < 5; ++i) {
        backend_.raise(address, 5);
    }
    gate.set_value();
    queue->sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 5}));
        EXPECT_TRUE(onQueue);
    }

    source->cancel();
    backend_.raise(address, 5);
    queue->sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(counts.size(), 2u);
    }
    // Cancelling is final for a source: it cannot be enabled again, and a new source has to be
    // created for the vector.
    EXPECT_EQ(source->setEnable(true), kIOReturnNotOpen);
    // The vector is free again.
    EXPECT_EQ(InterruptDispatchSource::create(dev, 5, queue, &duplicate), kIOReturnSuccess);
}

TEST_F(InProcessHost, ConfigurationSpaceCapabilitiesAndBars)
{
    const auto dev = device(1, 0);
    std::uint16_t word = 0;
    std::uint32_t dword = 0;
    std::uint8_t byte = 0;
    std::uint64_t quad = 0;
    EXPECT_EQ(dev->configRead16(kPciConfigVendorId, &word), kIOReturnSuccess);
    EXPECT_EQ(word, testdriver::kVendor);
    EXPECT_EQ(dev->configRead16(kPciConfigDeviceId, &word), kIOReturnSuccess);
    EXPECT_EQ(word, 0x16);
    std::uint8_t bus = 0, slot = 0, function = 0;
    EXPECT_EQ(dev->getBusDeviceFunction(&bus, &slot, &function), kIOReturnSuccess);
    EXPECT_EQ(bus, 1);
    EXPECT_EQ(function, 0);

    dev->configRead16(kPciConfigCommand, &word);
    // The command register is read first and written back with two bits added, so the bits already
    // set are kept. The 6 below is those two: memory space is bit 1 and bus master is bit 2.
    EXPECT_EQ(dev->configWrite16(kPciConfigCommand, word | kPciCommandMemorySpace | kPciCommandBusMaster),
              kIOReturnSuccess);
    dev->configRead16(kPciConfigCommand, &word);
    EXPECT_EQ(word & 6, 6);

    std::uint64_t pcie = 0;
    ASSERT_EQ(dev->findCapability(kPciCapabilityIdPciExpress, 0, &pcie), kIOReturnSuccess);
    EXPECT_EQ(pcie, 0x40u);
    // Link Status sits at offset 0x12 in the PCI Express capability, here 0x40 + 0x12 = 0x52. Bits
    // 0 to 3 hold the speed code and bits 4 to 9 the lane count, so eight lanes at code 3 read as
    // 0x83 in those bits.
    dev->configRead16(pcie + 0x12, &word);
    EXPECT_EQ((word >> 4) & 0x3F, 8);
    EXPECT_EQ(word & 0xF, 3);
    std::uint64_t msix = 0;
    EXPECT_EQ(dev->findCapability(kPciCapabilityIdMsiX, 0, &msix), kIOReturnSuccess);
    EXPECT_EQ(msix, 0x80u);
    // The second argument says where the search begins: 0 takes the head of the list, and a
    // capability's offset continues after it. Starting from the PCI Express entry must still reach
    // MSI-X, which comes later in the list.
    EXPECT_EQ(dev->findCapability(kPciCapabilityIdMsiX, pcie, &msix), kIOReturnSuccess);
    EXPECT_EQ(dev->findCapability(0x05, 0, &msix), kIOReturnNotFound);
    EXPECT_EQ(device(1, 1)->findCapability(kPciCapabilityIdMsiX, 0, &msix), kIOReturnNotFound);

    EXPECT_EQ(dev->barWrite8(0, 0x201, 0xAB), kIOReturnSuccess);
    EXPECT_EQ(dev->barWrite16(0, 0x202, 0xCDEF), kIOReturnSuccess);
    EXPECT_EQ(dev->barWrite32(0, 0x204, 0x01234567), kIOReturnSuccess);
    EXPECT_EQ(dev->barWrite64(0, 0x208, 0x89ABCDEF01234567ull), kIOReturnSuccess);
    EXPECT_EQ(dev->barRead8(0, 0x201, &byte), kIOReturnSuccess);
    EXPECT_EQ(byte, 0xAB);
    EXPECT_EQ(dev->barRead16(0, 0x202, &word), kIOReturnSuccess);
    EXPECT_EQ(word, 0xCDEF);
    // Checks that narrow writes land in the right bytes of a wider little-endian read. Byte 0x200
    // was not written and is 00, 0x201 holds AB, and 0x202 and 0x203 hold EF and CD, which
    // together read as 0xCDEFAB00.
    EXPECT_EQ(dev->barRead32(0, 0x200, &dword), kIOReturnSuccess);
    EXPECT_EQ(dword, 0xCDEFAB00u);
    EXPECT_EQ(dev->barRead64(0, 0x208, &quad), kIOReturnSuccess);
    EXPECT_EQ(quad, 0x89ABCDEF01234567ull);
    // 0x202 is not a multiple of 4, so the read is refused. The output is still set, to all ones,
    // as a read from a missing PCI device gives. The next reads fail on an offset equal to the BAR
    // size and on BAR 6, since BARs run from 0 to 5.
    EXPECT_EQ(dev->barRead32(0, 0x202, &dword), kIOReturnBadArgument);
    EXPECT_EQ(dword, 0xFFFFFFFFu);
    EXPECT_EQ(dev->barRead32(0, testdriver::kBarSize, &dword), kIOReturnBadArgument);
    EXPECT_EQ(dev->barRead32(6, 0, &dword), kIOReturnBadArgument);
    EXPECT_EQ(dev->barRead32(1, 0, &dword), kIOReturnBadArgument);  // BAR1 absent

    EXPECT_EQ(dev->reset(1, 2), kIOReturnSuccess);
    EXPECT_EQ(backend_.resets(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));

    // Properties: the slot name lives on the parent.
    EXPECT_FALSE(dev->copyProperty("AAPL,slot-name", false).has_value());
    // With `true` the lookup goes on to the parent when the device itself lacks the property. The
    // value is raw bytes including the terminating zero, so "Slot-1" takes seven.
    const auto name = dev->copyProperty("AAPL,slot-name", true);
    ASSERT_TRUE(name.has_value());
    const std::vector<std::uint8_t> expected{'S', 'l', 'o', 't', '-', '1', 0};
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*name), expected);
}

TEST_F(InProcessHost, DeviceMemoryMapsPlainRangesAndForwardsRegisters)
{
    const auto dev = device(3, 0);
    std::shared_ptr<DeviceMemory> memory;
    EXPECT_EQ(dev->copyDeviceMemory(2, &memory), kIOReturnBadArgument);
    ASSERT_EQ(dev->copyDeviceMemory(0, &memory), kIOReturnSuccess);
    EXPECT_EQ(memory->getLength(), testdriver::kBarSize);
    std::shared_ptr<DeviceMemory> again;
    // Asking twice for the same BAR must give the same memory, with an equal id and descriptor,
    // and not a second copy of it.
    ASSERT_EQ(dev->copyDeviceMemory(0, &again), kIOReturnSuccess);
    EXPECT_EQ(again->id(), memory->id());
    EXPECT_EQ(again->memoryFd(), memory->memoryFd());
    std::shared_ptr<MemoryMap> map;
    ASSERT_EQ(memory->CreateMapping(&map), kIOReturnSuccess);
    // Cleared after the mapping is made, so accesses from setting it up cannot be taken for those
    // of the writes below.
    backend_.clearAccesses();

    // A write to a plain range goes straight to the shared memory, so the backend logs no access.
    // Reading the same offset through barRead() then shows that both paths see the same bytes.
    map->write32(testdriver::kPlainOffset + 4, 0x5151'5151u);
    EXPECT_TRUE(backend_.accesses().empty());
    std::uint64_t seen = 0;
    ASSERT_EQ(backend_.barRead(dev->address(), 0, testdriver::kPlainOffset + 4, 4, &seen), kIOReturnSuccess);
    EXPECT_EQ(seen, 0x5151'5151u);

    // The barRead() above was logged, so the log is cleared again to make the first register write
    // its first entry.
    backend_.clearAccesses();
    // Both writes carry the same value on purpose: the counter reads 2 only if each one reached
    // the backend separately, with neither merged nor skipped.
    map->write32(testdriver::kCountingRegister, 9);
    map->write32(testdriver::kCountingRegister, 9);
    EXPECT_EQ(map->read32(testdriver::kCounterRegister), 2u);
    const auto accesses = backend_.accesses();
    ASSERT_FALSE(accesses.empty());
    EXPECT_TRUE(accesses.front().write);
    EXPECT_EQ(accesses.front().offset, testdriver::kCountingRegister);
    EXPECT_EQ(map->read32(3), 0xFFFFFFFFu);  // misaligned
}

TEST_F(InProcessHost, DmaReachesOnlyPreparedBuffers)
{
    const auto dev = device(1, 0);
    std::shared_ptr<BufferMemoryDescriptor> buffer;
    // A length of zero and an alignment that is not a power of two are refused, while an alignment
    // of 0 is accepted and leaves the choice to the descriptor.
    EXPECT_EQ(BufferMemoryDescriptor::Create(kMemoryDirectionInOut, 0, 0, &buffer), kIOReturnBadArgument);
    EXPECT_EQ(BufferMemoryDescriptor::Create(kMemoryDirectionInOut, 100, 3, &buffer), kIOReturnBadArgument);
    ASSERT_EQ(BufferMemoryDescriptor::Create(kMemoryDirectionInOut, 10000, 0, &buffer), kIOReturnSuccess);
    EXPECT_EQ(buffer->getLength(), 10000u);
    AddressSegment range;
    ASSERT_EQ(buffer->GetAddressRange(&range), kIOReturnSuccess);
    EXPECT_EQ(range.address, reinterpret_cast<std::uint64_t>(buffer->data()));
    EXPECT_EQ(buffer->SetLength(20000), kIOReturnBadArgument);
    // Clients map the length in use, page-rounded.
    ASSERT_EQ(buffer->SetLength(100), kIOReturnSuccess);
    ASSERT_EQ(buffer->plainRanges().size(), 1u);
    EXPECT_EQ(buffer->plainRanges()[0].length, 4096u);
    ASSERT_EQ(buffer->SetLength(10000), kIOReturnSuccess);
    // 10000 bytes reach into a third page, so the range is 3 * 4096 = 12288, where the 100 bytes
    // before needed a single page.
    EXPECT_EQ(buffer->plainRanges()[0].length, 12288u);

    std::shared_ptr<DmaCommand> command;
    ASSERT_EQ(DmaCommand::create(dev, DmaSpecification{}, &command), kIOReturnSuccess);
    EXPECT_EQ(command->completeDma(), kIOReturnNotReady);
    DmaSegment segment;
    // The count goes in as the number of segments the array can hold and comes back as the number
    // filled in, so it is set to 1 again before the next call.
    std::uint32_t count = 1;
    ASSERT_EQ(command->prepareForDma(0, buffer, 4100, 100, nullptr, &count, &segment), kIOReturnSuccess);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(segment.length, 100u);
    count = 1;
    // A command holds one prepared range at a time: until completeDma() a second prepare is
    // refused, whatever its arguments.
    EXPECT_EQ(command->prepareForDma(0, buffer, 0, 0, nullptr, &count, &segment), kIOReturnBusy);

    Iommu& iommu = backend_.iommu();
    const PciAddress function{1, 0, 0};
    const std::uint64_t pattern = 0x0123'4567'89AB'CDEFull;
    // Acts as the device. The segment's address stands for byte 4100 of the buffer, so the pattern
    // must show up at data() + 4100 with no further copy.
    ASSERT_EQ(iommu.write(function, segment.address, &pattern, sizeof(pattern)), kIOReturnSuccess);
    std::uint64_t seen = 0;
    std::memcpy(&seen, buffer->data() + 4100, sizeof(seen));
    EXPECT_EQ(seen, pattern);
    seen = 0;
    EXPECT_EQ(iommu.read(function, segment.address, &seen, sizeof(seen)), kIOReturnSuccess);
    EXPECT_EQ(seen, pattern);

    // Three faults follow: a write by another function, a read past the end and a write after
    // completion. The read starts at byte 96 and takes 8, so it ends at 104 of 100. It is still
    // within the same page, which shows that the limit is the prepared length and not the page.
    const std::size_t faultsBefore = iommu.recentFaults().size();
    // Another function may not use this mapping.
    EXPECT_EQ(iommu.write(PciAddress{3, 0, 0}, segment.address, &pattern, 8), kIOReturnNotPermitted);
    // Past the prepared range.
    EXPECT_EQ(iommu.read(function, segment.address + 96, &seen, 8), kIOReturnNotPermitted);

    ASSERT_EQ(command->completeDma(), kIOReturnSuccess);
    const std::uint64_t other = 0xFFFF'FFFF'FFFF'FFFFull;
    EXPECT_EQ(iommu.write(function, segment.address, &other, sizeof(other)), kIOReturnNotPermitted);
    std::memcpy(&seen, buffer->data() + 4100, sizeof(seen));
    EXPECT_EQ(seen, pattern);  // reported, never performed
    const auto faults = iommu.recentFaults();
    ASSERT_EQ(faults.size(), faultsBefore + 3);
    EXPECT_TRUE(faults.back().write);
    EXPECT_EQ(faults.back().deviceAddress, segment.address);
}

// Without wrapping, a device address is never handed out twice: once the
// window is used up a freed range stays faulting and mapping fails.
TEST(DriverkitIommu, NeverReusesAddressesUnlessTheWindowWraps)
{
    const int fd = ::memfd_create("iommu-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    const PciAddress function{1, 0, 0};
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "wrapping" : "never reused");
        Iommu::Config config;
        config.windowBase = 0x100000;
        // Each mapping uses up its 4096 bytes plus a guard gap, so the window holds exactly two
        // and the third map() below must fail. The size has to follow config.guard for that to
        // stay true.
        config.windowEnd = 0x100000 + 2 * (4096 + config.guard);  // room for two mappings
        config.wrap = wrap;
        Iommu iommu(config);
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::uint64_t third = 0;
        ASSERT_EQ(iommu.map(function, fd, 0, 4096, &first), kIOReturnSuccess);
        ASSERT_EQ(iommu.map(function, fd, 0, 4096, &second), kIOReturnSuccess);
        EXPECT_NE(first, second);
        EXPECT_EQ(iommu.map(function, fd, 0, 4096, &third), kIOReturnNoResources);
        // Only the owner may remove a mapping.
        EXPECT_EQ(iommu.unmap(PciAddress{2, 0, 0}, first, 4096), kIOReturnNotFound);
        ASSERT_EQ(iommu.unmap(function, first, 4096), kIOReturnSuccess);
        std::uint64_t value = 0;
        // The freed range is remembered, so the fault can say "freed" instead of just reporting an
        // unknown address.
        EXPECT_EQ(iommu.read(function, first, &value, sizeof(value)), kIOReturnNotPermitted);
        ASSERT_FALSE(iommu.recentFaults().empty());
        EXPECT_EQ(iommu.recentFaults().back().reason, "freed");
        EXPECT_EQ(iommu.recentFaults().back().function, function);
        if (wrap) {
            // After one unmap the freed range is the only gap, so a wrapping window has to hand
            // out `first` again. In the other mode the same unmap makes no room and the map still
            // fails.
            ASSERT_EQ(iommu.map(function, fd, 0, 4096, &third), kIOReturnSuccess);
            EXPECT_EQ(third, first);
        } else {
            EXPECT_EQ(iommu.map(function, fd, 0, 4096, &third), kIOReturnNoResources);
        }
        // Only the read of the freed range counts as a fault. The refused map() calls and the
        // unmap by the wrong function are errors returned to the caller and leave the count alone.
        EXPECT_EQ(iommu.faultCount(), 1u);
    }
    ::close(fd);
}

// The dispatcher's checks, called directly.
TEST(DriverkitDispatcher, ChecksEveryFieldOfTheEntry)
{
    // A handler that counts its calls through `reference` and, on request, breaks its output
    // limit: it builds one byte too many and trims that only for selector 2. Any other selector
    // therefore tests the check made after the handler has returned.
    struct Probe {
        static kern_return_t handler(UserClient*, void* reference, MethodArguments* arguments)
        {
            ++*static_cast<int*>(reference);
            arguments->structureOutput = std::vector<std::uint8_t>(arguments->structureOutputMaximumSize + 1, 0);
            if (arguments->selector == 2) {
                arguments->structureOutput->resize(arguments->structureOutputMaximumSize);
            }
            return kIOReturnSuccess;
        }
    };
    UserClient client;
    // `exact` wants 4 bytes of structure input, 2 bytes of output capacity and no scalars. `async`
    // accepts only calls that carry a completion. `variable` leaves both input sizes unchecked but
    // still fixes the output capacity at 2.
    const MethodDispatch exact{&Probe::handler, false, 0, 4, 0, 2};
    const MethodDispatch async{&Probe::handler, true, 0, 0, 0, 0};
    const MethodDispatch variable{&Probe::handler, false, kMethodVariableSize, kMethodVariableSize, 0, 2};
    const std::uint8_t bytes[8] = {};
    const std::uint64_t scalars[2] = {1, 2};
    std::shared_ptr<CompletionAction> none;

    struct Case {
        const char* what;
        const MethodDispatch* entry;
        std::size_t inSize;
        std::uint32_t scalarCount;
        std::size_t outCapacity;
        std::uint64_t selector;
        IOReturn expected;
    };
    // Each refused case differs from an accepted call in one respect, so a failure points at a
    // single check. Sizes must match exactly: an output capacity of 3 is refused where 2 is
    // declared, although it would be large enough.
    const Case cases[] = {
        {"exact", &exact, 4, 0, 2, 2, kIOReturnSuccess},
        {"input short", &exact, 3, 0, 2, 2, kIOReturnBadArgument},
        {"input missing", &exact, 0, 0, 2, 2, kIOReturnBadArgument},
        {"scalar given", &exact, 4, 1, 2, 2, kIOReturnBadArgument},
        {"output capacity wrong", &exact, 4, 0, 3, 2, kIOReturnBadArgument},
        {"completion required", &async, 0, 0, 0, 2, kIOReturnBadArgument},
        {"variable sizes", &variable, 8, 2, 2, 2, kIOReturnSuccess},
        {"handler output too large", &exact, 4, 0, 2, 1, kIOReturnOverrun},
        {"no entry", nullptr, 4, 0, 2, 2, kIOReturnUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int calls = 0;
        MethodArguments arguments;
        arguments.selector = c.selector;
        arguments.structureInput = c.inSize ? bytes : nullptr;
        arguments.structureInputSize = c.inSize;
        arguments.scalarInput = c.scalarCount ? scalars : nullptr;
        arguments.scalarInputCount = c.scalarCount;
        arguments.structureOutputMaximumSize = c.outCapacity;
        EXPECT_EQ(client.ExternalMethod(c.selector, &arguments, c.entry, nullptr, &calls), c.expected);
        // An overrun can only be noticed once the handler has produced its output, so it counts
        // one call like a success. The other errors must be returned before the handler runs,
        // leaving the count at 0.
        const bool reached = c.expected == kIOReturnSuccess || c.expected == kIOReturnOverrun;
        EXPECT_EQ(calls, reached ? 1 : 0);
        // Output that is too large is discarded whole and not cut down to the capacity, so the
        // caller gets no partial data.
        if (c.expected == kIOReturnOverrun) {
            EXPECT_FALSE(arguments.structureOutput.has_value());
        }
    }
}

}  // namespace

namespace {

// A host with its own bounds on connections that have not opened a user
// client.
class UnopenedConnections : public ::testing::Test {
protected:
    // Separate from SetUp() because each test picks its own limits before the host exists. An
    // ASSERT in here only leaves this function; the calling test goes on.
    void startHost(const HostOptions& options)
    {
        host_ = std::make_unique<Host>(backend_, testdriver::factory(), options);
        std::string error;
        ASSERT_TRUE(host_->start(&error)) << error;
    }

    // Returns value + 1 when the call works and 0 when it fails, so one comparison checks both
    // that the connection is served and that the answer is right.
    static std::uint64_t echo(iokit::ConnectionHandle connection, std::uint64_t value)
    {
        std::size_t size = 8;
        if (iokit::connectCallStructMethod(connection, testdriver::kEcho, &value, 8, &value, &size) !=
            kIOReturnSuccess) {
            return 0;
        }
        return value;
    }

    test::TempRoot root_;
    // Declared before host_, which keeps a reference to it, so the backend is still there while
    // the host is being destroyed.
    LoopbackBackend backend_{testdriver::functionSpecs()};
    std::unique_ptr<Host> host_;
};

TEST_F(UnopenedConnections, AreClosedWhenNoUserClientIsOpenedInTime)
{
    platform::log::Capture capture;
    HostOptions options;
    options.unopenedTimeout = 300ms;
    startHost(options);
    // Opened before the idle connection is made, so by the time that one has run out its 300 ms
    // this one is older still. The echo at the end then shows that its age alone does not close
    // it.
    const iokit::ConnectionHandle opened = openFirstService();
    ASSERT_NE(opened, 0u);
    RawConnection idle;
    ASSERT_TRUE(idle.connected());
    // The 30 seconds are only an upper bound for a slow machine; the call returns as soon as the
    // host closes the connection.
    EXPECT_TRUE(idle.closedByHost(30s));
    EXPECT_TRUE(capture.contains("no user client opened within 300 ms"));
    // A connection with a user client has no such limit.
    EXPECT_EQ(echo(opened, 6), 7u);
    iokit::serviceClose(opened);
}

TEST_F(UnopenedConnections, IdleOnesLeaveRoomForClientsThatOpen)
{
    platform::log::Capture capture;
    HostOptions options;
    // The idle limit of 4 is well below the total of 16, and the one-hour timeout rules out the
    // timer, so a connection closed in this test was closed to make room.
    options.maxConnections = 16;
    options.maxUnopenedConnections = 4;
    options.unopenedTimeout = std::chrono::hours(1);
    startHost(options);
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Makes as many idle connections as the host accepts in total. Without the separate limit of 4
    // they would fill all 16 slots and leave none for the client that opens a service below.
    for (std::size_t i = 0; i < options.maxConnections; ++i) {
        idle.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(idle.back()->connected());
    }
    const iokit::ConnectionHandle opened = openFirstService();
    ASSERT_NE(opened, 0u) << "idle connections took every slot";
    EXPECT_EQ(echo(opened, 1), 2u);
    // The oldest idle connections made room; the newest are still held.
    EXPECT_TRUE(idle.front()->closedByHost(30s));
    EXPECT_TRUE(capture.contains("too many connections without a user client"));
    // At most four idle connections plus the opened one may remain, 4 + 1 = 5. It is polled
    // because the host closes the surplus ones on its own time.
    EXPECT_TRUE(test::eventually([&] { return host_->connectionCount() <= options.maxUnopenedConnections + 1; }));
    iokit::serviceClose(opened);
}

}  // namespace
