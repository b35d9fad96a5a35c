#include "sim/card/media_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace sim {

std::string ipText(std::uint32_t ip)
{
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

bool parseIp(const std::string& text, std::uint32_t& ip)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    ip = ntohl(a.s_addr);
    return true;
}

// ---------------------------------------------------------------- switch

class MediaSwitch::Port : public MediaPort {
public:
    Port(MediaSwitch& sw, int id) : switch_(sw), id_(id) {}
    ~Port() override { switch_.detach(id_); }
    void send(const Datagram& datagram) override { switch_.send(id_, datagram); }
    void setAddress(std::uint32_t ip) override
    {
        switch_.update(id_, [ip](Entry& e) { e.address = ip; });
    }
    void setGroups(std::set<std::uint32_t> groups) override
    {
        switch_.update(id_, [&groups](Entry& e) { e.groups = std::move(groups); });
    }

private:
    MediaSwitch& switch_;
    const int id_;
};

MediaSwitch::MediaSwitch() = default;
MediaSwitch::~MediaSwitch() = default;

MediaSwitch& MediaSwitch::shared()
{
    static MediaSwitch instance;
    return instance;
}

std::unique_ptr<MediaPort> MediaSwitch::attach(DatagramHandler handler)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    ports_[id].handler = std::make_shared<DatagramHandler>(std::move(handler));
    return std::make_unique<Port>(*this, id);
}

int MediaSwitch::addTap(DatagramHandler tap)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    taps_[id] = std::make_shared<DatagramHandler>(std::move(tap));
    return id;
}

void MediaSwitch::removeTap(int id)
{
    {
        std::lock_guard lock(mutex_);
        taps_.erase(id);
    }
    std::unique_lock wait(deliveryMutex_);
}

void MediaSwitch::update(int id, const std::function<void(Entry&)>& f)
{
    std::lock_guard lock(mutex_);
    const auto it = ports_.find(id);
    if (it != ports_.end()) {
        f(it->second);
    }
}

void MediaSwitch::detach(int id)
{
    {
        std::lock_guard lock(mutex_);
        ports_.erase(id);
    }
    // Deliveries already under way end before the port's owner goes.
    std::unique_lock wait(deliveryMutex_);
}

void MediaSwitch::send(int from, const Datagram& datagram)
{
    // Handlers are collected under the lock and called without it, so that a
    // receiver may send in turn.
    std::vector<std::shared_ptr<DatagramHandler>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, tap] : taps_) {
            targets.push_back(tap);
        }
        const bool multicast = isMulticast(datagram.dstIp);
        for (const auto& [id, entry] : ports_) {
            if (id == from) {
                continue;
            }
            if (multicast ? entry.groups.count(datagram.dstIp) != 0
                          : (entry.address != 0 && entry.address == datagram.dstIp)) {
                targets.push_back(entry.handler);
            }
        }
    }
    std::shared_lock delivering(deliveryMutex_);
    for (const auto& target : targets) {
        (*target)(datagram);
    }
    delivered_ += targets.size();
}

// ------------------------------------------------------ namespace sockets

namespace {

// Runs `f` (which makes a socket) on a short-lived thread that entered the
// namespace, so that the driver host's own threads never change namespace.
// -1 with `error` set when the namespace cannot be entered.
int inNamespace(const std::string& netns, const std::function<int()>& f, std::string* error)
{
    if (netns.empty() || netns.find('/') != std::string::npos || netns == "." || netns == "..") {
        if (error) {
            *error = "bad network namespace name";
        }
        return -1;
    }
    std::string why;
    int fd = -1;
    std::thread t([&] {
        const std::string path = "/run/netns/" + netns;
        platform::base::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.valid()) {
            why = fmt::format("cannot open {}: {}", path, std::strerror(errno));
            return;
        }
        if (::unshare(CLONE_FS) != 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            why = fmt::format("cannot enter network namespace {}: {}", netns, std::strerror(errno));
            return;
        }
        fd = f();
        if (fd < 0) {
            why = fmt::format("cannot create a socket in {}: {}", netns, std::strerror(errno));
        }
    });
    t.join();
    if (error && !why.empty()) {
        *error = why;
    }
    return fd;
}

}  // namespace

// A socket a receiving thread reads: bound to UDP port `port`, its
// datagrams for `handler` and one of the card's streams.
struct ReceiveSource {
    int fd = -1;
    std::uint16_t port = 0;
    const DatagramBatchHandler* handler = nullptr;
    unsigned stream = 0;
};

namespace detail {
namespace {
std::atomic<int> gReceiveLoadForTest{0};  // 0: as measured, 1: overloaded, 2: calm
}  // namespace

void setReceiveLoadForTest(std::optional<bool> overloaded)
{
    gReceiveLoadForTest = !overloaded ? 0 : *overloaded ? 1 : 2;
}

}  // namespace detail

