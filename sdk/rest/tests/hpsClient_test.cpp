/*
 * Drives an hpsClient against a simulated HPS on loopback and checks both sides of the exchange:
 * the result and log lines the client gives, and the requests the server recorded. The fixture
 * starts the server on a free port and captures the log; a test then opens a client, usually sets
 * a fault or changes the server's state, calls operations, and reads back requests, state and log.
 * Faults are mostly set after the open, because the open itself sends a request. The small socket
 * servers in here stand in for peers that hang up or send extreme bodies. The last tests call the
 * reply readers directly, with no server at all.
 */
#include "sdk/rest/hpsClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>


#include "platform/base/unique_fd.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "sdk/log/zirLog.h"
#include "sim/hps/AcceptLoop.h"
#include "sim/hps/HpsServer.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <httplib.h>

namespace {

using json = nlohmann::ordered_json;
using sim::hps::Faults;
using sim::hps::HpsServer;
using sim::hps::HpsState;
using sim::hps::RecordedRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Recorded requests carry this prefix in their path, so the expected paths below are written
// without it and joined to it when compared.
const std::string kApi = "/api/v1.0";
// The upload test compares the multipart body byte for byte, so the client has to use exactly this
// boundary both in the header and around the part.
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which makes the kernel choose a free port;
    // getsockname then reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket address holds the port in network byte order, while callers print it as a plain
    // number.
    return ntohs(addr.sin_port);
}

