#pragma once
// A small driver on the loopback backend for the transport tests, and a
// helper that runs the test program itself as a peer process.
//
// Thread model: the test driver follows the runtime's (methods on connection
// threads, guarded by the service's mutex); PeerProcess is used from the test
// thread only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/driverkit/driverkit.h"
#include "platform/driverkit/testing/loopback_backend.h"

namespace testdriver {

using namespace platform::driverkit;

inline constexpr std::uint16_t kVendor = 0x1E5A;
inline constexpr std::uint64_t kBufferSize = 64 * 1024;
inline constexpr std::uint64_t kBarSize = 0x10000;
inline constexpr std::uint64_t kPlainOffset = 0x8000;  // BAR0 plain range [0x8000, 0xA000)
inline constexpr std::uint64_t kPlainLength = 0x2000;
inline constexpr std::uint64_t kCountingRegister = 0x20;  // each write adds one to 0x24
inline constexpr std::uint64_t kCounterRegister = 0x24;

enum Selector : std::uint32_t {
    kEcho = 0,           // in 8, out 8: value + 1
    kRegister = 1,       // async, in 0, out 0: keep the completion
    kFire = 2,           // in 8 {count, argCount}, out 8: completions dropped in this call
    kPeer = 3,           // out 16 {pid, uid, gid}
    kBufferRead = 4,     // in 8 offset, out 8 value (the driver's view of the shared buffer)
    kBufferWrite = 5,    // in 16 {offset, value}
    kDeviceAddress = 6,  // out 8: the shared buffer's device address
    kAccessCount = 7,    // out 8: register accesses that reached the backend
    kAdd = 8,            // scalars in 2, out 1: sum
    kBarRead32 = 9,      // in 8 offset, out 8: BAR0 read through the backend
    kOverrun = 10,       // out 4, but the handler produces 8 bytes
    kSleep = 11,         // in 4: milliseconds to sleep before answering
    kSelectorCount = 12,
};

// Memory types of CopyClientMemoryForType.
enum MemoryType : std::uint32_t { kSharedBuffer = 0, kBar0 = 1 };

struct FireRequest {
    std::uint32_t count;
    std::uint32_t argCount;
};

struct PeerReply {
    std::uint64_t pid;
    std::uint32_t uid;
    std::uint32_t gid;
};

class TestUserClient;

class TestService : public Service {
public:
    kern_return_t Start(const std::shared_ptr<Service>& provider) override
    {
        kern_return_t status = Service::Start(provider);
        if (status != kIOReturnSuccess) {
            return status;
        }
        device = std::dynamic_pointer_cast<PciDevice>(provider);
        if (!device || device->open(shared_from_this()) != kIOReturnSuccess) {
            return kIOReturnNoDevice;
        }
        status = BufferMemoryDescriptor::Create(kMemoryDirectionInOut, kBufferSize, 0, &buffer);
        if (status != kIOReturnSuccess) {
            return status;
        }
        status = DmaCommand::create(device, DmaSpecification{}, &dma);
        if (status != kIOReturnSuccess) {
            return status;
        }
        DmaSegment segment;
        std::uint32_t segments = 1;
        status = dma->prepareForDma(0, buffer, 0, 0, nullptr, &segments, &segment);
        if (status != kIOReturnSuccess) {
            return status;
        }
        deviceAddress = segment.address;
        status = device->copyDeviceMemory(0, &bar0);
        if (status != kIOReturnSuccess) {
            return status;
        }
        if (device->backend().msixVectorCount(device->address()) > 0) {
            device->configureInterrupts(kInterruptTypeMsiX, 1, 64);
        }
        return RegisterService();
    }

    kern_return_t Stop(const std::shared_ptr<Service>& provider) override
    {
        ++stops;
        if (dma) {
            dma->completeDma();
        }
        if (device) {
            device->close(shared_from_this());
        }
        return Service::Stop(provider);
    }

    kern_return_t NewUserClient(std::uint32_t type, std::shared_ptr<UserClient>* userClient) override;

