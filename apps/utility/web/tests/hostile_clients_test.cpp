// Clients that hold connections without finishing anything, or never read:
// the server keeps answering everyone else and bounds what they cost.

#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/silent_attack.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "platform/log/log.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace utility::web {
namespace {

using webtest::Frame;
using webtest::WsClient;

using webtest::kClose;
using webtest::kPing;
using webtest::kPong;
using webtest::kText;

// More than the server's whole cap of 256 connections.
constexpr int kAttackers = 300;

class HostileClientsTest : public ::testing::Test {
protected:
    void startWith(KDVHTTPServer::Settings settings)
    {
        fixture_ = std::make_unique<webtest::ServerFixture>(std::move(settings));
        auto& server = fixture_->server();
        server.handlers["GET"]["/cards"] = [](const Request&) { return Response::text("[]", 200); };
        server.webSocketHandlers["/ws/probe"] = [](const std::shared_ptr<WebSocket>& socket) {
            std::weak_ptr<WebSocket> weak = socket;
            socket->onText = [weak](const std::string& text) {
                auto open = weak.lock();
                if (!open) {
                    return;
                }
                if (text == "flood") {
                    // Far more than asked for, unasked: 36 MB.
                    for (int i = 0; i < 600 && !open->isClosed(); ++i) {
                        open->send(std::string(60000, 'm'));
                    }
                    return;
                }
                open->send(text);
            };
            socket->send("ready");
        };
        ASSERT_FALSE(server.start());
    }

    KDVHTTPServer& server() { return fixture_->server(); }
    std::uint16_t port() const { return fixture_->port(); }

    // GET /cards from 127.0.0.1 as a well-behaved client; prints how long
    // the answer took (for the reader, not checked).
    int wellBehavedGet(const std::string& during)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = webtest::get(port(), "/cards");
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        std::printf("GET /cards during %s: status %d after %.2f ms\n", during.c_str(), answer.status, took.count());
        return answer.status;
    }

    std::unique_ptr<webtest::ServerFixture> fixture_;
};

struct AttackCase {
    std::string name;
    const char* source;  // the attackers' address
};

const std::vector<AttackCase> kAttackSources = {
    {"another address", "127.0.0.2"},
    {"the client's own address", "127.0.0.1"},
};

TEST_F(HostileClientsTest, HalfOpenRequestsShutNobodyOut)
{
    for (const auto& c : kAttackSources) {
        startWith({});
        std::vector<platform::base::UniqueFd> held;
        for (int i = 0; i < kAttackers; ++i) {
            auto fd = webtest::connectTo(port(), "127.0.0.1", c.source);
            ASSERT_TRUE(fd) << c.name;
            webtest::sendAll(fd.get(), "GET /cards HTTP/1.1\r\nHost: x\r\nX-Slow: ");
            held.push_back(std::move(fd));
        }
        // Every attacker is accepted (or was already made room for).
        ASSERT_TRUE(test::eventually([&] { return server().connectionCount() >= 128; })) << c.name;
        EXPECT_EQ(wellBehavedGet(std::to_string(kAttackers) + " half-open requests from " + c.name), 200) << c.name;
        // A well-behaved WebSocket client gets through too.
        WsClient socket(port(), "/ws/probe");
        ASSERT_TRUE(socket.upgraded()) << c.name;
        const auto ready = socket.receive();
        ASSERT_TRUE(ready) << c.name;
        EXPECT_EQ(ready->payload, "ready") << c.name;
        EXPECT_LE(server().connectionCount(), 256u) << c.name;
    }
}

TEST_F(HostileClientsTest, SlowWebSocketsShutNobodyOut)
{
    for (const auto& c : kAttackSources) {
        startWith({});
        std::vector<std::unique_ptr<WsClient>> held;
        for (int i = 0; i < kAttackers; ++i) {
            auto client = std::make_unique<WsClient>(port(), "/ws/probe", "", "dGhlIHNhbXBsZSBub25jZQ==", "13", c.source);
            // The first byte of a message that never ends.
            client->sendRaw("\x81");
            held.push_back(std::move(client));
        }
        EXPECT_EQ(wellBehavedGet(std::to_string(kAttackers) + " slow WebSockets from " + c.name), 200) << c.name;
        WsClient socket(port(), "/ws/probe");
        ASSERT_TRUE(socket.upgraded()) << c.name;
        ASSERT_TRUE(socket.receive()) << c.name;
        socket.send({true, kText, "still here"});
        const auto echo = socket.receive();
        ASSERT_TRUE(echo) << c.name;
        EXPECT_EQ(echo->payload, "still here") << c.name;
        EXPECT_LE(server().connectionCount(), 256u) << c.name;
    }
}

struct QueueBoundCase {
    std::string name;
    std::size_t perConnection;
    std::size_t perAddress;
    int sockets;  // from one address, each flooded
};

