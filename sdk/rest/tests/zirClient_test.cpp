/*
 * Drives HttpClient over loopback sockets and checks its results, retries, size limits, file
 * handling and log lines. Typically a test starts a local peer, builds a client from the peer's
 * baseUrl(), makes a request, then compares the HttpResult with what the peer recorded on its own
 * thread. TestServer gives ordinary replies through cpp-httplib, RawServer can close, stall or
 * show the raw request bytes, and EndlessServer sends until the client leaves. Log text goes
 * through collectLog into one global list, which the fixture empties before it opens the log, so a
 * test sees its own lines.
 */
#include "sdk/rest/zirClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/base/unique_fd.h"
#include "sdk/log/zirLog.h"
#include "sim/hps/AcceptLoop.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Log lines of the client, collected through the front end's callback mode.

std::mutex gLogMutex;
// Every access takes gLogMutex. Lines pile up until someone clears them, so a test that counts
// lines for several requests in turn has to clear the list in between.
std::vector<std::string> gLogLines;

void collectLog(zir_log_level_t, const char* text, void*)
{
    std::lock_guard lock(gLogMutex);
    // Builds a std::string from the text, so the entry does not depend on the caller's buffer once
    // the callback has returned.
    gLogLines.emplace_back(text);
}

// Returns a copy made under the lock, so the caller can loop over it while further lines arrive.
// Two calls may therefore give different lists.
std::vector<std::string> logLines()
{
    std::lock_guard lock(gLogMutex);
    return gLogLines;
}

// Counts lines equal to the text, not lines containing it, so a longer message that starts the
// same way is not counted.
long countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return std::count(lines.begin(), lines.end(), text);
}

// ---------------------------------------------------------------------------
// A cpp-httplib server on 127.0.0.1 and a free port, recording what each
// handler saw.

struct Seen {
    std::string method;
    std::string path;
    std::string body;
    // Kept apart from contentType, because a missing header and an empty one both read as an empty
    // string there.
    bool hasContentType = false;
    std::string contentType;
};

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestServer() = default;
    // Stops the loop before any member goes away. Members are destroyed in reverse order, so
    // mutex_ and seen_, which the wrapped handlers use, would otherwise be gone before loop_ and
    // server_.
    ~TestServer() { stop(); }

    void get(const std::string& pattern, Handler handler) { server_.Get(pattern, wrap(std::move(handler))); }
    void post(const std::string& pattern, Handler handler)
    {
        server_.Post(pattern, wrap(std::move(handler)));
    }
    void patch(const std::string& pattern, Handler handler)
    {
        server_.Patch(pattern, wrap(std::move(handler)));
    }
    void del(const std::string& pattern, Handler handler)
    {
        server_.Delete(pattern, wrap(std::move(handler)));
    }

    // Binds and serves; handlers must be registered before.
    void start()
    {
        std::string error;
        // Port 0 asks the kernel for a free port; the number that comes back is what baseUrl()
        // puts into its address.
        port_ = sim::hps::bindExclusive(server_, "127.0.0.1", 0, &error);
        // A failed ASSERT leaves start() only. The failure is recorded, but the test that called
        // start() runs on.
        ASSERT_GT(port_, 0) << error;
        ASSERT_TRUE(loop_.start());
    }

    void stop() { loop_.stop(); }

    // Meaningful only after start(): until then port_ is -1.
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1.0"; }

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    httplib::Server& server() { return server_; }

private:
    // Puts the recording in front of the test's own handler. The lambda keeps this, so the
    // TestServer must stay where it is for as long as server_ can call it.
    httplib::Server::Handler wrap(Handler handler)
    {
        return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            {
                // The inner block releases the lock before the handler runs, so a handler does not
                // hold up seen(). Recording comes before the reply, so once a client call has its
                // answer, the request is already in the list.
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.path, req.body, req.has_header("Content-Type"),
                                 req.get_header_value("Content-Type")});
            }
            handler(req, res);
        };
    }

    httplib::Server server_;
    // Its initializer uses server_, so it has to be declared after it.
    sim::hps::AcceptLoop loop_{server_};
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// ---------------------------------------------------------------------------
// A raw TCP peer for what a well-behaved server never does (close without a
// reply, never answer) and for looking at the exact request bytes. It serves
// one connection at a time, on its own thread.

class RawServer {
public:
    // Reply sends the planned text and closes, Close drops the connection once the request is
    // read, and Hold keeps it open in silence until the client gives up.
    enum class Action { Reply, Close, Hold };
    struct Plan {
        Action action = Action::Close;
        std::string reply; // whole HTTP response, for Action::Reply
    };
    // Called with the connection's index (0 first) and its request bytes.
    using Planner = std::function<Plan(int, const std::string&)>;