// A peer that accepts connections and closes each at once, without a reply.
class ClosingServer {
public:
    // Binds, listens and learns the port before the constructor returns, so port() is valid at
    // once and a connection made early waits in the listen queue until the thread accepts it.
    ClosingServer()
    {
        fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_.get(), 16);
        socklen_t len = sizeof(addr);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last: the loop uses fd_, which must already be listening, and nothing in the
        // constructor changes the members after this point.
        thread_ = std::thread([this] {
            while (true) {
                int client = ::accept(fd_.get(), nullptr, nullptr);
                // This is the way out of the loop: once the destructor has shut the listening
                // socket down, accept fails and the thread ends.
                if (client < 0) {
                    return;
                }
                // Counted before the close, so by the time a client notices the hang-up its
                // connection is already included in accepted().
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~ClosingServer()
    {
        // Wakes the accept; the socket closes after the thread is gone.
        ::shutdown(fd_.get(), SHUT_RDWR);
        // The join has to come before the members are destroyed: the loop still uses fd_ and
        // accepted_, and destroying a joinable std::thread ends the process.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    platform::base::UniqueFd fd_;
    std::uint16_t port_ = 0;
    // Atomic because the accept thread increments it while the test thread reads it.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Every test: a private root, the SDK log open (so that errors reach the
// system log, where the capture sees them) and one simulated HPS.
class HpsClientTest : public ::testing::Test {
protected:
    // Runs before each test body. A fatal failure in here, such as a server that does not start,
    // keeps the test body from running.
    void SetUp() override
    {
        zir_log_config_t config{ZIR_LOG_INFO};
        zirLog_open(&config, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr);
        HpsState state = HpsState::defaults();
        // With no write time a firmware write is over as soon as it starts, so a status read
        // straight after fw_start already gives "idle". The test of a running write sets its own
        // duration.
        state.firmware.writeDuration = 0ms;
        server = std::make_unique<HpsServer>(state);
        // Port 0 lets the server take any free port, so test processes can run side by side;
        // port() below gives the one it got.
        ASSERT_TRUE(server->start("127.0.0.1", 0));
    }

    // As text, because open_config takes the port as a string and the expected URLs are built from
    // it.
    std::string port() const { return std::to_string(server->port()); }

    // Opens by address and port against the fixture's server. With threads set, the open also
    // starts the alive thread and the PTP polling thread, which then send requests of their own.
    int open(hpsClient& client, bool threads = false)
    {
        return client.open_config("127.0.0.1", port(), threads);
    }

    // Filters the server's record by method and full path, and keeps the recorded order, which the
    // tests of the gaps between requests rely on. The path is given without the API prefix.
    std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path)
    {
        std::vector<RecordedRequest> out;
        for (auto& r : server->requests()) {
            if (r.method == method && r.path == kApi + path) {
                out.push_back(r);
            }
        }
        return out;
    }

    bool logged(const std::string& text) const { return capture.contains(text); }

    // Counts log entries that contain the text, not occurrences: an entry holding it twice adds 1.
    // The match is case-sensitive, which one of the retry checks depends on.
    std::size_t loggedCount(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& e : capture.entries()) {
            n += e.message.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Whether an error was logged other than the transport's note on a 2xx
    // body that is not JSON (a downloaded log file is text).
    bool loggedErrors() const
    {
        for (const auto& e : capture.entries()) {
            if (e.type == platform::log::Type::Error &&
                e.message.find("invalid json response") == std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed in reverse order, so the server goes first, then the capture, then the
    // root. A client local to a test body is gone before any of them.
    test::TempRoot root;
    platform::log::Capture capture;
    std::unique_ptr<HpsServer> server;
};

// ----------------------------------------------------------- operations

TEST_F(HpsClientTest, EveryOperationSendsItsExactRequestAndParsesTheReply)
{
    // The cases further down share one client and one server and build on each other: igmp_join
    // must precede the list and the leave, fw_upload must precede fw_start and the firmware info,
    // registry_alive(77) must precede keep_alive(77), and the POST to /alive/5 must precede the
    // PATCH. Reordering them changes the expected results.
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    EXPECT_EQ(client.get_url(), "http://127.0.0.1:" + port() + "/api/v1.0");
    EXPECT_EQ(client.get_address(), "127.0.0.1");
    // The client puts its own process id into the IGMP bodies, and client and test share a
    // process, so the expected bodies can be built from getpid().
    const std::string pid = std::to_string(::getpid());
    // A copy taken before any case runs. Later cases change the server, so values expected to stay
    // as they were, such as the second slot's checksum, are compared with this copy.
    const HpsState initial = server->snapshot();

    // The length 6 is needed: without it the string would end at the NUL and hold only "AB". The
    // NUL, CR and LF show that the upload sends the bytes as they are, with no text handling.
    const std::string image = root.write("/tmp/hps_user2.bin", std::string("AB\0\r\nC", 6)).string();
    const std::string logFile = (root.path() / "hps.log").string();

    // Only the first leg is filled in. The expected bodies still list two settings, so the client
    // sends the empty leg too.
    hps_igmp igmp;
    igmp.legs[0] = {"239.1.1.1", "maceth0", ""};

    // The default sensors, each label padded to 35 columns.
    const std::string expectedHwmonText =
        "Temperature\n"
        "FPGA FABRIC Digital Temperature #5 : 52000(100000)\n"
        "Board Top Near FPGA Temperature    : 45000(85000)\n"
        "Board Bottom Near CVL Temperature  : 44000(85000)\n"
        "Board Rear Side Temperature        : 39000(85000)\n"
        "Board Front Side Temperature       : 37000(85000)\n"
        "QSFP1 Case Temperature             : 41000(75000)\n"
        "QSFP2 Case Temperature             : 42000(75000)\n"
        "\nPower\n"
        "Board: 24500\n";

    const std::string reconfig =
        "macethP=10.1.2.3/23,100,64,184 macethS=10.2.3.4/24,0,64,184 macptp=44,-3,3,0,-3 "
        "mactun=127.0.0.2/30,0,100us ";

    // One operation and the single request it must cause. The call checks the result and the
    // server's state; the other fields are compared by the loop below with what the server
    // recorded.
    struct Case {
        std::string name;
        std::function<void()> call;  // runs the operation and checks its result
        std::string method;
        std::string path;
        std::optional<std::string> contentType;  // nullopt: no Content-Type header
        std::optional<std::string> body;         // nullopt: not compared
    };
    const std::string jsonType = "application/json";
    // GET rows give "" as the body, which demands an empty one, whereas nullopt skips the
    // comparison. Calls without a payload are expected to send the JSON text null. The raw POST
    // row shows that the client parses and reprints its JSON argument, since the blanks in it are
    // gone from the expected body.
    std::vector<Case> cases = {
        {"get_interface_info(list)",
         [&] {
             // The list starts with one entry to show that results are appended: 1 kept plus 2
             // from the server makes 3.
             std::vector<inteface_info> list{{"keep", "", "", ""}};
             ASSERT_EQ(client.get_interface_info(list), 0);
             ASSERT_EQ(list.size(), 3u);
             EXPECT_EQ(list[0].if_name, "keep");
             EXPECT_EQ(list[1].if_name, "maceth0");
             EXPECT_EQ(list[1].ip_addr, "192.168.10.2");
             EXPECT_EQ(list[1].netmask, "255.255.255.0");
             EXPECT_EQ(list[1].hw_addr, initial.interfaces[0].hwAddr);
             EXPECT_EQ(list[2].if_name, "maceth1");
         },
         "GET", "/hps/info/networks", std::nullopt, ""},
        {"exist_ip_address(present)", [&] { EXPECT_TRUE(client.exist_ip_address("192.168.20.2")); },
         "GET", "/hps/info/networks", std::nullopt, ""},
        {"exist_ip_address(absent)", [&] { EXPECT_FALSE(client.exist_ip_address("192.168.20.3")); },
         "GET", "/hps/info/networks", std::nullopt, ""},
        {"igmp_join",
         [&] {
             // Two settings are sent but one join is recorded, so the leg with empty fields joins
             // nothing on the simulated server.
             ASSERT_EQ(client.igmp_join(igmp), 0);
             ASSERT_EQ(server->snapshot().igmpJoins.size(), 1u);
             EXPECT_EQ(server->snapshot().igmpJoins[0].pid, ::getpid());
         },
         "POST", "/hps/control/igmp", jsonType,
         "{\"settings\":[{\"pid\":" + pid +
             ",\"dst_ip_addr\":\"239.1.1.1\",\"if_name\":\"maceth0\",\"ssm_source_addr\":\"\"},"
             "{\"pid\":" + pid + ",\"dst_ip_addr\":\"\",\"if_name\":\"\",\"ssm_source_addr\":\"\"}]}"},
        {"get_igmp_list", [&] { EXPECT_EQ(client.get_igmp_list(), "[" + pid + "]: 239.1.1.1\n"); },
         "GET", "/hps/control/igmp", std::nullopt, ""},
        {"igmp_leave",
         [&] {
             // The leave sends the same body as the join and removes what that join added. The
             // list read after it must be an empty string, which differs from the text returned on
             // failure.
             ASSERT_EQ(client.igmp_leave(igmp), 0);
             EXPECT_TRUE(server->snapshot().igmpJoins.empty());
         },
         "DELETE", "/hps/control/igmp", jsonType,
         "{\"settings\":[{\"pid\":" + pid +
             ",\"dst_ip_addr\":\"239.1.1.1\",\"if_name\":\"maceth0\",\"ssm_source_addr\":\"\"},"
             "{\"pid\":" + pid + ",\"dst_ip_addr\":\"\",\"if_name\":\"\",\"ssm_source_addr\":\"\"}]}"},
        {"get_igmp_list(empty)", [&] { EXPECT_EQ(client.get_igmp_list(), ""); }, "GET",
         "/hps/control/igmp", std::nullopt, ""},
        {"fw_upload",
         [&] {
             // The server must see the bare file name: the directory part of the path stays out of
             // the form field. The size 6 confirms that the upload did not stop at the NUL byte.
             ASSERT_EQ(client.fw_upload(image), 0);
             EXPECT_EQ(server->snapshot().firmware.uploadName, "hps_user2.bin");
             EXPECT_EQ(server->snapshot().firmware.uploadSize, 6u);
         },
         "POST", "/hps/firmware/upload", "multipart/form-data; boundary=" + kBoundary,
         "--" + kBoundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hps_user2.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" +
             std::string("AB\0\r\nC", 6) + "\r\n--" + kBoundary + "--\r\n"},
        {"fw_start", [&] { EXPECT_EQ(client.fw_start(true, "aa"), 0); }, "PATCH", "/hps/firmware/control",
         jsonType, R"({"start":true,"md5hush":"aa"})"},
        {"get_fw_status", [&] { EXPECT_EQ(client.get_fw_status(), "idle"); }, "GET",
         "/hps/firmware/status", std::nullopt, ""},
        {"get_firmware_info",
         [&] {
             // Both strings start with junk, so the checks fail if the call leaves either of them
             // unset.
             std::string user1 = "x";
             std::string user2 = "y";
             ASSERT_EQ(client.get_firmware_info(user1, user2), 0);
             // The write went into the slot selected at its start.
             EXPECT_EQ(user1, server->snapshot().firmware.uploadMd5 + "[Next Boot Image]");
             // The second slot was not written, and its text has no suffix because the marker goes
             // to the slot that boots next.
             EXPECT_EQ(user2, initial.firmware.slotMd5[1]);
         },
         "GET", "/hps/firmware/info", std::nullopt, ""},
        {"fw_switch",
         [&] {
             // From here on slot 1 is the next boot image, which is why the firmware info with its
             // marker on the first slot is read before this case.
             ASSERT_EQ(client.fw_switch(1), 0);
             EXPECT_EQ(server->snapshot().firmware.nextBoot, 1);
         },
         "PATCH", "/hps/firmware/switch", jsonType, R"({"image":1})"},
        {"registry_alive",
         [&] {
             ASSERT_EQ(client.registry_alive(77), 0);
             EXPECT_EQ(server->snapshot().alive.at(77).registrations, 1);
         },
         "POST", "/alive/77", jsonType, "null"},
        {"keep_alive",
         [&] {
             // A renewal is counted on the entry that the preceding registration made, so this
             // case needs registry_alive(77) to have run.
             ASSERT_EQ(client.keep_alive(77), 0);
             EXPECT_EQ(server->snapshot().alive.at(77).renewals, 1);
         },
         "PATCH", "/alive/77", jsonType, "null"},
        {"get_hwmon_info(json)",
         [&] {
             std::string text;
             ASSERT_EQ(client.get_hwmon_info(text, true), 0);
             // Parsing the text and printing it again with an indent of 4 must give the same text.
             // That holds because ordered_json keeps the members in the order received; a
             // key-sorting type could reorder them.
             json data = json::parse(text);
             EXPECT_EQ(text, data.dump(4));
             ASSERT_EQ(data.size(), initial.sensors.size());
             EXPECT_EQ(data[0]["label"], "FPGA FABRIC Digital Temperature #5");
             EXPECT_EQ(data[0]["critical"], 105000);
         },
         "GET", "/hps/hwmon/info", std::nullopt, ""},
        {"get_hwmon_info(text)",
         [&] {
             std::string text;
             ASSERT_EQ(client.get_hwmon_info(text, false), 0);
             EXPECT_EQ(text, expectedHwmonText);
         },
         "GET", "/hps/hwmon/info", std::nullopt, ""},
        {"start_tcpdump",
         [&] {
             ASSERT_EQ(client.start_tcpdump("maceth1", 30), 0);
             ASSERT_EQ(server->snapshot().tcpdumps.size(), 1u);
         },
         "POST", "/hps/control/tcpdump", jsonType, R"({"if_name":"maceth1","second":30})"},
        {"get_log_tmp",
         [&] {
             // The log goes into a file rather than a string, so the check reads that file back
             // and compares it with the server's text.
             ASSERT_EQ(client.get_log_tmp(logFile), 0);
             EXPECT_EQ(test::readFile(logFile), initial.logText);
         },
         "GET", "/hps/download/log", std::nullopt, ""},
        {"get_ptp_master(text)",
         [&] {
             std::string text;
             ASSERT_EQ(client.get_ptp_master(text), 0);
             json data = json::parse(text);
             EXPECT_EQ(text, data.dump(4));
             EXPECT_EQ(data["currentUtcOffset"], 37);
         },
         "GET", "/hps/ptp/master", std::nullopt, ""},
        {"get_ptp_management(text)",
         [&] {
             std::string text;
             ASSERT_EQ(client.get_ptp_management(text), 0);
             EXPECT_EQ(json::parse(text)["masterLockingStatus"], 4);
         },
         "GET", "/hps/ptp/management", std::nullopt, ""},
        {"get_ptp_master(record)",
         [&] {
             // The record form of the same request that the text form made above: the reply is
             // copied field by field, including the nested clock quality and parent port.
             PtpMaster m;
             ASSERT_EQ(client.get_ptp_master(m), 0);
             const auto& e = initial.master;
             EXPECT_EQ(m.currentUtcOffset, e.currentUtcOffset);
             EXPECT_EQ(m.currentUtcOffsetValid, e.currentUtcOffsetValid);
             EXPECT_EQ(m.eth_num, e.ethNum);
             EXPECT_EQ(m.grandmasterClockQuality.clockAccuracy, e.clockAccuracy);
             EXPECT_EQ(m.grandmasterClockQuality.clockClass, e.clockClass);
             EXPECT_EQ(m.grandmasterClockQuality.offsetScaledLogVariance, e.offsetScaledLogVariance);
             EXPECT_EQ(m.grandmasterIdentity, e.grandmasterIdentity);
             EXPECT_EQ(m.grandmasterPriority1, e.grandmasterPriority1);
             EXPECT_EQ(m.logSyncInterval, e.logSyncInterval);
             EXPECT_EQ(m.parentIpAddr, e.parentIpAddr);
             EXPECT_EQ(m.parentPortIdentity.clockIdentity, e.parentClockIdentity);
             EXPECT_EQ(m.parentPortIdentity.portNumber, e.parentPortNumber);
             EXPECT_EQ(m.two_step_mode, e.twoStepMode);
         },
         "GET", "/hps/ptp/master", std::nullopt, ""},
        {"get_ptp_management(record)",
         [&] {
             PtpManagement m;
             ASSERT_EQ(client.get_ptp_management(m), 0);
             const auto& e = initial.management;
             EXPECT_EQ(m.defaultSystemFrameRate.denominator, e.frameRateDenominator);
             EXPECT_EQ(m.defaultSystemFrameRate.numerator, e.frameRateNumerator);
             EXPECT_EQ(m.masterLockingStatus, e.masterLockingStatus);
             EXPECT_EQ(m.timeAddressFlags.drop_frame, e.dropFrame);
             EXPECT_EQ(m.daylightSaving.dst_at_prev_jam_event, e.dstAtPrevJamEvent);
         },
         "GET", "/hps/ptp/management", std::nullopt, ""},
        {"reconfig_network",
         [&] {
             // The names differ on the two sides: the macethP part of the command sets the
             // interface the server calls maceth0.
             ASSERT_EQ(client.reconfig_network(reconfig), 0);
             auto state = server->snapshot();
             EXPECT_EQ(state.findInterface("maceth0")->ipAddr, "10.1.2.3");
             EXPECT_EQ(state.findInterface("maceth0")->netmask, "255.255.254.0");
             EXPECT_EQ(state.ptp.domainNumber, 44);
         },
         "POST", "/hps/control/network/reconfig", jsonType,
         json{{"reconfig_cmd", reconfig}}.dump()},
        {"http_get", [&] { EXPECT_EQ(client.http_get("/hps/firmware/status").body, R"({"data":"idle"})"); },
         "GET", "/hps/firmware/status", std::nullopt, ""},
        {"http_post(json)", [&] { EXPECT_EQ(client.http_post("/alive/5", R"( {"b": [1, 2]} )").status, 200); },
         "POST", "/alive/5", jsonType, R"({"b":[1,2]})"},
        {"http_delete", [&] { EXPECT_EQ(client.http_delete("/alive/5").status, 404); }, "DELETE",
         "/alive/5", jsonType, "null"},
        {"http_patch(json)", [&] { EXPECT_EQ(client.http_patch("/alive/5", "[]").status, 200); }, "PATCH",
         "/alive/5", jsonType, "[]"},
        {"http_post_file", [&] { EXPECT_EQ(client.http_post_file("/hps/firmware/upload", image).status, 200); },
         "POST", "/hps/firmware/upload", "multipart/form-data; boundary=" + kBoundary, std::nullopt},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the open and of earlier cases, so that the count of one below
        // belongs to this call alone.
        server->clearRequests();
        // An ASSERT that fails inside the lambda returns from the lambda only, so the request is
        // still checked afterwards.
        c.call();
        auto requests = server->requests();
        // Exactly one request: an extra lookup or a needless retry would show up here. It is fatal
        // because the next line takes the first element.
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, kApi + c.path);
        if (c.contentType) {
            EXPECT_EQ(r.header("Content-Type"), *c.contentType);
        } else {
            // A GET has no body to describe, so even an empty Content-Type header counts as a
            // mismatch.
            EXPECT_FALSE(r.hasHeader("Content-Type"));
        }
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
        }
    }
    // One of the calls above got a 404 through http_delete, so this also shows that the raw http_*
    // calls hand the status to the caller without logging an error.
    EXPECT_FALSE(loggedErrors());
}

// Covers the helpers that need no connection: the client in here is never opened, and the HTTP
// results are built by hand.
TEST_F(HpsClientTest, RecordsAndHelpersFollowTheirRules)
{
    // The highest byte comes first: 0x0a000002 splits into 0a, 00, 00, 02 and reads as 10.0.0.2.
    EXPECT_EQ(hpsClient::convert2string(0), "0.0.0.0");
    EXPECT_EQ(hpsClient::convert2string(0x0a000002), "10.0.0.2");
    EXPECT_EQ(hpsClient::convert2string(0xc0a8fffe), "192.168.255.254");
    hpsClient client;
    uint16_t major = 0;
    // Minor and patch start at 9 because their expected value is 0; starting from 0 the check
    // would pass even if the call wrote nothing.
    uint16_t minor = 9;
    uint16_t patch = 9;
    client.get_version(major, minor, patch);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);

    // The envelope: a "data" member (a text holding JSON is that JSON), or
    // the whole root.
    struct Envelope {
        std::string body;
        json data;
    };
    // A text in "data" is parsed if it is JSON and kept as a string if not: "5" becomes the number
    // 5, while "idle" stays a text. With no "data" member, or with an array at the root, the root
    // itself is the data.
    const Envelope envelopes[] = {
        {R"({"data":"idle"})", "idle"},
        {R"({"data":"5"})", 5},
        {R"({"data":"{\"a\":1}"})", json{{"a", 1}}},
        {R"({"data":{"a":[1]}})", json{{"a", {1}}}},
        {R"({"other":1})", json{{"other", 1}}},
        {R"([1,2])", json{1, 2}},
    };
    for (const auto& e : envelopes) {
        json data;
        // handle_json returns 1 for success and 0 for failure, unlike the client's operations,
        // which return 0 and -1.
        EXPECT_EQ(HpsHttpHelper::handle_json(HttpResult{true, 200, e.body, ""}, data), 1) << e.body;
        EXPECT_EQ(data, e.data) << e.body;
    }

    struct Judged {
        HttpResult result;
        std::string line;
    };
    // The status picks the log line: 0 means that no HTTP answer came, so the error text is
    // printed; 401 and 403 share a line, as 5xx and 404 have their own. The remaining codes print
    // the body, or say that there was none.
    const Judged judged[] = {
        {{false, 0, "", "retry over"}, "HTTP Network error: retry over"},
        {{false, 503, "x", "http status 503"}, "HTTP Server error status=503, msg=http status 503"},
        {{false, 401, "", "http status 401"}, "HTTP Auth error status=401"},
        {{false, 403, "", "http status 403"}, "HTTP Auth error status=403"},
        {{false, 404, "", "http status 404"}, "HTTP not found"},
        {{false, 409, "busy", "http status 409"}, "HTTP status=409, body=busy"},
        {{false, 409, "", "http status 409"}, "HTTP status=409, no body"},
    };
    for (const auto& j : judged) {
        // Cleared in each round; otherwise a line logged for an earlier row could satisfy the
        // check for this one.
        capture.clear();
        json data;
        EXPECT_FALSE(HpsHttpHelper::handle(j.result));
        EXPECT_EQ(HpsHttpHelper::handle_json(j.result, data), 0);
        EXPECT_TRUE(logged(j.line)) << j.line;
    }
    capture.clear();
    json data;
    // A result marked as good still fails here, because the body has to parse. The log shows it in
    // brackets.
    EXPECT_EQ(HpsHttpHelper::handle_json(HttpResult{true, 200, "<html>", ""}, data), 0);
    EXPECT_TRUE(logged("JSON parse error: "));
    EXPECT_TRUE(logged("body=[<html>]"));

    const std::string present = root.write("/tmp/present", "x").string();
    // A download is judged by whether the target file exists, not by the reply body: the same
    // empty result gives 1 for a file that is there and 0 for one that is not.
    EXPECT_EQ(HpsHttpHelper::handle_download(HttpResult{true, 200, "", ""}, present), 1);
    EXPECT_EQ(HpsHttpHelper::handle_download(HttpResult{true, 200, "", ""}, present + ".no"), 0);
    EXPECT_TRUE(logged("Download file not exist: " + present + ".no"));

    hps_ptp_sm sm;
    sm.masterLockingStatus = true;
    sm.currentUtcOffset = 37;
    EXPECT_NE(to_string(sm).find("masterLockingStatus: 1\n"), std::string::npos);
    EXPECT_NE(to_string(sm).find("currentUtcOffset: 37\n"), std::string::npos);
    PtpMaster m;
    m.parentPortIdentity.portNumber = 3;
    // A nested record prints its name on a line of its own and its fields indented by four blanks;
    // an empty text still leaves the blank after the colon.
    EXPECT_NE(to_string(m).find("parentPortIdentity:\n    clockIdentity: \n    portNumber: 3\n"),
              std::string::npos);
    EXPECT_NE(to_string(PtpManagement{}).find("timeOfPreviousJam: 0\n"), std::string::npos);
    EXPECT_EQ(to_string(inteface_info{"maceth0", "1.2.3.4", "255.0.0.0", "aa"}),
              "if_name: maceth0\nip_addr: 1.2.3.4\nnetmask: 255.0.0.0\nhw_addr: aa\n");
}

TEST_F(HpsClientTest, HwmonTextWithoutBoardPowerEndsWithThePowerLine)
{
    Faults f;
    // Two entries are labelled "Board Power" and the first one wins, so 1 is printed and not 2.
    // The object without a label and the bare 7 are passed over without failing the call.
    f.dataJson = R"([{"label":"QSFP1 Case Temperature","input":41000,"max":75000},
                     {"label":"Board Power","input":1},{"label":"Board Power","input":2},
                     {"no label":1}, 7])";
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    // Set after the open: a fault without a path prefix applies to each request, and would also
    // replace the interface list that the open reads.
    server->setFaults(f);
    std::string text;
    ASSERT_EQ(client.get_hwmon_info(text, false), 0);
    EXPECT_EQ(text, "Temperature\nQSFP1 Case Temperature             : 41000(75000)\n\nPower\nBoard: 1\n");

    // With no board entry the "Power" heading is still printed, but no line follows it.
    f.dataJson = R"([{"label":"QSFP1 Case Temperature","input":41000,"max":75000}])";
    server->setFaults(f);
    ASSERT_EQ(client.get_hwmon_info(text, false), 0);
    EXPECT_EQ(text, "Temperature\nQSFP1 Case Temperature             : 41000(75000)\n\nPower\n");

    f.dataJson = R"({"not":"a list"})";
    server->setFaults(f);
    // Data that is not a list counts as success and leaves the argument alone, so a caller cannot
    // tell this from the return value.
    text = "unchanged";
    ASSERT_EQ(client.get_hwmon_info(text, false), 0);
    EXPECT_EQ(text, "unchanged");
}

TEST_F(HpsClientTest, FirmwareInfoSetsOnlyThePresentTextsAndStatusShowsAWrite)
{
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    Faults f;
    // The server leaves this key out of its reply. The call must still succeed, fill in the text
    // that is there and not touch the other argument.
    f.missingKeys = {"User2"};
    server->setFaults(f);
    std::string user1;
    std::string user2 = "as it was";
    ASSERT_EQ(client.get_firmware_info(user1, user2), 0);
    EXPECT_EQ(user1, "0123456789abcdef0123456789abcdef[Next Boot Image]");
    EXPECT_EQ(user2, "as it was");

    server->clearFaults();
    // Changes the running server so that a write takes a minute. Both calls after fw_start then
    // surely fall within the write. The faults are cleared first, so that they do not shape these
    // replies.
    server->withState([](HpsState& s) { s.firmware.writeDuration = 60s; });
    const std::string image = root.write("/tmp/img.bin", "image").string();
    ASSERT_EQ(client.fw_upload(image), 0);
    ASSERT_EQ(client.fw_start(true, ""), 0);
    EXPECT_EQ(client.get_fw_status(), "writing");
    // The server's 409 reaches the caller as the plain -1; the status itself is only found in the
    // log.
    EXPECT_EQ(client.fw_start(true, ""), -1);  // a second write is refused while one runs
    EXPECT_TRUE(logged("HTTP status=409"));
}

TEST_F(HpsClientTest, DataSentAsAJsonTextIsReadAsTheDocumentItHolds)
{
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    Faults f;
    // The server now sends "data" as a string that holds the JSON document. The calls below cover
    // an object, a plain word, a nested record and a list, and must give the same results as with
    // ordinary replies.
    f.dataAsText = true;
    server->setFaults(f);
    std::vector<inteface_info> list;
    ASSERT_EQ(client.get_interface_info(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].ip_addr, "192.168.20.2");
    // The plain word is the case to watch: it must come out as idle, without quotes, whichever way
    // the server wraps it.
    EXPECT_EQ(client.get_fw_status(), "idle");
    PtpManagement m;
    ASSERT_EQ(client.get_ptp_management(m), 0);
    EXPECT_EQ(m.masterLockingStatus, 4);
    std::string text;
    ASSERT_EQ(client.get_hwmon_info(text, false), 0);
    EXPECT_NE(text.find("Board: 24500\n"), std::string::npos);
}

// ---------------------------------------------------------------- opening

TEST_F(HpsClientTest, OpenByAddressAndPortChecksItsArguments)
{
    {
        // An empty address is refused before anything is sent or remembered: the server sees no
        // request and the URL stays empty.
        hpsClient client;
        EXPECT_EQ(client.open_config("", port(), false), -1);
        EXPECT_TRUE(server->requests().empty());
        EXPECT_EQ(client.get_url(), "");
    }
    {
        hpsClient client;
        EXPECT_EQ(client.open_config("127.0.0.1", "http", false), -1);
        // Eleven digits are more than 32 bits can hold, and such a port is refused. A value that
        // is just above 65535 is accepted, as shown further down.
        EXPECT_EQ(client.open_config("127.0.0.1", "99999999999", false), -1);
        EXPECT_TRUE(logged("Invalid port=http"));
        EXPECT_TRUE(server->requests().empty());
    }
    {
        hpsClient client;
        // Leading blanks and trailing letters are tolerated: " 8080abc" would be read as 8080. The
        // URL is then built from the number that was read, not from the text passed in.
        EXPECT_EQ(client.open_config("127.0.0.1", " " + port() + "abc", false), 0);
        EXPECT_EQ(client.get_url(), "http://127.0.0.1:" + port() + "/api/v1.0");
        // The open fills this public list from the same request that proves the server reachable.
        ASSERT_EQ(client.interface_list.size(), 2u);
        // A second open reads the interfaces again, appending them.
        EXPECT_EQ(client.open_config("127.0.0.1", port(), false), 0);
        EXPECT_EQ(client.interface_list.size(), 4u);
        EXPECT_EQ(client.interface_list[2].if_name, "maceth0");
    }
    {
        // Only the low 16 bits of the port are kept.
        hpsClient client;
        // For a server on port 8080 this passes 73616, and 73616 - 65536 gives 8080 again.
        EXPECT_EQ(client.open_config("127.0.0.1", std::to_string(65536 + server->port()), false), 0);
    }
    {
        // Operations before any open fail without a crash.
        hpsClient client;
        // Each kind of call has its own way to fail here: -1 for the status calls, an empty string
        // for text results, and status 0 for raw HTTP results.
        EXPECT_EQ(client.get_interface_info(), -1);
        EXPECT_EQ(client.get_fw_status(), "");
        EXPECT_EQ(client.http_get("/x").status, 0);
        EXPECT_TRUE(logged("hpsClient not opened"));
    }
}

TEST_F(HpsClientTest, OpenFromTheBootConfigurationByInterfaceNameOrAddress)
{
    const std::string boot = root.fixed(platform::paths::kHpsBootConfig).string();
    // Three cards: one without an access entry, one that leads to the simulated server, and one
    // whose port nobody listens on. An interface name is looked up in "ifnames", an address among
    // the ip_addr values under the maceth keys; the access entry of the card that matched then
    // says where to connect.
    json doc = {
        {"version", 1},
        {"devices",
         {
             {{"device_id", 0}, {"maceth0", {{"ip_addr", "10.0.0.2"}}}},  // no hps_access
             {{"device_id", 1},
              {"maceth0", {{"ip_addr", "10.1.0.2"}}},
              {"maceth1", {{"ip_addr", "10.1.1.2"}}},
              {"hps_access", {{"ip_addr", "127.0.0.1"}, {"port", server->port()}, {"ifnames", {"maceth2", "maceth3"}}}}},
             {{"device_id", 2},
              {"maceth0", {{"ip_addr", "10.2.0.2"}}},
              {"hps_access", {{"ip_addr", "127.0.0.1"}, {"port", closedPort()}, {"ifnames", {"maceth4", "maceth5"}}}}},
         }},
    };
    root.write(platform::paths::kHpsBootConfig, doc.dump(4));

    {
        // maceth3 is the second name of its card, so the search has to go beyond the first one.
        hpsClient client;
        EXPECT_EQ(client.open_config_ifname(boot, false, "maceth3"), 0);
        EXPECT_EQ(client.get_url(), "http://127.0.0.1:" + port() + "/api/v1.0");
    }
    {
        hpsClient client;
        EXPECT_EQ(client.open_config_ipaddr(boot, false, "10.1.1.2"), 0);  // maceth1 matches
        // The client connects to the card's access address; the address that was looked up serves
        // only to find the card.
        EXPECT_EQ(client.get_address(), "127.0.0.1");
    }
    capture.clear();
    {
        hpsClient client;
        EXPECT_EQ(client.open_config_ifname(boot, false, "maceth9"), -1);
        EXPECT_TRUE(logged("Invalid ifname=maceth9"));
        // A failed lookup is reported twice, first with the name that was not found and then with
        // the file it was sought in.
        EXPECT_TRUE(logged("Invalid JSON format=" + boot));
        EXPECT_EQ(client.open_config_ipaddr(boot, false, "10.0.0.2"), -1);  // matched, but no hps_access
        EXPECT_EQ(client.open_config_ipaddr(boot, false, "10.9.9.9"), -1);
        EXPECT_TRUE(logged("Invalid ipaddr=10.9.9.9"));
        EXPECT_EQ(client.open_config_ifname("", false, "maceth3"), -1);
        // Clears the errors of the four calls above, so that the check below judges the missing
        // file alone.
        capture.clear();
        EXPECT_EQ(client.open_config_ifname(boot + ".missing", false, "maceth3"), -1);
        EXPECT_FALSE(loggedErrors());  // a missing file is not logged
    }
    {
        // A card whose HPS does not answer: the open fails after the retries.
        hpsClient client;
        // Threads are asked for, but the open fails first, so none is started and the polling
        // summary below has nothing to give.
        EXPECT_EQ(client.open_config_ifname(boot, true, "maceth4"), -1);
        EXPECT_TRUE(logged("Fail HTTP request url=http://127.0.0.1:"));
        hps_ptp_sm sm;
        EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
    }
    {
        // A file that is not JSON, or of another shape, fails the open.
        root.write(platform::paths::kHpsBootConfig, "{ not json");
        hpsClient client;
        EXPECT_EQ(client.open_config_ifname(boot, false, "maceth3"), -1);
        EXPECT_EQ(client.open_config_ipaddr(boot, false, "10.1.1.2"), -1);
        EXPECT_TRUE(logged("JSON parse error"));
        // Valid JSON whose ip_addr is a number. The type error must end as -1 and a log line
        // instead of an exception that reaches the caller.
        root.write(platform::paths::kHpsBootConfig,
                   R"({"devices":[{"hps_access":{"ip_addr":5,"port":1,"ifnames":["maceth3"]}}]})");
        EXPECT_EQ(client.open_config_ifname(boot, false, "maceth3"), -1);
        EXPECT_TRUE(logged("Fail open_config_ifname"));
    }
}

// ---------------------------------------------------------------- faults

TEST_F(HpsClientTest, InjectedFaultsFailTheOperationWithAnErrorLog)
{
    hpsClient client;
    ASSERT_EQ(open(client), 0);

    struct Case {
        std::string name;
        Faults fault;
        std::string logLine;
    };
    // Builds a Faults value in a single expression, so the table below can be const and each row
    // shows only the field it changes.
    auto fault = [](auto&& set) {
        Faults f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"server error", fault([](Faults& f) { f.errorStatus = 500; }), "HTTP Server error status=500"},
        {"auth", fault([](Faults& f) { f.errorStatus = 401; }), "HTTP Auth error status=401"},
        {"not found", fault([](Faults& f) { f.errorStatus = 404; }), "HTTP not found"},
        {"bad request", fault([](Faults& f) { f.errorStatus = 400; }),
         R"(HTTP status=400, body={"error":"injected fault"})"},
        {"non-JSON body", fault([](Faults& f) { f.nonJson = true; }), "JSON parse error"},
        {"closed mid-reply", fault([](Faults& f) { f.closeConnection = true; }), "HTTP Network error: retry over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->setFaults(c.fault);
        capture.clear();
        // A fresh list in each round, so that an entry left by one fault cannot hide behind the
        // next.
        std::vector<inteface_info> list;
        EXPECT_EQ(client.get_interface_info(list), -1);
        EXPECT_TRUE(list.empty());
        // This address does exist on the server, so the false answer comes from the fault. A
        // caller cannot tell a failed request from an absent address.
        EXPECT_FALSE(client.exist_ip_address("192.168.10.2"));
        // The text results differ on failure: the IGMP list returns a fixed message, because its
        // empty string already means that there are no joins, while the firmware status returns an
        // empty string.
        EXPECT_EQ(client.get_igmp_list(), "Fail get IGMP List");
        EXPECT_EQ(client.get_fw_status(), "");
        std::string u1;
        std::string u2;
        EXPECT_EQ(client.get_firmware_info(u1, u2), -1);
        // One string goes through both failing calls, and neither may clear it or write part of a
        // reply into it.
        std::string text = "kept";
        EXPECT_EQ(client.get_hwmon_info(text, true), -1);
        EXPECT_EQ(client.get_ptp_master(text), -1);
        EXPECT_EQ(text, "kept");
        PtpManagement management;
        // The value 99 must survive: on failure the record is left as the caller had it.
        management.jumpSeconds = 99;
        EXPECT_EQ(client.get_ptp_management(management), -1);
        EXPECT_EQ(management.jumpSeconds, 99);
        // Status-only operations judge the status alone: a 2xx body that is
        // not JSON still counts as done.
        int expected = c.fault.nonJson ? 0 : -1;
        EXPECT_EQ(client.reconfig_network("macethP=10.0.0.1/24,0,64,0"), expected);
        EXPECT_EQ(client.fw_switch(0), expected);
        EXPECT_EQ(client.registry_alive(1), expected);
        EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    // The same client works again without a new open, so a failed request leaves no lasting state
    // behind.
    server->clearFaults();
    EXPECT_EQ(client.get_fw_status(), "idle");
}

TEST_F(HpsClientTest, RepliesOfTheWrongShapeAreCaughtAndLogged)
{
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    struct Case {
        std::string name;
        std::string path;  // fault applies here
        std::string data;  // reply data
        std::function<void()> check;
        std::string logLine;
    };
    // Each row replaces the data of one path with JSON of the wrong shape and runs the operation
    // that reads it. Arguments start with known values, so the checks show that a failure found
    // halfway leaves them alone. Numbers that are too large must be reported by key instead of
    // being cut down to fit.
    const std::vector<Case> cases = {
        {"interfaces: data is a number", "/hps/info/networks", "5",
         [&] { EXPECT_EQ(client.get_interface_info(), -1); }, "Invalid interface data=5"},
        {"interfaces: entry of another type", "/hps/info/networks",
         R"({"interfaces":[{"if_name":"maceth0","ip_addr":"1.2.3.4","netmask":"x","hw_addr":"y"},{"if_name":5}]})",
         [&] {
             // The first entry is good and the second is not. The list must stay empty, so entries
             // are not handed over one by one as they are read.
             std::vector<inteface_info> list;
             EXPECT_EQ(client.get_interface_info(list), -1);
             EXPECT_TRUE(list.empty());
         },
         "Fail get_interface_info"},
        {"interfaces: entry lacks a key", "/hps/info/networks", R"({"interfaces":[{"if_name":"m"}]})",
         [&] { EXPECT_EQ(client.get_interface_info(), -1); }, "Fail get_interface_info"},
        {"interfaces: not a list", "/hps/info/networks", R"({"interfaces":{"a":1}})",
         [&] { EXPECT_FALSE(client.exist_ip_address("1")); }, ""},
        {"firmware status: a number", "/hps/firmware/status", "5",
         [&] { EXPECT_EQ(client.get_fw_status(), ""); }, "Fail get_fw_status"},
        {"firmware info: a number", "/hps/firmware/info", R"({"User1":7})",
         [&] {
             std::string u1 = "a";
             std::string u2 = "b";
             EXPECT_EQ(client.get_firmware_info(u1, u2), -1);
             EXPECT_EQ(u1, "a");
         },
         "Fail get_firmware_info"},
        {"igmp list: pid is text", "/hps/control/igmp", R"({"list":[{"pid":"x","dst_ip_addr":"1"}]})",
         [&] { EXPECT_EQ(client.get_igmp_list(), "Fail get IGMP List"); }, "Fail get_igmp_list"},
        {"igmp list: not a list", "/hps/control/igmp", R"({"list":3})",
         [&] { EXPECT_EQ(client.get_igmp_list(), ""); }, ""},
        {"hwmon: entry without max", "/hps/hwmon/info", R"([{"label":"QSFP1 Case Temperature","input":1}])",
         [&] {
             // The missing max is met after the text has been begun, yet the caller's string stays
             // as it was.
             std::string text = "kept";
             EXPECT_EQ(client.get_hwmon_info(text, false), -1);
             EXPECT_EQ(text, "kept");
         },
         "Fail get_hwmon_info"},
        {"ptp master: missing key", "/hps/ptp/master", "",
         [&] {
             PtpMaster m;
             // leap61 itself is fine in this reply; it keeps its 5 because another key is missing,
             // so the record is taken whole or not at all.
             m.leap61 = 5;
             EXPECT_EQ(client.get_ptp_master(m), -1);
             EXPECT_EQ(m.leap61, 5);
         },
         "Fail get_ptp_master"},
        {"ptp management: data is a number", "/hps/ptp/management", "12",
         [&] {
             PtpManagement m;
             EXPECT_EQ(client.get_ptp_management(m), -1);
         },
         "Fail get_ptp_management"},
        {"ptp master: a number beyond 32 bits", "/hps/ptp/master",
         R"({"currentUtcOffset":37,"currentUtcOffsetValid":1,"eth_num":0,
            "grandmasterClockQuality":{"clockAccuracy":1,"clockClass":2,"offsetScaledLogVariance":3},
            "grandmasterIdentity":"ab","grandmasterPriority1":1,"grandmasterPriority2":2.2e95,"leap59":0,
            "leap61":0,"logMinDelayReqInterval":-3,"logSyncInterval":-4,"parentIpAddr":"p",
            "parentPortIdentity":{"clockIdentity":"c","portNumber":9},"stepsRemoved":1,"timeSource":2,
            "two_step_mode":1})",
         [&] {
             PtpMaster m;
             // The value sent for this field is 2.2e95. The old 5 must remain, rather than some
             // number produced by a narrowing conversion.
             m.grandmasterPriority2 = 5;
             EXPECT_EQ(client.get_ptp_master(m), -1);
             EXPECT_EQ(m.grandmasterPriority2, 5);
         },
         "value of key 'grandmasterPriority2' (2.2e+95) is out of range"},
        {"igmp list: pid beyond 64 bits", "/hps/control/igmp", R"({"list":[{"pid":1e30,"dst_ip_addr":"1"}]})",
         [&] { EXPECT_EQ(client.get_igmp_list(), "Fail get IGMP List"); }, "value of key 'pid' (1e+30) is out of range"},
        {"ptp management: text where a number is read", "/hps/ptp/management",
         json{{"currentLocalOffset", "x"}}.dump(),
         [&] {
             PtpManagement m;
             EXPECT_EQ(client.get_ptp_management(m), -1);
         },
         "Fail get_ptp_management"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Faults f;
        // Confines the fault to one path, so the rest of the server keeps answering normally.
        f.pathPrefix = c.path;
        // An empty data text marks the missing-key row: the server then sends its normal record
        // without stepsRemoved, in place of a replaced one.
        if (c.data.empty()) {
            f.missingKeys = {"stepsRemoved"};
        } else {
            f.dataJson = c.data;
        }
        server->setFaults(f);
        capture.clear();
        c.check();
        // Rows without a log line are those where the odd shape is read as "nothing there", which
        // is not an error.
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
    }
    // Booleans and fractions are read as numbers.
    Faults f;
    f.pathPrefix = "/hps/ptp/master";
    // Fractions are cut, not rounded, so 37.9 is read as 37, and true and false become 1 and 0.
    // This is where the tolerance ends: text in a number's place fails, as shown above.
    f.dataJson = R"({"currentUtcOffset":37.9,"currentUtcOffsetValid":true,"eth_num":0,
        "grandmasterClockQuality":{"clockAccuracy":1,"clockClass":2,"offsetScaledLogVariance":3},
        "grandmasterIdentity":"ab","grandmasterPriority1":1,"grandmasterPriority2":2,"leap59":false,
        "leap61":0,"logMinDelayReqInterval":-3,"logSyncInterval":-4,"parentIpAddr":"p",
        "parentPortIdentity":{"clockIdentity":"c","portNumber":9},"stepsRemoved":1,"timeSource":2,
        "two_step_mode":1})";
    server->setFaults(f);
    PtpMaster m;
    ASSERT_EQ(client.get_ptp_master(m), 0);
    EXPECT_EQ(m.currentUtcOffset, 37);
    EXPECT_EQ(m.currentUtcOffsetValid, 1);
    EXPECT_EQ(m.logSyncInterval, -4);
    EXPECT_EQ(m.parentPortIdentity.portNumber, 9);
}

TEST_F(HpsClientTest, UnreachableOrClosingServersFailTheOpenWithoutThreads)
{
    struct Case {
        std::string name;
        std::uint16_t port;
    };
    ClosingServer closing;
    // Two ways for a connection to come to nothing: refused outright, or accepted and then dropped
    // before a reply. Both must lead to the same retries and the same messages.
    const Case cases[] = {{"closed port", closedPort()}, {"closes every connection", closing.port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        hpsClient client;
        auto t0 = Clock::now();
        // Asks for the threads, but the open tests the server first and fails, so the summary read
        // below returns -1.
        EXPECT_EQ(client.open_config("127.0.0.1", std::to_string(c.port), true), -1);
        EXPECT_LT(Clock::now() - t0, 60s);  // bounds a hang only
        EXPECT_TRUE(logged("HTTP Network error: retry over"));
        EXPECT_TRUE(logged("Fail HTTP request url=http://127.0.0.1:" + std::to_string(c.port) + "/api/v1.0"));
        // The lower-case text matches the note made for each attempt but not the closing "HTTP
        // Network error" line, which is why the count is 3 and not 4.
        EXPECT_EQ(loggedCount("network error"), 3u);  // one per attempt
        hps_ptp_sm sm;
        EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
        // The client stays bound to that server for later operations.
        EXPECT_EQ(client.get_url(), "http://127.0.0.1:" + std::to_string(c.port) + "/api/v1.0");
        EXPECT_EQ(client.get_fw_status(), "");
    }
    // The open alone makes three attempts, and the status read after it may add more, hence a
    // lower bound.
    EXPECT_GE(closing.accepted(), 3);
}

TEST_F(HpsClientTest, DownAndSlowHpsGiveFailuresWithinTheTimeouts)
{
    hpsClient client;
    ASSERT_EQ(open(client), 0);
    Faults down;
    // The server stops answering but keeps its port, so the same client can reach it again once
    // the fault is cleared.
    down.down = true;
    server->setFaults(down);
    capture.clear();
    EXPECT_EQ(client.get_fw_status(), "");
    EXPECT_TRUE(logged("HTTP Network error: retry over"));
    server->clearFaults();
    EXPECT_EQ(client.get_fw_status(), "idle");

    // Far slower than the 2 s request time-out: every attempt times out,
    // well before even one answer would have come.
    Faults slow;
    slow.delay = 1min;
    server->setFaults(slow);
    capture.clear();
    auto t0 = Clock::now();
    std::string text;
    EXPECT_EQ(client.get_ptp_master(text), -1);
    // Three attempts of 2 s each come to about 6 s plus the pauses between them. Any limit below
    // the one-minute delay proves that the client did not wait for an answer.
    EXPECT_LT(Clock::now() - t0, 50s);
    EXPECT_TRUE(logged("HTTP Network error: retry over"));
    server->clearFaults();
    // One slow answer, then a prompt one: the retry succeeds.
    slow.count = 1;
    server->setFaults(slow);
    EXPECT_EQ(client.get_ptp_master(text), 0);
}

// ---------------------------------------------------------------- threads

TEST_F(HpsClientTest, AliveThreadPostsOnceThenPatchesEveryTwoSeconds)
{
    const std::string alive = "/alive/" + std::to_string(::getpid());
    {
        // The inner scope ends the client, and with it the thread, before the requests are
        // examined.
        hpsClient client;
        ASSERT_EQ(open(client, true), 0);
        // Three renewals are awaited because they give two gaps to measure. The 60 s only bound a
        // hang; at one renewal every 2 s this takes a few seconds.
        ASSERT_TRUE(server->waitForRequests(
            [&](const auto& r) {
                return std::count_if(r.begin(), r.end(), [&](const RecordedRequest& q) {
                           return q.method == "PATCH" && q.path == kApi + alive;
                       }) >= 3;
            },
            60s));
    }
    auto posts = requestsTo("POST", alive);
    auto patches = requestsTo("PATCH", alive);
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_GE(patches.size(), 3u);
    EXPECT_EQ(posts[0].body, "null");
    EXPECT_EQ(patches[0].body, "null");
    EXPECT_LE(posts[0].at, patches[0].at);
    // A loaded machine may stretch the gaps, never shorten them.
    for (std::size_t i = 1; i < patches.size(); ++i) {
        // The bound is 100 ms below the 2 s interval, to leave room for the difference between
        // sending a request and recording it.
        EXPECT_GE(patches[i].at - patches[i - 1].at, 1900ms);
    }
    // Nothing is sent when the client goes away.
    auto count = server->requests().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server->requests().size(), count);
}

TEST_F(HpsClientTest, AliveThreadKeepsRenewingWhileTheHpsIsDown)
{
    hpsClient client;
    hpsThreadTiming timing;
    timing.alive_interval = 200ms;
    // Set before the open, because the open is what starts the threads that use these times.
    client.set_thread_timing(timing);
    ASSERT_EQ(open(client, true), 0);
    Faults down;
    down.down = true;
    server->setFaults(down);
    capture.clear();
    // Two renewals in a row failed, and the thread still runs.
    EXPECT_TRUE(test::eventually([&] { return loggedCount("HTTP Network error: retry over") >= 2; }));
    server->clearFaults();
    const std::string alive = kApi + "/alive/" + std::to_string(::getpid());
    // Forgets the renewals from before the outage, so the wait below can only be met by one that
    // was sent after the server came back.
    server->clearRequests();
    EXPECT_TRUE(server->waitForRequests(
        [&](const auto& r) {
            return std::any_of(r.begin(), r.end(), [&](const RecordedRequest& q) {
                return q.method == "PATCH" && q.path == alive;
            });
        },
        30s));
}

TEST_F(HpsClientTest, PollingThreadPollsAtOpenThenEveryPeriodAndKeepsTheSummary)
{
    // Done before the open, since the first poll runs during it and would otherwise pick up the
    // default values.
    server->withState([](HpsState& s) {
        s.master.currentUtcOffset = 37;
        s.management.currentLocalOffset = -18000;
        s.management.jumpSeconds = 3600;
        s.management.timeOfNextJump = 1'700'000'000;
        s.management.timeOfNextJam = 1'700'000'100;
        s.management.timeOfPreviousJam = 1'600'000'000;
        s.management.previousJamLocalOffset = -14400;
        s.management.dstAtNextDiscontinuity = 1;
        s.management.leapSecondJump = 0;
        s.management.dropFrame = 1;
        s.management.masterLockingStatus = 4;
    });
    hpsClient client;
    hpsThreadTiming timing;
    timing.polling_period = 400ms;
    client.set_thread_timing(timing);
    ASSERT_EQ(open(client, true), 0);
    // The first poll is done before the open returns.
    EXPECT_EQ(requestsTo("GET", "/hps/ptp/master").size(), 1u);
    EXPECT_EQ(requestsTo("GET", "/hps/ptp/management").size(), 1u);
    hps_ptp_sm sm;
    ASSERT_EQ(client.get_hps_ptp_sm_backgroud(sm), 0);
    EXPECT_EQ(sm.currentLocalOffset, -18000);
    EXPECT_EQ(sm.jumpSeconds, 3600);
    EXPECT_EQ(sm.timeOfNextJump, 1'700'000'000u);
    EXPECT_EQ(sm.timeOfNextJam, 1'700'000'100u);
    EXPECT_EQ(sm.timeOfPreviousJam, 1'600'000'000u);
    EXPECT_EQ(sm.previousJamLocalOffset, -14400);
    // The server holds these flags as numbers, while the summary holds booleans: 1 is read as true
    // and 0 as false.
    EXPECT_TRUE(sm.dst_at_next_discontinuity);
    EXPECT_FALSE(sm.leapSecondJump);
    EXPECT_TRUE(sm.drop_frame);
    // Only the locking status 4 counts as locked; the 3 set further down is not zero and must
    // still read as false.
    EXPECT_TRUE(sm.masterLockingStatus);
    EXPECT_EQ(sm.currentUtcOffset, 37);

    // The next poll takes exactly its own values: status 3 is not locked,
    // keys now absent read as zero.
    server->withState([](HpsState& s) { s.management.masterLockingStatus = 3; });
    Faults f;
    f.pathPrefix = "/hps/ptp/management";
    // jumpSeconds was 3600 and must drop to 0, so each poll builds a new summary and does not lay
    // its values over the last one.
    f.missingKeys = {"daylightSaving", "jumpSeconds"};
    server->setFaults(f);
    // Waits on the server's side for the third management request. A request is recorded before
    // the client has dealt with the answer, so the summary is awaited separately below.
    ASSERT_TRUE(server->waitForRequests(
        [&](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const RecordedRequest& q) {
                       return q.path == kApi + "/hps/ptp/management";
                   }) >= 3;
        },
        30s));
    // The summary changes once that poll's answer is taken in.
    ASSERT_TRUE(test::eventually(
        [&] { return client.get_hps_ptp_sm_backgroud(sm) == 0 && !sm.masterLockingStatus; }));
    EXPECT_FALSE(sm.dst_at_next_discontinuity);
    EXPECT_EQ(sm.jumpSeconds, 0);
    // This key is still in the reply, so it keeps its value while the keys that were left out fall
    // back to zero.
    EXPECT_EQ(sm.currentLocalOffset, -18000);

    auto polls = requestsTo("GET", "/hps/ptp/master");
    ASSERT_GE(polls.size(), 3u);
    for (std::size_t i = 1; i < polls.size(); ++i) {
        // The period is 400 ms; 20 ms are allowed for the time between sending and recording.
        EXPECT_GE(polls[i].at - polls[i - 1].at, 380ms);
    }
}

TEST_F(HpsClientTest, DestructorReturnsAtOnceDuringTheSixtySecondWait)
{
    // Held by pointer so that the test decides when the destructor runs and can time it on its
    // own.
    auto client = std::make_unique<hpsClient>();
    ASSERT_EQ(open(*client, true), 0);  // default timing: next poll in 60 s
    hps_ptp_sm sm;
    ASSERT_EQ(client->get_hps_ptp_sm_backgroud(sm), 0);
    // Gives the polling thread time to enter its long wait; the single master request then shows
    // that no second poll has begun.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requestsTo("GET", "/hps/ptp/master").size(), 1u);
    auto t0 = Clock::now();
    // The destructor has to wake the waiting thread and join it. If it merely waited for the
    // thread to notice, this would take up to a minute.
    client.reset();
    EXPECT_LT(Clock::now() - t0, 30s);  // far below the 60 s still to wait
}

TEST_F(HpsClientTest, AFailedPollEndsThePollingAndTheOpenStillSucceeds)
{
    Faults f;
    // Only the management half fails. The master request of the same poll succeeds, but a poll
    // needs both to count as done.
    f.pathPrefix = "/hps/ptp/management";
    f.errorStatus = 500;
    server->setFaults(f);
    hpsClient client;
    auto t0 = Clock::now();
    // The open gives the first poll a limited time. If that passes without a result it logs the
    // fact and still returns 0, so success here does not promise that a summary exists.
    ASSERT_EQ(open(client, true), 0);
    EXPECT_GE(Clock::now() - t0, 1900ms);  // the open waited for the first poll
    EXPECT_TRUE(logged("Fail get_ptp_management"));
    EXPECT_TRUE(logged("Fail setting_thread not done first request"));
    hps_ptp_sm sm;
    // The marker shows that a failing read does not write to the caller's record.
    sm.jumpSeconds = 42;
    EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
    EXPECT_EQ(sm.jumpSeconds, 42);
    // Polling is over for good: no further PTP requests.
    server->clearFaults();
    auto count = requestsTo("GET", "/hps/ptp/master").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requestsTo("GET", "/hps/ptp/master").size(), count);
}

TEST_F(HpsClientTest, PtpDataOfAnotherTypeEndsThePollingWithoutEndingTheProcess)
{
    struct Case {
        std::string name;
        std::string path;
        std::string data;
        bool polling;  // whether the record is handed out
        int32_t utcOffset;
        bool locked;
    };
    // A wrong type inside an object ends the polling, but data that is not an object at all reads
    // as an empty record. Only that half falls to zero: a list as master data gives offset 0 with
    // the lock still true, and a number as management data gives offset 37 with no lock.
    const Case cases[] = {
        {"text where a number is read", "/hps/ptp/management", R"({"masterLockingStatus":"locked"})",
         false, 0, false},
        {"master data is a list", "/hps/ptp/master", R"([1,2])", true, 0, true},
        {"management data is a number", "/hps/ptp/management", "5", true, 37, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Faults f;
        f.pathPrefix = c.path;
        f.dataJson = c.data;
        server->setFaults(f);
        capture.clear();
        // A new client for each row; it is destroyed at the end of the round, so its threads are
        // gone before the next fault is set.
        hpsClient client;
        hpsThreadTiming timing;
        // In the row where the first poll does not finish, the open waits for this whole time, so
        // a shorter limit keeps the test quick.
        timing.first_poll_wait = 500ms;
        client.set_thread_timing(timing);
        ASSERT_EQ(open(client, true), 0);
        hps_ptp_sm sm;
        if (c.polling) {
            // Data that is not an object leaves zeros; the polling goes on.
            ASSERT_EQ(client.get_hps_ptp_sm_backgroud(sm), 0);
            EXPECT_EQ(sm.currentUtcOffset, c.utcOffset);
            EXPECT_EQ(sm.masterLockingStatus, c.locked);
        } else {
            EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
            EXPECT_TRUE(logged("Fail ptp data type="));
            EXPECT_TRUE(logged("Fail setting_thread not done first request"));
        }
    }
}

TEST_F(HpsClientTest, WithoutThreadsNothingRunsInTheBackground)
{
    hpsClient client;
    ASSERT_EQ(open(client, false), 0);
    hps_ptp_sm sm;
    EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
    std::this_thread::sleep_for(200ms);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);  // the reachability test only
    EXPECT_EQ(requests[0].path, kApi + "/hps/info/networks");
}

TEST_F(HpsClientTest, ASecondOpenWithThreadsReplacesTheRunningThreads)
{
    hpsClient client;
    hpsThreadTiming timing;
    // A short period means the second pair of threads polls several times while the test is
    // watching.
    timing.polling_period = 200ms;
    client.set_thread_timing(timing);
    ASSERT_EQ(open(client, true), 0);
    ASSERT_EQ(open(client, true), 0);
    const std::string alive = kApi + "/alive/" + std::to_string(::getpid());
    // The alive thread posts once when it starts, so two opens must give exactly two
    // registrations. A third would mean that a thread started over.
    EXPECT_TRUE(server->waitForRequests(
        [&](const auto& r) {
            return std::count_if(r.begin(), r.end(), [&](const RecordedRequest& q) {
                       return q.method == "POST" && q.path == alive;
                   }) == 2;
        },
        3s));
    hps_ptp_sm sm;
    EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), 0);
    // A failed reopen leaves no thread running.
    Faults down;
    down.down = true;
    server->setFaults(down);
    // The old threads are stopped even though the new open fails, so the summary that was
    // available a moment ago is now refused.
    EXPECT_EQ(open(client, true), -1);
    EXPECT_EQ(client.get_hps_ptp_sm_backgroud(sm), -1);
}

