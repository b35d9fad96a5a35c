// The node's HTTP server under hostile and idle clients, over raw sockets on
// loopback: what a controller sees when others hog connections.
#include "daemons/nmos/node/http_server.h"
#include "daemons/nmos/node/nmos_node.h"

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nmos::NMOSNode;

constexpr const char* kNodeID = "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01";
constexpr const char* kDeviceID = "6c4d1c5f-9f2b-4a1f-8e6c-3a7a2a1d2b02";

// Keeps the node away from any system bus and so from Avahi.
class HttpTest : public testing::Test {
protected:
    test::TempRoot root_;
    test::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.path() / "no-bus").string()).c_str()};

    std::unique_ptr<NMOSNode> startNode()
    {
        auto node = NMOSNode::initWithHTTPPort(0, kNodeID, "Test Node", "", std::nullopt, 0, std::nullopt,
                                               std::string("127.0.0.1"), "test-node");
        if (!node || !node->start()) {
            return nullptr;
        }
        node->addDeviceWithLabel("Card", std::nullopt, kDeviceID);
        for (int i = 0; i < 4; ++i) {
            nmos::NMOSSenderSpec spec;
            spec.setSenderID("7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c0" + std::to_string(i));
            spec.setLabel("Sender " + std::to_string(i));
            node->addSender(spec, kDeviceID, "");
        }
        return node;
    }
};

// A client socket, from `from` (a loopback address) when given, set up by
// `configure` before it connects; -1 when the connection could not be
// made.
class Client {
public:
    explicit Client(int port, const char* from = nullptr, const std::function<void(int)>& configure = {})
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && configure) {
            configure(fd_);
        }
        if (fd_ >= 0 && from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // A hang bound, not a measure: a starved client fails here.
        timeval wait{30, 0};
        if (fd_ >= 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
    }
    ~Client()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes) const
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One answer's status and body (read by its Content-Length); status 0
    // when the connection ended or timed out first. Read `chunk` bytes at
    // most at a time, with `pause` after each read.
    std::pair<int, std::string> answer(std::size_t chunk = 16384,
                                       std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        while (true) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto lengthAt = buffer_.find("Content-Length: ");
                const std::size_t length = lengthAt < end ? std::stoul(buffer_.substr(lengthAt + 16, 20)) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    const int status = std::stoi(buffer_.substr(9, 3));
                    std::string body = buffer_.substr(end + 4, length);
                    buffer_.erase(0, end + 4 + length);
                    return {status, body};
                }
            }
            char bytes[16384];
            const auto asked = std::chrono::steady_clock::now();
            if (lastRead_) {
                longestPause_ = std::max(longestPause_, asked - *lastRead_);
            }
            const ssize_t n = ::recv(fd_, bytes, std::min(chunk, sizeof bytes), 0);
            if (n <= 0) {
                return {0, {}};
            }
            lastRead_ = std::chrono::steady_clock::now();
            buffer_.append(bytes, static_cast<std::size_t>(n));
            if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
            }
        }
    }
    // Whether the server has closed the connection (without waiting).
    bool closedByServer() const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    std::uint16_t localPort() const
    {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
        return ntohs(self.sin_port);
    }

    // The longest time this client went without asking for more, from
    // the end of one read to the next (its own pause and whatever held
    // its thread back): a server rightly cuts a reader that stood still.
    std::chrono::milliseconds longestPause() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(longestPause_);
    }

private:
    int fd_ = -1;
    std::string buffer_;
    std::optional<std::chrono::steady_clock::time_point> lastRead_;
    std::chrono::steady_clock::duration longestPause_{};
};

const std::string kGet = "GET /x-nmos/node/v1.3/senders/ HTTP/1.1\r\nHost: node\r\n\r\n";