TEST_F(HostileClientsTest, AWebSocketClientThatNeverReadsIsClosedAtTheQueueBound)
{
    const std::vector<QueueBoundCase> cases = {
        {"the connection's bound", 256 * 1024, std::size_t{64} << 20, 1},
        // The connection's bound would take the whole flood.
        {"the address's bound", std::size_t{64} << 20, 256 * 1024, 2},
    };
    for (const auto& c : cases) {
        KDVHTTPServer::Settings settings;
        settings.maxWebSocketQueueBytes = c.perConnection;
        settings.maxWebSocketQueueBytesPerAddress = c.perAddress;
        // Nothing but the queue bounds may end these clients here.
        settings.idleTimeout = std::chrono::minutes(10);
        settings.webSocketMessageTimeout = std::chrono::minutes(10);
        startWith(settings);
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < c.sockets; ++i) {
            clients.push_back(std::make_unique<WsClient>(port(), "/ws/probe"));
            ASSERT_TRUE(clients.back()->upgraded()) << c.name;
        }
        ASSERT_TRUE(test::eventually([&] {
            return server().openWebSocketCount("/ws/probe") == static_cast<std::size_t>(c.sockets);
        })) << c.name;
        // The server sends far more than the clients read (none of it).
        // What the sockets' buffers cannot take (some megabytes on
        // loopback) is left to the server's queues. (A client's own
        // messages are not read while their answers wait: their echoes
        // never get this far.)
        for (auto& client : clients) {
            client->send({true, kText, "flood"});
        }
        // At least one goes, and what is left fits the bounds.
        EXPECT_TRUE(test::eventually([&] {
            return server().openWebSocketCount("/ws/probe") < static_cast<std::size_t>(c.sockets);
        })) << c.name;
        clients.clear();
        EXPECT_TRUE(test::eventually([&] { return server().connectionCount() == 0; })) << c.name;
        // Others are served as before.
        EXPECT_EQ(wellBehavedGet("a client that does not read"), 200) << c.name;
    }
}

struct SilentCase {
    std::string name;
    bool pings;  // else: one byte of a long message at a time
};

TEST_F(HostileClientsTest, AWebSocketWithoutACompleteMessageIsClosedWithACloseFrame)
{
    KDVHTTPServer::Settings settings;
    settings.webSocketMessageTimeout = std::chrono::milliseconds(500);
    startWith(settings);
    for (const auto& c : {SilentCase{"pings only", true}, SilentCase{"a message one byte at a time", false}}) {
        WsClient client(port(), "/ws/probe");
        ASSERT_TRUE(client.upgraded()) << c.name;
        ASSERT_TRUE(client.receive()) << c.name;  // "ready"
        const auto slow = client.encode({true, kText, std::string(1000, 's')});
        std::optional<Frame> closing;
        // Activity every 100 ms, for at most 20 s (a bound on a hang).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto nextActivity = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        while (!closing && std::chrono::steady_clock::now() < giveUp) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextActivity) {
                if (c.pings) {
                    client.send({true, kPing, "p"});
                } else {
                    client.sendRaw(slow.substr(sent++, 1));
                }
                nextActivity = now + std::chrono::milliseconds(100);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextActivity - now).count();
            pollfd p{client.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 1))) <= 0) {
                continue;
            }
            auto frame = client.receive();
            ASSERT_TRUE(frame) << c.name << ": dropped without a close frame";
            if (frame->opcode == kClose) {
                closing = frame;
            } else {
                EXPECT_TRUE(c.pings && frame->opcode == kPong) << c.name;
            }
        }
        ASSERT_TRUE(closing) << c.name;
        EXPECT_EQ(closing->payload, webtest::closePayload(1008, "No message in time")) << c.name;
        client.send({true, kClose, closing->payload.substr(0, 2)});
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    EXPECT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 0; }));
}

// The attack's length: a few seconds by default, as the server's times are
// scaled down below; ZIR_WEB_ATTACK_SECONDS asks for another (60 for the
// full-length run).
std::chrono::seconds attackLength()
{
    if (const char* text = std::getenv("ZIR_WEB_ATTACK_SECONDS"); text != nullptr && std::atoi(text) > 0) {
        return std::chrono::seconds(std::atoi(text));
    }
    return std::chrono::seconds(4);
}

const std::vector<std::string> kAttackAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

TEST_F(HostileClientsTest, AQuietWebSocketOutlivesReconnectingSilentConnections)
{
    // A browser page's WebSocket that speaks once every 10 s, against 30 s
    // for the message and idle timeouts and 2 s for a head when full, all
    // scaled down twenty times so that many rounds of deadlines and
    // evictions pass within the test.
    KDVHTTPServer::Settings settings;
    settings.idleTimeout = std::chrono::milliseconds(1500);
    settings.webSocketMessageTimeout = std::chrono::milliseconds(1500);
    settings.headTimeoutWhenFull = std::chrono::milliseconds(100);
    const auto interval = std::chrono::milliseconds(500);
    startWith(settings);
    WsClient quiet(port(), "/ws/probe");
    ASSERT_TRUE(quiet.upgraded());
    ASSERT_TRUE(quiet.receive());  // "ready"

    webtest::SilentAttack attack(port(), kAttackAddresses, kAttackers);
    // One more page opens its WebSocket while the attack is on.
    std::unique_ptr<WsClient> late;
    std::vector<double> getMs;
    const auto end = std::chrono::steady_clock::now() + attackLength();
    for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
        if (tick == 1) {
            late = std::make_unique<WsClient>(port(), "/ws/probe");
            ASSERT_TRUE(late->upgraded()) << "opened during the attack";
            ASSERT_TRUE(late->receive()) << "opened during the attack";  // "ready"
        }
        // Between messages the server has nothing to say to these clients.
        std::vector<WsClient*> sockets{&quiet};
        if (late) {
            sockets.push_back(late.get());
        }
        std::vector<pollfd> polled;
        for (WsClient* socket : sockets) {
            polled.push_back({socket->fd(), POLLIN, 0});
        }
        ::poll(polled.data(), polled.size(), static_cast<int>(interval.count()));
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const std::string which = i == 0 ? "the quiet WebSocket" : "the WebSocket opened during the attack";
            if (polled[i].revents != 0) {
                const auto frame = sockets[i]->receive();
                FAIL() << "at tick " << tick << " the server "
                       << (frame ? "sent opcode " + std::to_string(frame->opcode) + " \"" + frame->payload + "\""
                                 : std::string("closed it without a close frame"))
                       << ": " << which;
            }
            const std::string text = "tick " + std::to_string(tick);
            sockets[i]->send({true, kText, text});
            const auto echo = sockets[i]->receive();
            ASSERT_TRUE(echo) << "closed at tick " << tick << ": " << which;
            ASSERT_EQ(echo->opcode, kText) << "at tick " << tick << ": " << echo->payload << ": " << which;
            EXPECT_EQ(echo->payload, text) << which;
        }

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(webtest::get(port(), "/cards").status, 200) << "tick " << tick;
        getMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The attack went on round after round: far more connections were
    // closed and opened again than it holds at once.
    EXPECT_GT(attack.reopened(), 2u * kAttackers);
    EXPECT_EQ(server().openWebSocketCount("/ws/probe"), 2u);
    std::sort(getMs.begin(), getMs.end());
    std::printf("%zu silent connections reopened %zu times; GET /cards median %.2f ms, slowest %.2f ms of %zu\n",
                static_cast<std::size_t>(kAttackers), attack.reopened(), getMs[getMs.size() / 2], getMs.back(),
                getMs.size());
}

