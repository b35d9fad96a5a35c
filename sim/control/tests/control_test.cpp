/*
 * Tests the control server end to end: requests travel over a real socket to the server's thread,
 * and the effects are checked either through further commands or directly on the simulator in the
 * same process. The fixture supplies two cards, a server on the default path below a temporary
 * root, and a connected client. Tests of starting and stopping the server create their own
 * instead, because they need the path before a server exists. Raw socket helpers send what the
 * ordinary client would not, and runTool() starts the command line program as a separate process.
 */
#include "sim/control/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/card/host_memory.h"
#include "sim/card/simulator.h"
#include "sim/control/client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using sim::control::Json;

// Wall-clock time in nanoseconds, the base against which the tests judge the cards' PTP time.
std::int64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Members are destroyed in reverse order of declaration, so the temporary root, which holds the
// socket's folder, outlives the server and the simulator.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < simulator_.cardCount(); ++i) {
            simulator_.card(i)->enableForTest();
        }
        // Counts the interrupts of vector 6 and ignores the others. The counter is atomic because
        // a command raises the interrupt on the server's thread while the test reads it on its
        // own.
        simulator_.card(0)->st2110().setInterruptSink([this](std::uint32_t vector) {
            if (vector == 6) {
                ++vector6_;
            }
        });
        // Created here and not as a member initialiser, so that a failure to listen stops the test
        // with the server's own message.
        server_ = std::make_unique<sim::control::Server>(simulator_);
        ASSERT_TRUE(server_->listening()) << server_->error();
        std::string error;
        ASSERT_TRUE(client_.connect(server_->socketPath(), &error)) << error;
    }

    void TearDown() override
    {
        // The server goes first, which joins its thread, so no command can still raise an
        // interrupt. The sink captures the fixture and has to be cleared before the fixture is
        // destroyed.
        server_.reset();
        simulator_.card(0)->st2110().setInterruptSink(nullptr);
    }

    Json call(const Json& request)
    {
        std::string error;
        // The client's own limit suits a person at a prompt; a loaded
        // machine may hold the server's thread longer, and what is judged
        // here is the reply, not how soon it came.
        auto reply = client_.call(request, &error, test::kDefaultDeadline);
        EXPECT_TRUE(reply) << error;
        // A failed exchange is recorded as a test failure and also becomes an ordinary refusal
        // object, so callers can look into the reply without checking for its absence.
        return reply.value_or(Json{{"ok", false}, {"error", error}});
    }

    // Calls and expects success.
    Json ok(const Json& request)
    {
        Json reply = call(request);
        // A reply without "ok" counts as a failure. The check is not fatal: the test goes on with
        // whatever reply came.
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }

    // Reads through the "read" command, so a register check also covers the way through the
    // socket. The command's value is numeric; widths above 32 must be asked for.
    std::uint64_t readRegister(unsigned card, unsigned function, unsigned bar, std::uint64_t offset,
                               unsigned width = 32)
    {
        return ok({{"cmd", "read"}, {"card", card}, {"function", function}, {"bar", bar},
                   {"offset", offset}, {"width", width}})["value"]
            .get<std::uint64_t>();
    }

    test::TempRoot root_;
    sim::Simulator simulator_{sim::defaultCards(2)};
    std::atomic<int> vector6_{0};
    std::unique_ptr<sim::control::Server> server_;
    sim::control::Client client_;
};