TEST_F(HttpTest, WellBehavedClientIsAnsweredWhileSlowAndIdleClientsHoldConnections)
{
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();

    // Many connections that never send a byte.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<Client>(port));
    }
    // Clients that trickle a byte every 1.5 s: half a request head, half a
    // request body, each longer than any deadline of the server.
    constexpr int kSlow = 16;
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(slow.back()->connected());
    }
    for (int i = kSlow / 2; i < kSlow; ++i) {
        slow[i]->send("PATCH /x-nmos/connection/v1.1/single/senders/7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c00/staged "
                      "HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> cutOff{0};
    std::vector<std::thread> tricklers;
    // Ends the tricklers however the test ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            stop = true;
            for (auto& t : threads) {
                if (t.joinable()) {
                    t.join();
                }
            }
        }
    } joiner{stop, tricklers};
    for (int i = 0; i < kSlow; ++i) {
        tricklers.emplace_back([&, i] {
            const std::string text = i < kSlow / 2 ? kGet : std::string(200, ' ');
            for (std::size_t at = 0; at < text.size() && !stop; ++at) {
                if (!slow[i]->send(text.substr(at, 1)) || slow[i]->closedByServer()) {
                    ++cutOff;
                    return;
                }
                for (int wait = 0; wait < 15 && !stop; ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }

    // Meanwhile a well-behaved client gets every answer on its kept-alive
    // connection, and new connections are taken too.
    Client good(port);
    ASSERT_TRUE(good.connected());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(good.send(kGet));
        const auto [status, body] = good.answer();
        ASSERT_EQ(status, 200) << "request " << i;
        EXPECT_EQ(body.front(), '[');
    }
    EXPECT_FALSE(good.closedByServer());
    Client fresh(port);
    ASSERT_TRUE(fresh.send(kGet));
    EXPECT_EQ(fresh.answer().first, 200);

    // The tricklers are cut off by the deadlines, not by their own end.
    EXPECT_TRUE(test::eventually([&] { return cutOff.load() == kSlow; }, std::chrono::seconds(60))) << cutOff.load() << " of " << kSlow << " slow clients cut off";
    node->stop();
}

TEST_F(HttpTest, IdleConnectionsAreClosed)
{
    test::ScopedEnv idleMs("ZIR_NMOS_HTTP_IDLE_MS", "300");
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    Client silent(node->boundHTTPPort());
    Client used(node->boundHTTPPort());
    ASSERT_TRUE(used.send(kGet));
    ASSERT_EQ(used.answer().first, 200);
    EXPECT_TRUE(test::eventually([&] { return silent.closedByServer() && used.closedByServer(); }));
    node->stop();
}

// Full, the server closes the connection that has sent nothing for
// longest to take a newcomer; a request begun and stalled as much as a
// silent connection, while one whose client goes on sending keeps its
// place.
TEST_F(HttpTest, AFullServerMakesRoomByClosingTheLongestSilentConnection)
{
    test::ScopedEnv cap("ZIR_NMOS_HTTP_MAX_CONNECTIONS", "4");
    // Held requests wait while the server takes and refuses a newcomer: on
    // a crowded machine that may outlast the default idle time, which is
    // not what this case is about.
    test::ScopedEnv idle("ZIR_NMOS_HTTP_IDLE_MS", "60000");
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: n\r\n\r\n"));
        ASSERT_EQ(held.back()->answer().first, 200);  // accepted, answered, silent since
    }
    auto over = std::make_unique<Client>(port);
    ASSERT_TRUE(over->send(kGet));
    EXPECT_EQ(over->answer().first, 200);
    EXPECT_TRUE(test::eventually([&] { return held.front()->closedByServer(); }));
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->closedByServer()) << i;
        ASSERT_TRUE(held[i]->send(kGet));
        EXPECT_EQ(held[i]->answer().first, 200) << i;
    }
    held.front() = std::move(over);

    // Every connection with a request begun, one of them going on with
    // it a while later (past the moment a newcomer is given): a newcomer
    // takes the place of one of the others.
    for (auto& c : held) {
        ASSERT_TRUE(c->send("GET /x-nmos/node/v1.3/ HTTP/1.1\r\nHo"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(held.front()->send("st"));
    // (The server notes those bytes once its thread has read them: a moment
    // for that, or the newcomer may come between its read and its note.)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client late(port);
    ASSERT_TRUE(late.send(kGet));
    EXPECT_EQ(late.answer().first, 200);
    std::size_t closed = 0;
    ASSERT_TRUE(test::eventually([&] {
        closed = 0;
        for (std::size_t i = 1; i < held.size(); ++i) {
            closed += held[i]->closedByServer() ? 1 : 0;
        }
        return closed > 0;
    }));
    EXPECT_EQ(closed, 1u);
    ASSERT_TRUE(held.front()->send(": n\r\n\r\n"));
    EXPECT_EQ(held.front()->answer().first, 200);
    node->stop();
}

// A flood spread over addresses must make room from its own connections:
// a controller's connection, silent for the moment between its connect and
// its request, is passed over for one of an address that holds many, even
// when the controller's has been silent longest.
TEST_F(HttpTest, AFullServerMakesRoomFromTheAddressThatHoldsMost)
{
    test::ScopedEnv cap("ZIR_NMOS_HTTP_MAX_CONNECTIONS", "6");
    test::ScopedEnv idle("ZIR_NMOS_HTTP_IDLE_MS", "60000");
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    // Silent longest: the controller's, then five of one other address.
    std::vector<std::unique_ptr<Client>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3"}) {
        held.push_back(std::make_unique<Client>(port, from));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: n\r\n\r\n"));
        ASSERT_EQ(held.back()->answer().first, 200);  // accepted, answered, silent since
    }
    Client over(port, "127.0.0.4");
    ASSERT_TRUE(over.send(kGet));
    EXPECT_EQ(over.answer().first, 200);
    EXPECT_TRUE(test::eventually([&] { return held[1]->closedByServer(); }));
    EXPECT_FALSE(held[0]->closedByServer());
    ASSERT_TRUE(held[0]->send(kGet));
    EXPECT_EQ(held[0]->answer().first, 200);
    for (std::size_t i = 2; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->closedByServer()) << i;
    }
    node->stop();
}

