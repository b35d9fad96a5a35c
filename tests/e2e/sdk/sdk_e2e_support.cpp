/*
 * Gives end-to-end tests a C interface to a simulated multi-card environment: a driver host
 * process, a temporary root directory and an optional stream-holding child process. e2e_setup must
 * come first; it fills the shared g_state, and startHost then brings up each card's HPS and writes
 * hps_boot.json and the driver's device configuration. Simulator requests go out as JSON through
 * simCall, while device configuration goes through the driver client. e2e_restart_host runs
 * startHost again on the same state, and e2e_teardown ends the processes and clears g_state so
 * that a new setup can follow.
 */
#include "tests/e2e/sdk/sdk_e2e_support.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-client/zirDriverClient.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_host.h"
#include "tests/support/temp_root.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An absolute path that is joined below the temporary root only through relative_path(). Joined as
// it stands, it would replace the root, because fs::path's operator/ drops the left side when the
// right side is absolute.
constexpr const char* kBootConfig = "/Library/Application Support/Brimlow/config/hps_boot.json";
constexpr const char* kPeerProgram = "sdk_e2e_stream_peer";
constexpr std::uint8_t kSt2110Function = 0;

// One card as startHost last brought it up; the fields hold zeros and an empty string until then.
// The index in State::cards is the card number used in simulator requests, and is a different
// numbering from id.
struct CardSetup {
    std::uint8_t id = 0;
    std::string hpsAddress;  // where the card's HPS serves (its tunnel address)
    std::uint16_t hpsPort = 0;
};

// Everything one setup owns. Members are destroyed in reverse order, so the peer goes before the
// host. ptpSelected is a position in cards, not a card id.
struct State {
    fs::path root;
    std::vector<CardSetup> cards;
    int ptpSelected = 1;
    test::DriverHost host;
    test::ChildProcess peer;
};

// Null means that no environment is set up. e2e_setup hands ownership over from a unique_ptr, and
// e2e_teardown deletes it.
State* g_state = nullptr;

