// The NMOS daemon end to end: the real PelloryNMOSDaemon as a process of
// its own under a private root, with its node serving the Node and
// Connection APIs on a loopback port and registering with a registry
// stand-in that this test runs on loopback; clients of the real client
// class in processes of their own (nmos_test_client), and the test itself
// over XPC.

#include "daemons/common/daemon_service.h"
#include "daemons/nmos/node/descriptor_budget.h"
#include "daemons/nmos/node/registration.h"
#include "daemons/nmos/service/node_configuration.h"
#include "daemons/nmos/service/protocol.h"
#include "platform/base/bounded_json.h"
#include "platform/base/descriptor_limit.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "platform/xpc/xpc.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/daemon_registrar.h"
#include "tests/support/eventually.h"
#include "tests/support/nmos_registry_stand_in.h"
#include "tests/support/nmos_client_callbacks.h"
#include "tests/support/sdpoker.h"
#include "tests/support/socket_flood.h"
#include "tests/support/temp_root.h"
#include "tests/support/thread_wait_meter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using nlohmann::json;
using xpc::Value;

constexpr const char* kFile = "/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json";
constexpr const char* kNodeID = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c01";
constexpr const char* kDevice = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c10";
constexpr const char* kSender = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c20";
constexpr const char* kReceiver = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c30";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using Registry = test::NmosRegistryStandIn;

// Peers that hold connections to the node and reopen each one as soon as
// the node closes it: `idle` that never send, `trickling` that send a
// request head one byte every 100 ms and never finish it, `stalled` that
// send a complete request head announcing a body within the node's limit
// (a PATCH with "Content-Length: 1000") and then nothing, `slowReading`
// that pipeline 64 GETs on a socket with a 1 KiB receive buffer and a
// segment of 88 bytes and take 64 bytes of the answers every 100 ms; so many
// from each of the source addresses `from` (loopback ones), served by
// `threads` threads (the addresses shared out among them).
class Flood {
public:
    Flood(int port, int idle, int trickling, std::vector<std::uint32_t> from = {INADDR_LOOPBACK},
          std::size_t threads = 1, int stalled = 0, int slowReading = 0)
        : port_(port)
    {
        const int each = idle + trickling + stalled + slowReading;
        for (const std::uint32_t address : from) {
            for (int i = 0; i < each; ++i) {
                const Kind kind = i < idle                        ? Kind::idle
                                  : i < idle + trickling           ? Kind::trickling
                                  : i < idle + trickling + stalled ? Kind::stalled
                                                                   : Kind::slowReading;
                slots_.push_back(Slot{{}, kind, 0, address});
            }
        }
        threads = std::clamp<std::size_t>(threads, 1, from.size());
        const std::size_t perThread = (from.size() + threads - 1) / threads * static_cast<std::size_t>(each);
        for (std::size_t first = 0; first < slots_.size(); first += perThread) {
            threads_.emplace_back(
                [this, first, perThread] { run(first, std::min(first + perThread, slots_.size())); });
        }
    }
    ~Flood() { stop(); }
    void stop()
    {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        slots_.clear();
    }
    std::size_t opened() const { return opened_.load(); }

private:
    enum class Kind { idle, trickling, stalled, slowReading };
    struct Slot {
        platform::base::UniqueFd fd;
        Kind kind;
        std::size_t sent;
        std::uint32_t from;
    };
    void open(Slot& slot)
    {
        slot.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        slot.sent = 0;
        if (!slot.fd) {
            return;
        }
        if (slot.kind == Kind::slowReading) {
            const int receive = 1024;
            const int segment = 88;
            ::setsockopt(slot.fd.get(), SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
            ::setsockopt(slot.fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        if (slot.from != INADDR_LOOPBACK) {
            // The port is picked at connect, by the whole four-tuple: many
            // connections from one address need not each hold a port.
            const int one = 1;
            ::setsockopt(slot.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(slot.from);
            if (::bind(slot.fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                slot.fd.reset();
                return;
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(slot.fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            slot.fd.reset();
            return;
        }
        ++opened_;
    }
    // Serves slots [first, end).
    void run(std::size_t first, std::size_t end)
    {
        static constexpr std::string_view kHead = "GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHost: flood\r\nX-Pad: ";
        static constexpr std::string_view kStalledHead =
            "PATCH /x-nmos/connection/v1.1/single/senders/5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c20/staged HTTP/1.1\r\n"
            "Host: flood\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
        std::string pipelined;
        for (int i = 0; i < 64; ++i) {
            pipelined += "GET /x-nmos/node/v1.3/senders/ HTTP/1.1\r\nHost: flood\r\n\r\n";
        }
        auto nextTrickle = std::chrono::steady_clock::now();
        std::vector<pollfd> fds(end - first);
        while (!stop_) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Slot& slot = slots_[first + i];
                if (!slot.fd) {
                    open(slot);
                }
                // A slow reader is told of its end only: it reads on its own
                // pace.
                fds[i] = pollfd{slot.fd.get(), static_cast<short>(slot.kind == Kind::slowReading ? POLLRDHUP : POLLIN),
                                0};
            }
            ::poll(fds.data(), fds.size(), 20);
            const bool trickleNow = std::chrono::steady_clock::now() >= nextTrickle;
            if (trickleNow) {
                nextTrickle += std::chrono::milliseconds(100);
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Slot& slot = slots_[first + i];
                if (slot.kind == Kind::slowReading) {
                    if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                        slot.fd.reset();  // closed by the node: reopened on the next turn
                        continue;
                    }
                    if (slot.fd && slot.sent < pipelined.size()) {
                        const ssize_t n = ::send(slot.fd.get(), pipelined.data() + slot.sent,
                                                 pipelined.size() - slot.sent, MSG_NOSIGNAL);
                        if (n > 0) {
                            slot.sent += static_cast<std::size_t>(n);
                        } else if (errno != EAGAIN && errno != ENOTCONN) {
                            slot.fd.reset();
                            continue;
                        }
                    }
                    if (trickleNow && slot.fd) {
                        char some[64];
                        (void)::recv(slot.fd.get(), some, sizeof some, MSG_DONTWAIT);
                    }
                    continue;
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char scrap[512];
                    const ssize_t n = ::recv(slot.fd.get(), scrap, sizeof scrap, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        slot.fd.reset();  // closed by the node: reopened on the next turn
                        continue;
                    }
                }
                if (slot.kind == Kind::stalled && slot.fd && slot.sent < kStalledHead.size()) {
                    // Sent as soon as the connection takes it, then nothing.
                    const ssize_t n = ::send(slot.fd.get(), kStalledHead.data() + slot.sent,
                                             kStalledHead.size() - slot.sent, MSG_NOSIGNAL);
                    if (n > 0) {
                        slot.sent += static_cast<std::size_t>(n);
                    } else if (errno != EAGAIN && errno != ENOTCONN) {
                        slot.fd.reset();
                    }
                }
                if (slot.kind == Kind::trickling && trickleNow && slot.fd) {
                    const char byte = slot.sent < kHead.size() ? kHead[slot.sent] : 'x';
                    if (::send(slot.fd.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
                        ++slot.sent;
                    } else if (errno != EAGAIN && errno != ENOTCONN) {
                        slot.fd.reset();
                    }
                }
            }
        }
    }

    int port_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::vector<std::thread> threads_;
};

// The IDs of a client's device, its sender and its receiver.
struct ClientIds {
    std::string device = kDevice;
    std::string sender = kSender;
    std::string receiver = kReceiver;
};

// A client program and the lines it printed.
class ClientProcess {
public:
    // Started, and registered with the daemon.
    bool connect(const std::string& identity, int port, const test::SpawnOptions& base = {},
                 const ClientIds& ids = {})
    {
        return start(identity, port, base, ids) && waitLine("connected ");
    }
    bool start(const std::string& identity, int port, const test::SpawnOptions& base = {},
               const ClientIds& ids = {})
    {
        test::SpawnOptions options = base;
        options.in = test::Redirect::pipe();
        options.out = test::Redirect::pipe();
        std::string error;
        process_ = test::ChildProcess::spawn({(test::programDir() / "nmos_test_client").string(), identity,
                                              ids.device, ids.sender, ids.receiver, std::to_string(port)},
                                             options, &error);
        EXPECT_TRUE(process_.started()) << error;
        return process_.started();
    }
    // The first line (read so far or later) that starts with `prefix`.
    std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds deadline = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (std::size_t i = 0;; ++i) {
            while (i >= lines_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return std::nullopt;
                }
                auto line = process_.readLine(left);
                if (!line) {
                    return std::nullopt;
                }
                lines_.push_back(*line);
            }
            if (lines_[i].rfind(prefix, 0) == 0 && std::find(taken_.begin(), taken_.end(), i) == taken_.end()) {
                taken_.push_back(i);
                return lines_[i];
            }
        }
    }
    void send(const std::string& line) { process_.write(line + "\n"); }
    test::ChildProcess& process() { return process_; }

private:
    test::ChildProcess process_;
    std::vector<std::string> lines_;
    std::vector<std::size_t> taken_;
};

// What RFC 4566 (with the rtpmap rule of RFC 3551 for dynamic payload
// types) finds wrong with `text`, one finding a line; empty when nothing.
// Written from the RFC's grammar (section 9) and its MUSTs, not from the
// node's SDP code.
std::string rfc4566Problems(const std::string& text)
{
    std::string problems;
    const auto problem = [&](const std::string& what) { problems += what + "\n"; };
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        problem("the last line does not end with CRLF");
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find_first_of("\r\n") != std::string::npos) {
            problem("a bare CR or LF in: " + line);
        }
        lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 2;
    }
    const auto fields = [](const std::string& value) {
        std::vector<std::string> out;
        std::istringstream in(value);
        for (std::string f; in >> f;) {
            out.push_back(f);
        }
        return out;
    };
    const auto digits = [](const std::string& v) {
        return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    };
    const auto ipv4Multicast = [](const std::string& address) {
        in_addr a{};
        return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 28) == 0xE;
    };
    // Section 5: the order of the types, session level and media level.
    const std::string sessionOrder = "vosiuepcbtrzka";
    const std::string mediaOrder = "micbka";
    std::size_t sessionRank = 0;
    std::size_t mediaRank = 0;
    bool inMedia = false;
    bool sessionConnection = false;
    bool mediaConnection = false;
    int times = 0;
    int media = 0;
    std::vector<int> dynamicTypes;
    std::vector<int> mapped;
    const auto endMedia = [&] {
        if (!inMedia) {
            return;
        }
        if (!sessionConnection && !mediaConnection) {
            problem("media description " + std::to_string(media) + " has no connection (5.7)");
        }
        for (const int pt : dynamicTypes) {
            if (std::find(mapped.begin(), mapped.end(), pt) == mapped.end()) {
                problem("dynamic payload type " + std::to_string(pt) + " without a=rtpmap (6, RFC 3551 3)");
            }
        }
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() && i + 1 == lines.size()) {
            break;  // after the last CRLF
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            problem("not <type>=<value>: " + line);
            continue;
        }
        const char type = line[0];
        const std::string value = line.substr(2);
        if (type != 's' && (value.empty() || value.front() == ' ')) {
            problem("whitespace or nothing after '=': " + line);
        }
        if (i == 0 && line != "v=0") {
            problem("the first line is not v=0");
        }
        if ((i == 1) != (type == 'o') || (i == 2) != (type == 's')) {
            problem("o= and s= are the second and third lines, once: " + line);
        }
        if (type == 'm') {
            endMedia();
            inMedia = true;
            mediaRank = 0;
            mediaConnection = false;
            dynamicTypes.clear();
            mapped.clear();
            ++media;
            const auto f = fields(value);
            if (f.size() < 4 || !digits(f[1].substr(0, f[1].find('/')))) {
                problem("m= is not <media> <port> <proto> <fmt>...: " + line);
            } else if (f[2] == "RTP/AVP") {
                for (std::size_t k = 3; k < f.size(); ++k) {
                    if (!digits(f[k]) || std::stoi(f[k]) > 127) {
                        problem("RTP/AVP format is no payload type: " + f[k]);
                    } else if (std::stoi(f[k]) >= 96) {
                        dynamicTypes.push_back(std::stoi(f[k]));
                    }
                }
            }
            continue;
        }
        if (!inMedia) {
            const auto rank = sessionOrder.find(type);
            if (rank == std::string::npos || rank < sessionRank || (rank == sessionRank && std::string("vosiuczk").find(type) != std::string::npos && i > 0)) {
                problem("session-level line out of order or repeated: " + line);
            } else {
                sessionRank = rank;
            }
            if (type == 't' || type == 'r') {
                sessionRank = sessionOrder.find('t');  // t (r*) repeats
            }
        } else {
            const auto rank = mediaOrder.find(type);
            if (rank == std::string::npos || rank == 0 || rank < mediaRank || (rank == mediaRank && std::string("ick").find(type) != std::string::npos)) {
                problem("media-level line out of order or repeated: " + line);
            } else {
                mediaRank = rank;
            }
        }
        if (type == 'o') {
            const auto f = fields(value);
            if (f.size() != 6 || !digits(f[1]) || !digits(f[2]) || f[3] != "IN" || (f[4] != "IP4" && f[4] != "IP6")) {
                problem("o= is not <username> <sess-id> <sess-version> IN IP4|IP6 <address>: " + line);
            }
        } else if (type == 's' && value.empty()) {
            problem("s= is empty (5.3)");
        } else if (type == 't') {
            ++times;
            const auto f = fields(value);
            if (f.size() != 2 || !digits(f[0]) || !digits(f[1])) {
                problem("t= is not <start> <stop>: " + line);
            }
        } else if (type == 'c') {
            (inMedia ? mediaConnection : sessionConnection) = true;
            const auto f = fields(value);
            if (f.size() != 3 || f[0] != "IN" || f[1] != "IP4") {
                problem("c= is not IN IP4 <address>: " + line);
            } else {
                const std::string address = f[2].substr(0, f[2].find('/'));
                const bool ttl = f[2].find('/') != std::string::npos;
                if (ipv4Multicast(address) && !ttl) {
                    problem("an IPv4 multicast address without TTL (5.7): " + line);
                }
                if (!ipv4Multicast(address) && ttl) {
                    problem("a unicast address with a TTL (5.7): " + line);
                }
                in_addr a{};
                if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
                    problem("c= names no IPv4 address: " + line);
                }
            }
        } else if (type == 'a' && value.rfind("rtpmap:", 0) == 0) {
            // a=rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>]
            const auto f = fields(value.substr(7));
            const auto slash = f.size() == 2 ? f[1].find('/') : std::string::npos;
            if (f.size() != 2 || !digits(f[0]) || slash == 0 || slash == std::string::npos ||
                !digits(f[1].substr(slash + 1, f[1].find('/', slash + 1) - slash - 1))) {
                problem("a=rtpmap is not <pt> <encoding>/<clock rate>[/<parameters>]: " + line);
            } else {
                mapped.push_back(std::stoi(f[0]));
            }
        } else if (type == 'a') {
            const std::string name = value.substr(0, value.find(':'));
            if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
                problem("an attribute without a name: " + line);
            }
        }
    }
    endMedia();
    if (times == 0) {
        problem("no t= line (5.9)");
    }
    return problems;
}

// The session version of a file's o= line; -1 without one.
long long sessionVersionOf(const std::string& sdp)
{
    const auto at = sdp.find("\r\no=");
    if (at == std::string::npos) {
        return -1;
    }
    std::istringstream in(sdp.substr(at + 4, sdp.find("\r\n", at + 4) - at - 4));
    std::string user, id;
    long long version = -1;
    in >> user >> id >> version;
    return version;
}