// One address holds at most its share (an eighth of the cap, at least 8):
// beyond it, its own longest silent connection makes room, not another
// address's, even an older one, and though the server has room.
TEST_F(HttpTest, OneAddressTakesNoMoreThanItsShare)
{
    test::ScopedEnv cap("ZIR_NMOS_HTTP_MAX_CONNECTIONS", "16");
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    Client other(port, "127.0.0.2");
    ASSERT_TRUE(other.send(kGet));
    ASSERT_EQ(other.answer().first, 200);
    std::vector<std::unique_ptr<Client>> share;
    for (int i = 0; i < 8; ++i) {
        share.push_back(std::make_unique<Client>(port, "127.0.0.1"));
        ASSERT_TRUE(share.back()->send(kGet));
        ASSERT_EQ(share.back()->answer().first, 200);
    }
    Client ninth(port, "127.0.0.1");
    ASSERT_TRUE(ninth.send(kGet));
    EXPECT_EQ(ninth.answer().first, 200);
    EXPECT_TRUE(test::eventually([&] { return share.front()->closedByServer(); }));
    EXPECT_FALSE(other.closedByServer());
    ASSERT_TRUE(other.send(kGet));
    EXPECT_EQ(other.answer().first, 200);
    for (std::size_t i = 1; i < share.size(); ++i) {
        EXPECT_FALSE(share[i]->closedByServer()) << i;
    }
    node->stop();
}

TEST_F(HttpTest, ClientsWaitingToSendTheirBodyAreAskedForIt)
{
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    Client client(node->boundHTTPPort());
    ASSERT_TRUE(client.send("PATCH /x-nmos/connection/v1.1/single/senders/7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c00/staged "
                            "HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(client.answer().first, 100);
    ASSERT_TRUE(client.send("{}"));
    EXPECT_EQ(client.answer().first, 200);
    node->stop();
}

// The node runs in this process, so its end of a connection is one of our
// descriptors: found by its ports, its options can be read.
int serverSocketFor(int serverPort, std::uint16_t clientPort)
{
    DIR* fds = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in self{};
        sockaddr_in peer{};
        socklen_t a = sizeof self;
        socklen_t b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0 && self.sin_family == AF_INET &&
            ntohs(self.sin_port) == serverPort && ntohs(peer.sin_port) == clientPort) {
            found = fd;
        }
    }
    if (fds) {
        ::closedir(fds);
    }
    return found;
}

TEST_F(HttpTest, AnswersGoOutWithoutNagleDelay)
{
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const int port = node->boundHTTPPort();
    Client client(port);
    ASSERT_TRUE(client.send(kGet));
    ASSERT_EQ(client.answer().first, 200);
    const int server = serverSocketFor(port, client.localPort());
    ASSERT_GE(server, 0) << "the node's end of the connection was not found";
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    // Kept alive: the next request on the same connection is answered.
    ASSERT_TRUE(client.send(kGet));
    EXPECT_EQ(client.answer().first, 200);
    node->stop();
}

TEST_F(HttpTest, ListenBacklogIsTheSystemMaximum)
{
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    if (somaxconn <= 0) {
        GTEST_SKIP() << "net.core.somaxconn not readable";
    }
    auto node = startNode();
    ASSERT_NE(node, nullptr);
    const auto report = root_.path() / "ss.txt";
    auto ss = test::ChildProcess::spawn({"ss", "-Hltn", "sport = :" + std::to_string(node->boundHTTPPort())},
                                        {.out = test::Redirect::truncate(report), .err = test::Redirect::devNull()});
    if (!ss.started() || test::exitCodeOf(ss.waitFor(std::chrono::seconds(60)).value_or(-1)) != 0) {
        GTEST_SKIP() << "ss (iproute2) not usable here";
    }
    // "LISTEN <queued> <backlog> <address:port> <peer>"
    std::istringstream line(test::readFile(report));
    std::string state;
    int queued = -1;
    int backlog = -1;
    line >> state >> queued >> backlog;
    EXPECT_EQ(state, "LISTEN");
    EXPECT_EQ(backlog, somaxconn);
    node->stop();
}

}  // namespace

namespace {

using nmos::detail::ApiRequest;
using nmos::detail::ApiResponse;
using nmos::detail::HttpServer;
using nmos::detail::Responder;

ApiResponse okAnswer()
{
    ApiResponse ok;
    ok.contentType = "text/plain";
    ok.body = "ok";
    return ok;
}

void answerOk(ApiRequest&&, Responder respond)
{
    respond(okAnswer());
}

testing::AssertionResult startOnLoopback(HttpServer& server)
{
    std::string error;
    if (!server.start("127.0.0.1", 0, &error)) {
        return testing::AssertionFailure() << error;
    }
    return testing::AssertionSuccess();
}

}  // namespace

