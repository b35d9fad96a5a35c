/*
 * Drives the HTTP server through real sockets on loopback addresses and checks the statuses,
 * headers and bytes that come back, along with which connections it closes. The common fixture
 * installs its handlers, starts the server in its constructor and then leaves each test to act as
 * a client through the webtest helpers. Derived fixtures hand their own caps or timeouts to that
 * constructor, so a limit is in place before the first connection. The bind tests build servers of
 * their own, and the descriptor tests inspect this process's descriptor table, which works because
 * the server runs inside the test process.
 */
#include "apps/utility/web/kdv_http_server.h"
#include "apps/utility/web/tests/server_fixture.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace utility::web {
namespace {

using webtest::Answer;

// Answers every request on /echo with what the server made of it.
nlohmann::json describe(const Request& request)
{
    return {{"method", request.method}, {"path", request.path}, {"query", request.query},
            {"body", request.body}, {"headers", request.headers}};
}

// The bytes the server answers to `request`, as they came.
std::string rawAnswer(std::uint16_t port, const std::string& request)
{
    // Reading to the end returns because the server closes each connection after its answer. Tests
    // use this where exact bytes matter, such as the trailing space of a status line without a
    // phrase.
    const auto fd = webtest::connectTo(port);
    webtest::sendAll(fd.get(), request);
    return webtest::readToEnd(fd.get());
}

// Runs a server with small limits for each test. Handlers run on the main queue of fixture_, not
// on the test's thread, so a test can block in a client call, or release a held handler, while the
// server works.
class HttpServerTest : public ::testing::Test {
protected:
    // The default argument and the settings() of derived fixtures are evaluated before any fixture
    // object exists, which is why those functions are static.
    explicit HttpServerTest(KDVHTTPServer::Settings settings = smallLimits()) : fixture_(std::move(settings))
    {
        auto& server = fixture_.server();
        const auto echo = [this](const Request& request) {
            // Keeps only the latest echo's thread check. It is atomic because the handler writes
            // it on the server's side while the test reads it from its own thread.
            onMain_ = fixture_.mainQueue().isCurrent();
            return Response::json(describe(request), 200);
        };
        server.handlers["GET"]["/cards"] = echo;
        server.handlers["GET"]["/x"] = echo;
        // Routes are looked up by the decoded path, so the key holds a plain space and a client
        // reaches it with /a%20b.
        server.handlers["GET"]["/a b"] = echo;
        server.handlers["POST"]["/echo"] = echo;
        server.handlers["GET"]["/status"] = [](const Request& request) {
            // Both at() and stoi throw when code is absent or not a number, so requests to /status
            // must carry a numeric code.
            return Response::text("status", std::stoi(request.query.at("code")));
        };
        // The handler holds its own copy of the shared future, so several held requests can wait
        // on one gate and a single release frees them together.
        server.handlers["GET"]["/hold"] = [gate = gate_](const Request&) {
            gate.wait();
            return Response::text("held", 200);
        };
        server.handlers["GET"]["/own-length"] = [](const Request&) {
            auto response = Response::text("12345", 200);
            // Sets one header the server should keep and one it should replace. The lower-case
            // spelling of connection checks that the replacement does not depend on case.
            response.headers["Content-Length"] = "5";
            response.headers["connection"] = "keep-alive";
            return response;
        };
        // A false result from start() means success. EXPECT is used because the fatal ASSERT
        // macros cannot appear in a constructor, so after a failed start the test body still runs.
        EXPECT_FALSE(server.start());
    }

    // The limits are small enough to cross with a few kilobytes. Tests repeat 4096 and 1000 as
    // literals at the boundaries, so changing a value here means changing those cases too.
    static KDVHTTPServer::Settings smallLimits()
    {
        KDVHTTPServer::Settings settings;
        settings.maxHeadBytes = 4096;
        settings.maxBodyBytes = 1000;
        return settings;
    }

    std::uint16_t port() const { return fixture_.port(); }