// One receiving thread: the sockets given it, read pass by pass. From
// inside its own pass it tells its owner when it stays behind what reaches
// its sockets (`overloaded`) and when it has been calm a while (`calm`);
// the owner may then take sockets from it or give it some.
class ReceiveThread {
public:
    ReceiveThread(std::function<void(ReceiveThread&)> overloaded, std::function<void(ReceiveThread&)> calm)
        : overloaded_(std::move(overloaded)), calm_(std::move(calm))
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_.reset(pipeFds[0]);
            wakeWrite_.reset(pipeFds[1]);
        }
    }
    ~ReceiveThread() { stop(); }

    // Returns once the thread ended; it calls its owner no more.
    void stop()
    {
        stopping_ = true;
        wake();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ReceiveThread(const ReceiveThread&) = delete;
    ReceiveThread& operator=(const ReceiveThread&) = delete;

    // Reads `sources` from the next pass on.
    void add(std::span<const ReceiveSource> sources)
    {
        {
            std::lock_guard lock(mutex_);
            sources_.insert(sources_.end(), sources.begin(), sources.end());
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { loop(); });
            }
        }
        wake();
    }

    // Takes away the sockets for which `which` holds. A pass under way may
    // still read them: see waitForPass.
    std::vector<ReceiveSource> take(const std::function<bool(const ReceiveSource&)>& which)
    {
        std::lock_guard lock(mutex_);
        std::vector<ReceiveSource> taken;
        std::erase_if(sources_, [&](const ReceiveSource& s) {
            if (!which(s)) {
                return false;
            }
            taken.push_back(s);
            return true;
        });
        return taken;
    }

    // Returns once the pass under way (if any) ended. Not from this
    // thread's handlers.
    void waitForPass()
    {
        ++passWaiters_;
        wake();
        std::lock_guard waitForPass(passMutex_);
        --passWaiters_;
    }

    // The streams whose sockets this thread reads.
    std::set<unsigned> streams() const
    {
        std::lock_guard lock(mutex_);
        std::set<unsigned> out;
        for (const ReceiveSource& s : sources_) {
            out.insert(s.stream);
        }
        return out;
    }

    // The share of the last measured second this thread spent reading and
    // handing over datagrams.
    double busy() const { return busy_.load(std::memory_order_relaxed); }
    // Whether that second ended with the thread keeping up.
    bool keepingUp() const { return keepingUp_.load(std::memory_order_relaxed); }