class NMOSDaemonE2e : public ::testing::Test {
protected:
    void startDaemon(const test::SpawnOptions& base = {}, const std::vector<std::string>& extra = {})
    {
        test::SpawnOptions options = base;
        options.out = test::Redirect::append(log_);
        options.err = test::Redirect::append(log_);
        std::string error;
        const std::size_t starts = count(daemonLog(), "listener resumed for");
        daemonStartedAt_ = std::chrono::steady_clock::now();
        std::vector<std::string> argv{(test::programDir() / "PelloryNMOSDaemon").string(), "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon_ = test::ChildProcess::spawn(argv, options, &error);
        ASSERT_TRUE(daemon_.started()) << error;
        ASSERT_TRUE(test::eventually([&] { return count(daemonLog(), "listener resumed for") > starts; }))
            << daemonLog();
    }
    static std::size_t count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string daemonLog() const { return test::readFile(log_); }
    // Heartbeats the registry took since the daemon started last. One
    // started earlier in the same test registers a node of the same ID,
    // and the registry keeps what it took of it: a wait for heartbeats
    // counted from the first daemon would end before the new one sent any,
    // and a flood judged from there would count its start, registration
    // and first interval as time without a heartbeat.
    std::size_t heartbeatsOfThisDaemon()
    {
        const auto beats = registry_.heartbeats();
        return static_cast<std::size_t>(
            std::count_if(beats.begin(), beats.end(), [&](const auto& t) { return t > daemonStartedAt_; }));
    }

    std::shared_ptr<xpc::Connection> connection()
    {
        auto c = xpc::Connection::toService(pellory::kNMOSMachServiceName);
        c->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
        c->resume();
        connections_.push_back(c);
        return c;
    }
    xpc::Array call(const std::string& selector, xpc::Array args)
    {
        if (!control_) {
            control_ = connection();
        }
        const auto r = xpc::callAndWait(control_, selector, std::move(args), 30s);
        if (!r.values) {
            ADD_FAILURE() << selector << ": " << (r.error ? r.error->describe() : std::string("timed out"));
            return {};
        }
        return *r.values;
    }
    // A full configuration for a node on loopback that registers with the
    // stand-in.
    xpc::Dictionary nodeSettings()
    {
        return {{"node_uuid", Value(kNodeID)},         {"node_label", Value("E2E Node")},
                {"http_port", Value(httpPort_)},       {"registry_ip", Value("127.0.0.1")},
                {"registry_port", Value(registry_.port())}, {"registry_version", Value("v1.3")},
                {"advertised_ip", Value("127.0.0.1")}};
    }
    bool configure(const xpc::Dictionary& changes)
    {
        const auto r = call("updateConfiguration:reply:", {Value(changes)});
        return r.size() == 1 && r[0] == Value(true);
    }

    // The Node and Connection APIs of the running node.
    std::optional<json> get(const std::string& path)
    {
        httplib::Client http("127.0.0.1", httpPort_);
        http.set_connection_timeout(10);
        http.set_read_timeout(10);
        auto res = http.Get(path);
        if (!res || res->status != 200) {
            return std::nullopt;
        }
        json body = platform::base::parseBoundedJsonOrDiscarded(res->body);
        if (body.is_discarded()) {
            return std::nullopt;
        }
        return body;
    }
    bool listed(const std::string& kind, const std::string& id)
    {
        const auto list = get("/x-nmos/node/v1.3/" + kind + "/");
        if (!list || !list->is_array()) {
            return false;
        }
        for (const auto& item : *list) {
            if (item.value("id", "") == id) {
                return true;
            }
        }
        return false;
    }
    bool nodeListsTheClientsDevice()
    {
        return listed("devices", kDevice) && listed("senders", kSender) && listed("receivers", kReceiver);
    }
    // Every resource the node's own API lists, as "type/id"; empty when a
    // list cannot be read.
    std::set<std::string> nodeResources()
    {
        std::set<std::string> keys;
        const auto self = get("/x-nmos/node/v1.3/self");
        if (!self || !self->is_object()) {
            return {};
        }
        keys.insert("node/" + self->value("id", std::string()));
        for (const std::string type : {"device", "source", "flow", "sender", "receiver"}) {
            const auto list = get("/x-nmos/node/v1.3/" + type + "s/");
            if (!list || !list->is_array()) {
                return {};
            }
            for (const auto& item : *list) {
                keys.insert(type + "/" + item.value("id", std::string()));
            }
        }
        return keys;
    }
    // Every resource the registry holds, as "type/id".
    std::set<std::string> registryResources()
    {
        std::set<std::string> keys;
        for (const auto& [key, data] : registry_.resources()) {
            keys.insert(key);
        }
        return keys;
    }

    test::TempRoot root_;
    std::filesystem::path log_ = root_.path() / "daemon.log";
    test::ChildProcess daemon_;
    std::chrono::steady_clock::time_point daemonStartedAt_{};
    Registry registry_;
    int httpPort_ = test::freeLoopbackPort();
    std::shared_ptr<xpc::Connection> control_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;

    void TearDown() override
    {
        for (auto& c : connections_) {
            c->invalidate();
        }
    }
};

TEST_F(NMOSDaemonE2e, StartsUnconfiguredWithItsLinesAndAnswersTheCommonMethods)
{
    startDaemon();
    const std::string log = daemonLog();
    EXPECT_TRUE(contains(log, ">>> PelloryNMOSDaemon main starting, pid=" + std::to_string(daemon_.pid())));
    EXPECT_TRUE(contains(log, ">>> PelloryNMOSDaemon listener resumed for com.pelloryworks.NMOSService"));
    EXPECT_TRUE(contains(log, "PelloryNMOSDaemonService: >>>> LAUNCHING"));
    EXPECT_TRUE(contains(log, "No configuration data found!"));
    EXPECT_EQ(call("ping:", {}), (xpc::Array{Value(true)}));
    EXPECT_EQ(call("getDaemonInfo:", {}),
              (xpc::Array{Value(xpc::Dictionary{{"version", Value("1.0b15")}, {"configured", Value(false)}})}));
    EXPECT_EQ(call("getConfiguration:", {}), (xpc::Array{Value(xpc::Dictionary{})}));
    EXPECT_EQ(call("registerClient:reply:", {Value()}), (xpc::Array{Value("")}));
    const auto parsed = call("parseSDP:reply:", {Value("v=0\r\ns=Cam\r\nm=audio 5004 RTP/AVP 97\r\n")});
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(*parsed[0].find("senderName"), Value("Cam"));
    EXPECT_EQ(*parsed[0].find("mediaFormat"), Value(1));
    // A refused update says why in the log and changes nothing.
    EXPECT_FALSE(configure({{"registry_ip", Value("registry.example")}}));
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "registry_ip: registry address is no IPv4 address"); }));
    EXPECT_FALSE(std::filesystem::exists(root_.fixed(kFile)));
}

TEST_F(NMOSDaemonE2e, AConfigurationUpdateRebuildsTheNodeRewritesTheFileAndIsBroadcast)
{
    startDaemon();
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.broadcast", 5004));
    ASSERT_TRUE(configure(nodeSettings()));
    const auto line = client.waitLine("configuration ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(contains(*line, "\"node_label\":\"E2E Node\"")) << *line;
    std::string why;
    const auto stored = pellory::configurationFromJSON(test::readFile(root_.fixed(kFile)), &why);
    ASSERT_TRUE(stored) << why;
    EXPECT_EQ(*stored, nodeSettings());
    ASSERT_TRUE(test::eventually([&] { return get("/x-nmos/node/v1.3/self").has_value(); })) << daemonLog();
    EXPECT_EQ(get("/x-nmos/node/v1.3/self")->value("label", ""), "E2E Node");
    EXPECT_EQ(call("getDaemonInfo:", {})[0].find("configured")->asBool(), true);

    // A new label and port: the node is built again there.
    const int oldPort = httpPort_;
    httpPort_ = test::freeLoopbackPort();
    ASSERT_TRUE(configure({{"node_label", Value("Renamed")}, {"http_port", Value(httpPort_)}}));
    ASSERT_TRUE(client.waitLine("configuration "));
    EXPECT_TRUE(test::eventually([&] {
        const auto self = get("/x-nmos/node/v1.3/self");
        return self && self->value("label", "") == "Renamed";
    })) << daemonLog();
    EXPECT_TRUE(contains(test::readFile(root_.fixed(kFile)), "Renamed"));
    // The device model came along to the new node.
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    httplib::Client old("127.0.0.1", oldPort);
    old.set_connection_timeout(5);
    EXPECT_FALSE(old.Get("/x-nmos/node/v1.3/self"));
}

TEST_F(NMOSDaemonE2e, TheNodeListsTheClientsResourcesAndTheRegistryGetsThem)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.listing", 5004));
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        return registry_.has(std::string("node/") + kNodeID) && registry_.has(std::string("device/") + kDevice) &&
               registry_.has(std::string("sender/") + kSender) && registry_.has(std::string("receiver/") + kReceiver);
    })) << daemonLog();
    // Serving its node, registered and with a client, the daemon holds
    // nothing a program it starts would inherit; nor does the client.
    EXPECT_EQ(test::inheritableDescriptorsHeld(daemon_.pid()), "") << "the daemon";
    EXPECT_EQ(test::inheritableDescriptorsHeld(client.process().pid()), "") << "the client";
}

// The desktop application, offscreen, once its event loop runs beside the
// daemon, holds nothing a program it starts would inherit.
TEST_F(NMOSDaemonE2e, TheDesktopApplicationHoldsNoInheritableDescriptor)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    const std::filesystem::path appLog = root_.path() / "nmos-utility.log";
    test::SpawnOptions options;
    options.in = test::Redirect::devNull();
    options.out = test::Redirect::append(appLog);
    options.err = test::Redirect::append(appLog);
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    options.defaultSignals = {SIGTERM};
    std::string error;
    auto app = test::ChildProcess::spawn({(test::programDir() / "Pellory NMOS Utility").string()}, options, &error);
    ASSERT_TRUE(app.started()) << error;
    const auto eventLoopRuns = [&] {
        std::error_code ec;
        const std::filesystem::path fds = "/proc/" + std::to_string(app.pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(eventLoopRuns, 120s)) << test::readFile(appLog);
    EXPECT_EQ(test::inheritableDescriptorsHeld(app.pid()), "") << test::readFile(appLog);
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitFor(60s).has_value()) << test::readFile(appLog);
}

TEST_F(NMOSDaemonE2e, AClientIDWorksOnlyOverTheConnectionThatRegisteredIt)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.binding", 5004));
    const auto connected = client.waitLine("connected ");
    ASSERT_TRUE(connected);
    const std::string stolen = connected->substr(std::string("connected ").size());
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    // This test's own connection names the client's ID: refused, and the
    // client's device stays.
    EXPECT_EQ(call("removeDeviceID:forClientID:reply:", {Value(kDevice), Value(stolen)}),
              (xpc::Array{Value(false)}));
    EXPECT_EQ(call("activateSenderID:masterEnable:forClientID:reply:", {Value(kSender), Value(false), Value(stolen)}),
              (xpc::Array{Value(false)}));
    call("unregisterClient:reply:", {Value(stolen)});
    EXPECT_TRUE(contains(daemonLog(), "is not registered over this connection"));
    EXPECT_TRUE(listed("devices", kDevice));
    EXPECT_FALSE(contains(daemonLog(), "removing deviceID=" + std::string(kDevice)));
}

// One local process holding hundreds of silent connections, or trickling
// the start of a frame on each, used to fill the listener: clients were
// "interrupted" for as long as it held them. Now it gets its share and its
// silent connections are closed after the first message period, while a
// client's connection that has spoken stays however long it is idle.
TEST_F(NMOSDaemonE2e, AProcessHoldingHundredsOfSilentConnectionsLocksNobodyOut)
{
    constexpr int kFlood = 600;  // above the listener's cap of 512
    // Started as a user starts it: with the common soft limit of 1,024 descriptors.
    test::SpawnOptions userLimits;
    userLimits.beforeExec = [] {
        rlimit files{};
        return ::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
               (files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max), ::setrlimit(RLIMIT_NOFILE, &files) == 0);
    };
    startDaemon(userLimits, {"--first-message-timeout-ms", "1000"});
    ASSERT_TRUE(configure(nodeSettings()));
    std::atomic<int> interruptions{0};
    control_->setInterruptionHandler([&] { ++interruptions; });
    for (const auto mode : {test::SocketFlood::Mode::Idle, test::SocketFlood::Mode::Trickle}) {
        const char* name = mode == test::SocketFlood::Mode::Idle ? "idle" : "trickling";
        SCOPED_TRACE(name);
        test::SocketFlood flood;
        ASSERT_TRUE(flood.start(xpc::servicePath(pellory::kNMOSMachServiceName), kFlood, mode));
        ASSERT_TRUE(test::eventually([&] { return flood.opened() >= 2 * kFlood; })) << flood.opened();

        // A new connection is answered, and a client process of the real
        // client class connects and gets its device onto the node.
        const auto began = std::chrono::steady_clock::now();
        auto fresh = connection();
        const auto r = xpc::callAndWait(fresh, "ping:", {}, 30s);
        const auto pinged = std::chrono::steady_clock::now();
        EXPECT_EQ(r.values, (std::optional<xpc::Array>{{Value(true)}}))
            << (r.error ? r.error->describe() : std::string("timed out"));
        ClientProcess client;
        ASSERT_TRUE(client.start(std::string("e2e.flood.") + name, 5004));
        EXPECT_TRUE(client.waitLine("connected "));
        std::cout << "[ figures  ] " << name << " flood: ping on a new connection "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(pinged - began).count()
                  << " ms; the flood opened " << flood.opened() << " connections, " << flood.closedByServer()
                  << " closed by the daemon" << std::endl;
        EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
        client.process().kill();
        EXPECT_TRUE(test::eventually([&] { return !listed("devices", kDevice); }));
    }
    // A silent connection is closed once the period has passed...
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, xpc::servicePath(pellory::kNMOSMachServiceName).c_str(),
                 sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(test::eventually([&] {
        pollfd p{raw, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, 0) == 1 && ::recv(raw, &byte, 1, MSG_DONTWAIT) <= 0;
    }));
    ::close(raw);
    // ...but the control connection, silent longer than that, was never cut.
    EXPECT_EQ(call("ping:", {}), (xpc::Array{Value(true)}));
    EXPECT_EQ(interruptions.load(), 0);
}

// Every registered client holds the callback connection made from its
// endpoint, a descriptor of the daemon's. One process registering without
// end used to take descriptor after descriptor until the daemon had none
// left for anything; now a process holds its share of the clients, further
// registrations are refused (an error that says so), and the daemon goes
// on serving.
TEST_F(NMOSDaemonE2e, AProcessRegisteringWithoutEndGetsItsShareOfClientsAndNoMore)
{
    constexpr int kRegistrations = 1200;  // more than the daemon's 1,024 descriptors
    // The test holds both ends of every endpoint it sends.
    if (platform::base::raiseDescriptorLimit() < 2 * kRegistrations + 300) {
        GTEST_SKIP() << "this process may not hold the endpoints of " << kRegistrations << " registrations";
    }
    test::SpawnOptions options;
    options.beforeExec = [] {
        const rlimit start{1024, 1024};
        return ::setrlimit(RLIMIT_NOFILE, &start) == 0;
    };
    startDaemon(options);
    auto callbacks = test::nmosClientCallbacks();
    auto registrar = connection();
    int registered = 0;
    int refused = 0;
    std::string failure;
    for (int i = 0; i < kRegistrations && failure.empty(); ++i) {
        const auto r = xpc::callAndWait(registrar, "registerClient:reply:", {Value(callbacks->endpoint())}, 30s);
        if (r.error && r.error->code == daemons::kRegistrationRefused &&
            r.error->text.rfind("registration refused: ", 0) == 0) {
            ++refused;
        } else if (!r.values || r.values->size() != 1 || !r.values->at(0).is(xpc::Kind::String) ||
                   r.values->at(0).asString().empty()) {
            failure = "registration " + std::to_string(i) + ": " +
                      (r.error ? r.error->describe() : std::string(r.timedOut ? "timed out" : "no client ID"));
        } else {
            ++registered;
        }
    }
    EXPECT_EQ(failure, "");
    // At 1,024 descriptors a process may register 7 clients.
    EXPECT_EQ(registered, 7);
    EXPECT_EQ(refused, kRegistrations - 7);
    const std::string log = daemonLog();
    EXPECT_TRUE(contains(log, "registration refused: process "));
    EXPECT_EQ(count(log, "Too many open files"), 0u);
    EXPECT_FALSE(contains(log, "descriptors lost in transit"));
    // Another process registers as its own share allows.
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.share", 5004));
    EXPECT_TRUE(client.waitLine("connected "));
    callbacks->invalidate();
}