TEST_F(HostileClientsTest, SilentConnectionsGetLessTimeForTheirHeadAsTheServerFills)
{
    KDVHTTPServer::Settings settings;
    settings.maxConnections = 16;
    settings.idleTimeout = std::chrono::minutes(10);
    settings.headTimeoutWhenFull = std::chrono::milliseconds(200);
    startWith(settings);
    // Up to half the cap a head has the whole idle time.
    std::vector<platform::base::UniqueFd> few;
    for (int i = 0; i < 8; ++i) {
        few.push_back(webtest::connectTo(port(), "127.0.0.1", "127.0.0.2"));
    }
    ASSERT_TRUE(test::eventually([&] { return server().connectionCount() == 8; }));
    // Filled up, the oldest silent one is closed long before the idle
    // time (within seconds: an eventually's deadline, not ten minutes).
    std::vector<platform::base::UniqueFd> more;
    for (int i = 0; i < 8; ++i) {
        more.push_back(webtest::connectTo(port(), "127.0.0.1", "127.0.0.3"));
    }
    EXPECT_TRUE(webtest::closedWithoutAnswer(few.front().get()));
    EXPECT_TRUE(test::eventually([&] { return server().connectionCount() < 16; }));
    EXPECT_EQ(wellBehavedGet("after the silent connections"), 200);
}

TEST_F(HostileClientsTest, NewcomersNeverTakeARequestInProgressOrAnotherAddresssWebSocket)
{
    KDVHTTPServer::Settings settings;
    settings.maxConnections = 6;
    settings.maxConnectionsPerAddress = 3;
    startWith(settings);
    // A request whose answer is being worked on: the main thread, where
    // its route runs, is held until the newcomers have been turned away.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Releaser {
        std::promise<void>& promise;
        bool done = false;
        void operator()()
        {
            if (!done) {
                done = true;
                promise.set_value();
            }
        }
        ~Releaser() { (*this)(); }
    } releaser{release};
    fixture_->mainQueue().async([released] { released.wait(); });
    auto posting = webtest::connectTo(port(), "127.0.0.1", "127.0.0.2");
    webtest::sendAll(posting.get(), "POST /cards HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"}) {
        sockets.push_back(std::make_unique<WsClient>(port(), "/ws/probe", "", "dGhlIHNhbXBsZSBub25jZQ==", "13", source));
        ASSERT_TRUE(sockets.back()->upgraded()) << source;
        ASSERT_TRUE(sockets.back()->receive()) << source;  // "ready"
    }
    ASSERT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 5; }));
    // Full, with nothing that may give way to another address: newcomers
    // are turned away.
    for (int i = 0; i < 20; ++i) {
        auto newcomer = webtest::connectTo(port(), "127.0.0.1", "127.0.0.4");
        ASSERT_TRUE(newcomer);
        EXPECT_TRUE(webtest::closedWithoutAnswer(newcomer.get())) << i;
    }
    // The request in progress is answered, and every WebSocket still
    // speaks.
    releaser();
    EXPECT_NE(webtest::parseAnswer(webtest::readToEnd(posting.get())).status, 0);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i]->send({true, kText, "still " + std::to_string(i)});
        const auto echo = sockets[i]->receive();
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(echo->payload, "still " + std::to_string(i));
    }

    // An address at its own cap makes room among its own: its WebSocket
    // quiet for longest goes, told so with a close frame.
    sockets[3]->send({true, kText, "spoke"});
    ASSERT_TRUE(sockets[3]->receive());
    auto own = webtest::connectTo(port(), "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(own);
    webtest::sendAll(own.get(), "GET /cards HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(own.get())).status, 200);
    const auto closing = sockets[2]->receive();
    ASSERT_TRUE(closing) << "dropped without a close frame";
    EXPECT_EQ(closing->opcode, kClose);
    EXPECT_EQ(closing->payload, webtest::closePayload(1013, "Too many connections"));
    EXPECT_TRUE(sockets[2]->waitClosed());
    EXPECT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 4; }));
}