    explicit RawServer(Planner planner) : planner_(std::move(planner))
    {
        listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed address leaves sin_port at 0, so bind() takes a free port; getsockname() then
        // writes the chosen one back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!listenFd_ || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_.get(), 16) != 0 ||
            ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("raw server socket setup failed");
        }
        port_ = ntohs(addr.sin_port);
        // Started last, when the listening socket is ready. stop_, held_ and mutex_ are declared
        // after thread_, but they are all built before the constructor body begins, so run() may
        // use them at once.
        thread_ = std::thread([this] { run(); });
    }

    ~RawServer()
    {
        // run() and readRequest() wait in polls of 20 ms and look at stop_ in between, so the join
        // does not wait for a client. Held connections close after it, when the members are
        // destroyed.
        stop_ = true;
        thread_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1.0"; }

    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static std::string reply(int status, const std::string& body)
    {
        // Announces Connection: close because run() serves one request per connection. For
        // example, reply(200, "{}") gives the status line "HTTP/1.1 200 X", a Content-Length of 2,
        // the blank line and the body.
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Reads one request (headers, then Content-Length bytes of body).
    std::string readRequest(int fd)
    {
        // The whole request is taken in even when the plan is to close. On Linux, closing a socket
        // with unread input resets the connection, and the client would then see a reset instead
        // of an empty reply.
        std::string data;
        const auto deadline = Clock::now() + 5s;
        // npos means that the end of the headers has not been seen yet; afterwards this is the
        // size of the whole request in bytes.
        std::size_t wanted = std::string::npos;
        while (!stop_ && Clock::now() < deadline) {
            if (wanted != std::string::npos && data.size() >= wanted) {
                break;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // The peer closed or the read failed: what has arrived so far is returned as the
            // request.
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                std::string head = data.substr(0, end);
                // Header names are case-insensitive, so a copy of the head is lowered for the
                // search. The data returned keeps its original bytes, which the upload test
                // compares exactly.
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                std::size_t length = 0;
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    // 17 is the length of "\r\ncontent-length:". stoul skips the blank after the
                    // colon and stops at the end of the digits.
                    length = std::stoul(head.substr(at + 17));
                }
                // With the blank line found at offset 120 and a Content-Length of 7, the request
                // is complete at 120 + 4 + 7 = 131 bytes. Without that header length stays 0 and
                // the request ends with its head.
                wanted = end + 4 + length;
            }
        }
        return data;
    }

    void run()
    {
        int index = 0;
        while (!stop_) {
            pollfd pfd{listenFd_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            const std::string request = readRequest(fd);
            {
                // Stored before the planner runs and before anything is sent or closed, so a test
                // that has its HttpResult finds the request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // The index counts accepted connections, retries included, which lets a planner treat
            // the first attempt differently from the next.
            const Plan plan = planner_(index++, request);
            switch (plan.action) {
            case Action::Reply: {
                std::string_view rest = plan.reply;
                while (!rest.empty()) {
                    // MSG_NOSIGNAL turns a vanished client into an error return; without it
                    // SIGPIPE could end the test process. send() may take only part of the text,
                    // hence the loop.
                    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
                ::close(fd);
                break;
            }
            case Action::Close:
                ::close(fd);
                break;
            case Action::Hold:
                // Owning the descriptor here keeps the connection open without an answer, while
                // the loop goes on to accept the client's next attempt.
                held_.emplace_back(fd);
                break;
            }
        }
    }

    Planner planner_;
    platform::base::UniqueFd listenFd_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<platform::base::UniqueFd> held_; // touched by the server thread, then by the destructor
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int unusedPort()
{
    // Lets the kernel choose a port, notes it and closes the socket without ever listening. A
    // later connect is refused as long as nobody else takes the port meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string bodyOf(const std::string& request)
{
    // The first blank line ends the head, so a blank line inside the body does not cut it short. A
    // request whose head never ended yields an empty body.
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard lock(gLogMutex);
            gLogLines.clear();
        }
        zir::log::LogConfig config = zir::log::loadConfigDefault();
        config.sinks = {"console"};
        zir_log_config_t cfg{ZIR_LOG_DEBUG};
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_CALLBACK, collectLog, nullptr, config);
    }
    void TearDown() override { zirLog_close(); }

    fs::path writeFile(const std::string& name, const std::string& content)
    {
        const fs::path file = root_.path() / name;
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is handed out.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // gtest builds a new fixture object for each test, and with it a new root. The tests that
    // count directory entries rely on finding only their own files here.
    test::TempRoot root_;
};

// ---------------------------------------------------------------------------

TEST_F(HttpClientTest, GetSendsNoBodyAndNoContentType)
{
    TestServer server;
    server.get("/api/v1.0/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"a":1})", "application/json");
    });
    server.start();

    HttpClient client(server.baseUrl());
    const HttpResult result = client.get("/info");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, R"({"a":1})");
    EXPECT_EQ(result.error, "");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].hasContentType);
    // A reply that parses as JSON leaves no line; compare NonJsonSuccessIsLoggedAndStillSucceeds.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(HttpClientTest, BodiesGoOutAsCompactJsonInInsertionOrder)
{
    TestServer server;
    auto ok = [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    };
    server.post("/api/v1.0/echo", ok);
    server.patch("/api/v1.0/echo", ok);
    server.del("/api/v1.0/echo", ok);
    server.start();

    // The key order is the point here: a plain nlohmann::json would sort "alpha" before "zeta" and
    // the expected text would not match.
    nlohmann::ordered_json ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = {1, 2};
    ordered["text"] = "caf\xc3\xa9 \"q\"";
    struct Case {
        std::string method;
        nlohmann::ordered_json body;
        std::string expected;
    };
    // A default-constructed value is JSON null, so those requests carry the four characters "null"
    // rather than an empty body. In the first DELETE the innermost braces form the object
    // {"pid":1}, and the braces around it make an array with that one element.
    const std::vector<Case> cases = {
        {"POST", nlohmann::ordered_json(), "null"},
        {"POST", ordered, "{\"zeta\":1,\"alpha\":[1,2],\"text\":\"caf\xc3\xa9 \\\"q\\\"\"}"},
        {"PATCH", {{"pid", 4242}}, R"({"pid":4242})"},
        {"DELETE", {{"settings", {{{"pid", 1}}}}}, R"({"settings":[{"pid":1}]})"},
        {"DELETE", nlohmann::ordered_json(), "null"},
    };

    HttpClient client(server.baseUrl());
    for (const Case& c : cases) {
        HttpResult result;
        if (c.method == "POST") {
            result = client.post("/echo", c.body);
        } else if (c.method == "PATCH") {
            result = client.patch("/echo", c.body);
        } else {
            result = client.del("/echo", c.body);
        }
        EXPECT_TRUE(result.ok) << c.method << " " << result.error;
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), cases.size());
    // The requests ran one after another, so entry i of the server's list belongs to case i. The
    // ASSERT on the size keeps the index in range.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].body, cases[i].expected) << cases[i].method;
        EXPECT_EQ(seen[i].contentType, "application/json");
    }
}

