// driver_e2e_peer: a scripted driver client for the end-to-end tests.
//
// It reads one command per line on standard input and answers each with one
// line on standard output, so that a test can drive several real processes
// against one driver host. Numbers are decimal unless written "0x..."; byte
// strings are lower-case hex ("-" for none). Status codes are printed as
// "0x%08x".
//
//   pid                                   ok <pid>
//   open <service index> <type>           ok <conn> | err <status>
//   call <conn> <sel> <in hex|-> <outcap> ret <status> <out hex|->
//   register <conn> [noread]              ret <status>   (selector 22, async)
//   count                                 ok <completions received>
//   wait <n> <timeout ms>                 ok <completions received>
//   completions                           ok <n> [<status>:<a0>,<a1>,...]...
//   wait_arg <i> <value> <timeout ms>     ok 1 when a completion with argument
//                                         i equal to value arrived, else ok 0
//   map <conn> <type>                     ret <status> <address> <size>
//   unmap <conn> <type> <address>         ret <status>
//   map_keep <conn> <type>                ret <status> <address> <fd>
//                                         a map that keeps the memory file's
//                                         descriptor, as a client may
//   truncate <fd> <length>                ok | err <errno>  (ftruncate)
//   peek <address> <offset> <length>      ok <hex>      (plain memory)
//   poke <address> <offset> <hex>         ok
//   bar_read <address> <offset> <32|64>   ret <status> <value>  (accessor)
//   bar_write <address> <offset> <32|64> <value>   ret <status>
//   close <conn>                          ret <status>
//   register_with <conn> <kind>           ret <status> <what the port is, as
//                                         /proc/self/fd links read> (selector 22, async,
//                                         with a port of another kind: tcp,
//                                         pipe, file or memfd; its only
//                                         descriptor here is closed once sent)
//   exit                                  (no answer; exit status 0)
//
// "register ... noread" registers but never dispatches the port: a client
// that stops reading its completions.
//
// Thread model: commands run on the main thread; each registered port is
// dispatched on a thread of its own, which records completions under a
// mutex.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"
#include "platform/iokit/iokit.h"
#include "platform/iokit/iokit_internal.h"
#include "platform/iokit/mapped_bar.h"
#include "tests/e2e/driver/foreign_descriptors.h"
#include "tests/e2e/driver/hex.h"

namespace iokit = platform::iokit;
using driver_e2e::fromHex;
using driver_e2e::toHex;

namespace {

struct Completion {
    IOReturn status = 0;
    std::vector<std::uint64_t> args;
};

std::mutex gMutex;
std::condition_variable gArrived;
std::vector<Completion> gCompletions; // guarded by gMutex

void callout(void*, IOReturn result, void* args, std::uint32_t numArgs)
{
    Completion completion;
    completion.status = result;
    if (numArgs == 1) {
        completion.args.push_back(reinterpret_cast<std::uintptr_t>(args));
    } else {
        const auto* values = static_cast<const std::uint64_t*>(args);
        completion.args.assign(values, values + numArgs);
    }
    std::lock_guard lock(gMutex);
    gCompletions.push_back(std::move(completion));
    gArrived.notify_all();
}

struct PortThread {
    std::shared_ptr<iokit::NotificationPort> port;
    std::thread thread;
};

std::atomic<bool> gStop{false};
std::vector<PortThread> gPorts;

std::uint64_t number(const std::string& text)
{
    return std::stoull(text, nullptr, 0);
}

std::string status(IOReturn value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<std::uint32_t>(value));
    return text;
}

// Descriptors of memory files kept after mapping them (map_keep).
std::vector<platform::base::UniqueFd> gKept;

// A mapping request of the connection's memory of `type` whose memory file
// is mapped here and kept open: the library closes it once mapped, a
// client need not.
std::string mapKeep(iokit::ConnectionHandle handle, std::uint32_t type)
{
    namespace wire = platform::iokit::wire;
    const std::shared_ptr<iokit::Connection> connection = iokit::findConnection(handle);
    if (!connection) {
        return "ret " + status(kIOReturnBadArgument) + " 0 -1";
    }
    wire::MapRequest request{type, iokit::kMapAnywhere};
    wire::Packet reply;
    wire::MapReply answer{};
    const IOReturn ret = iokit::exchangeList<wire::RangeRecord>(
        *connection, wire::Kind::MapRequest, request, wire::Kind::MapReply, &wire::MapReply::rangeCount,
        wire::kMaxRanges, &answer, &reply);
    if (ret != kIOReturnSuccess || answer.rangeCount == 0 || !reply.fd.valid()) {
        return "ret " + status(ret != kIOReturnSuccess ? ret : kIOReturnIPCError) + " 0 -1";
    }
    wire::RangeRecord range{};
    wire::read(reply.body, sizeof(answer), &range);
    void* base = ::mmap(nullptr, range.length, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd.get(),
                        static_cast<off_t>(range.fdOffset));
    if (base == MAP_FAILED) {
        return "ret " + status(kIOReturnNoMemory) + " 0 -1";
    }
    const int fd = reply.fd.get();
    gKept.push_back(std::move(reply.fd));
    return "ret " + status(kIOReturnSuccess) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(base)) +
           " " + std::to_string(fd);
}

