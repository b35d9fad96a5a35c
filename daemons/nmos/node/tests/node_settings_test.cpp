// The node's settings checks (shared with the daemon's update check), and a
// node whose text cannot be serialised as it stands.

#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/node/node_settings.h"

#include "tests/support/eventually.h"
#include "tests/support/http_stand_in.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* kNodeID = "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01";
constexpr const char* kDeviceID = "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a02";

// The baseline must itself pass every check, or a case could be refused for something other than
// its own change.
nmos::NodeSettingsValues good()
{
    // The values are positional, so their order has to follow the members of NodeSettingsValues.
    return {8000, kNodeID, "Studio A", "", std::string("10.0.0.5"), 3200, std::string("v1.3"),
            std::string("10.0.0.6"), "studio-a"};
}

TEST(NodeSettingsChecks, EachRefusalNamesItsKeyAndReason)
{
    using Values = nmos::NodeSettingsValues;
    // The hostname rows pin the limit from both sides: 63 characters pass, 64 are refused. A
    // hostname refusal is expected under the key node_label.
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Values&);
        const char* key;  // "" when accepted
        const char* reason;
    } cases[] = {
        {"good", [](Values&) {}, "", ""},
        {"no registry", [](Values& v) { v.registryIPAddress.reset(); v.registryPort = 0; }, "", ""},
        {"HTTP port high", [](Values& v) { v.httpPort = 65536; }, "http_port", "HTTP port"},
        {"node ID version 0", [](Values& v) { v.nodeID = "5b3c0b4e-8e1a-0f0e-9d5b-2f6f1f0c1a01"; }, "node_uuid",
         "RFC 4122"},
        {"node ID variant c", [](Values& v) { v.nodeID = "5b3c0b4e-8e1a-4f0e-cd5b-2f6f1f0c1a01"; }, "node_uuid",
         "RFC 4122"},
        {"label not UTF-8", [](Values& v) { v.label = "Studio \xFF\xFE"; }, "node_label", "UTF-8"},
        {"description not UTF-8", [](Values& v) { v.description = "\xC3"; }, "node_description", "UTF-8"},
        {"registry host name", [](Values& v) { v.registryIPAddress = "registry.local"; }, "registry_ip",
         "registry address"},
        {"registry port 0", [](Values& v) { v.registryPort = 0; }, "registry_port", "registry port"},
        {"registry version v1.2", [](Values& v) { v.registryVersion = "v1.2"; }, "registry_version", "v1.3"},
        {"advertised not an address", [](Values& v) { v.advertisedIPAddress = "1.2.3"; }, "advertised_ip",
         "advertised address"},
        {"hostname of 64", [](Values& v) { v.hostname = std::string(64, 'a'); }, "node_label", "hostname"},
        {"hostname of 63", [](Values& v) { v.hostname = std::string(63, 'a'); }, "", ""},
        {"hostname with a dot", [](Values& v) { v.hostname = "a.b"; }, "node_label", "hostname"},
    };
    for (const auto& c : cases) {
        Values v = good();
        c.change(v);
        const auto problem = nmos::checkNodeSettings(v);
        // An empty key marks an accepted case. The message dereferences problem only when the
        // expectation fails, which is when it holds a value.
        if (*c.key == '\0') {
            EXPECT_FALSE(problem) << c.name << ": " << problem->key << ": " << problem->reason;
            continue;
        }
        // Asserted rather than expected because the next lines dereference problem; a failure here
        // also skips the remaining cases.
        ASSERT_TRUE(problem) << c.name;
        EXPECT_EQ(problem->key, c.key) << c.name;
        EXPECT_NE(problem->reason.find(c.reason), std::string::npos) << c.name << ": " << problem->reason;
    }
}

// A label that is not UTF-8 on a device of a registered node: the
// registration carries on (with replacement characters) and the process
// lives, where it used to end with an exception on the registration thread.
TEST(NodeText, ADeviceLabelThatIsNotUtf8DoesNotEndTheProcess)
{
    // Declared before the registry, whose handler captures both by reference, so they are
    // destroyed after it.
    std::mutex mutex;
    std::vector<json> posted;
    test::HttpStandIn registry;
    registry.server().Post(R"(/x-nmos/registration/v1\.3/resource)",
                           [&](const httplib::Request& req, httplib::Response& res) {
                               {
                                   std::lock_guard lock(mutex);
                                   // With exceptions off, a malformed body becomes a discarded
                                   // value that the test thread reports later, instead of a throw
                                   // inside the handler.
                                   posted.push_back(json::parse(req.body, nullptr, false));
                               }
                               res.status = 201;
                               res.set_content("{}", "application/json");
                           });
    registry.server().Post(R"(/x-nmos/registration/v1\.3/health/nodes/(.+))",
                           [](const httplib::Request&, httplib::Response& res) {
                               res.status = 200;
                               res.set_content(R"({"health":"1:0"})", "application/json");
                           });
    const int port = registry.start();
    ASSERT_GT(port, 0);
    std::string error;
    auto node = nmos::NMOSNode::initWithHTTPPort(0, kNodeID, "Node", "", std::string("127.0.0.1"), port,
                                                 std::string("v1.3"), std::nullopt, "node", &error);
    ASSERT_NE(node, nullptr) << error;
    // The bytes FF and FE never occur in valid UTF-8.
    ASSERT_TRUE(node->addDeviceWithLabel("Cam \xFF\xFE", std::nullopt, kDeviceID));
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(test::eventually([&] { return node->registered(); }));
    // The handler may still append while the loop reads.
    std::lock_guard lock(mutex);
    bool deviceSeen = false;
    for (const auto& body : posted) {
        ASSERT_FALSE(body.is_discarded());
        if (body.value("type", "") == "device") {
            deviceSeen = true;
            // Each invalid byte becomes one U+FFFD, encoded as EF BF BD, so the two bad bytes turn
            // into six.
            EXPECT_EQ(body["data"]["label"], "Cam \xEF\xBF\xBD\xEF\xBF\xBD");
        }
    }
    // Without this flag the loop would pass even if no device had been posted.
    EXPECT_TRUE(deviceSeen);
    node->stop();
}

}  // namespace