std::uint32_t addressOf(const std::string& text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        return 0;
    }
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Ends `child`: its input closed, then `signal` (0: none, the end of its
// input is its cue), SIGKILL when it has not ended within 5 s.
void stopChild(test::ChildProcess& child, int signal)
{
    // Closing the input comes first because the stream peer's read loop ends at end of input; with
    // signal 0 nothing else tells it to leave before the 5 s run out.
    child.closeStdin();
    if (child.started()) {
        if (signal != 0) {
            child.signal(signal);
        }
        if (!child.waitFor(std::chrono::seconds(5))) {
            child.kill();
        }
    }
    // Puts back an empty object, as in a fresh State, so that e2e_start_stream_peer can start
    // another child in the same slot.
    child = test::ChildProcess();
}

// Sends one request and separates two failures: nothing comes back when there is no state or no
// parsed reply, but a refusal is logged and still returned. Callers therefore check "ok"
// themselves or go through simOk.
std::optional<Json> simCall(const Json& request)
{
    if (g_state == nullptr) {
        return std::nullopt;
    }
    std::string error;
    std::optional<Json> parsed = test::simControl(request, &error);
    if (!parsed) {
        std::cerr << error << "\n";
        return std::nullopt;
    }
    // A reply without an "ok" field counts as a refusal.
    if (!parsed->value("ok", false)) {
        std::cerr << "simulator refused " << request.dump() << ": " << parsed->dump() << "\n";
    }
    return parsed;
}

// Accepts positions from 0 to the card count minus 1, and nothing while no environment is set up.
// Card ids must not be passed here.
bool validCard(int card)
{
    return g_state != nullptr && card >= 0 && card < static_cast<int>(g_state->cards.size());
}

// A request to the simulator that must succeed; its reply, or nothing.
std::optional<Json> simOk(const Json& request)
{
    std::optional<Json> reply = simCall(request);
    if (!reply || !reply->value("ok", false)) {
        return std::nullopt;
    }
    return reply;
}

// The running HPS's interfaces and settings ("hps_state").
std::optional<Json> hpsState(int card)
{
    return validCard(card) ? simOk(Json{{"cmd", "hps_state"}, {"card", card}}) : std::nullopt;
}

// Sensors, PTP master data, firmware and reconfigurations ("hps_detail").
std::optional<Json> hpsDetail(int card)
{
    return validCard(card) ? simOk(Json{{"cmd", "hps_detail"}, {"card", card}}) : std::nullopt;
}

// Returns a copy of the first interface with this name. The state must hold "interfaces", since
// operator[] on a const Json cannot add a missing key.
std::optional<Json> hpsInterface(const Json& state, const std::string& name)
{
    for (const Json& interface : state["interfaces"]) {
        if (interface.value("name", std::string()) == name) {
            return interface;
        }
    }
    return std::nullopt;
}

std::uint32_t prefixOf(const std::string& netmask)
{
    return static_cast<std::uint32_t>(__builtin_popcount(addressOf(netmask)));
}

// Builds the hps_boot.json document from the live interface addresses and the CardSetup values.
// Every card needs its id, address and port filled in before the call; one failed HPS query gives
// up the whole document.
std::optional<Json> bootConfig(const State& state)
{
    Json devices = Json::array();
    for (std::size_t i = 0; i < state.cards.size(); ++i) {
        const std::optional<Json> hps = simOk(Json{{"cmd", "hps_state"}, {"card", i}});
        if (!hps) {
            return std::nullopt;
        }
        // An interface the HPS does not report becomes an empty object, so its address and netmask
        // are written as empty strings rather than failing. The VLAN follows the position: card 0
        // gets 10, card 1 gets 11.
        auto port = [&](const char* name, int ttl) {
            const Json interface = hpsInterface(*hps, name).value_or(Json::object());
            return Json{{"ip_addr", interface.value("ip_addr", "")},
                        {"netmask", interface.value("netmask", "")},
                        {"tos", 184},
                        {"ttl", ttl},
                        {"vlan_id", 10 + static_cast<int>(i)}};
        };
        Json device = {{"device_id", state.cards[i].id},
                       {"chip_id", ""},
                       {"maceth0", port("maceth0", 64)},
                       {"maceth1", port("maceth1", 32)},
                       {"rp_filter", 2},
                       {"force_igmp_version", 3},
                       {"hps_access",
                        {{"ip_addr", state.cards[i].hpsAddress},
                         {"port", state.cards[i].hpsPort},
                         {"ifnames", {"maceth0", "maceth1"}}}}};
        devices.push_back(device);
    }
    // The tunnel port is read from the first card, so the list must not be empty; e2e_setup
    // refuses fewer than one card.
    return Json{{"version", 2},
                {"itb_path", "/opt/hps/hps.itb"},
                {"ptp",
                 {{"announceReceiptTimeout", 3},
                  {"domainNumber", 127},
                  {"logAnnounceInterval", -2},
                  {"logDelayReqInterval", -3},
                  {"unicast_delay_req", 0}}},
                {"devices", devices},
                {"mactun", {{"ip_addr", "127.0.0.1"}, {"server_port", state.cards[0].hpsPort}}}};
}

// Writes the device configuration of every function as the boot and
// control programs do: the card id to both functions; the HPS interface
// addresses, tunnel address and port and the PTP selection to function 0.
bool writeDeviceConfiguration(State& state)
{
    zirDriverClient::ClientList clients = zirDriverClient::enumerateDevices("zirPCIService");
    std::vector<std::uint8_t> buses;
    for (const auto& client : clients) {
        buses.push_back(client->boot_config().bus);
    }
    // A card's two functions share a bus, so buses 3, 3, 1, 1 shrink to 1, 3. The index in this
    // sorted list is taken as the card position: bus 1 is card 0 and bus 3 is card 1.
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    // Two cards must show two distinct buses and four functions. Stopping on any other result
    // keeps the index computed below within state.cards.
    if (buses.size() != state.cards.size() || clients.size() != 2 * state.cards.size()) {
        std::cerr << "expected " << state.cards.size() << " cards, found " << clients.size() << " functions on "
                  << buses.size() << " buses\n";
        return false;
    }
    for (const auto& client : clients) {
        const std::size_t card =
            static_cast<std::size_t>(std::find(buses.begin(), buses.end(), client->boot_config().bus) - buses.begin());
        // Starts from the configuration the client reports, so that fields not set here are
        // written back with the values they had.
        zirDriverClient::device_conf conf = client->device_config();
        conf.card_index = state.cards[card].id;
        if (client->boot_config().function == kSt2110Function) {
            const std::optional<Json> hps = simOk(Json{{"cmd", "hps_state"}, {"card", card}});
            if (!hps) {
                return false;
            }
            // A missing interface ends up as address 0, through the empty object, the empty string
            // and addressOf.
            conf.maceth0 = addressOf(hpsInterface(*hps, "maceth0").value_or(Json::object()).value("ip_addr", ""));
            conf.maceth1 = addressOf(hpsInterface(*hps, "maceth1").value_or(Json::object()).value("ip_addr", ""));
            conf.hps_ip = addressOf(state.cards[card].hpsAddress);
            conf.hps_port = state.cards[card].hpsPort;
            // Compares positions, not ids, so exactly one card is marked as long as ptpSelected is
            // a valid position.
            conf.ptp_selected = static_cast<int>(card) == state.ptpSelected ? 1 : 0;
        }
        if (client->open(false) != 0 || client->set_device_conf(conf) != 0) {
            std::cerr << "cannot write the device configuration\n";
            return false;
        }
        client->close();
    }
    return true;
}

}  // namespace