TEST_F(NMOSDaemonE2e, AnOutsiderIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    startDaemon();
    for (const auto& dir : {root_.path(), root_.path() / "run", platform::paths::runDir(),
                            platform::paths::runDir() / "xpc"}) {
        ::chmod(dir.c_str(), 0755);
    }
    ASSERT_EQ(::chmod(xpc::servicePath(pellory::kNMOSMachServiceName).c_str(), 0666), 0);
    test::SpawnOptions options;
    options.out = test::Redirect::devNull();
    options.beforeExec = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; };
    std::string error;
    auto outsider = test::ChildProcess::spawn({(test::programDir() / "nmos_test_client").string(), "e2e.outsider",
                                               kDevice, kSender, kReceiver, "5004"},
                                              options, &error);
    ASSERT_TRUE(outsider.started()) << error;
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "refused a connection"); })) << daemonLog();
    outsider.kill();
    EXPECT_FALSE(contains(daemonLog(), "registerClient: client registered successfully"));
}

// Eight processes of one user of the socket's group, each holding its
// process's share of 64 connections that have each sent one call, used to
// hold every place of the listener for good: another user's client got
// none (0 of 30 calls answered). One user now holds at most its share of
// the places, however many processes it forks.
TEST_F(NMOSDaemonE2e, OneUsersProcessesLockNoOtherUserOut)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run clients as other users";
    }
    constexpr int kProcesses = 8;
    constexpr int kEach = 64;  // a process's share at the listener's default limit of 512
    startDaemon({}, {"--socket-group", "65534"});
    for (const auto& dir : {root_.path(), root_.path() / "run", platform::paths::runDir(),
                            platform::paths::runDir() / "xpc"}) {
        ::chmod(dir.c_str(), 0755);
    }
    const auto socket = xpc::servicePath(pellory::kNMOSMachServiceName);
    test::SocketFlood::Options hostile;
    hostile.message = test::callFrame("ping:");
    hostile.uid = 65534;
    hostile.gid = 65534;
    test::UserFlood flood;
    ASSERT_TRUE(flood.start(socket, kProcesses, kEach, hostile));
    // Each of their connections was answered, or refused.
    ASSERT_TRUE(test::eventually([&] { return flood.settled(); }));
    ASSERT_FALSE(flood.failed()) << "a flood process could not become user 65534";
    const int held = flood.held();

    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        answered += test::daemonAnswersPing(pellory::kNMOSMachServiceName,
                                            pellory::PelloryNMOSDaemonServiceProtocol())
                        ? 1
                        : 0;
    }
    EXPECT_EQ(answered, 30) << "calls of root answered while user 65534 held " << held << " connections";
    // A client of the real client class, of a second user of the group in a
    // process of its own, registers too.
    test::SpawnOptions secondUser;
    secondUser.beforeExec = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65533) == 0; };
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.second.user", 5004, secondUser));
    EXPECT_TRUE(client.waitLine("connected ", 30s)) << daemonLog();
    std::cout << "[ figures  ] user 65534 with " << kProcesses << " processes held " << held
              << " connections; " << answered << " of 30 calls of root answered" << std::endl;
}

// Makes the daemon's socket reachable for other users of its group.
void openTheWayTo(const std::filesystem::path& root)
{
    for (const auto& dir : {root, root / "run", platform::paths::runDir(), platform::paths::runDir() / "xpc"}) {
        ::chmod(dir.c_str(), 0755);
    }
}

// Starts a program with the daemon's descriptor limit of 1,024, soft and hard.
test::SpawnOptions atALimitOf1024()
{
    test::SpawnOptions options;
    options.beforeExec = [] {
        const rlimit files{1024, 1024};
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
    };
    return options;
}

// Eight processes of one user of the socket's group, each making one call
// on sixteen connections with sixteen copies of /dev/null beside it, left
// the daemon at 1,024 descriptors holding 990 of them: every descriptor
// that came with a frame stayed with its connection, up to 16 each, and
// the HTTP server, the registry client and the files met "Too many open
// files". Now descriptors a frame does not refer to end its connection and
// are closed at once: the daemon holds no more than the reserve and the
// IPC shares of its budget, and root's calls and a controller's GETs are
// answered.
TEST_F(NMOSDaemonE2e, DescriptorsSentBesideCallsAreNotKeptAtALimitOf1024)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run peers as another user";
    }
    constexpr int kProcesses = 8;
    constexpr int kEach = 16;
    startDaemon(atALimitOf1024(), {"--socket-group", "65534"});
    ASSERT_TRUE(configure(nodeSettings()));
    ASSERT_TRUE(test::eventually([&] { return get("/x-nmos/node/v1.3/self").has_value(); })) << daemonLog();
    openTheWayTo(root_.path());
    const nmos::DescriptorBudget budget = nmos::descriptorBudget(1024);
    const std::size_t bound = budget.reserve + budget.ipcConnections + budget.ipcClients;

    test::SocketFlood::Options hostile;
    hostile.message = test::callFrame("ping:");
    hostile.uid = 65534;
    hostile.gid = 65534;
    hostile.descriptors = 16;
    test::UserFlood flood;
    ASSERT_TRUE(flood.start(xpc::servicePath(pellory::kNMOSMachServiceName), kProcesses, kEach, hostile));
    std::size_t most = 0;
    const auto sample = [&] { most = std::max(most, test::descriptorsOf(daemon_.pid())); };
    // Each connection made its call and was answered, or closed.
    ASSERT_TRUE(test::eventually([&] {
        sample();
        return flood.settled();
    }));
    ASSERT_FALSE(flood.failed()) << "a flood process could not become user 65534";

    // The flood goes on (it opens again what the daemon closed) while root
    // calls and a controller reads the node.
    int answered = 0;
    int read = 0;
    for (int i = 0; i < 20; ++i) {
        sample();
        answered += test::daemonAnswersPing(pellory::kNMOSMachServiceName,
                                            pellory::PelloryNMOSDaemonServiceProtocol())
                        ? 1
                        : 0;
        read += get("/x-nmos/node/v1.3/self").has_value() ? 1 : 0;
    }
    sample();
    EXPECT_EQ(answered, 20) << daemonLog();
    EXPECT_EQ(read, 20);
    EXPECT_LE(most, bound) << "the daemon held " << most << " descriptors";
    EXPECT_EQ(count(daemonLog(), "Too many open files"), 0u);
    std::cout << "[ figures  ] user 65534, " << kProcesses << " processes x " << kEach
              << " connections with 16 unused descriptors a call: the daemon held at most " << most
              << " descriptors (reserve and IPC shares " << bound << " of 1,024)" << std::endl;
}

// Nine processes of one user, registering seven clients each (a process's
// share at 1,024 descriptors), used to take all 57 places of the daemon's
// client table, and every other user's registration was refused, answered
// with the empty client ID that also answers a nil endpoint. Now one user
// holds the user's share and the others register; a refusal is an error
// that says so.
TEST_F(NMOSDaemonE2e, OneUsersProcessesTakeOnlyTheUsersShareOfClients)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run clients as other users";
    }
    constexpr int kProcesses = 9;
    const nmos::DescriptorBudget budget = nmos::descriptorBudget(1024);
    const std::size_t userShare = xpc::userShareOf(budget.ipcClients, budget.ipcClientsPerProcess);
    ASSERT_LT(userShare * 2, budget.ipcClients);
    startDaemon(atALimitOf1024(), {"--socket-group", "65534"});
    openTheWayTo(root_.path());

    std::vector<std::unique_ptr<test::Registrar>> users(kProcesses);
    for (auto& registrar : users) {
        registrar = std::make_unique<test::Registrar>();
        ASSERT_TRUE(registrar->start("nmos", static_cast<int>(budget.ipcClientsPerProcess), 65534)) << registrar->error();
    }
    std::size_t registered = 0;
    std::vector<std::string> refusals;
    for (auto& registrar : users) {
        ASSERT_TRUE(registrar->finish()) << daemonLog();
        registered += static_cast<std::size_t>(registrar->registered);
        refusals.insert(refusals.end(), registrar->refusals.begin(), registrar->refusals.end());
    }
    EXPECT_EQ(registered, userShare);
    ASSERT_EQ(refusals.size(), kProcesses * budget.ipcClientsPerProcess - userShare);
    const std::string refused = "refused " + std::to_string(static_cast<int>(daemons::kRegistrationRefused)) +
                                " registration refused: user 65534 has registered ";
    for (const auto& line : refusals) {
        EXPECT_EQ(line.rfind(refused, 0), 0u) << line;
    }

    // Another user of the group registers, and so does root.
    test::Registrar other;
    ASSERT_TRUE(other.start("nmos", 1, 65533)) << other.error();
    ASSERT_TRUE(other.finish());
    EXPECT_EQ(other.registered, 1) << (other.refusals.empty() ? std::string() : other.refusals[0]);
    auto callbacks = test::nmosClientCallbacks();
    const auto id = call("registerClient:reply:", {Value(callbacks->endpoint())});
    ASSERT_EQ(id.size(), 1u);
    EXPECT_FALSE(id[0].asString().empty());
    std::cout << "[ figures  ] at 1,024 descriptors: " << budget.ipcClients << " clients, " << userShare
              << " of one user, " << budget.ipcClientsPerProcess << " of one process; user 65534 with "
              << kProcesses << " processes registered " << registered << std::endl;
    callbacks->invalidate();
}

// The client shares of both daemons now come from the skeleton's
// descriptor budget. At 1,024 descriptors, another user registering 1,013
// clients over one connection and then 10 from each of 20 processes gets
// its process's share and then its user's, and no more; root's calls and a
// controller's GETs are answered and root registers.
TEST_F(NMOSDaemonE2e, AnotherUsersRegistrationsOverOneConnectionAndManyProcessesTakeOnlyItsShare)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run clients as other users";
    }
    constexpr int kOverOneConnection = 1013;
    constexpr int kProcesses = 20;
    constexpr int kEach = 10;
    const nmos::DescriptorBudget budget = nmos::descriptorBudget(1024);
    const std::size_t userShare = xpc::userShareOf(budget.ipcClients, budget.ipcClientsPerProcess);
    startDaemon(atALimitOf1024(), {"--socket-group", "65534"});
    ASSERT_TRUE(configure(nodeSettings()));
    ASSERT_TRUE(test::eventually([&] { return get("/x-nmos/node/v1.3/self").has_value(); })) << daemonLog();
    openTheWayTo(root_.path());

    test::RegistrationFlood flood("nmos", daemon_.pid(), kOverOneConnection, kProcesses, kEach);
    ASSERT_TRUE(flood.finished) << daemonLog();
    EXPECT_EQ(static_cast<std::size_t>(flood.firstProcess), budget.ipcClientsPerProcess);
    EXPECT_EQ(flood.registered, userShare);
    EXPECT_EQ(flood.refusals.size(), kOverOneConnection + kProcesses * kEach - userShare);

    int answered = 0;
    int read = 0;
    for (int i = 0; i < 20; ++i) {
        answered += test::daemonAnswersPing(pellory::kNMOSMachServiceName,
                                            pellory::PelloryNMOSDaemonServiceProtocol())
                        ? 1
                        : 0;
        read += get("/x-nmos/node/v1.3/self").has_value() ? 1 : 0;
    }
    EXPECT_EQ(answered, 20) << daemonLog();
    EXPECT_EQ(read, 20);
    auto callbacks = test::nmosClientCallbacks();
    const auto id = call("registerClient:reply:", {Value(callbacks->endpoint())});
    ASSERT_EQ(id.size(), 1u);
    EXPECT_FALSE(id[0].asString().empty());
    const std::size_t most = std::max(flood.mostDescriptors, test::descriptorsOf(daemon_.pid()));
    EXPECT_LE(most, budget.reserve + budget.ipcConnections + budget.ipcClients);
    EXPECT_EQ(count(daemonLog(), "Too many open files"), 0u);
    std::cout << "[ figures  ] at 1,024 descriptors: user 65534 registered " << flood.registered << " of "
              << kOverOneConnection + kProcesses * kEach << " (one connection and " << kProcesses
              << " processes; its share " << userShare << "); the daemon held at most " << most
              << " descriptors; " << answered << " of 20 calls of root answered" << std::endl;
    callbacks->invalidate();
}

// A client's identity was readable by every local user, and a registration
// under it removed whatever client held it, whoever that was: another user
// registering once under root's identity removed root's client and its
// devices, and the client never registered again. An identity is its
// user's: another user's registration under it is a client of its own and
// removes nothing, root's client and device stay. Root's own registration
// under it still replaces root's stale one, and only that: the client
// hears of it and registers again, and its device is back.
TEST_F(NMOSDaemonE2e, AnIdentityBelongsToTheUserWhoRegisteredIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run clients as other users";
    }
    constexpr const char* kIdentity = "e2e.identity.held";
    startDaemon({}, {"--socket-group", "65534"});
    ASSERT_TRUE(configure(nodeSettings()));
    openTheWayTo(root_.path());
    ClientProcess client;
    ASSERT_TRUE(client.start(kIdentity, 5004));
    const auto connected = client.waitLine("connected ");
    ASSERT_TRUE(connected);
    const std::string rootsClient = connected->substr(10);
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    test::Registrar other;
    ASSERT_TRUE(other.start("nmos", 1, 65534, std::string(kIdentity))) << other.error();
    ASSERT_TRUE(other.finish()) << daemonLog();
    ASSERT_EQ(other.registered, 1) << (other.refusals.empty() ? std::string() : other.refusals[0]);
    // What a removal takes off the node goes through the configuration
    // queue, before the answer to this call.
    call("getConfiguration:", {});
    EXPECT_TRUE(nodeListsTheClientsDevice());
    EXPECT_FALSE(contains(daemonLog(), "evicting stale"));

    test::Registrar same;
    ASSERT_TRUE(same.start("nmos", 1, 0, std::string(kIdentity))) << same.error();
    ASSERT_TRUE(same.finish()) << daemonLog();
    EXPECT_EQ(same.registered, 1) << (same.refusals.empty() ? std::string() : same.refusals[0]);
    EXPECT_TRUE(client.waitLine("disconnected")) << daemonLog();
    EXPECT_TRUE(client.waitLine("connected ")) << daemonLog();
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "evicting stale clientID=" + rootsClient)) << daemonLog();
    EXPECT_FALSE(contains(daemonLog(), "evicting stale clientID=" + other.clientIDs.at(0))) << daemonLog();
}