// The order in which connections fell silent is the order their clients
// saw: a connection answered first ranks first though its server thread is
// still busy (here, in the handler that answered it) when a newcomer comes.
TEST(HttpServerRoom, AConnectionRanksAsSilentFromItsAnswerNotFromWhenItsThreadCameBack)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    HttpServer::Limits limits;
    limits.maxConnections = 1;
    limits.threads = 3;  // one accepting, two serving in turn
    HttpServer server(
        [&](ApiRequest&& request, Responder respond) {
            respond(okAnswer());
            if (request.target == "/answer-then-hold") {
                // Answered, and its thread held (a handler may take its
                // time): the write's completion waits behind it.
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return release; });
            }
        },
        limits);
    ASSERT_TRUE(startOnLoopback(server));
    const auto releaseHandler = [&] {
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    };
    struct Releaser {
        std::function<void()> release;
        ~Releaser() { release(); }
    } releaser{releaseHandler};

    Client first(server.port());
    ASSERT_TRUE(first.send("GET /answer-then-hold HTTP/1.1\r\nHost: n\r\n\r\n"));
    ASSERT_EQ(first.answer().first, 200);
    // The server is full with a connection that has been silent since its
    // answer: the newcomer (on the other serving thread) takes its place.
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: n\r\n\r\n"));
    EXPECT_EQ(newcomer.answer().first, 200);
    releaseHandler();
    EXPECT_TRUE(test::eventually([&] { return first.closedByServer(); }));
    server.stop();
}

// Requests being answered are the server's, not their clients': a full
// server of them closes a newcomer as it comes, and answers them all.
TEST(HttpServerRoom, ARequestBeingAnsweredNeverGivesWay)
{
    std::mutex mutex;
    std::vector<Responder> holding;
    HttpServer::Limits limits;
    limits.maxConnections = 2;
    HttpServer server(
        [&](ApiRequest&&, Responder respond) {
            std::lock_guard lock(mutex);
            holding.push_back(std::move(respond));
        },
        limits);
    ASSERT_TRUE(startOnLoopback(server));
    const auto answerAll = [&] {
        std::vector<Responder> all;
        {
            std::lock_guard lock(mutex);
            all.swap(holding);
        }
        for (auto& respond : all) {
            respond(okAnswer());
        }
    };
    struct Answerer {
        std::function<void()> answer;
        ~Answerer() { answer(); }
    } answerer{answerAll};
    Client first(server.port(), "127.0.0.2");
    Client second(server.port(), "127.0.0.3");
    ASSERT_TRUE(first.send(kGet));
    ASSERT_TRUE(second.send(kGet));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return holding.size() == 2;
    }));
    Client late(server.port(), "127.0.0.4");
    ASSERT_TRUE(late.connected());  // by the kernel; the server closes it
    EXPECT_TRUE(test::eventually([&] { return late.closedByServer(); }));
    answerAll();
    EXPECT_EQ(first.answer().first, 200);
    EXPECT_EQ(second.answer().first, 200);
    server.stop();
}

// Complete heads announcing a body that never comes, from four addresses,
// each connection opened again as soon as the server closes it, on a
// server with three I/O threads: the stalled requests give way to a
// controller on another address as silent connections do, while the
// threads close them, count them and read new ones all at once.
TEST(HttpServerRoom, StalledRequestsReopenedFromFourAddressesGiveWayToAController)
{
    HttpServer::Limits limits;
    limits.threads = 3;
    // Closes queued for room never hold newcomers off here: what the
    // flood holds fits the cap and its closing shares.
    limits.maxConnections = 32;
    limits.maxClosing = 40;
    HttpServer server(answerOk, limits);
    ASSERT_TRUE(startOnLoopback(server));
    const int port = server.port();
    const std::string stalledHead =
        "PATCH /x-nmos/connection/v1.1/single/senders/7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c00/staged HTTP/1.1\r\n"
        "Host: node\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reopened{0};
    std::thread flood([&] {
        const char* sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
        std::vector<std::unique_ptr<Client>> held(4 * 16);
        while (!stop) {
            std::vector<pollfd> polled;
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (!held[i] || !held[i]->connected()) {
                    held[i] = std::make_unique<Client>(port, sources[i % 4]);
                    if (held[i]->connected()) {
                        held[i]->send(stalledHead);
                    }
                }
                polled.push_back({held[i]->fd(), POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 10) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (polled[i].revents != 0) {
                    held[i].reset();  // closed by the server: again on the next turn
                    ++reopened;
                }
            }
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            thread.join();
        }
    } joiner{stop, flood};
    ASSERT_TRUE(test::eventually([&] { return reopened.load() > 200; }));
    for (int i = 0; i < 20; ++i) {
        Client controller(port, "127.0.0.2");
        ASSERT_TRUE(controller.send(kGet)) << i;
        EXPECT_EQ(controller.answer().first, 200) << i;
    }
    server.stop();
}

// With one I/O thread (a machine with fewer than four hardware threads),
// that thread accepts and serves alike. A storm of connects, each dropped
// by its client at once and faster than any server takes them, must not
// keep it from the connections it serves: a kept-alive client's requests
// are answered while the storm lasts, not only once it is over.
TEST(HttpServerAccept, OneIoThreadServesItsConnectionsThroughAStormOfConnects)
{
    HttpServer::Limits limits;
    limits.threads = 1;
    limits.maxConnections = 256;  // the storm's address may hold 32 of them
    // The kept client is silent while the storm gathers ahead of each of
    // its requests, as long as a loaded machine makes that.
    limits.idleTimeout = std::chrono::minutes(10);
    HttpServer server(answerOk, limits);
    ASSERT_TRUE(startOnLoopback(server));
    const int port = server.port();
    Client kept(port, "127.0.0.2");
    ASSERT_TRUE(kept.send(kGet));
    ASSERT_EQ(kept.answer().first, 200);

    // The storm: connects from 127.0.0.1, each closed at once, until the
    // requests are answered. It is bounded by a count, not by a time, so a
    // slow machine only makes it longer; a server that serves nothing while
    // it lasts answers once it has run out, or not at all.
    constexpr std::size_t kAheadOfEachRequest = 4000;
    constexpr std::size_t kMostConnects = 200000;
    std::atomic<bool> calm{false};
    std::atomic<std::size_t> connects{0};
    std::atomic<bool> stormOver{false};
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t) {
        storm.emplace_back([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (!calm && connects.load() < kMostConnects) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    continue;
                }
                // Dropped with a reset: no TIME_WAIT holds its port, so the
                // storm never runs out of them.
                const linger drop{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
                    ++connects;
                }
                ::close(fd);
            }
            stormOver = true;
        });
    }
    const auto calmDown = [&] {
        calm = true;
        for (auto& thread : storm) {
            thread.join();
        }
    };
    struct Joiner {
        std::function<void()> join;
        ~Joiner() { join(); }
    } joiner{calmDown};

    for (int i = 0; i < 5; ++i) {
        // Sent into a storm in full swing: connects made since the last
        // answer, so the listener's queue is being filled as it is taken.
        const std::size_t before = connects.load();
        ASSERT_TRUE(test::eventually(
            [&] { return connects.load() >= before + kAheadOfEachRequest || stormOver.load(); }));
        ASSERT_FALSE(stormOver.load()) << "the storm ran out before request " << i;
        ASSERT_TRUE(kept.send(kGet));
        ASSERT_EQ(kept.answer().first, 200) << "request " << i;
        ASSERT_FALSE(stormOver.load()) << "request " << i << " answered only once the storm was over, after "
                                       << connects.load() << " connects";
    }
    calm = true;
    server.stop();
}