private:
    // The media side's clock (std::chrono::steady_clock), and the kernel's
    // receive-time clock.
    static std::uint64_t steadyNowNs()
    {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    static std::int64_t realNowNs()
    {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // Receive moderation, as a network card coalesces its interrupts:
    // while datagrams keep coming, the thread reads its sockets every
    // interval (kReceiveDrainInterval) rather than waiting on them. A thread
    // waiting on a socket is woken for every datagram that reaches it, and
    // the sender pays for the wake-up inside its own send (on loopback and
    // veth the receiving side's delivery runs on the sending thread): at a
    // real stream's rate that cost the sending card a third of its time and
    // this thread three quarters of its own. The socket's queue holds what
    // arrives in the interval, with the kernel's arrival time on each
    // datagram, so the merge still sees when each came. (Reading every
    // 1 ms instead measured no more streams a core than every 250 us.)
    // Passes without a datagram before the thread waits on its sockets
    // again: an idle port costs nothing.
    static constexpr unsigned kIdlePasses = 20;
    // A pass is behind when it leaves datagrams in a socket or the last it
    // read had waited longer than this; passes behind for kOverloadedNs
    // mean the thread does not keep up (a sender's whole frame at once
    // stays well under both).
    static constexpr std::uint64_t kBehindNs = 10'000'000;
    static constexpr std::uint64_t kOverloadedNs = 200'000'000;
    // Busy time is measured a second at a time; a thread that kept up for
    // this many seconds in a row is calm.
    static constexpr std::uint64_t kWindowNs = 1'000'000'000;
    static constexpr unsigned kCalmWindows = 1;

    void loop()
    {
        // Datagrams come in batches (recvmmsg) with the kernel's arrival
        // time. Each pass reads every socket until it is empty (or a
        // bounded number of batches went by), so both legs' queues stay
        // short; for each socket it emptied, the port says it delivered
        // everything that reached that socket before the pass began, which
        // lets the merge run its skew window on arrival times rather than
        // on when a queue happened to be read.
        ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("sim-port-rx"), 0UL, 0UL, 0UL);
        // Messages a read takes: a 1080p leg brings about sixteen
        // segmentation groups a drain interval, so sixteen filled the batch
        // and took a second read, mostly empty, of every socket in every
        // pass; 64 take a pass's worth in one (the receiving thread makes
        // half the system calls), and are still in the cache when their
        // payloads are copied on.
        constexpr unsigned kBatch = 64;
        // A slot holds what the kernel coalesced (UDP_GRO): up to 64 KB of
        // datagrams of one flow and one size, cut apart here.
        constexpr std::size_t kSlot = 65536;
        // Reads of each socket a pass makes at most: some 16 ms of a 1080p
        // leg, so that a thread that fell behind still says, pass by pass,
        // how far each socket was read.
        constexpr int kRoundsPerPass = 16;
        std::vector<std::uint8_t> buffers(kBatch * kSlot);
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iovs{};
        std::array<sockaddr_in, kBatch> from{};
        struct alignas(cmsghdr) Control {
            char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int)) + 64];
        };
        std::vector<Control> controls(kBatch);
        DatagramView d;
        // Datagrams go to the handler a batch at a time, which takes the
        // card's receive lock once for all of them: threads that take
        // turns on it (a card's streams spread over several) hand it over
        // less often, while a batch holds nobody up for long (some 10 us).
        // They point into `buffers`, which the next recvmmsg fills again:
        // every batch is handed over first.
        constexpr std::size_t kDeliverBatch = 128;
        std::vector<DatagramView> batch(kDeliverBatch);
        std::size_t filled = 0;
        const DatagramBatchHandler* to = nullptr;  // the handler of the socket being read
        const auto handOver = [&] {
            if (filled > 0) {
                (*to)(std::span<const DatagramView>(batch.data(), filled));
                filled = 0;
            }
        };
        std::vector<pollfd> fds;
        std::vector<ReceiveSource> sources;
        std::vector<bool> open;  // per socket: not yet emptied in this pass
        // Per socket: when the last datagram read in this pass reached it.
        std::vector<std::uint64_t> lastRead;
        std::uint64_t behindSince = 0;  // since when every pass ended behind
        std::uint64_t lagThen = 0;      // the lag at behindSince
        // The second being measured: its start, the time spent in passes,
        // whether a pass fell behind; and seconds in a row kept up.
        std::uint64_t windowStart = 0;
        std::uint64_t busyNs = 0;
        bool wasBehind = false;
        unsigned calmWindows = 0;
        std::vector<DatagramView> marks;
        unsigned idlePasses = kIdlePasses;
        const auto snapshot = [&] {
            fds.clear();
            sources.clear();
            std::lock_guard lock(mutex_);
            fds.push_back({wakeRead_.get(), POLLIN, 0});
            sources.push_back({});
            for (const ReceiveSource& source : sources_) {
                fds.push_back({source.fd, POLLIN, 0});
                sources.push_back(source);
            }
        };
        bool leftSome = false;  // the last pass left datagrams in a socket
        while (!stopping_) {
            if (leftSome && passWaiters_ == 0) {
                // Behind: what waits is read at once. (A thread waiting
                // for the pass to end gets its turn in a pause.)
            } else if (idlePasses < kIdlePasses) {
                // Datagrams are coming: the sockets are read again after
                // the interval, and nothing waits on them meanwhile. Only
                // the wake pipe (a stop, a new socket) cuts the pause short.
                const pollfd wakeOnly{wakeRead_.get(), POLLIN, 0};
                fds.assign(1, wakeOnly);
                const timespec pause{0, kReceiveDrainInterval.count()};
                ::ppoll(fds.data(), 1, &pause, nullptr);
            } else {
                // A short timeout: a port with nothing coming still says
                // so. (A socket closed meanwhile only ends the wait early.)
                // A thread with no sockets waits for some.
                snapshot();
                ::poll(fds.data(), fds.size(), fds.size() > 1 ? 5 : -1);
            }
            // Sockets are not closed while a pass reads them.
            const std::lock_guard passing(passMutex_);
            const bool woken = (fds[0].revents & POLLIN) != 0;
            snapshot();
            if (woken) {
                char drain[64];
                while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
                }
            }
            const std::uint64_t passStart = steadyNowNs();
            bool anyDatagram = false;
            // Round by round, one batch from each socket not yet emptied:
            // the legs' datagrams come to the merge near the order they
            // arrived, and each batch is still in the cache when its
            // payloads are copied on. A thread that fell behind would
            // otherwise read one socket's long queue through the cache
            // while the other leg's waited.
            open.assign(fds.size(), true);
            open[0] = false;
            lastRead.assign(fds.size(), 0);
            bool more = fds.size() > 1;
            for (int round = 0; more && round < kRoundsPerPass && !stopping_; ++round) {
                more = false;
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!open[i]) {
                        continue;
                    }
                    to = sources[i].handler;
                    for (unsigned m = 0; m < kBatch; ++m) {
                        iovs[m] = {buffers.data() + m * kSlot, kSlot};
                        msgs[m] = {};
                        msgs[m].msg_hdr.msg_name = &from[m];
                        msgs[m].msg_hdr.msg_namelen = sizeof from[m];
                        msgs[m].msg_hdr.msg_iov = &iovs[m];
                        msgs[m].msg_hdr.msg_iovlen = 1;
                        msgs[m].msg_hdr.msg_control = controls[m].bytes;
                        msgs[m].msg_hdr.msg_controllen = sizeof controls[m].bytes;
                    }
                    const int got = ::recvmmsg(fds[i].fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0) {
                        open[i] = false;
                        continue;
                    }
                    anyDatagram = true;
                    // Kernel times are CLOCK_REALTIME; the media side runs
                    // on the steady clock.
                    const std::int64_t toSteady = static_cast<std::int64_t>(steadyNowNs()) - realNowNs();
                    for (int m = 0; m < got; ++m) {
                        const msghdr& h = msgs[m].msg_hdr;
                        if ((h.msg_flags & MSG_TRUNC) != 0) {
                            continue;
                        }
                        d.srcIp = ntohl(from[m].sin_addr.s_addr);
                        d.srcPort = ntohs(from[m].sin_port);
                        d.dstPort = sources[i].port;
                        d.dstIp = 0;
                        d.arrivalNs = 0;
                        std::size_t segment = 0;
                        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
                             c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                                in_pktinfo info{};
                                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                                d.dstIp = ntohl(info.ipi_addr.s_addr);
                            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                                timespec t{};
                                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                                const std::int64_t at = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec
                                                        + toSteady;
                                d.arrivalNs = at > 0 ? static_cast<std::uint64_t>(at) : 1;
                            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                                int size = 0;
                                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                                segment = size > 0 ? static_cast<std::size_t>(size) : 0;
                            }
                        }
                        const std::uint8_t* data = buffers.data() + static_cast<std::size_t>(m) * kSlot;
                        const std::size_t length = msgs[m].msg_len;
                        if (segment == 0) {
                            segment = std::max<std::size_t>(length, 1);
                        }
                        for (std::size_t at = 0; at < length; at += segment) {
                            DatagramView& out = batch[filled++];
                            out = d;
                            out.payload = std::span<const std::uint8_t>(data + at, std::min(length, at + segment) - at);
                            if (filled == batch.size()) {
                                handOver();
                            }
                        }
                    }
                    handOver();
                    lastRead[i] = d.arrivalNs;
                    if (static_cast<unsigned>(got) < kBatch) {
                        open[i] = false;
                    } else {
                        more = true;
                    }
                }
            }
            bool behind = false;
            leftSome = false;
            std::uint64_t lag = 0;  // how long the oldest of the last datagrams read waited
            const std::uint64_t passEnd = steadyNowNs();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (open[i]) {
                    behind = true;
                    leftSome = true;
                }
                if (lastRead[i] != 0 && passEnd > lastRead[i]) {
                    lag = std::max(lag, passEnd - lastRead[i]);
                }
            }
            behind = behind || lag > kBehindNs;
            if (!behind) {
                behindSince = 0;
            } else if (behindSince == 0) {
                behindSince = passEnd;
                lagThen = lag;
            } else if (passEnd - behindSince >= kOverloadedNs) {
                // A thread that caught up some of what it owed (a burst,
                // a moment off the processor) is given the time to catch up
                // the rest; one whose datagrams waited less than kBehindNs
                // keeps up, though it read a long queue in this pass.
                const bool gaining = lag + kBehindNs / 2 < lagThen;
                if (!gaining && lag > kBehindNs) {
                    overloaded_(*this);
                }
                behindSince = passEnd;
                lagThen = lag;
            }
            busyNs += passEnd - passStart;
            wasBehind = wasBehind || behind;
            if (windowStart == 0) {
                windowStart = passEnd;
            } else if (passEnd - windowStart >= kWindowNs) {
                busy_ = static_cast<double>(busyNs) / static_cast<double>(passEnd - windowStart);
                keepingUp_ = !wasBehind;
                calmWindows = wasBehind ? 0 : calmWindows + 1;
                busyNs = 0;
                wasBehind = false;
                windowStart = passEnd;
                if (calmWindows >= kCalmWindows) {
                    calmWindows = 0;
                    calm_(*this);
                }
            }
            switch (detail::gReceiveLoadForTest.load(std::memory_order_relaxed)) {
            case 1:
                overloaded_(*this);
                break;
            case 2:
                calm_(*this);
                break;
            default:
                break;
            }
            idlePasses = anyDatagram ? 0 : std::min(idlePasses + 1, kIdlePasses);
            // Each socket read empty says so to its port: what reached it
            // before the pass began was delivered.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (open[i] || sources[i].handler == nullptr) {
                    continue;
                }
                const DatagramBatchHandler* handler = sources[i].handler;
                marks.clear();
                for (std::size_t j = i; j < fds.size(); ++j) {
                    if (!open[j] && sources[j].handler == handler) {
                        DatagramView mark;
                        mark.dstPort = sources[j].port;
                        mark.arrivalNs = passStart;
                        marks.push_back(mark);
                        sources[j].handler = nullptr;  // said
                    }
                }
                (*handler)(std::span<const DatagramView>(marks.data(), marks.size()));
            }
        }
    }

    void wake()
    {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
    }

    platform::base::UniqueFd wakeRead_;
    platform::base::UniqueFd wakeWrite_;
    const std::function<void(ReceiveThread&)> overloaded_;
    const std::function<void(ReceiveThread&)> calm_;
    std::atomic<double> busy_{0};
    std::atomic<bool> keepingUp_{true};
    std::mutex passMutex_;  // held while a pass reads sockets; taken before mutex_
    std::atomic<int> passWaiters_{0};  // threads waiting for passMutex_
    mutable std::mutex mutex_;
    std::vector<ReceiveSource> sources_;  // guarded by mutex_
    std::thread thread_;                  // started under mutex_
    std::atomic<bool> stopping_{false};
};

