/*
 * Drives a real HpsServer over loopback HTTP and compares its replies, its request log and its
 * state with what a host expects. Each test builds its own server on a free port, so tests share
 * no state and can run side by side. Requests go through a small fixture or a raw client, and
 * results are read back either over REST or from a snapshot of the state. Tests that look at
 * positions or counts in the request log depend on the exact number of requests sent before.
 */
#include "sim/hps/HpsServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace {

using sim::hps::Faults;
using sim::hps::HpsServer;
using sim::hps::HpsState;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kApi = "/api/v1.0";

// A running server with a client connected to its port. The server is declared first because the
// client needs its port, and so it is also destroyed last.
struct Started {
    HpsServer server;
    std::unique_ptr<httplib::Client> client;

    explicit Started(HpsState state = HpsState::defaults())
        : server(std::move(state))
    {
        std::string error;
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be
        // used in a constructor. Port 0 lets the system pick a free one.
        EXPECT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
        client = makeClient();
    }

    // Gives a client with its own connection, for tests in which the server has moved, closed or
    // must be reached anew. The timeouts are in seconds and keep a silent server from hanging the
    // test.
    std::unique_ptr<httplib::Client> makeClient() const
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        c->set_connection_timeout(2);
        c->set_read_timeout(5);
        return c;
    }

    // Fetches a path and returns the "data" member of the reply. Without a reply it records a
    // failure and returns a null value; a body that is not JSON, or lacks "data", throws and fails
    // the test.
    json data(const std::string& path)
    {
        auto res = client->Get(kApi + path);
        EXPECT_TRUE(res) << path;
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, 200) << path << " " << res->body;
        return json::parse(res->body).at("data");
    }

    // Returns the HTTP status, or -1 when no reply came, so a lost connection cannot pass for a
    // refusal. A method other than POST and PATCH is sent as DELETE.
    int send(const std::string& method, const std::string& path, const json& body)
    {
        std::string text = body.dump();
        httplib::Result res = method == "POST"    ? client->Post(kApi + path, text, "application/json")
                              : method == "PATCH" ? client->Patch(kApi + path, text, "application/json")
                                                  : client->Delete(kApi + path, text, "application/json");
        return res ? res->status : -1;
    }
};

// Builds a multipart/form-data body with a single part named "file". The blank line ends the
// part's headers, and the CRLF before the closing boundary belongs to the boundary, so it does not
// count towards the file's bytes.
std::string uploadBody(const std::string& boundary, const std::string& name, const std::string& bytes)
{
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary +
           "--\r\n";
}

