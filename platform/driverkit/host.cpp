/*
 * Runs a local packet-socket server that lets client processes find PCI services, open a user
 * client on one and call it, map its memory or access its registers. Starting takes a lock file,
 * turns the backend's functions into devices, starts a service per device and then listens;
 * stopping unwinds this in reverse. An accept thread gives each connection its own thread, which
 * receives a message, dispatches it by kind and open state, and replies before reading the next. A
 * false result from a handler ends the connection and releases its user client. One mutex guards
 * the connection table, another the device list.
 */
#include <fcntl.h>
#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/driverkit/driverkit.h"
#include "platform/driverkit/driverkit_internal.h"
#include "platform/iokit/transport.h"
#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::driverkit {

namespace wire = platform::iokit::wire;
using platform::base::UniqueFd;

namespace {

// Created on first use; the language makes that initialisation safe when several connection
// threads log at once.
const platform::log::Log& log()
{
    static const platform::log::Log instance("zir.driverkit", "host");
    return instance;
}

// Eight digits padded with zeros, so 5 gives "0x00000005": ten characters and the terminator,
// which fit the 16 bytes.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// The property may be held as raw bytes or as a string, and both are accepted. Bytes are cut at
// the first NUL, so "Slot-1\0\0" gives "Slot-1"; without a NUL, find() returns npos and the whole
// text is kept. A missing property or another value type gives an empty name.
std::string slotNameOf(const PciDevice& device)
{
    const auto value = device.copyProperty("AAPL,slot-name", true);
    if (!value) {
        return {};
    }
    if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&*value)) {
        std::string text(data->begin(), data->end());
        return text.substr(0, text.find('\0'));
    }
    if (const auto* text = std::get_if<std::string>(&*value)) {
        return *text;
    }
    return {};
}

// Whether `fd` is what the client library hands over as an asynchronous
// call's wake port: one end of a connected local packet socket. Anything
// else (a TCP socket whose close may linger, a pipe, a file whose close may
// wait for a file system) is refused before the host keeps it.
bool isWakePort(int fd)
{
    // The checks run from cheap and general to specific: it must be a socket, local, of packet
    // type and not listening. A failing system call counts as a refusal, so a descriptor that
    // cannot be examined is not kept.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
        return false;
    }
    length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_SEQPACKET) {
        return false;
    }
    // A listening socket passes the family and type checks too, so it is ruled out by its own
    // option.
    length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) {
        return false;
    }
    // The address itself is not used. The call fails on a socket without a peer, which makes it
    // the test for being connected; an unnamed peer, as socketpair() makes, still succeeds.
    sockaddr_un peer{};
    length = sizeof(peer);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// The close of a descriptor a client handed over, run on a thread of its
// own: it may take as long as the client made it take.
struct PendingClose {
    std::mutex mutex;
    // Signalled once, after done is set under the mutex, so a waiter that checks done under the
    // same mutex cannot miss it.
    std::condition_variable finished;
    bool done = false; // mutex
};

}  // namespace

// One client's connection, shared by the connection table and the thread that serves it. The
// accept thread fills it in before that thread starts; afterwards the serving thread works on it,
// while eviction and stop() reach it through the table with connMutex held.
struct HostConnection {
    // Key in the connection table. Ids only grow, so the table's order is also the order of
    // arrival.
    std::uint64_t id = 0;
    // Other threads may shut this socket down while the connection is in the table, so it is reset
    // under connMutex in the same step that removes the entry.
    UniqueFd fd;
    PeerCredentials peer;
    // Start of the time allowed for opening a user client; messages sent before the open do not
    // move it.
    std::chrono::steady_clock::time_point accepted;
    bool evicted = false;  // closed to make room for a newer connection; connMutex
    std::thread thread;
    // Null until an open succeeds. The connection's own thread writes it under connMutex and may
    // read it without; other threads read it under the mutex.
    std::shared_ptr<UserClient> client;
    // The service that made the client, kept because the client's Stop() is given it at release.
    std::shared_ptr<Service> service;
    // Memory handed to the client and still mapped there: id -> (memory, maps).
    std::map<std::uint64_t, std::pair<std::shared_ptr<MemoryDescriptor>, std::uint32_t>> maps;
    // The close of a descriptor the client handed over and the host did not
    // keep, while it lasts; the connection's thread only.
    std::shared_ptr<PendingClose> closing;
};

// The host's whole state. It is also the interrupt sink given to the backend, so it has to be
// detached from the backend before it goes away, which stop() does.
struct Host::Impl : InterruptSink {
    Impl(PciBackend& backendIn, ServiceFactory factoryIn, HostOptions optionsIn)
        : backend(backendIn), factory(std::move(factoryIn)), options(std::move(optionsIn))
    {
    }

    // Held by reference: the caller keeps the backend alive for as long as the host.
    PciBackend& backend;
    ServiceFactory factory;
    HostOptions options;
    std::filesystem::path socketPath;
    // Carries the exclusive lock that keeps a second host off the same socket path, from early in
    // start() to the last step of stop().
    UniqueFd lockFd;
    UniqueFd listenFd;
    // Becomes readable when stop() wants the accept loop to leave its poll at once.
    UniqueFd wakeFd;
    std::thread acceptThread;
    bool started = false;
    // Atomic because the accept thread and the connection threads read it without a lock. Besides
    // ending loops, it silences the log messages that a deliberate shutdown would otherwise cause.
    std::atomic<bool> stopping{false};

    // Guards devices. Interrupt delivery and lookups share it; filling and clearing the list take
    // it exclusively.
    mutable std::shared_mutex deviceMutex;
    std::vector<std::shared_ptr<PciDevice>> devices;
    // A service with the device it was started on, since Stop() takes that same device.
    struct Started {
        std::shared_ptr<Service> service;
        std::shared_ptr<PciDevice> device;
    };
    // Filled before the accept thread starts and cleared after the last connection has ended,
    // which is why the message handlers can walk it without a lock.
    std::vector<Started> services;