// The receiving threads of the ports that share them. A card's two ports
// share one thread, which reads a stream's two legs in the same pass: both
// copies of a packet meet on one core, near the order they came, and the
// card's receive state stays with that core. Threads that share a card's
// streams cost it more time than one thread that has them all (two with
// two 1080p streams each were busy for 0.9 of each second together, one
// with the four for 0.7: each core takes the kernel's buffers and the
// card's state through its own cache), so more threads read only
// while one does not keep up: a thread that stays behind hands every other
// one of its streams, both legs of each, to another thread (up to
// kMaxReceiveThreads), and a thread that keeps up gives its streams back to
// the first when the first has the room, or on trial a while after they
// left it (a burst, a busy moment of the machine, passes).
class NamespaceReceiver {
public:
    NamespaceReceiver() = default;
    // Every thread ends before any goes: a thread still running may call
    // spill or rejoin, which look at the others.
    ~NamespaceReceiver()
    {
        // No port is left, so no thread has sockets to spill or give back
        // and none adds to the list meanwhile.
        for (const auto& t : threads_) {
            t->stop();
        }
    }
    NamespaceReceiver(const NamespaceReceiver&) = delete;
    NamespaceReceiver& operator=(const NamespaceReceiver&) = delete;

    // Reads `fd` (bound to UDP port `port`) for `stream`, on the thread
    // that reads the stream's other sockets, and hands what it takes to
    // `handler`, which stays valid until `remove`.
    void add(const DatagramBatchHandler* handler, int fd, std::uint16_t port, unsigned stream)
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) {
            threads_.push_back(makeThread());
        }
        const auto it = streamThread_.find(stream);
        ReceiveThread* thread = it != streamThread_.end() ? it->second : threads_.front().get();
        const ReceiveSource source{fd, port, handler, stream};
        thread->add(std::span<const ReceiveSource>(&source, 1));
    }

    // Reads none of `handler`'s sockets any more; returns once no thread
    // reads them or calls it. Not from inside a handler.
    void remove(const DatagramBatchHandler* handler)
    {
        std::vector<ReceiveThread*> threads;
        {
            // Sockets move between threads under this lock only.
            std::lock_guard lock(mutex_);
            for (const auto& t : threads_) {
                t->take([handler](const ReceiveSource& s) { return s.handler == handler; });
                threads.push_back(t.get());
            }
        }
        for (ReceiveThread* t : threads) {
            t->waitForPass();
        }
    }