// An identity was held first come: after a daemon restart another local
// user who knew root's client's identity (the daemon wrote identities to
// its log) registered under it first, and root's client was refused for as
// long as that user held it. Now the other user's client and root's are
// both registered, each with its own device on the node, and the daemon's
// log names no identity.
TEST_F(NMOSDaemonE2e, AnotherUserFirstUnderRootsIdentityAfterARestartDoesNotKeepRootsClientOut)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run clients as other users";
    }
    constexpr const char* kIdentity = "e2e.identity.first-come";
    const ClientIds others{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c11",
                                          "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c21",
                                          "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c31"};
    startDaemon({}, {"--socket-group", "65534"});
    ASSERT_TRUE(configure(nodeSettings()));
    openTheWayTo(root_.path());
    ClientProcess rootsClient;
    ASSERT_TRUE(rootsClient.connect(kIdentity, 5004));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    // Root's client sleeps through the restart: the other user comes first.
    rootsClient.process().signal(SIGSTOP);
    daemon_.kill();
    startDaemon({}, {"--socket-group", "65534"});
    ASSERT_TRUE(configure({{"node_label", Value("After Restart")}}));
    openTheWayTo(root_.path());
    test::SpawnOptions otherUser;
    otherUser.beforeExec = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; };
    ClientProcess other;
    ASSERT_TRUE(other.start(kIdentity, 5006, otherUser, others));
    ASSERT_TRUE(other.waitLine("connected ", 30s)) << daemonLog();
    ASSERT_TRUE(test::eventually([&] { return listed("devices", others.device); })) << daemonLog();

    rootsClient.process().signal(SIGCONT);
    EXPECT_TRUE(rootsClient.waitLine("disconnected"));
    EXPECT_TRUE(rootsClient.waitLine("connected ", 30s)) << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        return nodeListsTheClientsDevice() && listed("devices", others.device) && listed("senders", others.sender) &&
               listed("receivers", others.receiver);
    })) << daemonLog();
    EXPECT_FALSE(contains(daemonLog(), "evicting stale"));
    EXPECT_FALSE(contains(daemonLog(), kIdentity)) << "the daemon's log names the identity:\n" << daemonLog();
}

TEST_F(NMOSDaemonE2e, AnActivationReachesTheOwnerAndASendersTransportFileIsTheDaemons)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.activation", 5004));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    // The sender's transport file is the SDP the daemon wrote for it.
    httplib::Client http("127.0.0.1", httpPort_);
    const std::string transport = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender) + "/transportfile";
    auto file = http.Get(transport);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 200) << file->body;
    EXPECT_TRUE(contains(file->body, "m=video 5004 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "a=source-filter: incl IN IP4 239.10.0.1 192.0.2.10\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "o=- 1700000000 ")) << file->body;
    const long long written = sessionVersionOf(file->body);
    // A transport change through the client rewrites it under a higher
    // version.
    client.send(std::string("transport ") + kSender + " 6000");
    ASSERT_TRUE(client.waitLine(std::string("answer transport ") + kSender + " 6000 YES"));
    file = http.Get(transport);
    ASSERT_TRUE(file);
    EXPECT_TRUE(contains(file->body, "m=video 6000 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "o=- 1700000000 ")) << file->body;
    EXPECT_GT(sessionVersionOf(file->body), written) << file->body;

    // An IS-05 activation of the receiver reaches its owner with the SDP.
    const std::string sdp =
        "v=0\r\no=- 99 7 IN IP4 192.0.2.50\r\ns=Camera 7\r\nt=0 0\r\nm=video 5020 RTP/AVP 98\r\n"
        "c=IN IP4 239.20.0.7/64\r\na=source-filter: incl IN IP4 239.20.0.7 192.0.2.50\r\n"
        "a=rtpmap:98 raw/90000\r\na=fmtp:98 sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=50; "
        "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN;\r\n";
    const json patch{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_file", {{"data", sdp}, {"type", "application/sdp"}}}};
    auto res = http.Patch("/x-nmos/connection/v1.1/single/receivers/" + std::string(kReceiver) + "/staged",
                          patch.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto line = client.waitLine(std::string("receiver ") + kReceiver + " " + kDevice + " ");
    ASSERT_TRUE(line) << daemonLog();
    const json dictionary = json::parse(line->substr(line->find('{')));
    EXPECT_EQ(dictionary.value("primaryIPAddress", ""), "239.20.0.7");
    EXPECT_EQ(dictionary.value("primaryPayloadPortNumber", 0), 5020);
    EXPECT_EQ(dictionary.value("senderName", ""), "Camera 7");
    EXPECT_EQ(dictionary.value("videoWidth", 0), 1280);

    // The client switches its sender off through the daemon; an IS-05
    // activation switches it on again and the owner hears of it.
    client.send(std::string("activate ") + kSender + " off");
    ASSERT_TRUE(client.waitLine(std::string("answer activate ") + kSender + " off YES"));
    const std::string sender = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender);
    auto active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->value("master_enable", true), false);
    res = http.Patch(sender + "/staged",
                     json{{"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}.dump(),
                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto activated = client.waitLine(std::string("sender ") + kSender + " " + kDevice + " on ");
    ASSERT_TRUE(activated) << daemonLog();
    const json parameters = json::parse(activated->substr(activated->find('{')));
    EXPECT_EQ(parameters.value("master_enable", false), true) << *activated;
    active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->value("master_enable", false), true);

    // An activation to a new destination: the transport file follows it,
    // whatever file the daemon hands the node, its source the sender's own.
    const json moved{{"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params", {{{"destination_ip", "239.10.0.99"}, {"destination_port", 6200},
                                            {"source_ip", "auto"}}}}};
    res = http.Patch(sender + "/staged", moved.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    active = get(sender + "/active");
    ASSERT_TRUE(active);
    EXPECT_EQ((*active)["transport_params"][0].value("source_ip", ""), "192.0.2.10") << active->dump();
    file = http.Get(transport);
    ASSERT_TRUE(file);
    EXPECT_TRUE(contains(file->body, "m=video 6200 RTP/AVP 96\r\n")) << file->body;
    EXPECT_TRUE(contains(file->body, "c=IN IP4 239.10.0.99/")) << file->body;
    EXPECT_TRUE(contains(file->body, "a=source-filter: incl IN IP4 239.10.0.99 192.0.2.10\r\n")) << file->body;
}

// IS-04 names the receiver a sender sends to when it was activated to a
// unicast destination, whatever address its transport file was written
// for; multicast and parked senders name none. The PTP clock claims no
// lock the daemon does not know of.
TEST_F(NMOSDaemonE2e, ASenderActivatedToAUnicastReceiverNamesItInTheNodeApi)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.unicast", 5004));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    const auto self = get("/x-nmos/node/v1.3/self");
    ASSERT_TRUE(self);
    EXPECT_EQ((*self)["clocks"][0].value("locked", true), false) << self->dump();

    httplib::Client http("127.0.0.1", httpPort_);
    const std::string staged = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender) + "/staged";
    constexpr const char* kPeer = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c99";
    struct Case {
        const char* destination;
        bool enable;
        json receiverID;
    } cases[] = {
        {"192.0.2.77", true, kPeer},      // unicast: named
        {"239.10.0.50", true, nullptr},   // multicast: to whoever joins
        {"192.0.2.78", true, kPeer},      // unicast again
        {"192.0.2.78", false, nullptr},   // parked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + (c.enable ? " on" : " off"));
        const json patch{{"master_enable", c.enable},
                         {"receiver_id", kPeer},
                         {"activation", {{"mode", "activate_immediate"}}},
                         {"transport_params", {{{"destination_ip", c.destination}, {"destination_port", 5004}}}}};
        const auto res = http.Patch(staged, patch.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const auto sender = get("/x-nmos/node/v1.3/senders/" + std::string(kSender));
        ASSERT_TRUE(sender);
        EXPECT_EQ((*sender)["subscription"], (json{{"receiver_id", c.receiverID}, {"active", c.enable}}))
            << sender->dump();
    }
}

// Every transport file the node serves, after every activation of either
// sender, passes sdpoker and an RFC 4566 check; each activation that
// changes a file raises its session version. The audio sender's dictionary
// names neither its encoding nor its source: its file still maps its
// payload type and filters on the sender's own address.
TEST_F(NMOSDaemonE2e, EveryServedTransportFilePassesSdpokerAndRfc4566AfterEveryActivation)
{
    constexpr const char* kAudioSender = "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c21";
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    test::SpawnOptions options;
    options.in = test::Redirect::pipe();
    options.out = test::Redirect::pipe();
    std::string error;
    auto client = test::ChildProcess::spawn({(test::programDir() / "nmos_test_client").string(), "e2e.files", kDevice,
                                             kSender, kReceiver, "5004", kAudioSender},
                                            options, &error);
    ASSERT_TRUE(client.started()) << error;
    ASSERT_TRUE(test::eventually([&] { return listed("senders", kSender) && listed("senders", kAudioSender); }))
        << daemonLog();

    httplib::Client http("127.0.0.1", httpPort_);
    const auto fileOf = [&](const std::string& id) {
        const auto res = http.Get("/x-nmos/connection/v1.1/single/senders/" + id + "/transportfile");
        return res && res->status == 200 ? res->body : std::string();
    };
    bool poked = true;
    std::map<std::string, long long> versions;
    const auto checkAll = [&](const std::string& when) {
        for (const std::string id : {kSender, kAudioSender}) {
            const std::string file = fileOf(id);
            SCOPED_TRACE(when + ", " + id + ":\n" + file);
            ASSERT_FALSE(file.empty());
            EXPECT_EQ(rfc4566Problems(file), "");
            const bool multicast = file.find("\r\nc=IN IP4 239.") != std::string::npos;
            const auto problems = test::sdpokerProblems(
                file, {multicast ? "multicast" : "unicast", id == kSender ? "videoOnly" : "audioOnly"}, root_.path());
            poked = poked && problems.has_value();
            EXPECT_EQ(problems.value_or(""), "");
            const long long version = sessionVersionOf(file);
            EXPECT_GE(version, versions[id]);
            versions[id] = version;
        }
    };
    checkAll("as added");
    const std::string audio = fileOf(kAudioSender);
    EXPECT_NE(audio.find("\r\na=rtpmap:97 L24/48000/8\r\n"), std::string::npos) << audio;

    struct Activation {
        const char* what;
        json legs;
    } activations[] = {
        {"to another group, source auto",
         {{{"destination_ip", "239.20.0.5"}, {"destination_port", 6000}, {"source_ip", "auto"}}}},
        {"to a unicast receiver", {{{"destination_ip", "192.0.2.99"}, {"destination_port", 6002}}}},
        {"back to a group, no source named", {{{"destination_ip", "239.20.0.6"}, {"destination_port", 6004}}}},
    };
    for (const std::string id : {kAudioSender, kSender}) {
        for (const Activation& a : activations) {
            const long long before = versions[id];
            const json patch{{"master_enable", true},
                             {"activation", {{"mode", "activate_immediate"}}},
                             {"transport_params", a.legs}};
            const auto res = http.Patch("/x-nmos/connection/v1.1/single/senders/" + id + "/staged", patch.dump(),
                                        "application/json");
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200) << res->body;
            checkAll(std::string(a.what) + " (" + id + ")");
            EXPECT_GT(versions[id], before) << a.what << ": the file changed, its version did not";
            const std::string destination = a.legs[0]["destination_ip"];
            if (destination.rfind("239.", 0) == 0) {
                // A group is joined by its source too (RFC 4570).
                const std::string file = fileOf(id);
                EXPECT_NE(file.find("a=source-filter: incl IN IP4 " + destination + " "), std::string::npos) << file;
            }
        }
    }
    client.kill();
    if (!poked) {
        GTEST_SKIP() << "sdpoker not usable here; the RFC 4566 checks ran";
    }
}

// A controller tells a changed transport file by a higher session version.
// The daemon builds its node again at a configuration change and a client
// replays its senders after a restart; a file changed by either is served
// under a higher version than any before it, and a file that did not
// change keeps its version.
TEST_F(NMOSDaemonE2e, ATransportFilesVersionOnlyGoesUpAcrossNodeRebuildsAndDaemonRestarts)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.versions", 5004));
    ASSERT_TRUE(test::eventually([&] { return listed("senders", kSender); })) << daemonLog();

    const std::string sender = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender);
    const auto served = [&] {
        httplib::Client http("127.0.0.1", httpPort_);
        http.set_connection_timeout(10);
        http.set_read_timeout(10);
        const auto res = http.Get(sender + "/transportfile");
        return res && res->status == 200 ? res->body : std::string();
    };
    // A controller sends the sender somewhere else.
    const auto move = [&](int port) {
        httplib::Client http("127.0.0.1", httpPort_);
        const json patch{{"master_enable", true},
                         {"activation", {{"mode", "activate_immediate"}}},
                         {"transport_params", {{{"destination_ip", "239.20.0.9"}, {"destination_port", port}}}}};
        const auto res = http.Patch(sender + "/staged", patch.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        ASSERT_TRUE(contains(served(), "m=video " + std::to_string(port) + " ")) << served();
    };
    // The node built again with `label`, the client's sender on it.
    const auto rebuiltAs = [&](const std::string& label) {
        return test::eventually([&] {
            const auto self = get("/x-nmos/node/v1.3/self");
            return self && self->value("label", "") == label && listed("senders", kSender);
        });
    };

    const std::string asAdded = served();
    ASSERT_GT(sessionVersionOf(asAdded), 0) << asAdded;
    EXPECT_EQ(served(), asAdded) << "polled unchanged";
    ASSERT_TRUE(configure({{"node_label", Value("Rebuilt")}}));
    ASSERT_TRUE(rebuiltAs("Rebuilt")) << daemonLog();
    EXPECT_EQ(served(), asAdded) << "the node built again serves the same file under the same version";

    move(6100);
    const long long moved = sessionVersionOf(served());
    EXPECT_GT(moved, sessionVersionOf(asAdded));
    ASSERT_TRUE(configure({{"node_label", Value("Rebuilt Again")}}));
    ASSERT_TRUE(rebuiltAs("Rebuilt Again")) << daemonLog();
    const std::string afterRebuild = served();
    EXPECT_TRUE(contains(afterRebuild, "m=video 5004 ")) << afterRebuild;
    EXPECT_GT(sessionVersionOf(afterRebuild), moved) << "the file changed back at the rebuild:\n" << afterRebuild;

    move(6200);
    const long long movedAgain = sessionVersionOf(served());
    EXPECT_GT(movedAgain, sessionVersionOf(afterRebuild));
    daemon_.kill();
    ASSERT_TRUE(client.waitLine("disconnected"));
    startDaemon();
    ASSERT_TRUE(configure({{"node_label", Value("After Restart")}}));
    ASSERT_TRUE(client.waitLine("connected "));
    ASSERT_TRUE(rebuiltAs("After Restart")) << daemonLog();
    const std::string afterRestart = served();
    SCOPED_TRACE(afterRestart);
    EXPECT_TRUE(contains(afterRestart, "m=video 5004 "));
    EXPECT_GT(sessionVersionOf(afterRestart), movedAgain) << "the file changed back at the restart";
    EXPECT_EQ(served(), afterRestart) << "polled unchanged";
    EXPECT_EQ(rfc4566Problems(afterRestart), "");
    const auto problems = test::sdpokerProblems(afterRestart, {"multicast", "videoOnly"}, root_.path());
    EXPECT_EQ(problems.value_or(""), "");
    client.process().kill();
    if (!problems) {
        GTEST_SKIP() << "sdpoker not usable here; the versions and the RFC 4566 checks ran";
    }
}

TEST_F(NMOSDaemonE2e, AKilledClientsResourcesLeaveTheNodeAndTheRegistry)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.killed", 5004));
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    ASSERT_TRUE(test::eventually([&] { return registry_.has(std::string("device/") + kDevice); }));

    client.process().kill();
    EXPECT_TRUE(test::eventually([&] { return !listed("devices", kDevice) && !listed("senders", kSender); }))
        << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        return !registry_.has(std::string("device/") + kDevice) && !registry_.has(std::string("sender/") + kSender) &&
               !registry_.has(std::string("receiver/") + kReceiver);
    })) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "removing client and its devices"));
    EXPECT_TRUE(registry_.has(std::string("node/") + kNodeID));
}