TEST_F(HttpClientTest, StatusDecidesOkAndIsNeverRetried)
{
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;
    };
    // Success is the 2xx range: 299 passes, and 302 is a failure that is not followed. The 404 and
    // 500 bodies are not JSON, yet the log is expected to stay empty, so the JSON check does not
    // report error replies.
    const std::vector<Case> cases = {
        {200, R"({"x":1})", true, ""},
        {201, "[1,2]", true, ""},
        {204, "", true, ""},
        {299, "", true, ""},
        {302, "", false, "http status 302"},
        {400, R"({"error":"bad"})", false, "http status 400"},
        {404, "not here", false, "http status 404"},
        {500, "boom", false, "http status 500"},
    };
    TestServer server;
    // The digits of the path select the reply: /api/v1.0/status/404 gives matches[1] = "404". The
    // handler refers to cases, which is declared before the server and so outlives it.
    server.get(R"(/api/v1.0/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int status = std::stoi(req.matches[1]);
        res.status = status;
        for (const Case& c : cases) {
            if (c.status == status && !c.body.empty()) {
                res.set_content(c.body, "text/plain");
            }
        }
    });
    server.start();

    HttpClient client(server.baseUrl());
    for (const Case& c : cases) {
        const HttpResult result = client.get("/status/" + std::to_string(c.status));
        EXPECT_EQ(result.ok, c.ok) << c.status;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body) << c.status;
        EXPECT_EQ(result.error, c.error) << c.status;
    }
    // One request per case: nothing was retried, and every body was JSON or empty.
    EXPECT_EQ(server.seen().size(), cases.size());
    // The message is evaluated only when the check fails, and then there is a line for front() to
    // return.
    EXPECT_TRUE(logLines().empty()) << logLines().front();
}

TEST_F(HttpClientTest, NonJsonSuccessIsLoggedAndStillSucceeds)
{
    TestServer server;
    server.get("/api/v1.0/log", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain log text\n{not json", "text/plain");
    });
    server.start();

    HttpClient client(server.baseUrl());
    const HttpResult result = client.get("/log");
    EXPECT_TRUE(result.ok);
    // The body comes back unchanged, line break included; failing to parse it costs a log line,
    // not the result.
    EXPECT_EQ(result.body, "plain log text\n{not json");
    EXPECT_EQ(logLines(), std::vector<std::string>{"invalid json response"});
}

