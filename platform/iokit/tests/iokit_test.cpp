// The user side of the driver transport against a driver host running in a
// separate process (this program re-run as the peer).

#include "platform/iokit/iokit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/driverkit/tests/test_driver.h"
#include "platform/iokit/mapped_bar.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace iokit = platform::iokit;
using namespace std::chrono_literals;
using testdriver::PeerProcess;

namespace {

// Drives the client library against a real driver host in a second process and checks calls,
// completions, run loops and mappings from the outside. This initialiser runs before main and
// registers the role under which the same program acts as that host. The HostProcess fixture
// starts it, waits for its ready line, looks up the three test services and afterwards closes the
// connections and stops the process. Most tests open a service by index and call the test driver's
// methods, whose results show what reached the other side. The tests without the fixture cover a
// missing host and the run loop alone.
[[maybe_unused]] const bool gPeerHook = [] {
    testdriver::peerRoles()["host"] = &testdriver::hostRole;
    return testdriver::installPeerHook();
}();

// A fresh root with a driver host process serving the test driver.
class HostProcess : public ::testing::Test {
protected:
    // Matching has to wait for the ready line, since without a serving host it reports not found.
    // The later tests index the services directly, so a wrong count ends the test here.
    void SetUp() override
    {
        host_ = std::make_unique<PeerProcess>("host");
        ASSERT_EQ(host_->readLine(10s), "ready");
        ASSERT_EQ(iokit::getMatchingServices("TestService", &services_), kIOReturnSuccess);
        ASSERT_EQ(services_.size(), 3u);
    }

    // Also runs when SetUp gave up early, hence the check for a host. Connections are closed
    // before the host is told to end, and an exit status other than 0 fails the test, so a crash
    // during shutdown is noticed too.
    void TearDown() override
    {
        for (iokit::ConnectionHandle connection : open_) {
            iokit::serviceClose(connection);
        }
        if (host_ && host_->pid() > 0) {
            host_->signal(SIGTERM);
            EXPECT_EQ(host_->wait(10s), 0);
        }
    }

    // Opens with the device id as the type, which is what the driver accepts. A failed open is
    // reported but does not end the test, and the handle is noted for TearDown in either case.
    iokit::ConnectionHandle open(std::size_t index)
    {
        iokit::ConnectionHandle connection = 0;
        EXPECT_EQ(iokit::serviceOpen(services_.at(index), services_.at(index).deviceId, &connection),
                  kIOReturnSuccess);
        open_.push_back(connection);
        return connection;
    }

