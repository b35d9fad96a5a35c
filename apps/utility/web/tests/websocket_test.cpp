/*
 * Drives the server's WebSocket support over loopback connections and checks both what the client
 * reads back and what the server's socket callbacks report. A fixture starts a server with two
 * socket endpoints: one runs the application's own cards handler, the other is a probe that echoes
 * text and records texts, binary messages and closes. Tests act through a client that writes its
 * own frames, then compare the replies with those records, which a mutex guards. A probe
 * connection is greeted with "ready", so the tests read that message before they send anything.
 */
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

namespace utility::web {
namespace {

using webtest::Frame;
using webtest::WsClient;

using webtest::kBinary;
using webtest::kClose;
using webtest::kPing;
using webtest::kPong;
using webtest::kText;

// One onClose call as the probe saw it. Both fields stay empty when the connection ended without a
// close frame.
struct CloseEvent {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
};

// GoogleTest builds a new instance for each test, so the records start empty and a check such as
// closes().size() == 1 counts only that test's own connections.
class WebSocketTest : public ::testing::Test {
protected:
    WebSocketTest() : fixture_(settings())
    {
        auto& server = fixture_.server();
        // The card endpoint as the application registers it, plus a probe
        // path that records what the socket reports.
        server.webSocketProtocols["/ws/cards"] = {"v1", "v2", ""};
        server.webSocketHandlers["/ws/cards"] = &HTTPRequestsHandler::cardsSocketOpened;
        server.webSocketHandlers["/ws/probe"] = [this](const std::shared_ptr<WebSocket>& socket) {
            // The callbacks are stored in the socket itself, so capturing the shared_ptr would
            // make the socket keep itself alive. The weak pointer avoids that cycle.
            std::weak_ptr<WebSocket> weak = socket;
            socket->onText = [this, weak](const std::string& text) {
                {
                    // The text is recorded before the echo goes out, so a client that has read the
                    // echo can rely on the record being there. The inner scope releases the mutex
                    // before send, which keeps the lock away from network work.
                    std::lock_guard lock(mutex_);
                    texts_.push_back(text);
                }
                if (auto open = weak.lock()) {
                    open->send(text);
                }
            };
            socket->onBinary = [this](const std::string& bytes) {
                std::lock_guard lock(mutex_);
                binaries_.push_back(bytes);
            };
            socket->onClose = [this](std::optional<std::uint16_t> code, std::optional<std::string> reason) {
                std::lock_guard lock(mutex_);
                closes_.push_back({code, reason});
            };
            socket->send("ready");
        };
        // A false result means that the server started. EXPECT is used because the ASSERT macros
        // return from the function and cannot be used in a constructor.
        EXPECT_FALSE(server.start());
    }

    static KDVHTTPServer::Settings settings()
    {
        KDVHTTPServer::Settings s;
        // The tests depend on this limit from both sides: a 70000-byte text has to pass and a
        // 100001-byte binary message has to be refused.
        s.maxWebSocketMessageBytes = 100000;
        return s;
    }

    std::uint16_t port() const { return fixture_.port(); }