namespace {

using nmos::detail::HttpHandler;

// A server whose every answer carries `bytes` of body.
HttpHandler answersOf(std::size_t bytes)
{
    return [bytes](ApiRequest&&, Responder respond) {
        ApiResponse answer = okAnswer();
        answer.body.assign(bytes, 'x');
        respond(std::move(answer));
    };
}

// A slow reader's socket: a 1 KiB receive buffer, segments of 88 bytes.
void slowSocket(int fd)
{
    const int receive = 1024;
    const int segment = 88;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

// `count` GETs sent in one go.
std::string pipelinedGets(int count)
{
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += kGet;
    }
    return all;
}

}  // namespace

// Floods from six addresses of their own, each connection opened again as
// soon as the server closes it, beside a controller with a kept-alive
// connection from 127.0.0.1 and fresh ones from 127.0.0.2: slow readers
// (a 1 KiB receive buffer, a segment of 88 bytes) that pipeline 64 GETs and
// take a few bytes of the answers a turn, and tricklers that send a head a
// byte a turn and never finish it. The flood's addresses hold more than
// their share of the cap: they give way among their own, an answer its
// reader does not take as much as a request its sender does not send, and
// the connections closed for room give their descriptors back at once
// (here only a few may be on their way out before accepting waits). The
// controller's every GET is answered and its kept-alive connection stays.
TEST(HttpServerRoom, SlowReadersAndTricklersFromSixAddressesTakeNeitherTheControllerNorItsKeptConnection)
{
    enum class Kind { slowReader, trickler };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {{"slow readers", Kind::slowReader}, {"tricklers", Kind::trickler}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Limits limits;
        limits.threads = 3;
        limits.maxConnections = 64;
        limits.maxConnectionsPerAddress = 16;
        limits.maxClosing = 8;
        // Longer than any wait of the controller for the flood (a loaded
        // machine slows the flood's reconnects by seconds): only room made
        // for the flood, never the controller's own silence, could close
        // its kept connection.
        limits.idleTimeout = 2 * test::kDefaultDeadline;
        // Answers of a few KiB: 64 of them are far more than the slow
        // readers' buffers and the server's send buffers hold.
        HttpServer server(answersOf(3000), limits);
        ASSERT_TRUE(startOnLoopback(server));
        const int port = server.port();
        const std::string pipelined = pipelinedGets(64);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> reopened{0};
        std::thread flood([&] {
            const char* sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12",
                                     "127.0.0.13", "127.0.0.14", "127.0.0.15"};
            struct Held {
                std::unique_ptr<Client> client;
                std::size_t sent = 0;
            };
            std::vector<Held> held(6 * 14);
            while (!stop) {
                std::vector<pollfd> polled;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    auto& h = held[i];
                    if (!h.client || !h.client->connected()) {
                        h.client = c.kind == Kind::slowReader
                                       ? std::make_unique<Client>(port, sources[i % 6], slowSocket)
                                       : std::make_unique<Client>(port, sources[i % 6]);
                        h.sent = 0;
                        if (h.client->connected() && c.kind == Kind::slowReader) {
                            ::send(h.client->fd(), pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                        }
                    }
                    static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: node\r\nX-Pad: ";
                    const char next = h.sent < kHead.size() ? kHead[h.sent] : 'x';
                    if (c.kind == Kind::trickler && h.client->connected() &&
                        ::send(h.client->fd(), &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        ++h.sent;
                    }
                    polled.push_back({h.client->fd(), POLLIN, 0});
                }
                ::poll(polled.data(), polled.size(), 10);
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (polled[i].revents == 0) {
                        continue;
                    }
                    // A few bytes a turn; an end is the server's close.
                    char some[64];
                    const ssize_t n = ::recv(polled[i].fd, some, sizeof some, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        held[i].client.reset();  // again on the next turn
                        ++reopened;
                    }
                }
            }
        });
        struct Joiner {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Joiner()
            {
                stop = true;
                thread.join();
            }
        } joiner{stop, flood};
        ASSERT_TRUE(test::eventually([&] { return reopened.load() > 200; }));

        // The controller's pace: a GET of each kind every 200 ms, its kept
        // connection silent between them for longer than the grace of one
        // just accepted, as a controller's is.
        Client kept(port, "127.0.0.1");
        for (int i = 0; i < 20; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            ASSERT_TRUE(kept.send(kGet)) << i;
            ASSERT_EQ(kept.answer().first, 200) << "kept-alive GET " << i;
            Client fresh(port, "127.0.0.2");
            ASSERT_TRUE(fresh.send(kGet)) << i;
            ASSERT_EQ(fresh.answer().first, 200) << "fresh GET " << i;
            // The flood goes on between the controller's GETs.
            const std::size_t before = reopened.load();
            ASSERT_TRUE(test::eventually([&] { return reopened.load() >= before + 20; }));
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(200));
        }
        EXPECT_FALSE(kept.closedByServer());
        server.stop();
    }
}