// Requests begun and left unfinished from two addresses, more than the
// server holds: complete heads announcing a body that never comes, and
// heads trickling in a byte at a time. They give way as silent connections
// do, so a client on another address gets every answer and every
// WebSocket.
TEST_F(HostileClientsTest, StalledAndTricklingRequestsFromTwoAddressesShutNobodyOut)
{
    startWith({});
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3"};
    webtest::SilentAttack stalled(port(), sources, 400, webtest::SilentAttack::Mode::stalled);
    webtest::SilentAttack trickling(port(), sources, 40, webtest::SilentAttack::Mode::trickling);
    // The server is full of them (each address at its share).
    ASSERT_TRUE(test::eventually([&] { return server().connectionCount() >= 250; }));
    int answered = 0;
    int upgraded = 0;
    for (int i = 0; i < 20; ++i) {
        answered += wellBehavedGet("stalled and trickling requests") == 200 ? 1 : 0;
        WsClient socket(port(), "/ws/probe");
        if (socket.upgraded()) {
            const auto ready = socket.receive();
            upgraded += ready && ready->payload == "ready" ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(upgraded, 20);
    // Room was made from the stalled requests themselves.
    EXPECT_GT(stalled.reopened(), 0u);
    EXPECT_LE(server().connectionCount(), 256u);
}

// A stalled request gives way to another address's newcomer as a silent
// connection does, the one whose client sent nothing for longest first.
TEST_F(HostileClientsTest, ARequestThatMakesNoProgressGivesWayToANewcomer)
{
    KDVHTTPServer::Settings settings;
    settings.maxConnections = 3;
    settings.maxConnectionsPerAddress = 3;
    startWith(settings);
    auto stalledBody = webtest::connectTo(port(), "127.0.0.1", "127.0.0.2");
    webtest::sendAll(stalledBody.get(), "POST /cards HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    auto stalledHead = webtest::connectTo(port(), "127.0.0.1", "127.0.0.2");
    webtest::sendAll(stalledHead.get(), "GET /cards HTTP/1.1\r\nHo");
    auto progressing = webtest::connectTo(port(), "127.0.0.1", "127.0.0.2");
    webtest::sendAll(progressing.get(), "POST /cards HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\na");
    ASSERT_TRUE(test::eventually([&] { return server().connectionCount() == 3; }));
    // Past the moment a newcomer is given; then the third sends more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    webtest::sendAll(progressing.get(), "b");
    webtest::sendAll(stalledHead.get(), "s");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    webtest::sendAll(progressing.get(), "c");

    // Each newcomer gets in: the first (a WebSocket, which stays) in the
    // stalled body's place, the next in that of the head stalled since.
    WsClient newcomer(port(), "/ws/probe");
    ASSERT_TRUE(newcomer.upgraded());
    EXPECT_TRUE(webtest::closedWithoutAnswer(stalledBody.get()));
    EXPECT_EQ(webtest::get(port(), "/cards").status, 200);
    EXPECT_TRUE(webtest::closedWithoutAnswer(stalledHead.get()));
    // The request that made progress all along is answered.
    webtest::sendAll(progressing.get(), "d");
    EXPECT_NE(webtest::parseAnswer(webtest::readToEnd(progressing.get())).status, 0);
}

TEST_F(HostileClientsTest, QuietWebSocketsFromTwoAddressesShutNobodyOut)
{
    // The server's own limits: each address may hold half its connections.
    startWith({});
    constexpr int kPerAttacker = 128;
    std::vector<std::unique_ptr<WsClient>> quiet;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < kPerAttacker; ++i) {
            // Each asks for a WebSocket and then says nothing; whether the
            // server took it or not, it is held.
            quiet.push_back(
                std::make_unique<WsClient>(port(), "/ws/probe", "", "dGhlIHNhbXBsZSBub25jZQ==", "13", source));
        }
    }
    const auto open = server().openWebSocketCount("/ws/probe");
    std::printf("%zu quiet WebSockets open of %d asked for\n", open, 2 * kPerAttacker);
    ASSERT_GT(open, 0u);

    // A browser on another address loads its page and opens its live
    // updates, again and again, keeping every WebSocket it got.
    int answered = 0;
    int upgraded = 0;
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 20; ++i) {
        answered += webtest::get(port(), "/cards").status == 200 ? 1 : 0;
        auto page = std::make_unique<WsClient>(port(), "/ws/probe");
        if (page->upgraded()) {
            const auto ready = page->receive();
            upgraded += ready && ready->payload == "ready" ? 1 : 0;
        }
        pages.push_back(std::move(page));
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(upgraded, 20);
    // Every page's WebSocket still speaks.
    for (std::size_t i = 0; i < pages.size() && pages[i]->upgraded(); ++i) {
        pages[i]->send({true, kText, "page " + std::to_string(i)});
        const auto echo = pages[i]->receive();
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(echo->payload, "page " + std::to_string(i));
    }
    EXPECT_LE(server().connectionCount(), 256u);
}

TEST_F(HostileClientsTest, TheWebSocketsRoomIsSharedOutByAddressAndLeavesRoomForRequests)
{
    KDVHTTPServer::Settings settings;
    settings.maxConnections = 12;
    settings.maxWebSockets = 6;
    settings.maxWebSocketsPerAddress = 3;
    startWith(settings);
    const auto open = [&](const char* source) {
        auto socket = std::make_unique<WsClient>(port(), "/ws/probe", "", "dGhlIHNhbXBsZSBub25jZQ==", "13", source);
        if (socket->upgraded()) {
            const auto ready = socket->receive();
            EXPECT_TRUE(ready && ready->payload == "ready") << source;
            // An echo: the server has read the answer to its ping, sent
            // before it, and knows the client reads.
            socket->send({true, kText, "opened"});
            const auto echo = socket->receive();
            EXPECT_TRUE(echo && echo->payload == "opened") << source;
        }
        return socket;
    };
    const auto toldToGo = [](WsClient& socket) {
        const auto frame = socket.receive();
        return frame && frame->opcode == kClose &&
               frame->payload == webtest::closePayload(1013, "Too many connections") && socket.waitClosed();
    };
    const auto speaks = [](WsClient& socket, const std::string& text) {
        socket.send({true, kText, text});
        const auto echo = socket.receive();
        return echo && echo->payload == text;
    };

    // An address at its share: its new WebSocket takes the place of its
    // own quietest.
    auto a1 = open("127.0.0.2");
    auto a2 = open("127.0.0.2");
    auto a3 = open("127.0.0.2");
    ASSERT_TRUE(speaks(*a1, "a1"));
    auto a4 = open("127.0.0.2");
    ASSERT_TRUE(a4->upgraded());
    EXPECT_TRUE(toldToGo(*a2));
    ASSERT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 3; }));

    // The room full (3 + 2 + 1): a newcomer's WebSocket takes the place of
    // the quietest of the address holding most.
    auto b1 = open("127.0.0.3");
    auto b2 = open("127.0.0.3");
    auto c1 = open("127.0.0.4");
    ASSERT_TRUE(b1->upgraded() && b2->upgraded() && c1->upgraded());
    auto d1 = open("127.0.0.5");
    ASSERT_TRUE(d1->upgraded());
    EXPECT_TRUE(toldToGo(*a3));
    // Now no address holds two more than the newcomer's: refused.
    auto d2 = open("127.0.0.5");
    EXPECT_EQ(d2->handshake.status, 503);
    EXPECT_EQ(server().openWebSocketCount("/ws/probe"), 6u);

    // Requests still find room, and every WebSocket left still speaks.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(webtest::get(port(), "/cards").status, 200) << i;
    }
    for (auto* socket : {a1.get(), a4.get(), b1.get(), b2.get(), c1.get(), d1.get()}) {
        EXPECT_TRUE(speaks(*socket, "still here"));
    }
}