    // Declared before the host, so it exists when the process starts and is removed only after the
    // process object is gone.
    test::TempRoot root_;
    std::unique_ptr<PeerProcess> host_;
    std::vector<iokit::ServiceInfo> services_;
    std::vector<iokit::ConnectionHandle> open_;
};

// Calls a method that returns a single 64-bit value. An input size of 0 passes a null pointer, for
// methods that take no input, and the size that comes back must be exactly 8. A failure is
// recorded and the zero still returned, so the caller's own comparison usually fails as well.
std::uint64_t call64(iokit::ConnectionHandle connection, std::uint32_t selector, std::uint64_t input = 0,
                     std::size_t inputSize = 8)
{
    std::uint64_t output = 0;
    std::size_t outputSize = sizeof(output);
    EXPECT_EQ(iokit::connectCallStructMethod(connection, selector, inputSize ? &input : nullptr, inputSize,
                                             &output, &outputSize),
              kIOReturnSuccess);
    EXPECT_EQ(outputSize, sizeof(output));
    return output;
}

TEST(IokitNoHost, MatchingWithoutHostReportsNotFound)
{
    test::TempRoot root;
    // Starts with one stale entry, to show that a failed lookup empties the list rather than
    // leaving old results in it.
    std::vector<iokit::ServiceInfo> services{iokit::ServiceInfo{}};
    EXPECT_EQ(iokit::getMatchingServices("TestService", &services), kIOReturnNotFound);
    EXPECT_TRUE(services.empty());
    EXPECT_EQ(iokit::getMatchingServices("", &services), kIOReturnBadArgument);
}

TEST_F(HostProcess, MatchingListsServicesInBusOrderWithProperties)
{
    // The backend lists 03:00.0, 01:00.1, 02:00.0 (another vendor), 01:00.0.
    struct Expected {
        std::uint8_t bus;
        std::uint8_t function;
        std::uint16_t deviceId;
        const char* slot;
    };
    // Sorted by bus and then by function: 01:00.0 comes first although the backend lists it last,
    // and the other vendor's device on bus 2 is missing.
    const Expected expected[] = {{1, 0, 0x16, "Slot-1"}, {1, 1, 0x17, "Slot-1"}, {3, 0, 0x16, "Slot-3"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(services_[i].name, "TestService");
        EXPECT_EQ(services_[i].bus, expected[i].bus);
        EXPECT_EQ(services_[i].device, 0);
        EXPECT_EQ(services_[i].function, expected[i].function);
        EXPECT_EQ(services_[i].vendorId, testdriver::kVendor);
        EXPECT_EQ(services_[i].deviceId, expected[i].deviceId);
        EXPECT_EQ(services_[i].classCode, 0x020000u);
        EXPECT_EQ(services_[i].slotName, expected[i].slot);
        EXPECT_NE(services_[i].registryId, 0u);
    }
    // With a host running, a name that matches nothing is a success with an empty list, unlike the
    // not-found result when there is no host.
    std::vector<iokit::ServiceInfo> none;
    EXPECT_EQ(iokit::getMatchingServices("OtherService", &none), kIOReturnSuccess);
    EXPECT_TRUE(none.empty());
}

TEST_F(HostProcess, OpenChecksTypeAndCloseReleasesHandle)
{
    iokit::ConnectionHandle connection = 0;
    // The first service has device id 0x16, so 0x17 is the wrong type for it. The handle must stay
    // 0 after the refusal.
    EXPECT_EQ(iokit::serviceOpen(services_[0], 0x17, &connection), kIOReturnBadArgument);
    EXPECT_EQ(connection, 0u);
    // A copy of a real service with only the registry id changed, which shows that the id decides
    // which device is opened.
    iokit::ServiceInfo gone = services_[0];
    gone.registryId = 12345;
    EXPECT_EQ(iokit::serviceOpen(gone, 0x16, &connection), kIOReturnNoDevice);

    ASSERT_EQ(iokit::serviceOpen(services_[0], 0x16, &connection), kIOReturnSuccess);
    EXPECT_NE(connection, 0u);
    // The echo method answers its input plus one, so a reply that merely returned the input would
    // not pass.
    EXPECT_EQ(call64(connection, testdriver::kEcho, 41), 42u);
    EXPECT_EQ(iokit::serviceClose(connection), kIOReturnSuccess);
    // The handle is dead after the first close: closing again and calling through it are both bad
    // arguments.
    EXPECT_EQ(iokit::serviceClose(connection), kIOReturnBadArgument);
    std::uint64_t value = 1;
    std::size_t size = sizeof(value);
    EXPECT_EQ(iokit::connectCallStructMethod(connection, testdriver::kEcho, &value, 8, &value, &size),
              kIOReturnBadArgument);
}

TEST_F(HostProcess, SyncMethodsAreCheckedAgainstTheMethodTable)
{
    const iokit::ConnectionHandle connection = open(0);
    struct Case {
        const char* what;
        std::uint32_t selector;
        std::size_t inSize;
        std::size_t outSize;
        IOReturn expected;
    };
    // Sizes must match the driver's table exactly, so one byte too many is refused just like one
    // too few. The last case differs from the others: there the sizes are accepted and it is the
    // produced output that does not fit, hence the separate error.
    const Case cases[] = {
        {"exact sizes", testdriver::kEcho, 8, 8, kIOReturnSuccess},
        {"input one short", testdriver::kEcho, 7, 8, kIOReturnBadArgument},
        {"input one long", testdriver::kEcho, 9, 8, kIOReturnBadArgument},
        {"no input", testdriver::kEcho, 0, 8, kIOReturnBadArgument},
        {"output too small", testdriver::kEcho, 8, 4, kIOReturnBadArgument},
        {"output too large", testdriver::kEcho, 8, 16, kIOReturnBadArgument},
        {"async method called synchronously", testdriver::kRegister, 0, 0, kIOReturnBadArgument},
        {"selector beyond the table", testdriver::kSelectorCount, 8, 8, kIOReturnBadArgument},
        {"selector far beyond", 1000, 0, 0, kIOReturnBadArgument},
        {"output larger than declared", testdriver::kOverrun, 0, 4, kIOReturnOverrun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t input[16] = {5};
        std::uint8_t output[16] = {};
        std::size_t outSize = c.outSize;
        EXPECT_EQ(iokit::connectCallStructMethod(connection, c.selector, c.inSize ? input : nullptr, c.inSize,
                                                 c.outSize ? output : nullptr, &outSize),
                  c.expected);
        // A failed call must set the output size to 0, so that a caller who ignores the status
        // does not read stale bytes as a result.
        EXPECT_EQ(outSize, c.expected == kIOReturnSuccess ? c.outSize : 0u);
    }

    // Scalars: exact counts.
    std::uint64_t in[2] = {40, 2};
    std::uint64_t out[2] = {};
    std::uint32_t outCount = 1;
    ASSERT_EQ(iokit::connectCallMethod(connection, testdriver::kAdd, in, 2, nullptr, 0, out, &outCount, nullptr,
                                       nullptr),
              kIOReturnSuccess);
    EXPECT_EQ(outCount, 1u);
    EXPECT_EQ(out[0], 42u);
    // The count is both input and output, so it is set again before each call. One input instead
    // of two is refused, and so is asking for two outputs where the method gives one, although the
    // array has room for them.
    outCount = 1;
    EXPECT_EQ(iokit::connectCallMethod(connection, testdriver::kAdd, in, 1, nullptr, 0, out, &outCount, nullptr,
                                       nullptr),
              kIOReturnBadArgument);
    outCount = 2;
    EXPECT_EQ(iokit::connectCallMethod(connection, testdriver::kAdd, in, 2, nullptr, 0, out, &outCount, nullptr,
                                       nullptr),
              kIOReturnBadArgument);

    // A synchronous method called with a completion is refused too.
    auto port = iokit::NotificationPort::create();
    ASSERT_TRUE(port);
    std::uint64_t value = 1;
    std::size_t size = 8;
    EXPECT_EQ(iokit::connectCallAsyncStructMethod(connection, testdriver::kEcho, port->machPort(),
                                                  [](void*, IOReturn, void*, std::uint32_t) {}, nullptr, &value, 8,
                                                  &value, &size),
              kIOReturnBadArgument);
    // Refusals leave the connection usable.
    EXPECT_EQ(call64(connection, testdriver::kEcho, 1), 2u);
}

// What the callouts leave for the test. They run on the loop's thread while the test reads from
// its own, so access goes through the mutex.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<std::uint64_t>> completions;
    std::vector<IOReturn> statuses;
};

// Turns both argument forms into a vector, so that the test can compare them alike. With a count
// of 1 the pointer is itself the number and must not be dereferenced; for other counts it leads to
// an array that is copied here, because it belongs to the dispatching call.
void collect(void* refcon, IOReturn result, void* args, std::uint32_t count)
{
    auto* received = static_cast<Received*>(refcon);
    std::vector<std::uint64_t> values;
    if (count == 1) {
        // One argument arrives as the value itself.
        values.push_back(reinterpret_cast<std::uintptr_t>(args));
    } else {
        const auto* array = static_cast<const std::uint64_t*>(args);
        values.assign(array, array + count);
    }
    std::lock_guard lock(received->mutex);
    received->completions.push_back(std::move(values));
    received->statuses.push_back(result);
}

TEST_F(HostProcess, AsyncCompletionsRunOnTheRunLoopThreadInOrder)
{
    const iokit::ConnectionHandle connection = open(0);
    Received received;
    std::shared_ptr<iokit::RunLoop> loop;
    std::atomic<bool> running{true};
    std::promise<void> registered;
    std::thread::id loopThread;
    // The loop is made inside the thread because each thread has its own. The port is a local
    // there as well, and since the loop holds it only weakly, it has to live until the last run()
    // returns.
    std::thread thread([&] {
        loop = iokit::RunLoop::current();
        loopThread = std::this_thread::get_id();
        auto port = iokit::NotificationPort::create();
        loop->addPort(port);
        std::size_t none = 0;
        EXPECT_EQ(iokit::connectCallAsyncStructMethod(connection, testdriver::kRegister, port->machPort(), &collect,
                                                      &received, nullptr, 0, nullptr, &none),
                  kIOReturnSuccess);
        // Fulfilling the promise also publishes the loop pointer: the main thread reads it only
        // after the wait below.
        registered.set_value();
        while (running) {
            loop->run();
        }
    });
    ASSERT_EQ(registered.get_future().wait_for(10s), std::future_status::ready);

    // The first number is how many completions to send and the second how many arguments each
    // carries. This gives three single values 0, 1 and 2; the next request gives one completion
    // with the sixteen values 0 to 15. Together they cover both argument forms.
    const testdriver::FireRequest one{3, 1};
    std::uint64_t dropped = 99;
    std::size_t size = 8;
    ASSERT_EQ(iokit::connectCallStructMethod(connection, testdriver::kFire, &one, sizeof(one), &dropped, &size),
              kIOReturnSuccess);
    EXPECT_EQ(dropped, 0u);
    const testdriver::FireRequest sixteen{1, 16};
    ASSERT_EQ(iokit::connectCallStructMethod(connection, testdriver::kFire, &sixteen, sizeof(sixteen), &dropped,
                                             &size),
              kIOReturnSuccess);

    // Completions arrive independently of the replies to the calls, so the test has to wait for
    // them. The exact count is checked only after the thread has ended.
    test::eventually([&] {
        std::lock_guard lock(received.mutex);
        return received.completions.size() >= 4;
    });
    // Lowered before the stop. The other way round, the loop could use up the stop, still see the
    // flag raised, enter run() again and wait for good.
    running = false;
    loop->stop();
    thread.join();

    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.completions.size(), 4u);
    EXPECT_EQ(received.completions[0], std::vector<std::uint64_t>{0});
    EXPECT_EQ(received.completions[1], std::vector<std::uint64_t>{1});
    EXPECT_EQ(received.completions[2], std::vector<std::uint64_t>{2});
    std::vector<std::uint64_t> all(16);
    for (std::uint64_t i = 0; i < 16; ++i) {
        all[i] = i;
    }
    EXPECT_EQ(received.completions[3], all);
    for (IOReturn status : received.statuses) {
        EXPECT_EQ(status, kIOReturnSuccess);
    }
}

// Calls stop() and then run() on the same thread, where run() has to return without waiting for
// any event.
TEST(IokitRunLoop, StopBeforeRunIsNotLost)
{
    auto loop = iokit::RunLoop::current();
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    // Had the early stop been lost, this second one ends the run, so that a
    // failure is reported instead of the test hanging.
    std::thread rescuer([&] {
        // Waits for the main thread to report its return; only if that does not happen in time
        // does it step in and record the fact.
        if (!test::eventually([&] { return returned.load(); })) {
            rescued = true;
            loop->stop();
        }
    });
    loop->stop();
    loop->run();
    returned = true;
    rescuer.join();
    EXPECT_FALSE(rescued.load()) << "the stop that came before run() was lost";
}

// Lowers the soft descriptor limit so that only `spare` more descriptors can
// be opened; restores it when destroyed.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Every number below the lowest free one is taken.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        // The limit is one above the highest number allowed. With 7 as the lowest free number and
        // one spare, it becomes 8, so 7 can still be opened and 8 cannot. Descriptors that are
        // already open keep working.
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest + spare);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Making a loop takes two descriptors, first the epoll set and then the wake-up event. With none
// to spare the first step fails, with one the second does, and both must give a null loop and a
// log entry.
TEST(IokitRunLoop, LoopWithoutItsDescriptorsIsRefusedUntilTheyCanBeMade)
{
    struct Case {
        const char* missing;
        int spare;  // descriptors that can still be opened
    };
    // The undefined-behaviour checker verifies an object's dynamic type the
    // first time it meets that type, through a pipe of its own; under the
    // lowered limit it could not make one and would report a false fault.
    // It meets the types of a loop made and dropped, and of a logged
    // refusal, here first, while descriptors are plentiful.
    std::thread([] {
        platform::log::Capture capture;
        ASSERT_NE(iokit::RunLoop::current(), nullptr);
        platform::log::defaultLog().write(platform::log::Type::Error, "run loop: warm-up");
    }).join();
    for (const Case& c : {Case{"epoll set", 0}, Case{"wake-up event", 1}}) {
        SCOPED_TRACE(c.missing);
        // A fresh thread: the loop is per thread and made on first use.
        std::thread([&] {
            {
                // Set up before the limit is lowered and destroyed after it is restored, so the
                // capture itself is not affected by the shortage.
                platform::log::Capture capture;
                DescriptorLimit limit(c.spare);
                EXPECT_EQ(iokit::RunLoop::current(), nullptr);
                EXPECT_TRUE(capture.contains("run loop"));
            }
            // The same thread asks again with the limit lifted. The failed attempt must not have
            // been remembered, and from here on the thread keeps getting the same loop.
            const auto loop = iokit::RunLoop::current();
            ASSERT_NE(loop, nullptr);
            EXPECT_EQ(iokit::RunLoop::current(), loop);
            loop->stop();
            loop->run();  // the wake-up event works: returns at once
        }).join();
    }
}

