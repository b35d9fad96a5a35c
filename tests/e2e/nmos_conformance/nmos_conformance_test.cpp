// The NMOS daemon against the AMWA NMOS Testing Tool: the real
// PelloryNMOSDaemon with two clients' devices (video and audio senders, a
// receiver each), in a network namespace of the test's own with its own
// D-Bus and Avahi daemons (Avahi on loopback only), and the tool's suites
// run there with DNS-SD by multicast on loopback or by unicast DNS from the
// tool's own DNS server on 127.0.0.1:53. A test fails on any test of the
// tool that fails or warns, but test_28 of IS-04-01 (it counts two devices
// that carry no asset tags, which are optional, as having the same tags).
//
// The tool is the read-only folder beside the checkout; setup.sh (run once
// by the CTest fixture) keeps its state under the build folder.

#include "tests/support/child_process.h"
#include "tests/support/dnssd_namespace.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kConfigurationFile =
    "/Library/Application Support/Pellory/.PelloryNMOSDaemonService/Configuration.json";
constexpr const char* kNodeID = "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e01";
// Clear of the tool's mock servers (5000-5399, 6000-6009).
constexpr int kNodePort = 18080;
constexpr const char* kUnicastDomain = "testsuite.nmos.tv";

struct Client {
    std::string identity, device, sender, receiver, audioSender;
    int port = 0;
};
const std::vector<Client> kClients{
    {"conformance.card0", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e10", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e20",
     "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e30", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e40", 5004},
    {"conformance.card1", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e11", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e21",
     "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e31", "0c6e7d3a-5b2f-4e1c-9a70-2f1d8b6c4e41", 5006},
};

struct SuiteCase {
    std::string name;       // of the CTest test
    std::string suite;      // the tool's
    std::string dnsSd;      // NMOS_TESTING_DNS_SD
    // Tests that must pass, not only not fail: they show DNS-SD and
    // registration really ran.
    std::vector<std::string> mustPass;
};

void PrintTo(const SuiteCase& c, std::ostream* os)
{
    *os << c.name;
}

bool unicast(const SuiteCase& c)
{
    return c.dnsSd == "unicast-loopback";
}

// The tool's results: every test's state and detail, in its order.
struct Result {
    std::string name, state, detail;
};

std::vector<Result> readResults(const std::filesystem::path& file, std::string* error)
{
    const json doc = json::parse(test::readFile(file), nullptr, false);
    std::vector<Result> results;
    if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array()) {
        *error = "no results in " + file.string();
        return results;
    }
    for (const json& r : doc["results"]) {
        std::string detail;
        if (r.contains("detail") && !r["detail"].is_null()) {
            detail = r["detail"].is_string() ? r["detail"].get<std::string>() : r["detail"].dump();
        }
        results.push_back({r.value("name", std::string()), r.value("state", std::string()), detail});
    }
    return results;
}

class NmosConformance : public testing::TestWithParam<SuiteCase> {
protected:
    void SetUp() override
    {
        // Another copy of the tool (a read-only one, say) may be named.
        const char* named = std::getenv("ZIR_NMOS_TESTING_DIR");
        tool_ = named && *named ? named : ZIR_NMOS_TESTING_DIR;
        state_ = ZIR_NMOS_TESTING_STATE;
        if (!std::filesystem::is_regular_file(tool_ / "run.sh")) {
            GTEST_SKIP() << "the AMWA NMOS Testing Tool is not at " << tool_.string();
        }
        if (!std::filesystem::exists(state_ / "cache" / "last_pull")) {
            FAIL() << "the tool is not set up in " << state_.string() << " (its setup.sh runs as the fixture "
                   << "nmos_conformance:setup)";
        }
        // The tool checks spec branches out in its cache as it goes: suites
        // side by side each want a copy of their own.
        std::error_code ec;
        std::filesystem::copy(state_ / "cache", root_.path() / "cache",
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              ec);
        ASSERT_FALSE(ec) << "cannot copy the tool's spec cache: " << ec.message();
        test::DnsSdNamespace::Options options;
        options.resolvConf = std::string("nameserver 127.0.0.1\n") +
                             (unicast(GetParam()) ? std::string("search ") + kUnicastDomain + "\n" : "");
        // The daemon builds its node only once it has a LAN interface.
        options.lanAddress = "10.79.0.1/24";
        ns_ = std::make_unique<test::DnsSdNamespace>(root_.path(), options);
        if (!ns_->skipReason().empty()) {
            GTEST_SKIP() << ns_->skipReason();
        }
        ASSERT_EQ(ns_->failure(), "");

        // No registry named: the node finds registries by DNS-SD. It
        // listens and advertises on loopback, where the tool is.
        root_.write(kConfigurationFile, std::string(R"({"node_uuid": ")") + kNodeID +
                                            R"(", "node_label": "Conformance Node", "http_port": )" +
                                            std::to_string(kNodePort) + R"(, "advertised_ip": "127.0.0.1"})");
        std::string error;
        daemon_ = ns_->spawn({(test::programDir() / "PelloryNMOSDaemon").string(), "--verbose"},
                             {.out = test::Redirect::append(daemonLog()), .err = test::Redirect::append(daemonLog())},
                             &error);
        ASSERT_TRUE(daemon_.started()) << error;
        ASSERT_TRUE(test::eventually([&] {
            return test::readFile(daemonLog()).find("listener resumed for") != std::string::npos || !daemon_.running();
        })) << test::readFile(daemonLog());
        for (const Client& c : kClients) {
            test::SpawnOptions options{.in = test::Redirect::pipe(), .out = test::Redirect::append(clientLog())};
            clients_.push_back(ns_->spawn({(test::programDir() / "nmos_test_client").string(), c.identity, c.device,
                                           c.sender, c.receiver, std::to_string(c.port), c.audioSender},
                                          options, &error));
            ASSERT_TRUE(clients_.back().started()) << error;
        }
        ASSERT_TRUE(test::eventually([&] { return nodeHasEveryResource(); }, 60s))
            << "the node does not show both clients' devices\n"
            << test::readFile(daemonLog());
    }

    void TearDown() override
    {
        for (auto& c : clients_) {
            c.write("quit\n");
            c.waitFor(10s);
        }
        daemon_.terminate(10s);
    }

    std::filesystem::path daemonLog() const { return root_.path() / "daemon.log"; }
    std::filesystem::path clientLog() const { return root_.path() / "clients.log"; }

    // The node's own API lists both devices with all their senders and
    // receivers.
    bool nodeHasEveryResource()
    {
        return ns_->ns().run([] {
            httplib::Client http("127.0.0.1", kNodePort);
            http.set_connection_timeout(5);
            http.set_read_timeout(5);
            std::set<std::string> ids;
            for (const char* kind : {"devices", "senders", "receivers"}) {
                const auto res = http.Get(std::string("/x-nmos/node/v1.3/") + kind + "/");
                const json list = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
                if (!list.is_array()) {
                    return false;
                }
                for (const json& item : list) {
                    ids.insert(item.value("id", std::string()));
                }
            }
            for (const Client& c : kClients) {
                for (const std::string& id : {c.device, c.sender, c.audioSender, c.receiver}) {
                    if (!ids.contains(id)) {
                        return false;
                    }
                }
            }
            return true;
        });
    }

    test::TempRoot root_;
    std::filesystem::path tool_;
    std::filesystem::path state_;
    std::unique_ptr<test::DnsSdNamespace> ns_;
    test::ChildProcess daemon_;
    std::vector<test::ChildProcess> clients_;
};

