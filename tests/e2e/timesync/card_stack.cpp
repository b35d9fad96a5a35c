/*
 * Brings up a simulated set of cards and runs real programs against it, so that tests can read
 * their output, exit status and capabilities. Starting the stack launches the host, gets each
 * card's HPS running and records the port it reports, and only then writes the device
 * configurations and the boot file, since both carry those ports. Selecting a PTP card later
 * rewrites the same configurations from the stored ports, so it depends on a successful start.
 * Programs run as separate children whose output goes to files below the test root; the text
 * helpers work on what is read back from them.
 */
#include "tests/e2e/timesync/card_stack.h"

#include <cerrno>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tests/support/temp_root.h"

namespace zir_e2e {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kHpsAddress = "127.0.0.2";
constexpr std::uint32_t kHpsIp = 0x7F000002;
constexpr const char* kBootFile = "/Library/Application Support/Brimlow/config/hps_boot.json";

// The boot configuration the SDK loads: one entry per card, as the boot
// program leaves it.
std::string bootFile(const std::vector<std::uint16_t>& ports)
{
    json devices = json::array();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string primary = "192.168." + std::to_string(10 + i) + ".2";
        const std::string secondary = "192.168." + std::to_string(110 + i) + ".2";
        devices.push_back(
            {{"device_id", i},
             {"chip_id", ""},
             {"maceth0", {{"ip_addr", primary}, {"netmask", "255.255.255.0"}, {"tos", 184}, {"ttl", 64}, {"vlan_id", 0}}},
             {"maceth1",
              {{"ip_addr", secondary}, {"netmask", "255.255.255.0"}, {"tos", 184}, {"ttl", 64}, {"vlan_id", 0}}},
             {"hps_access", {{"ip_addr", kHpsAddress}, {"port", ports[i]}, {"ifnames", {"maceth0", "maceth1"}}}}});
    }
    // The top-level server port is the first card's; 8080 only fills the field when there are no
    // cards, where ports[0] would be out of range.
    const json file = {{"version", 2},
                       {"mactun", {{"ip_addr", kHpsAddress}, {"server_port", ports.empty() ? 8080 : ports[0]}}},
                       {"ptp",
                        {{"announceReceiptTimeout", 3},
                         {"domainNumber", 127},
                         {"logAnnounceInterval", -2},
                         {"logDelayReqInterval", -3},
                         {"unicast_delay_req", 0}}},
                       {"devices", devices}};
    return file.dump(4);
}