extern "C" {

namespace {

// Starts the driver host with the state's cards and brings each card up as
// a boot would: its HPS serving at the card's tunnel address (the boot's
// /30 rule) on a free port, hps_boot.json and the device configuration
// written.
bool startHost(State& state)
{
    // The card count comes from the vector, which lets a restart rebuild the same number of cards.
    // Ids and addresses come out the same each time, while ports are assigned anew.
    const int cards = static_cast<int>(state.cards.size());
    std::string error;
    if (!state.host.start(cards, {}, &error, std::chrono::seconds(15))) {
        std::cerr << "the driver host did not come up: " << error << "\n";
        return false;
    }
    for (int i = 0; i < cards; ++i) {
        // A reference, so the values land in the shared state, where bootConfig and
        // writeDeviceConfiguration read them. Ids count down from the number of cards: three cards
        // get 3, 2 and 1.
        CardSetup& card = state.cards[static_cast<std::size_t>(i)];
        // Ids that differ from the positions, so that a mix-up shows.
        card.id = static_cast<std::uint8_t>(cards - i);
        card.hpsAddress = "127.0.0." + std::to_string(4 * i + 2);
        // The port request precedes the switch to "running", so that the HPS already has its port
        // setting when it starts to serve.
        if (!simOk(Json{{"cmd", "hps_port"}, {"card", i}, {"port", 0}}) ||
            !simOk(Json{{"cmd", "boot_mode"}, {"card", i}, {"mode", "running"}, {"address", card.hpsAddress}})) {
            return false;
        }
        // Port 0 was requested, so the number really in use is known only from the running HPS.
        const std::optional<Json> hps = hpsState(i);
        if (!hps) {
            return false;
        }
        card.hpsPort = (*hps)["port"].get<std::uint16_t>();
    }
    // Has to wait for the end of the loop, because the document holds the port of every card.
    const std::optional<Json> document = bootConfig(state);
    if (!document) {
        return false;
    }
    const fs::path boot = state.root / fs::path(kBootConfig).relative_path();
    fs::create_directories(boot.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // device configuration is written.
    std::ofstream(boot) << document->dump(2) << "\n";
    return writeDeviceConfiguration(state);
}

}  // namespace

// Ends the host with SIGKILL, which it cannot catch, so it gets no chance to shut down in order.
// The state and root directory remain, ready for e2e_restart_host.
int e2e_kill_host(void)
{
    if (g_state == nullptr || !g_state->host.started()) {
        return -1;
    }
    return g_state->host.stop(SIGKILL) ? 0 : -1;
}

// Brings the host up again on the existing root and card list. Ports may differ afterwards, so
// values from e2e_hps_port must be fetched again. Exceptions stop here and become -1 instead of
// reaching a C caller.
int e2e_restart_host(void)
{
    if (g_state == nullptr) {
        return -1;
    }
    try {
        return startHost(*g_state) ? 0 : -1;
    } catch (const std::exception& e) {
        std::cerr << "e2e_restart_host: " << e.what() << "\n";
        return -1;
    }
}

// Allows one environment at a time: a second call fails until e2e_teardown has run. Until g_state
// takes over, the unique_ptr frees the state on an early return or an exception.
int e2e_setup(int cards)
{
    if (g_state != nullptr || cards < 1) {
        return -1;
    }
    try {
        auto state = std::make_unique<State>();
        // mkdtemp replaces the X characters in place, so after the call this string holds the real
        // directory name. It needs a writable buffer, hence data().
        std::string pattern = (fs::temp_directory_path() / "zir-sdk-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return -1;
        }
        state->root = pattern;
        ::setenv("ZIR_ROOT", pattern.c_str(), 1);
        // With a single card position 1 would not exist, so card 0 is selected; otherwise it is
        // the second card.
        state->ptpSelected = cards > 1 ? 1 : 0;

        for (int i = 0; i < cards; ++i) {
            CardSetup card;
            state->cards.push_back(card);
        }
        // Must be set before startHost, because simCall refuses every request while g_state is
        // null, and e2e_teardown cleans up only what g_state holds.
        g_state = state.release();
        if (!startHost(*g_state)) {
            e2e_teardown();
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "e2e_setup: " << e.what() << "\n";
        return -1;
    }
}

// Does nothing without a setup, so it can be called twice. Both processes end before the root is
// removed, since the peer keeps its log there.
void e2e_teardown(void)
{
    if (g_state == nullptr) {
        return;
    }
    stopChild(g_state->peer, SIGTERM);
    stopChild(g_state->host.process(), SIGTERM);
    std::error_code ec;
    // The variable only has to exist; even an empty value keeps the directory. With the error_code
    // overload a failed removal does not throw.
    if (std::getenv("ZIR_E2E_KEEP_ROOT") == nullptr) {
        fs::remove_all(g_state->root, ec);
    }
    delete g_state;
    g_state = nullptr;
}

// The pointer belongs to the state and is valid until e2e_teardown.
const char* e2e_root(void)
{
    return g_state != nullptr ? g_state->root.c_str() : "";
}

// Reports the id given by startHost, even after e2e_set_card_index has changed the driver's copy.
// An unknown position gives 0.
uint8_t e2e_card_id(int card)
{
    return g_state != nullptr && card >= 0 && card < static_cast<int>(g_state->cards.size())
               ? g_state->cards[static_cast<std::size_t>(card)].id
               : 0;
}

// The inverse of e2e_card_id: with three cards, id 3 gives position 0. An id that no card has
// gives -1.
int e2e_card_of_id(uint8_t id)
{
    if (g_state == nullptr) {
        return -1;
    }
    for (std::size_t i = 0; i < g_state->cards.size(); ++i) {
        if (g_state->cards[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int e2e_ptp_selected_card(void)
{
    return g_state != nullptr ? g_state->ptpSelected : -1;
}

// Changes the index of one function in the driver only; the CardSetup entry keeps its id, so
// lookups by id still use the old one.
int e2e_set_card_index(int card, int function_id, uint8_t index)
{
    if (!validCard(card)) {
        return -1;
    }
    zirDriverClient::ClientList clients = zirDriverClient::enumerateDevices("zirPCIService");
    std::vector<std::uint8_t> buses;
    for (const auto& client : clients) {
        buses.push_back(client->boot_config().bus);
    }
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());
    for (const auto& client : clients) {
        // Uses the same sorted-bus rule as writeDeviceConfiguration, so a position means the same
        // card in both.
        const auto position = std::find(buses.begin(), buses.end(), client->boot_config().bus) - buses.begin();
        if (position != card || client->get_function_id() != function_id) {
            continue;
        }
        zirDriverClient::device_conf conf = client->device_config();
        conf.card_index = index;
        const bool ok = client->open(false) == 0 && client->set_device_conf(conf) == 0;
        client->close();
        return ok ? 0 : -1;
    }
    return -1;
}

// Sends any request given as JSON text. The number under key is fetched only when both key and
// value are non-null; otherwise success just means the simulator accepted the request. A missing
// or non-numeric field gives -1 and leaves value untouched.
int e2e_sim(const char* request_json, const char* key, uint64_t* value)
{
    // With exceptions turned off, malformed text yields a discarded value, which is tested next.
    const Json request = Json::parse(request_json, nullptr, false);
    if (request.is_discarded()) {
        return -1;
    }
    const std::optional<Json> reply = simCall(request);
    if (!reply || !reply->value("ok", false)) {
        return -1;
    }
    if (key != nullptr && value != nullptr) {
        const auto found = reply->find(key);
        if (found == reply->end() || !found->is_number()) {
            return -1;
        }
        *value = found->get<std::uint64_t>();
    }
    return 0;
}

int e2e_set_link(int card, int port, int up)
{
    const auto reply = simCall(Json{{"cmd", "link"}, {"card", card}, {"port", port}, {"up", up != 0}});
    return reply && reply->value("ok", false) ? 0 : -1;
}

int e2e_set_ptp_state(int card, int state)
{
    const auto reply = simCall(Json{{"cmd", "ptp"}, {"card", card}, {"state", state}});
    return reply && reply->value("ok", false) ? 0 : -1;
}

// Goes to the simulator rather than through the driver client, so no open device is needed.
int e2e_write_reg32(int card, int function_id, int bar, uint64_t offset, uint32_t value)
{
    const auto reply = simCall(Json{{"cmd", "write"},
                                    {"card", card},
                                    {"function", function_id},
                                    {"bar", bar},
                                    {"offset", offset},
                                    {"value", value},
                                    {"width", 32}});
    return reply && reply->value("ok", false) ? 0 : -1;
}

// Writes the result only on success; after -1 the caller's variable is unchanged.
int e2e_read_reg64(int card, int function_id, int bar, uint64_t offset, uint64_t* value)
{
    const auto reply = simCall(
        Json{{"cmd", "read"}, {"card", card}, {"function", function_id}, {"bar", bar}, {"offset", offset}, {"width", 64}});
    if (!reply || !reply->value("ok", false) || !reply->contains("value")) {
        return -1;
    }
    *value = (*reply)["value"].get<std::uint64_t>();
    return 0;
}

int e2e_pci_link(int card, uint8_t* width, uint8_t* speed)
{
    const auto reply = simCall(Json{{"cmd", "list"}});
    if (!reply || !reply->value("ok", false)) {
        return -1;
    }
    for (const Json& entry : (*reply)["cards"]) {
        // The default of -1 keeps an entry without a card number from matching a real position.
        if (entry.value("card", -1) == card) {
            *width = entry["pci_link"]["width"].get<std::uint8_t>();
            *speed = entry["pci_link"]["speed"].get<std::uint8_t>();
            return 0;
        }
    }
    return -1;
}

uint32_t e2e_hps_address(int card)
{
    return validCard(card) ? addressOf(g_state->cards[static_cast<std::size_t>(card)].hpsAddress) : 0;
}

uint16_t e2e_hps_port(int card)
{
    return validCard(card) ? g_state->cards[static_cast<std::size_t>(card)].hpsPort : 0;
}

// Port 0 selects maceth0 and every other value maceth1. The address is in addressOf form, and the
// netmask comes back as a prefix length.
int e2e_hps_interface(int card, int port, uint32_t* ip, uint32_t* prefix, char* mac)
{
    const std::optional<Json> state = hpsState(card);
    if (!state) {
        return -1;
    }
    const std::optional<Json> interface = hpsInterface(*state, port == 0 ? "maceth0" : "maceth1");
    if (!interface) {
        return -1;
    }
    *ip = addressOf(interface->value("ip_addr", ""));
    *prefix = prefixOf(interface->value("netmask", ""));
    // The buffer needs 18 bytes: 17 characters of a colon-separated MAC address and the
    // terminating zero.
    std::snprintf(mac, 18, "%s", interface->value("hw_addr", "").c_str());
    return 0;
}

namespace {

// The order is part of the interface: the sensor argument of e2e_hps_sensor indexes this table,
// and its 0 to 6 check matches the seven entries. The labels must equal the simulator's exactly.
const char* const kSensorLabels[] = {
    "FPGA FABRIC Digital Temperature #5", "Board Top Near FPGA Temperature", "Board Bottom Near CVL Temperature",
    "Board Rear Side Temperature",        "Board Front Side Temperature",    "QSFP1 Case Temperature",
    "QSFP2 Case Temperature"};

std::optional<Json> sensorOf(int card, const std::string& label)
{
    const std::optional<Json> detail = hpsDetail(card);
    if (!detail) {
        return std::nullopt;
    }
    for (const Json& sensor : (*detail)["sensors"]) {
        if (sensor.value("label", std::string()) == label) {
            return sensor;
        }
    }
    return std::nullopt;
}

}  // namespace

int e2e_hps_sensor(int card, int sensor, int32_t* input, int32_t* max, int32_t* critical)
{
    if (sensor < 0 || sensor > 6) {
        return -1;
    }
    const std::optional<Json> entry = sensorOf(card, kSensorLabels[sensor]);
    if (!entry) {
        return -1;
    }
    *input = (*entry)["input"].get<std::int32_t>();
    *max = (*entry)["max"].get<std::int32_t>();
    *critical = (*entry)["critical"].get<std::int32_t>();
    return 0;
}

// The sensor number goes to the simulator unchanged, without the label table; a refusal comes back
// as -1.
int e2e_hps_set_sensor_input(int card, int sensor, int32_t input)
{
    return simOk(Json{{"cmd", "temperature"}, {"card", card}, {"sensor", sensor}, {"input", input}}) ? 0 : -1;
}

// Looked up by label, as this sensor has no place in the indexed table. A result of -1 stands for
// a failed query or an absent sensor.
int32_t e2e_hps_board_power(int card)
{
    const std::optional<Json> entry = sensorOf(card, "Board Power");
    return entry ? (*entry)["input"].get<std::int32_t>() : -1;
}

int e2e_hps_set_down(int card, int down)
{
    return simOk(Json{{"cmd", "hps_fault"}, {"card", card}, {"down", down != 0}}) ? 0 : -1;
}

int e2e_hps_reconfig_count(int card)
{
    const std::optional<Json> detail = hpsDetail(card);
    return detail ? static_cast<int>((*detail)["reconfig_commands"].size()) : -1;
}

// Returns the number of commands so far and copies the newest, cut to size - 1 characters. With
// none recorded the text is empty and the result 0.
int e2e_hps_last_reconfig(int card, char* text, size_t size)
{
    const std::optional<Json> detail = hpsDetail(card);
    if (!detail) {
        return -1;
    }
    const Json& commands = (*detail)["reconfig_commands"];
    // The temporary string behind c_str() lives until the end of the full statement, so snprintf
    // can still read it.
    std::snprintf(text, size, "%s", commands.empty() ? "" : commands.back().get<std::string>().c_str());
    return static_cast<int>(commands.size());
}

int e2e_hps_next_boot(int card)
{
    const std::optional<Json> detail = hpsDetail(card);
    return detail ? (*detail)["firmware"]["next_boot"].get<int>() : -1;
}

int e2e_hps_writes_done(int card)
{
    const std::optional<Json> detail = hpsDetail(card);
    return detail ? (*detail)["firmware"]["writes_done"].get<int>() : -1;
}

int e2e_hps_master(int card, int32_t* utc_offset, int32_t* utc_valid, uint64_t* grandmaster)
{
    const std::optional<Json> detail = hpsDetail(card);
    if (!detail) {
        return -1;
    }
    const Json& master = (*detail)["master"];
    *utc_offset = master["currentUtcOffset"].get<std::int32_t>();
    *utc_valid = master["currentUtcOffsetValid"].get<std::int32_t>();
    *grandmaster = std::stoull(master["grandmasterIdentity"].get<std::string>(), nullptr, 16);
    return 0;
}

// Each buffer needs 33 bytes, for up to 32 characters and the terminating zero.
int e2e_hps_slots(int card, char* user1, char* user2)
{
    const std::optional<Json> detail = hpsDetail(card);
    if (!detail) {
        return -1;
    }
    std::snprintf(user1, 33, "%s", (*detail)["firmware"]["slots"][0].get<std::string>().c_str());
    std::snprintf(user2, 33, "%s", (*detail)["firmware"]["slots"][1].get<std::string>().c_str());
    return 0;
}

// Runs one peer at a time; a second start fails until the first is stopped. The peer is given the
// card's id, not its position: with two cards, card 0 is passed as "2".
int e2e_start_stream_peer(int card, const char* spec)
{
    if (g_state == nullptr || g_state->peer.started()) {
        return -1;
    }
    // The input pipe has to stay open for as long as the streams should exist, since the peer
    // leaves when it closes. The output pipe carries the "ready" line, and appending keeps the
    // errors of earlier peers in the log.
    test::SpawnOptions options;
    options.in = test::Redirect::pipe();
    options.out = test::Redirect::pipe();
    options.err = test::Redirect::append(g_state->root / "peer.log");
    std::string error;
    g_state->peer = test::ChildProcess::spawn(
        {(test::programDir() / kPeerProgram).string(), std::to_string(e2e_card_id(card)), spec}, options, &error);
    if (!g_state->peer.started()) {
        std::cerr << error << "\n";
        return -1;
    }
    // Waiting for "ready" means that every stream is registered when this function returns 0. Any
    // other line is the peer's own failure text and is passed on to stderr.
    const std::optional<std::string> line = g_state->peer.readLine(std::chrono::seconds(10));
    if (!line || *line != "ready") {
        std::cerr << "stream peer: " << line.value_or("no answer") << "\n";
        // Also empties the slot, so that a corrected start can follow.
        stopChild(g_state->peer, SIGKILL);
        return -1;
    }
    return 0;
}

void e2e_stop_stream_peer(void)
{
    if (g_state != nullptr) {
        // End of input is the peer's cue to leave; its connection's end
        // makes the driver forget its streams.
        stopChild(g_state->peer, 0);
    }
}

// The text sits in a static string, so the pointer is good only until the next call, including the
// one made by e2e_boot_config_has.
const char* e2e_boot_config_path(void)
{
    static std::string path;
    path = g_state != nullptr ? (g_state->root / fs::path(kBootConfig).relative_path()).string() : std::string();
    return path.c_str();
}

// Returns 1 for a match and 0 otherwise, unlike the 0 and -1 used elsewhere. The expected value is
// JSON text, so a string needs its own quotes. With two cards, "/devices/0/device_id" matches "2".
// An absent file reads as empty text, fails to parse and gives 0.
int e2e_boot_config_has(const char* pointer, const char* expected)
{
    try {
        std::ifstream in(e2e_boot_config_path());
        std::stringstream text;
        text << in.rdbuf();
        const Json document = Json::parse(text.str());
        const Json want = Json::parse(expected);
        const Json::json_pointer at(pointer);
        if (!document.contains(at)) {
            std::cerr << "hps_boot.json has no " << pointer << "\n";
            return 0;
        }
        if (document.at(at) != want) {
            std::cerr << "hps_boot.json " << pointer << " is " << document.at(at).dump() << ", expected " << want.dump()
                      << "\n";
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "hps_boot.json: " << e.what() << "\n";
        return 0;
    }
}

// Creates a file with predictable content below the root: bytes 1, 8, 15 and so on, repeating
// every 256 bytes. The out buffer must hold 512 bytes.
int e2e_write_file(const char* name, size_t size, char* out)
{
    if (g_state == nullptr) {
        return -1;
    }
    const fs::path path = g_state->root / name;
    std::ofstream file(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) {
        file.put(static_cast<char>(i * 7 + 1));
    }
    // Closing before the final check lets an error from flushing the last bytes show in the stream
    // state.
    file.close();
    std::snprintf(out, 512, "%s", path.c_str());
    return file ? 0 : -1;
}

// Wall-clock time since the Unix epoch, which can jump when the clock is set; for measuring
// durations, e2e_monotonic_ns fits better.
uint64_t e2e_realtime_ns(void)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Counts from an unspecified start, so only the difference between two readings has meaning.
uint64_t e2e_monotonic_ns(void)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void e2e_sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // extern "C"
