// The utility as its run command starts it. Quit and started again at
// once on the same web port, as a person restarting it does. The configuration daemon the first run
// installed (with its supervisor) outlives the application; were it to hold
// a descriptor of the application, the web server's listening socket among
// them, the port would stay taken and the second run could not serve.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/utility/web/tests/silent_attack.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "daemons/utility/protocol.h"
#include "platform/base/unique_fd.h"
#include "platform/service/service.h"
#include "tests/support/child_process.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::base::UniqueFd;

std::uint16_t freePort()
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// The status line of GET /cards on 127.0.0.1:`port`, or why there is none.
// A listener nobody serves accepts and never answers: the receive time-out
// bounds that hang, it does not measure speed.
std::string cardsStatusLine(std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval bound{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return "no connection";
    }
    const std::string request = "GET /cards HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "request not sent";
    }
    std::string reply;
    char buffer[4096];
    while (reply.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return "no answer";
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.substr(0, reply.find("\r\n"));
}

class UtilityRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = freePort();
        ASSERT_NE(port_, 0);
        root_.write("/Library/Preferences/com.brimlow.utility.ini",
                    "[General]\nHTTPServerPort=" + std::to_string(port_) + "\n");
    }

    void TearDown() override
    {
        std::string ignored;
        daemonService().unregisterService(&ignored);
    }

    platform::service::AppService daemonService() const
    {
        return platform::service::AppService::daemonService(brimlow::kUtilityDaemonPlistName, test::programDir());
    }

    test::ChildProcess start(int run)
    {
        out_ = root_.path() / ("utility-" + std::to_string(run) + ".out");
        err_ = root_.path() / ("utility-" + std::to_string(run) + ".err");
        test::SpawnOptions options;
        options.in = test::Redirect::devNull();
        options.out = test::Redirect::truncate(out_);
        options.err = test::Redirect::truncate(err_);
        options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
        options.defaultSignals = {SIGTERM};
        std::string error;
        auto child = test::ChildProcess::spawn({ZIR_UTILITY_PROGRAM, "--install-daemon"}, options, &error);
        EXPECT_TRUE(child.started()) << error;
        return child;
    }

    // Waits until the web server is up or has said why not; true when up.
    bool serving(test::ChildProcess& app)
    {
        const std::string line = "Web server: http://127.0.0.1:" + std::to_string(port_) + "/";
        test::eventually(
            [&] {
                return test::readFile(out_).find(line) != std::string::npos
                       || test::readFile(err_).find("listener failed") != std::string::npos || !app.running();
            },
            120s);
        return test::readFile(out_).find(line) != std::string::npos;
    }

    std::string output() const { return test::readFile(out_) + test::readFile(err_); }

    test::TempRoot root_;
    std::uint16_t port_ = 0;
    fs::path out_;
    fs::path err_;
};

TEST_F(UtilityRestart, TheSecondRunServesOnTheSamePortAtOnce)
{
    {
        test::ChildProcess first = start(1);
        ASSERT_TRUE(serving(first)) << output();
        // The daemon the run installed serves before the application goes.
        ASSERT_TRUE(test::eventually(
            [&] { return fs::exists(root_.fixed("/run/zir/xpc/") / brimlow::kUtilityMachServiceName); }, 120s))
            << output();
        first.signal(SIGTERM);
        const auto status = first.waitFor(120s);
        ASSERT_TRUE(status.has_value()) << output();
        EXPECT_EQ(test::exitCodeOf(*status), 0) << output();
    }
    ASSERT_TRUE(daemonService().daemonPid().has_value()) << "the daemon outlives the application";

    test::ChildProcess second = start(2);
    ASSERT_TRUE(serving(second)) << output();
    const std::string status = cardsStatusLine(port_);
    EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
    second.signal(SIGTERM);
    EXPECT_TRUE(second.waitFor(120s).has_value()) << output();
}

// Once the application serves its web page and talks to the daemon it
// installed, none of the three long-running programs (the application, the
// daemon, its supervisor) holds a descriptor a program it starts would
// inherit.
TEST_F(UtilityRestart, NoRunningProgramHoldsAnInheritableDescriptor)
{
    test::ChildProcess app = start(1);
    ASSERT_TRUE(serving(app)) << output();
    ASSERT_TRUE(test::eventually(
        [&] { return fs::exists(root_.fixed("/run/zir/xpc/") / brimlow::kUtilityMachServiceName); }, 120s))
        << output();
    const std::string status = cardsStatusLine(port_);
    EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
    const auto state = platform::service::readSupervisorState(daemonService().statePath());
    ASSERT_TRUE(state && state->daemon > 0 && state->supervisor > 0) << output();

    const struct {
        const char* name;
        pid_t pid;
    } programs[] = {{"the application", app.pid()}, {"the daemon", state->daemon}, {"the supervisor", state->supervisor}};
    for (const auto& program : programs) {
        EXPECT_EQ(test::inheritableDescriptorsHeld(program.pid), "") << program.name;
    }
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitFor(120s).has_value()) << output();
}