// The answers to requests a client sent in one go (pipelined GETs) go out
// in one time, spent while they go out: a client that takes them promptly
// gets them all, also when the handler takes longer than that time for
// them; one that takes a few hundred bytes at a time (each answer within a
// time of its own, all of them far beyond it) is cut off, rather than
// holding its place for as long as it goes on taking just enough.
TEST(HttpServerRoom, PipelinedAnswersGoOutUnderOneDeadlineNotOneEach)
{
    struct Case {
        const char* name;
        int gets;
        std::size_t bytes;  // of each answer
        bool slowReader;
        std::chrono::milliseconds handlerTakes;
        bool allAnswered;
    };
    // Answers of 64 KiB: the socket buffers hold a few, not all; of 2 MiB:
    // one goes out in many writes, however promptly it is taken. The time
    // leaves a loaded machine room to write what is taken promptly, and is
    // far short of what the slow reader needs (over three seconds).
    const Case cases[] = {
        {"taken promptly", 64, 64 * 1024, false, std::chrono::milliseconds(0), true},
        {"answered slowly, taken promptly", 4, 2 * 1024 * 1024, false, std::chrono::milliseconds(1500), true},
        {"taken just enough", 64, 64 * 1024, true, std::chrono::milliseconds(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Limits limits;
        limits.bodyTimeout = std::chrono::milliseconds(1000);
        const HttpHandler answer = answersOf(c.bytes);
        std::mutex mutex;
        std::vector<std::thread> late;  // (each answers one request, later)
        HttpServer server(
            [&](ApiRequest&& request, Responder respond) {
                if (c.handlerTakes.count() == 0) {
                    answer(std::move(request), std::move(respond));
                    return;
                }
                std::lock_guard lock(mutex);
                late.emplace_back([&, request = std::move(request), respond = std::move(respond)]() mutable {
                    std::this_thread::sleep_for(c.handlerTakes);
                    answer(std::move(request), std::move(respond));
                });
            },
            limits);
        ASSERT_TRUE(startOnLoopback(server));
        Client client(server.port(), "127.0.0.2", c.slowReader ? slowSocket : std::function<void(int)>());
        ASSERT_TRUE(client.send(pipelinedGets(c.gets)));
        int answered = 0;
        while (answered < c.gets) {
            if (c.slowReader) {
                // The client's pace: 20 answers a second at most, each well
                // within a time of its own, all 64 over three seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (client.answer().first != 200) {
                break;
            }
            ++answered;
        }
        if (c.allAnswered) {
            EXPECT_EQ(answered, c.gets);
            EXPECT_FALSE(client.closedByServer());
        } else {
            EXPECT_LT(answered, c.gets);
        }
        {
            // Every answer handed out is given before the server stops.
            std::lock_guard lock(mutex);
            for (auto& thread : late) {
                thread.join();
            }
        }
        server.stop();
    }
}

// A connection closed for room while its answer goes out to a client that
// takes nothing gives its descriptor back at once, not when the write
// would end: here a single one may be on its way out before accepting
// waits, and each round a slow reader takes the place left, so that every
// controller's GET needs one closed for it. (Each reader from an address of
// its own: one holding more than its share of a full server is given no
// place.)
TEST(HttpServerRoom, AConnectionClosedForRoomGivesItsDescriptorBackThoughItsClientTakesNothing)
{
    HttpServer::Limits limits;
    limits.threads = 2;
    limits.maxConnections = 4;
    limits.maxConnectionsPerAddress = 4;
    limits.maxClosing = 1;
    limits.bodyTimeout = std::chrono::minutes(2);  // a write stalls, it does not time out
    HttpServer server(answersOf(64 * 1024), limits);
    ASSERT_TRUE(startOnLoopback(server));
    const std::string pipelined = pipelinedGets(64);
    std::vector<std::unique_ptr<Client>> readers;
    // A reader that takes nothing, its answers on their way: served.
    const auto addReader = [&] {
        const std::string from = "127.0.0." + std::to_string(10 + readers.size());
        readers.push_back(std::make_unique<Client>(server.port(), from.c_str(), slowSocket));
        const int fd = readers.back()->fd();
        return fd >= 0 && ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL) > 0 &&
               test::eventually([fd] {
                   int unread = 0;
                   return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
               });
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(addReader()) << i;
    }
    for (int round = 0; round < 6; ++round) {
        Client controller(server.port(), "127.0.0.2");
        ASSERT_TRUE(controller.send(kGet)) << round;
        ASSERT_EQ(controller.answer().first, 200) << "round " << round;
        ASSERT_TRUE(addReader()) << round;
    }
    server.stop();
}

// A full server gives an address holding more than its fair share no place
// more: its newcomer is closed as it comes, unanswered, rather than served
// in the place of one of its own (a flood reopening its connections as fast
// as they are closed would be served, answer after answer, ahead of every
// other client waiting in the listener's queue). Another address's
// newcomer still takes the place of one of its connections, and the
// controller's kept-alive connection goes on being answered. With one I/O
// thread that accepts and serves, and with an accepting one apart.
TEST(HttpServerRoom, AFullServerGivesAnAddressAboveItsShareNoPlaceMore)
{
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " I/O thread(s)");
        HttpServer::Limits limits;
        limits.threads = threads;
        limits.maxConnections = 4;
        limits.maxConnectionsPerAddress = 4;
        limits.bodyTimeout = std::chrono::minutes(2);  // a write stalls, it does not time out
        std::atomic<int> requests{0};
        const HttpHandler answer = answersOf(64 * 1024);
        HttpServer server(
            [&](ApiRequest&& request, Responder respond) {
                ++requests;
                answer(std::move(request), std::move(respond));
            },
            limits);
        ASSERT_TRUE(startOnLoopback(server));
        Client controller(server.port(), "127.0.0.2");
        ASSERT_TRUE(controller.send(kGet));
        ASSERT_EQ(controller.answer().first, 200);
        // Three slow readers of one address, each served (its answers on
        // their way): the server is full, and that address holds three
        // of four where two would be its share.
        const std::string pipelined = pipelinedGets(64);
        std::vector<std::unique_ptr<Client>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(std::make_unique<Client>(server.port(), "127.0.0.10", slowSocket));
            const int fd = readers.back()->fd();
            ASSERT_TRUE(readers.back()->send(pipelined)) << i;
            ASSERT_TRUE(test::eventually([fd] {
                int unread = 0;
                return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
            })) << i;
        }
        const int servedBefore = requests.load();

        Client again(server.port(), "127.0.0.10");
        ASSERT_TRUE(again.send(kGet));
        EXPECT_EQ(again.answer().first, 0) << "a newcomer of the address above its share was answered";
        // The readers' answers stalled: whatever reached the handler meanwhile was the newcomer's.
        EXPECT_EQ(requests.load(), servedBefore);

        Client other(server.port(), "127.0.0.3");
        ASSERT_TRUE(other.send(kGet));
        EXPECT_EQ(other.answer().first, 200);
        ASSERT_TRUE(controller.send(kGet));
        EXPECT_EQ(controller.answer().first, 200);
        EXPECT_FALSE(controller.closedByServer());
        server.stop();
    }
}