TEST_F(ControlTest, SocketLivesInTheRunFolderAndIsNotWorldAccessible)
{
    EXPECT_EQ(server_->socketPath(), root_.path() / "run/zir/zirSim.sock");
    struct stat info{};
    ASSERT_EQ(::stat(server_->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Exactly 0660, whatever the umask of the test process, since the server sets the mode with
    // chmod.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ControlTest, ListShowsEveryCard)
{
    Json reply = ok({{"cmd", "list"}});
    ASSERT_EQ(reply["cards"].size(), 2u);
    // Chip ids must differ, otherwise the two cards could not be told apart by them.
    EXPECT_NE(reply["cards"][0]["chip_id"], reply["cards"][1]["chip_id"]);
    EXPECT_EQ(reply["cards"][0]["chip_id"], sim::control::hex(simulator_.card(0)->description().chipId));
    EXPECT_EQ(reply["cards"][1]["bus"], simulator_.card(1)->description().bus);
    EXPECT_EQ(reply["cards"][0]["links"], Json::array({true, true}));
    EXPECT_EQ(reply["cards"][0]["pci_link"]["width"], 8);
}

TEST_F(ControlTest, LinkPerPortShowsInTheResponseRegister)
{
    struct Case {
        Json port;
        Json up;
        std::uint64_t bits;  // bits 6 and 7 afterwards
    };
    // The rows build on each other, so their order matters. Both links start up (0xC0). Port 1
    // down clears bit 7 and leaves 0x40, primary down clears bit 6 and leaves 0x00, port 0 up
    // gives 0x40, secondary up gives 0xC0, and port 1 "down" ends at 0x40. The mix shows that
    // numbers and names mean the same ports.
    const Case cases[] = {
        {1, false, 0x40}, {"primary", false, 0x00}, {0, true, 0x40}, {"secondary", true, 0xC0}, {1, "down", 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port.dump());
        ok({{"cmd", "link"}, {"card", 1}, {"port", c.port}, {"up", c.up}});
        EXPECT_EQ(readRegister(1, 23, 0, 0x140, 64) & 0xC0, c.bits);
    }
    // Card 0 did not change.
    EXPECT_EQ(readRegister(0, 23, 0, 0x140, 64) & 0xC0, 0xC0u);
}

TEST_F(ControlTest, PtpOffsetAndRunningReachTheLatch)
{
    // The offset is sent as text and comes back as a number: minus 2.5 seconds.
    Json reply = ok({{"cmd", "ptp"}, {"card", 0}, {"offset_ns", "-2500000000"}, {"state", 5}});
    EXPECT_EQ(reply["offset_ns"], -2500000000LL);
    // The state is read back from bits 8 to 11 of the response register.
    EXPECT_EQ(readRegister(0, 23, 0, 0x140) >> 8 & 0xF, 5u);

    // The clock is read on both sides of the latching write, so the latched time must lie between
    // the two readings and no guessed tolerance is needed, however slow the machine is.
    const std::int64_t before = realtimeNs();
    ok({{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", "0x10040"}, {"value", "0x11"}});
    const std::int64_t after = realtimeNs();
    // The latch is spread over three registers: the upper and the lower 32 bits of the seconds,
    // then the nanoseconds.
    const std::uint64_t seconds = readRegister(0, 22, 1, 0x10054) << 32 | readRegister(0, 22, 1, 0x10058);
    const std::int64_t latched = static_cast<std::int64_t>(seconds * 1000000000ULL + readRegister(0, 22, 1, 0x1005C));
    // The card runs 37 s ahead of the realtime clock, less the 2.5 s set above: 34500000000 ns.
    const std::int64_t shift = 37000000000LL - 2500000000LL;
    EXPECT_GE(latched, before + shift);
    EXPECT_LE(latched, after + shift);

    // This register is non-zero while the clock runs and zero once it is stopped. Starting it
    // again with the text "true" shows that both forms of a boolean are taken.
    EXPECT_NE(readRegister(0, 22, 1, 0x10044), 0u);
    ok({{"cmd", "ptp"}, {"card", 0}, {"running", false}});
    EXPECT_EQ(readRegister(0, 22, 1, 0x10044), 0u);
    ok({{"cmd", "ptp"}, {"card", 0}, {"running", "true"}});
    EXPECT_NE(readRegister(0, 22, 1, 0x10044), 0u);
}

TEST_F(ControlTest, FramePulseRaisesTheBitWithItsValue)
{
    // A card whose PTP runs pulses by itself; stopped, with what it left
    // pending acknowledged, only the pulses raised here are seen.
    EXPECT_TRUE(simulator_.card(0)->framePulseGenerator());
    EXPECT_EQ(ok({{"cmd", "framepulse"}, {"card", 0}, {"generator", false}})["generator"], false);
    // Writing a one acknowledges a pending bit, so all ones clear the whole register. The
    // interrupt counter is reset after that, so what came before does not count.
    ok({{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", 0x1040C}, {"value", 0xFFFFFFFFu}});
    vector6_ = 0;
    ok({{"cmd", "framepulse"}, {"card", 0}, {"bit", 10}, {"value", "0x6000000100000002"}});
    EXPECT_EQ(readRegister(0, 22, 1, 0x1040C), 1u << 10);
    // The pulse values lie 8 bytes apart, which puts bit 10 at 0x10440 + 80 = 0x10490.
    EXPECT_EQ(readRegister(0, 22, 1, 0x10440 + 8 * 10, 64), 0x6000000100000002u);
    EXPECT_EQ(vector6_.load(), 1);

    // Without a value: the current PTP time.
    Json reply = ok({{"cmd", "framepulse"}, {"card", 0}, {"bits", Json::array({11, 12})}});
    const std::uint64_t value = reply["value"].get<std::uint64_t>();
    // The upper 32 bits hold whole seconds, again 37 ahead of the realtime clock. The 2 seconds of
    // tolerance cover a second that ends, or a delay, between the command and this reading.
    EXPECT_NEAR(static_cast<double>(value >> 32),
                static_cast<double>(realtimeNs() / 1000000000LL + 37), 2.0);
    EXPECT_EQ(readRegister(0, 22, 1, 0x10440 + 8 * 12, 64), value);
    EXPECT_EQ(readRegister(0, 22, 1, 0x1040C), (1u << 10) | (1u << 11) | (1u << 12));
    // Two bits raised by one command bring one more interrupt, not two: the count goes from 1 to
    // 2.
    EXPECT_EQ(vector6_.load(), 2);

    // Acknowledged through a register write, as the driver does.
    ok({{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", 0x1040C}, {"value", 1 << 11}});
    // Just the bit written as one is gone; bits 10 and 12 stay pending.
    EXPECT_EQ(readRegister(0, 22, 1, 0x1040C), (1u << 10) | (1u << 12));

    ok({{"cmd", "framepulse"}, {"card", 0}, {"generator", true}});
    EXPECT_TRUE(simulator_.card(0)->framePulseGenerator());
    ok({{"cmd", "framepulse"}, {"card", 0}, {"generator", false}});
    EXPECT_FALSE(simulator_.card(0)->framePulseGenerator());
}

TEST_F(ControlTest, RegisterReadWriteAndConfigRead)
{
    // The write names no function, and the value is read back from function 22, so that is the
    // default.
    ok({{"cmd", "write"}, {"card", 1}, {"bar", 1}, {"offset", "0x21430"}, {"value", 4000}});
    EXPECT_EQ(readRegister(1, 22, 1, 0x21430), 4000u);
    ok({{"cmd", "write"}, {"card", 1}, {"function", 23}, {"bar", 0}, {"offset", "0x150"}, {"width", 64},
        {"value", "0x1122334455667788"}});
    // "0x17" is 23, the function written just before: numbers may come as hex text as well.
    Json reply = ok({{"cmd", "read"}, {"card", 1}, {"function", "0x17"}, {"bar", 0}, {"offset", "0x150"}, {"width", 64}});
    EXPECT_EQ(reply["hex"], "0x1122334455667788");
    reply = ok({{"cmd", "config_read"}, {"card", 0}, {"function", 1}, {"offset", 2}, {"width", 2}});
    // In PCI configuration space the two bytes at offset 2 are the device id.
    EXPECT_EQ(reply["value"], 0x17);
}

TEST_F(ControlTest, ResponseRegisterIsSettable)
{
    ok({{"cmd", "rsp"}, {"card", 0}, {"value", "0x00420415"}});
    EXPECT_EQ(readRegister(0, 23, 0, 0x140, 64), 0x00420415u);
    // Without "value" the command just reads. The hex text carries no leading zeros, so 0x00420415
    // comes back as 0x420415.
    EXPECT_EQ(ok({{"cmd", "rsp"}, {"card", 0}})["hex"], "0x420415");
}

TEST_F(ControlTest, IommuFaultCountIsShown)
{
    EXPECT_EQ(ok({{"cmd", "iommu"}, {"card", 1}})["faults"], 0);
    std::uint64_t value = 0;
    // The fault is caused directly on the card's IOMMU and not through a command, which shows that
    // the report covers accesses from elsewhere in the simulator.
    EXPECT_FALSE(simulator_.card(1)->iommu().read64(0x12345000, value, "control test"));
    Json reply = ok({{"cmd", "iommu"}, {"card", 1}});
    EXPECT_EQ(reply["faults"], 1);
    ASSERT_EQ(reply["recent"].size(), 1u);
    EXPECT_EQ(reply["recent"][0]["hex"], "0x12345000");
    EXPECT_EQ(reply["recent"][0]["who"], "control test");
    EXPECT_EQ(reply["recent"][0]["reason"], "unmapped");
}

TEST_F(ControlTest, RefusedRequestsSayWhy)
{
    // `error` is a part of the expected text, not the whole, so the wording around it can change
    // without breaking the test.
    struct Case {
        Json request;
        const char* error;
    };
    // The two anc_rx rows differ in their data alone. Malformed hex is reported as such even
    // though the pipe is not running, so the data is checked before the pipe's state.
    const Case cases[] = {
        {{{"cmd", "nonsense"}}, "unknown command"},
        {{{"card", 0}}, "missing \"cmd\""},
        {{{"cmd", "link"}, {"card", 2}, {"port", 0}, {"up", true}}, "no card 2"},
        {{{"cmd", "link"}, {"card", 0}, {"port", 2}, {"up", true}}, "\"port\""},
        {{{"cmd", "link"}, {"card", 0}, {"port", 0}}, "missing \"up\""},
        {{{"cmd", "link"}, {"card", 0}, {"port", 0}, {"up", "maybe"}}, "true or false"},
        {{{"cmd", "ptp"}, {"card", "zero"}}, "not a number"},
        {{{"cmd", "ptp"}, {"card", 0}, {"state", 16}}, "at most 15"},
        {{{"cmd", "framepulse"}, {"card", 0}, {"bit", 32}}, "at most 31"},
        {{{"cmd", "framepulse"}, {"card", 0}}, "give \"bit\""},
        {{{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", 2}}, "no register"},
        {{{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", 0}, {"width", 16}}, "32 or 64"},
        {{{"cmd", "read"}, {"card", 0}, {"function", 24}, {"bar", 0}, {"offset", 0}}, "\"function\""},
        {{{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", 0}, {"value", "0x100000000"}}, "at most"},
        {{{"cmd", "anc_rx"}, {"card", 0}, {"pipe", 1}, {"data", "0102"}}, "not running"},
        {{{"cmd", "anc_rx"}, {"card", 0}, {"pipe", 1}, {"data", "zz"}}, "hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Json reply = call(c.request);
        // The default is true, so a reply that lacks "ok" fails here instead of passing for a
        // refusal.
        EXPECT_FALSE(reply.value("ok", true));
        EXPECT_NE(reply.value("error", std::string()).find(c.error), std::string::npos) << reply.dump();
    }
    // The connection still serves after refusals, and echoes an id.
    Json reply = ok({{"cmd", "list"}, {"id", 7}});
    EXPECT_EQ(reply["id"], 7);
}

TEST_F(ControlTest, AncillaryPacketsInAndOut)
{
    // Without a driver the engine has no rings; the commands report that.
    Json reply = call({{"cmd", "anc_rx"}, {"card", 0}, {"pipe", 3}, {"data", "aabb"}});
    EXPECT_FALSE(reply.value("ok", true));
    reply = ok({{"cmd", "anc_tx"}, {"card", 0}});
    EXPECT_TRUE(reply["packets"].empty());
    reply = ok({{"cmd", "counters"}, {"card", 0}});
    EXPECT_EQ(reply["anc"]["rx_packets"], 0);
    EXPECT_EQ(reply["st2110"]["refused_accesses"], 0);
}

TEST_F(ControlTest, DmaThroughTheIommu)
{
    sim::HostMemory memory = sim::HostMemory::create(4096, "control-test");
    ASSERT_TRUE(memory.valid());
    // The mapping belongs to card 1 alone, and the address it returns is what the DMA commands
    // below use.
    auto address = simulator_.card(1)->iommu().map(memory.fd(), 0, 4096);
    ASSERT_TRUE(address);
    ok({{"cmd", "dma_write"}, {"card", 1}, {"address", *address + 8}, {"data", "c0ffee"}});
    // The three bytes land at offsets 8 to 10; the first and the last are checked.
    EXPECT_EQ(memory.data()[8], 0xC0);
    EXPECT_EQ(memory.data()[10], 0xEE);
    memory.data()[0] = 0x5A;
    // The second byte is still zero because the earlier write began at offset 8.
    EXPECT_EQ(ok({{"cmd", "dma_read"}, {"card", 1}, {"address", *address}, {"length", 2}})["data"], "5a00");
    // The same address on the other card, or once freed, faults.
    Json reply = call({{"cmd", "dma_read"}, {"card", 0}, {"address", *address}, {"length", 2}});
    EXPECT_FALSE(reply.value("ok", true));
    ASSERT_TRUE(simulator_.card(1)->iommu().unmap(*address));
    reply = call({{"cmd", "dma_write"}, {"card", 1}, {"address", *address}, {"data", "01"}});
    EXPECT_NE(reply.value("error", std::string()).find("IOMMU fault"), std::string::npos);
    // The refused write must not have reached the memory, which still holds the 0x5A set above.
    EXPECT_EQ(memory.data()[0], 0x5A);
    // A released address is told apart from one that was not mapped, which is reported as
    // "unmapped".
    EXPECT_EQ(ok({{"cmd", "iommu"}, {"card", 1}})["recent"].back()["reason"], "freed");
    // One byte above the limit of 65536. The address has been freed by now, yet the reply names
    // the limit, so the length is checked before the memory is accessed.
    reply = call({{"cmd", "dma_read"}, {"card", 1}, {"address", *address}, {"length", 65537}});
    EXPECT_NE(reply.value("error", std::string()).find("at most"), std::string::npos);
}

TEST_F(ControlTest, LaterPartsAddCommands)
{
    // Added while the server's thread is already running, and it must be usable by the next
    // request without a restart.
    server_->commands().add("hps_down", "card=N: stop the card's HPS", [](sim::Simulator& simulator, const Json& request) {
        sim::Card& card = sim::control::cardArgument(simulator, request);
        card.copyEngine().setResponse(card.copyEngine().response() & ~0x10ULL);
        return Json{{"done", true}};
    });
    ok({{"cmd", "rsp"}, {"card", 0}, {"value", "0x15"}});
    Json reply = ok({{"cmd", "hps_down"}, {"card", 0}});
    EXPECT_EQ(reply["done"], true);
    // 0x15 with bit 4 cleared is 0x05.
    EXPECT_EQ(readRegister(0, 23, 0, 0x140), 0x5u);
    bool listed = false;
    const Json help = ok({{"cmd", "help"}});
    for (const Json& command : help["commands"]) {
        listed = listed || command["name"] == "hps_down";
    }
    EXPECT_TRUE(listed);
}

// Raw socket helpers for malformed input.
int rawConnect(const std::filesystem::path& path)
{
    // Opens a plain connection with no framing or reply matching. The caller closes the
    // descriptor.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array; as the address starts zeroed, the text stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Limits a receive to 5 seconds, so a server that does not answer makes the test fail instead
    // of hanging it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::string readAll(int fd)
{
    // Reads until the server closes the connection or a receive fails, the timeout included. After
    // a timeout the result is what had arrived by then.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST_F(ControlTest, MalformedAndOverlongLines)
{
    int fd = rawConnect(server_->socketPath());
    // Four lines with three replies: the carriage return is stripped from the first, the blank
    // line is skipped without an answer, and the array is valid JSON but not an object. The last
    // shows that the connection survives the bad ones.
    const std::string lines = "not json\r\n\n[1,2]\n{\"cmd\":\"list\"}\n";
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    ::shutdown(fd, SHUT_WR);
    const std::string replies = readAll(fd);
    ::close(fd);
    std::vector<Json> parsed;
    std::size_t start = 0;
    // Takes the text up to each newline, so a reply without its closing newline would be missing
    // from the count.
    for (std::size_t end; (end = replies.find('\n', start)) != std::string::npos; start = end + 1) {
        parsed.push_back(Json::parse(replies.substr(start, end - start)));
    }
    ASSERT_EQ(parsed.size(), 3u) << replies;
    EXPECT_EQ(parsed[0]["error"], "a request is one line of JSON");
    EXPECT_EQ(parsed[1]["error"], "a request is a JSON object");
    EXPECT_TRUE(parsed[2]["ok"].get<bool>());

    // A line that never ends is cut off with an error and the connection closed.
    fd = rawConnect(server_->socketPath());
    // 65536 + 4096 = 69632 bytes without a newline. If the server's reads fill their 4096-byte
    // buffer, sixteen of them reach the limit without passing it and the seventeenth goes over.
    const std::string junk(sim::control::Server::kMaxLine + 4096, 'x');
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    const std::string reply = readAll(fd);
    ::close(fd);
    EXPECT_NE(reply.find("request line too long"), std::string::npos);

    // Other clients are still served.
    ok({{"cmd", "list"}});
}

TEST_F(ControlTest, SecondServerOnTheSameSocketIsRefused)
{
    // Uses the same default path as the fixture's server. It finds that one answering and gives up
    // before touching the file, so the first server keeps working.
    sim::control::Server second(simulator_);
    EXPECT_FALSE(second.listening());
    EXPECT_NE(second.error().find("already serves"), std::string::npos) << second.error();
    ok({{"cmd", "list"}});
}

TEST(ControlServerTest, StaleSocketIsReplacedAndRemovedAtTheEnd)
{
    test::TempRoot root;
    sim::Simulator simulator(sim::defaultCards(1));
    const auto path = sim::control::defaultSocketPath();
    {
        // A socket left by a server that died.
        std::filesystem::create_directories(path.parent_path());
        // Bound and closed without listen(): the socket file stays behind, but a connection to it
        // is refused, which is how the server recognises it as stale.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    {
        // The inner scope ends the server before the file's absence is checked, as its destructor
        // is what removes the socket.
        sim::control::Server server(simulator);
        ASSERT_TRUE(server.listening()) << server.error();
        std::string error;
        EXPECT_TRUE(sim::control::callOnce(path, {{"cmd", "list"}}, &error)) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file that is not a socket is left alone.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "keep";
    sim::control::Server refused(simulator);
    EXPECT_FALSE(refused.listening());
    EXPECT_NE(refused.error().find("not a socket"), std::string::npos);
    // The refused server has neither replaced nor emptied the file.
    EXPECT_EQ(test::readFile(path), "keep");
}

// Clients wait for the socket file to appear and then connect once: the file
// must not be visible before the server listens.
TEST(ControlServerTest, ASocketThatCanBeSeenAcceptsAtOnce)
{
    test::TempRoot root;
    sim::Simulator simulator(sim::defaultCards(1));
    const auto path = sim::control::defaultSocketPath();
    std::filesystem::create_directories(path.parent_path());
    // `round` numbers the server now starting and `seen` the last one the watcher connected to.
    // The two threads move in step: the watcher waits for a new round, and the main thread waits
    // for `seen` to catch up before it ends the server.
    std::atomic<int> round{0};
    std::atomic<int> seen{0};
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        int watched = 0;
        while (!done) {
            // This round is done; spins without sleeping, so that the watcher is ready at the
            // moment the next socket file appears.
            if (round.load() == watched) {
                continue;
            }
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) {
                continue;
            }
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            // Tried once, with no retry: a single refusal is the very thing this test looks for.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ++refused;
            }
            ::close(fd);
            // Updated after a refusal as well, so the rounds go on and the total is reported at
            // the end.
            watched = round.load();
            seen = watched;
        }
    });
    constexpr int kRounds = 300;
    for (int i = 1; i <= kRounds; ++i) {
        round = i;
        sim::control::Server server(simulator);
        // The server stays alive until the watcher has tried it, so a refusal cannot come from its
        // shutdown. The round number changes only after the previous server has removed its file.
        const bool answered = server.listening() && test::eventually([&] { return seen.load() == i; });
        EXPECT_TRUE(answered) << "round " << i << ": " << server.error();
        if (!answered) {
            break;
        }
    }
    // Also reached after an early break. Without it the watcher would keep looping and join()
    // would not return.
    done = true;
    watcher.join();
    EXPECT_EQ(refused.load(), 0) << "of " << kRounds << " servers";
}

// Runs zirSimCtl with `args`; returns its exit status.
int runTool(const std::vector<std::string>& args)
{
    const std::string program = (test::programDir() / "zirSimCtl").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child's standard output and error go to /dev/null, so the tool's messages do not mix
        // with the test's.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The pointers refer to the strings in `program` and `args`, which stay in place until
        // execv() replaces the process. The list must end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool killed by a signal gives -1, which differs from its own exit codes. If execv() fails,
    // the child exits with 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ControlTest, ToolRoundTrip)
{
    if (!std::filesystem::exists(test::programDir() / "zirSimCtl")) {
        GTEST_SKIP() << "zirSimCtl is not built beside the test";
    }
    const std::string socket = server_->socketPath().string();
    EXPECT_EQ(runTool({"--socket", socket, "link", "card=0", "port=1", "up=false"}), 0);
    // Looks at the simulator itself and not at the tool's output, so the test shows that the
    // command took effect.
    EXPECT_FALSE(simulator_.card(0)->copyEngine().linkUp(1));
    EXPECT_EQ(runTool({"--socket", socket, "ptp", "card=0", "offset_ns=-1000"}), 0);
    EXPECT_EQ(simulator_.card(0)->ptpClock().offset(), -1000);
    // The card's own pulses stop (the hand-run command), so bit 19 keeps
    // the value raised here.
    EXPECT_EQ(runTool({"--socket", socket, "framepulse", "card=1", "generator=false"}), 0);
    EXPECT_FALSE(simulator_.card(1)->framePulseGenerator());
    EXPECT_EQ(runTool({"--socket", socket, "framepulse", "card=1", "bit=19", "value=0x10"}), 0);
    // Bit 19 has its value at 0x10440 + 152 = 0x104D8.
    EXPECT_EQ(readRegister(1, 22, 1, 0x10440 + 8 * 19, 64), 0x10u);
    EXPECT_EQ(runTool({"--socket", socket, "--json", R"({"cmd":"link","card":0,"port":1,"up":true})"}), 0);
    EXPECT_TRUE(simulator_.card(0)->copyEngine().linkUp(1));
    // Refused by the simulator: 1; bad usage or no connection: 2.
    EXPECT_EQ(runTool({"--socket", socket, "link", "card=9", "port=0", "up=true"}), 1);
    // "card" without an equals sign is not a valid argument, so the tool gives up without the
    // simulator having judged it.
    EXPECT_EQ(runTool({"--socket", socket, "link", "card"}), 2);
    EXPECT_EQ(runTool({"--socket", (root_.path() / "none.sock").string(), "list"}), 2);
    EXPECT_EQ(runTool({}), 2);
    // The default socket path follows ZIR_ROOT.
    EXPECT_EQ(runTool({"list"}), 0);
}

// The reply lines of `request` sent on a connection of its own.
Json rawCall(const std::filesystem::path& path, const std::string& request)
{
    int fd = rawConnect(path);
    const std::string line = request + "\n";
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ::shutdown(fd, SHUT_WR);
    const std::string reply = readAll(fd);
    ::close(fd);
    // Parses without exceptions. An empty, cut or multi-line answer gives a value that is not an
    // object, which the caller checks.
    return Json::parse(reply, nullptr, false);
}

TEST_F(ControlTest, EchoesOnlyAPlainId)
{
    struct Case {
        const char* name;
        std::string request;
        bool ok;
        std::string id;  // the echoed id as JSON, empty: none
        std::string error;
    };
    // Opening and closing brackets make 40000 characters, below the 65536 of the line limit, so
    // the refusal comes from the nesting bound and not from the length.
    const std::size_t deep = 20000;  // within the line limit
    // The request with both an array as id and an unknown command is refused for its id, so the id
    // is checked before the command is looked up. When the id is unsuitable, the reply carries
    // none.
    const Case cases[] = {
        {"number", R"({"cmd":"list","id":7})", true, "7", ""},
        {"text", R"({"cmd":"list","id":"a"})", true, "\"a\"", ""},
        {"null", R"({"cmd":"list","id":null})", true, "null", ""},
        {"object", R"({"cmd":"list","id":{"a":1}})", false, "", "\"id\" must be a number, a text, true, false or null"},
        {"array, unknown command", R"({"cmd":"nope","id":[1]})", false, "",
         "\"id\" must be a number, a text, true, false or null"},
        {"nested far past the bound", R"({"cmd":"list","id":)" + std::string(deep, '[') + std::string(deep, ']') + "}",
         false, "", "a request is nested at most 64 levels deep"},
    };
    for (const Case& c : cases) {
        const Json reply = rawCall(server_->socketPath(), c.request);
        ASSERT_TRUE(reply.is_object()) << c.name;
        // The default is the opposite of what is expected, so a missing "ok" fails in both
        // directions.
        EXPECT_EQ(reply.value("ok", !c.ok), c.ok) << c.name << ": " << reply.dump();
        // Tells a reply without an id, which gives empty text, from one that echoes null, which
        // gives "null".
        EXPECT_EQ(reply.contains("id") ? reply["id"].dump() : "", c.id) << c.name;
        EXPECT_EQ(reply.value("error", ""), c.error) << c.name;
    }
    ok({{"cmd", "list"}});
}

TEST_F(ControlTest, ClientsThatFloodWithoutReadingNeitherStallNorLockOutOthers)
{
    // Every slot taken by a client that sends far more requests than the
    // socket buffers hold replies for, and never reads one.
    std::string burst;
    // A request is 15 bytes with its newline, so the burst is 30000 bytes, while the help replies
    // it asks for are far larger in total.
    for (int i = 0; i < 2000; ++i) {
        burst += "{\"cmd\":\"help\"}\n";
    }
    std::vector<int> flooders;
    // The fixture's own client holds a connection as well, so with these there is one more than
    // kMaxClients, and the server has to make room already during this loop.
    for (std::size_t i = 0; i < sim::control::Server::kMaxClients; ++i) {
        const int fd = rawConnect(server_->socketPath());
        // Does not wait, so the test cannot block on a full socket; a burst accepted in part still
        // serves the purpose.
        ASSERT_GT(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT), 0);
        flooders.push_back(fd);
    }

    // A new client is served, however many slots the flooders hold.
    sim::control::Client fresh;
    std::string error;
    ASSERT_TRUE(fresh.connect(server_->socketPath(), &error)) << error;
    // Uses the client's own time limit, not the long test deadline, so a server held up by the
    // flooders shows as a failure.
    auto reply = fresh.call({{"cmd", "list"}}, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_TRUE(reply->value("ok", false)) << reply->dump();

    // And every flooder is closed by the server in the end.
    for (int fd : flooders) {
        EXPECT_TRUE(test::eventually([fd] {
            const char c = '\n';
            // EPIPE means the server has closed its end; a merely full socket gives EAGAIN and the
            // check is repeated. The byte sent is a newline, a blank line that asks for no reply.
            // Closing comes either from making room for another client or from the 500 ms stall
            // limit.
            return ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE;
        }));
        ::close(fd);
    }
    // The same connection is used again, so dropping the flooders has not cost the well-behaved
    // client its place.
    reply = fresh.call({{"cmd", "list"}}, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
}

}  // namespace