TEST_F(HostProcess, BufferMappingIsSharedWithTheDriver)
{
    const iokit::ConnectionHandle connection = open(0);
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    // Options of 0 lack the flag that leaves the choice of address to the system.
    EXPECT_EQ(iokit::connectMapMemory(connection, testdriver::kSharedBuffer, 0, &address, &size),
              kIOReturnUnsupported);
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kSharedBuffer, iokit::kMapAnywhere, &address, &size),
              kIOReturnSuccess);
    EXPECT_EQ(size, testdriver::kBufferSize);
    // Volatile, because the other process changes these bytes behind the compiler's back and each
    // read has to go to memory.
    auto* bytes = reinterpret_cast<volatile std::uint64_t*>(address);

    // Client writes, driver reads; driver writes, client reads.
    bytes[3] = 0xA5A5'0001'0002'0003ull;
    // The driver is given a byte offset: element 3 of 64-bit values lies at byte 24.
    EXPECT_EQ(call64(connection, testdriver::kBufferRead, 3 * 8), 0xA5A5'0001'0002'0003ull);
    // Byte offset and value for the driver to write; offset 800 is element 100 on this side.
    const std::uint64_t write[2] = {100 * 8, 0x0DDB'A11ull};
    std::size_t none = 0;
    ASSERT_EQ(iokit::connectCallStructMethod(connection, testdriver::kBufferWrite, write, sizeof(write), nullptr,
                                             &none),
              kIOReturnSuccess);
    EXPECT_EQ(bytes[100], 0x0DDB'A11ull);

    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // Asks about an address inside the mapping, so the region found has to contain it. The start
    // may lie below the mapping, as the kernel can merge neighbouring regions.
    ASSERT_TRUE(iokit::vmRegion(address + 16, &start, &length));
    EXPECT_LE(start, address + 16);
    EXPECT_GT(start + length, address + 16);

    // A second mapping of the same memory shows the same bytes.
    std::uint64_t second = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kSharedBuffer, iokit::kMapAnywhere, &second, &size),
              kIOReturnSuccess);
    // Both mappings are live at once, so they need separate addresses although they show the same
    // memory.
    EXPECT_NE(second, address);
    EXPECT_EQ(reinterpret_cast<volatile std::uint64_t*>(second)[3], 0xA5A5'0001'0002'0003ull);
    EXPECT_NE(call64(connection, testdriver::kDeviceAddress, 0, 0), 0u);
}

TEST_F(HostProcess, RegisterAccessorForwardsRegistersAndTouchesPlainMemoryDirectly)
{
    const iokit::ConnectionHandle connection = open(0);
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kBar0, iokit::kMapAnywhere, &address, &size),
              kIOReturnSuccess);
    EXPECT_EQ(size, testdriver::kBarSize);
    iokit::MappedBar bar(address);
    ASSERT_TRUE(bar.valid());
    EXPECT_TRUE(bar.isPlain(testdriver::kPlainOffset, 4));
    EXPECT_FALSE(bar.isPlain(testdriver::kCountingRegister, 4));
    // Starts four bytes before the end of the plain range and is eight wide, so its second half
    // lies outside and the access does not count as plain.
    EXPECT_FALSE(bar.isPlain(testdriver::kPlainOffset + testdriver::kPlainLength - 4, 8));

    // Registers: every write reaches the device (the side effect counts them).
    const std::uint64_t before = call64(connection, testdriver::kAccessCount, 0, 0);
    bar.write32(testdriver::kCountingRegister, 1);
    bar.write32(testdriver::kCountingRegister, 1);
    bar.write32(testdriver::kCountingRegister, 1);
    // Three writes of the same value must count as three; had any been merged or dropped, the
    // counter would be lower.
    EXPECT_EQ(bar.read32(testdriver::kCounterRegister), 3u);
    bar.write64(0x100, 0x1122'3344'5566'7788ull);
    EXPECT_EQ(bar.read64(0x100), 0x1122'3344'5566'7788ull);
    // The upper half of the 64-bit value sits four bytes further on, in little-endian order, so
    // the driver reads 0x11223344 at 0x104.
    EXPECT_EQ(call64(connection, testdriver::kBarRead32, 0x104), 0x1122'3344u);
    const std::uint64_t afterRegisters = call64(connection, testdriver::kAccessCount, 0, 0);
    // Three 32-bit writes, one 32-bit read and a 64-bit write and read make six accesses. It is a
    // lower bound, which leaves room for accesses by the driver itself.
    EXPECT_GE(afterRegisters - before, 6u);

    // Plain memory: no request reaches the device, and the device sees it.
    bar.write32(testdriver::kPlainOffset + 8, 0xCAFE'F00Du);
    EXPECT_EQ(bar.read32(testdriver::kPlainOffset + 8), 0xCAFE'F00Du);
    bar.write64(testdriver::kPlainOffset + 16, 0x0102'0304'0506'0708ull);
    EXPECT_EQ(bar.read64(testdriver::kPlainOffset + 16), 0x0102'0304'0506'0708ull);
    EXPECT_EQ(*reinterpret_cast<volatile std::uint32_t*>(address + testdriver::kPlainOffset + 8), 0xCAFE'F00Du);
    const std::uint64_t afterPlain = call64(connection, testdriver::kAccessCount, 0, 0);
    // Two writes and two reads through the accessor and one direct read have happened since, and
    // the device must have counted none of them.
    EXPECT_EQ(afterPlain, afterRegisters);
}

TEST_F(HostProcess, AccessorRefusesBadOffsets)
{
    const iokit::ConnectionHandle connection = open(1);
    std::uint64_t address = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kBar0, iokit::kMapAnywhere, &address, nullptr),
              kIOReturnSuccess);
    iokit::MappedBar bar(address);
    std::uint32_t value = 0;
    std::uint64_t wide = 0;
    // Offsets must be multiples of the access width: 2 does not suit four bytes, and 4 does not
    // suit eight.
    EXPECT_EQ(bar.tryRead32(2, &value), kIOReturnBadArgument);
    EXPECT_EQ(bar.tryRead64(4, &wide), kIOReturnBadArgument);
    // The size itself is the first offset past the end. In the next check the access starts
    // inside, but its last four bytes would lie outside.
    EXPECT_EQ(bar.tryRead32(testdriver::kBarSize, &value), kIOReturnBadArgument);
    EXPECT_EQ(bar.tryWrite64(testdriver::kBarSize - 4, 0), kIOReturnBadArgument);
    // The plain read has no status to return, so failure shows as all bits set.
    EXPECT_EQ(bar.read32(testdriver::kBarSize), 0xFFFFFFFFu);
    // One page into the mapping is still mapped memory, but an accessor is valid only for the
    // address where a mapping starts.
    EXPECT_FALSE(iokit::MappedBar(address + 4096).valid());
    EXPECT_FALSE(iokit::MappedBar().valid());
}

TEST_F(HostProcess, UnmapNeedsTheMemoryMappedAtTheAddress)
{
    const iokit::ConnectionHandle connection = open(0);
    std::uint64_t barAddress = 0;
    std::uint64_t bufferAddress = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kBar0, iokit::kMapAnywhere, &barAddress, nullptr),
              kIOReturnSuccess);
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kSharedBuffer, iokit::kMapAnywhere, &bufferAddress,
                                      nullptr),
              kIOReturnSuccess);
    // Made while the mapping is alive and kept across the unmap, to see how an existing accessor
    // behaves afterwards.
    iokit::MappedBar bar(barAddress);

    // The type names the buffer, the address holds the BAR: nothing unmapped.
    EXPECT_EQ(iokit::connectUnmapMemory(connection, testdriver::kSharedBuffer, barAddress), kIOReturnBadArgument);
    EXPECT_TRUE(bar.valid());
    // The driver's refusal comes back unchanged.
    EXPECT_EQ(iokit::connectUnmapMemory(connection, 7, barAddress), kIOReturnBadArgument);

    EXPECT_EQ(iokit::connectUnmapMemory(connection, testdriver::kBar0, barAddress), kIOReturnSuccess);
    EXPECT_FALSE(bar.valid());
    std::uint32_t value = 0;
    // A register access now reports that the mapping is not open. The next line reads an offset
    // that was plain memory, which must fail in the same orderly way instead of touching the
    // unmapped address.
    EXPECT_EQ(bar.tryRead32(0x100, &value), kIOReturnNotOpen);
    EXPECT_EQ(bar.read32(testdriver::kPlainOffset), 0xFFFFFFFFu);
    EXPECT_EQ(iokit::connectUnmapMemory(connection, testdriver::kBar0, barAddress), kIOReturnBadArgument);

    // Closing the connection removes the remaining mapping.
    iokit::MappedBar buffer(bufferAddress);
    ASSERT_TRUE(buffer.valid());
    ASSERT_EQ(iokit::serviceClose(connection), kIOReturnSuccess);
    // The only connection is closed already, so TearDown is left nothing to close.
    open_.clear();
    EXPECT_FALSE(buffer.valid());
    EXPECT_EQ(buffer.read64(0), ~0ull);
}

TEST_F(HostProcess, CallTimeoutSkipsTheLateReply)
{
    const iokit::ConnectionHandle connection = open(0);
    // The limit is set for the library and not for one connection, so it has to be raised again
    // before the ordinary calls below.
    iokit::setCallTimeout(100ms);
    const std::uint32_t slow = 400;
    std::size_t none = 0;
    EXPECT_EQ(iokit::connectCallStructMethod(connection, testdriver::kSleep, &slow, sizeof(slow), nullptr, &none),
              kIOReturnTimeout);
    iokit::setCallTimeout(30s);
    // The late reply of the slow call is not taken for this one's.
    EXPECT_EQ(call64(connection, testdriver::kEcho, 7), 8u);
    // A second call shows that the replies are still in step: had the first one taken the wrong
    // reply, this one would get 8 instead of 10.
    EXPECT_EQ(call64(connection, testdriver::kEcho, 9), 10u);
}

TEST_F(HostProcess, ConcurrentCallsOnOneConnectionGetTheirOwnReplies)
{
    const iokit::ConnectionHandle connection = open(2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 200; ++i) {
                // Thread number in the upper half and call number in the lower make every input
                // unique. Thread 2 in its call 5 sends 0x200000005 and accepts only 0x200000006,
                // so a reply meant for another thread is noticed.
                const std::uint64_t input = (t << 32) | i;
                std::uint64_t output = 0;
                std::size_t size = sizeof(output);
                if (iokit::connectCallStructMethod(connection, testdriver::kEcho, &input, 8, &output, &size) !=
                        kIOReturnSuccess ||
                    output != input + 1) {
                    // Failed calls and wrong answers are counted together over all 1600 calls and
                    // judged once after the threads have ended.
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HostProcess, CallsFailCleanlyWhenTheHostDies)
{
    const iokit::ConnectionHandle connection = open(0);
    std::uint64_t address = 0;
    ASSERT_EQ(iokit::connectMapMemory(connection, testdriver::kBar0, iokit::kMapAnywhere, &address, nullptr),
              kIOReturnSuccess);
    host_->signal(SIGKILL);
    // Waiting for the process to end makes the outcome definite; without it the next call might
    // still be answered.
    host_->wait(10s);
    std::uint64_t value = 1;
    std::size_t size = 8;
    EXPECT_EQ(iokit::connectCallStructMethod(connection, testdriver::kEcho, &value, 8, &value, &size),
              kIOReturnNotResponding);
    iokit::MappedBar bar(address);
    std::uint32_t word = 0;
    // Registers need the host, so this read fails as the method call did. The connection object
    // still exists here, hence not responding and not the not-open result seen after an unmap.
    EXPECT_EQ(bar.tryRead32(0x100, &word), kIOReturnNotResponding);
    // Plain memory stays readable: the mapping holds it.
    EXPECT_EQ(bar.tryRead32(testdriver::kPlainOffset, &word), kIOReturnSuccess);
}

}  // namespace