// Drops CAP_SYS_TIME for good: from the bounding set (so that executing a
// program, even as root, cannot give it back) and from the effective,
// permitted and inheritable sets. Runs in the forked child: system calls
// only.
bool dropTimeCapability()
{
    // EINVAL is tolerated and the other sets are still reduced; any other error, such as EPERM
    // when the child lacks CAP_SETPCAP, gives false.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0 && errno != EINVAL) {
        return false;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Reads the current sets first, because capset replaces them whole: only the one bit may
    // change, and the program keeps its other capabilities.
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Version 3 spreads the capabilities over 32-bit words. CAP_SYS_TIME is number 25, so this is
    // word 0 and the mask is 1 << 25.
    const unsigned word = CAP_TO_INDEX(CAP_SYS_TIME);
    const std::uint32_t mask = CAP_TO_MASK(CAP_SYS_TIME);
    data[word].effective &= ~mask;
    data[word].permitted &= ~mask;
    data[word].inheritable &= ~mask;
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". A last line still being written, without its newline, is returned as it stands.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// ---- CardStack ---------------------------------------------------------------------

bool CardStack::start(unsigned cards, std::string* error, const std::vector<std::string>& extraArgs)
{
    cards_ = cards;
    std::vector<std::string> args = {"--simulate", std::to_string(cards)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!host_.start(args)) {
        *error = "the driver host did not start";
        return false;
    }
    // Each card has two functions, so two cards are ready once four are served.
    if (!host_.waitReady(2 * cards)) {
        *error = "the driver host did not serve " + std::to_string(2 * cards) + " functions:\n" + host_.log();
        return false;
    }
    // Ports of an earlier host are stale after killHost() and a new start; leftovers would also
    // shift the index that ties a port to its card.
    hpsPorts_.clear();
    for (unsigned i = 0; i < cards; ++i) {
        // Port 0: the HPS picks a free port, so that tests run side by side.
        json reply = control({{"cmd", "hps_port"}, {"card", i}, {"port", 0}});
        // Each request is sent only if the one before succeeded, so the reply that reaches the
        // check below is either the first failure or the final state, and the error text shows the
        // step that failed.
        if (reply.value("ok", false)) {
            reply = control({{"cmd", "boot_mode"}, {"card", i}, {"mode", "running"}, {"address", kHpsAddress}});
        }
        if (reply.value("ok", false)) {
            reply = control({{"cmd", "hps_state"}, {"card", i}});
        }
        if (!reply.value("ok", false) || !reply.contains("port")) {
            *error = "card " + std::to_string(i) + ": the HPS did not run: " + reply.dump();
            return false;
        }
        hpsPorts_.push_back(reply["port"].get<std::uint16_t>());
    }
    // Runs after the loop that fills hpsPorts_, which writeDeviceConf() indexes by card. No card
    // is PTP-selected until selectPtpCard() is called.
    for (unsigned i = 0; i < cards; ++i) {
        if (!writeDeviceConf(i, false, error)) {
            return false;
        }
    }
    const std::filesystem::path file = platform::paths::fixed(kBootFile);
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // start() returns and a program can read it.
    std::ofstream(file) << bootFile(hpsPorts_);
    return true;
}

bool CardStack::killHost()
{
    return host_.stop(SIGKILL).has_value();
}

bool CardStack::writeDeviceConf(unsigned card, bool selected, std::string* error)
{
    // Both functions of card i sit on bus 3 + i, function 0 the ST 2110 one.
    for (const std::uint32_t type : {std::uint32_t{pf0_st2110_id}, std::uint32_t{pf1_cpeng_id}}) {
        driver_e2e::Connection connection;
        // Functions are numbered in pairs: card 0 has 0 and 1, card 1 has 2 and 3.
        const unsigned index = 2 * card + (type == pf0_st2110_id ? 0 : 1);
        if (connection.open(index, type) != 0) {
            *error = "cannot open function " + std::to_string(index);
            return false;
        }
        ziruio_device_conf conf{};
        conf.card_index = static_cast<std::uint8_t>(card);
        // The card number goes into the third octet. For card 1, 10 + 1 is 0x0B, giving
        // 0xC0A80B02, which is 192.168.11.2. The second address starts at 110, so the octet holds
        // only up to card 145.
        conf.maceth0 = 0xC0A80002u | ((10u + card) << 8);
        conf.maceth1 = 0xC0A80002u | ((110u + card) << 8);
        conf.hps_ip = kHpsIp;
        conf.hps_port = hpsPorts_.at(card);
        // Only the ST 2110 function carries the selection; the other function of a selected card
        // still gets 0.
        conf.ptp_selected = (selected && type == pf0_st2110_id) ? 1 : 0;
        const std::uint32_t status = connection.callIn(ExternalMethodType_SetDeviceConf, conf);
        if (status != 0) {
            *error = "set_device_conf of function " + std::to_string(index) + " gave " + std::to_string(status);
            return false;
        }
    }
    return true;
}

bool CardStack::selectPtpCard(int card, std::string* error)
{
    // Rewrites every card, not just the chosen one, so that an earlier selection is cleared. With
    // -1 no index matches and none stays selected. A failure midway leaves the earlier cards
    // already rewritten.
    for (unsigned i = 0; i < cards_; ++i) {
        if (!writeDeviceConf(i, static_cast<int>(i) == card, error)) {
            return false;
        }
    }
    return true;
}

bool CardStack::stopHps(unsigned card, std::string* error)
{
    json reply = control({{"cmd", "hps_fault"}, {"card", card}, {"down", true}});
    if (!reply.value("ok", false)) {
        // The second way to take the HPS down, tried only when the simulator refuses the fault
        // request; the error then holds this later reply.
        reply = control({{"cmd", "boot_mode"}, {"card", card}, {"mode", "power_cycle"}});
    }
    if (!reply.value("ok", false)) {
        *error = reply.dump();
        return false;
    }
    return true;
}

json CardStack::control(const json& request)
{
    return driver_e2e::simctl(request);
}

json CardStack::controlOk(const json& request)
{
    json reply = control(request);
    // An EXPECT records the failure without ending the test, so the caller still receives the
    // reply and must not assume it succeeded.
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply;
}

// ---- Program ----------------------------------------------------------------------

bool Program::start(const std::string& name, const std::vector<std::string>& args, Options options)
{
    // Shared by all Program objects in the test process, so running the same program twice gives
    // separate files, such as name.1.out and name.2.out, and the truncation below cannot erase an
    // earlier run's output.
    static int serial = 0;
    ++serial;
    const std::filesystem::path root = platform::paths::root();
    outFile_ = root / (name + "." + std::to_string(serial) + ".out");
    errFile_ = root / (name + "." + std::to_string(serial) + ".err");
    test::SpawnOptions spawn;
    spawn.in = test::Redirect::devNull();
    spawn.out = test::Redirect::truncate(outFile_);
    spawn.err = test::Redirect::truncate(errFile_);
    if (options.withoutTimeCapability) {
        spawn.beforeExec = dropTimeCapability;
    }
    std::vector<std::string> argv{(test::programDir() / name).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = test::ChildProcess::spawn(argv, spawn);
    return process_.started();
}

bool Program::running()
{
    return process_.running();
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout)
{
    return process_.waitFor(timeout);
}

std::optional<int> Program::stop(int signal)
{
    return process_.stop(signal, 10s);
}

std::string Program::out() const
{
    return test::readFile(outFile_);
}

std::string Program::err() const
{
    return test::readFile(errFile_);
}

std::vector<std::string> Program::outLines() const
{
    return splitLines(out());
}

std::vector<std::string> Program::errLines() const
{
    return splitLines(err());
}

RunResult runToEnd(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    // exitStatus stays -1 when the program does not start, times out or is ended by a signal; only
    // a normal exit replaces it.
    RunResult result;
    Program program;
    if (!program.start(name, args)) {
        return result;
    }
    const auto status = program.wait(timeout);
    if (!status) {
        // Ends the program before its files are read below, so a timed-out run still returns what
        // it had written.
        program.stop(SIGKILL);
    } else if (WIFEXITED(*status)) {
        result.exitStatus = WEXITSTATUS(*status);
    }
    result.out = program.out();
    result.err = program.err();
    return result;
}

std::optional<Capabilities> capabilitiesOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) {
        return std::nullopt;
    }
    Capabilities caps;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        auto field = [&](const char* name, std::uint64_t* out) {
            // Matches only at the start of the line. The rest is hexadecimal after a tab, which
            // stoull skips: "CapEff:\t0000000002000000" gives 0x2000000, bit 25 alone.
            if (line.rfind(name, 0) == 0) {
                *out = std::stoull(line.substr(std::string(name).size()), nullptr, 16);
                any = true;
            }
        };
        field("CapEff:", &caps.effective);
        field("CapPrm:", &caps.permitted);
        field("CapBnd:", &caps.bounding);
    }
    // One recognised line is enough for a result; a mask whose line was not found stays 0.
    return any ? std::optional<Capabilities>(caps) : std::nullopt;
}

std::size_t linesContaining(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (const std::string& line : splitLines(text)) {
        // Counts lines, not occurrences: a line holding the part twice adds one.
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool systemLogListens()
{
    return platform::log::detail::systemLogReachable("/dev/log");
}

} // namespace zir_e2e