    // Guards connections, finished and nextConnection, along with each connection's evicted flag
    // and what other threads see of its client.
    mutable std::mutex connMutex;
    // Notified whenever a connection leaves the table; stop() waits on it until the table is
    // empty.
    std::condition_variable connGone;
    std::map<std::uint64_t, std::shared_ptr<HostConnection>> connections;
    // Threads of ended connections, waiting to be joined. A thread cannot join itself, so it
    // leaves its handle here for reapFinished().
    std::vector<std::thread> finished;
    std::uint64_t nextConnection = 1;

    // Called by the backend when a function raises an interrupt. Delivery happens under the shared
    // lock, so the device stays in the list until it returns and several interrupts can be
    // delivered at once. An address with no device is ignored.
    void raise(const PciAddress& function, std::uint32_t vector) override
    {
        std::shared_lock lock(deviceMutex);
        for (const auto& device : devices) {
            if (device->address() == function) {
                device->deliverInterrupt(vector);
                return;
            }
        }
    }

    bool createDevices(std::string* error);
    void startServices();
    bool listen(std::string* error);
    void acceptLoop();
    void reapFinished();
    // Makes room for a new connection among those without a user client;
    // connMutex held.
    void evictUnopened();
    void serve(const std::shared_ptr<HostConnection>& connection);
    bool handle(HostConnection& connection, wire::Packet& packet, std::string* reason);
    bool handleMatch(HostConnection& connection, const wire::Packet& packet, std::string* reason);
    bool handleOpen(HostConnection& connection, const wire::Packet& packet, std::string* reason);
    bool handleCall(HostConnection& connection, wire::Packet& packet, std::string* reason);
    bool handleMap(HostConnection& connection, const wire::Packet& packet, std::string* reason);
    bool handleUnmap(HostConnection& connection, const wire::Packet& packet, std::string* reason);
    bool handleAccess(HostConnection& connection, const wire::Packet& packet, std::string* reason);
    bool reply(HostConnection& connection, wire::Kind kind, std::uint32_t seq, const std::vector<wire::Part>& parts,
               int attachFd, std::string* reason);
    void release(HostConnection& connection);
    // Closes `fd`, handed over by the connection's client and not kept, on
    // a thread of its own, off every lock and queue: a close that lingers
    // (a TCP socket with SO_LINGER and unsent data, a file system that
    // waits) holds no other client. The connection carries the close until
    // it ends (its third descriptor), so a client has at most one at a time.
    void closeHanded(HostConnection& connection, UniqueFd fd);
    // Waits for the connection's close in progress, if any, until it ends,
    // the host stops, or (with `untilHangUp`) the client hangs up with
    // nothing more to read.
    void awaitClose(HostConnection& connection, bool untilHangUp);
};

// ---------------------------------------------------------------------------
// Start and stop

Host::Host(PciBackend& backend, ServiceFactory factory, HostOptions options)
    : impl_(std::make_unique<Impl>(backend, std::move(factory), std::move(options)))
{
    // Settled once here, so the lock file, the listener and the unlink at stop() all refer to the
    // same path even if the default folder would later resolve differently.
    impl_->socketPath = impl_->options.socketPath.empty() ? platform::paths::runDir() / "zirPCIService.sock"
                                                          : impl_->options.socketPath;
}

// stop() returns at once when the host is not running, so destroying a host that never started or
// was already stopped is fine.
Host::~Host()
{
    stop();
}