TEST(hps_sim_server, ListsTheTwoMediaInterfacesAndRecordsTheRequest)
{
    Started s(HpsState::defaults(1));
    json data = s.data("/hps/info/networks");
    ASSERT_EQ(data["interfaces"].size(), 2u);
    EXPECT_EQ(data["interfaces"][0]["if_name"], "maceth0");
    // Index 1 shifts the third octet: 10 + 1 for maceth0 and 20 + 1 for maceth1.
    EXPECT_EQ(data["interfaces"][0]["ip_addr"], "192.168.11.2");
    EXPECT_EQ(data["interfaces"][0]["netmask"], "255.255.255.0");
    EXPECT_EQ(data["interfaces"][1]["if_name"], "maceth1");
    EXPECT_EQ(data["interfaces"][1]["ip_addr"], "192.168.21.2");
    EXPECT_NE(data["interfaces"][0]["hw_addr"], data["interfaces"][1]["hw_addr"]);
    // Six pairs of hex digits and five colons make 17 characters.
    EXPECT_EQ(data["interfaces"][0]["hw_addr"].get<std::string>().size(), 17u);

    auto requests = s.server.requests();
    // Exactly the one request made above, so nothing else may be sent before this point.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kApi + "/hps/info/networks");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST(hps_sim_server, ReconfigurationChangesInterfacesAndPtpOrIsRefusedWhole)
{
    // A command, the status it must get and the state expected after it. For refused commands the
    // expected values are the defaults of index 0.
    struct Case {
        std::string command;
        int status;
        std::string ip0, mask0, ip1, mask1;
        int domain;
    };
    // Built by count, because a "\0" literal would be taken as an empty C string and add nothing.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"macethP=10.1.2.3/23,100,64,184 macethS=10.9.8.7/16,0,32,0 macptp=44,-2,3,1,-4 "
         "mactun=127.0.0.2/30,0,100us " + nul,
         200, "10.1.2.3", "255.255.254.0", "10.9.8.7", "255.255.0.0", 44},
        {"macethP=10.1.2.3/24,0,64,184 rp_filter=2 igmp_version=3 ", 200, "10.1.2.3",
         "255.255.255.0", "192.168.20.2", "255.255.255.0", 127},
        {"macethP=10.1.2.300/24,0,64,184 macethS=10.9.8.7/16,0,32,0", 400, "192.168.10.2",
         "255.255.255.0", "192.168.20.2", "255.255.255.0", 127},
        {"macethS=10.9.8.7/16,0,32,0 macptp=1,2,3", 400, "192.168.10.2", "255.255.255.0",
         "192.168.20.2", "255.255.255.0", 127},
        {"macethP=10.1.2.3/33,0,64,184", 400, "192.168.10.2", "255.255.255.0", "192.168.20.2",
         "255.255.255.0", 127},
        {"macethP=10.1.2.3/24,0,64,184;reboot", 400, "192.168.10.2", "255.255.255.0",
         "192.168.20.2", "255.255.255.0", 127},
        {"something=1", 400, "192.168.10.2", "255.255.255.0", "192.168.20.2", "255.255.255.0", 127},
        {"", 400, "192.168.10.2", "255.255.255.0", "192.168.20.2", "255.255.255.0", 127},
    };
    for (const auto& c : cases) {
        // A new server for each row, so that every command meets the default state.
        Started s;
        EXPECT_EQ(s.send("POST", "/hps/control/network/reconfig", json{{"reconfig_cmd", c.command}}),
                  c.status)
            << c.command;
        // A copy of the state, so the lookups below need no lock.
        HpsState state = s.server.snapshot();
        EXPECT_EQ(state.findInterface("maceth0")->ipAddr, c.ip0) << c.command;
        EXPECT_EQ(state.findInterface("maceth0")->netmask, c.mask0) << c.command;
        EXPECT_EQ(state.findInterface("maceth1")->ipAddr, c.ip1) << c.command;
        EXPECT_EQ(state.findInterface("maceth1")->netmask, c.mask1) << c.command;
        EXPECT_EQ(state.ptp.domainNumber, c.domain) << c.command;
        // Accepted commands are logged, refused ones are not.
        EXPECT_EQ(state.reconfigCommands.size(), c.status == 200 ? 1u : 0u);
        // What the host lists afterwards is the new state.
        EXPECT_EQ(s.data("/hps/info/networks")["interfaces"][0]["ip_addr"], c.ip0);
    }
    Started s;
    // Covers the fields the table leaves out, with values that differ from the defaults so that a
    // setting left unchanged would show.
    ASSERT_EQ(s.send("POST", "/hps/control/network/reconfig",
                     json{{"reconfig_cmd", "macethP=10.1.2.3/24,100,60,46 macptp=1,-1,4,0,-2 "
                                           "mactun=192.168.100.6/30,0,100us rp_filter=2"}}),
              200);
    HpsState state = s.server.snapshot();
    EXPECT_EQ(state.findInterface("maceth0")->vlanId, 100);
    EXPECT_EQ(state.findInterface("maceth0")->ttl, 60);
    EXPECT_EQ(state.findInterface("maceth0")->tos, 46);
    EXPECT_EQ(state.ptp.logAnnounceInterval, -1);
    EXPECT_EQ(state.ptp.announceReceiptTimeout, 4);
    EXPECT_EQ(state.ptp.logDelayReqInterval, -2);
    EXPECT_EQ(state.tunnelAddr, "192.168.100.6");
    // Comparing the optional with 2 also fails when it is empty.
    EXPECT_EQ(state.rpFilter, 2);
    // A well-formed JSON body without "reconfig_cmd" is refused too.
    EXPECT_EQ(s.send("POST", "/hps/control/network/reconfig", json{{"cmd", "x"}}), 400);
}