private:
    static constexpr std::size_t kMaxReceiveThreads = 4;
    // The first thread takes a calm one's streams back while the two
    // together were busy for less than this share of a second.
    static constexpr double kRejoinBusy = 0.6;
    static constexpr std::chrono::steady_clock::duration kFirstRetry = std::chrono::seconds(1);
    static constexpr std::chrono::steady_clock::duration kLastRetry = std::chrono::seconds(64);
    static constexpr std::chrono::steady_clock::duration kSoonAfter = std::chrono::seconds(10);

    std::unique_ptr<ReceiveThread> makeThread()
    {
        return std::make_unique<ReceiveThread>([this](ReceiveThread& from) { spill(from); },
                                               [this](ReceiveThread& from) { rejoin(from); });
    }

    // From inside `from`'s pass: every other one of its streams moves to a
    // thread with none, made if need be. The sockets moved are not read by
    // `from` any more (its pass is this call's caller) nor yet by the other
    // thread (which takes them from its next pass on).
    void spill(ReceiveThread& from)
    {
        const std::set<unsigned> streams = from.streams();
        if (streams.size() < 2) {
            return;
        }
        std::set<unsigned> moving;
        bool odd = false;
        for (const unsigned stream : streams) {
            if (odd) {
                moving.insert(stream);
            }
            odd = !odd;
        }
        std::lock_guard lock(mutex_);
        ReceiveThread* to = nullptr;
        for (const auto& t : threads_) {
            if (t.get() != &from && t->streams().empty()) {
                to = t.get();
                break;
            }
        }
        if (to == nullptr) {
            if (threads_.size() >= kMaxReceiveThreads) {
                return;
            }
            threads_.push_back(makeThread());
            to = threads_.back().get();
        }
        for (const unsigned stream : moving) {
            streamThread_[stream] = to;
        }
        const auto now = std::chrono::steady_clock::now();
        retry_ = now - rejoinedAt_ < kSoonAfter ? std::min(2 * retry_, kLastRetry) : kFirstRetry;
        spilledAt_ = now;
        to->add(from.take([&moving](const ReceiveSource& s) { return moving.count(s.stream) != 0; }));
    }

    // From inside `from`'s pass, after it kept up a while: its streams go
    // back to the first thread if that one kept up too and has the room.
    void rejoin(ReceiveThread& from)
    {
        if (from.streams().empty()) {
            return;
        }
        std::lock_guard lock(mutex_);
        ReceiveThread& first = *threads_.front();
        if (&from == &first || !first.keepingUp()) {
            return;
        }
        // Threads that share a card's streams are each busy for longer than
        // one thread alone would be, so their shares are no measure of what
        // one could carry: the streams also go back on trial, once `retry`
        // after they left, a time that doubles each time they had to leave
        // again soon after.
        const auto now = std::chrono::steady_clock::now();
        if (first.busy() + from.busy() >= kRejoinBusy && now - spilledAt_ < retry_) {
            return;
        }
        rejoinedAt_ = now;
        std::erase_if(streamThread_, [&from](const auto& entry) { return entry.second == &from; });
        first.add(from.take([](const ReceiveSource&) { return true; }));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<ReceiveThread>> threads_;  // guarded by mutex_; only grows
    std::map<unsigned, ReceiveThread*> streamThread_;      // guarded by mutex_: streams off the first thread
    // The last spill and rejoin, and how long after a spill the streams go
    // back on trial. Guarded by mutex_.
    std::chrono::steady_clock::time_point spilledAt_;
    std::chrono::steady_clock::time_point rejoinedAt_;
    std::chrono::steady_clock::duration retry_ = kFirstRetry;
};

