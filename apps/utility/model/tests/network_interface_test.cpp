/*
 * Checks how network interfaces are named, classified and listed. The first two tests call the
 * model directly in this process. The last two go through runProbe(), which starts a helper
 * program, splits its tab-separated output into a ProbeResult and lets the test compare that with
 * exact lists. The helper needs root and its own namespaces, so a test has to look at skip before
 * it reads the other fields.
 */
#include "apps/utility/model/network_interface.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

namespace {

using brimlow::NetworkInterface;
using namespace std::chrono_literals;

TEST(NetworkInterface, NamesWithoutASystemRecord)
{
    // Names no interface of this machine has: the name rules alone decide.
    const struct {
        const char* name;
        // Expected display name, nullopt where no naming rule fits. The classification check then
        // gets the raw name in its place, as for xyz77.
        std::optional<std::string> display;
        bool ethernet;
    } cases[] = {
        {"en77", "Ethernet77", true},
        {"eth77", "Ethernet77", true},
        {"utun77", "VPN", false},
        {"wg77", "VPN", false},
        {"bridge77", "Bridge", false},
        {"xyz77", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkInterface::displayName(c.name), c.display) << c.name;
        EXPECT_EQ(NetworkInterface::isEthernetInterface(c.name, c.display.value_or(c.name)), c.ethernet) << c.name;
    }
    // An "en" name alone does not make an Ethernet interface: the display name "Wi-Fi" rules it
    // out, while en77 passes above with "Ethernet77".
    EXPECT_FALSE(NetworkInterface::isEthernetInterface("en78", "Wi-Fi"));
    EXPECT_EQ(NetworkInterface::macAddress("en77"), std::nullopt);
    EXPECT_EQ(NetworkInterface::ipv4Address("en77"), std::nullopt);
    EXPECT_EQ(NetworkInterface::displayName("../../etc"), std::nullopt);
}

TEST(NetworkInterface, LoopbackIsNeverListed)
{
    for (const auto& i : NetworkInterface::availableInterfaces(false, false)) {
        // With position 0, rfind can match only at the start, so 0 means that the id begins with
        // "lo" and npos that it does not.
        EXPECT_NE(i.id.rfind("lo", 0), 0u) << i.id;
    }
}

struct Listed {
    std::string name, mac, ip;
    bool active = false, ethernet = false;
};

struct ProbeResult {
    std::string skip;  // why the namespace test cannot run here
    // The ids keep the order of the helper's output, which the sorting checks rely on.
    std::map<std::string, std::vector<std::string>> order;  // query to ids
    std::map<std::string, Listed> all;
    std::map<std::string, std::string> sysfsAddress;
};

ProbeResult runProbe(const std::string& set)
{
    ProbeResult result;
    if (::geteuid() != 0) {
        result.skip = "needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) for network and mount namespaces";
        return result;
    }
    test::SpawnOptions options;
    options.out = test::Redirect::pipe();
    std::string error;
    auto probe = test::ChildProcess::spawn({(test::programDir() / "netif_namespace_probe").string(), set}, options,
                                           &error);
    EXPECT_TRUE(probe.started()) << error;
    // The output is read before waiting for the exit, so that the helper does not block on a full
    // pipe.
    while (auto line = probe.readLine(60s)) {
        std::istringstream fields(*line);
        std::vector<std::string> f;
        for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
        }
        // Three fields give an address record, seven a listed interface: query, id, name, mac, ip,
        // active, ethernet. Lines of another length are ignored.
        if (f.size() == 3 && f[0] == "sysfs") {
            result.sysfsAddress[f[1]] = f[2];
        } else if (f.size() == 7) {
            result.order[f[0]].push_back(f[1]);
            // The same id can come back under several queries; its details are taken from "all"
            // alone.
            if (f[0] == "all") {
                result.all[f[1]] = {f[2], f[3], f[4], f[5] == "1", f[6] == "1"};
            }
        }
    }
    const auto status = probe.waitFor(60s);
    EXPECT_TRUE(status);
    // No status within the wait becomes -1, which is neither skip code and so fails the comparison
    // with 0.
    const int code = status ? test::exitCodeOf(*status) : -1;
    if (code == 77) {
        result.skip = "network and mount namespaces are not available here";
    } else if (code == 78) {
        result.skip = "this kernel cannot make the " + set + " links";
    } else {
        EXPECT_EQ(code, 0);
    }
    return result;
}