// Two local clients publish a device each, with a sender and a receiver;
// the registry refuses client B's sender (400) and, as registries do,
// drops a node that sent no heartbeat for 2.4 intervals (12 s for 5 s).
// The refusal stays the sender's: heartbeats keep their interval, nothing
// is dropped, every other resource of both clients (B's receiver, which
// comes after the sender, included) stays listed, the refused sender is
// asked again ever less often (1 s, then 2 s, 4 s... apart), and the daemon
// logs the registry's reason once.
TEST_F(NMOSDaemonE2e, ARegistryThatRefusesOneClientsSenderKeepsEveryOtherResourceAndTheHeartbeats)
{
    constexpr std::chrono::milliseconds kBeat{1000};
    constexpr std::size_t kBeatsWatched = 12;
    const ClientIds b{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c11", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c21",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c31"};
    const std::string refused = "sender/" + b.sender;
    registry_.setGarbageCollection(kBeat * 12 / 5);
    registry_.script("POST", refused, 400, Registry::kAlways, "the sender's flow is not acceptable");
    test::SpawnOptions options;
    options.env = {{"ZIR_NMOS_HEARTBEAT_MS", std::to_string(kBeat.count())}};
    startDaemon(options);
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess clientA;
    ASSERT_TRUE(clientA.connect("e2e.refused-a", 5004));
    ASSERT_TRUE(test::eventually([&] { return registry_.has(std::string("receiver/") + kReceiver); })) << daemonLog();
    ClientProcess clientB;
    ASSERT_TRUE(clientB.connect("e2e.refused-b", 5006, {}, b));
    ASSERT_TRUE(test::eventually([&] { return registry_.answered("POST", refused, 400) > 0; })) << daemonLog();
    const auto from = std::chrono::steady_clock::now();

    const auto everyOther = [&] {
        std::set<std::string> keys = nodeResources();
        keys.erase(refused);
        return keys;
    };
    EXPECT_TRUE(test::eventually([&] {
        return registry_.has("receiver/" + b.receiver) && registryResources() == everyOther();
    })) << testing::PrintToString(registryResources());
    const auto beatsSince = [&] {
        const auto beats = registry_.heartbeats();
        return static_cast<std::size_t>(
            std::count_if(beats.begin(), beats.end(), [&](const auto& t) { return t > from; }));
    };
    EXPECT_TRUE(test::eventually([&] { return beatsSince() >= kBeatsWatched; }, kBeat * kBeatsWatched * 3));
    const auto gap = registry_.longestHeartbeatGap(from, std::chrono::steady_clock::now());
    std::printf("one client's sender refused: %zu heartbeats, longest gap %lld ms, %zu node drops\n", beatsSince(),
                static_cast<long long>(gap.count()), registry_.nodeDrops());
    RecordProperty("longest_heartbeat_gap_ms", std::to_string(gap.count()));
    EXPECT_LT(gap, 2 * kBeat) << "the longest time without a heartbeat";
    EXPECT_EQ(registry_.nodeDrops(), 0u);
    const auto listed = everyOther();
    EXPECT_EQ(registryResources(), listed);
    // The node, two devices, two sources, two flows, two senders less the
    // refused one and two receivers.
    EXPECT_EQ(listed.size(), 10u) << testing::PrintToString(listed);
    const auto attempts = registry_.arrivals("POST " + refused + " ");
    EXPECT_GE(attempts.size(), 3u) << "a refusal is asked again";
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], kBeat * (1 << std::min<std::size_t>(i - 1, 3)))
            << "between attempts " << i << " and " << i + 1;
    }
    EXPECT_EQ(count(daemonLog(), "registry refused sender " + b.sender +
                                     " with HTTP 400: the sender's flow is not acceptable; retried with back-off"),
              1u)
        << daemonLog();
}

// A local client quits and the registry answers the first DELETE of its
// resources 503: the withdrawal is retried without registering the node
// again, and the registry ends with exactly the resources the node lists,
// the other client's included.
TEST_F(NMOSDaemonE2e, AWithdrawalAnswered503IsRetriedAndTheRegistryEndsWithTheNodesResources)
{
    const ClientIds b{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c12", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c22",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c32"};
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess clientA;
    ASSERT_TRUE(clientA.connect("e2e.withdrawal-a", 5004));
    ClientProcess clientB;
    ASSERT_TRUE(clientB.connect("e2e.withdrawal-b", 5006, {}, b));
    ASSERT_TRUE(test::eventually([&] {
        return listed("receivers", b.receiver) && registry_.has("receiver/" + b.receiver) &&
               registryResources() == nodeResources();
    })) << daemonLog();

    registry_.script("DELETE", "", 503, 1);
    clientB.send("quit");
    ASSERT_TRUE(clientB.waitLine("quit"));
    EXPECT_TRUE(test::eventually([&] { return !listed("devices", b.device); })) << daemonLog();
    EXPECT_TRUE(test::eventually([&] {
        const auto held = registryResources();
        return held == nodeResources() && held.count("device/" + b.device) == 0 && held.count("sender/" + b.sender) == 0;
    })) << testing::PrintToString(registryResources()) << "\n" << daemonLog();
    const auto answers = registry_.answers();
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& a) { return a.rfind("DELETE ", 0) == 0 && a.size() > 4 && a.substr(a.size() - 4) == " 503"; }),
              1)
        << testing::PrintToString(answers);
    const std::string node = std::string("node/") + kNodeID;
    EXPECT_EQ(registry_.answered("POST", node, 201) + registry_.answered("POST", node, 200), 1u)
        << "the node registered again";
}

// The registry answers every request 3 to 8 s late, having carried it out
// as it came (a registry under load), for eight heartbeat intervals. The
// heartbeat is 3 s here and the registry drops a node not heard from for
// 2.4 intervals (7.2 s; 12 s for the usual 5 s); the request time-out stays
// 3 s, so nothing is answered in time. Meanwhile one client quits and
// another starts. The registry never drops the node, hears from it at least
// every two intervals, never sees it registered again, and within three
// intervals (15 s for 5 s) of answering in time again holds exactly what
// the node lists, and keeps it.
TEST_F(NMOSDaemonE2e, ThroughARegistryAnsweringEverythingLateTheNodeStaysRegisteredAndEndsExact)
{
    constexpr std::chrono::milliseconds kBeat{3000};
    const ClientIds b{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c13", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c23",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c33"};
    const ClientIds c{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c14", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c24",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c34"};
    registry_.setGarbageCollection(kBeat * 12 / 5);
    test::SpawnOptions options;
    options.env = {{"ZIR_NMOS_HEARTBEAT_MS", std::to_string(kBeat.count())}};
    startDaemon(options);
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess clientA;
    ASSERT_TRUE(clientA.connect("e2e.late-a", 5004));
    ClientProcess clientB;
    ASSERT_TRUE(clientB.connect("e2e.late-b", 5006, {}, b));
    const auto exact = [&] { return registryResources() == nodeResources(); };
    ASSERT_TRUE(test::eventually([&] { return listed("receivers", b.receiver) && exact(); }, 30s, 100ms))
        << daemonLog();

    const auto from = std::chrono::steady_clock::now();
    registry_.setAnswerDelay(3000ms, 8000ms, Registry::CarryOut::OnArrival);
    // The scenario's pace: the clients come and go while the registry is
    // slow.
    std::this_thread::sleep_until(from + kBeat);
    clientB.send("quit");
    ASSERT_TRUE(clientB.waitLine("quit"));
    ASSERT_TRUE(test::eventually([&] { return !listed("devices", b.device); }, 30s, 100ms));
    std::this_thread::sleep_until(from + 2 * kBeat);
    ClientProcess clientC;
    ASSERT_TRUE(clientC.connect("e2e.late-c", 5008, {}, c));
    ASSERT_TRUE(test::eventually([&] { return listed("receivers", c.receiver); }, 30s, 100ms));
    std::this_thread::sleep_until(from + 8 * kBeat);
    registry_.setAnswerDelay(0ms, 0ms);
    const auto recovered = std::chrono::steady_clock::now();

    const bool exactAgain = test::eventually(
        [&] { return registry_.has("receiver/" + c.receiver) && !registry_.has("device/" + b.device) && exact(); },
        kBeat * 3, 100ms);
    const auto took = std::chrono::steady_clock::now() - recovered;
    EXPECT_TRUE(exactAgain) << testing::PrintToString(registryResources()) << "\n"
                            << testing::PrintToString(nodeResources());
    const auto settled = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually([&] { return registry_.heartbeats().back() > settled + kBeat; }, 30s, 100ms));
    EXPECT_TRUE(exact()) << "exact, and kept";
    const auto gap = registry_.longestHeartbeatGap(from, std::chrono::steady_clock::now());
    const std::string node = std::string("node/") + kNodeID;
    const std::size_t registrations = registry_.answered("POST", node, 201) + registry_.answered("POST", node, 200);
    std::printf("every answer 3-8 s late for 24 s: longest heartbeat gap %lld ms, %zu node drops, %zu node "
                "registrations, exact %lld ms after the registry answered in time again\n",
                static_cast<long long>(gap.count()), registry_.nodeDrops(), registrations,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("longest_heartbeat_gap_ms", std::to_string(gap.count()));
    EXPECT_LT(gap, 2 * kBeat) << "the longest time without a heartbeat";
    EXPECT_EQ(registry_.nodeDrops(), 0u);
    EXPECT_EQ(registrations, 1u) << "the node registered again";
}

// A refusal that ends without anything of the node changing: the registry
// forgot the node and refuses its POST (400) for 10 s; or refuses it from
// the start for 10 s while a client adds a device and a sender; or answers
// a new client's sender 409 for 10 s (as while another node holds its ID).
// Within 60 s of the refusal's start the registry holds exactly what the
// node lists, without any reconfiguration; the refusal was asked again and
// logged once.
struct RefusalThatEnds {
    const char* name;
    enum Start { NodeForgotten, NodeFromTheStart, NewSender } start;
    int status;
};

void PrintTo(const RefusalThatEnds& r, std::ostream* os)
{
    *os << r.name;
}

class NMOSDaemonRefusalThatEnds : public NMOSDaemonE2e, public ::testing::WithParamInterface<RefusalThatEnds> {};

TEST_P(NMOSDaemonRefusalThatEnds, LeavesTheRegistryExactWithoutReconfiguration)
{
    const RefusalThatEnds& refusal = GetParam();
    constexpr auto kRefusal = 10s;
    const ClientIds b{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c15", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c25",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c35"};
    const std::string key =
        refusal.start == RefusalThatEnds::NewSender ? "sender/" + b.sender : std::string("node/") + kNodeID;
    const std::string what = refusal.start == RefusalThatEnds::NewSender ? "sender " + b.sender
                                                                         : std::string("node ") + kNodeID;
    const std::string error = "held by another node";
    registry_.setGarbageCollection(12s);
    startDaemon();
    const auto exact = [&] { return registryResources() == nodeResources(); };
    std::chrono::steady_clock::time_point from;
    ClientProcess clientA;
    ClientProcess clientB;
    if (refusal.start == RefusalThatEnds::NodeFromTheStart) {
        from = std::chrono::steady_clock::now();
        registry_.scriptFor("POST", key, refusal.status, kRefusal, error);
        ASSERT_TRUE(configure(nodeSettings()));
        ASSERT_TRUE(clientA.connect("e2e.refusal-a", 5004));
    } else {
        ASSERT_TRUE(configure(nodeSettings()));
        ASSERT_TRUE(clientA.connect("e2e.refusal-a", 5004));
        ASSERT_TRUE(test::eventually([&] { return listed("receivers", kReceiver) && exact(); }, 30s, 100ms))
            << daemonLog();
        from = std::chrono::steady_clock::now();
        registry_.scriptFor("POST", key, refusal.status, kRefusal, error);
        if (refusal.start == RefusalThatEnds::NodeForgotten) {
            registry_.forgetAll();
        } else {
            ASSERT_TRUE(clientB.connect("e2e.refusal-b", 5006, {}, b));
        }
    }
    ASSERT_TRUE(test::eventually([&] { return registry_.answered("POST", key, refusal.status) > 0; }, 30s, 100ms))
        << daemonLog();
    const bool exactAgain = test::eventually(
        [&] {
            return registry_.has(std::string("receiver/") + kReceiver) &&
                   (refusal.start != RefusalThatEnds::NewSender || registry_.has("sender/" + b.sender)) && exact();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(from + 60s - std::chrono::steady_clock::now()), 100ms);
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_TRUE(exactAgain) << testing::PrintToString(registryResources()) << "\n"
                            << testing::PrintToString(registry_.answers()) << "\n"
                            << daemonLog();
    std::printf("%s: %zu refusals, exact %lld ms after the refusal began\n", refusal.name,
                registry_.answered("POST", key, refusal.status),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(registry_.answered("POST", key, refusal.status), 2u) << "the refusal was asked again";
    EXPECT_EQ(count(daemonLog(), "registry refused " + what + " with HTTP " + std::to_string(refusal.status) + ": " +
                                     error + "; retried with back-off"),
              1u)
        << daemonLog();
}

INSTANTIATE_TEST_SUITE_P(
    Registration, NMOSDaemonRefusalThatEnds,
    ::testing::Values(RefusalThatEnds{"NodeRefusedAfterTheRegistryForgotIt", RefusalThatEnds::NodeForgotten, 400},
                      RefusalThatEnds{"NodeRefusedFromTheStart", RefusalThatEnds::NodeFromTheStart, 400},
                      RefusalThatEnds{"SenderInConflict", RefusalThatEnds::NewSender, 409}),
    [](const ::testing::TestParamInfo<RefusalThatEnds>& info) { return std::string(info.param.name); });

// Client A changes its sender's label 200 times a second for 12 s while the
// registry answers every request 20 to 40 ms late, slower than the changes
// come. Every resource still gets its turn: client B, which starts
// meanwhile, has its resources in the registry within 3 s of connecting;
// A's sender reaches it with labels of the relabelling; client C's
// resources leave it within 3 s of its quitting; A's last label reaches
// the registry once the changes end, with no backlog of labels sent
// after them, and the registry ends exact.
TEST_F(NMOSDaemonE2e, ASenderRelabelledFasterThanTheRegistryAnswersStarvesNoOtherResource)
{
    constexpr int kPerSecond = 200;
    constexpr int kChanges = kPerSecond * 12;
    const ClientIds b{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c16", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c26",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c36"};
    const ClientIds c{"5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c17", "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c27",
                      "5d1a6f0e-3c1b-4c55-9a4e-6b0f8a1d2c37"};
    const auto keysOf = [](const ClientIds& ids) {
        return std::vector<std::string>{"device/" + ids.device, "sender/" + ids.sender, "receiver/" + ids.receiver};
    };
    // A client's device, sender and receiver are all in the registry (or
    // all out of it), and so are the sources and flows the node lists (or
    // no longer lists): a client's source and flow are named after its
    // sender.
    const auto allOf = [&](const ClientIds& ids, bool in) {
        const auto registry = registryResources();
        const auto node = nodeResources();
        for (const auto& key : keysOf(ids)) {
            if ((registry.count(key) > 0) != in) {
                return false;
            }
        }
        const auto& from = in ? node : registry;
        const auto& to = in ? registry : node;
        for (const auto& key : from) {
            if ((key.rfind("source/", 0) == 0 || key.rfind("flow/", 0) == 0) && to.count(key) == 0) {
                return false;
            }
        }
        return true;
    };
    registry_.setAnswerDelay(20ms, 40ms);
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess clientA;
    ASSERT_TRUE(clientA.connect("e2e.churn-a", 5004));
    ClientProcess clientC;
    ASSERT_TRUE(clientC.connect("e2e.churn-c", 5008, {}, c));
    const auto exact = [&] { return registryResources() == nodeResources(); };
    ASSERT_TRUE(test::eventually([&] { return listed("receivers", c.receiver) && exact(); }, 30s, 100ms))
        << daemonLog();

    const auto churnStart = std::chrono::steady_clock::now();
    clientA.send("relabel " + std::to_string(kChanges) + " " + std::to_string(kPerSecond));
    const std::string sender = std::string("sender/") + kSender;
    // The node's own label for A's sender: the relabelling under way there.
    const auto nodeLabel = [&] {
        const auto self = get("/x-nmos/node/v1.3/senders/" + std::string(kSender));
        return self && self->is_object() ? self->value("label", std::string()) : std::string();
    };
    ASSERT_TRUE(test::eventually([&] { return nodeLabel().rfind("Video Out ", 0) == 0; }, 30s, 20ms));

    std::this_thread::sleep_until(churnStart + 2s);
    ClientProcess clientB;
    ASSERT_TRUE(clientB.connect("e2e.churn-b", 5006, {}, b));
    const auto bConnected = std::chrono::steady_clock::now();
    const bool bIn = test::eventually([&] { return allOf(b, true); }, 3s, 20ms);
    const auto bTook = std::chrono::steady_clock::now() - bConnected;
    EXPECT_TRUE(bIn) << "client B's resources: " << testing::PrintToString(registryResources());
    // A's own sender takes its turns as well: a label of the relabelling
    // reaches the registry while it goes on.
    EXPECT_TRUE(test::eventually([&] { return registry_.labelOf(sender).rfind("Video Out ", 0) == 0; }, 3s, 20ms))
        << "the registry holds \"" << registry_.labelOf(sender) << "\" for A's sender";

    std::this_thread::sleep_until(churnStart + 6s);
    clientC.send("quit");
    ASSERT_TRUE(clientC.waitLine("quit"));
    const auto cQuit = std::chrono::steady_clock::now();
    const bool cOut = test::eventually([&] { return allOf(c, false); }, 3s, 20ms);
    const auto cTook = std::chrono::steady_clock::now() - cQuit;
    EXPECT_TRUE(cOut) << "client C's resources: " << testing::PrintToString(registryResources());

    const auto done = clientA.waitLine("relabelled ", 60s);
    ASSERT_TRUE(done);
    const auto churnEnd = std::chrono::steady_clock::now();
    const std::size_t requestsAtEnd = registry_.requests().size();
    const std::string last = done->substr(std::string("relabelled ").size());
    const bool lastIn = test::eventually([&] { return registry_.labelOf(sender) == last; }, 30s, 20ms);
    const auto lastTook = std::chrono::steady_clock::now() - churnEnd;
    EXPECT_TRUE(lastIn) << "the registry holds \"" << registry_.labelOf(sender) << "\", not \"" << last << "\"";
    // The node sends the newest label, not a backlog of the ones it
    // missed: once the changes end, the sender's POST on its way, one of a
    // label the daemon took while the last changes still came in, and the
    // last label's are all that may go, however slowly a loaded machine
    // carries them.
    {
        const auto after = registry_.requests();
        const auto postsAfterEnd =
            std::count_if(after.begin() + static_cast<std::ptrdiff_t>(std::min(requestsAtEnd, after.size())),
                          after.end(), [&](const std::string& r) { return r.rfind("POST " + sender + " ", 0) == 0; });
        EXPECT_LE(postsAfterEnd, 3) << "POSTs of A's sender after its changes ended";
    }
    EXPECT_TRUE(test::eventually(exact, 30s, 100ms)) << testing::PrintToString(registryResources());
    const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const auto requests = registry_.requests();
    const auto postsOf = [&](const std::string& key) {
        return std::count_if(requests.begin(), requests.end(),
                             [&](const std::string& r) { return r.rfind("POST " + key + " ", 0) == 0; });
    };
    std::printf("%d relabels in %lld ms: client B in %lld ms, client C out in %lld ms, last label in %lld ms; "
                "%zu requests, %ld POSTs of A's sender, %zu heartbeats\n",
                kChanges, ms(churnEnd - churnStart), ms(bTook), ms(cTook), ms(lastTook), requests.size(),
                static_cast<long>(postsOf(sender)), registry_.heartbeats().size());
    RecordProperty("client_b_registered_ms", std::to_string(ms(bTook)));
    RecordProperty("client_c_withdrawn_ms", std::to_string(ms(cTook)));
    RecordProperty("last_label_ms", std::to_string(ms(lastTook)));
}

TEST_F(NMOSDaemonE2e, AClientReplaysItsDevicesAfterADaemonRestart)
{
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.start("e2e.restart", 5004));
    const auto first = client.waitLine("connected ");
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();

    daemon_.kill();
    ASSERT_TRUE(client.waitLine("disconnected"));
    startDaemon();
    // The stored configuration builds the node again (at once where the
    // host has a LAN, else at this update).
    ASSERT_TRUE(configure({{"node_label", Value("After Restart")}}));
    const auto second = client.waitLine("connected ");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice(); })) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "[DEBUG][DEVICE] registerClient: assigning clientID="));
    EXPECT_FALSE(contains(daemonLog(), "evicting stale clientID"));
}

