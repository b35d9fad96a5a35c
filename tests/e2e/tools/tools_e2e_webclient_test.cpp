// zirWebClient against the HPS REST servers of booted simulated cards, each
// option, the card choice by interface name and the exit statuses.
#include <fstream>
#include <string>

#include "tests/e2e/tools/tools_e2e_support.h"

namespace {

using nlohmann::json;
using tools_e2e::Result;
using tools_e2e::run;
using tools_e2e::simctl;

const std::string kRule = "===============================";

std::string title(const std::string& text)
{
    return "\n" + kRule + "\n" + text + "\n" + kRule + "\n";
}

class WebClient : public tools_e2e::ToolsE2E {
protected:
    void SetUp() override
    {
        ToolsE2E::SetUp();
        // The HPS servers belong to booted cards, so the boot comes first, but not after a base
        // SetUp() that skipped or failed.
        if (!IsSkipped() && !HasFatalFailure()) {
            bootCards();
        }
    }
    // Asks the simulator afresh on each call, so a counter read after a tool run includes that
    // run.
    json hps(int card) { return simctl({{"cmd", "hps_state"}, {"card", card}}); }
};

TEST_F(WebClient, InformationOfTheCardNamedByInterface)
{
    // maceth2 is the first port of the second booted card.
    Result result = run("zirWebClient", {"-N", "maceth2", "-i"});
    EXPECT_EQ(result.status, 0) << result.err;
    const json interfaces = hps(1)["interfaces"];
    // The expected text is built from the simulator's own interface list, so the test follows the
    // card's state instead of fixed addresses.
    std::string expected = title("HPS Interface");
    for (const json& item : interfaces) {
        expected += "interface name: " + item["name"].get<std::string>() + "\n" +
                    "ip address    : " + item["ip_addr"].get<std::string>() + "\n" +
                    "mac address   : " + item["hw_addr"].get<std::string>() + "\n" +
                    "net mask      : " + item["netmask"].get<std::string>() + "\n";
    }
    EXPECT_EQ(result.out.rfind(expected, 0), 0u) << result.out;
    // Needed besides the comparison above: if the simulator listed no interfaces, the expected
    // text would be the bare title and would match anyway. This address belongs to card 1 alone.
    EXPECT_NE(result.out.find("192.168.11.2"), std::string::npos);
    EXPECT_NE(result.out.find(title("HPS Image Info") + "User1: "), std::string::npos);
    EXPECT_NE(result.out.find(title("HPS Hardware Monitor") + "Temperature\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nPower\nBoard: "), std::string::npos);

    // "-n" wins over "-N" given after it.
    result = run("zirWebClient", {"-n", "127.0.0.2", std::to_string(port_), "-N", "maceth2", "-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("ip address    : 192.168.10.2\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("192.168.11.2"), std::string::npos);
}

TEST_F(WebClient, FirmwareUpdateRunsToIdleAndImageSwitch)
{
    const std::string image = (root_.path() / "update.bin").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(image, std::ios::binary) << std::string(20000, 'F');
    Result result = run("zirWebClient", {"-N", "maceth0", "-f", image});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Start Update Firmware\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nCompleted Update process\nNote: The OS needs to be restarted.\n"), std::string::npos);
    // Both counters are checked: the image must reach the named card once and the other card not
    // at all.
    EXPECT_EQ(hps(0)["firmware_writes"], 1);
    EXPECT_EQ(hps(1)["firmware_writes"], 0);

    result = run("zirWebClient", {"-N", "maceth0", "-f", (root_.path() / "none.bin").string()});
    // A missing local file has its own exit status, 4, and the message names the path.
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, "File '" + (root_.path() / "none.bin").string() + "' does not exist.\n");

    result = run("zirWebClient", {"-N", "maceth1", "-s", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Note: The OS needs to be restarted.\n");
    // maceth1 is the second port of card 0. After "-s 1" the information shows User2, where the
    // first test finds User1 on a card that was not switched.
    const Result info = run("zirWebClient", {"-N", "maceth1", "-i"});
    EXPECT_NE(info.out.find("User2: "), std::string::npos);

    result = run("zirWebClient", {"-N", "maceth0", "-s", "3"});
    EXPECT_EQ(result.status, 2);
    // Compared character for character, including the tool's spelling.
    EXPECT_EQ(result.err, "ERR: Invalid Arugment value. Check argument=3\n");
}

TEST_F(WebClient, ListsCaptureLogPtpAndVersion)
{
    Result result = run("zirWebClient", {"-N", "maceth0", "-m"});
    EXPECT_EQ(result.out, title("HPS IGMP List") + "No IGMP Join\n");
    // Two names with two roles: "-N maceth3" chooses the card, here card 1, since each card has
    // two ports. "maceth1" is the capture interface passed to that card, and 5 is the capture time
    // in seconds.
    result = run("zirWebClient", {"-N", "maceth3", "-t", "maceth1", "5"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(hps(1)["tcpdumps"], 1);
    const std::string log = (root_.path() / "hps.log").string();
    result = run("zirWebClient", {"-N", "maceth0", "-g", log});
    EXPECT_EQ(result.status, 0) << result.err;
    // The content of the log is left open; the test only requires that something was written to
    // the given path.
    EXPECT_FALSE(test::readFile(log).empty());
    result = run("zirWebClient", {"-N", "maceth0", "-p"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(title("PTP Info") + "{\n    \"currentUtcOffset\": 37,", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\"masterLockingStatus\""), std::string::npos);
    // Needs neither "-n" nor "-N", because the version is printed without a server.
    result = run("zirWebClient", {"-v"});
    EXPECT_EQ(result.out, "Lib hpsClient    : 3.0.0\n");
}

TEST_F(WebClient, OpeningFailuresAndCommandLine)
{
    // `err` is compared in full here. An empty `err` together with status 2 stands for a usage
    // text on standard output.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 3 means that no server was chosen, 1 that the one given with "-n" could not be
    // opened, and 2 that an argument was wrong or the interface unknown. Choosing a card and
    // asking for nothing is a success. The port from freePort() has been closed again, so nobody
    // answers there.
    const Case cases[] = {
        {"no server given", {"-i"}, 3, "ERR: Input option\n"},
        {"unknown interface", {"-N", "maceth9", "-m"}, 2, "ERR: open_config invalid JSON\n"},
        {"nobody at the port", {"-n", "127.0.0.2", std::to_string(tools_e2e::freePort()), "-m"}, 1,
         "ERR: open_config invalid option\n"},
        {"port not a number", {"-n", "127.0.0.2", "http", "-m"}, 1, "ERR: open_config invalid option\n"},
        {"option without argument", {"-f"}, 2, ""},
        {"unknown option", {"-z"}, 2, ""},
        {"settings only", {"-N", "maceth0"}, 0, ""},
        {"capture seconds not a number", {"-N", "maceth0", "-t", "maceth0", "ten"}, 2,
         "ERR: Invalid Arugment value. Check argument=ten\n"},
    };
    for (const Case& c : cases) {
        const Result result = run("zirWebClient", c.args);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        // Picks the rows where the command line itself could not be parsed; the others with status
        // 2 name their reason on standard error.
        if (c.status == 2 && c.err.empty()) {
            EXPECT_EQ(result.out.rfind("Application Version: 1.0.1\nUsage: zirWebClient [options]\n", 0), 0u)
                << c.name;
        }
    }
    const Result help = run("zirWebClient", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  -t <ifname> <time>  : Start tcpdump with the specified ifname and capture time "
                            "seconds.\n  -g <log_path>       : Get log to temporary path.\n"),
              std::string::npos);
}

}  // namespace