    // Sends `count` completions with `argCount` arguments {i, i+1, ...} to
    // every registered client; returns how many were dropped.
    std::uint64_t fire(std::uint32_t count, std::uint32_t argCount)
    {
        std::vector<std::shared_ptr<CompletionAction>> targets;
        {
            std::lock_guard lock(mutex);
            targets = completions;
        }
        std::uint64_t dropped = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t args[16] = {};
            for (std::uint32_t a = 0; a < argCount && a < 16; ++a) {
                args[a] = i + a;
            }
            for (const auto& target : targets) {
                if (target->send(0, args, argCount) == kIOReturnOverrun) {
                    ++dropped;
                }
            }
        }
        return dropped;
    }

    void noteRelease(const PeerCredentials& peer)
    {
        std::lock_guard lock(mutex);
        released.push_back(peer);
        changed.notify_all();
    }

    std::vector<PeerCredentials> releasedPeers()
    {
        std::lock_guard lock(mutex);
        return released;
    }

    // Waits until `count` user clients were released; false on timeout.
    bool waitReleased(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return released.size() >= count; });
    }

    std::shared_ptr<PciDevice> device;
    std::shared_ptr<BufferMemoryDescriptor> buffer;
    std::shared_ptr<DmaCommand> dma;
    std::shared_ptr<DeviceMemory> bar0;
    std::uint64_t deviceAddress = 0;
    std::atomic<int> stops{0};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<CompletionAction>> completions;
    std::vector<std::weak_ptr<TestUserClient>> clients;
    std::vector<PeerCredentials> released;
};

class TestUserClient : public UserClient {
public:
    std::shared_ptr<TestService> service() const { return std::static_pointer_cast<TestService>(provider()); }

    kern_return_t ExternalMethod(std::uint64_t selector, MethodArguments* arguments, const MethodDispatch*,
                                 UserClient* target, void* reference) override
    {
        if (selector >= kSelectorCount) {
            return kIOReturnBadArgument;
        }
        return UserClient::ExternalMethod(selector, arguments, &table()[selector], target, reference);
    }

    kern_return_t CopyClientMemoryForType(std::uint64_t type, std::uint64_t*,
                                          std::shared_ptr<MemoryDescriptor>* memory) override
    {
        const auto owner = service();
        if (type == kSharedBuffer) {
            *memory = owner->buffer;
            return kIOReturnSuccess;
        }
        if (type == kBar0) {
            *memory = owner->bar0;
            return kIOReturnSuccess;
        }
        return kIOReturnBadArgument;
    }

    void free() override
    {
        if (const auto owner = service()) {
            owner->noteRelease(peer());
        }
        UserClient::free();
    }

    static const MethodDispatch* table()
    {
        static const MethodDispatch entries[kSelectorCount] = {
            {&echo, false, 0, 8, 0, 8},
            {&registerCompletion, true, 0, 0, 0, 0},
            {&fireCompletions, false, 0, sizeof(FireRequest), 0, 8},
            {&peerInfo, false, 0, 0, 0, sizeof(PeerReply)},
            {&bufferRead, false, 0, 8, 0, 8},
            {&bufferWrite, false, 0, 16, 0, 0},
            {&deviceAddressOf, false, 0, 0, 0, 8},
            {&accessCount, false, 0, 0, 0, 8},
            {&add, false, 2, 0, 1, 0},
            {&barRead32, false, 0, 8, 0, 8},
            {&overrun, false, 0, 0, 0, 4},
            {&sleep, false, 0, 4, 0, 0},
        };
        return entries;
    }

private:
    template <class T>
    static T input(const MethodArguments* arguments)
    {
        T value{};
        std::memcpy(&value, arguments->structureInput, sizeof(T));
        return value;
    }