TEST(hps_sim_server, IgmpJoinsAreListedAndLeftPerProcess)
{
    Started s;
    // Two settings per request, as one entry for each media port. An empty second group leaves
    // that entry's address and interface name empty, which stands for no join.
    auto body = [](int pid, const std::string& group, const std::string& group2) {
        return json{{"settings",
                     {{{"pid", pid}, {"dst_ip_addr", group}, {"if_name", "maceth0"}, {"ssm_source_addr", ""}},
                      {{"pid", pid}, {"dst_ip_addr", group2}, {"if_name", group2.empty() ? "" : "maceth1"},
                       {"ssm_source_addr", "10.0.0.1"}}}}};
    };
    EXPECT_EQ(s.send("POST", "/hps/control/igmp", body(11, "239.1.1.1", "")), 200);
    EXPECT_EQ(s.send("POST", "/hps/control/igmp", body(12, "239.1.1.2", "239.2.2.2")), 200);
    EXPECT_EQ(s.send("POST", "/hps/control/igmp", body(12, "239.1.1.2", "")), 200);  // no duplicate
    json list = s.data("/hps/control/igmp")["list"];
    // One join from process 11 and two from process 12: the empty entries are not listed, and the
    // repeated join adds nothing.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["pid"], 11);
    EXPECT_EQ(list[0]["dst_ip_addr"], "239.1.1.1");
    EXPECT_EQ(list[2]["dst_ip_addr"], "239.2.2.2");
    EXPECT_EQ(list[2]["ssm_source_addr"], "10.0.0.1");

    EXPECT_EQ(s.send("DELETE", "/hps/control/igmp", body(12, "239.1.1.2", "239.2.2.2")), 200);
    list = s.data("/hps/control/igmp")["list"];
    // Leaving with process 12's groups must not touch the join of process 11.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["pid"], 11);
    EXPECT_EQ(s.server.requests().back().method, "GET");
    // The log so far is three POSTs, a GET, the DELETE at index 4 and the last GET. A request
    // added above shifts this index.
    EXPECT_EQ(s.server.requests()[4].method, "DELETE");
    EXPECT_EQ(json::parse(s.server.requests()[4].body), body(12, "239.1.1.2", "239.2.2.2"));

    // Malformed bodies and unknown interfaces are refused.
    EXPECT_EQ(s.send("POST", "/hps/control/igmp", json{{"settings", 5}}), 400);
    json bad = body(13, "239.1.1.3", "");
    // No interface of that name is in the default state.
    bad["settings"][0]["if_name"] = "eth9";
    EXPECT_EQ(s.send("POST", "/hps/control/igmp", bad), 400);
    // Neither refused request may leave a join behind, so only the one of process 11 remains.
    EXPECT_EQ(s.server.snapshot().igmpJoins.size(), 1u);
}