    void writeFile(const std::string& name, const std::string& content)
    {
        // The name may contain folders, which are created first. The temporary stream closes at
        // the end of its statement, so the content is on disk before a request asks for it.
        const auto file = fixture_.folder() / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    // Opens the gate of GET /hold, which keeps the main thread until then.
    void release()
    {
        // A promise can be set only once and a second set_value would throw. The flag lets a test
        // release early and the destructor call this again.
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }
    // The body runs before any member is destroyed, so a handler still waiting in /hold is let go
    // before fixture_ is torn down, even when a test stopped at a failed assertion.
    ~HttpServerTest() override { release(); }

    // The order of these members matters: gate_ takes its future from release_, so the promise
    // must be built first, and both are declared before fixture_ so that they outlive it.
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
    bool released_ = false;
    webtest::ServerFixture fixture_;
    std::atomic<bool> onMain_{false};
};

// The method is matched without regard to case and handed to the handler in upper case: "get"
// finds the route stored under "GET" and is echoed as "GET".
TEST_F(HttpServerTest, GetCardsIsRoutedOnTheMainThreadInAnyMethodCase)
{
    for (const std::string method : {"GET", "get", "Get"}) {
        const auto answer = webtest::exchange(port(), {method + " /cards HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"});
        // Stops here on a wrong status, because parsing a plain-text error body as JSON would
        // throw and hide the real cause.
        ASSERT_EQ(answer.status, 200) << method;
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
        const auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["method"], "GET");
        EXPECT_EQ(body["path"], "/cards");
        // The request sent "Accept"; the handler sees the name in lower case.
        EXPECT_EQ(body["headers"]["accept"], "*/*");
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
        EXPECT_TRUE(onMain_.load());
    }
}

TEST_F(HttpServerTest, HeadsAndBodiesSplitAcrossReadsAreGathered)
{
    // The first list cuts inside the method, inside a header name and inside the blank line that
    // ends the head, so the end marker has to be recognised across reads.
    const std::vector<std::vector<std::string>> splits = {
        {"GE", "T /x?a=1 HTTP/1.1\r\nHo", "st: x\r\n\r", "\n"},
        {"GET /x?a=1 HTTP/1.1\r\n", "\r\n"},
        {"GET /x?a=1 HTTP/1.1\r\n\r\n"},
    };
    for (const auto& pieces : splits) {
        const auto answer = webtest::exchange(port(), pieces);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(nlohmann::json::parse(answer.body)["query"]["a"], "1");
    }
    // The pieces bring 3, then 4 bytes, so only 3 of the last 8 belong to the body of 10. "EXTRA"
    // is neither added to the body nor answered as another request.
    const auto body = webtest::exchange(
        port(), {"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "defg", "hijEXTRA"});
    ASSERT_EQ(body.status, 200);
    EXPECT_EQ(nlohmann::json::parse(body.body)["body"], "abcdefghij");
}

TEST_F(HttpServerTest, LimitsAnswer400_413_431AtTheirBoundaries)
{
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        int status;
        std::string body;
    };
    // Builds a head of exactly size bytes, final blank line included. The start takes 25 bytes and
    // the end 4, so 4096 gives 4067 fill characters. A size below 29 would wrap around in the
    // unsigned subtraction.
    const auto headOf = [](std::size_t size) {
        std::string head = "GET /x HTTP/1.1\r\nX-Fill: ";
        head += std::string(size - head.size() - 4, 'f');
        return head + "\r\n\r\n";
    };
    // The two 413 cases send no body at all, so the refusal must come from the declared length
    // alone. The case without a blank line must be refused although its head never ends. In the
    // last case 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
    const std::vector<Case> cases = {
        {"head at the limit", {headOf(4096)}, 200, ""},
        {"head over the limit", {headOf(4097)}, 431, "Header Too Large"},
        {"no blank line", {"GET /x HTTP/1.1\r\nX: " + std::string(5000, 'a')}, 431, "Header Too Large"},
        {"body at the limit", {"POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b')}, 200, ""},
        {"body over the limit", {"POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n"}, 413, "Payload Too Large"},
        {"far over the limit", {"POST /echo HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n"}, 413, "Payload Too Large"},
        {"negative length", {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, 400, "Bad Request"},
        {"only a method", {"GET\r\n\r\n"}, 400, "Bad Request"},
        {"head not UTF-8", {"GET /x HTTP/1.1\r\nX: \xc3\x28\r\n\r\n"}, 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        const auto answer = webtest::exchange(port(), c.pieces);
        EXPECT_EQ(answer.status, c.status) << c.name;
        // An empty expected body means "not compared": the 200 answers carry the echo's JSON
        // rather than a fixed text.
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
            EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(answer.header("Connection"), "close") << c.name;
        }
    }
}

TEST_F(HttpServerTest, StatusLinesCarryOnlyTheServersOwnPhrases)
{
    struct Case {
        std::string request;
        std::string statusLine;
    };
    // Codes produced by handlers and codes produced by the server itself go through the same
    // phrase lookup, so both kinds are listed.
    const std::vector<Case> cases = {
        {"GET /cards HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /status?code=201 HTTP/1.1\r\n\r\n", "HTTP/1.1 201 Created"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /status?code=500 HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
        // No phrase in the table: the code and one space.
        {"POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 "},
        {"GET /x HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"GET /status?code=418 HTTP/1.1\r\n\r\n", "HTTP/1.1 418 "},
        {"GET /status?code=302 HTTP/1.1\r\n\r\n", "HTTP/1.1 302 "},
    };
    for (const auto& c : cases) {
        const auto raw = rawAnswer(port(), c.request);
        // The two extra characters take in the line ending, so a missing or doubled trailing space
        // shows up. Without any line ending, npos + 2 wraps to 1 and the one-character result
        // fails the comparison.
        EXPECT_EQ(raw.substr(0, raw.find("\r\n") + 2), c.statusLine + "\r\n") << c.request;
    }
}

TEST_F(HttpServerTest, AContentLengthThatIsNoNumberMeansNoBody)
{
    struct Case {
        std::string fields;
        std::string body;
    };
    // "3x" is not cut down to 3, while "+3" counts as 3. Of repeated fields the first decides: 3
    // then 5 reads "abc", and x then 3 reads nothing. None of these is an error, unlike a negative
    // length, which gets 400.
    const std::vector<Case> cases = {
        {"Content-Length: abc\r\n", ""},
        {"Content-Length: 3x\r\n", ""},
        {"Content-Length: +3\r\n", "abc"},
        {"Content-Length: 3\r\nContent-Length: 5\r\n", "abc"},
        {"Content-Length: x\r\nContent-Length: 3\r\n", ""},
    };
    for (const auto& c : cases) {
        const auto answer = webtest::exchange(port(), {"POST /echo HTTP/1.1\r\n" + c.fields + "\r\nabcdef"});
        ASSERT_EQ(answer.status, 200) << c.fields;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["body"], c.body) << c.fields;
    }
}

TEST_F(HttpServerTest, ChunkedTrailersAreBoundedLikeAHead)
{
    // One chunk of 3 bytes, the closing zero chunk, then a single trailer field of adjustable
    // length ahead of the final blank line.
    const auto chunked = [](std::size_t trailer) {
        return "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
               std::string(trailer, 't') + "\r\n\r\n";
    };
    const auto small = webtest::exchange(port(), {chunked(10)});
    ASSERT_EQ(small.status, 200);
    EXPECT_EQ(nlohmann::json::parse(small.body)["body"], "abc");
    // Both sizes exceed the 4096 bytes allowed for a head. The request is refused even though its
    // body has already arrived in full.
    for (const std::size_t size : {5000u, 70000u}) {
        const auto raw = rawAnswer(port(), chunked(size));
        const auto answer = webtest::parseAnswer(raw);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 431 ") << size;
        EXPECT_EQ(answer.body, "Header Too Large") << size;
    }
    // The server goes on serving.
    EXPECT_EQ(webtest::get(port(), "/cards").status, 200);
}

TEST_F(HttpServerTest, PathsArePercentDecodedAndLaterQueryItemsWin)
{
    // Decoding has to happen before the route lookup, since the handler is registered under "/a
    // b".
    const auto spaced = webtest::get(port(), "/a%20b");
    ASSERT_EQ(spaced.status, 200);
    EXPECT_EQ(nlohmann::json::parse(spaced.body)["path"], "/a b");
    const auto query = webtest::get(port(), "/x?a=1&a=2&b");
    ASSERT_EQ(query.status, 200);
    // Comparing the whole object shows two things: the second a replaces the first, and the item
    // "b", which has no equals sign, is dropped rather than kept with an empty value.
    EXPECT_EQ(nlohmann::json::parse(query.body)["query"], (nlohmann::json{{"a", "2"}}));
}

TEST_F(HttpServerTest, UnroutedRequestsGetTheJsonNotFound)
{
    // A path that exists only for another method gives 404, not 405. Paths are case-sensitive,
    // although methods are not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST /cards HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/cards"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "/nothing"},
        {"GET /Cards HTTP/1.1\r\n\r\n", "/Cards"},
    };
    for (const auto& [request, path] : cases) {
        const auto answer = webtest::exchange(port(), {request});
        EXPECT_EQ(answer.status, 404) << request;
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "not_found"}, {"path", path}}));
    }
}

TEST_F(HttpServerTest, HandlerContentLengthIsKeptAndConnectionIsAlwaysClose)
{
    const auto answer = webtest::get(port(), "/own-length");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Length"), "5");
    EXPECT_EQ(answer.header("Connection"), "close");
    // The handler's lower-case entry must be gone, not sent next to the server's own Connection
    // header.
    EXPECT_FALSE(answer.header("connection").has_value());
    EXPECT_EQ(answer.body, "12345");
}

TEST_F(HttpServerTest, ClosingHalfwayThroughTheHeadGetsNoAnswer)
{
    auto fd = webtest::connectTo(port());
    webtest::sendAll(fd.get(), "GET /cards HTTP/1.1\r\nHost:");
    ::shutdown(fd.get(), SHUT_WR);
    // Only the sending side was shut down, so an answer could still arrive here. The empty result
    // shows that the server closed without writing one.
    EXPECT_EQ(webtest::readToEnd(fd.get()), "");
    // The server goes on serving.
    EXPECT_EQ(webtest::get(port(), "/cards").status, 200);
}

TEST_F(HttpServerTest, StaticFilesCarryTypeLengthAndNoCache)
{
    writeFile("index.html", "<html>hi</html>");
    writeFile("IMAGE.PNG", "png");
    // Far larger than maxBodyBytes of 1000, which bounds what clients send and not what the server
    // answers.
    writeFile("data.bin", std::string(200000, 'd'));
    writeFile("sub/dir/page.txt", "deep");
    struct Case {
        std::string target;
        std::string type;
        std::size_t size;
    };
    // An upper-case extension gets its usual type, and .bin falls to the general binary type. In
    // the last target the doubled slash and the "." segment resolve to the same file as the target
    // before it.
    const std::vector<Case> cases = {
        {"/index.html", "text/html; charset=utf-8", 15},
        {"/IMAGE.PNG", "image/png", 3},
        {"/data.bin", "application/octet-stream", 200000},
        {"/sub/dir/page.txt", "text/plain; charset=utf-8", 4},
        {"/sub//dir/./page.txt", "text/plain; charset=utf-8", 4},
    };
    for (const auto& c : cases) {
        const auto answer = webtest::get(port(), c.target);
        ASSERT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(answer.header("Cache-Control"), "no-cache") << c.target;
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.size)) << c.target;
        EXPECT_EQ(answer.header("Connection"), "close") << c.target;
        EXPECT_EQ(answer.body.size(), c.size) << c.target;
    }
}