// Brings the host up in dependency order: folder, lock, wake event, devices, services, listener,
// accept thread. The listener comes late so that the first client already finds the services in
// place. A failure returns false with the reason in *error, which may be null, and undoes what was
// built so far.
bool Host::start(std::string* error)
{
    std::string ignored;
    // Gives the code below a string to write to whether or not the caller passed one.
    std::string& message = error != nullptr ? *error : ignored;
    if (impl_->started) {
        message = "the driver host is already running";
        return false;
    }
    std::string dirError;
    if (!platform::paths::ensureDir(impl_->socketPath.parent_path(), &dirError)) {
        message = "cannot create the socket folder: " + dirError;
        return false;
    }
    const std::string lockPath = impl_->socketPath.string() + ".lock";
    impl_->lockFd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    if (!impl_->lockFd) {
        message = "cannot open " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    // The lock belongs to the open file, not to the file's existence: the kernel drops it when the
    // process ends, so a .lock file left behind by a crash does not block the next start. LOCK_NB
    // makes a running host show up as an error instead of a wait.
    if (::flock(impl_->lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        impl_->lockFd.reset();
        message = "another driver host already serves " + impl_->socketPath.string();
        return false;
    }
    // A new event for each start: the one signalled by an earlier stop() is never drained and
    // would stay readable.
    impl_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->createDevices(&message)) {
        // The device list is still untouched when createDevices() fails, so the lock is what has
        // to be given back.
        impl_->lockFd.reset();
        return false;
    }
    // Set after the devices exist, so that raise() can find them, and before the services start,
    // so that an interrupt raised during a Start() is already routed.
    impl_->backend.setInterruptSink(impl_.get());
    impl_->startServices();
    if (!impl_->listen(&message)) {
        impl_->started = true;  // so that stop() unwinds the services
        // No accept thread, listener or connection exists at this point, so stop() passes over
        // those steps and goes on to stop the services, detach the sink, clear the devices and
        // drop the lock.
        stop();
        return false;
    }
    // Cleared before the accept thread exists, because its loop ends as soon as it sees the flag;
    // an earlier stop() leaves it set.
    impl_->stopping = false;
    impl_->started = true;
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
    return true;
}

// Takes the host down from the outside in: first no new connections, then no connections at all,
// then the services, and last the devices and the lock. Each step relies on the one before,
// because a connection thread may be inside driver code until it has ended. It blocks until the
// connections have left, and a stopped host can be started again.
void Host::stop()
{
    Impl& impl = *impl_;
    if (!impl.started) {
        return;
    }
    impl.started = false;
    impl.stopping = true;
    if (impl.acceptThread.joinable()) {
        const std::uint64_t one = 1;
        // The event stays readable once written, so it does not matter whether the accept loop is
        // already in poll() or about to enter it.
        [[maybe_unused]] const ssize_t n = ::write(impl.wakeFd.get(), &one, sizeof(one));
        impl.acceptThread.join();
    }
    // The listener is set only when listen() succeeded, so a failed start does not unlink a socket
    // it never put in place.
    if (impl.listenFd) {
        impl.listenFd.reset();
        ::unlink(impl.socketPath.c_str());
    }
    // Marked before the connections are shut down, well ahead of the Stop() calls below.
    for (const auto& started : impl.services) {
        started.service->terminating_ = true;
    }
    {
        // The accept thread has been joined, so the table can only shrink from here on.
        std::unique_lock lock(impl.connMutex);
        for (const auto& [id, connection] : impl.connections) {
            if (connection->client) {
                connection->client->terminating_ = true;
            }
            ::shutdown(connection->fd.get(), SHUT_RDWR);
        }
        // Shutting a socket down wakes its thread with end of file; the thread then releases its
        // user client and removes its entry. The wait gives up connMutex meanwhile, which those
        // threads need in order to leave.
        impl.connGone.wait(lock, [&] { return impl.connections.empty(); });
    }
    // An empty table only means that the threads have handed over their handles; joining them
    // makes sure none still runs in this object.
    impl.reapFinished();
    // Last started, first stopped. Each service has its own try block, so one that throws does not
    // keep the rest from being stopped.
    for (auto it = impl.services.rbegin(); it != impl.services.rend(); ++it) {
        try {
            const kern_return_t status = it->service->Stop(it->device);
            if (status != kIOReturnSuccess) {
                log().write(platform::log::Type::Error,
                            "service on " + toString(it->device->address()) + " failed to stop: " + hex(status));
            }
            it->service->free();
        } catch (const std::exception& error) {
            log().write(platform::log::Type::Error, std::string("service stop threw: ") + error.what());
        } catch (...) {
            log().write(platform::log::Type::Error, "service stop threw");
        }
    }
    impl.services.clear();
    // Detached before the device list is cleared, and only after the services had their chance to
    // shut down with interrupts still routed.
    impl.backend.setInterruptSink(nullptr);
    {
        std::unique_lock lock(impl.deviceMutex);
        impl.devices.clear();
    }
    // Given up last: until here another host on the same path would compete for the same devices.
    impl.lockFd.reset();
}

const std::filesystem::path& Host::socketPath() const
{
    return impl_->socketPath;
}

// Returns a copy, so the caller can go through the devices without holding the lock.
std::vector<std::shared_ptr<PciDevice>> Host::devices() const
{
    std::shared_lock lock(impl_->deviceMutex);
    return impl_->devices;
}

std::vector<std::shared_ptr<Service>> Host::services() const
{
    std::vector<std::shared_ptr<Service>> result;
    for (const auto& started : impl_->services) {
        result.push_back(started.service);
    }
    return result;
}

// Counts table entries, so connections that were evicted or are still releasing their client are
// included until their thread removes them.
std::size_t Host::connectionCount() const
{
    std::lock_guard lock(impl_->connMutex);
    return impl_->connections.size();
}

// Turns the backend's functions into devices in address order, each with a parent entry standing
// for its slot. That order carries over to the services and so to the records of a match reply.
bool Host::Impl::createDevices(std::string* error)
{
    std::vector<PciFunctionInfo> functions = backend.enumerate();
    std::sort(functions.begin(), functions.end(),
              [](const PciFunctionInfo& a, const PciFunctionInfo& b) { return a.address < b.address; });
    // Sorting put equal addresses side by side, so comparing neighbours finds every duplicate.
    // raise() finds a device by address, so two with the same one could not be told apart. The
    // check runs before a device is added, which leaves the list empty on failure.
    for (std::size_t i = 1; i < functions.size(); ++i) {
        if (functions[i].address == functions[i - 1].address) {
            *error = "the PCI backend lists " + toString(functions[i].address) + " twice";
            return false;
        }
    }
    std::unique_lock lock(deviceMutex);
    for (PciFunctionInfo& info : functions) {
        auto slot = std::make_shared<RegistryEntry>();
        slot->setName("pci-slot");
        std::shared_ptr<PciDevice> device(new PciDevice);
        device->backend_ = &backend;
        device->interrupts_ = std::make_shared<PciDevice::Interrupts>();
        char name[32];
        // Lower-case hex without padding: vendor 0x1234 with device 0x11 becomes "pci1234,11".
        std::snprintf(name, sizeof(name), "pci%x,%x", info.vendorId, info.deviceId);
        device->setName(name);
        device->setParent(slot);
        // A property marked onParent goes to the slot entry, the others to the device itself.
        for (const PciProperty& property : info.properties) {
            (property.onParent ? static_cast<RegistryEntry&>(*slot) : *device).setProperty(property.name,
                                                                                          property.value);
        }
        // Moved last, because the name and the properties above are still read from info.
        device->info_ = std::move(info);
        devices.push_back(std::move(device));
    }
    return true;
}

// Runs the factory, init() and Start() for each device and keeps the services that get through all
// three. A device whose service fails, throws or is not wanted stays in the device list, and the
// others carry on.
void Host::Impl::startServices()
{
    std::vector<std::shared_ptr<PciDevice>> list;
    {
        // Only the copy is made under the lock. Driver code runs without it, so an interrupt can
        // be delivered while a service is still starting.
        std::shared_lock lock(deviceMutex);
        list = devices;
    }
    for (const auto& device : list) {
        const std::string where = toString(device->address());
        try {
            // A null result, or a host without a factory, means that nothing drives this device;
            // that is not logged as an error.
            std::shared_ptr<Service> service = factory ? factory(device) : nullptr;
            if (!service) {
                continue;
            }
            if (!service->init()) {
                log().write(platform::log::Type::Error, "service for " + where + " failed to initialise");
                continue;
            }
            const kern_return_t status = service->Start(device);
            if (status != kIOReturnSuccess) {
                log().write(platform::log::Type::Error,
                            "service for " + where + " failed to start: " + hex(static_cast<std::uint32_t>(status)));
                // Start() had run and failed, so the service is freed here; it never enters the
                // list that stop() works through.
                service->free();
                continue;
            }
            // Only fully started services are listed, so stop() calls Stop() on exactly those.
            services.push_back({std::move(service), device});
        } catch (const std::exception& error) {
            log().write(platform::log::Type::Error, "service for " + where + " threw: " + error.what());
        } catch (...) {
            log().write(platform::log::Type::Error, "service for " + where + " threw");
        }
    }
}

// Puts the listening socket at socketPath. The rename replaces a socket file left by an earlier
// run; the lock taken in start() makes sure that it does not belong to a live host.
bool Host::Impl::listen(std::string* error)
{
    const std::string path = socketPath.string();
    // The process id makes the name this process's own: "/run/a.sock" in process 4321 is first
    // bound as "/run/a.sock.4321.tmp".
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The longer temporary name is the one that is bound, so it is the one measured. The >= leaves
    // room for the terminator: with Linux's 108-byte sun_path, 107 characters fit and 108 are
    // refused.
    if (temporary.size() >= sizeof(address.sun_path)) {
        *error = "socket path too long for a local socket: " + path;
        return false;
    }
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = std::string("cannot create the socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(temporary.c_str());
    // Bound under a temporary name, restricted, then renamed into place: the
    // socket is never reachable with wider permissions than 0660.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(temporary.c_str(), 0660) != 0 || ::listen(fd.get(), 64) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // Stored only when every step worked; on the failure paths the local owner closes the socket.
    listenFd = std::move(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Connections

void Host::Impl::acceptLoop()
{
    while (!stopping) {
        pollfd waitFor[2] = {{listenFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
        // The timeout lets ended threads be joined within about a second even when no new client
        // arrives.
        const int ready = ::poll(waitFor, 2, 1000);
        reapFinished();
        if (ready < 0 && errno != EINTR) {
            log().write(platform::log::Type::Error, std::string("accept loop: poll failed: ") + std::strerror(errno));
            return;
        }
        // A timeout, an interrupted poll and the wake event all go back to the loop condition,
        // which is where stopping is checked.
        if (ready <= 0 || (waitFor[1].revents & POLLIN) != 0) {
            continue;
        }
        UniqueFd accepted(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning on a
                // listener that stays readable.
                log().write(platform::log::Type::Error,
                            std::string("cannot accept a connection: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // Until it enters the table this object is the sole owner of the socket, so each refusal
        // below closes it by leaving the iteration, and the client sees end of file.
        auto connection = std::make_shared<HostConnection>();
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        // The kernel recorded these credentials when the client connected, so they do not rest on
        // anything the client says in a message.
        if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            log().write(platform::log::Type::Error, "refused a connection without peer credentials");
            continue;
        }
        connection->peer = {credentials.pid, credentials.uid, credentials.gid};
        const auto ms = options.sendTimeout.count();
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The
        // limit keeps a client that does not read its replies from blocking its thread in a send
        // forever.
        timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        connection->fd = std::move(accepted);
        connection->accepted = std::chrono::steady_clock::now();
        // Held to the end of the iteration. The new thread needs this mutex to remove itself, so
        // even a connection that ends at once cannot move its thread handle away before it has
        // been assigned below.
        std::lock_guard lock(connMutex);
        evictUnopened();
        // Connections already told to go are on their way out: they hold no
        // slot any more.
        const auto leaving = static_cast<std::size_t>(std::count_if(
            connections.begin(), connections.end(), [](const auto& entry) { return entry.second->evicted; }));
        // With a limit of 8, a table of 8 entries of which one is evicted counts as 7, so the
        // newcomer is taken. The table itself can therefore briefly hold more than maxConnections.
        if (connections.size() - leaving >= options.maxConnections) {
            log().write(platform::log::Type::Error, "refused a connection of process " +
                                                         std::to_string(connection->peer.pid) +
                                                         ": too many connections");
            continue;
        }
        connection->id = nextConnection++;
        // Entered before its thread starts, so that the thread finds its own entry to erase when
        // it ends.
        connections[connection->id] = connection;
        try {
            // The thread holds its own reference, so the connection outlives its removal from the
            // table until serve() returns.
            connection->thread = std::thread([this, connection] { serve(connection); });
        } catch (const std::system_error& error) {
            // Out of threads or of the mappings their stacks take: this
            // newcomer is refused, the host and its clients go on.
            connections.erase(connection->id);
            log().write(platform::log::Type::Error, "refused a connection of process " +
                                                         std::to_string(connection->peer.pid) +
                                                         ": no thread to serve it: " + error.what());
        }
    }
}

// Closes the oldest connection that has no user client once maxUnopenedConnections of them exist.
// With a limit of 4 and 4 waiting, one is told to go and the newcomer becomes the fourth.
// Connections with a client are never chosen, and one already evicted is neither counted nor
// chosen again.
void Host::Impl::evictUnopened()
{
    std::size_t unopened = 0;
    HostConnection* oldest = nullptr;
    for (const auto& [id, connection] : connections) {
        if (connection->client || connection->evicted) {
            continue;
        }
        ++unopened;
        if (oldest == nullptr) {
            oldest = connection.get();  // the map is ordered by id, that is by age
        }
    }
    if (oldest == nullptr || unopened < options.maxUnopenedConnections) {
        return;
    }
    oldest->evicted = true;
    log().write(platform::log::Type::Error, "closing the connection of process " + std::to_string(oldest->peer.pid) +
                                                ": too many connections without a user client");
    // Its own thread sees end of file and releases the slot.
    ::shutdown(oldest->fd.get(), SHUT_RDWR);
}

// Joins the threads of ended connections. The accept loop calls it on each round, and stop() once
// more for those that ended after the loop did.
void Host::Impl::reapFinished()
{
    std::vector<std::thread> done;
    {
        std::lock_guard lock(connMutex);
        // Swapped out so that the joins happen without connMutex; a thread still on its way out
        // then holds up nobody who needs the table.
        done.swap(finished);
    }
    for (std::thread& thread : done) {
        thread.join();
    }
}

// The life of one connection on its own thread: receive, handle, reply, until the client hangs up,
// misbehaves, runs out of time to open a user client, or the host stops. Each of these leaves
// through the same release code after the loop.
void Host::Impl::serve(const std::shared_ptr<HostConnection>& connection)
{
    const auto openDeadline = connection->accepted + options.unopenedTimeout;
    for (;;) {
        // Only this thread sets the client, so it is read here unlocked.
        int timeoutMs = -1;
        if (!connection->client) {
            // Rounded up, so that a remaining fraction of a millisecond still waits 1 ms instead
            // of counting as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(openDeadline -
                                                                           std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (!stopping) {
                    log().write(platform::log::Type::Error,
                                "closing the connection of process " + std::to_string(connection->peer.pid) +
                                    ": no user client opened within " +
                                    std::to_string(options.unopenedTimeout.count()) + " ms");
                }
                break;
            }
            // Capped so that the value fits an int whatever the option says. With 150000 ms
            // allowed, a silent client is waited for in turns of 60000, 60000 and about 30000 ms,
            // and then the check above closes it.
            timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
        }
        // A descriptor handed over while one is still being closed would be
        // more than the connection's share: the next message waits.
        awaitClose(*connection, true);
        wire::Packet packet;
        std::string detail;
        const wire::RecvStatus status = wire::receive(connection->fd.get(), &packet, timeoutMs, &detail);
        if (status == wire::RecvStatus::Eof) {
            break;
        }
        // Not an error: the next round works out the remaining time afresh. Once a client is open
        // there is no deadline and the wait is unlimited.
        if (status == wire::RecvStatus::Timeout && timeoutMs >= 0) {
            continue;
        }
        if (status != wire::RecvStatus::Ok) {
            if (!stopping) {
                log().write(platform::log::Type::Error, "closing the connection of process " +
                                                             std::to_string(connection->peer.pid) +
                                                             ": malformed message (" + detail + ")");
            }
            break;
        }
        std::string reason;
        // Stays false when the driver throws, so an exception costs this client its connection and
        // leaves the host running.
        bool keep = false;
        try {
            keep = handle(*connection, packet, &reason);
        } catch (const std::exception& error) {
            reason = std::string("driver threw: ") + error.what();
        } catch (...) {
            reason = "driver threw";
        }
        // handleCall() moves the descriptor out of the packet when it accepts it as a wake port.
        // What is still here came with a refused or malformed message.
        if (packet.fd.valid()) {
            // Not taken by the call: after its reply, never on this thread.
            closeHanded(*connection, std::move(packet.fd));
        }
        if (!keep) {
            if (!stopping) {
                log().write(platform::log::Type::Error, "closing the connection of process " +
                                                             std::to_string(connection->peer.pid) + ": " + reason);
            }
            break;
        }
    }
    // The client learns of the release from end of file, so close our end
    // only once the user client is gone.
    release(*connection);
    ::shutdown(connection->fd.get(), SHUT_RDWR);
    // The slot stays taken while a close the client caused lasts, so what
    // it costs stays within the connections' share.
    awaitClose(*connection, false);
    // From here to the end is one step for other threads: those that find the connection in the
    // table also find a valid socket, and those that find the table empty also find the thread
    // handle in finished.
    std::lock_guard lock(connMutex);
    connection->fd.reset();
    finished.push_back(std::move(connection->thread));
    connections.erase(connection->id);
    connGone.notify_all();
}

// Gives back what the client held. The mapped memory goes first, while the user client that
// supplied it still exists. A connection that never opened a client is done after that.
void Host::Impl::release(HostConnection& connection)
{
    connection.maps.clear();
    std::shared_ptr<UserClient> client;
    std::shared_ptr<Service> service;
    {
        // Taken out under the lock because eviction and stop() look at the client from other
        // threads. The driver's Stop() then runs without the lock, so a slow one does not block
        // the connection table.
        std::lock_guard lock(connMutex);
        client = std::move(connection.client);
        service = std::move(connection.service);
        connection.client.reset();
        connection.service.reset();
    }
    if (!client) {
        return;
    }
    if (stopping) {
        client->terminating_ = true;
    }
    // End of file is the release of the user client.
    try {
        // The driver's own teardown comes first; free() follows even when Stop() reports a
        // failure.
        const kern_return_t status = client->Stop(service);
        if (status != kIOReturnSuccess) {
            log().write(platform::log::Type::Error, "user client failed to stop: " + hex(status));
        }
        client->free();
    } catch (const std::exception& error) {
        log().write(platform::log::Type::Error, std::string("user client release threw: ") + error.what());
    } catch (...) {
        log().write(platform::log::Type::Error, "user client release threw");
    }
}

void Host::Impl::closeHanded(HostConnection& connection, UniqueFd fd)
{
    // Shared with the thread, because at a stop the connection may be gone before the close has
    // ended.
    auto pending = std::make_shared<PendingClose>();
    try {
        // Detached, since nobody could join it without waiting for the close itself. It touches
        // nothing but the descriptor and the shared record, so it does not depend on the host
        // still existing.
        std::thread([pending, fd = std::move(fd)]() mutable {
            fd.reset();
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the descriptor went with the unstarted
        // thread's function, closed on this connection's own thread.
        return;
    }
    // Cannot replace a close still in progress: serve() waits for the earlier one before it
    // receives a message that could bring another descriptor.
    connection.closing = std::move(pending);
}

// Looks at three conditions in turn, at most about 100 ms apart: the close has ended, the host is
// stopping, the client has hung up. The record is dropped only when the close has ended; the early
// returns leave it, so the second call at the end of serve() can wait for it again.
void Host::Impl::awaitClose(HostConnection& connection, bool untilHangUp)
{
    if (!connection.closing) {
        return;
    }
    PendingClose& pending = *connection.closing;
    for (;;) {
        {
            std::unique_lock lock(pending.mutex);
            if (pending.done) {
                break;
            }
            // Without a hang-up to watch for, the condition variable provides the pause. With one,
            // the poll below does, after the mutex has been let go.
            if (!untilHangUp) {
                pending.finished.wait_for(lock, std::chrono::milliseconds(100));
                if (pending.done) {
                    break;
                }
            }
        }
        // At a stop the close is left to its thread.
        if (stopping) {
            return;
        }
        if (untilHangUp) {
            // POLLIN is left out on purpose: waiting messages would make the poll return at once
            // on each round, although they must not be read yet.
            pollfd watch{connection.fd.get(), POLLRDHUP, 0};
            if (::poll(&watch, 1, 100) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                char byte = 0;
                // Peeking leaves a waiting message in the queue for the later receive. Zero or an
                // error means that nothing is left to read.
                if (::recv(connection.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                    return; // hung up with nothing left: end of file comes next
                }
                // Hung up with messages left: they wait for the close.
                std::unique_lock lock(pending.mutex);
                // The hang-up stays reported, so the poll no longer pauses; this wait keeps the
                // loop from spinning.
                pending.finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending.done; });
            }
        }
    }
    connection.closing.reset();
}

// Returns false with a reason when the send fails, which the handlers pass straight on so that
// serve() closes the connection. A status reporting a driver error is an ordinary reply and
// returns true.
bool Host::Impl::reply(HostConnection& connection, wire::Kind kind, std::uint32_t seq, const std::vector<wire::Part>& parts,
                       int attachFd, std::string* reason)
{
    const int error = wire::send(connection.fd.get(), kind, seq, parts, attachFd);
    if (error != 0) {
        *reason = std::string("cannot send a reply: ") + std::strerror(error);
        return false;
    }
    return true;
}

// Enforces the order of the protocol: matching and opening before a user client exists, calls,
// maps, unmaps and accesses after. A kind in the wrong phase leaves the switch by its break and
// ends the connection, as an unknown one does; a second open is therefore refused too.
bool Host::Impl::handle(HostConnection& connection, wire::Packet& packet, std::string* reason)
{
    const bool open = static_cast<bool>(connection.client);
    switch (packet.kind()) {
    case wire::Kind::MatchRequest:
        if (!open) {
            return handleMatch(connection, packet, reason);
        }
        break;
    case wire::Kind::OpenRequest:
        if (!open) {
            return handleOpen(connection, packet, reason);
        }
        break;
    case wire::Kind::CallRequest:
        if (open) {
            return handleCall(connection, packet, reason);
        }
        break;
    case wire::Kind::MapRequest:
        if (open) {
            return handleMap(connection, packet, reason);
        }
        break;
    case wire::Kind::UnmapRequest:
        if (open) {
            return handleUnmap(connection, packet, reason);
        }
        break;
    case wire::Kind::AccessRequest:
        if (open) {
            return handleAccess(connection, packet, reason);
        }
        break;
    default:
        break;
    }
    *reason = "unexpected message kind " + std::to_string(packet.header.kind) +
              (open ? " on an open connection" : " before open");
    return false;
}

// Answers with a record for each registered, non-terminating service of the asked name. No match
// is still a success, with a count of zero. The connection stays unopened, so a client can match
// several times before its deadline.
bool Host::Impl::handleMatch(HostConnection& connection, const wire::Packet& packet, std::string* reason)
{
    wire::MatchRequest request{};
    if (packet.fd.valid() || packet.body.size() != sizeof(request) || !wire::read(packet.body, 0, &request)) {
        *reason = "malformed match request";
        return false;
    }
    const std::string name = wire::fieldText(request.name, sizeof(request.name));
    std::vector<wire::ServiceRecord> records;
    for (const auto& started : services) {
        const Service& service = *started.service;
        if (!service.isRegistered() || service.isTerminating() || service.getName() != name) {
            continue;
        }
        const PciFunctionInfo& info = started.device->info();
        wire::ServiceRecord record{};
        record.registryId = service.registryId();
        record.vendorId = info.vendorId;
        record.deviceId = info.deviceId;
        record.subsystemVendorId = info.subsystemVendorId;
        record.subsystemId = info.subsystemId;
        record.classCode = info.classCode;
        record.bus = info.address.bus;
        record.device = info.address.device;
        record.function = info.address.function;
        record.revision = info.revision;
        wire::copyName(record.name, sizeof(record.name), name);
        wire::copyName(record.slotName, sizeof(record.slotName), slotNameOf(*started.device));
        records.push_back(record);
        // The reply is cut off at this many records; services further down the list are left out.
        if (records.size() == wire::kMaxServices) {
            break;
        }
    }
    // The header's count tells the client how many records follow it: two matches give the header
    // and then two records back to back.
    wire::MatchReply header{kIOReturnSuccess, static_cast<std::uint32_t>(records.size())};
    return reply(connection, wire::Kind::MatchReply, packet.header.seq,
                 {{&header, sizeof(header)}, {records.data(), records.size() * sizeof(wire::ServiceRecord)}}, -1,
                 reason);
}

// Asks the service with the given registry id for a user client and ties it to the connection.
// When no such service is available, or it declines, the status says so and the connection stays
// open and without a client, so the client may try again until its deadline.
bool Host::Impl::handleOpen(HostConnection& connection, const wire::Packet& packet, std::string* reason)
{
    wire::OpenRequest request{};
    if (packet.fd.valid() || packet.body.size() != sizeof(request) || !wire::read(packet.body, 0, &request)) {
        *reason = "malformed open request";
        return false;
    }
    std::shared_ptr<Service> service;
    for (const auto& started : services) {
        if (started.service->registryId() == request.registryId && started.service->isRegistered() &&
            !started.service->isTerminating()) {
            service = started.service;
        }
    }
    kern_return_t status = kIOReturnNoDevice;
    std::shared_ptr<UserClient> client;
    if (service) {
        status = service->NewUserClient(request.type, &client);
        // Success without a client would leave the connection unopened while telling its owner
        // otherwise, so it is turned into an error.
        if (status == kIOReturnSuccess && !client) {
            status = kIOReturnError;
        }
    }
    if (status == kIOReturnSuccess) {
        // Set before the client is attached to the connection, hence before a method call can
        // reach it.
        client->peer_ = connection.peer;
        // stop() looks at the client from another thread.
        std::lock_guard lock(connMutex);
        connection.client = client;
        connection.service = service;
    }
    wire::StatusReply answer{status, 0};
    return reply(connection, wire::Kind::OpenReply, packet.header.seq, {{&answer, sizeof(answer)}}, -1, reason);
}

bool decodeCall(const wire::Packet& packet, DecodedCall* call)
{
    wire::CallRequest& request = call->request;
    // The order matters: the counts are bounded before they enter the size calculation, and the
    // sum is made in 64 bits, so it cannot wrap. Two scalars and a 10-byte structure need exactly
    // the request plus 16 plus 10 bytes; one byte more or less is refused. The last test demands a
    // descriptor with the asynchronous flag and none without it.
    if (!wire::read(packet.body, 0, &request) || (request.flags & ~wire::kCallAsync) != 0 ||
        request.scalarInputCount > wire::kMaxArgs || request.scalarOutputCapacity > wire::kMaxArgs ||
        request.structureOutputCapacity > wire::kMaxMessage ||
        packet.body.size() != sizeof(request) + request.scalarInputCount * sizeof(std::uint64_t) +
                                  std::uint64_t{request.structureInputSize} ||
        ((request.flags & wire::kCallAsync) != 0) != packet.fd.valid()) {
        return false;
    }
    // Copied into an aligned array, as the body is plain bytes. The count was checked against
    // kMaxArgs above, which is the size of the array.
    std::memcpy(call->scalarInput, packet.body.data() + sizeof(request),
                request.scalarInputCount * sizeof(std::uint64_t));
    // Points into the packet, not to a copy, so the packet has to outlive the decoded call.
    call->structureInput = request.structureInputSize > 0
                               ? packet.body.data() + sizeof(request) + request.scalarInputCount * sizeof(std::uint64_t)
                               : nullptr;
    return true;
}

// Describes the call in the form the driver expects. Empty inputs become null pointers, and the
// output sizes are the client's capacities, which the driver may lower to what it really produced.
MethodArguments methodArguments(const DecodedCall& call, std::uint64_t* scalarOutput)
{
    MethodArguments arguments;
    arguments.selector = call.request.selector;
    arguments.scalarInput = call.request.scalarInputCount > 0 ? call.scalarInput : nullptr;
    arguments.scalarInputCount = call.request.scalarInputCount;
    if (call.structureInput != nullptr) {
        arguments.structureInput = call.structureInput;
        arguments.structureInputSize = call.request.structureInputSize;
    }
    arguments.scalarOutput = scalarOutput;
    arguments.scalarOutputCount = call.request.scalarOutputCapacity;
    arguments.structureOutputMaximumSize = call.request.structureOutputCapacity;
    return arguments;
}

// Runs one method call: decode, check the wake port, call the driver, fit its results to what the
// client has room for, reply. Malformed input ends the connection, while a failing method is
// reported in the reply's status.
bool Host::Impl::handleCall(HostConnection& connection, wire::Packet& packet, std::string* reason)
{
    DecodedCall call;
    if (!decodeCall(packet, &call)) {
        *reason = "malformed method call";
        return false;
    }
    const wire::CallRequest& request = call.request;
    // Zeroed so that a method which claims more values than it wrote sends zeros and not leftovers
    // of the stack.
    std::uint64_t scalarOutput[wire::kMaxArgs] = {};
    MethodArguments arguments = methodArguments(call, scalarOutput);
    if (packet.fd.valid() && !isWakePort(packet.fd.get())) {
        // Refused before the driver sees it; serve() closes it aside.
        log().write(platform::log::Type::Error, "refused the wake port of process " +
                                                    std::to_string(connection.peer.pid) +
                                                    ": not a connected local packet socket");
        wire::CallReply answer{};
        answer.status = kIOReturnBadArgument;
        return reply(connection, wire::Kind::CallReply, packet.header.seq, {{&answer, sizeof(answer)}}, -1,
                     reason);
    }
    if (packet.fd.valid()) {
        std::shared_ptr<CompletionAction> completion(new CompletionAction);
        // The completion takes over the descriptor, which leaves the packet's one invalid; serve()
        // then has nothing to close for this call.
        completion->fd_ = std::move(packet.fd);
        completion->token_ = request.asyncToken;
        completion->peer_ = connection.peer;
        arguments.completion = std::move(completion);
    }

    kern_return_t status =
        connection.client->ExternalMethod(request.selector, &arguments, nullptr, nullptr, nullptr);
    std::uint32_t scalarCount = 0;
    const std::vector<std::uint8_t>* output = nullptr;
    if (status == kIOReturnSuccess) {
        // The driver's count is not taken beyond the client's capacity: with room for 4, a method
        // that reports 2 sends 2 and one that reports 9 sends 4.
        scalarCount = std::min(arguments.scalarOutputCount, request.scalarOutputCapacity);
        if (arguments.structureOutput) {
            // A structure is not cut short: one larger than the client's room turns the whole call
            // into an overrun, without scalars either.
            if (arguments.structureOutput->size() > request.structureOutputCapacity) {
                status = kIOReturnOverrun;
                scalarCount = 0;
            } else {
                // Borrowed from arguments, which lives until the reply has been sent.
                output = &*arguments.structureOutput;
            }
        }
    }
    wire::CallReply answer{};
    answer.status = status;
    answer.scalarOutputCount = scalarCount;
    answer.structureOutputSize = output != nullptr ? static_cast<std::uint32_t>(output->size()) : 0;
    return reply(connection, wire::Kind::CallReply, packet.header.seq,
                 {{&answer, sizeof(answer)},
                  {scalarOutput, scalarCount * sizeof(std::uint64_t)},
                  {output != nullptr ? output->data() : nullptr, answer.structureOutputSize}},
                 -1, reason);
}

// Gets the client's memory of the asked type and describes it as ranges plus a descriptor to map
// them from. Each success is recorded in the connection's maps, which keeps the memory alive and
// lets later register accesses and unmaps name it by id.
bool Host::Impl::handleMap(HostConnection& connection, const wire::Packet& packet, std::string* reason)
{
    wire::MapRequest request{};
    if (packet.fd.valid() || packet.body.size() != sizeof(request) || !wire::read(packet.body, 0, &request)) {
        *reason = "malformed map request";
        return false;
    }
    std::uint64_t options = request.options;
    std::shared_ptr<MemoryDescriptor> memory;
    kern_return_t status = connection.client->CopyClientMemoryForType(request.type, &options, &memory);
    if (status == kIOReturnSuccess && !memory) {
        status = kIOReturnError;
    }
    if (status == kIOReturnSuccess) {
        // Given the address of the pointer, so it may put another object in its place; hence the
        // second null check, and everything below is read from the result.
        status = connection.client->HoldClientMemoryForMapping(&memory);
        if (status == kIOReturnSuccess && !memory) {
            status = kIOReturnError;
        }
    }
    std::vector<wire::RangeRecord> ranges;
    int fd = -1;
    if (status == kIOReturnSuccess) {
        for (const PlainRange& range : memory->plainRanges()) {
            ranges.push_back({range.barOffset, range.length, range.fdOffset});
        }
        // Too many ranges for one reply, or memory of no length, cannot be expressed to the
        // client. The ranges are cleared so that the reply's count agrees with its failure status.
        if (ranges.size() > wire::kMaxRanges || memory->getLength() == 0) {
            log().write(platform::log::Type::Error, "client memory cannot be described for mapping");
            status = kIOReturnNoResources;
            ranges.clear();
        } else if (!ranges.empty()) {
            fd = memory->memoryFd();
            // Memory without a descriptor cannot be mapped directly. The reply is still a success
            // but carries no ranges, and the id remains usable for register accesses.
            if (fd < 0) {
                ranges.clear();
            }
        }
    }
    wire::MapReply answer{};
    answer.status = status;
    answer.rangeCount = static_cast<std::uint32_t>(ranges.size());
    if (status == kIOReturnSuccess) {
        answer.memoryId = memory->id();
        answer.length = memory->getLength();
        // Mapping the same memory again finds the existing entry and raises its count, so three
        // maps take three unmaps before the record goes.
        auto& entry = connection.maps[memory->id()];
        entry.first = memory;
        ++entry.second;
    }
    return reply(connection, wire::Kind::MapReply, packet.header.seq,
                 {{&answer, sizeof(answer)}, {ranges.data(), ranges.size() * sizeof(wire::RangeRecord)}}, fd,
                 reason);
}

// Takes back one mapping. The client names both a type and a memory id, and the two must agree
// unless the memory has been freed since.
bool Host::Impl::handleUnmap(HostConnection& connection, const wire::Packet& packet, std::string* reason)
{
    wire::UnmapRequest request{};
    if (packet.fd.valid() || packet.body.size() != sizeof(request) || !wire::read(packet.body, 0, &request)) {
        *reason = "malformed unmap request";
        return false;
    }
    std::uint64_t options = 0;
    std::shared_ptr<MemoryDescriptor> memory;
    kern_return_t status = connection.client->CopyClientMemoryForType(request.type, &options, &memory);
    // The mapping is found by its own record: memory freed since it was
    // mapped is no longer the driver's to name, and the record is all that
    // still holds it.
    const auto found = connection.maps.find(request.memoryId);
    const bool named = status == kIOReturnSuccess && memory && memory->id() == request.memoryId;
    if (found != connection.maps.end() && (named || found->second.first->freed())) {
        status = kIOReturnSuccess;
        // An entry exists only with a count of at least one, so this cannot wrap. Erasing it at
        // zero drops the connection's hold on the memory.
        if (--found->second.second == 0) {
            connection.maps.erase(found);
        }
    } else if (status == kIOReturnSuccess) {
        // Not the memory mapped at that address: nothing is removed.
        status = kIOReturnBadArgument;
    }
    wire::StatusReply answer{status, 0};
    return reply(connection, wire::Kind::UnmapReply, packet.header.seq, {{&answer, sizeof(answer)}}, -1, reason);
}

// Reads or writes one register of memory this connection has mapped. An id not in its own table
// gets kIOReturnNotOpen, so a client cannot reach memory that was mapped only by another. Offset
// and width go on to the memory object, whose status is the answer.
bool Host::Impl::handleAccess(HostConnection& connection, const wire::Packet& packet, std::string* reason)
{
    wire::AccessRequest request{};
    if (packet.fd.valid() || packet.body.size() != sizeof(request) || !wire::read(packet.body, 0, &request) ||
        request.write > 1) {
        *reason = "malformed register access";
        return false;
    }
    wire::AccessReply answer{};
    const auto found = connection.maps.find(request.memoryId);
    if (found == connection.maps.end()) {
        answer.status = kIOReturnNotOpen;
    } else if (request.write != 0) {
        answer.status = found->second.first->registerWrite(request.offset, request.width, request.value);
    } else {
        std::uint64_t value = 0;
        answer.status = found->second.first->registerRead(request.offset, request.width, &value);
        // A failed read answers with all bits set and never with whatever the call left in value.
        answer.value = answer.status == kIOReturnSuccess ? value : ~0ull;
    }
    return reply(connection, wire::Kind::AccessReply, packet.header.seq, {{&answer, sizeof(answer)}}, -1, reason);
}

}  // namespace platform::driverkit