namespace {

// Whether the server's end of `client`'s connection is still open: an end
// closed with answers unsent to a client that reads nothing sends no FIN
// the client could see, so the kernel's table of loopback sockets tells.
bool serverEndOpen(int serverPort, const Client& client)
{
    char local[8];
    char remote[8];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", client.localPort());
    const auto endsWith = [](const std::string& text, const char* end) {
        const std::size_t n = std::strlen(end);
        return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // "sl: local remote state ...", addresses as "HEXADDR:HEXPORT".
        std::istringstream fields(line);
        std::string slot, ours, theirs, state;
        fields >> slot >> ours >> theirs >> state;
        if (endsWith(ours, local) && endsWith(theirs, remote)) {
            return state == "01";  // ESTABLISHED
        }
    }
    return false;
}

}  // namespace

// An answer goes out for as long as its client takes it: one reader takes
// a few hundred KiB at a steady pace, in all several times the server's
// time for an answer, and gets it whole; one that takes nothing is cut off
// within about that time. The time is far longer than the reader's pace,
// so that a loaded machine holding the reader's thread back does not make
// it one that takes nothing; should the reader itself stand still for all
// of it, the server cuts it rightly, and the reader tries again.
TEST(HttpServerRoom, AnAnswerGoesOutForAsLongAsItsClientTakesItAndIsCutWhenItTakesNothing)
{
    struct Case {
        const char* name;
        bool reads;
    };
    const Case cases[] = {{"a slow but steady reader", true}, {"a reader that takes nothing", false}};
    // A reader that stood still itself is tried again, a few times at most.
    constexpr int kTries = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 1; attempt <= kTries; ++attempt) {
            HttpServer::Limits limits;
            limits.bodyTimeout = std::chrono::milliseconds(2000);
            // The server's part is out once the system holds the rest, which
            // the reader takes for seconds more at its pace: the connection
            // must not end meanwhile for want of the reader's next request.
            limits.idleTimeout = 2 * test::kDefaultDeadline;
            // Far more than the socket buffers of a slow reader hold.
            HttpServer server(answersOf(384 * 1024), limits);
            ASSERT_TRUE(startOnLoopback(server));
            Client client(server.port(), "127.0.0.2", slowSocket);
            ASSERT_TRUE(client.send(kGet));
            if (c.reads) {
                // 1 KiB every 20 ms at most: eight seconds or more for the answer.
                const auto [status, body] = client.answer(1024, std::chrono::milliseconds(20));
                std::printf("the reader's longest pause between reads: %lld ms\n",
                            static_cast<long long>(client.longestPause().count()));
                if (client.longestPause() >= limits.bodyTimeout && attempt < kTries) {
                    std::printf("the reader stood still for the server's whole time: tried again\n");
                    server.stop();
                    continue;
                }
                if (client.longestPause() >= limits.bodyTimeout) {
                    std::printf("the reader stood still for the server's whole time in every try: not judged\n");
                } else {
                    EXPECT_EQ(status, 200);
                    EXPECT_EQ(body.size(), 384u * 1024u);
                    EXPECT_TRUE(serverEndOpen(server.port(), client));
                }
            } else {
                EXPECT_TRUE(test::eventually([&] { return !serverEndOpen(server.port(), client); }))
                    << "the server holds a connection whose client takes nothing";
                // What it had not taken when it was cut is not all of it.
                EXPECT_EQ(client.answer().first, 0);
            }
            server.stop();
            break;
        }
    }
}