TEST(NetworkInterface, ListsWhatANamespaceWithDummyAndVethLinksHolds)
{
    auto r = runProbe("dummy-veth");
    if (!r.skip.empty()) {
        GTEST_SKIP() << r.skip;
    }
    // Sorted by display name; each interface once although enx0 has
    // link-level, IPv4 and IPv6 entries; no loopback.
    EXPECT_EQ(r.order["all"], (std::vector<std::string>{"enx0", "wg0", "dummyplain", "vethA", "vethB"}));
    EXPECT_EQ(r.order["active"], (std::vector<std::string>{"enx0", "wg0"}));
    EXPECT_EQ(r.order["ethernet"], (std::vector<std::string>{"enx0", "dummyplain", "vethA", "vethB"}));
    // The intersection of the two lists above: wg0 is active but a VPN, and dummyplain and the
    // veth pair are not active.
    EXPECT_EQ(r.order["activeEthernet"], (std::vector<std::string>{"enx0"}));

    EXPECT_EQ(r.all["enx0"].name, "Ethernetx0");
    EXPECT_EQ(r.all["enx0"].mac, "02:00:00:00:00:01");
    EXPECT_EQ(r.all["enx0"].ip, "10.77.0.1");
    EXPECT_EQ(r.all["wg0"].name, "VPN");
    EXPECT_FALSE(r.all["wg0"].ethernet);
    EXPECT_EQ(r.all["dummyplain"].name, "dummyplain");
    EXPECT_EQ(r.all["dummyplain"].ip, "-");
    EXPECT_FALSE(r.all["dummyplain"].active);
    // Up, but its peer is down: not running.
    EXPECT_EQ(r.all["vethA"].mac, "02:00:00:00:00:0a");
    EXPECT_FALSE(r.all["vethA"].active);
    EXPECT_EQ(r.all["vethB"].mac, r.sysfsAddress["vethB"]);
}

TEST(NetworkInterface, ListsWhatANamespaceWithBuiltInLinksHolds)
{
    auto r = runProbe("builtin");
    if (!r.skip.empty()) {
        GTEST_SKIP() << r.skip;
    }
    // "EthernetT" sorts before "Ethernetx0": byte order of the names.
    EXPECT_EQ(r.order["all"], (std::vector<std::string>{"br0", "ethT", "enx0", "vpnx", "plain0"}));
    EXPECT_EQ(r.order["active"], (std::vector<std::string>{"enx0"}));
    EXPECT_EQ(r.order["ethernet"], (std::vector<std::string>{"ethT", "enx0", "plain0"}));
    EXPECT_EQ(r.order["activeEthernet"], (std::vector<std::string>{"enx0"}));

    EXPECT_EQ(r.all["br0"].name, "Bridge");
    EXPECT_FALSE(r.all["br0"].ethernet);
    EXPECT_EQ(r.all["enx0"].name, "Ethernetx0");
    EXPECT_EQ(r.all["enx0"].ip, "10.77.0.1");
    EXPECT_EQ(r.all["enx0"].mac, r.sysfsAddress["enx0"]);
    // Six pairs of hex digits and five colons: 6 * 2 + 5 = 17.
    EXPECT_EQ(r.all["enx0"].mac.size(), 17u);
    // A tap that is up without a reader has no carrier: not running.
    EXPECT_EQ(r.all["ethT"].name, "EthernetT");
    EXPECT_FALSE(r.all["ethT"].active);
    // A TUN device: no link-level address, "VPN" by its link type.
    EXPECT_EQ(r.all["vpnx"].name, "VPN");
    EXPECT_EQ(r.all["vpnx"].mac, "-");
    EXPECT_FALSE(r.all["vpnx"].ethernet);
    EXPECT_EQ(r.all["plain0"].ip, "-");
}

}  // namespace