    std::vector<CloseEvent> closes()
    {
        // Returns a copy made under the lock, so the caller can examine it while callbacks keep
        // adding entries.
        std::lock_guard lock(mutex_);
        return closes_;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> binaries_;
    std::vector<CloseEvent> closes_;
    // Last, so that the server and its socket handlers are gone before the
    // records they write to.
    webtest::ServerFixture fixture_;
};

TEST_F(WebSocketTest, CardsEndpointGreetsAndEchoes)
{
    WsClient client(port(), "/ws/cards");
    ASSERT_TRUE(client.upgraded());
    // The worked example key of the WebSocket standard and its accept value.
    EXPECT_EQ(client.handshake.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The client named no subprotocol, so the answer must not name one either.
    EXPECT_FALSE(client.handshake.header("Sec-WebSocket-Protocol").has_value());
    const auto hello = client.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->opcode, kText);
    EXPECT_EQ(hello->payload, "hello!");
    client.send({true, kText, "ping"});
    const auto echo = client.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "echo: ping");
    // Binary messages get no answer; the next text still does.
    client.send({true, kBinary, "raw"});
    // Sent straight after the binary message without reading in between: an answer to the binary
    // one would arrive first and fail the check below.
    client.send({true, kText, "again"});
    const auto again = client.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, "echo: again");
}

TEST_F(WebSocketTest, SubprotocolNegotiation)
{
    struct Case {
        std::string offered;
        int status;
        // No value means that the header must be absent from the answer, not merely empty.
        std::optional<std::string> echoed;
    };
    // In the first case the server has to pass over the unknown v3 and pick v1. In the last one
    // nothing offered is known, so the upgrade is refused.
    const std::vector<Case> cases = {
        {"v3, v1", 101, "v1"},
        {"v2", 101, "v2"},
        {"", 101, std::nullopt},
        {"v3, chat", 426, std::nullopt},
    };
    for (const auto& c : cases) {
        WsClient client(port(), "/ws/cards", c.offered);
        EXPECT_EQ(client.handshake.status, c.status) << c.offered;
        EXPECT_EQ(client.handshake.header("Sec-WebSocket-Protocol"), c.echoed) << c.offered;
        if (c.status == 426) {
            // No phrase for 426: the code and one space.
            EXPECT_EQ(client.handshake.statusLine, "HTTP/1.1 426 ");
            EXPECT_EQ(client.handshake.body, "Unsupported WebSocket Protocol");
            EXPECT_EQ(client.handshake.header("Connection"), "close");
        }
    }
}

TEST_F(WebSocketTest, WhatIsNotAnUpgradeIsRoutedAsAPlainRequest)
{
    // Version 8 instead of 13 on a registered path, then a proper upgrade on an unregistered one.
    // Both give 404, and the bodies tell the two routes apart: JSON with the path for the first,
    // plain text for the second.
    WsClient oldVersion(port(), "/ws/cards", "", "dGhlIHNhbXBsZSBub25jZQ==", "8");
    EXPECT_EQ(oldVersion.handshake.status, 404);
    EXPECT_EQ(nlohmann::json::parse(oldVersion.handshake.body)["path"], "/ws/cards");
    WsClient unknownPath(port(), "/ws/other");
    EXPECT_EQ(unknownPath.handshake.status, 404);
    EXPECT_EQ(unknownPath.handshake.body, "Not Found");
}

TEST_F(WebSocketTest, PingIsAnsweredWithTheSamePayload)
{
    WsClient client(port(), "/ws/probe");
    ASSERT_TRUE(client.receive());
    client.send({true, kPing, "abc"});
    const auto pong = client.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kPong);
    EXPECT_EQ(pong->payload, "abc");
}

TEST_F(WebSocketTest, CloseFrameIsEchoedAndReported)
{
    WsClient client(port(), "/ws/probe");
    ASSERT_TRUE(client.receive());
    // The upgrade can reach the client before the server's count is updated, so the count is
    // polled rather than read once.
    EXPECT_TRUE(test::eventually([&] { return fixture_.server().openWebSocketCount("/ws/probe") == 1; }));
    client.send({true, kClose, webtest::closePayload(1000, "bye")});
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, kClose);
    // The reply carries the client's payload: its code and its reason.
    EXPECT_EQ(reply->payload, webtest::closePayload(1000, "bye"));
    EXPECT_TRUE(client.waitClosed());
    // The callback may run after the client has seen the connection close. ASSERT stops the test
    // here if no record arrives, since the next lines index element 0.
    ASSERT_TRUE(test::eventually([&] { return closes().size() == 1; }));
    EXPECT_EQ(closes()[0].code, 1000);
    EXPECT_EQ(closes()[0].reason, "bye");
    EXPECT_TRUE(test::eventually([&] { return fixture_.server().openWebSocketCount("/ws/probe") == 0; }));
}

TEST_F(WebSocketTest, PeerClosingTheConnectionIsReportedWithoutCode)
{
    {
        // Leaving this scope destroys the client, whose descriptor closes without a close frame
        // having been sent.
        WsClient client(port(), "/ws/probe");
        ASSERT_TRUE(client.receive());
    }
    ASSERT_TRUE(test::eventually([&] { return closes().size() == 1; }));
    EXPECT_FALSE(closes()[0].code.has_value());
    EXPECT_FALSE(closes()[0].reason.has_value());
}