// ------------------------------------------------- hostile reply bodies

// An HPS on loopback that answers a GET below the path prefix set last with
// the body set with it, and lists one interface otherwise (for the open).
class BodyServer {
public:
    BodyServer()
    {
        // Catches each GET on the server's own thread while the test may be changing the reply,
        // hence the lock. An rfind from position 0 that returns 0 is a test for "starts with", and
        // an empty body_ selects the harmless default list.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (!body_.empty() && req.path.rfind(kApi + prefix_, 0) == 0) {
                res.set_content(body_, "application/json");
            } else {
                res.set_content(
                    R"({"data":{"interfaces":[{"if_name":"maceth0","ip_addr":"10.0.0.2","netmask":"255.0.0.0","hw_addr":"a"}]}})",
                    "application/json");
            }
        });
        // Bound before the loop starts, so the port is known when the constructor returns.
        port_ = sim::hps::bindExclusive(server_, "127.0.0.1", 0, nullptr);
        // A constructor cannot use the ASSERT macros, since they return from the function; a
        // failure here is recorded and the test goes on.
        EXPECT_TRUE(port_ != 0 && loop_.start());
    }
    // Must stop the loop in the body: mutex_, body_ and prefix_ are declared after loop_ and so
    // are destroyed before it, while a handler could still be using them.
    ~BodyServer() { loop_.stop(); }
    std::string port() const { return std::to_string(port_); }
    // Body and prefix change under one lock, so a handler cannot pair a new body with an old
    // prefix. With the default prefix the body answers each GET below the API path.
    void setBody(std::string body, std::string prefix = "")
    {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        prefix_ = std::move(prefix);
    }