TEST_F(HttpClientTest, UnreachableServerGivesRetryOverAfterThreeAttempts)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/api/v1.0";
    const fs::path file = writeFile("fw.bin", "abc");
    // Refused connections never reached a server: every method is retried.
    const std::vector<std::function<HttpResult(HttpClient&)>> requests = {
        [](HttpClient& c) { return c.get("/x"); },
        [](HttpClient& c) { return c.post("/x", nullptr); },
        [&](HttpClient& c) { return c.upload("/x", file.string()); },
    };
    for (const auto& request : requests) {
        {
            // The line count below is per request, so the lines of the previous request have to go
            // first.
            std::lock_guard lock(gLogMutex);
            gLogLines.clear();
        }
        // set_retry() is not called, so the figures below pin the client's defaults.
        HttpClient client(base);
        const auto start = Clock::now();
        const HttpResult result = request(client);
        const auto elapsed = Clock::now() - start;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.body, "");
        EXPECT_EQ(result.error, "retry over");
        const auto lines = logLines();
        // Three attempts with two lines each: curl's own text, then "network error". It must be an
        // ASSERT, because the loop below reads lines[i + 1].
        ASSERT_EQ(lines.size(), 6u);
        for (std::size_t i = 0; i < lines.size(); i += 2) {
            EXPECT_EQ(lines[i], curl_easy_strerror(CURLE_COULDNT_CONNECT));
            EXPECT_EQ(lines[i + 1], "network error");
        }
        // Three pauses of 100 ms, the last one after the last attempt.
        EXPECT_GE(elapsed, 300ms);
    }
}

TEST_F(HttpClientTest, RetryCountZeroSendsNothing)
{
    TestServer server;
    auto ok = [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    };
    server.get("/api/v1.0/x", ok);
    server.post("/api/v1.0/x", ok);
    server.start();
    const fs::path file = writeFile("fw.bin", "abc");

    // Zero and a negative count behave alike: no attempt is made, and the result is the same
    // "retry over" that exhausted attempts give.
    for (int count : {0, -1}) {
        HttpClient client(server.baseUrl());
        client.set_retry(count, 0);
        // The list is built in full before the loop body starts, so all four requests have been
        // made by the first check.
        for (const HttpResult& result :
             {client.get("/x"), client.post("/x", {{"a", 1}}), client.upload("/x", file.string()),
              client.download("/x", (root_.path() / "out").string())}) {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.error, "retry over");
        }
    }
    EXPECT_TRUE(server.seen().empty());
    // Without an attempt the download does not even create its target.
    EXPECT_FALSE(fs::exists(root_.path() / "out"));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(HttpClientTest, LaterAttemptSucceeds)
{
    // Connection 0 is closed without a reply and the next one is answered, so success needs
    // exactly one retry.
    RawServer server([](int index, const std::string&) {
        if (index == 0) {
            return RawServer::Plan{RawServer::Action::Close, {}};
        }
        return RawServer::Plan{RawServer::Action::Reply, RawServer::reply(200, R"({"ok":true})")};
    });
    HttpClient client(server.baseUrl());
    client.set_retry(3, 0);
    const HttpResult result = client.get("/x");
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.body, R"({"ok":true})");
    EXPECT_EQ(server.requests().size(), 2u);
    // The failed attempt leaves its pair of lines; the successful one adds nothing.
    EXPECT_EQ(logLines(), (std::vector<std::string>{curl_easy_strerror(CURLE_GOT_NOTHING), "network error"}));
}

// A server that takes the request and closes without a word: a GET is tried
// again, a request with a body is not, since the server may have acted on it.
TEST_F(HttpClientTest, ServerClosingEarlyRetriesOnlyGet)
{
    const fs::path file = writeFile("fw.bin", "abc");
    struct Case {
        std::string name;
        std::function<HttpResult(HttpClient&)> request;
        // How many times the server should see the request: all 3 attempts for the two that only
        // read, 1 for those that send a body.
        std::size_t requests;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET", [](HttpClient& c) { return c.get("/x"); }, 3, "retry over"},
        {"download", [&](HttpClient& c) { return c.download("/x", (root_.path() / "d").string()); }, 3,
         "retry over"},
        {"POST",
         [](HttpClient& c) {
             return c.post("/x", {{"a", 1}});
         },
         1, "network error"},
        {"PATCH",
         [](HttpClient& c) {
             return c.patch("/x", {{"a", 1}});
         },
         1, "network error"},
        {"DELETE",
         [](HttpClient& c) {
             return c.del("/x", {{"a", 1}});
         },
         1, "network error"},
        {"upload", [&](HttpClient& c) { return c.upload("/x", file.string()); }, 1, "network error"},
    };
    for (const Case& c : cases) {
        // A new server for each case starts its request count at zero. The log is not cleared
        // between cases, so the totals after the loop cover all six.
        RawServer server([](int, const std::string&) {
            return RawServer::Plan{RawServer::Action::Close, {}};
        });
        HttpClient client(server.baseUrl());
        client.set_retry(3, 0);
        const HttpResult result = c.request(client);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    }
    EXPECT_FALSE(fs::exists(root_.path() / "d"));
    const auto lines = logLines();
    // GET and download fail three times each and the four requests with a body once each, which
    // makes ten empty replies. Only those four log that they are not repeated.
    EXPECT_EQ(countLines(lines, curl_easy_strerror(CURLE_GOT_NOTHING)), 3 + 3 + 4);
    EXPECT_EQ(countLines(lines, "request not repeated: the server may have received it"), 4);
}