TEST_P(NmosConformance, EveryTestPassesOrDoesNotApply)
{
    const SuiteCase& c = GetParam();
    const std::filesystem::path out = root_.path() / "results";
    const std::filesystem::path log = root_.path() / "run.log";
    std::string error;
    const auto startedAt = std::chrono::steady_clock::now();
    auto run = ns_->spawn({"/bin/bash", (tool_ / "run.sh").string(), "-o", out.string(), "127.0.0.1",
                           std::to_string(kNodePort)},
                          {.out = test::Redirect::append(log),
                           .err = test::Redirect::append(log),
                           .env = {{"NMOS_SUITES", c.suite},
                                   {"NMOS_TESTING_DNS_SD", c.dnsSd},
                                   {"NMOS_TESTING_CACHE", (root_.path() / "cache").string()},
                                   {"NMOS_TESTING_TOOLS", (state_ / "tools").string()},
                                   {"NMOS_SUITE_TIMEOUT", "780"}}},
                          &error);
    ASSERT_TRUE(run.started()) << error;
    const auto status = run.waitFor(800s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    RecordProperty("suite_seconds", std::to_string(static_cast<int>(seconds)));
    const std::string printed = test::readFile(log);
    std::cout << printed << "[ measured ] " << c.name << " ran " << static_cast<int>(seconds) << " s" << std::endl;
    ASSERT_TRUE(status) << "run.sh did not end";

    const auto results = readResults(out / (c.suite + ".json"), &error);
    ASSERT_FALSE(results.empty()) << error << "\n" << printed << "\n" << test::readFile(out / (c.suite + ".log"));
    std::string failures;
    std::set<std::string> passed;
    for (const Result& r : results) {
        if (r.state == "Pass") {
            passed.insert(r.name);
        }
        const bool ignored = c.suite == "IS-04-01" && r.name == "test_28";
        if ((r.state == "Fail" || r.state == "Warning") && !ignored) {
            failures += "\n  " + r.name + " " + r.state + ": " + r.detail;
        }
    }
    EXPECT_EQ(failures, "") << "\ndaemon log:\n"
                            << test::readFile(daemonLog()) << "\ntool log:\n"
                            << test::readFile(out / (c.suite + ".log"));
    for (const std::string& name : c.mustPass) {
        EXPECT_TRUE(passed.contains(name)) << name << " did not pass";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, NmosConformance,
    testing::Values(SuiteCase{"IS0401Multicast", "IS-04-01", "loopback", {"test_15", "test_16", "test_16_01", "test_21"}},
                    SuiteCase{"IS0401Unicast", "IS-04-01", "unicast-loopback",
                              {"test_02", "test_15", "test_16", "test_16_01", "test_21"}},
                    SuiteCase{"IS0403", "IS-04-03", "loopback", {}}),
    [](const testing::TestParamInfo<SuiteCase>& info) { return info.param.name; });

}  // namespace