private:
    httplib::Server server_;
    // Declared after server_, because it is built from it and has to be destroyed before it.
    sim::hps::AcceptLoop loop_{server_};
    int port_ = 0;
    std::mutex mutex_;
    std::string body_;
    std::string prefix_;
};

// Deeper than any thread's stack takes for a recursive copy or print.
std::string deeplyNested(std::size_t levels)
{
    // Gives valid JSON of nothing but nested arrays: for 3 levels the text is [[[]]].
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(HpsClientTest, DeeplyNestedRepliesFailEveryOperationWithoutRecursing)
{
    const std::string deep = deeplyNested(200000);
    struct Body {
        std::string name;
        std::string text;
    };
    // Three routes for the depth to reach the client: inside the envelope, as a root with no
    // envelope, and hidden in a string that is only parsed when the data is unwrapped. The last
    // one looks shallow to a check of the reply alone.
    const std::vector<Body> bodies = {
        {"data member", R"({"data":)" + deep + "}"},
        {"top-level array", deep},
        {"data as a JSON text", json{{"data", deep}}.dump()},
    };
    BodyServer hps;
    hpsClient client;
    // Opened while the server still sends its default list, so the open succeeds and the deep
    // bodies meet only the operations.
    ASSERT_EQ(client.open_config("127.0.0.1", hps.port(), false), 0);
    struct Operation {
        std::string name;
        // Returns true when the operation reported its failure and left its arguments as they
        // were.
        std::function<bool()> fails;
    };
    const std::vector<Operation> operations = {
        {"interfaces", [&] { std::vector<inteface_info> l; return client.get_interface_info(l) == -1 && l.empty(); }},
        {"address check", [&] { return !client.exist_ip_address("10.0.0.2"); }},
        {"igmp list", [&] { return client.get_igmp_list() == "Fail get IGMP List"; }},
        {"firmware status", [&] { return client.get_fw_status().empty(); }},
        {"firmware info",
         [&] {
             std::string a = "a";
             std::string b = "b";
             return client.get_firmware_info(a, b) == -1 && a == "a" && b == "b";
         }},
        {"hwmon text", [&] { std::string t = "kept"; return client.get_hwmon_info(t, false) == -1 && t == "kept"; }},
        {"hwmon json", [&] { std::string t = "kept"; return client.get_hwmon_info(t, true) == -1 && t == "kept"; }},
        {"ptp master text", [&] { std::string t = "kept"; return client.get_ptp_master(t) == -1 && t == "kept"; }},
        {"ptp management text",
         [&] { std::string t = "kept"; return client.get_ptp_management(t) == -1 && t == "kept"; }},
        {"ptp master record", [&] { PtpMaster m; return client.get_ptp_master(m) == -1; }},
        {"ptp management record", [&] { PtpManagement m; return client.get_ptp_management(m) == -1; }},
    };
    for (const Body& body : bodies) {
        hps.setBody(body.text);
        for (const Operation& op : operations) {
            // Cleared for each of the 3 x 11 combinations, so each operation has to log the depth
            // error itself.
            capture.clear();
            EXPECT_TRUE(op.fails()) << body.name << ": " << op.name;
            EXPECT_TRUE(logged("nested deeper than")) << body.name << ": " << op.name;
        }
    }
}

TEST_F(HpsClientTest, DeeplyNestedPtpDataEndsThePollingNotTheProcess)
{
    BodyServer hps;
    // Limited to the PTP paths and set before the open: the reachability request still gets its
    // normal list, and the first poll already meets the deep data.
    hps.setBody(R"({"data":)" + deeplyNested(200000) + "}", "/hps/ptp/");
    hpsClient client;
    hpsThreadTiming timing;
    timing.first_poll_wait = 200ms;
    client.set_thread_timing(timing);
    ASSERT_EQ(client.open_config("127.0.0.1", hps.port(), true), 0);
    hps_ptp_sm sm;
    EXPECT_TRUE(test::eventually([&] { return client.get_hps_ptp_sm_backgroud(sm) == -1; }));
    EXPECT_TRUE(logged("nested deeper than"));
}

TEST_F(HpsClientTest, DeeplyNestedBootConfigurationFailsTheOpen)
{
    const std::string path = (root.path() / "hps_boot.json").string();
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the client opens the file.
    std::ofstream(path) << R"({"devices":[{"hps_access":)" << deeplyNested(200000) << "}]}";
    hpsClient client;
    EXPECT_EQ(client.open_config_ifname(path, false, "maceth0"), -1);
    EXPECT_EQ(client.open_config_ipaddr(path, false, "10.0.0.2"), -1);
    EXPECT_TRUE(logged("nested deeper than"));
}

// Calls the readers that turn reply data into results, with no client, server or fixture. They get
// JSON that is already parsed, or for the PTP summary the two texts.
TEST(HpsReply, ReadersGiveTheOperationsResults)
{
    std::vector<inteface_info> list;
    EXPECT_EQ(hps_reply::interfaces(json::parse(R"({"interfaces":[{"if_name":"m","ip_addr":"1.2.3.4",
        "netmask":"255.0.0.0","hw_addr":"h"}]})"), list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ip_addr, "1.2.3.4");
    // Only ip_addr is needed for this lookup, whereas reading the interface list fails if an entry
    // lacks one of its keys.
    EXPECT_TRUE(hps_reply::has_ip_address(json::parse(R"({"interfaces":[{"ip_addr":"1.2.3.4"}]})"), "1.2.3.4"));
    EXPECT_FALSE(hps_reply::has_ip_address(json::parse(R"({"interfaces":[{"ip_addr":"1.2.3.4"}]})"), "1.2.3.5"));
    EXPECT_EQ(hps_reply::igmp_list(json::parse(R"({"list":[{"pid":7,"dst_ip_addr":"239.1.1.1"}]})")),
              "[7]: 239.1.1.1\n");
    // The reader lets the type error out as an exception; the client's operation is what turns it
    // into a log line and an empty result.
    EXPECT_THROW(hps_reply::fw_status(json::parse("5")), json::exception);
    hps_ptp_sm sm;
    // Each text holds a single key: those left out read as zero, so a partial reply still gives a
    // summary.
    EXPECT_TRUE(hps_reply::ptp_summary(R"({"currentUtcOffset":37})", R"({"masterLockingStatus":4})", sm));
    EXPECT_EQ(sm.currentUtcOffset, 37);
    EXPECT_TRUE(sm.masterLockingStatus);
    // A short list is accepted as empty data, so this fails because of its depth: the limit lies
    // below 100 levels.
    EXPECT_FALSE(hps_reply::ptp_summary(deeplyNested(100), "{}", sm));
    // Numbers the record cannot hold end the poll instead of wrapping.
    for (const char* management : {R"({"jumpSeconds":1e300})", R"({"jumpSeconds":4294967296})",
                                   R"({"timeOfNextJam":-1})", R"({"leapSecondJump":1e10})"}) {
        // 4294967296 is 2^32 and would wrap to 0 in a 32-bit field, and -1 would become a huge
        // time in an unsigned one. Both must be refused instead.
        EXPECT_FALSE(hps_reply::ptp_summary("{}", management, sm)) << management;
    }
    // Values right at the edge still pass: -2147483648.5 loses its fraction and becomes the
    // smallest 32-bit number, and 1.8e19 is below 2^64, which is about 1.845e19.
    EXPECT_TRUE(hps_reply::ptp_summary("{}", R"({"jumpSeconds":-2147483648.5,"timeOfNextJam":1.8e19})", sm));
    // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
    // have a wider type.
    EXPECT_EQ(sm.jumpSeconds, -2147483647 - 1);
    EXPECT_EQ(sm.timeOfNextJam, 18000000000000000000u);
}