// How the daemon is told to stop, and whether the registry answers the
// stop's DELETEs.
struct Stopping {
    const char* name;
    int signal;
    bool registryHoldsDeletes; // holds every DELETE unanswered (a registry that hangs)
};

void PrintTo(const Stopping& s, std::ostream* os)
{
    *os << s.name;
}

class NMOSDaemonStop : public NMOSDaemonE2e, public ::testing::WithParamInterface<Stopping> {};

// The service manager stops the daemon with SIGTERM and kills it 5 s later;
// SIGINT is a stop typed at a terminal. Registered with a client's device,
// sender and receiver, the daemon unregisters its node (children before
// the node) and exits 0 on its own, well before a SIGKILL would come, the
// registry then holding nothing of it. Where the registry holds every
// DELETE unanswered, the daemon still exits 0, giving up on them. Started
// again, the daemon registers its node at once, afresh. The times are
// printed (a loaded machine only makes them longer); the deadlines here
// bound a hang.
TEST_P(NMOSDaemonStop, UnregistersTheNodeAndExitsZero)
{
    const Stopping& stopping = GetParam();
    const std::string node = std::string("node/") + kNodeID;
    startDaemon();
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.stop", 5004));
    ASSERT_TRUE(test::eventually([&] {
        const auto held = registryResources();
        return held.count(std::string("receiver/") + kReceiver) > 0 && held == nodeResources();
    })) << daemonLog();
    const std::set<std::string> registered = registryResources();
    if (stopping.registryHoldsDeletes) {
        registry_.delay("DELETE", "", 60s, Registry::kAlways);
    }

    const auto signalled = std::chrono::steady_clock::now();
    daemon_.signal(stopping.signal);
    const auto status = daemon_.waitFor(30s);
    const auto exited = std::chrono::steady_clock::now();
    ASSERT_TRUE(status) << "the daemon did not end on its own\n" << daemonLog();
    EXPECT_EQ(test::exitCodeOf(*status), 0) << daemonLog();
    EXPECT_TRUE(contains(daemonLog(), "node stopped in")) << daemonLog();
    const auto ms = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - signalled).count();
    };
    std::cout << "[ measured ] " << stopping.name << ": signal to exit " << ms(exited) << " ms" << std::endl;

    const auto nodeDeletes = registry_.came("DELETE " + node);
    if (stopping.registryHoldsDeletes) {
        // The first DELETE is held; nothing more is asked of a registry that
        // hangs.
        EXPECT_EQ(registry_.came("DELETE ").size(), 1u) << testing::PrintToString(registry_.requests());
        return;
    }
    EXPECT_TRUE(registryResources().empty()) << testing::PrintToString(registryResources());
    ASSERT_EQ(nodeDeletes.size(), 1u) << testing::PrintToString(registry_.requests());
    std::cout << "[ measured ] " << stopping.name << ": signal to the registry holding nothing of the node "
              << ms(nodeDeletes.front()) << " ms" << std::endl;
    // Children first: every other resource's DELETE came before the node's.
    const auto requests = registry_.requests();
    const auto nodeAt = std::find(requests.begin(), requests.end(), "DELETE " + node);
    for (const std::string& key : registered) {
        if (key != node) {
            EXPECT_NE(std::find(requests.begin(), nodeAt, "DELETE " + key), nodeAt)
                << key << " not deleted before the node: " << testing::PrintToString(requests);
        }
    }

    // Started again: the stored configuration builds the node (at once
    // where the host has a LAN, else at this update), which the registry
    // takes as new.
    const std::size_t answers = registry_.answers().size();
    const auto restarted = std::chrono::steady_clock::now();
    startDaemon();
    ASSERT_TRUE(configure({{"node_label", Value("After Stop")}}));
    ASSERT_TRUE(test::eventually([&] { return registry_.has(node); })) << daemonLog();
    std::cout << "[ measured ] " << stopping.name << ": restart to the node registered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        restarted)
                     .count()
              << " ms" << std::endl;
    const auto all = registry_.answers();
    const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(answers), all.end());
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(since.front(), "POST " + node + " 201") << testing::PrintToString(since);
}

INSTANTIATE_TEST_SUITE_P(Stop, NMOSDaemonStop,
                         ::testing::Values(Stopping{"Sigterm", SIGTERM, false}, Stopping{"Sigint", SIGINT, false},
                                           Stopping{"SigtermWithARegistryHoldingEveryDelete", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<Stopping>& info) { return std::string(info.param.name); });

TEST_F(NMOSDaemonE2e, TheServiceManagerStartsAndStopsTheRealDaemon)
{
    auto service = platform::service::AppService::daemonService(pellory::kNMOSDaemonPlistName, test::programDir(),
                                                                platform::service::Backend::Supervisor);
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), platform::service::Status::Enabled);
    EXPECT_TRUE(test::eventually([&] {
        auto c = xpc::Connection::toService(pellory::kNMOSMachServiceName);
        c->setRemoteInterface(pellory::PelloryNMOSDaemonServiceProtocol());
        c->resume();
        const auto r = xpc::callAndWait(c, "ping:", {}, 5s);
        c->invalidate();
        return r.values && r.values->at(0) == Value(true);
    }));
    EXPECT_TRUE(service.unregisterService(&error)) << error;
    EXPECT_EQ(service.status(), platform::service::Status::NotRegistered);
}

// The daemon started in a network namespace of its own, which has no LAN
// at first: it waits, and builds its node as soon as an interface with a
// routable IPv4 address comes up there.
TEST_F(NMOSDaemonE2e, WithoutALanTheNodeWaitsForTheNetworkMonitor)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace of its own";
    }
    {
        auto probe = test::ChildProcess::spawn({"unshare", "--net", "ip", "link", "add", "zirprobe0", "type", "veth",
                                                "peer", "name", "zirprobe1"});
        const auto status = probe.started() ? probe.waitFor(60s) : std::nullopt;
        if (!status || test::exitCodeOf(*status) != 0) {
            GTEST_SKIP() << "network namespaces with veth pairs are not available here";
        }
    }
    // A registry is named so that the node never turns to DNS-SD: the
    // system bus is reachable from any namespace, multicast DNS must not be.
    root_.write(kFile, R"({"node_label": "Waiting", "registry_ip": "127.0.0.1", "registry_port": )" +
                           std::to_string(registry_.port()) + R"(, "http_port": )" + std::to_string(httpPort_) + "}");
    test::SpawnOptions options;
    options.beforeExec = [] { return ::unshare(CLONE_NEWNET) == 0; };
    startDaemon(options);
    ASSERT_TRUE(test::eventually([&] {
        return contains(daemonLog(), "no LAN interface at startup; deferring NMOS node until network is ready");
    })) << daemonLog();
    EXPECT_FALSE(contains(daemonLog(), "node (re)built"));
    const std::string ns = "--net=/proc/" + std::to_string(daemon_.pid()) + "/ns/net";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"nsenter", ns, "ip", "link", "add", "zirlan0", "type", "veth", "peer", "name",
                                   "zirlan1"},
          std::vector<std::string>{"nsenter", ns, "ip", "addr", "add", "10.213.0.1/24", "dev", "zirlan0"},
          std::vector<std::string>{"nsenter", ns, "ip", "link", "set", "zirlan1", "up"},
          std::vector<std::string>{"nsenter", ns, "ip", "link", "set", "zirlan0", "up"}}) {
        std::string error;
        auto step = test::ChildProcess::spawn(command, {}, &error);
        ASSERT_TRUE(step.started()) << error;
        const auto status = step.waitFor(60s);
        ASSERT_TRUE(status && test::exitCodeOf(*status) == 0) << command[3] << " " << command[4] << " " << command[5];
    }
    EXPECT_TRUE(test::eventually([&] {
        return contains(daemonLog(), "PelloryNMOSDaemonService: LAN interface is up; building NMOS node now");
    })) << daemonLog();
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "node (re)built label=Waiting"); }))
        << daemonLog();
}

// A controller on another host (127.0.0.2 here): one GET on a connection
// of its own; the whole answer, or what went wrong (also when connecting,
// sending or any one wait for the answer took longer than `deadline`).
std::string controllerGet(int port, const std::string& path, std::chrono::seconds deadline = 10s)
{
    platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{static_cast<time_t>(deadline.count()), 0};
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return std::string("connect: ") + std::strerror(errno);
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::string("send: ") + std::strerror(errno);
    }
    std::string answer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n == 0) {
            return answer.empty() ? "closed unanswered" : answer;
        }
        if (n < 0) {
            return std::string("recv: ") + std::strerror(errno);
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
}

// A controller's kept-alive connection from 127.0.0.1: one GET at a time
// on it, its whole answer (read by its Content-Length) or what went wrong.
class KeptController {
public:
    explicit KeptController(int port, std::chrono::seconds deadline = 10s)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{static_cast<time_t>(deadline.count()), 0};
        if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            fd_.reset();
        }
    }
    // Closed by the node (or never connected).
    bool closed() const { return !fd_; }
    std::string get(const std::string& path)
    {
        if (!fd_) {
            return "closed before";
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: node\r\n\r\n";
        if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            fd_.reset();
            return std::string("send: ") + std::strerror(errno);
        }
        std::string answer;
        char chunk[4096];
        for (;;) {
            const auto end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto lengthAt = answer.find("Content-Length: ");
                const std::size_t length = lengthAt < end ? std::stoul(answer.substr(lengthAt + 16)) : 0;
                if (answer.size() >= end + 4 + length) {
                    return answer;
                }
            }
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                const std::string why = n == 0 ? "closed" : std::string("recv: ") + std::strerror(errno);
                fd_.reset();
                return why;
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    platform::base::UniqueFd fd_;
};

// The "heartbeat failed" lines a daemon logs from construction to stop(),
// each with when the test first saw it (the log is looked at every 50 ms),
// and how long the daemon's registration threads waited for a core
// meanwhile. A flood that starves the node's heartbeats shows here; so does
// a machine on which the registry stand-in, in this process, or the
// daemon's registration threads waited for a core past the node's request
// timeout. blamed() tells them apart.
class HeartbeatFailureWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Failure {
        Clock::time_point seen;
        std::string line;
    };

    HeartbeatFailureWatch(std::function<std::string()> readLog, pid_t daemon)
        : readLog_(std::move(readLog)),
          skip_(linesOf(readLog_()).size()),
          daemonWaits_(daemon, {nmos::detail::RegistrationClient::kDriverThreadName,
                                nmos::detail::RegistrationClient::kRequestThreadName}),
          thread_([this] {
              while (!stop_) {
                  look();
                  std::this_thread::sleep_for(50ms);
              }
          })
    {
    }
    ~HeartbeatFailureWatch() { stop(); }
    HeartbeatFailureWatch(const HeartbeatFailureWatch&) = delete;
    HeartbeatFailureWatch& operator=(const HeartbeatFailureWatch&) = delete;

    std::vector<Failure> stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
            look();
        }
        return failures_;
    }

    // The failures the daemon is to blame for: any that is not a late
    // answer, and a late answer (`timeout` the node's request timeout) only
    // where the stand-in did not stand still and the daemon's registration
    // threads did not wait for a core, the two together, for a quarter of
    // that timeout while the heartbeat was on its way, the time to see the
    // line included. A node starved by a flood fails its heartbeats while
    // both run; a stand-in that stood still answers late, and a daemon
    // given no core sends late, whatever the node's design.
    std::vector<std::string> blamed(const std::vector<Failure>& failures, const Registry& registry,
                                    std::chrono::milliseconds timeout) const
    {
        std::vector<std::string> blamed;
        for (const auto& f : failures) {
            const auto [from, to] = windowOf(f, timeout);
            const std::string told = f.line + " (the stand-in stood still " +
                                     std::to_string(registry.stalledWithin(from, to).count()) +
                                     " ms around it, the daemon's registration waited " +
                                     std::to_string(daemonWaitedWithin(from, to).count()) + " ms for a core)";
            const bool blame = !excused(f, registry, timeout);
            std::printf("%s: %s\n", blame ? "blamed" : "excused", told.c_str());
            if (blame) {
                blamed.push_back(told);
            }
        }
        return blamed;
    }

    // The longest time in [from, to] without a heartbeat taken, less what
    // the stand-in stood still and what the daemon's registration threads
    // waited for a core, leaving out the gaps about a late answer excused
    // above: after a heartbeat left unanswered the node waits an interval
    // or more before the next, as it should.
    std::chrono::milliseconds longestSilence(Registry& registry, const std::vector<Failure>& failures,
                                             Clock::time_point from, Clock::time_point to,
                                             std::chrono::milliseconds timeout) const
    {
        std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
        for (const auto& f : failures) {
            if (excused(f, registry, timeout)) {
                windows.push_back(windowOf(f, timeout));
            }
        }
        const auto beats = registry.storeHeartbeats();
        auto last = from;
        for (const auto& t : beats) {
            if (t <= from) {
                last = t;
            }
        }
        std::chrono::milliseconds longest{};
        const auto gap = [&](Clock::time_point a, Clock::time_point b) {
            for (const auto& [wFrom, wTo] : windows) {
                if (wFrom < b && a < wTo) {
                    return;
                }
            }
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(b - a) -
                                            registry.stalledWithin(a, b) - daemonWaitedWithin(a, b));
        };
        for (const auto& t : beats) {
            if (t > from && t <= to) {
                gap(last, t);
                last = t;
            }
        }
        gap(last, to);
        return longest;
    }