    template <class T>
    static void output(MethodArguments* arguments, const T& value)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        arguments->structureOutput = std::vector<std::uint8_t>(bytes, bytes + sizeof(T));
    }

    static TestUserClient* self(UserClient* target) { return static_cast<TestUserClient*>(target); }

    static kern_return_t echo(UserClient*, void*, MethodArguments* arguments)
    {
        output(arguments, input<std::uint64_t>(arguments) + 1);
        return kIOReturnSuccess;
    }

    static kern_return_t registerCompletion(UserClient* target, void*, MethodArguments* arguments)
    {
        const auto owner = self(target)->service();
        std::lock_guard lock(owner->mutex);
        owner->completions.push_back(arguments->completion);
        return kIOReturnSuccess;
    }

    static kern_return_t fireCompletions(UserClient* target, void*, MethodArguments* arguments)
    {
        const auto request = input<FireRequest>(arguments);
        output(arguments, self(target)->service()->fire(request.count, request.argCount));
        return kIOReturnSuccess;
    }

    static kern_return_t peerInfo(UserClient* target, void*, MethodArguments* arguments)
    {
        const PeerCredentials& peer = self(target)->peer();
        output(arguments, PeerReply{static_cast<std::uint64_t>(peer.pid), peer.uid, peer.gid});
        return kIOReturnSuccess;
    }

    static kern_return_t bufferRead(UserClient* target, void*, MethodArguments* arguments)
    {
        const auto offset = input<std::uint64_t>(arguments);
        const auto owner = self(target)->service();
        if (offset > kBufferSize - 8) {  // (offset + 8 could wrap)
            return kIOReturnBadArgument;
        }
        std::uint64_t value = 0;
        std::memcpy(&value, owner->buffer->data() + offset, 8);
        output(arguments, value);
        return kIOReturnSuccess;
    }

    static kern_return_t bufferWrite(UserClient* target, void*, MethodArguments* arguments)
    {
        const auto request = input<std::array<std::uint64_t, 2>>(arguments);
        const auto owner = self(target)->service();
        if (request[0] > kBufferSize - 8) {
            return kIOReturnBadArgument;
        }
        std::memcpy(owner->buffer->data() + request[0], &request[1], 8);
        return kIOReturnSuccess;
    }

    static kern_return_t deviceAddressOf(UserClient* target, void*, MethodArguments* arguments)
    {
        output(arguments, self(target)->service()->deviceAddress);
        return kIOReturnSuccess;
    }

    static kern_return_t accessCount(UserClient* target, void*, MethodArguments* arguments)
    {
        auto* loopback = dynamic_cast<LoopbackBackend*>(&self(target)->service()->device->backend());
        output(arguments, static_cast<std::uint64_t>(loopback != nullptr ? loopback->accesses().size() : 0));
        return kIOReturnSuccess;
    }

    static kern_return_t add(UserClient*, void*, MethodArguments* arguments)
    {
        arguments->scalarOutput[0] = arguments->scalarInput[0] + arguments->scalarInput[1];
        arguments->scalarOutputCount = 1;
        return kIOReturnSuccess;
    }

    static kern_return_t barRead32(UserClient* target, void*, MethodArguments* arguments)
    {
        std::uint32_t value = 0;
        const kern_return_t status =
            self(target)->service()->device->barRead32(0, input<std::uint64_t>(arguments), &value);
        output(arguments, static_cast<std::uint64_t>(value));
        return status;
    }

    static kern_return_t sleep(UserClient*, void*, MethodArguments* arguments)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(input<std::uint32_t>(arguments)));
        return kIOReturnSuccess;
    }

    static kern_return_t overrun(UserClient*, void*, MethodArguments* arguments)
    {
        output(arguments, std::uint64_t{0x1122334455667788ull});
        return kIOReturnSuccess;
    }
};

inline kern_return_t TestService::NewUserClient(std::uint32_t type, std::shared_ptr<UserClient>* userClient)
{
    if (type != device->info().deviceId) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<TestUserClient> client;
    const kern_return_t status = createService(shared_from_this(), &client);
    if (status != kIOReturnSuccess) {
        return status;
    }
    {
        std::lock_guard lock(mutex);
        clients.push_back(client);
    }
    *userClient = client;
    return kIOReturnSuccess;
}

// Four functions, deliberately out of bus order; 02:00.0 belongs to another
// vendor and is not matched.
inline std::vector<LoopbackBackend::FunctionSpec> functionSpecs()
{
    auto make = [](std::uint8_t bus, std::uint8_t function, std::uint16_t vendor, std::uint16_t deviceId,
                   std::uint32_t vectors, const char* slot) {
        LoopbackBackend::FunctionSpec spec;
        spec.info.address = {bus, 0, function};
        spec.info.vendorId = vendor;
        spec.info.deviceId = deviceId;
        spec.info.classCode = 0x020000;
        const std::string name(slot);
        std::vector<std::uint8_t> data(name.begin(), name.end());
        data.push_back(0);
        spec.info.properties.push_back({"AAPL,slot-name", data, true});
        spec.barSizes[0] = kBarSize;
        spec.plain.push_back({0, kPlainOffset, kPlainLength});
        spec.msixVectors = vectors;
        spec.linkWidth = 8;
        spec.linkSpeed = 3;
        return spec;
    };
    return {
        make(3, 0, kVendor, 0x16, 64, "Slot-3"),
        make(1, 1, kVendor, 0x17, 0, "Slot-1"),
        make(2, 0, 0x8086, 0x1234, 0, "Slot-2"),
        make(1, 0, kVendor, 0x16, 64, "Slot-1"),
    };
}