TEST(HpsReply, HardwareMonitorRecordKeepsLabelledEntriesAndIntegerValues)
{
    hps_hwmon record;
    // An entry is kept if it is an object whose label is a text, which leaves A, B and C. A value
    // that is missing or not an integer does not drop the entry; it only leaves that field empty.
    hps_reply::hwmon(json::parse(R"([
        {"label": "A", "input": 85000, "max": 90000, "critical": 95000},
        {"label": "B", "input": 1.5, "max": "7"},
        {"label": 3, "input": 1},
        "not an object",
        {"input": 2},
        {"label": "C", "input": -5, "max": 18446744073709551615}
    ])"), record);
    EXPECT_TRUE(record.is_list);
    ASSERT_EQ(record.entries.size(), 3u);
    EXPECT_EQ(record.entries[0].label, "A");
    EXPECT_EQ(record.entries[0].input, 85000);
    EXPECT_EQ(record.entries[0].max, 90000);
    EXPECT_EQ(record.entries[0].critical, 95000);
    EXPECT_EQ(record.entries[1].label, "B");
    EXPECT_FALSE(record.entries[1].input.has_value());  // a fraction is not an integer
    // The text "7" is not converted to a number here.
    EXPECT_FALSE(record.entries[1].max.has_value());
    EXPECT_FALSE(record.entries[1].critical.has_value());
    EXPECT_EQ(record.entries[2].input, -5);
    // 18446744073709551615 is 2^64 - 1; the same 64 bits read as a signed number are -1.
    EXPECT_EQ(record.entries[2].max, -1);  // all bits kept

    for (const char* data : {R"({"label": "A"})", "null", "7"}) {
        // The record still holds entries from the call before, so this also checks that the reader
        // resets it when the data is not a list.
        hps_reply::hwmon(json::parse(data), record);
        EXPECT_FALSE(record.is_list) << data;
        EXPECT_TRUE(record.entries.empty()) << data;
    }
}