private:
    // From before the heartbeat was sent (the line is logged a timeout
    // after it, and seen a look later) to when the line was seen.
    static std::pair<Clock::time_point, Clock::time_point> windowOf(const Failure& f,
                                                                    std::chrono::milliseconds timeout)
    {
        return {f.seen - timeout - 1s, f.seen};
    }
    bool excused(const Failure& f, const Registry& registry, std::chrono::milliseconds timeout) const
    {
        const auto [from, to] = windowOf(f, timeout);
        return contains(f.line, "no answer within") &&
               registry.stalledWithin(from, to) + daemonWaitedWithin(from, to) >= timeout / 4;
    }
    std::chrono::milliseconds daemonWaitedWithin(Clock::time_point from, Clock::time_point to) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(daemonWaits_.waitedWithin(from, to));
    }
    static std::vector<std::string> linesOf(const std::string& log)
    {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (contains(line, "heartbeat failed")) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    void look()
    {
        const auto now = Clock::now();
        const std::vector<std::string> lines = linesOf(readLog_());
        for (std::size_t i = skip_ + failures_.size(); i < lines.size(); ++i) {
            failures_.push_back({now, lines[i]});
        }
    }

    const std::function<std::string()> readLog_;
    const std::size_t skip_;  // lines of an earlier daemon's run in the same log
    test::ThreadWaitMeter daemonWaits_;
    std::vector<Failure> failures_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it runs on the members above
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    return all;
}

// A controller's GETs of the senders, one every 200 ms for `period`, each
// on a connection of its own, and as many on one kept-alive connection when
// `keptAlive`: how long the answered ones took (sorted, both kinds) and
// what went wrong with the others. The kept-alive connection asks on a
// thread of its own, so that it never idles while a fresh connection waits
// for its answer (which a loaded machine can make as long as the node's
// idle timeout, after which the node rightly closes it).
struct ControllerGets {
    std::vector<double> ms;
    int failures = 0;
    std::string lastFailure;
    // Of those on the kept-alive connection.
    int kept = 0;
    bool keptClosed = false;
    double at(double q) const { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; }
};
ControllerGets controllerGetsFor(int port, std::chrono::seconds period, bool keptAlive = false)
{
    ControllerGets gets;
    std::mutex mutex;
    const auto answered = [&](const std::string& answer, std::chrono::steady_clock::duration took) {
        std::lock_guard lock(mutex);
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("\r\n\r\n[") != std::string::npos) {
            gets.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        } else {
            ++gets.failures;
            gets.lastFailure = answer.substr(0, 40);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const auto every200ms = [&](const std::function<void()>& get) {
        while (std::chrono::steady_clock::now() - start < period) {
            const auto begin = std::chrono::steady_clock::now();
            get();
            std::this_thread::sleep_until(begin + 200ms);
        }
    };
    std::thread keptAsker;
    if (keptAlive) {
        keptAsker = std::thread([&] {
            KeptController kept(port);
            every200ms([&] {
                const auto begin = std::chrono::steady_clock::now();
                const std::string again = kept.get("/x-nmos/node/v1.3/senders/");
                answered(again, std::chrono::steady_clock::now() - begin);
                std::lock_guard lock(mutex);
                ++gets.kept;
            });
            std::lock_guard lock(mutex);
            gets.keptClosed = kept.closed();
        });
    }
    every200ms([&] {
        const auto begin = std::chrono::steady_clock::now();
        const std::string fresh = controllerGet(port, "/x-nmos/node/v1.3/senders/");
        answered(fresh, std::chrono::steady_clock::now() - begin);
    });
    if (keptAsker.joinable()) {
        keptAsker.join();
    }
    std::sort(gets.ms.begin(), gets.ms.end());
    return gets;
}

// How many descriptors a process holds now.
std::size_t descriptorCount(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// The most descriptors a process held, looked at every 20 ms from
// construction to stop().
class DescriptorPeak {
public:
    explicit DescriptorPeak(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), descriptorCount(pid));
                  std::this_thread::sleep_for(20ms);
              }
          })
    {
    }
    ~DescriptorPeak() { stop(); }
    std::size_t stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

// The daemon started with the common soft limit of 1,024 descriptors (its
// hard limit higher, or 1,024 too), 1,000 idle peers that reopen their
// connections as soon as the node closes them and 16 trickling ones, all
// from one address: a well-behaved controller on another is still answered
// and the node's heartbeats go on, each within two intervals of the last.
TEST_F(NMOSDaemonE2e, AFloodOfPeersAtTheCommonDescriptorLimitTakesNeitherTheApiNorTheHeartbeats)
{
    // The test holds the flood's 1,016 connections itself.
    if (platform::base::raiseDescriptorLimit() < 1300) {
        GTEST_SKIP() << "this process may not hold the flood's 1,016 connections";
    }
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Long enough that an answer held up only by a loaded machine still
    // comes within the node's request timeout.
    constexpr int kHeartbeatMs = 2000;
    // The node waits as long as an interval for a registry's answer.
    constexpr std::chrono::milliseconds kRequestTimeout{kHeartbeatMs};
    for (const rlim_t hard : {own.rlim_max, rlim_t{1024}}) {
        SCOPED_TRACE("daemon hard limit " + std::to_string(hard));
        test::SpawnOptions options;
        options.env = {{"ZIR_NMOS_HEARTBEAT_MS", std::to_string(kHeartbeatMs)}};
        options.beforeExec = [hard] {
            const rlimit start{1024, hard};
            return ::setrlimit(RLIMIT_NOFILE, &start) == 0;
        };
        startDaemon(options);
        ASSERT_TRUE(configure(nodeSettings()));
        ASSERT_TRUE(test::eventually([&] { return heartbeatsOfThisDaemon() >= 2; })) << daemonLog();

        HeartbeatFailureWatch beatFailures([&] { return daemonLog(); }, daemon_.pid());
        Flood flood(httpPort_, 1000, 16);
        const auto floodStart = std::chrono::steady_clock::now();
        const ControllerGets gets = controllerGetsFor(httpPort_, 12s);
        const auto floodEnd = std::chrono::steady_clock::now();
        const std::size_t opened = flood.opened();
        flood.stop();
        const auto failures = beatFailures.stop();

        EXPECT_GE(opened, 1016u);
        EXPECT_EQ(gets.failures, 0) << "last: " << gets.lastFailure;
        ASSERT_FALSE(gets.ms.empty());
        std::printf("flood (hard limit %llu): %zu GETs, p50 %.2f ms, p99 %.2f ms, max %.2f ms; %zu flood connections\n",
                    static_cast<unsigned long long>(hard), gets.ms.size(), gets.at(0.5), gets.at(0.99),
                    gets.ms.back(), opened);
        RecordProperty("p50_ms_hard_" + std::to_string(hard), std::to_string(gets.at(0.5)));
        RecordProperty("p99_ms_hard_" + std::to_string(hard), std::to_string(gets.at(0.99)));

        // Heartbeats through the flood: none two intervals late, less what
        // the stand-in stood still.
        const auto longest =
            beatFailures.longestSilence(registry_, failures, floodStart, floodEnd, kRequestTimeout);
        EXPECT_LT(longest, std::chrono::milliseconds(3 * kHeartbeatMs))
            << longest.count() << " ms without a heartbeat, the stand-in's stalls discounted";
        EXPECT_EQ(joined(beatFailures.blamed(failures, registry_, kRequestTimeout)), "");
        const std::string log = daemonLog();
        EXPECT_FALSE(contains(log, "Too many open files"));
        daemon_.kill();
        daemon_ = test::ChildProcess();
        control_.reset();
    }
}

// A flood against the daemon at a limit of 1,024 descriptors soft and hard,
// so that it cannot raise it, with the node's HTTP I/O threads as the
// parameter says (0: as the machine gives them).
class NMOSDaemonFloodAtTheLimit : public NMOSDaemonE2e, public ::testing::WithParamInterface<int> {
protected:
    // Beside the HTTP flood, local processes hold IPC connections.
    static constexpr int kLocalProcesses = 4;
    static constexpr int kIpcEach = 64;
    // Long enough that an answer held up only by a loaded machine still
    // comes within the node's request timeout.
    static constexpr int kHeartbeatMs = 2000;
    // The node waits as long as an interval for a registry's answer.
    static constexpr std::chrono::milliseconds kRequestTimeout{kHeartbeatMs};

    void startDaemonAtTheLimit()
    {
        test::SpawnOptions options;
        options.env = {{"ZIR_NMOS_HEARTBEAT_MS", std::to_string(kHeartbeatMs)}};
        if (GetParam() != 0) {
            options.env.emplace_back("ZIR_NMOS_HTTP_THREADS", std::to_string(GetParam()));
        }
        options.beforeExec = [] {
            const rlimit start{1024, 1024};
            return ::setrlimit(RLIMIT_NOFILE, &start) == 0;
        };
        startDaemon(options);
        ASSERT_TRUE(configure(nodeSettings()));
        ASSERT_TRUE(test::eventually([&] { return heartbeatsOfThisDaemon() >= 2; })) << daemonLog();
    }

    // Every connection makes a call, so that none is a stranger the
    // listener may close.
    static void holdIpcConnections(std::vector<std::unique_ptr<test::SocketFlood>>& locals)
    {
        xpc::Message ping;
        ping.type = xpc::MessageType::Call;
        ping.id = 1;
        ping.selector = "ping:";
        const auto frame = xpc::encodeFrame(ping).bytes;
        for (int i = 0; i < kLocalProcesses; ++i) {
            locals.push_back(std::make_unique<test::SocketFlood>());
            ASSERT_TRUE(locals.back()->start(xpc::servicePath(pellory::kNMOSMachServiceName), kIpcEach,
                                             test::SocketFlood::Mode::Speak, {frame.begin(), frame.end()}));
        }
    }

    static int openedOf(const std::vector<std::unique_ptr<test::SocketFlood>>& locals)
    {
        int opened = 0;
        for (const auto& local : locals) {
            opened += local->opened();
        }
        return opened;
    }

    // What a controller saw of the node through a flood, and the flood.
    struct FloodRun {
        ControllerGets gets;
        std::size_t opened = 0;  // HTTP connections the flood opened
        int ipcOpened = 0;
        std::chrono::milliseconds longestGap{};  // without a heartbeat, the stand-in's stalls discounted
        std::vector<std::string> blamedBeats;    // heartbeat failures the daemon is to blame for
        double load = 0;                         // one-minute load average at its end
    };
    // Holds the local processes' IPC connections, starts the HTTP flood
    // (`makeFlood`; with `readyAt`, waits until it opened that many), lets a
    // controller ask its GETs for 15 s and stops both.
    void driveFlood(const std::function<std::unique_ptr<Flood>()>& makeFlood, bool keptAlive, FloodRun& run,
                    std::size_t readyAt = 0)
    {
        HeartbeatFailureWatch beatFailures([&] { return daemonLog(); }, daemon_.pid());
        const auto floodStart = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<test::SocketFlood>> locals;
        ASSERT_NO_FATAL_FAILURE(holdIpcConnections(locals));
        const std::unique_ptr<Flood> flood = makeFlood();
        if (readyAt > 0) {
            ASSERT_TRUE(test::eventually([&] { return flood->opened() >= readyAt; })) << flood->opened();
        }
        run.gets = controllerGetsFor(httpPort_, 15s, keptAlive);
        const auto floodEnd = std::chrono::steady_clock::now();
        run.opened = flood->opened();
        run.ipcOpened = openedOf(locals);
        flood->stop();
        locals.clear();
        const auto failures = beatFailures.stop();
        run.longestGap = beatFailures.longestSilence(registry_, failures, floodStart, floodEnd, kRequestTimeout);
        run.blamedBeats = beatFailures.blamed(failures, registry_, kRequestTimeout);
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        run.load = load[0];
    }

    static std::vector<std::uint32_t> loopbackAddresses(std::uint32_t first, int count)
    {
        std::vector<std::uint32_t> addresses;
        for (int i = 0; i < count; ++i) {
            addresses.push_back(first + static_cast<std::uint32_t>(i));
        }
        return addresses;
    }

    const char* threadsLabel() const
    {
        return GetParam() == 0 ? "I/O threads as the machine gives" : "one I/O thread";
    }
};

std::string ioThreadsName(const ::testing::TestParamInfo<int>& info)
{
    return info.param == 0 ? std::string("AsTheMachineGives") : std::string("One");
}

// The flood spread out, as a determined attacker spreads it: 120 idle and
// 2 trickling peers from each of eight addresses of their own, beside four
// local processes holding 64 IPC connections each, every one of which made
// a call (so none is a stranger the listener may close). The daemon runs at
// a limit of 1,024 descriptors soft and hard, so that it cannot raise it,
// once with the node's HTTP I/O threads as the machine gives them and once
// with one, which then accepts and serves alike. Everything the flood can
// make the daemon hold comes out of one budget that fits that limit: the
// controller is answered, the heartbeats go on, and the daemon never runs
// out of descriptors.
class NMOSDaemonSpreadFlood : public NMOSDaemonFloodAtTheLimit {};