namespace {

class NamespacePort : public MediaPort {
public:
    NamespacePort(std::string netns, DatagramBatchHandler handler, std::shared_ptr<NamespaceReceiver> receiver)
        : netns_(std::move(netns)),
          handler_(std::move(handler)),
          receiver_(receiver != nullptr ? std::move(receiver) : std::make_shared<NamespaceReceiver>())
    {
    }
    // The sockets close only once the receiving thread let go of them.
    ~NamespacePort() override { receiver_->remove(&handler_); }

    bool open(std::string* error)
    {
        // Proves the namespace can be entered; flows make their own sockets.
        const int fd = inNamespace(netns_, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, error);
        if (fd < 0) {
            return false;
        }
        platform::base::UniqueFd probe(fd);
        return true;
    }

    void send(const Datagram& d) override
    {
        const Datagram* one = &d;
        send(std::span<const Datagram* const>(&one, 1));
    }

    bool batchesPerPort() const override { return true; }

    void send(std::span<const Datagram* const> batch) override
    {
        // Several engine threads send at once: each flow is a socket with
        // a lock of its own, so that only a pipe's own packets wait for one
        // another.
        const auto now = std::chrono::steady_clock::now();
        std::size_t at = 0;
        while (at < batch.size()) {
            // The run of datagrams of the same flow goes out together.
            std::size_t end = at + 1;
            while (end < batch.size() && sameFlow(*batch[end], *batch[at])) {
                ++end;
            }
            const std::shared_ptr<Flow> flow = flowFor(*batch[at]);
            if (flow == nullptr) {
                sendErrors_ += end - at;
            } else {
                std::lock_guard lock(flow->mutex);
                flow->used = now;
                setOptions(*flow, *batch[at]);
                sendRun(*flow, batch.subspan(at, end - at));
            }
            at = end;
        }
        if (now - lastSweep() >= kFlowIdle) {
            sweepFlows(now);
        }
    }

    void setAddress(std::uint32_t ip) override
    {
        std::lock_guard lock(stateMutex_);
        address_ = ip;
    }

    void setGroups(std::set<std::uint32_t> groups) override
    {
        std::lock_guard lock(stateMutex_);
        groups_ = std::move(groups);
    }

    // Receiving sockets: one per destination port in use, bound to any
    // address of the namespace; the media side filters what it takes. A
    // socket stays once made (the receive thread may be polling it); its
    // memberships follow what is wanted.
    void receiveOn(const std::map<std::uint16_t, ReceivePort>& wanted) override
    {
        std::lock_guard lock(stateMutex_);
        for (const auto& [port, want] : wanted) {
            listenLocked(port, want.stream);
        }
        for (auto& [port, fd] : receivers_) {
            static const std::set<Membership> none;
            const auto it = wanted.find(port);
            const std::set<Membership>& want = it == wanted.end() ? none : it->second.memberships;
            std::set<Membership>& have = joined_[port];
            for (auto m = have.begin(); m != have.end();) {
                if (want.count(*m) == 0) {
                    // A failed leave means the socket was no member.
                    membership(fd.get(), *m, false);
                    m = have.erase(m);
                } else {
                    ++m;
                }
            }
            for (const Membership& m : want) {
                if (have.count(m) == 0 && membership(fd.get(), m, true)) {
                    have.insert(m);
                }
            }
        }
    }

    std::set<std::uint32_t> groups() const
    {
        std::lock_guard lock(stateMutex_);
        return groups_;
    }

private:
    // A sending socket of one flow, with the options last set on it.
    struct FlowKey {
        std::uint32_t srcIp = 0, dstIp = 0;
        std::uint16_t srcPort = 0, dstPort = 0;
        auto operator<=>(const FlowKey&) const = default;
    };
    struct Flow {
        std::mutex mutex;  // one sender at a time; guards what follows
        platform::base::UniqueFd fd;
        int ttl = -1;
        int tos = -1;
        bool segmentation = true;  // UDP_SEGMENT works for this flow
        std::chrono::steady_clock::time_point used;
    };
    // Flows unused this long close, so that a source port a pipe no longer
    // sends from is free again.
    static constexpr std::chrono::seconds kFlowIdle{2};
    static constexpr std::size_t kSendBatch = 64;  // messages per sendmmsg
    // Datagrams of one flow that leave in one send as a segmentation
    // group: the kernel cuts them apart, so a group costs one trip through
    // the stack instead of four. Four packets back to back stay inside the
    // burst a narrow ST 2110-21 sender may make at 1080p, so pacing by
    // group keeps a receiver's buffer model intact.
    static constexpr std::size_t kGroup = 4;
    // Larger datagrams would not each fit one Ethernet frame.
    static constexpr std::size_t kGroupMaxBytes = 1472;