// Fills this process's descriptor table: every free slot below the limit
// holds a copy of one descriptor the test owns, so that nothing more can be
// opened until they are let go. The limit stays as it is, and whatever else
// the process holds is untouched.
class DescriptorTableFull {
public:
    DescriptorTableFull()
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t{1} << 24)) {
            held_.reserve(static_cast<std::size_t>(limit.rlim_cur));
        }
        platform::base::UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!first) {
            return;
        }
        const int source = first.get();
        held_.push_back(std::move(first));
        for (;;) {
            platform::base::UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 0));
            if (!copy) {
                full_ = errno == EMFILE;
                return;
            }
            held_.push_back(std::move(copy));
        }
    }
    DescriptorTableFull(const DescriptorTableFull&) = delete;
    DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

    bool full() const { return full_; }
    void release() { held_.clear(); }

private:
    std::vector<platform::base::UniqueFd> held_;
    bool full_ = false;
};

// One thread of this process, found by name: its time on a CPU and how many
// times it slept and was woken since it started. Its files are opened once,
// so that they can still be read while no descriptor is left.
class ThreadUsage {
public:
    struct Reading {
        std::uint64_t ranNs = 0;
        std::uint64_t wakeUps = 0;
    };

    // Whether exactly one thread has that name now (a thread may name
    // itself only once it runs); its files stay open from then on.
    bool find(const std::string& name)
    {
        std::error_code error;
        int matches = 0;
        std::string task;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::string comm;
            std::getline(std::ifstream(entry.path() / "comm"), comm);
            if (comm == name) {
                ++matches;
                task = entry.path().string();
            }
        }
        if (matches != 1) {
            return false;
        }
        schedstat_ = platform::base::UniqueFd(::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC));
        status_ = platform::base::UniqueFd(::open((task + "/status").c_str(), O_RDONLY | O_CLOEXEC));
        return schedstat_ && status_;
    }

    Reading now() const
    {
        Reading reading;
        // schedstat: nanoseconds on a CPU first.
        reading.ranNs = std::strtoull(read(schedstat_).c_str(), nullptr, 10);
        // Going to sleep is a voluntary switch; each one ends in a wake-up.
        const std::string status = read(status_);
        const std::string key = "\nvoluntary_ctxt_switches:";
        const auto at = status.find(key);
        if (at != std::string::npos) {
            reading.wakeUps = std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
        }
        return reading;
    }

private:
    static std::string read(const platform::base::UniqueFd& file)
    {
        // From the start each time: the kernel writes the file afresh.
        char buffer[4096];
        const auto got = ::pread(file.get(), buffer, sizeof buffer - 1, 0);
        return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }

    platform::base::UniqueFd schedstat_;
    platform::base::UniqueFd status_;
};