// What keeps the foreign ports handed over what they are (the other end of
// a TCP connection that never reads), until the process ends.
std::vector<platform::base::UniqueFd> gForeignKept;

// Selector 22 as the library would send it, but with a descriptor of `kind`
// in place of the library's port.
std::string registerWith(iokit::ConnectionHandle handle, const std::string& kind)
{
    namespace wire = platform::iokit::wire;
    const std::shared_ptr<iokit::Connection> connection = iokit::findConnection(handle);
    platform::base::UniqueFd port = driver_e2e::foreignDescriptor(kind, &gForeignKept);
    if (!connection || !port) {
        return "ret " + status(kIOReturnBadArgument) + " none";
    }
    char link[4096] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(port.get());
    const ssize_t length = ::readlink(self.c_str(), link, sizeof(link) - 1);
    const std::string what = length > 0 ? std::string(link, static_cast<std::size_t>(length)) : "unknown";
    wire::CallRequest request{};
    request.selector = 22;
    request.asyncToken = 1;
    request.flags = wire::kCallAsync;
    wire::Packet reply;
    IOReturn ret = connection->transact(wire::Kind::CallRequest, {{&request, sizeof(request)}}, port.get(),
                                        wire::Kind::CallReply, &reply);
    wire::CallReply answer{};
    if (ret == kIOReturnSuccess) {
        ret = wire::read(reply.body, 0, &answer) ? answer.status : kIOReturnIPCError;
    }
    // Whichever of the host and this process closes the port last waits
    // out its linger (a TCP port with a full queue): here that close goes
    // on a thread of its own, so that the answer never waits for it, in
    // whatever order the two closes come.
    std::thread([port = std::move(port)]() mutable { port.reset(); }).detach();
    return "ret " + status(ret) + " " + what;
}