TEST_P(NMOSDaemonSpreadFlood, AtALimitOf1024TheControllerIsAnsweredAndNoHeartbeatIsMissed)
{
    constexpr int kAddresses = 8;
    constexpr int kIdle = 120;
    constexpr int kTrickling = 2;
    // The test holds the HTTP flood's 976 connections itself.
    if (platform::base::raiseDescriptorLimit() < 1400) {
        GTEST_SKIP() << "this process may not hold the flood's 976 connections";
    }
    ASSERT_NO_FATAL_FAILURE(startDaemonAtTheLimit());
    const std::size_t atRest = descriptorCount(daemon_.pid());
    DescriptorPeak peak(daemon_.pid());
    // 127.0.0.16 and on
    const std::vector<std::uint32_t> addresses = loopbackAddresses(0x7F000010u, kAddresses);
    FloodRun run;
    // Two attacking threads: enough to keep the listener's backlog full, not
    // so many that a 2-core machine serves the attackers only.
    ASSERT_NO_FATAL_FAILURE(driveFlood(
        [&] { return std::make_unique<Flood>(httpPort_, kIdle, kTrickling, addresses, 2); }, false, run));
    const std::size_t held = peak.stop();
    const ControllerGets& gets = run.gets;
    const std::size_t opened = run.opened;
    const int ipcOpened = run.ipcOpened;
    const auto longest = run.longestGap;

    std::printf("spread flood (limit 1024, %s): %zu GETs answered, %d not; p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms; longest heartbeat gap %lld ms; the daemon held %zu descriptors before, at most %zu "
                "during it; %zu HTTP and %d IPC connections opened\n",
                threadsLabel(), gets.ms.size(), gets.failures, gets.at(0.5), gets.at(0.99),
                gets.ms.empty() ? 0.0 : gets.ms.back(), static_cast<long long>(longest.count()), atRest, held,
                opened, ipcOpened);
    RecordProperty("get_p50_ms", std::to_string(gets.at(0.5)));
    RecordProperty("get_p99_ms", std::to_string(gets.at(0.99)));
    RecordProperty("longest_heartbeat_gap_ms", std::to_string(longest.count()));
    RecordProperty("peak_descriptors", std::to_string(held));

    EXPECT_GE(opened, static_cast<std::size_t>(kAddresses * (kIdle + kTrickling)));
    EXPECT_GE(ipcOpened, kLocalProcesses * kIpcEach);
    EXPECT_EQ(gets.failures, 0) << "last: " << gets.lastFailure;
    EXPECT_FALSE(gets.ms.empty());
    EXPECT_LT(longest, std::chrono::milliseconds(3 * kHeartbeatMs)) << longest.count() << " ms without a heartbeat";
    const std::string log = daemonLog();
    const auto tail = [&] { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); };
    EXPECT_EQ(count(log, "Too many open files"), 0u) << tail();
    EXPECT_EQ(count(log, "accept failed"), 0u) << tail();
    EXPECT_EQ(joined(run.blamedBeats), "");
    // The IPC service is there for a client that comes afterwards.
    const auto r = xpc::callAndWait(connection(), "ping:", {}, 30s);
    EXPECT_EQ(r.values, (std::optional<xpc::Array>{{Value(true)}}))
        << (r.error ? r.error->describe() : std::string("timed out"));
}

INSTANTIATE_TEST_SUITE_P(IoThreads, NMOSDaemonSpreadFlood, ::testing::Values(0, 1), ioThreadsName);

// Requests begun and left there, from twelve addresses: 80 connections of
// each send a complete PATCH head announcing a 1,000-byte body (within the
// node's limit) and then nothing, 4 more trickle a head a byte every
// 100 ms, every one opened again as soon as the node closes it; beside
// them four local processes hold 64 IPC connections each. The daemon runs
// at a limit of 1,024 descriptors soft and hard, with its I/O threads as
// the machine gives them and with one. A stalled request gives way as a
// silent connection does, so the controller is answered every time,
// quickly, and the heartbeats go on.
class NMOSDaemonStalledFlood : public NMOSDaemonFloodAtTheLimit {};

TEST_P(NMOSDaemonStalledFlood, AtALimitOf1024StalledRequestsTakeNeitherTheControllerNorTheHeartbeats)
{
    constexpr int kAddresses = 12;
    constexpr int kStalled = 80;
    constexpr int kTrickling = 4;
    // The test holds the HTTP flood's 1,008 connections itself.
    if (platform::base::raiseDescriptorLimit() < 1400) {
        GTEST_SKIP() << "this process may not hold the flood's 1,008 connections";
    }
    ASSERT_NO_FATAL_FAILURE(startDaemonAtTheLimit());
    // 127.0.0.32 and on
    const std::vector<std::uint32_t> addresses = loopbackAddresses(0x7F000020u, kAddresses);
    FloodRun run;
    ASSERT_NO_FATAL_FAILURE(driveFlood(
        [&] { return std::make_unique<Flood>(httpPort_, 0, kTrickling, addresses, 2, kStalled); }, false, run));
    const ControllerGets& gets = run.gets;
    const std::size_t opened = run.opened;
    const int ipcOpened = run.ipcOpened;
    const auto longest = run.longestGap;

    std::printf("stalled flood (limit 1024, %s): %zu GETs answered, %d not; p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms; longest heartbeat gap %lld ms; %zu HTTP and %d IPC connections opened; "
                "load average %.2f\n",
                threadsLabel(), gets.ms.size(), gets.failures, gets.at(0.5), gets.at(0.99),
                gets.ms.empty() ? 0.0 : gets.ms.back(), static_cast<long long>(longest.count()), opened,
                ipcOpened, run.load);
    RecordProperty("get_p50_ms", std::to_string(gets.at(0.5)));
    RecordProperty("get_p99_ms", std::to_string(gets.at(0.99)));
    RecordProperty("longest_heartbeat_gap_ms", std::to_string(longest.count()));

    // The flood was at full force: more connections than it holds at once
    // were closed for room and opened again.
    EXPECT_GT(opened, static_cast<std::size_t>(kAddresses * (kStalled + kTrickling)));
    EXPECT_GE(ipcOpened, kLocalProcesses * kIpcEach);
    EXPECT_EQ(gets.failures, 0) << "last: " << gets.lastFailure;
    ASSERT_FALSE(gets.ms.empty());
    EXPECT_LT(longest, std::chrono::milliseconds(3 * kHeartbeatMs)) << longest.count() << " ms without a heartbeat";
    const std::string log = daemonLog();
    const auto tail = [&] { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); };
    EXPECT_EQ(count(log, "Too many open files"), 0u) << tail();
    EXPECT_EQ(joined(run.blamedBeats), "");
}

INSTANTIATE_TEST_SUITE_P(IoThreads, NMOSDaemonStalledFlood, ::testing::Values(0, 1), ioThreadsName);

// A process's resident memory in KiB, 0 when it cannot be read.
std::size_t residentKiB(pid_t pid)
{
    std::ifstream status(std::filesystem::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// Controllers PATCHing the sender's staged endpoint with an immediate
// activation as fast as the node answers, over as many keep-alive
// connections as the parameter says, to a registry that takes 2 ms over
// each resource (slower than one connection's activations come): every
// activation changes the sender, yet the registry needs only its latest
// state. The heartbeats keep their interval, the daemon's memory stays
// bounded, and the registry ends with the sender the node lists.
class NMOSDaemonActivationFlood : public NMOSDaemonE2e, public ::testing::WithParamInterface<int> {};

TEST_P(NMOSDaemonActivationFlood, HeartbeatsKeepTheirIntervalAndMemoryStaysBounded)
{
    // Long enough that an answer held up only by a loaded machine still
    // comes within the node's request timeout.
    constexpr int kHeartbeatMs = 2000;
    // The node waits as long as an interval for a registry's answer.
    constexpr std::chrono::milliseconds kRequestTimeout{kHeartbeatMs};
    constexpr std::size_t kBeatsWatched = 10;
    const int connections = GetParam();
    test::SpawnOptions options;
    options.env = {{"ZIR_NMOS_HEARTBEAT_MS", std::to_string(kHeartbeatMs)}};
    startDaemon(options);
    ASSERT_TRUE(configure(nodeSettings()));
    ClientProcess client;
    ASSERT_TRUE(client.connect("e2e.activation-flood", 5004));
    const std::string senderKey = std::string("sender/") + kSender;
    ASSERT_TRUE(test::eventually([&] { return nodeListsTheClientsDevice() && registry_.has(senderKey); }))
        << daemonLog();
    ASSERT_TRUE(test::eventually([&] { return heartbeatsOfThisDaemon() >= 2; })) << daemonLog();
    registry_.setPostDelay(2ms);

    // The client prints a line for every activation: read away, so that it
    // never waits on its output.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop && client.process().running()) {
            (void)client.process().readLine(100ms);
        }
    });
    const std::size_t before = residentKiB(daemon_.pid());
    HeartbeatFailureWatch beatFailures([&] { return daemonLog(); }, daemon_.pid());
    const auto floodStart = std::chrono::steady_clock::now();
    std::atomic<std::size_t> activations{0};
    std::atomic<std::size_t> failures{0};
    const std::string staged = "/x-nmos/connection/v1.1/single/senders/" + std::string(kSender) + "/staged";
    const std::string body = json{{"master_enable", true}, {"activation", {{"mode", "activate_immediate"}}}}.dump();
    std::vector<std::thread> controllers;
    for (int i = 0; i < connections; ++i) {
        controllers.emplace_back([&] {
            httplib::Client http("127.0.0.1", httpPort_);
            http.set_keep_alive(true);
            // Head and body leave at once, not a delayed acknowledgement apart.
            http.set_tcp_nodelay(true);
            http.set_connection_timeout(5);
            http.set_read_timeout(10);
            while (!stop) {
                const auto res = http.Patch(staged, body, "application/json");
                ++(res && res->status == 200 ? activations : failures);
            }
        });
    }
    // The flood lasts until the registry has seen enough heartbeats and the
    // node took far more activations than that, however slowly a loaded
    // machine lets them come (bounded in time for a node that sends no
    // heartbeat or takes no activation); the daemon's memory is looked at
    // meanwhile.
    constexpr std::size_t kActivations = kBeatsWatched * 100;
    std::size_t peak = before;
    const auto beatsSinceStart = [&] {
        const auto beats = registry_.heartbeats();
        return static_cast<std::size_t>(
            std::count_if(beats.begin(), beats.end(), [&](const auto& t) { return t > floodStart; }));
    };
    test::eventually(
        [&] {
            peak = std::max(peak, residentKiB(daemon_.pid()));
            return beatsSinceStart() >= kBeatsWatched && activations.load() > kActivations;
        },
        std::chrono::milliseconds(kHeartbeatMs * kBeatsWatched * 6), 50ms);
    const auto floodEnd = std::chrono::steady_clock::now();
    stop = true;
    for (auto& t : controllers) {
        t.join();
    }
    drain.join();
    const auto beatsFailed = beatFailures.stop();
    const auto longest =
        beatFailures.longestSilence(registry_, beatsFailed, floodStart, floodEnd, kRequestTimeout);

    // The registry ends with the sender as the node lists it.
    const auto listedVersion = [&] {
        const auto listed = get("/x-nmos/node/v1.3/senders/" + std::string(kSender));
        return listed ? listed->value("version", std::string()) : std::string();
    };
    EXPECT_TRUE(test::eventually([&] {
        const std::string version = listedVersion();
        return !version.empty() && registry_.resource(senderKey).value("version", std::string()) == version;
    })) << "the node lists " << listedVersion() << ", the registry holds "
        << registry_.resource(senderKey).value("version", std::string());
    const std::size_t after = residentKiB(daemon_.pid());

    std::printf("activation flood over %d connection(s): %zu activations (%zu failed) in %.1f s; longest heartbeat "
                "gap %lld ms; daemon memory %zu KiB before, %zu KiB at most during, %zu KiB after\n",
                connections, activations.load(), failures.load(),
                std::chrono::duration<double>(floodEnd - floodStart).count(), static_cast<long long>(longest.count()),
                before, peak, after);
    RecordProperty("activations", std::to_string(activations.load()));
    RecordProperty("longest_heartbeat_gap_ms", std::to_string(longest.count()));
    RecordProperty("rss_kib_before", std::to_string(before));
    RecordProperty("rss_kib_peak", std::to_string(peak));
    RecordProperty("rss_kib_after", std::to_string(after));

    // The flood was one: far more activations than heartbeats.
    EXPECT_GT(activations.load(), kActivations);
    EXPECT_LT(longest, std::chrono::milliseconds(2 * kHeartbeatMs))
        << longest.count() << " ms without a heartbeat, the stand-in's stalls discounted";
    // What the flood may hold: its connections and their buffers, not a
    // copy of every activation.
    EXPECT_LT(peak, before + 48 * 1024) << "KiB resident during the flood";
    EXPECT_EQ(joined(beatFailures.blamed(beatsFailed, registry_, kRequestTimeout)), "");
}

INSTANTIATE_TEST_SUITE_P(Connections, NMOSDaemonActivationFlood, ::testing::Values(1, 96),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OneConnection")
                                                    : std::to_string(info.param) + "Connections";
                         });

// Slow readers and tricklers from twelve addresses, every connection
// opened again as soon as the node closes it, beside four local processes
// holding 64 IPC connections each, the daemon at a limit of 1,024
// descriptors soft and hard, with its I/O threads as the machine gives them
// and with one: 80 connections of each address pipeline 64 GETs on a
// socket with a 1 KiB receive buffer and a segment of 88 bytes and take 64
// bytes of the answers every 100 ms; or 80 of each trickle a head a byte
// every 100 ms. A controller's GETs, each on a connection of its own and on
// one kept-alive connection from 127.0.0.1, are all answered, and the
// kept-alive connection is never the one closed for room.
class NMOSDaemonSlowPeerFlood : public NMOSDaemonFloodAtTheLimit {};

TEST_P(NMOSDaemonSlowPeerFlood, AtALimitOf1024SlowReadersAndTricklersTakeNeitherTheControllerNorItsKeptConnection)
{
    constexpr int kAddresses = 12;
    constexpr int kEach = 80;
    // The test holds the HTTP flood's 960 connections itself.
    if (platform::base::raiseDescriptorLimit() < 1400) {
        GTEST_SKIP() << "this process may not hold the flood's 960 connections";
    }
    struct Case {
        const char* name;
        int trickling;
        int slowReading;
    };
    const Case cases[] = {{"slow readers", 0, kEach}, {"tricklers", kEach, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startDaemonAtTheLimit());
        // 127.0.0.48 and on
        const std::vector<std::uint32_t> addresses = loopbackAddresses(0x7F000030u, kAddresses);
        FloodRun run;
        ASSERT_NO_FATAL_FAILURE(driveFlood(
            [&] { return std::make_unique<Flood>(httpPort_, 0, c.trickling, addresses, 2, 0, c.slowReading); },
            true, run, kAddresses * kEach));
        const ControllerGets& gets = run.gets;
        const std::size_t opened = run.opened;
        const int ipcOpened = run.ipcOpened;
        const auto longest = run.longestGap;

        std::printf("%s flood (limit 1024, %s): %zu GETs answered (%d asked on the kept-alive connection), %d not; "
                    "p50 %.2f ms, p99 %.2f ms, max %.2f ms; kept-alive connection %s; longest heartbeat gap %lld ms; "
                    "%zu HTTP and %d IPC connections opened; load average %.2f\n",
                    c.name, threadsLabel(), gets.ms.size(), gets.kept, gets.failures, gets.at(0.5), gets.at(0.99),
                    gets.ms.empty() ? 0.0 : gets.ms.back(), gets.keptClosed ? "closed" : "kept",
                    static_cast<long long>(longest.count()), opened, ipcOpened, run.load);
        const std::string prefix = c.slowReading > 0 ? "slow_readers_" : "tricklers_";
        RecordProperty(prefix + "get_p50_ms", std::to_string(gets.at(0.5)));
        RecordProperty(prefix + "get_p99_ms", std::to_string(gets.at(0.99)));
        RecordProperty(prefix + "load_average", std::to_string(run.load));

        EXPECT_GE(ipcOpened, kLocalProcesses * kIpcEach);
        EXPECT_EQ(gets.failures, 0) << "last: " << gets.lastFailure;
        EXPECT_GT(gets.kept, 0);
        EXPECT_FALSE(gets.keptClosed);
        EXPECT_LT(longest, std::chrono::milliseconds(3 * kHeartbeatMs)) << longest.count() << " ms without a heartbeat";
        const std::string log = daemonLog();
        const auto tail = [&] { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); };
        EXPECT_EQ(count(log, "Too many open files"), 0u) << tail();
        EXPECT_EQ(joined(run.blamedBeats), "");
        daemon_.kill();
        daemon_ = test::ChildProcess();
        control_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(IoThreads, NMOSDaemonSlowPeerFlood, ::testing::Values(0, 1), ioThreadsName);

}  // namespace