// The lines the server wrote that contain `text`; other parts of the
// process (other loggers) may say the same meanwhile.
std::size_t serverLinesContaining(const platform::log::Capture& log, std::string_view text)
{
    const auto entries = log.entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.subsystem == "com.brimlow.BrimlowUtility" && entry.category == "KDVHTTPServer" &&
               entry.message.find(text) != std::string::npos;
    }));
}

TEST_F(HostileClientsTest, OutOfDescriptorsTheServerWaitsForThemWithoutSpinning)
{
    startWith({});
    ThreadUsage serverThread;
    ASSERT_TRUE(test::eventually([&] { return serverThread.find("KDVHTTPServer"); }))
        << "no one server thread whose schedstat and status can be read";
    // Clients whose connections the server cannot take while the table is
    // full. Their sockets are made before; connecting and sending need no
    // new descriptor.
    constexpr int kClients = 16;
    std::vector<platform::base::UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(webtest::openSocket());
        ASSERT_TRUE(clients.back());
    }
    platform::log::Capture log;
    DescriptorTableFull table;
    ASSERT_TRUE(table.full());
    for (auto& client : clients) {
        ASSERT_TRUE(webtest::connectSocket(client.get(), port()));
        webtest::sendAll(client.get(), "GET /cards HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(test::eventually([&] { return serverLinesContaining(log, "Too many open files") > 0; }));

    // While the table stays full, the server thread wakes only to try
    // again, and each try costs next to nothing. Watched over a number of
    // its wake-ups, not over a stretch of time (which a loaded machine
    // stretches): a server that tries again at once never sleeps, and is
    // stopped by its time on the CPU instead.
    constexpr std::uint64_t kWakeUps = 20;
    constexpr std::uint64_t kPerWakeUpNs = 5'000'000;  // a failed accept takes microseconds
    constexpr std::uint64_t kSpinningNs = 500'000'000;
    const auto before = serverThread.now();
    ASSERT_TRUE(test::eventually([&] {
        const auto reading = serverThread.now();
        return reading.wakeUps >= before.wakeUps + kWakeUps || reading.ranNs >= before.ranNs + kSpinningNs;
    }));
    const auto after = serverThread.now();
    table.release();
    const std::uint64_t wakeUps = after.wakeUps - before.wakeUps;
    const std::uint64_t ranNs = after.ranNs - before.ranNs;
    std::printf("out of descriptors: server thread ran %.3f ms over %llu wake-ups\n", static_cast<double>(ranNs) / 1e6,
                static_cast<unsigned long long>(wakeUps));
    EXPECT_LE(ranNs, (wakeUps + 1) * kPerWakeUpNs);
    // Said once for the whole time, not once per try.
    EXPECT_EQ(serverLinesContaining(log, "Too many open files"), 1u);

    // Once descriptors are free again, every client that waited is served.
    for (auto& client : clients) {
        EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(client.get())).status, 200);
    }
    EXPECT_TRUE(test::eventually([&] { return serverLinesContaining(log, "accepting connections again") > 0; }));
}

// The process's descriptor limit, soft and hard, for the life of the
// object: what the application gets where users start it. The hard limit
// comes back afterwards only for a privileged process (tests run as root
// here); others keep the hard limit and lower the soft one only.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t files)
    {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) {
            return;
        }
        rlimit lowered = before_;
        lowered.rlim_cur = std::min(files, before_.rlim_max);
        if (::geteuid() == 0) {
            lowered.rlim_max = lowered.rlim_cur;
        }
        set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (set_) {
            ::setrlimit(RLIMIT_NOFILE, &before_);
        }
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit before_{};
    bool set_ = false;
};

// Resident memory of this process, in bytes.
std::size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
        }
    }
    return 0;
}

struct UnreadFlood {
    std::string name;
    std::size_t addresses;
    std::size_t connections;
    webtest::SilentAttack::Mode mode;
    std::string target;
};