TEST_F(HttpClientTest, SilentServerTimesOutWithoutHanging)
{
    RawServer server([](int, const std::string&) { return RawServer::Plan{RawServer::Action::Hold, {}}; });
    HttpClient client(server.baseUrl());
    client.set_timeout(1);
    client.set_retry(2, 0);

    auto start = Clock::now();
    HttpResult result = client.get("/x");
    EXPECT_LT(Clock::now() - start, 30s);  // the server never answers: bounds a hang
    EXPECT_EQ(result.error, "retry over");
    EXPECT_EQ(result.status, 0);
    // Both attempts got through to the server and were held there, so the time-out struck while
    // waiting for the reply, not while connecting.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(countLines(logLines(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)), 2);

    // The POST reached the server before the time-out struck: sent once only.
    start = Clock::now();
    result = client.post("/x", {{"state", "on"}});
    EXPECT_LT(Clock::now() - start, 30s);  // the server never answers: bounds a hang
    EXPECT_EQ(result.error, "network error");
    const auto requests = server.requests();
    // Two GET attempts plus a single POST; a repeated POST would make it four. The ASSERT also
    // guards the index 2 used below.
    ASSERT_EQ(requests.size(), 3u);
    // rfind() with position 0 can match only at the start, so it serves as a prefix test.
    EXPECT_EQ(requests[2].rfind("POST /api/v1.0/x HTTP/1.1\r\n", 0), 0u) << requests[2];
    EXPECT_EQ(bodyOf(requests[2]), R"({"state":"on"})");
}

// Whether this process's TCP connection to 127.0.0.1:`port` (the client's
// end) is close-on-exec; nothing when there is none.
std::optional<bool> clientEndCloseOnExec(int port)
{
    // With an error code the iterator does not throw: if the directory cannot be opened the loop
    // has no entries and the result is empty.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The client's end is the one whose peer has the server's port; the accepted end in this
        // same process has the client's port as its peer. For files and for listening sockets
        // getpeername() fails, so they are passed over.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    return std::nullopt;
}

// The client's connection is close-on-exec from its start: the server looks
// while the request waits for its reply.
TEST_F(HttpClientTest, TheConnectionIsCloseOnExecWhileTheRequestRuns)
{
    // Set on the server's thread: -1 no connection seen, 0 inheritable, 1 close-on-exec.
    std::atomic<int> closeOnExec{-1};
    // The port is known only after the server's constructor has started its thread, so the planner
    // reads it through this atomic. It is set before the client sends, and the planner does not
    // run until a request has come in.
    std::atomic<int> port{0};
    RawServer server([&](int, const std::string&) {
        const auto seen = clientEndCloseOnExec(port.load());
        // The planner runs between reading the request and replying, so the client's socket is
        // still open and waiting at this point.
        closeOnExec = seen ? static_cast<int>(*seen) : -1;
        return RawServer::Plan{RawServer::Action::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
    });
    // Cuts off the scheme and address; stoi then reads the port and stops at the slash of
    // "/api/v1.0".
    port = std::stoi(server.baseUrl().substr(std::string("http://127.0.0.1:").size()));
    HttpClient client(server.baseUrl());
    EXPECT_EQ(client.get("/x").status, 200);
    EXPECT_EQ(closeOnExec.load(), 1) << "-1: no connection to port " << port.load() << " seen";
}

// A connection that never comes up: the request cannot have reached the
// server, so even a POST is tried again.
TEST_F(HttpClientTest, PostIsRetriedWhenTheConnectionNeverCameUp)
{
    // A listener whose accept queue is full drops further connection
    // requests, so connecting to it runs into the time-out.
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd, 0), 0);
    ASSERT_EQ(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> fillers;
    bool queueFull = false;
    // Opens connections that nobody accepts until one hangs. Four tries are the limit, so a kernel
    // that keeps completing them leads to the skip below instead of an endless loop.
    for (int i = 0; i < 4 && !queueFull; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            continue;
        }
        pollfd pfd{fd, POLLOUT, 0};
        // The socket does not block, so connect() usually returns at once with the handshake
        // pending. It turns writable when the handshake completes; nothing within 300 ms means
        // that the queue is full.
        queueFull = ::poll(&pfd, 1, 300) == 0;
    }
    auto cleanup = [&] {
        for (int fd : fillers) {
            ::close(fd);
        }
        ::close(listenFd);
    };
    if (!queueFull) {
        cleanup();
        GTEST_SKIP() << "this kernel does not hold back connections to a full accept queue";
    }

    HttpClient client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1.0");
    client.set_timeout(1);
    client.set_retry(2, 0);
    const HttpResult result = client.post("/x", {{"a", 1}});
    cleanup();
    EXPECT_EQ(result.error, "retry over");
    const auto lines = logLines();
    // A time-out by itself does not decide about repeating: in SilentServerTimesOutWithoutHanging
    // a POST that timed out after it was delivered went out once. Here it was tried twice, because
    // no connection came up.
    EXPECT_EQ(countLines(lines, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)), 2);
    EXPECT_EQ(countLines(lines, "request not repeated: the server may have received it"), 0);
}