TEST_F(HttpServerTest, TraversalAttemptsNeverLeaveTheRoot)
{
    // A secret beside the static folder, reachable only by leaving it.
    const auto secret = fixture_.root() / "secret.txt";
    std::ofstream(secret) << "SECRET";
    const auto outside = fixture_.root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "inner.txt") << "SECRET";
    // Neither this link nor the one to the secret has ".." in its request path, so checking the
    // text of the path would not be enough: the resolved location must be compared with the root.
    std::filesystem::create_directory_symlink(outside, fixture_.folder() / "escape");
    std::filesystem::create_symlink(secret, fixture_.folder() / "link.txt");
    writeFile("inside/ok.txt", "fine");
    // The counterpart: a link whose target stays inside the folder is served, so links as such are
    // not forbidden.
    std::filesystem::create_directory_symlink(fixture_.folder() / "inside", fixture_.folder() / "alias");

    struct Case {
        std::string target;
        int status;
    };
    // Encoded dots and slashes are judged after decoding. Any ".." is refused, even within a name
    // as in /a..b.txt, and so is an encoded zero byte. An absolute path behind a double slash is
    // looked up below the folder and simply not found, and a directory is not listed.
    const std::vector<Case> cases = {
        {"/../secret.txt", 403},
        {"/..%2fsecret.txt", 403},
        {"/%2e%2e/secret.txt", 403},
        {"/a..b.txt", 403},
        {"/escape/inner.txt", 403},
        {"/link.txt", 403},
        {"/secret.txt%00.html", 403},
        {"//" + secret.string().substr(1), 404},
        {"/" + secret.string(), 404},
        {"/missing.txt", 404},
        {"/inside", 404},
        {"/alias/ok.txt", 200},
    };
    for (const auto& c : cases) {
        const auto answer = webtest::get(port(), c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        // The status alone would not reveal a refusal that still carried the file's content.
        EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << c.target;
    }
    // A missing file gets this plain text, whereas the unrouted GET /nothing gets the JSON answer.
    const auto missing = webtest::get(port(), "/missing.txt");
    EXPECT_EQ(missing.body, "Not Found");
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
}