// Clients that ask and do not read what they asked for, more than the
// server holds, at the descriptor limit users start the application with:
// slow readers of a file (a receive buffer of 1 KiB, segments of 88 bytes,
// 88 bytes taken every 100 ms), and WebSockets from 200 addresses that never
// read a byte. A client on 127.0.0.1 gets every answer, the file whole, and
// every WebSocket it asks for; its page's WebSocket lives through it.
TEST_F(HostileClientsTest, ClientsThatDoNotReadWhatTheyAskedForShutNobodyOut)
{
    const std::vector<UnreadFlood> floods = {
        {"12 addresses x 40 slow readers of a 64 KiB file", 12, 480, webtest::SilentAttack::Mode::slowReading,
         "/file.bin"},
        {"200 addresses with a WebSocket each that never reads", 200, 200,
         webtest::SilentAttack::Mode::unreadWebSocket, "/ws/probe"},
    };
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.set());
    constexpr int kTries = 20;
    const std::string file(64 * 1024, 'f');
    for (const auto& c : floods) {
        // The page sends nothing while the tries run, which a loaded machine
        // can stretch past the usual 30 s a WebSocket may stay silent: its
        // close for silence is another case's.
        KDVHTTPServer::Settings settings;
        settings.webSocketMessageTimeout = std::chrono::minutes(10);
        startWith(settings);
        std::ofstream(fixture_->folder() / "file.bin", std::ios::binary) << file;
        WsClient page(port(), "/ws/probe");
        ASSERT_TRUE(page.upgraded()) << c.name;
        ASSERT_TRUE(page.receive()) << c.name;  // "ready"

        webtest::SilentAttack attack(port(), webtest::SilentAttack::addresses(c.addresses), c.connections, c.mode,
                                     c.target);
        // The server is full of them: every connection, or every
        // WebSocket but the page's.
        ASSERT_TRUE(test::eventually([&] {
            return server().connectionCount() >= 250 || server().openWebSocketCount("/ws/probe") >= 192;
        })) << c.name;
        int answered = 0;
        int wholeFiles = 0;
        int upgraded = 0;
        for (int i = 0; i < kTries; ++i) {
            answered += wellBehavedGet(c.name) == 200 ? 1 : 0;
            const auto got = webtest::get(port(), "/file.bin");
            wholeFiles += got.status == 200 && got.body == file ? 1 : 0;
            WsClient socket(port(), "/ws/probe");
            if (socket.upgraded()) {
                const auto ready = socket.receive();
                socket.send({true, kText, "try " + std::to_string(i)});
                const auto echo = socket.receive();
                upgraded += ready && ready->payload == "ready" && echo && echo->payload == "try " + std::to_string(i);
            }
        }
        EXPECT_EQ(answered, kTries) << c.name;
        EXPECT_EQ(wholeFiles, kTries) << c.name;
        EXPECT_EQ(upgraded, kTries) << c.name;
        page.send({true, kText, "still here"});
        const auto echo = page.receive();
        ASSERT_TRUE(echo) << c.name;
        EXPECT_EQ(echo->payload, "still here") << c.name;
        // Room was made from the attack's own connections.
        EXPECT_GT(attack.reopened(), 0u) << c.name;
        EXPECT_LE(server().connectionCount(), 256u) << c.name;
        std::printf("%s: %d of %d GETs, %d of %d files, %d of %d WebSockets; the attack's connections closed %zu "
                    "times\n",
                    c.name.c_str(), answered, kTries, wholeFiles, kTries, upgraded, kTries, attack.reopened());
    }
}

// WebSockets of 127.0.0.1, the address every local client has, that send
// 1 MiB messages as fast as the server takes them and read none of the
// echoes. What the server holds for them is theirs to lose: another
// WebSocket of the same address that reads keeps getting its echoes, and
// new ones are answered, whether the echoes held stay within the address's
// bound (8 MiB) or would go over it. When they go, while the server waits
// for them to take an echo, their WebSockets end with them.
TEST_F(HostileClientsTest, WebSocketsThatDoNotReadTheirEchoesCloseNoOtherOfTheirAddress)
{
    struct Case {
        std::string name;
        std::size_t sockets;
    };
    const std::vector<Case> cases = {
        {"four non-reading WebSockets", 4},
        {"twelve non-reading WebSockets", 12},
    };
    constexpr std::size_t kMessage = std::size_t{1} << 20;
    constexpr int kRounds = 10;
    // Nothing but the bounds and the clients' going may end WebSockets here.
    KDVHTTPServer::Settings settings;
    settings.webSocketMessageTimeout = std::chrono::minutes(10);
    for (const auto& c : cases) {
        startWith(settings);
        WsClient reader(port(), "/ws/probe");
        ASSERT_TRUE(reader.upgraded()) << c.name;
        ASSERT_TRUE(reader.receive()) << c.name;  // "ready"
        auto attack = std::make_unique<webtest::SilentAttack>(
            port(), std::vector<std::string>{"127.0.0.1"}, c.sockets, webtest::SilentAttack::Mode::unreadEchoes,
            "/ws/probe", kMessage);
        // Until the server holds what it will for them: it reads none of
        // them any more, or has closed some.
        ASSERT_TRUE(test::eventually(
            [&] { return attack->unreadByServer() == c.sockets || attack->reopened() >= c.sockets; }))
            << c.name;
        std::vector<std::unique_ptr<WsClient>> opened;
        for (int i = 0; i < kRounds; ++i) {
            const std::string text = "round " + std::to_string(i);
            reader.send({true, kText, text});
            const auto echo = reader.receive();
            ASSERT_TRUE(echo) << c.name << ": the reading WebSocket was closed in round " << i;
            EXPECT_EQ(echo->payload, text) << c.name;
            auto socket = std::make_unique<WsClient>(port(), "/ws/probe");
            ASSERT_TRUE(socket->upgraded()) << c.name << ": round " << i;
            const auto ready = socket->receive();
            ASSERT_TRUE(ready) << c.name << ": the WebSocket opened in round " << i << " was closed";
            EXPECT_EQ(ready->payload, "ready") << c.name;
            opened.push_back(std::move(socket));
        }
        for (std::size_t i = 0; i < opened.size(); ++i) {
            const std::string text = "still " + std::to_string(i);
            opened[i]->send({true, kText, text});
            const auto echo = opened[i]->receive();
            ASSERT_TRUE(echo) << c.name << ": the WebSocket opened in round " << i << " was closed";
            EXPECT_EQ(echo->payload, text) << c.name;
        }
        std::printf("%s: %zu messages of 1 MiB sent, their connections closed %zu times; the reading WebSocket and "
                    "%d new ones served\n",
                    c.name.c_str(), attack->messagesSent(), attack->reopened(), kRounds);
        attack.reset();
        EXPECT_TRUE(test::eventually([&] {
            return server().openWebSocketCount("/ws/probe") == static_cast<std::size_t>(kRounds) + 1;
        })) << c.name;
    }
}

// What a client took of an answer, and how the answer ended.
struct Taken {
    std::string bytes;
    int error = 0;  // errno of the read that ended it; 0 for the server's orderly close
};