std::string run(const std::string& line, bool* quit)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string word; in >> word;) {
        a.push_back(word);
    }
    if (cmd == "pid") {
        return "ok " + std::to_string(::getpid());
    }
    if (cmd == "open" && a.size() == 2) {
        std::vector<iokit::ServiceInfo> services;
        IOReturn ret = iokit::getMatchingServices("zirPCIService", &services);
        const std::size_t index = number(a[0]);
        if (ret != kIOReturnSuccess || index >= services.size()) {
            return "err " + status(ret != kIOReturnSuccess ? ret : kIOReturnNotFound);
        }
        iokit::ConnectionHandle connection = 0;
        ret = iokit::serviceOpen(services[index], static_cast<std::uint32_t>(number(a[1])), &connection);
        return ret == kIOReturnSuccess ? "ok " + std::to_string(connection) : "err " + status(ret);
    }
    if (cmd == "call" && a.size() == 4) {
        const std::vector<std::uint8_t> input = fromHex(a[2]);
        std::vector<std::uint8_t> output(number(a[3]));
        std::size_t outputSize = output.size();
        const IOReturn ret = iokit::connectCallStructMethod(
            static_cast<iokit::ConnectionHandle>(number(a[0])), static_cast<std::uint32_t>(number(a[1])),
            input.empty() ? nullptr : input.data(), input.size(), output.empty() ? nullptr : output.data(),
            &outputSize);
        return "ret " + status(ret) + " " + toHex(output.data(), ret == kIOReturnSuccess ? outputSize : 0);
    }
    if (cmd == "register" && !a.empty()) {
        auto port = iokit::NotificationPort::create();
        if (!port) {
            return "ret " + status(kIOReturnNoResources);
        }
        std::size_t outputSize = 0;
        const IOReturn ret = iokit::connectCallAsyncStructMethod(
            static_cast<iokit::ConnectionHandle>(number(a[0])), 22, port->machPort(), &callout, nullptr,
            nullptr, 0, nullptr, &outputSize);
        PortThread entry{port, {}};
        if (a.size() < 2 || a[1] != "noread") {
            entry.thread = std::thread([port] {
                while (!gStop.load()) {
                    port->waitAndDispatch(std::chrono::milliseconds(50));
                }
            });
        }
        gPorts.push_back(std::move(entry));
        return "ret " + status(ret);
    }
    if (cmd == "count") {
        std::lock_guard lock(gMutex);
        return "ok " + std::to_string(gCompletions.size());
    }
    if (cmd == "wait" && a.size() == 2) {
        std::unique_lock lock(gMutex);
        const std::size_t want = number(a[0]);
        gArrived.wait_for(lock, std::chrono::milliseconds(number(a[1])),
                          [&] { return gCompletions.size() >= want; });
        return "ok " + std::to_string(gCompletions.size());
    }
    if (cmd == "wait_arg" && a.size() == 3) {
        const std::size_t index = number(a[0]);
        const std::uint64_t value = number(a[1]);
        std::unique_lock lock(gMutex);
        const bool found = gArrived.wait_for(lock, std::chrono::milliseconds(number(a[2])), [&] {
            for (auto it = gCompletions.rbegin(); it != gCompletions.rend(); ++it) {
                if (it->args.size() > index && it->args[index] == value) {
                    return true;
                }
            }
            return false;
        });
        return found ? "ok 1" : "ok 0";
    }
    if (cmd == "completions") {
        std::lock_guard lock(gMutex);
        std::string out = "ok " + std::to_string(gCompletions.size());
        for (const Completion& c : gCompletions) {
            out += " " + status(c.status) + ":";
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                out += (i == 0 ? "" : ",") + std::to_string(c.args[i]);
            }
        }
        return out;
    }
    if (cmd == "map" && a.size() == 2) {
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        const IOReturn ret = iokit::connectMapMemory(static_cast<iokit::ConnectionHandle>(number(a[0])),
                                                     static_cast<std::uint32_t>(number(a[1])),
                                                     iokit::kMapAnywhere, &address, &size);
        return "ret " + status(ret) + " " + std::to_string(address) + " " + std::to_string(size);
    }
    if (cmd == "unmap" && a.size() == 3) {
        const IOReturn ret =
            iokit::connectUnmapMemory(static_cast<iokit::ConnectionHandle>(number(a[0])),
                                      static_cast<std::uint32_t>(number(a[1])), number(a[2]));
        return "ret " + status(ret);
    }
    if (cmd == "map_keep" && a.size() == 2) {
        return mapKeep(static_cast<iokit::ConnectionHandle>(number(a[0])),
                       static_cast<std::uint32_t>(number(a[1])));
    }
    if (cmd == "truncate" && a.size() == 2) {
        if (::ftruncate(static_cast<int>(number(a[0])), static_cast<off_t>(number(a[1]))) != 0) {
            return "err " + std::to_string(errno);
        }
        return "ok";
    }
    if (cmd == "peek" && a.size() == 3) {
        const auto* base = reinterpret_cast<const std::uint8_t*>(number(a[0]));
        return "ok " + toHex(base + number(a[1]), number(a[2]));
    }
    if (cmd == "poke" && a.size() == 3) {
        auto* base = reinterpret_cast<std::uint8_t*>(number(a[0]));
        const std::vector<std::uint8_t> bytes = fromHex(a[2]);
        std::memcpy(base + number(a[1]), bytes.data(), bytes.size());
        return "ok";
    }
    if (cmd == "bar_read" && a.size() == 3) {
        iokit::MappedBar bar(number(a[0]));
        std::uint64_t value = 0;
        IOReturn ret = kIOReturnBadArgument;
        if (a[2] == "64") {
            ret = bar.tryRead64(number(a[1]), &value);
        } else {
            std::uint32_t value32 = 0;
            ret = bar.tryRead32(number(a[1]), &value32);
            value = value32;
        }
        return "ret " + status(ret) + " " + std::to_string(value);
    }
    if (cmd == "bar_write" && a.size() == 4) {
        iokit::MappedBar bar(number(a[0]));
        const IOReturn ret = a[2] == "64"
                                 ? bar.tryWrite64(number(a[1]), number(a[3]))
                                 : bar.tryWrite32(number(a[1]), static_cast<std::uint32_t>(number(a[3])));
        return "ret " + status(ret);
    }
    if (cmd == "close" && a.size() == 1) {
        return "ret " + status(iokit::serviceClose(static_cast<iokit::ConnectionHandle>(number(a[0]))));
    }
    if (cmd == "register_with" && a.size() == 2) {
        return registerWith(static_cast<iokit::ConnectionHandle>(number(a[0])), a[1]);
    }
    if (cmd == "exit") {
        *quit = true;
        return {};
    }
    return "bad " + line;
}

} // namespace

int main()
{
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::string answer;
        try {
            answer = run(line, &quit);
        } catch (const std::exception& e) {
            answer = std::string("bad ") + e.what();
        }
        if (!quit) {
            std::cout << answer << std::endl;
        }
    }
    gStop.store(true);
    for (PortThread& entry : gPorts) {
        if (entry.thread.joinable()) {
            entry.thread.join();
        }
    }
    return 0;
}