// A client that takes its answers promptly was charged the server's own
// lag: the time for an answer, or for the answers to requests sent in one
// go (pipelined), ran on while the server's thread was busy elsewhere; a
// kept-alive client that sends its next request once it has its answer also
// found that time never begun anew when its request was there before the
// server came back to the connection. Answers too large for the socket
// buffers, which go out in several writes, were cut off. Only the time a
// client keeps its answers waiting is charged now. The seam that loads the
// server: its handler answers the first request, then holds the I/O thread
// for longer than the time for an answer, as a thread busy with other
// connections would.
TEST(HttpServerRoom, AClientThatTakesItsAnswersPromptlyIsNotChargedTheServersLag)
{
    struct Case {
        const char* name;
        bool pipelined;
    };
    const Case cases[] = {{"kept alive, one request at a time", false}, {"requests sent in one go", true}};
    constexpr int kRequests = 2;
    constexpr std::size_t kBytes = 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer::Limits limits;
        limits.threads = 1;
        limits.bodyTimeout = std::chrono::milliseconds(1000);
        const HttpHandler large = answersOf(kBytes);
        bool first = true;  // (on the I/O thread)
        HttpServer server(
            [&](ApiRequest&& request, Responder respond) {
                large(std::move(request), std::move(respond));
                if (first) {
                    first = false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                }
            },
            limits);
        ASSERT_TRUE(startOnLoopback(server));
        // An Ethernet's segments and a small receive buffer keep the
        // kernel's buffers for the answer small: it goes out in several
        // writes.
        Client client(server.port(), "127.0.0.2", [](int fd) {
            const int receive = 16 * 1024;
            const int segment = 1460;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        });
        if (c.pipelined) {
            ASSERT_TRUE(client.send(pipelinedGets(kRequests)));
        }
        int answered = 0;
        for (; answered < kRequests; ++answered) {
            if (!c.pipelined) {
                ASSERT_TRUE(client.send(kGet)) << answered;
            }
            const auto [status, body] = client.answer();
            if (status != 200 || body.size() != kBytes) {
                break;
            }
        }
        EXPECT_EQ(answered, kRequests) << "cut off after " << answered << " answers";
        EXPECT_TRUE(serverEndOpen(server.port(), client));
        server.stop();
    }
}