// Two connections fill this server, so a third one forces the choice between making room and
// turning the newcomer away.
class CappedServerTest : public HttpServerTest {
protected:
    CappedServerTest() : HttpServerTest(settings()) {}
    static KDVHTTPServer::Settings settings()
    {
        auto s = smallLimits();
        s.maxConnections = 2;
        return s;
    }
};

TEST_F(CappedServerTest, AFullServerClosesTheConnectionThatWaitedLongest)
{
    auto& server = fixture_.server();
    auto first = webtest::connectTo(port());
    webtest::sendAll(first.get(), "GET /cards HTTP/1.1\r\n");
    // The first connection must be counted before the second is opened; otherwise it would not be
    // certain which of them has waited longest.
    ASSERT_TRUE(test::eventually([&] { return server.connectionCount() == 1; }));
    auto second = webtest::connectTo(port());
    webtest::sendAll(second.get(), "GET /cards HTTP/1.1\r\n");
    ASSERT_TRUE(test::eventually([&] { return server.connectionCount() == 2; }));
    // A newcomer is served; the first, waiting longest, made room.
    EXPECT_EQ(webtest::get(port(), "/cards").status, 200);
    EXPECT_TRUE(webtest::closedWithoutAnswer(first.get()));
    // The blank line completes the second request. Its answer proves that only one connection was
    // given up for the newcomer.
    webtest::sendAll(second.get(), "\r\n");
    EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(second.get())).status, 200);
}