// Takes `chunk` bytes at a time with a pause after each, until the answer
// ends (or a generous bound on a hang passes).
Taken takeSlowly(int fd, std::size_t chunk, std::chrono::milliseconds pause)
{
    Taken taken;
    std::vector<char> buffer(chunk);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            taken.error = ETIMEDOUT;
            return taken;
        }
        const auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            taken.error = got < 0 ? errno : 0;
            return taken;
        }
        taken.bytes.append(buffer.data(), static_cast<std::size_t>(got));
        std::this_thread::sleep_for(pause);
    }
}

// An answer's deadline (the idle timeout, a second here) runs from the
// last bytes its client took: a client that takes a 12 MB file a little at
// a time, over several deadlines, gets it whole; one that takes nothing is
// cut, with a reset, so that it cannot take the part it got for the whole
// answer. 12 MB is far more than the sockets' buffers hold on loopback
// (some megabytes): most of the answer waits in the server for its client.
TEST_F(HostileClientsTest, AnAnswerIsCutWhenItsClientTakesNothingNotWhileItTakesItSlowly)
{
    KDVHTTPServer::Settings settings;
    settings.idleTimeout = std::chrono::milliseconds(1000);
    startWith(settings);
    std::string file(12'000'000, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>('a' + (i * 7919) % 26);
    }
    std::ofstream(fixture_->folder() / "large.bin", std::ios::binary) << file;

    struct Case {
        std::string name;
        bool takes;
    };
    for (const auto& c : {Case{"a slow but steady reader", true}, Case{"a reader that takes nothing", false}}) {
        // A small receive buffer and segments of an Ethernet link: what the
        // client takes reaches the server as it takes it.
        auto fd = webtest::openSocket();
        ASSERT_TRUE(fd) << c.name;
        const int receiveBuffer = 16 * 1024;
        const int segment = 1460;
        ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
        ASSERT_TRUE(webtest::connectSocket(fd.get(), port())) << c.name;
        webtest::sendAll(fd.get(), "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto start = std::chrono::steady_clock::now();
        if (c.takes) {
            // 8 KiB every 2 ms or so: about 4 MB/s, 3 s or more for the
            // whole, where the client never stops taking for long.
            const auto taken = takeSlowly(fd.get(), 8192, std::chrono::milliseconds(2));
            const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto answer = webtest::parseAnswer(taken.bytes);
            EXPECT_EQ(taken.error, 0) << c.name;
            EXPECT_EQ(answer.status, 200) << c.name;
            EXPECT_EQ(answer.body.size(), file.size()) << c.name;
            EXPECT_TRUE(answer.body == file) << c.name;
            std::printf("%s: %zu of %zu bytes in %.1f s (the deadline 1 s)\n", c.name.c_str(), answer.body.size(),
                        file.size(), took);
        } else {
            // Cut: the server lets the connection go.
            ASSERT_TRUE(test::eventually([&] { return server().connectionCount() == 1; })) << c.name;
            ASSERT_TRUE(test::eventually([&] { return server().connectionCount() == 0; })) << c.name;
            const auto taken = takeSlowly(fd.get(), 65536, std::chrono::milliseconds(0));
            EXPECT_EQ(taken.error, ECONNRESET) << c.name << ": the end of the answer looks like its end";
            EXPECT_LT(taken.bytes.size(), file.size()) << c.name;
            std::printf("%s: cut after %.1f s, %zu of %zu bytes got\n", c.name.c_str(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                        taken.bytes.size(), file.size());
        }
    }
}

// WebSockets that send 64 KiB messages as fast as the server takes them and
// read none of the echoes: the server reads no more of a client than it
// can answer, so what it holds for them stays small, and each of them is
// ended in the end (its connection freed, opened again by the attack).
TEST_F(HostileClientsTest, UnreadEchoesHoldLittleMemory)
{
    KDVHTTPServer::Settings settings;
    settings.webSocketMessageTimeout = std::chrono::milliseconds(1000);
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.set());
    startWith(settings);
    constexpr std::size_t kSockets = 64;
    const std::size_t before = residentBytes();
    std::size_t peak = before;
    {
        webtest::SilentAttack attack(port(), webtest::SilentAttack::addresses(4), kSockets,
                                     webtest::SilentAttack::Mode::unreadEchoes, "/ws/probe");
        // Until the server has ended every one of them once.
        EXPECT_TRUE(test::eventually(
            [&] {
                peak = std::max(peak, residentBytes());
                return attack.reopened() >= kSockets;
            },
            std::chrono::seconds(60)));
        // Others are served meanwhile.
        EXPECT_EQ(wellBehavedGet("unread echoes"), 200);
        WsClient socket(port(), "/ws/probe");
        ASSERT_TRUE(socket.upgraded());
        ASSERT_TRUE(socket.receive());
        std::printf("unread echoes: %zu messages of 64 KiB sent by %zu WebSockets, closed %zu times; resident "
                    "memory %.1f MB before, %.1f MB at most (%.1f MB more)\n",
                    attack.messagesSent(), kSockets, attack.reopened(), before / 1e6, peak / 1e6,
                    (peak - before) / 1e6);
    }
    // A few of the largest answers per WebSocket at most: without the
    // bound, each held its queue's 4 MiB (256 MiB for these).
    EXPECT_LT(peak - before, std::size_t{64} << 20);
}

}  // namespace
}  // namespace utility::web