    static bool sameFlow(const Datagram& a, const Datagram& b)
    {
        return a.srcIp == b.srcIp && a.srcPort == b.srcPort && a.dstIp == b.dstIp && a.dstPort == b.dstPort
               && a.ttl == b.ttl && a.dscp == b.dscp;
    }

    std::chrono::steady_clock::time_point lastSweep()
    {
        std::shared_lock lock(flowsMutex_);
        return lastSweep_;
    }

    // The flow's socket, made on first use; nothing when no socket can be
    // made.
    std::shared_ptr<Flow> flowFor(const Datagram& d)
    {
        const FlowKey key{d.srcIp, d.dstIp, d.srcPort, d.dstPort};
        {
            std::shared_lock lock(flowsMutex_);
            const auto it = flows_.find(key);
            if (it != flows_.end()) {
                return it->second;
            }
        }
        std::lock_guard lock(flowsMutex_);
        auto it = flows_.find(key);
        if (it == flows_.end()) {
            platform::base::UniqueFd fd = openFlow(key);
            if (!fd.valid()) {
                return nullptr;
            }
            auto flow = std::make_shared<Flow>();
            flow->fd = std::move(fd);
            it = flows_.emplace(key, std::move(flow)).first;
        }
        return it->second;
    }

    // TTL and TOS as the datagram wants them, set only when they change.
    static void setOptions(Flow& f, const Datagram& d)
    {
        const int ttl = d.ttl;
        if (ttl != f.ttl) {
            const bool multicast = isMulticast(d.dstIp);
            ::setsockopt(f.fd.get(), IPPROTO_IP, multicast ? IP_MULTICAST_TTL : IP_TTL, &ttl, sizeof ttl);
            f.ttl = ttl;
        }
        const int tos = d.dscp << 2;
        if (tos != f.tos) {
            ::setsockopt(f.fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
            f.tos = tos;
        }
    }

    // A socket sending from the flow's source port (from its source address
    // when the namespace has it, else from the port's address or any) to
    // its destination. Being connected, it takes in nothing but what its
    // destination might send back, so a receive pipe on the same port still
    // gets its datagrams.
    platform::base::UniqueFd openFlow(const FlowKey& key)
    {
        std::uint32_t address = 0;
        {
            std::lock_guard lock(stateMutex_);
            address = address_;
        }
        std::string error;
        const int made = inNamespace(netns_, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, &error);
        if (made < 0) {
            return {};
        }
        platform::base::UniqueFd fd(made);
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int size = 4 << 20;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        const int none = 0;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &none, sizeof none);
        auto bindTo = [&fd](std::uint32_t ip, std::uint16_t port) {
            sockaddr_in self{};
            self.sin_family = AF_INET;
            self.sin_addr.s_addr = htonl(ip);
            self.sin_port = htons(port);
            return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0;
        };
        const std::uint32_t source = key.srcIp != 0 ? key.srcIp : address;
        const bool bound = (source != 0 && bindTo(source, key.srcPort))
                           || (address != 0 && address != source && bindTo(address, key.srcPort))
                           || bindTo(0, key.srcPort);
        if (!bound) {
            ++bindErrors_;
            if (!bindTo(source, 0) && !bindTo(0, 0)) {
                return {};
            }
        }
        if (isMulticast(key.dstIp)) {
            const int loop = 1;
            ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
            if (source != 0) {
                in_addr a{htonl(source)};
                ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(key.dstPort);
        to.sin_addr.s_addr = htonl(key.dstIp);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            return {};
        }
        return fd;
    }

    // A full send queue waits rather than drops: the card's own packets are
    // never lost on the way out. Under the flow's lock.
    void sendRun(Flow& flow, std::span<const Datagram* const> run)
    {
        struct alignas(cmsghdr) Control {
            char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
        };
        std::array<mmsghdr, kSendBatch> messages{};
        std::array<iovec, kSendBatch * kGroup> iov{};
        std::array<Control, kSendBatch> controls{};
        std::array<std::uint8_t, kSendBatch> counts{};
        while (!run.empty()) {
            // Messages of up to kGroup datagrams: all of one size but the
            // last, which may be shorter, as segmentation wants them.
            std::size_t used = 0;  // datagrams in this call
            std::size_t n = 0;     // messages
            while (n < kSendBatch && used < run.size()) {
                const std::size_t size = run[used]->payload.size();
                std::size_t count = 1;
                if (flow.segmentation && size > 0 && size <= kGroupMaxBytes) {
                    while (count < kGroup && used + count < run.size()) {
                        const std::size_t next = run[used + count]->payload.size();
                        if (next == 0 || next > size) {
                            break;
                        }
                        ++count;
                        if (next < size) {
                            break;
                        }
                    }
                }
                for (std::size_t i = 0; i < count; ++i) {
                    iov[n * kGroup + i].iov_base = const_cast<std::uint8_t*>(run[used + i]->payload.data());
                    iov[n * kGroup + i].iov_len = run[used + i]->payload.size();
                }
                msghdr& h = messages[n].msg_hdr;
                h = {};
                h.msg_iov = &iov[n * kGroup];
                h.msg_iovlen = count;
                if (count > 1) {
                    h.msg_control = controls[n].bytes;
                    h.msg_controllen = sizeof controls[n].bytes;
                    cmsghdr* c = CMSG_FIRSTHDR(&h);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto segment = static_cast<std::uint16_t>(size);
                    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
                }
                counts[n] = static_cast<std::uint8_t>(count);
                used += count;
                ++n;
            }
            std::size_t done = 0;
            while (done < n) {
                const int sent = ::sendmmsg(flow.fd.get(), messages.data() + done, static_cast<unsigned>(n - done), 0);
                if (sent > 0) {
                    done += static_cast<std::size_t>(sent);
                } else if (sent < 0 && (errno == EINTR || errno == ECONNREFUSED)) {
                    // A port-unreachable answer to an earlier datagram is
                    // reported once, on the next send; that one did not go
                    // and is sent again.
                    continue;
                } else if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                } else if (counts[done] > 1) {
                    // A stack that cannot segment (or not this size): the
                    // group goes again one datagram at a time, and so does
                    // everything after it on this flow.
                    flow.segmentation = false;
                    for (std::size_t i = 0; i < counts[done]; ++i) {
                        const iovec& one = iov[done * kGroup + i];
                        ssize_t sent1 = 0;
                        do {
                            sent1 = ::send(flow.fd.get(), one.iov_base, one.iov_len, 0);
                        } while (sent1 < 0 && (errno == EINTR || errno == ECONNREFUSED));
                        if (sent1 < 0) {
                            ++sendErrors_;
                        }
                    }
                    ++done;
                } else {
                    // The datagram at `done` was refused: counted, the rest go on.
                    ++sendErrors_;
                    ++done;
                }
            }
            run = run.subspan(used);
        }
    }