TEST(HpsReply, PtpSummaryFromReplyDataMatchesTheTextForm)
{
    const json master = json::parse(R"({"currentUtcOffset": 37, "leap59": 0})");
    const json management = json::parse(R"({"jumpSeconds": -1, "timeOfNextJump": 1700000000,
        "daylightSaving": {"dst_at_next_discontinuity": 1}, "masterLockingStatus": 4})");
    hps_ptp_sm fromData;
    hps_ptp_sm fromText;
    // The summary can be built from parsed data or from the printed text of the same data. Running
    // both on one input guards against the two drifting apart.
    ASSERT_TRUE(hps_reply::ptp_summary_of_data(master, management, fromData));
    ASSERT_TRUE(hps_reply::ptp_summary(master.dump(4), management.dump(4), fromText));
    EXPECT_EQ(fromData.currentUtcOffset, 37);
    EXPECT_EQ(fromData.jumpSeconds, -1);
    EXPECT_EQ(fromData.timeOfNextJump, 1700000000u);
    EXPECT_TRUE(fromData.dst_at_next_discontinuity);
    EXPECT_TRUE(fromData.masterLockingStatus);
    // Comparing the printed forms covers each field that to_string prints, including those the
    // input left out.
    EXPECT_EQ(to_string(fromData), to_string(fromText));
    EXPECT_FALSE(hps_reply::ptp_summary_of_data(master, json::parse(R"({"jumpSeconds": "x"})"), fromData));
}

}  // namespace