TEST_F(HttpClientTest, DownloadWritesTheFile)
{
    // The explicit length of 17 keeps the bytes after the embedded zero. Zero, 0xff and the line
    // break check that the content is written as it is.
    const std::string payload("binary\0log\xff\n line", 17);
    TestServer server;
    server.get("/api/v1.0/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.start();
    HttpClient client(server.baseUrl());

    // A new file.
    const fs::path fresh = root_.path() / "fresh.log";
    HttpResult result = client.download("/file", fresh.string());
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(fresh), payload);
    // The JSON check looks at downloads as well, so a successful binary download still logs this
    // line once.
    EXPECT_EQ(countLines(logLines(), "invalid json response"), 1);

    // An existing, longer file is replaced whole and keeps its permissions.
    const fs::path existing = writeFile("existing.log", std::string(1000, 'o'));
    ::chmod(existing.c_str(), 0640);
    result = client.download("/file", existing.string());
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(existing), payload);
    struct stat st {};
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 2);
}

TEST_F(HttpClientTest, DownloadFailuresLeaveFilesAlone)
{
    TestServer server;
    server.get("/api/v1.0/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("new content", "text/plain");
    });
    server.get("/api/v1.0/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });
    server.start();
    HttpClient client(server.baseUrl());

    // An error reply does not touch the file.
    const fs::path keep = writeFile("keep.log", "old content");
    HttpResult result = client.download("/missing", keep.string());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "http status 404");
    // On an error status the body goes into the result instead of the file, so the caller can read
    // the server's message.
    EXPECT_EQ(result.body, "no such file");
    EXPECT_EQ(test::readFile(keep), "old content");

    // Targets that cannot be written: status and body are kept.
    const fs::path dirTarget = root_.path() / "a-folder";
    fs::create_directory(dirTarget);
    // The first target has no parent folder and the second is itself a folder. The request
    // succeeds for both and only the storing fails, hence ok is false with status 200.
    for (const fs::path& target : {root_.path() / "no" / "such" / "folder.log", dirTarget}) {
        result = client.download("/file", target.string());
        EXPECT_FALSE(result.ok) << target;
        EXPECT_EQ(result.error, "file write error") << target;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "new content");
    }
    EXPECT_TRUE(fs::is_directory(dirTarget));

    // A write that fails after the file was opened.
    if (fs::exists("/dev/full")) {
        // On Linux this device can be opened, but writes to it fail as on a full disk. It reaches
        // the error text for a failed write, which differs from the one for a target that cannot
        // be written at all.
        result = client.download("/file", "/dev/full");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "exception on file write");
        EXPECT_EQ(result.status, 200);
    }
}

TEST_F(HttpClientTest, UploadSendsExactMultipartBytes)
{
    // The boundary is expected to be the same for each upload, which is what allows comparing the
    // body byte for byte.
    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    struct Case {
        std::string name;
        std::string content;
    };
    // The first content holds a line break followed by two dashes, the way a boundary line starts,
    // and must pass unchanged. Its 22 bytes include the leading zero and, at the end, the
    // literal's own terminating zero.
    const std::vector<Case> cases = {
        {"firmware.bin", std::string("\x00\x01\r\n--not-a-boundary\xff", 22)},
        {"empty.bin", ""},
    };
    for (const Case& c : cases) {
        RawServer server([](int, const std::string&) {
            return RawServer::Plan{RawServer::Action::Reply, RawServer::reply(200, R"({"status":"ok"})")};
        });
        const fs::path file = writeFile(c.name, c.content);
        HttpClient client(server.baseUrl());
        const HttpResult result = client.upload("/firmware/upload", file.string());
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.body, R"({"status":"ok"})");

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& request = requests[0];
        EXPECT_EQ(request.rfind("POST /api/v1.0/firmware/upload HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(request.find("\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n"),
                  std::string::npos)
            << request;
        // For empty.bin the blank line after the part's headers is followed directly by "\r\n--"
        // and the closing boundary, so an empty file is still sent as a proper part.
        const std::string expected = "--" + boundary + "\r\n" +
                                     "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.name +
                                     "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n" + c.content +
                                     "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(bodyOf(request), expected) << c.name;
    }
}