    void sweepFlows(std::chrono::steady_clock::time_point now)
    {
        // A flow in use holds its own reference and closes when its sender
        // lets go.
        std::lock_guard lock(flowsMutex_);
        lastSweep_ = now;
        std::erase_if(flows_, [now](const auto& entry) {
            std::unique_lock flowLock(entry.second->mutex, std::try_to_lock);
            return flowLock.owns_lock() && now - entry.second->used >= kFlowIdle;
        });
    }

    // Joins (or leaves) `m` on socket `fd`, on the port's interface.
    bool membership(int fd, const Membership& m, bool join)
    {
        if (m.source == 0) {
            ip_mreq r{};
            r.imr_multiaddr.s_addr = htonl(m.group);
            r.imr_interface.s_addr = htonl(address_);
            return ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &r, sizeof r) == 0;
        }
        ip_mreq_source r{};
        r.imr_multiaddr.s_addr = htonl(m.group);
        r.imr_interface.s_addr = htonl(address_);
        r.imr_sourceaddr.s_addr = htonl(m.source);
        return ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &r,
                            sizeof r) == 0;
    }

    void listenLocked(std::uint16_t port, unsigned stream)
    {
        if (port == 0 || receivers_.count(port) != 0) {
            return;
        }
        std::string error;
        int fd = inNamespace(netns_, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, &error);
        if (fd < 0) {
            return;
        }
        platform::base::UniqueFd s(fd);
        const int one = 1;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(s.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // Datagrams that a sender handed over as one segmentation group
        // (or that a receiving interface coalesced) stay one buffer on the
        // way in: one enqueue and one read instead of one per datagram.
        ::setsockopt(s.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
        // The socket's queue is the card's packet buffer: a sender that
        // releases a whole frame at once (3,700 packets of 1080p, four times
        // that of 2160p) must find room for all of it while the receive
        // thread catches up. Forced past the namespace's limit where the
        // driver host may (it runs as root); else as much as the limit lets.
        const int size = 64 << 20;
        if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            return;
        }
        receiver_->add(&handler_, s.get(), port, stream);
        receivers_[port] = std::move(s);
        joined_[port].clear();
    }

    const std::string netns_;
    DatagramBatchHandler handler_;
    const std::shared_ptr<NamespaceReceiver> receiver_;
    std::shared_mutex flowsMutex_;  // taken before a flow's own and before stateMutex_
    std::map<FlowKey, std::shared_ptr<Flow>> flows_;    // guarded by flowsMutex_
    std::chrono::steady_clock::time_point lastSweep_;  // guarded by flowsMutex_
    mutable std::mutex stateMutex_;
    std::uint32_t address_ = 0;
    std::set<std::uint32_t> groups_;
    std::map<std::uint16_t, platform::base::UniqueFd> receivers_;
    std::map<std::uint16_t, std::set<Membership>> joined_;
    std::atomic<std::uint64_t> sendErrors_{0};
    std::atomic<std::uint64_t> bindErrors_{0};  // flows sending from another port than theirs
};

}  // namespace

std::unique_ptr<MediaPort> openNamespacePort(const std::string& netns, DatagramBatchHandler handler,
                                             std::string* error, std::shared_ptr<NamespaceReceiver> receiver)
{
    auto port = std::make_unique<NamespacePort>(netns, std::move(handler), std::move(receiver));
    if (!port->open(error)) {
        return nullptr;
    }
    return port;
}

std::shared_ptr<NamespaceReceiver> makeNamespaceReceiver() { return std::make_shared<NamespaceReceiver>(); }

}  // namespace sim