TEST_F(CappedServerTest, ConnectionsOverTheCapAreClosedUnansweredWhileAllAreBusy)
{
    auto& server = fixture_.server();
    auto first = webtest::connectTo(port());
    auto second = webtest::connectTo(port());
    // Complete requests, unlike the half heads of the test before: a connection whose request is
    // being handled is not closed to make room, so the third one has to go.
    webtest::sendAll(first.get(), "GET /hold HTTP/1.1\r\n\r\n");
    webtest::sendAll(second.get(), "GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return server.connectionCount() == 2; }));
    auto third = webtest::connectTo(port());
    webtest::sendAll(third.get(), "GET /cards HTTP/1.1\r\n\r\n");
    EXPECT_EQ(webtest::readToEnd(third.get()), "");
    // The busy ones are answered once their route returns.
    release();
    EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(first.get())).status, 200);
    EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(second.get())).status, 200);
    // Tried repeatedly because a client can read its answer before the server has freed that slot,
    // and an early attempt may still be turned away.
    EXPECT_TRUE(test::eventually([&] { return webtest::get(port(), "/cards").status == 200; }));
}

// Allows four connections in all but two from one address. The test keeps to three at a time, so
// the overall cap is not what closes one.
class PerAddressCapTest : public HttpServerTest {
protected:
    PerAddressCapTest() : HttpServerTest(settings()) {}
    static KDVHTTPServer::Settings settings()
    {
        auto s = smallLimits();
        s.maxConnections = 4;
        s.maxConnectionsPerAddress = 2;
        // Only the caps may close a connection here.
        s.idleTimeout = std::chrono::minutes(10);
        return s;
    }