TEST_F(HttpClientTest, UploadIsReadByAMultipartServer)
{
    const std::string content("fw\0image", 8);
    // Filled on a server thread and read after upload() has returned. Both strings are declared
    // before the server, so they outlive the handler that refers to them.
    std::string filename;
    std::string received;
    TestServer server;
    server.post("/api/v1.0/upload", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_file("file")) {
            const auto part = req.get_file_value("file");
            filename = part.filename;
            received = part.content;
        }
        res.set_content("{}", "application/json");
    });
    server.start();
    // The blank in the name checks that the quoted filename arrives whole, and the zero byte in
    // the content that the part is not cut short.
    const fs::path file = writeFile("image v2.bin", content);
    HttpClient client(server.baseUrl());
    const HttpResult result = client.upload("/upload", file.string());
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(filename, "image v2.bin");
    EXPECT_EQ(received, content);
}

TEST_F(HttpClientTest, UploadRefusesUnsafeNamesAndMissingFiles)
{
    TestServer server;
    server.post("/api/v1.0/upload", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();
    HttpClient client(server.baseUrl());

    // The name goes into the quoted filename of the part header. A quote would end it early and a
    // line break would start a new header line, as the third name shows with its Content-Type.
    for (const std::string name : {"a\"b.bin", "a\rb.bin", "a\nContent-Type: x.bin"}) {
        const fs::path file = writeFile(name, "data");
        const HttpResult result = client.upload("/upload", file.string());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, "invalid file name");
    }
    // The refused names contain line breaks themselves, so the check is that a logged name cannot
    // split one log entry into two.
    for (const std::string& line : logLines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "raw line break in a log line";
        EXPECT_EQ(line.rfind("Could not upload file=", 0), 0u) << line;
    }

    {
        // Drops the lines about refused names, because the next check compares the whole list.
        std::lock_guard lock(gLogMutex);
        gLogLines.clear();
    }
    const std::string missing = (root_.path() / "missing.bin").string();
    HttpResult result = client.upload("/upload", missing);
    EXPECT_EQ(result.error, "file open error");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(logLines(), std::vector<std::string>{"Could not open file=" + missing});

    // A folder opens but cannot be read: it is not sent as an empty file.
    result = client.upload("/upload", root_.path().string());
    EXPECT_EQ(result.error, "file open error");

    // Covers all the refusals above at once: bad names, a missing file and a folder are each
    // turned down before a request goes out.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, InvalidUtf8BodyThrowsBeforeAnyRequest)
{
    TestServer server;
    server.post("/api/v1.0/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();
    HttpClient client(server.baseUrl());
    // 0xff cannot occur in UTF-8, so turning the body into text throws. The exception reaches the
    // caller instead of becoming an HttpResult with an error.
    EXPECT_THROW(client.post("/x", {{"name", "bad\xff"}}), nlohmann::json::type_error);
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClient)
{
    // Each reply echoes the number in the request's path, so a reply that
    // went to the wrong thread shows.
    RawServer server([](int, const std::string& request) {
        // Cuts the number out of the request line: in "GET /api/v1.0/n/207 HTTP/1.1" it starts 3
        // characters after the match and ends at the next blank, giving "207".
        const std::size_t at = request.find("/n/");
        const std::string n = request.substr(at + 3, request.find(' ', at) - at - 3);
        return RawServer::Plan{RawServer::Action::Reply, RawServer::reply(200, "{\"n\":" + n + "}")};
    });
    HttpClient client(server.baseUrl());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Threads use separate hundreds, so numbers do not repeat: thread 2 at step 7 asks
                // for 207. A reply meant for another request therefore cannot match.
                const int n = t * 100 + i;
                const HttpResult r = client.get("/n/" + std::to_string(n));
                if (r.ok && r.body == "{\"n\":" + std::to_string(n) + "}") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, 40);
    // Exactly 40 requests also means that none of them needed a retry.
    EXPECT_EQ(server.requests().size(), 40u);
}


// ---------------------------------------------------------------------------
// A server whose reply never ends: after the head it sends the same chunk
// until the client goes away, counting what it sent.

class EndlessServer {
public:
    // The head is sent as given, so it decides how the client sees the body's length: open until
    // close, or announced. The port is found the same way as in RawServer.
    explicit EndlessServer(std::string head) : head_(std::move(head))
    {
        listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!listenFd_ || ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_.get(), 16) != 0 ||
            ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("endless server socket setup failed");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EndlessServer()
    {
        // The sending loop checks stop_ too, so the join returns even if a client keeps its
        // connection open without reading.
        stop_ = true;
        thread_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1.0"; }
    // Counts accepted connections, so a retry would show up here as a second one.
    int connections() const { return connections_; }

private:
    void run()
    {
        const std::string chunk(64 * 1024, 'x');
        while (!stop_) {
            pollfd pfd{listenFd_.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            // One read is enough to let the client send its request; the content does not matter
            // to this server.
            char request[8192];
            (void)::recv(fd, request, sizeof request, 0);
            bool open = ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) > 0;
            while (open && !stop_) {
                // Waits at most 20 ms for room, so a client that stops reading does not keep the
                // thread from seeing stop_.
                pollfd out{fd, POLLOUT, 0};
                if (::poll(&out, 1, 20) <= 0) {
                    continue;
                }
                // MSG_DONTWAIT keeps a chunk larger than the free buffer space from blocking the
                // thread. A partial send does no harm because the bytes are all alike, and EAGAIN
                // means try again; other errors mean that the client has gone.
                open = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || errno == EAGAIN;
            }
            ::close(fd);
        }
    }

    std::string head_;
    platform::base::UniqueFd listenFd_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
};

TEST_F(HttpClientTest, EndlessReplyBodiesFailAtTheirCapWithoutRetry)
{
    struct Case {
        const char* name;
        std::string head;
    };
    // Three ways past the cap: a body that ends only on close, a length announced beyond it, and
    // an error reply. The last shows that the size error takes the place of "http status 500".
    const Case cases[] = {
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n["},
        {"announced too long", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\n["},
        {"error status", "HTTP/1.1 500 X\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        EndlessServer server(c.head);
        HttpClient client(server.baseUrl());
        client.set_timeout(0);  // only the cap can end the transfer
        const HttpResult result = client.get("/state");
        EXPECT_FALSE(result.ok) << c.name;
        // 8388608 is 8 * 1024 * 1024, the default kMaxReplyBytes checked at the end.
        EXPECT_EQ(result.error, "reply body over 8388608 bytes") << c.name;
        EXPECT_TRUE(result.body.empty()) << c.name;
        // A GET is otherwise retried on failure, so a single connection shows that going over the
        // cap is final.
        EXPECT_EQ(server.connections(), 1) << c.name;
    }
    EXPECT_EQ(HttpClient::kMaxReplyBytes, 8u << 20);
}

TEST_F(HttpClientTest, EndlessDownloadFailsAtTheFileCapAndLeavesNoFile)
{
    EndlessServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    HttpClient client(server.baseUrl());
    client.set_timeout(0);
    // Only the second limit is lowered, to 3 * 1024 * 1024 = 3145728. The error below names that
    // figure, so a download is measured against the file cap, not the memory cap.
    client.set_reply_limits(HttpClient::kMaxReplyBytes, 3u << 20);

    const fs::path kept = writeFile("kept.log", "old content");
    const fs::path fresh = root_.path() / "fresh.log";
    // One target exists and one does not: the first must keep its old content and the second must
    // not appear, although data had already arrived.
    for (const fs::path& target : {kept, fresh}) {
        const HttpResult result = client.download("/log", target.string());
        EXPECT_FALSE(result.ok) << target;
        EXPECT_EQ(result.error, "reply body over 3145728 bytes") << target;
    }
    EXPECT_EQ(test::readFile(kept), "old content");
    EXPECT_FALSE(fs::exists(fresh));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 1);
    // One connection for each target, so neither download was retried.
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, DownloadsLargerThanTheMemoryCapReachTheFileWhole)
{
    // Above the in-memory cap, below the file cap: streamed to disk.
    const std::string payload(3 << 20, 'p');
    TestServer server;
    server.get("/api/v1.0/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.start();
    HttpClient client(server.baseUrl());
    // The payload of 3145728 bytes lies between the two limits of 1048576 and 8388608.
    client.set_reply_limits(1u << 20, 8u << 20);
    const fs::path target = root_.path() / "big.bin";
    const HttpResult result = client.download("/big", target.string());
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(test::readFile(target), payload);
    // The result's body stops at the memory cap while the file holds the full payload, so the file
    // is what a caller should read after a large download.
    EXPECT_EQ(result.body.size(), 1u << 20);
    // The same reply fetched with get() has no file to go to, so the memory cap makes it fail.
    EXPECT_EQ(client.get("/big").error, "reply body over 1048576 bytes");
}

}  // namespace
