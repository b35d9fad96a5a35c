// Clients that hold connections without finishing anything, or never read:
// the server keeps answering everyone else and bounds what they cost.

#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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
                if (auto open = weak.lock()) {
                    open->send(text);
                }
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

TEST_F(HostileClientsTest, AWebSocketClientThatNeverReadsIsClosedAtTheQueueBound)
{
    KDVHTTPServer::Settings settings;
    settings.maxWebSocketQueueBytes = 256 * 1024;
    // Nothing but the queue bound may end this client here.
    settings.idleTimeout = std::chrono::minutes(10);
    settings.webSocketMessageTimeout = std::chrono::minutes(10);
    startWith(settings);
    WsClient client(port(), "/ws/probe");
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 1; }));
    // Each message is echoed; the client reads none of the echoes. What
    // the sockets' buffers cannot take (some megabytes on loopback) is left
    // to the server's queue.
    const std::string message(60000, 'm');
    for (int i = 0; i < 600 && server().openWebSocketCount("/ws/probe") == 1; ++i) {
        client.send({true, kText, message});
    }
    EXPECT_TRUE(test::eventually([&] { return server().openWebSocketCount("/ws/probe") == 0; }));
    EXPECT_TRUE(test::eventually([&] { return server().connectionCount() == 0; }));
    // Others are served as before.
    EXPECT_EQ(wellBehavedGet("a client that does not read"), 200);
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

}  // namespace
}  // namespace utility::web