    // Opens a connection from the given loopback address and leaves its head unfinished, then
    // waits for the server to hold expectedCount connections. The caller must keep the returned
    // descriptor, since it owns the connection.
    platform::base::UniqueFd halfOpen(const char* source, std::size_t expectedCount)
    {
        auto fd = webtest::connectTo(port(), "127.0.0.1", source);
        webtest::sendAll(fd.get(), "GET /cards HTTP/1.1\r\n");
        EXPECT_TRUE(test::eventually([&] { return fixture_.server().connectionCount() == expectedCount; }));
        return fd;
    }
};

TEST_F(PerAddressCapTest, AnAddressAtItsCapMakesRoomFromItsOwnConnections)
{
    auto a1 = halfOpen("127.0.0.2", 1);
    auto b1 = halfOpen("127.0.0.3", 2);
    auto a2 = halfOpen("127.0.0.2", 3);
    // The server has room, the address has not: its own oldest goes.
    auto a3 = halfOpen("127.0.0.2", 3);
    // The count is 3 both before and after a3 replaces a1, so the wait in halfOpen cannot show the
    // exchange. This closed connection does.
    EXPECT_TRUE(webtest::closedWithoutAnswer(a1.get()));
    // b1 is older than a2 but comes from another address, so it must survive along with the two
    // newest.
    for (const int fd : {b1.get(), a2.get(), a3.get()}) {
        webtest::sendAll(fd, "\r\n");
        EXPECT_EQ(webtest::parseAnswer(webtest::readToEnd(fd)).status, 200) << "descriptor " << fd;
    }
}

// The timeout is short enough to wait out in a test, yet several times the 50 ms pause between
// trickled bytes.
class SmallServerTest : public HttpServerTest {
protected:
    SmallServerTest() : HttpServerTest(settings()) {}
    static KDVHTTPServer::Settings settings()
    {
        auto s = smallLimits();
        s.idleTimeout = std::chrono::milliseconds(300);
        return s;
    }
};

TEST_F(SmallServerTest, IdleConnectionsAreClosed)
{
    auto idle = webtest::connectTo(port());
    webtest::sendAll(idle.get(), "GET /cards HTTP/1.1\r\n");
    EXPECT_TRUE(webtest::closedWithoutAnswer(idle.get()));
}

TEST_F(SmallServerTest, TricklingBytesBuysNoTime)
{
    // One byte every 50 ms never lets the head or the body be idle for
    // the server's 300 ms, yet the request as a whole runs out of time.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"slow head", "GET /cards HTTP/1.1\r\nX-Slow: " + std::string(1000, 's')},
        {"slow body", "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b')},
    };
    // Neither size limit can end these requests: the head stays near 1 KB of its 4096 bytes, and a
    // body of 1000 is exactly what is allowed. Sending everything would take over 50 seconds, so
    // the deadline comes first.
    for (const auto& [name, bytes] : cases) {
        auto fd = webtest::connectTo(port());
        bool closed = false;
        for (std::size_t i = 0; i < bytes.size() && !closed; ++i) {
            webtest::sendAll(fd.get(), bytes.substr(i, 1));
            // The poll is both the pause between bytes and the check for the end. The request is
            // still incomplete, so a readable socket means that the server has closed or answered,
            // and the read after the loop tells which.
            pollfd p{fd.get(), POLLIN, 0};
            closed = ::poll(&p, 1, 50) > 0;
        }
        ASSERT_TRUE(closed) << name << ": the whole request was read";
        EXPECT_EQ(webtest::readToEnd(fd.get()), "") << name;
    }
}

TEST(HttpServerBind, ListensOnLoopbackOnlyUnlessToldOtherwise)
{
    webtest::ServerFixture loopback;
    ASSERT_FALSE(loopback.server().start());
    EXPECT_TRUE(webtest::connectTo(loopback.port(), "127.0.0.1"));
    EXPECT_FALSE(webtest::connectTo(loopback.port(), "127.0.0.2"));

    KDVHTTPServer::Settings other;
    other.bindAddress = "127.0.0.2";
    webtest::ServerFixture opened(other);
    ASSERT_FALSE(opened.server().start());
    EXPECT_TRUE(webtest::connectTo(opened.port(), "127.0.0.2"));

    KDVHTTPServer::Settings bad;
    bad.bindAddress = "not an address";
    webtest::ServerFixture refused(bad);
    // An unusable address is reported through the result of start(), and the server stays stopped.
    EXPECT_TRUE(refused.server().start());
    EXPECT_FALSE(refused.server().running());
}