TEST(hps_sim_server, FirmwareIsWrittenToTheSlotSelectedAtTheStart)
{
    HpsState initial = HpsState::defaults();
    // Long enough that the write is still on when looked at, however slow
    // the machine; the test then moves its end to now.
    initial.firmware.writeDuration = 1h;
    Started s(initial);
    EXPECT_EQ(s.data("/hps/firmware/status"), "idle");
    json info = s.data("/hps/firmware/info");
    EXPECT_EQ(info["User1"], "0123456789abcdef0123456789abcdef[Next Boot Image]");
    EXPECT_EQ(info["User2"], "fedcba9876543210fedcba9876543210");

    // A start without an image is refused.
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/control", json{{"start", true}, {"md5hush", ""}}), 409);

    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    // A short text whose MD5 is a published test value, so the expected digest does not depend on
    // the server's own hashing.
    std::string image("abc", 3);
    auto res = s.client->Post(kApi + "/hps/firmware/upload", uploadBody(boundary, "hps_user2.bin", image),
                              "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    HpsState state = s.server.snapshot();
    EXPECT_EQ(state.firmware.uploadName, "hps_user2.bin");
    EXPECT_EQ(state.firmware.uploadSize, 3u);
    EXPECT_EQ(state.firmware.uploadMd5, "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
    // The log must hold the raw multipart text, not just the file taken out of it.
    EXPECT_EQ(s.server.requests().back().body, uploadBody(boundary, "hps_user2.bin", image));

    // The host selects the slot to write, starts the write, then selects
    // the slot it boots from again while the write runs.
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/switch", json{{"image", 1}}), 200);
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/control", json{{"start", true}, {"md5hush", "aa"}}), 200);
    EXPECT_EQ(s.data("/hps/firmware/status"), "writing");
    // A second start is refused while a write is in progress.
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/control", json{{"start", true}, {"md5hush", "aa"}}), 409);
    // The slot to write was fixed at the start, so selecting slot 0 now must not redirect the
    // write.
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/switch", json{{"image", 0}}), 200);
    // The old digest stays visible until the write has ended.
    EXPECT_EQ(s.data("/hps/firmware/info")["User2"], "fedcba9876543210fedcba9876543210");
    // Goes through the mutex because the server's threads use the same state. The write counts as
    // finished once the clock has reached `busyUntil`, so the next request already sees it done.
    s.server.withState([](HpsState& st) { st.firmware.busyUntil = std::chrono::steady_clock::now(); });
    EXPECT_EQ(s.data("/hps/firmware/status"), "idle");
    info = s.data("/hps/firmware/info");
    EXPECT_EQ(info["User1"], "0123456789abcdef0123456789abcdef[Next Boot Image]");
    // The digest landed in User2 although slot 0 is selected by now, and the marker stayed with
    // User1.
    EXPECT_EQ(info["User2"], "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(s.server.snapshot().firmware.lastStartMd5, "aa");

    EXPECT_EQ(s.send("PATCH", "/hps/firmware/switch", json{{"image", 1}}), 200);
    info = s.data("/hps/firmware/info");
    EXPECT_EQ(info["User1"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(info["User2"], "900150983cd24fb0d6963f7d28e17f72[Next Boot Image]");
    // Only the two slots 0 and 1 exist.
    EXPECT_EQ(s.send("PATCH", "/hps/firmware/switch", json{{"image", 2}}), 400);

    // An upload without a "file" part is refused.
    res = s.client->Post(kApi + "/hps/firmware/upload", "plain", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST(hps_sim_server, AliveHwmonTcpdumpLogAndPtpAnswerAsTheHpsDoes)
{
    Started s;
    // The null value is sent as the JSON text "null"; these routes take what they need from the
    // path.
    EXPECT_EQ(s.send("POST", "/alive/4242", nullptr), 200);
    EXPECT_EQ(s.send("PATCH", "/alive/4242", nullptr), 200);
    EXPECT_EQ(s.send("PATCH", "/alive/4242", nullptr), 200);
    // `at` throws when the process id was never registered, which fails the test.
    auto alive = s.server.snapshot().alive.at(4242);
    EXPECT_EQ(alive.registrations, 1);
    EXPECT_EQ(alive.renewals, 2);

    json hwmon = s.data("/hps/hwmon/info");
    ASSERT_TRUE(hwmon.is_array());
    // Labels are collected first and then searched, so the test does not depend on the order of
    // the sensors.
    std::vector<std::string> labels;
    for (const auto& entry : hwmon) {
        labels.push_back(entry["label"]);
        EXPECT_TRUE(entry.contains("input"));
    }
    for (const char* label :
         {"FPGA FABRIC Digital Temperature #5", "Board Top Near FPGA Temperature",
          "Board Bottom Near CVL Temperature", "Board Rear Side Temperature",
          "Board Front Side Temperature", "QSFP1 Case Temperature", "QSFP2 Case Temperature",
          "Board Power"}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
    }

    EXPECT_EQ(s.send("POST", "/hps/control/tcpdump", json{{"if_name", "maceth1"}, {"second", 10u}}), 200);
    EXPECT_EQ(s.send("POST", "/hps/control/tcpdump", json{{"if_name", "eth7"}, {"second", 10u}}), 400);
    EXPECT_EQ(s.send("POST", "/hps/control/tcpdump", json{{"if_name", "maceth1"}, {"second", "x"}}), 400);
    // Only the valid request may start a session; the unknown interface and the text in place of a
    // number leave none.
    ASSERT_EQ(s.server.snapshot().tcpdumps.size(), 1u);
    EXPECT_EQ(s.server.snapshot().tcpdumps[0].seconds, 10u);

    // Read with the raw client because the log comes back as plain text, not inside a "data"
    // member.
    auto log = s.client->Get(kApi + "/hps/download/log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->body, s.server.snapshot().logText);

    json master = s.data("/hps/ptp/master");
    for (const char* key : {"currentUtcOffset", "currentUtcOffsetValid", "eth_num", "grandmasterIdentity",
                            "grandmasterPriority1", "grandmasterPriority2", "leap59", "leap61",
                            "logMinDelayReqInterval", "logSyncInterval", "parentIpAddr", "stepsRemoved",
                            "timeSource", "two_step_mode"}) {
        EXPECT_TRUE(master.contains(key)) << key;
    }
    // Some values are grouped into nested objects, so these checks look at the shape of the reply
    // as well as at its keys.
    EXPECT_EQ(master["grandmasterClockQuality"].size(), 3u);
    EXPECT_EQ(master["parentPortIdentity"]["portNumber"], 1);
    json management = s.data("/hps/ptp/management");
    EXPECT_EQ(management["masterLockingStatus"], 4);
    EXPECT_EQ(management["daylightSaving"].size(), 3u);
    EXPECT_EQ(management["defaultSystemFrameRate"]["numerator"], 60000);
    EXPECT_EQ(management["timeAddressFlags"]["drop_frame"], 1);

    auto missing = s.client->Get(kApi + "/hps/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Requests to unknown paths are recorded as well.
    EXPECT_EQ(s.server.requests().back().path, kApi + "/hps/nothing");
}

TEST(hps_sim_server, InjectedFaultsShapeTheAnswers)
{
    Started s;
    // setFaults replaces the whole set, so each step begins from an empty Faults and nothing
    // carries over from the step before.
    Faults f;
    f.errorStatus = 503;
    f.pathPrefix = "/hps/ptp";
    s.server.setFaults(f);
    EXPECT_EQ(s.client->Get(kApi + "/hps/ptp/master")->status, 503);
    EXPECT_EQ(s.client->Get(kApi + "/hps/info/networks")->status, 200);  // other paths unaffected

    f = Faults{};
    f.nonJson = true;
    // The fault is used up by the first request, so the second one to the same path gets the real
    // answer.
    f.count = 1;
    s.server.setFaults(f);
    auto res = s.client->Get(kApi + "/hps/firmware/status");
    // With exceptions turned off, a parse failure comes back as a discarded value.
    EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
    EXPECT_EQ(json::parse(s.client->Get(kApi + "/hps/firmware/status")->body)["data"], "idle");

    f = Faults{};
    // One key at the top level and one inside parentPortIdentity. Names must match in full, so
    // currentUtcOffsetValid has to stay.
    f.missingKeys = {"currentUtcOffset", "portNumber"};
    s.server.setFaults(f);
    json master = s.data("/hps/ptp/master");
    EXPECT_FALSE(master.contains("currentUtcOffset"));
    EXPECT_FALSE(master["parentPortIdentity"].contains("portNumber"));
    EXPECT_TRUE(master.contains("currentUtcOffsetValid"));

    f = Faults{};
    f.dataAsText = true;
    s.server.setFaults(f);
    // The reply itself is still JSON, but "data" is a string that has to be parsed a second time.
    json text = json::parse(s.client->Get(kApi + "/hps/ptp/management")->body)["data"];
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(json::parse(text.get<std::string>())["masterLockingStatus"], 4);

    f = Faults{};
    f.closeConnection = true;
    s.server.setFaults(f);
    // A reply cut off in the middle gives no result at all, not one with an error status.
    EXPECT_FALSE(s.client->Get(kApi + "/hps/info/networks"));

    f = Faults{};
    f.delay = 300ms;
    s.server.setFaults(f);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.client->Get(kApi + "/hps/info/networks")->status, 200);
    // Only a lower bound is checked, since a slow machine can add time but not take it away. The
    // delay stays well below the client's read timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    s.server.clearFaults();
    EXPECT_EQ(s.client->Get(kApi + "/hps/info/networks")->status, 200);
}

TEST(hps_sim_server, DownRefusesConnectionsAndComesBackAtTheSamePlace)
{
    Started s;
    // The system picked this port, so it is noted here to prove that reopening returns to it and
    // does not pick another.
    std::uint16_t port = s.server.port();
    Faults f;
    f.down = true;
    s.server.setFaults(f);
    auto fresh = s.makeClient();
    auto res = fresh->Get(kApi + "/hps/info/networks");
    ASSERT_FALSE(res);
    // The connection itself must fail; a listener that accepted and then dropped the request would
    // give another error.
    EXPECT_EQ(res.error(), httplib::Error::Connection);
    s.server.clearFaults();
    EXPECT_EQ(s.server.port(), port);
    EXPECT_EQ(s.makeClient()->Get(kApi + "/hps/info/networks")->status, 200);
}

TEST(hps_sim_server, MovesToAnotherPortAndStopsPromptlyDuringADelay)
{
    Started s;
    std::uint16_t first = s.server.port();
    ASSERT_TRUE(s.server.moveTo("127.0.0.1", 0));
    EXPECT_NE(s.server.port(), first);
    EXPECT_EQ(s.makeClient()->Get(kApi + "/hps/info/networks")->status, 200);
    httplib::Client old("127.0.0.1", first);
    old.set_connection_timeout(1);
    // Nothing listens at the old port after the move.
    EXPECT_FALSE(old.Get(kApi + "/hps/info/networks"));

    Faults f;
    f.delay = 1h;
    s.server.setFaults(f);
    // Runs in a thread of its own because the request blocks inside the delay while this thread
    // stops the server.
    std::thread caller([&] { s.makeClient()->Get(kApi + "/hps/info/networks"); });
    // The first recorded request came after the move, and the one to the old port never arrived,
    // so a count of two means the delayed request is in the server. Without this wait the stop
    // could come before it and prove nothing.
    ASSERT_TRUE(s.server.waitForRequests([](const auto& r) { return r.size() == 2; }, 30s));
    auto t0 = std::chrono::steady_clock::now();
    s.server.stop();
    // Far below the delay: the stop cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10min);
    caller.join();
    EXPECT_FALSE(s.server.started());
}

TEST(hps_sim_server, APortAlreadyTakenFailsAndTheOtherServerKeepsIt)
{
    Started first;
    HpsServer second;
    std::string error;
    // The second server must fail to bind, with a reason that names the address and port.
    EXPECT_FALSE(second.start("127.0.0.1", first.server.port(), &error));
    EXPECT_FALSE(second.started());
    EXPECT_EQ(error, "cannot bind 127.0.0.1:" + std::to_string(first.server.port()));
    // Stopping a server that never started has to be harmless.
    second.stop();
    // Every connection still reaches the first server.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(first.makeClient()->Get(kApi + "/hps/info/networks")->status, 200);
    }
    // Were the port shared, some of the five connections could have gone to the other listener and
    // this count would fall short.
    EXPECT_EQ(first.server.countRequests("GET", kApi + "/hps/info/networks"), 5u);
}

TEST(hps_sim_server, StartIsServingAtOnceAndAStopRightAfterItReturns)
{
    HpsServer server;
    // Repeated because a race between starting and stopping shows only now and then.
    for (int round = 0; round < 20; ++round) {
        std::string error;
        ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
        // No waiting: a started server accepts at once.
        httplib::Client client("127.0.0.1", server.port());
        auto res = client.Get(kApi + "/hps/info/networks");
        ASSERT_TRUE(res) << "round " << round;
        EXPECT_EQ(res->status, 200);
        // Starting a running server moves it to a new port. The stop comes straight after, with no
        // request in between, to catch a listener that is only just coming up.
        ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
        server.stop();
        EXPECT_FALSE(server.started());
    }
}

TEST(hps_sim_server, SharedStateIsSeenByBothSides)
{
    // The test keeps its own pointer to the state, in the role the card simulator has beside the
    // server.
    auto shared = std::make_shared<sim::hps::SharedHpsState>(HpsState::defaults(2));
    HpsServer server(shared);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    // The default is 4, so reading 3 over REST shows that the server answers from this very object
    // and not from a copy.
    shared->with([](HpsState& st) { st.management.masterLockingStatus = 3; });
    httplib::Client c("127.0.0.1", server.port());
    json management = json::parse(c.Get(kApi + "/hps/ptp/management")->body)["data"];
    EXPECT_EQ(management["masterLockingStatus"], 3);
    EXPECT_EQ(sim::hps::prefixOfNetmask("255.255.254.0"), 23);
    EXPECT_EQ(sim::hps::netmaskOfPrefix(23), "255.255.254.0");
    // Lengths 0 and 32 take branches of their own in netmaskOfPrefix, so both ends are checked
    // beside an ordinary value.
    EXPECT_EQ(sim::hps::netmaskOfPrefix(0), "0.0.0.0");
    EXPECT_EQ(sim::hps::netmaskOfPrefix(32), "255.255.255.255");
}

}  // namespace

// Checks that nesting depth is bounded and that even a very deep body gets an ordinary 400 reply
// instead of breaking the server.
TEST(hps_sim_server, RefusesRequestBodiesNestedTooDeep)
{
    Started s;
    // Well-formed for the route apart from a member nested past the bound.
    auto body = [](std::size_t depth) {
        return "{\"start\": false, \"md5hush\": \"\", \"pad\": " + std::string(depth, '[') + std::string(depth, ']')
               + "}";
    };
    // The body is put together as text, so the test never has to build a JSON value of that depth
    // itself.
    auto res = s.client->Patch(kApi + "/hps/firmware/control", body(200), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    res = s.client->Patch(kApi + "/hps/firmware/control", body(50000), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    res = s.client->Patch(kApi + "/hps/firmware/control", body(3), "application/json");
    ASSERT_TRUE(res);
    // Shows that the refusals above come from the depth and not from the extra member. Only 400 is
    // ruled out; which other status is right does not matter here.
    EXPECT_NE(res->status, 400) << res->body;
}