// Requests begun and left there from two other addresses, up to 200 of
// each: complete POST heads announcing a 1,000-byte body that never comes,
// and heads trickling in a byte every 100 ms, each opened again as soon as
// the server closes it. A browser on this machine still gets every GET
// /cards and every WebSocket of its live updates.
TEST_F(UtilityRestart, StalledRequestsFromTwoAddressesShutNoOtherClientOut)
{
    test::ChildProcess app = start(1);
    ASSERT_TRUE(serving(app)) << output();
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3"};
    webtest::SilentAttack stalled(port_, sources, 400, webtest::SilentAttack::Mode::stalled);
    webtest::SilentAttack trickling(port_, sources, 40, webtest::SilentAttack::Mode::trickling);
    int answered = 0;
    int upgraded = 0;
    std::string lastFailure;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        const auto answer = webtest::get(port_, "/cards");
        if (answer.status == 200) {
            ++answered;
        } else {
            lastFailure = "GET /cards: " + std::to_string(answer.status);
        }
        webtest::WsClient socket(port_, "/ws/cards");
        if (socket.upgraded()) {
            socket.send({true, webtest::kText, "ping " + std::to_string(i)});
            // Its greeting, then the echo.
            auto frame = socket.receive();
            if (frame && frame->payload == "hello!") {
                frame = socket.receive();
            }
            if (frame && frame->payload == "echo: ping " + std::to_string(i)) {
                ++upgraded;
            } else {
                lastFailure = "WebSocket " + std::to_string(i) + ": no echo";
            }
        } else {
            lastFailure = "WebSocket: " + socket.handshake.statusLine;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("stalled and trickling requests (%zu reopened): %d of 20 GETs and %d of 20 WebSockets in %.2f s\n",
                stalled.reopened() + trickling.reopened(), answered, upgraded, seconds);
    EXPECT_EQ(answered, 20) << lastFailure;
    EXPECT_EQ(upgraded, 20) << lastFailure;
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitFor(120s).has_value()) << output();
}

// Four WebSockets of this machine (127.0.0.1, the address every local
// client has) that send messages of 1 MiB less 6 bytes (each echo, after
// its "echo: ", is 1 MiB: two each fill the address's 8 MiB) as fast as
// the application takes them and read none of the echoes. What the server
// holds for them is theirs to lose: a page's WebSocket of the same address
// that reads keeps getting its echoes, and new ones are greeted and
// answered.
TEST_F(UtilityRestart, NonReadingWebSocketsOfThisMachineCloseNoOtherWebSocket)
{
    test::ChildProcess app = start(1);
    ASSERT_TRUE(serving(app)) << output();
    webtest::WsClient page(port_, "/ws/cards");
    ASSERT_TRUE(page.upgraded()) << page.handshake.statusLine;
    const auto greeting = page.receive();
    ASSERT_TRUE(greeting && greeting->payload == "hello!");
    constexpr std::size_t kSockets = 4;
    webtest::SilentAttack attack(port_, {"127.0.0.1"}, kSockets, webtest::SilentAttack::Mode::unreadEchoes,
                                 "/ws/cards", (std::size_t{1} << 20) - 6);
    // Until the server holds what it will for them: it reads none of them
    // any more, or has closed some.
    ASSERT_TRUE(test::eventually(
        [&] { return attack.unreadByServer() == kSockets || attack.reopened() >= kSockets; }, 120s));
    std::vector<std::unique_ptr<webtest::WsClient>> opened;
    for (int i = 0; i < 10; ++i) {
        const std::string text = "round " + std::to_string(i);
        page.send({true, webtest::kText, text});
        const auto echo = page.receive();
        ASSERT_TRUE(echo) << "the page's WebSocket was closed in round " << i;
        EXPECT_EQ(echo->payload, "echo: " + text);
        auto socket = std::make_unique<webtest::WsClient>(port_, "/ws/cards");
        ASSERT_TRUE(socket->upgraded()) << "round " << i << ": " << socket->handshake.statusLine;
        const auto hello = socket->receive();
        ASSERT_TRUE(hello) << "the WebSocket opened in round " << i << " was closed";
        EXPECT_EQ(hello->payload, "hello!");
        socket->send({true, webtest::kText, text});
        const auto answer = socket->receive();
        ASSERT_TRUE(answer) << "the WebSocket opened in round " << i << " was closed";
        EXPECT_EQ(answer->payload, "echo: " + text);
        opened.push_back(std::move(socket));
    }
    std::printf("%zu non-reading WebSockets: %zu messages of about 1 MiB sent, closed %zu times; the page's WebSocket and "
                "10 new ones served\n",
                kSockets, attack.messagesSent(), attack.reopened());
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitFor(120s).has_value()) << output();
}

}  // namespace