TEST(HttpServerBind, PortInUseIsReportedByStart)
{
    webtest::ServerFixture first;
    ASSERT_FALSE(first.server().start());
    // Uses the port the first server is still listening on. Running work directly on the calling
    // thread is enough, as no request reaches this server.
    KDVHTTPServer second(first.folder(), first.port(), [](std::function<void()> work) { work(); });
    EXPECT_TRUE(second.start());
    EXPECT_FALSE(second.running());
}

// The server's own sockets in this process: those bound to `port` locally.
std::vector<int> socketsBoundTo(std::uint16_t port)
{
    std::vector<int> found;
    // Linux lists the open descriptors here, each entry named by its number, so stoi can read
    // them. Entries that are not sockets, such as the one used for this listing, drop out when
    // getsockname fails.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // An accepted connection shares the listener's local port, so both match. The client's end
        // in this same process has a local port of its own and is left out.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET &&
            ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

TEST_F(HttpServerTest, ListeningAndAcceptedSocketsAreNotInheritedByPrograms)
{
    // A program the app starts (its daemon) must not keep the port taken.
    const auto client = webtest::connectTo(port());
    // The head lacks its blank line, which keeps the accepted connection open while its flags are
    // examined.
    webtest::sendAll(client.get(), "GET /cards HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(test::eventually([&] { return socketsBoundTo(port()).size() >= 2; }))
        << "the listener and the accepted connection";
    // Close-on-exec from the moment each exists: no wait for it.
    for (const int fd : socketsBoundTo(port())) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
}

// Whether a program started at this very moment would inherit a socket: a
// child forked now holds a copy of the descriptor table, flags included,
// and looks at it with async-signal-safe calls only.
bool aForkedChildInheritsASocket(int maxFd)
{
    const pid_t pid = ::fork();
    // The child must leave through _exit: a normal exit would run the parent's exit handlers and
    // flush its copied output buffers a second time. Its exit code carries the finding, 1 for an
    // inheritable socket.
    if (pid == 0) {
        // Starts after the three standard streams, which programs are meant to inherit.
        for (int fd = 3; fd < maxFd; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            struct stat info {};
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    // A signal may interrupt the wait. Trying again keeps the child from being left unreaped and
    // its result from being lost.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(HttpServerDescriptors, NoProgramStartedWhileTheServerOpensSocketsInheritsOne)
{
    // A flag set just after a socket is made leaves a moment in which a
    // program started by another thread inherits it. Programs are started
    // here without pause while listeners open and connections are taken
    // as fast as they come, for a few seconds.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Bounds the scan each child makes, so that many can be started within the time, and keeps an
    // unlimited setting from being converted to int. Descriptors from 4096 up are not examined.
    const int maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
    // The child reports any socket, not just the server's, so one already inheritable in this
    // process would make every later result meaningless.
    ASSERT_FALSE(aForkedChildInheritsASocket(maxFd)) << "an inheritable socket before any server";
    std::atomic<bool> stop{false};
    std::atomic<int> inherited{0};
    std::atomic<int> started{0};
    std::thread programs([&] {
        while (!stop.load()) {
            inherited += aForkedChildInheritsASocket(maxFd) ? 1 : 0;
            ++started;
        }
    });
    int connections = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && inherited.load() == 0) {
        // A new server for every 200 connections repeats the opening of the listener as well as
        // the accepting. The client sockets made below are seen by the children too, so connectTo
        // must also create them close-on-exec.
        webtest::ServerFixture fixture;
        ASSERT_FALSE(fixture.server().start());
        for (int i = 0; i < 200; ++i, ++connections) {
            auto fd = webtest::connectTo(fixture.port());
            ASSERT_TRUE(fd);
            // Ended with a reset: thousands of connections leave no ports
            // in TIME_WAIT behind.
            const linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    // Must come before the join, as the thread forks until it sees this flag.
    stop = true;
    programs.join();
    EXPECT_EQ(inherited.load(), 0) << "of " << started.load() << " programs started during " << connections
                                   << " connections";
    // Printed on success as well, because finding no inherited socket means little unless many
    // programs were started.
    std::printf("%d programs started during %d connections, %d inherited a socket\n", started.load(), connections,
                inherited.load());
}

}  // namespace
}  // namespace utility::web