TEST_F(WebSocketTest, MessagesOfEveryLengthFormArriveWholeAcrossReads)
{
    WsClient client(port(), "/ws/probe");
    ASSERT_TRUE(client.receive());
    // One size for each length encoding of the protocol: up to 125 bytes in the second header
    // byte, up to 65535 in two further bytes, and beyond that in eight.
    for (const std::size_t size : {5u, 200u, 70000u}) {
        const std::string text(size, 'm');
        const auto bytes = client.encode({true, kText, text});
        // Written in three pieces, the first ending inside the length field.
        client.sendRaw(bytes.substr(0, 3));
        // For 200 bytes of text the masked frame has 2 + 2 + 4 + 200 = 208 bytes, so the pieces
        // hold 3, 104 and 101 bytes.
        client.sendRaw(bytes.substr(3, bytes.size() / 2));
        client.sendRaw(bytes.substr(3 + bytes.size() / 2));
        const auto back = client.receive();
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->payload.size(), size);
    }
    // No polling is needed: each echo was read above, and the probe records a text before it
    // echoes it.
    EXPECT_EQ(texts().size(), 3u);
}

struct ProtocolErrorCase {
    std::string name;
    std::vector<Frame> frames;
    bool masked;
    std::uint16_t code;
    std::string reason;  // empty: any
};

TEST_F(WebSocketTest, ProtocolErrorsEndTheSocketWithTheirCloseCode)
{
    const std::vector<ProtocolErrorCase> cases = {
        {"fragmented text", {{false, kText, "part"}, {true, 0, "rest"}}, true, 1002, "Fragmentation not supported"},
        {"fragmented binary", {{false, kBinary, "part"}}, true, 1002, "Fragmentation not supported"},
        {"continuation first", {{true, 0, "x"}}, true, 1002, ""},
        {"unknown opcode", {{true, 3, "x"}}, true, 1002, ""},
        {"text not UTF-8", {{true, kText, "\xff\xfe"}}, true, 1007, ""},
        {"oversize", {{true, kBinary, std::string(100001, 'o')}}, true, 1009, ""},
        {"unmasked", {{true, kText, "x"}}, false, 1002, ""},
    };
    for (const auto& c : cases) {
        // Each case needs its own connection because the error under test ends the socket.
        WsClient client(port(), "/ws/probe");
        ASSERT_TRUE(client.receive()) << c.name;
        for (const auto& frame : c.frames) {
            client.send(frame, c.masked);
        }
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->opcode, kClose) << c.name;
        ASSERT_GE(reply->payload.size(), 2u) << c.name;
        // The code is big-endian: bytes 0x03 and 0xEA give 768 + 234 = 1002. The casts to an
        // unsigned type come first because a signed char holding 0xEA would extend its sign over
        // the upper bits.
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(reply->payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(reply->payload[1]));
        EXPECT_EQ(code, c.code) << c.name;
        if (!c.reason.empty()) {
            EXPECT_EQ(reply->payload.substr(2), c.reason) << c.name;
        }
        // A well-behaved client answers the close frame.
        client.send({true, kClose, reply->payload.substr(0, 2)});
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    // The server ended these sockets itself: no close callback for them.
    EXPECT_TRUE(closes().empty());
    EXPECT_TRUE(test::eventually([&] { return fixture_.server().openWebSocketCount("/ws/probe") == 0; }));
}

TEST_F(WebSocketTest, OversizeLengthWithTopBitIsRefused)
{
    WsClient client(port(), "/ws/probe");
    ASSERT_TRUE(client.receive());
    // Built by hand because a Frame has no field for a length that differs from its payload. No
    // payload follows, so the refusal has to come from the header alone.
    std::string frame = "\x82\xff";
    // The explicit count of 8 is needed: without it the string would end at the first zero byte of
    // the literal.
    frame += std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8);
    frame += "\x01\x02\x03\x04";
    client.sendRaw(frame);
    const auto reply = client.receive();
    // A close frame is optional here. Dropping the connection at once also passes, but if a frame
    // comes it must be a close with one of the two codes.
    if (reply) {
        EXPECT_EQ(reply->opcode, kClose);
        ASSERT_GE(reply->payload.size(), 2u);
        const int code = (static_cast<std::uint8_t>(reply->payload[0]) << 8) | static_cast<std::uint8_t>(reply->payload[1]);
        EXPECT_TRUE(code == 1002 || code == 1009) << code;
    }
    EXPECT_TRUE(client.waitClosed());
}

}  // namespace
}  // namespace utility::web