inline Host::ServiceFactory factory()
{
    return [](const std::shared_ptr<PciDevice>& device) -> std::shared_ptr<Service> {
        if (device->info().vendorId != kVendor) {
            return nullptr;
        }
        return std::make_shared<TestService>();
    };
}

// Gives BAR0 offset 0x20 of every function a side effect: each write adds
// one to the register at 0x24. Plain memory could not do that.
inline void addCountingRegister(LoopbackBackend& backend)
{
    backend.setWriteHook([&backend](const LoopbackBackend::Access& access) {
        if (access.bar == 0 && access.offset == kCountingRegister) {
            std::uint64_t value = 0;
            backend.barRead(access.function, 0, kCounterRegister, 4, &value);
            backend.barWrite(access.function, 0, kCounterRegister, 4, value + 1);
        }
    });
}

// ---------------------------------------------------------------------------
// Peer processes: the test program re-runs itself with ZIR_TEST_PEER set to
// a role; the role's function runs before main() and exits.

using PeerRole = int (*)(const std::vector<std::string>& args);

inline std::map<std::string, PeerRole>& peerRoles()
{
    static std::map<std::string, PeerRole> roles;
    return roles;
}

// Runs the requested role once the test program has started (as a global
// test environment, so every static object is initialised) and exits with
// the role's status; no test runs in a peer.
class PeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* role = std::getenv("ZIR_TEST_PEER");
        std::vector<std::string> args;
        if (const char* text = std::getenv("ZIR_TEST_PEER_ARG")) {
            args.emplace_back(text);
        }
        const auto found = peerRoles().find(role != nullptr ? role : "");
        const int status = found == peerRoles().end() ? 99 : found->second(args);
        std::fflush(stdout);
        ::_exit(status);
    }
};

// Called from a static initialiser of the test program: a peer runs its role
// instead of the tests.
inline bool installPeerHook()
{
    if (std::getenv("ZIR_TEST_PEER") != nullptr) {
        ::testing::AddGlobalTestEnvironment(new PeerEnvironment);
    }
    return true;
}

// Peers talk to the parent on descriptor 3, one line per message, so that
// the test framework's own output on standard output does not mix in.
inline constexpr int kPeerFd = 3;

inline void peerSay(const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(kPeerFd, text.data(), text.size());
}

class PeerProcess {
public:
    PeerProcess(const std::string& role, const std::string& arg = {})
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        // Keep the write end off the descriptor it is duplicated onto, so
        // that the duplication clears its close-on-exec flag.
        if (pipeFds[1] <= kPeerFd) {
            const int moved = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
            ::close(pipeFds[1]);
            pipeFds[1] = moved;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kPeerFd);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "ZIR_TEST_PEER", 13) != 0) {
                environment.emplace_back(*entry);
            }
        }
        environment.push_back("ZIR_TEST_PEER=" + role);
        environment.push_back("ZIR_TEST_PEER_ARG=" + arg);
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
    }

    ~PeerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the peer printed; empty on timeout or end of output.
    std::string readLine(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return {};
            }
            pollfd waitFor{out_, POLLIN, 0};
            if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0) {
                return {};
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int number)
    {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // Exit status (or 128 + signal); -1 when it did not end in time (then
    // it is killed).
    int wait(std::chrono::milliseconds timeout)
    {
        if (pid_ <= 0) {
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// Peer role: a driver host with the test driver until SIGTERM.
inline int hostRole(const std::vector<std::string>&)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    LoopbackBackend backend(functionSpecs());
    addCountingRegister(backend);
    Host host(backend, factory());
    std::string error;
    if (!host.start(&error)) {
        peerSay("error " + error);
        return 1;
    }
    peerSay("ready");
    int signal = 0;
    sigwait(&set, &signal);
    host.stop();
    return 0;
}

}  // namespace testdriver
