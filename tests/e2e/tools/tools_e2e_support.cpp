/*
 * Runs the card tools as child processes against a driver host with two simulated cards, and
 * collects their exit status and output. The fixture starts the host, points both cards at one
 * free HPS port and writes a boot file with the same port; only then can a test boot the cards. A
 * tool's output goes to files under the installation root, which are read back when it ends or
 * while it still runs. Control requests to the simulator take a separate path, so tests can
 * compare what a tool prints with what the card holds.
 */
#include "tests/e2e/tools/tools_e2e_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/paths/paths.h"

namespace tools_e2e {

namespace {

// Numbers the output files, so that several tools run in one test do not overwrite each other's
// output.
std::atomic<int> gRunCounter{0};

}  // namespace

Tool::Tool(const std::string& program, const std::vector<std::string>& args, std::function<bool()> beforeExec)
{
    const int n = gRunCounter.fetch_add(1);
    out_ = platform::paths::root() / ("tool-" + std::to_string(n) + ".out");
    err_ = platform::paths::root() / ("tool-" + std::to_string(n) + ".err");
    test::SpawnOptions options;
    options.in = test::Redirect::devNull();
    // Files rather than pipes: a tool with much output cannot block on a full pipe that nobody
    // reads, and outSoFar() can look while it runs.
    options.out = test::Redirect::truncate(out_);
    options.err = test::Redirect::truncate(err_);
    // The child gets the default SIGINT disposition whatever the test has.
    options.defaultSignals = {SIGINT};
    options.beforeExec = std::move(beforeExec);
    // The full path goes in as argv[0], which spawn() also executes because `options.program` is
    // left unset.
    std::vector<std::string> argv{(test::programDir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = test::ChildProcess::spawn(argv, options);
}

void Tool::signal(int number)
{
    process_.signal(number);
}

std::string Tool::outSoFar() const
{
    return test::readFile(out_);
}

std::string Tool::errSoFar() const
{
    return test::readFile(err_);
}

Result Tool::wait(std::chrono::milliseconds timeout)
{
    Result result;
    // started() is false for a child that never started and for one already reaped. In both cases
    // the status stays -1, and the output files are read all the same.
    if (started()) {
        if (const auto status = process_.waitFor(timeout)) {
            result.status = test::exitCodeOf(*status);
        } else {
            // kill() also waits for the child, so the tool no longer writes when its files are
            // read below. The status remains -1 to mark the time-out.
            process_.kill();
        }
    }
    result.out = test::readFile(out_);
    result.err = test::readFile(err_);
    return result;
}

Result run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    Tool tool(program, args);
    EXPECT_TRUE(tool.started()) << program;
    return tool.wait(timeout);
}

std::filesystem::path builtFirmware()
{
    return test::programDir() / ".." / "Resources" / "hps.hfw";
}

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 makes the kernel choose a free port, which getsockname() then reports. A failure of
    // any step leaves the result 0, and SetUp() checks for that.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

nlohmann::ordered_json defaultBootFile(std::uint16_t port)
{
    using ordered_json = nlohmann::ordered_json;
    // The ordered type keeps the keys in the order in which they are added here, so the written
    // file has that order too.
    ordered_json root;
    root["version"] = 3;
    root["ptp"] = {{"announceReceiptTimeout", 3}, {"domainNumber", 127}, {"logAnnounceInterval", -3},
                   {"logDelayReqInterval", -3}, {"unicast_delay_req", 0}};
    root["devices"] = ordered_json::array();
    for (int i = 0; i < 2; ++i) {
        root["devices"].push_back(
            {{"device_id", i},
             {"chip_id", ""},
             {"maceth0", {{"ip_addr", "192.168.1" + std::to_string(i) + ".2"}, {"netmask", "255.255.255.0"},
                          {"tos", 184}, {"ttl", 64}, {"vlan_id", 100}}},
             {"maceth1", {{"ip_addr", "192.168.2" + std::to_string(i) + ".2"}, {"netmask", "255.255.255.0"},
                          {"tos", 184}, {"ttl", 64}, {"vlan_id", 200}}}});
    }
    root["mactun"] = {{"ip_addr", "127.0.0.1"}, {"server_port", port}};
    return root;
}

std::string bootText(int i, const std::string& tunnel)
{
    const std::string n = std::to_string(i);
    // Has to follow defaultBootFile() value by value: "/24,100,64,184" is the netmask, vlan_id,
    // ttl and tos of a port. The final NUL is added as a string of length one, because a NUL
    // inside a literal would end it and be lost.
    return "macethP=192.168.1" + n + ".2/24,100,64,184 macethS=192.168.2" + n + ".2/24,200,64,184 "
           + "macptp=127,-3,3,0,-3 mactun=" + tunnel + "/30,0,100us " + std::string(1, '\0');
}

nlohmann::json simctl(const nlohmann::json& request)
{
    nlohmann::json reply;
    try {
        // An exception from the control socket becomes an ordinary test failure that carries its
        // reason.
        reply = driver_e2e::simctl(request);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "control socket: " << e.what();
        return reply;
    }
    EXPECT_EQ(reply.value("ok", false), true) << request.dump() << " -> " << reply.dump();
    return reply;
}

void ToolsE2E::SetUp()
{
    // Checked before anything is started, so a partial build skips the tests instead of failing
    // them.
    for (const char* program : {"com.brimlow.zir.driver.pci", "zirCardBoot", "zirCardCtl", "zirWebClient",
                                "zirDevStatus", "zirDevmem"}) {
        if (!std::filesystem::exists(test::programDir() / program)) {
            GTEST_SKIP() << program << " is not built";
        }
    }
    ASSERT_TRUE(host_.start({"--simulate", "2"}));
    ASSERT_TRUE(host_.waitReady(4)) << host_.log();
    port_ = freePort();
    ASSERT_NE(port_, 0);
    for (int card = 0; card < 2; ++card) {
        // Both cards can share one port number because each serves it on its own tunnel address.
        // It must equal the port in the boot file, or the tools would connect to the wrong place.
        simctl({{"cmd", "hps_port"}, {"card", card}, {"port", port_}, {"kernel_boot_ms", 100}});
    }
    writeBootFile(defaultBootFile(port_));
}

void ToolsE2E::TearDown()
{
    // GoogleTest calls TearDown() after a skipped or failed SetUp() too, when there may be no host
    // to stop.
    if (host_.pid() > 0) {
        host_.stop(SIGTERM);
    }
}

std::filesystem::path ToolsE2E::bootFilePath() const
{
    return root_.fixed(platform::paths::kHpsBootConfig);
}

void ToolsE2E::writeBootFile(const nlohmann::ordered_json& root) const
{
    root_.write(platform::paths::kHpsBootConfig, root.dump(4));
}

std::string ToolsE2E::readBootFile() const
{
    return test::readFile(bootFilePath());
}

Result ToolsE2E::bootCards(const std::vector<std::string>& args)
{
    Result result = run("zirCardBoot", args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
}

}  // namespace tools_e2e
