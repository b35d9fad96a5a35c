// zirCardBoot and zirCardCtl against the driver host with two simulated
// cards: the boot handshake, the write-back of hps_boot.json, the driver's
// device configuration, the boot text each HPS receives and the refusals.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "driver-client/zirDriverClient.h"
#include "platform/paths/paths.h"
#include "tests/e2e/tools/tools_e2e_support.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tools_e2e::Result;
using tools_e2e::run;
using tools_e2e::simctl;

// Each call is a fresh query to the simulator, so the tests may poll it. It tells how far the boot
// of a card got: its phase, its transfers and the boot text it received.
json bootState(int card)
{
    return simctl({{"cmd", "boot_state"}, {"card", card}});
}

// The counterpart of bootState for the time after the boot: the settings the simulated HPS runs
// with, and the reconfiguration commands it has received since.
json hpsState(int card)
{
    return simctl({{"cmd", "hps_state"}, {"card", card}});
}

// Device configuration of every function as a new client reads it, by PCI bus.
std::vector<zirDriverClient::device_conf> deviceConfs(std::uint8_t functionId)
{
    std::vector<zirDriverClient::device_conf> out;
    auto clients = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    // The tests index the result by card, so the order must not depend on the enumeration. Sorting
    // by bus puts the first card first; functions on the same bus keep the order in which they
    // were enumerated.
    std::stable_sort(clients.begin(), clients.end(),
                     [](const auto& a, const auto& b) { return a->boot_config().bus < b->boot_config().bus; });
    for (const auto& client : clients) {
        // A card shows up once per function. Filtering after the sort leaves one entry per card,
        // still in bus order, so element 1 belongs to the second card.
        if (client->get_function_id() == functionId) {
            out.push_back(client->device_config());
        }
    }
    return out;
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class CardBoot : public tools_e2e::ToolsE2E {};

TEST_F(CardBoot, BootsBothCardsAndWritesTheirAccessBack)
{
    const Result boot = bootCards({"-v"});
    EXPECT_NE(boot.out.find("Application Version: 1.2.0\n"), std::string::npos) << boot.out;
    EXPECT_NE(boot.out.find("Json Path: " + bootFilePath().string() + "\n"), std::string::npos);
    EXPECT_NE(boot.out.find("/../Resources/hps.hfw\n"), std::string::npos);
    EXPECT_NE(boot.out.find("        header size                  : 4096 bytes (1 << \"12\")\n"), std::string::npos);
    EXPECT_NE(boot.out.find("Start booting HPS\n"), std::string::npos);
    EXPECT_NE(boot.out.find("\nStart completed HPS\n"), std::string::npos);
    EXPECT_NE(boot.err.find("[END] HPS startup complete"), std::string::npos) << boot.err;

    const std::string text = readBootFile();
    ASSERT_FALSE(text.empty());
    // The file ends with the closing brace, without a newline after it. The byte comparison after
    // the second run depends on such details staying the same.
    EXPECT_EQ(text.back(), '}');
    // ordered_json keeps the keys as they stand in the file. Plain json would sort them, so
    // chip_id would come before device_id and the check of the first key below would say nothing
    // about the file.
    const ordered_json file = ordered_json::parse(text);
    const char* addresses[] = {"127.0.0.2", "127.0.0.6"};
    const char* chips[] = {"0xc0ffee00000001", "0xc0ffee00000002"};
    for (int i = 0; i < 2; ++i) {
        const ordered_json& device = file["devices"][static_cast<std::size_t>(i)];
        EXPECT_EQ(device["chip_id"], chips[i]);
        EXPECT_EQ(device["device_id"], i);
        EXPECT_EQ(device["hps_access"]["ip_addr"], addresses[i]);
        EXPECT_EQ(device["hps_access"]["port"], port_);
        // Interface numbers run on across the cards, two for each: card 0 has maceth0 and maceth1,
        // card 1 has maceth2 and maceth3. A braced list of two plain strings becomes a JSON array,
        // which is the form the file uses.
        EXPECT_EQ(device["hps_access"]["ifnames"],
                  (ordered_json{"maceth" + std::to_string(2 * i), "maceth" + std::to_string(2 * i + 1)}));
        // Every other key keeps its value and place.
        EXPECT_EQ(device.begin().key(), "device_id");
        EXPECT_EQ(device["maceth1"]["vlan_id"], 200);

        // The card received the image and the exact boot text, and its HPS
        // serves at the tunnel address with the boot arguments' settings.
        const json state = bootState(i);
        EXPECT_EQ(state["phase"], "running");
        const std::string sent = tools_e2e::bootText(i, addresses[i]);
        EXPECT_EQ(state["boot_args"], sent.substr(0, sent.size() - 1));  // shown without its NUL
        const json hps = hpsState(i);
        EXPECT_EQ(hps["address"], addresses[i]);
        EXPECT_EQ(hps["port"], port_);
        EXPECT_EQ(hps["interfaces"][0]["ip_addr"], "192.168.1" + std::to_string(i) + ".2");
        EXPECT_EQ(hps["interfaces"][1]["vlan_id"], 200);
        EXPECT_EQ(hps["ptp"]["domainNumber"], 127);
        EXPECT_EQ(hps["tunnel_addr"], addresses[i]);
    }
    // The driver keeps each card's index and HPS address for every process.
    const auto st2110 = deviceConfs(pf0_st2110_id);
    const auto cpeng = deviceConfs(pf1_cpeng_id);
    // The sizes are asserted, not just expected, because the loop indexes both vectors without a
    // bounds check.
    ASSERT_EQ(st2110.size(), 2u);
    ASSERT_EQ(cpeng.size(), 2u);
    for (std::uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(st2110[i].card_index, i);
        EXPECT_EQ(cpeng[i].card_index, i);
        EXPECT_EQ(st2110[i].hps_ip, 0x7F000002u + 4u * i);
        EXPECT_EQ(st2110[i].hps_port, port_);
        // The card index goes to both functions, but the HPS address only to the ST 2110 one, so
        // it stays zero here.
        EXPECT_EQ(cpeng[i].hps_ip, 0u);
        // Booting leaves the maceth addresses of the device configuration at zero; they are filled
        // in by zirCardCtl -s, as the CardCtl tests check.
        EXPECT_EQ(st2110[i].maceth0, 0u);
    }

    // A second run finds both HPS running and leaves the file's content alone.
    const Result again = bootCards({"-v"});
    // The log prints the chip id as 16 upper-case digits with leading zeros, while the file has
    // 0xc0ffee00000001. Both are the same number, so a search for one form does not find the
    // other.
    EXPECT_NE(again.err.find("Aleady Start HPS. Exit app: 00C0FFEE00000001"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("Aleady Start HPS. Exit app: 00C0FFEE00000002"), std::string::npos);
    EXPECT_EQ(again.out.find("Start booting HPS"), std::string::npos);
    EXPECT_EQ(readBootFile(), text);
    // Both cards went through the same single boot, so their counts agree. A second boot of just
    // one of them would make the counts differ.
    EXPECT_EQ(bootState(0)["transfers"], bootState(1)["transfers"]);
}

// The repository's sample, copied into a fresh root as the README says:
// zirCardBoot boots both simulated cards with it. Only its HPS port moves,
// to the fixture's free one; the sample names the simulated HPS's default.
TEST_F(CardBoot, TheRepositorySampleBootsBothCards)
{
    const std::string text = test::readFile(std::filesystem::path(ZIR_SOURCE_DIR) / "sim" / "hps_boot.json");
    ASSERT_FALSE(text.empty()) << "sim/hps_boot.json is missing";
    ordered_json sample = ordered_json::parse(text);
    // Checked before the port is replaced, since nothing later in the test would notice a
    // different port in the sample.
    EXPECT_EQ(sample["mactun"]["server_port"], 8080);
    sample["mactun"]["server_port"] = port_;
    writeBootFile(sample);

    bootCards();
    const char* addresses[] = {"127.0.0.2", "127.0.0.6"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bootState(i)["phase"], "running");
        const json hps = hpsState(i);
        EXPECT_EQ(hps["address"], addresses[i]);
        EXPECT_EQ(hps["port"], port_);
        EXPECT_EQ(hps["interfaces"][0]["ip_addr"], "192.168.1" + std::to_string(i) + ".2");
    }
    // By now the boot has written the file back, so this also shows that zirCardCtl can read what
    // zirCardBoot writes. It has to come after the boot because zirCardCtl talks to the running
    // HPS.
    const Result control = run("zirCardCtl", {"-s", bootFilePath().string()});
    EXPECT_EQ(control.status, 0) << control.out << control.err;
}

TEST_F(CardBoot, TunnelZeroSendsNoAddressButRecordsIt)
{
    bootCards({"-d"});
    EXPECT_EQ(bootState(0)["boot_args"],
              "macethP=192.168.10.2/24,100,64,184 macethS=192.168.20.2/24,200,64,184 macptp=127,-3,3,0,-3 "
              "mactun=0.0.0.0/30,0,100us ");
    const ordered_json file = ordered_json::parse(readBootFile());
    EXPECT_EQ(file["devices"][0]["hps_access"]["ip_addr"], "127.0.0.2");
    EXPECT_EQ(deviceConfs(pf0_st2110_id).at(1).hps_ip, 0x7F000006u);
}

TEST_F(CardBoot, CardWithoutRecordGetsANewOne)
{
    ordered_json file = tools_e2e::defaultBootFile(port_);
    // The one record left names the first card's chip, so the second card finds no record it could
    // use and a new one has to be made for it.
    file["devices"][0]["chip_id"] = "0xc0ffee00000001";
    file["devices"].erase(1);
    writeBootFile(file);
    bootCards();
    const ordered_json out = ordered_json::parse(readBootFile());
    ASSERT_EQ(out["devices"].size(), 2u);
    EXPECT_EQ(out["devices"][1]["chip_id"], "0xc0ffee00000002");
    EXPECT_EQ(out["devices"][1]["device_id"], 1);
    EXPECT_EQ(out["devices"][1]["maceth0"]["ip_addr"], "192.168.10.3");
    EXPECT_EQ(out["devices"][1]["hps_access"]["ip_addr"], "127.0.0.6");
    EXPECT_EQ(deviceConfs(pf0_st2110_id).at(1).card_index, 1);
}

TEST_F(CardBoot, RunningCardIsSkippedAndIndexesComeFromTheFile)
{
    // Sets the second card to running before the program starts, so it meets a card whose HPS is
    // already up and must pass over it without sending an image.
    simctl({{"cmd", "boot_mode"}, {"card", 1}, {"mode", "running"}});
    ordered_json file = tools_e2e::defaultBootFile(port_);
    file["devices"][0].erase("device_id");  // -1: the card's position
    file["devices"][1]["device_id"] = 5;
    writeBootFile(file);
    const Result boot = bootCards({"-v"});
    EXPECT_NE(boot.err.find("Aleady Start HPS. Exit app: 00C0FFEE00000002"), std::string::npos) << boot.err;
    EXPECT_EQ(boot.err.find("Aleady Start HPS. Exit app: 00C0FFEE00000001"), std::string::npos);
    const ordered_json out = ordered_json::parse(readBootFile());
    EXPECT_EQ(out["devices"][0]["device_id"], 0);
    EXPECT_EQ(out["devices"][0]["hps_access"]["ip_addr"], "127.0.0.2");
    EXPECT_FALSE(out["devices"][1].contains("hps_access"));
    EXPECT_EQ(out["devices"][1]["chip_id"], "");  // not booted: not written
    // No transfer reached the running card, which proves the skip from the card's side and not
    // just from the log.
    EXPECT_EQ(bootState(1)["transfers"], 0);
    const auto confs = deviceConfs(pf0_st2110_id);
    EXPECT_EQ(confs.at(0).card_index, 0);
    EXPECT_EQ(confs.at(1).card_index, 0);  // never written: the card was not booted

    // Booted with index 5 after a power cycle.
    simctl({{"cmd", "boot_mode"}, {"card", 1}, {"mode", "power_cycle"}});
    // The first card is still running from the run before and is skipped this time, so only the
    // second one boots.
    bootCards();
    EXPECT_EQ(deviceConfs(pf0_st2110_id).at(1).card_index, 5);
    EXPECT_EQ(deviceConfs(pf1_cpeng_id).at(1).card_index, 5);
    // The interface numbers count the cards booted in this run and do not follow device_id: index
    // 5 gives maceth0 and maceth1, not maceth10 and maceth11.
    EXPECT_EQ(ordered_json::parse(readBootFile())["devices"][1]["hps_access"]["ifnames"],
              (ordered_json{"maceth0", "maceth1"}));  // the only card booted in this run
}

TEST_F(CardBoot, ReaderFailuresEndWithoutBooting)
{
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    ordered_json publicTunnel = tools_e2e::defaultBootFile(port_);
    publicTunnel["mactun"]["ip_addr"] = "8.8.8.8";
    ordered_json tooMany = tools_e2e::defaultBootFile(port_);
    // Fills the list to 65 records, one more than the 64 allowed. The copies share everything,
    // even their chip id, yet the expected error is the one about the count.
    while (tooMany["devices"].size() < 65) {
        tooMany["devices"].push_back(tooMany["devices"][0]);
    }
    ordered_json full = tools_e2e::defaultBootFile(port_);
    // Neither record names a simulated chip, so a new record is needed. The second record's
    // address already ends in 255, and adding one would give 256, which no octet can hold.
    full["devices"][0]["chip_id"] = "0x1";
    full["devices"][1]["chip_id"] = "0x2";
    full["devices"][1]["maceth0"]["ip_addr"] = "192.168.11.255";
    const Case cases[] = {
        {"public tunnel address", publicTunnel.dump(),
         "ERR: cannot read the boot configuration " + bootFilePath().string()
             + ": 'mactun' 'ip_addr' 8.8.8.8 is not a local IPv4 address\n"},
        {"not JSON", "{ \"devices\": ", "ERR: Error: JSON parsing failed in " + bootFilePath().string() + " - "},
        {"65 devices", tooMany.dump(),
         "ERR: Error during JSON deserialization: key 'devices' in " + bootFilePath().string()
             + ": 65 devices, at most 64\n"},
        {"address cannot be incremented", full.dump(), "ERR: Last octet cannot be incremented beyond 255"},
    };
    for (const Case& c : cases) {
        // Written as raw text because one of the cases is not valid JSON and could not pass
        // through writeBootFile, which is given a JSON object elsewhere.
        root_.write(platform::paths::kHpsBootConfig, c.content);
        const Result result = run("zirCardBoot", {});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        // A refused file must stay byte for byte as it was, so the user can correct it.
        EXPECT_EQ(readBootFile(), c.content) << c.name;
        // The card still waits for its image and has seen no transfer, so the refusal came before
        // the first card was touched.
        EXPECT_EQ(bootState(0)["phase"], "waiting_image") << c.name;
        EXPECT_EQ(bootState(0)["transfers"], 0) << c.name;
    }
}

TEST_F(CardBoot, SigintEndsAStalledBoot)
{
    // A kernel that takes a minute: the program waits for the HPS to start.
    for (int card = 0; card < 2; ++card) {
        simctl({{"cmd", "hps_port"}, {"card", card}, {"port", port_}, {"kernel_boot_ms", 60000}});
    }
    const std::string before = readBootFile();
    tools_e2e::Tool boot("zirCardBoot", {"-v"});
    ASSERT_TRUE(boot.started());
    // Waiting for the second card is enough: the cards are booted in order, so by then the first
    // one has its image too.
    ASSERT_TRUE(test::eventually([&] { return bootState(1)["phase"] == "booting"; }, 60s));
    // The program says so once every card is booting and it starts to wait.
    ASSERT_TRUE(test::eventually(
        [&] { return (boot.outSoFar() + boot.errSoFar()).find("Wait for HPS to start") != std::string::npos; }, 60s))
        << boot.outSoFar() << boot.errSoFar();
    // Sent only after the waiting message has appeared. An earlier signal could hit the program
    // while it is still sending an image, and the message expected below belongs to the wait.
    boot.signal(SIGINT);
    const Result result = boot.wait(30s);
    // 130 is the usual status for a program ended by SIGINT: 128 plus the signal number 2.
    EXPECT_EQ(result.status, 130) << result.out << result.err;
    EXPECT_NE(result.err.find("ERR: interrupted while waiting for the HPS to start"), std::string::npos)
        << result.err;
    // The access data is written only after the HPS has started, so an interrupted wait leaves the
    // file untouched.
    EXPECT_EQ(readBootFile(), before);
}

// While it waits for the HPS, zirCardBoot holds the firmware file, its
// driver connections and its mappings; the host serves both cards. Neither
// holds a descriptor a program it starts would inherit.
TEST_F(CardBoot, NoDescriptorIsInheritableWhileTheBootWaits)
{
    // The slow kernel keeps the program in its wait, so its descriptors can be looked at while
    // they are all still open.
    for (int card = 0; card < 2; ++card) {
        simctl({{"cmd", "hps_port"}, {"card", card}, {"port", port_}, {"kernel_boot_ms", 60000}});
    }
    tools_e2e::Tool boot("zirCardBoot", {"-v"});
    ASSERT_TRUE(boot.started());
    ASSERT_TRUE(test::eventually(
        [&] { return (boot.outSoFar() + boot.errSoFar()).find("Wait for HPS to start") != std::string::npos; }, 60s))
        << boot.outSoFar() << boot.errSoFar();
    const struct {
        const char* name;
        pid_t pid;
    } programs[] = {{"zirCardBoot", boot.pid()}, {"driver host", host_.pid()}};
    for (const auto& program : programs) {
        // Comparing with an empty string, instead of testing for emptiness, makes a failure print
        // what the helper returned next to the program's name.
        EXPECT_EQ(test::inheritableDescriptorsHeld(program.pid), "") << program.name;
    }
    boot.signal(SIGINT);
    EXPECT_EQ(boot.wait(30s).status, 130);
}

TEST_F(CardBoot, DmaErrorStopsTheBoot)
{
    // One error is armed, on the first card only. The second card would boot normally if the
    // program went on to it.
    simctl({{"cmd", "dma_error"}, {"card", 0}, {"count", 1}});
    const std::string before = readBootFile();
    const Result result = run("zirCardBoot", {"-v"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("SIGINT=0 CE_DMA_STS=3"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Fail dma"), std::string::npos);
    EXPECT_EQ(readBootFile(), before);
    // The failure on the first card ends the whole run, so the second card never receives a
    // transfer.
    EXPECT_EQ(bootState(1)["transfers"], 0);
}

// Inputs the boot loader refuses: the program ends with the reason instead
// of waiting for an answer that never comes.
TEST_F(CardBoot, RefusedImagesAndBootArgumentsEndTheBoot)
{
    const std::string image = test::readFile(tools_e2e::builtFirmware());
    // Guards the two edits of the image. The bytes inverted below start at 4096 and must exist,
    // and half of an image above 8192 bytes is still at least as long as the 4096-byte header in
    // front of the ITB.
    ASSERT_GT(image.size(), 8192u);
    auto imageFile = [&](const std::string& name, const std::string& content) {
        const std::filesystem::path path = root_.path() / name;
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    };
    std::string flipped = image;
    for (std::size_t k = 4096; k < 4096 + 64; ++k) {
        // The operator ~ turns the char into an int first, so the result is cast back to one byte.
        flipped[k] = static_cast<char>(~flipped[k]);  // the ITB's own header
    }
    struct Case {
        const char* name;
        const char* mode;            // boot loader mode of card 0
        std::string itb;             // "itb_path", when set
        std::function<void(ordered_json&)> change;
        const char* reason;
    };
    const auto none = [](ordered_json&) {};
    // Image cases leave the boot file's settings alone, and argument cases use the good image. The
    // bad arguments pass the program's own reader, so the refusal comes from the boot loader: a
    // VLAN of 5000 fits a 16-bit number but is beyond 4095, and a netmask of five times 255 has 40
    // one bits, more than the 32 of an IPv4 address.
    const Case cases[] = {
        {"loader refuses every image", "reject_image", "", none, "rejected the firmware image (HPS2HOST_RSP=0x"},
        {"ITB header corrupted", "normal", imageFile("flipped.hfw", flipped), none, "rejected the firmware image"},
        {"image cut in half", "normal", imageFile("half.hfw", image.substr(0, image.size() / 2)), none,
         "rejected the firmware image"},
        {"no image at all", "normal", imageFile("text.hfw", std::string(5000, 'x')), none,
         "rejected the firmware image"},
        {"VLAN beyond 4095", "normal", "", [](ordered_json& r) { r["devices"][0]["maceth0"]["vlan_id"] = 5000; },
         "rejected the boot arguments (HPS2HOST_RSP=0x"},
        {"unicast flag 5", "normal", "", [](ordered_json& r) { r["ptp"]["unicast_delay_req"] = 5; },
         "rejected the boot arguments"},
        {"prefix beyond 32", "normal", "",
         [](ordered_json& r) { r["devices"][0]["maceth1"]["netmask"] = "255.255.255.255.255"; },
         "rejected the boot arguments"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left on the card. The mode of this case is set after it,
        // since both go through the same command.
        simctl({{"cmd", "boot_mode"}, {"card", 0}, {"mode", "power_cycle"}});
        simctl({{"cmd", "boot_mode"}, {"card", 0}, {"mode", c.mode}});
        ordered_json file = tools_e2e::defaultBootFile(port_);
        c.change(file);
        if (!c.itb.empty()) {
            file["itb_path"] = c.itb;
        }
        writeBootFile(file);
        // Read after this case's file was written, because each case changes the content and the
        // comparison below needs the text the program was given.
        const std::string before = readBootFile();
        // Generous: only a hang may reach it.
        const Result result = run("zirCardBoot", {}, 120s);
        EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find("ERR: card 0 (chip 0xc0ffee00000001): the HPS boot loader "),
                  std::string::npos)
            << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(readBootFile(), before) << c.name;
        EXPECT_EQ(bootState(1)["phase"], "waiting_image") << c.name;  // no further card was booted
    }
    // The card boots once the input is right again.
    simctl({{"cmd", "boot_mode"}, {"card", 0}, {"mode", "power_cycle"}});
    simctl({{"cmd", "boot_mode"}, {"card", 0}, {"mode", "normal"}});
    writeBootFile(tools_e2e::defaultBootFile(port_));
    // Shows that a refusal does no lasting harm: after a power cycle the same card takes the
    // default file and boots.
    bootCards();
    EXPECT_EQ(bootState(0)["phase"], "running");
}

TEST_F(CardBoot, AFailedWriteBackEndsWithStatus1)
{
    // Unknown keys are kept on write-back: this one makes the file larger
    // than the child may write, which fails the write even for root.
    ordered_json file = tools_e2e::defaultBootFile(port_);
    // The note alone has 65536 characters, twice the 32768 bytes the child may write, so the limit
    // is hit however the rest of the file is formatted.
    file["note"] = std::string(64 * 1024, 'n');
    writeBootFile(file);
    const std::string before = readBootFile();
    // By default SIGXFSZ would kill a process that writes past its file size limit. When it is
    // ignored, the write fails with an error the program can report. Both the ignored signal and
    // the limit survive the start of the new program.
    tools_e2e::Tool boot("zirCardBoot", {}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{32 * 1024, 32 * 1024};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    ASSERT_TRUE(boot.started());
    const Result result = boot.wait(120s);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("ERR: the HPS access data was not written: Error: Could not write JSON file: "
                              + bootFilePath().string()),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readBootFile(), before);  // the old file stays whole
    // The boot itself succeeded and the card runs; status 1 stands for the lost record alone.
    EXPECT_EQ(bootState(0)["phase"], "running");
}

TEST_F(CardBoot, ImagesTheCardCannotTakeAndMissingImagesAreNamed)
{
    const std::filesystem::path big = root_.path() / "big.hfw";
    // truncate does not create a file, so an empty one has to exist first.
    std::ofstream(big).close();
    // 5 << 30 is 5368709120, and one more gives the 5368709121 bytes named in the expected
    // message. Being sparse, the file takes up next to no disk space.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>((5ull << 30) + 1)), 0);  // sparse
    const std::filesystem::path missing = root_.path() / "missing.hfw";
    struct Case {
        std::filesystem::path itb;
        std::string message;
    };
    const Case cases[] = {
        {big, "ERR: firmware image " + big.string() + ": ITB of 5368709121 bytes is larger than the card takes"},
        {missing, "ERR: cannot read the firmware image " + missing.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        ordered_json file = tools_e2e::defaultBootFile(port_);
        file["itb_path"] = c.itb.string();
        writeBootFile(file);
        const Result result = run("zirCardBoot", {});
        EXPECT_EQ(result.status, 1) << c.itb;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The message must blame the image and not the boot file, which was read without trouble.
        EXPECT_EQ(result.err.find("boot configuration"), std::string::npos) << result.err;
        EXPECT_EQ(bootState(0)["transfers"], 0);
    }
}

TEST_F(CardBoot, OutOfRangeNumbersAreRefusedBeforeAnyBoot)
{
    struct Case {
        std::function<void(ordered_json&)> change;
        std::string message;
    };
    // Each value is refused for its type: 300 exceeds the 255 of 8 bits, 70000 exceeds the 65535
    // of 16 bits, and 1e300 fits no integer type. Some messages are cut short, so they match only
    // up to the words given here.
    const Case cases[] = {
        {[](ordered_json& r) { r["devices"][0]["maceth0"]["ttl"] = 300; },
         "value of key 'ttl' (300) is out of the 8-bit unsigned integer range"},
        {[](ordered_json& r) { r["mactun"]["server_port"] = 70000; },
         "value of key 'server_port' (70000) is out of the 16-bit unsigned integer range"},
        {[](ordered_json& r) { r["devices"][1]["device_id"] = 300; }, "value of key 'device_id' (300) is out of"},
        {[](ordered_json& r) { r["ptp"]["domainNumber"] = 1e300; }, "value of key 'domainNumber' (1e+300) is out of"},
        {[](ordered_json& r) { r["devices"][0]["maceth1"]["netmask"] = "255.255.x.0"; },
         "value of key 'netmask' (\"255.255.x.0\") is not a dotted netmask"},
    };
    for (const Case& c : cases) {
        ordered_json file = tools_e2e::defaultBootFile(port_);
        c.change(file);
        writeBootFile(file);
        const std::string before = readBootFile();
        const Result result = run("zirCardBoot", {});
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_NE(result.err.find("ERR: Error during JSON deserialization: " + c.message), std::string::npos)
            << result.err;
        // The file name closes the message and is checked on its own, because the case texts do
        // not reach that far.
        EXPECT_NE(result.err.find(" in " + bootFilePath().string() + "\n"), std::string::npos) << result.err;
        EXPECT_EQ(readBootFile(), before);
        // One of the bad values sits in the second record, and still nothing was sent to the first
        // card: the whole file is checked before any boot begins.
        EXPECT_EQ(bootState(0)["transfers"], 0);
    }
}

TEST_F(CardBoot, NoDriverMeansNoDevice)
{
    host_.stop(SIGTERM);
    for (const char* program : {"zirCardBoot", "zirCardCtl", "zirDevStatus", "zirDevmem"}) {
        // Even the help option needs the driver, because the devices are opened before the option
        // is acted on. With the driver running, zirCardCtl -h ends with status 0.
        const Result result = run(program, {"-h"});
        EXPECT_EQ(result.status, 255) << program;
        // Both streams are searched together, so the check holds whichever of them a program uses
        // for this message.
        EXPECT_NE((result.out + result.err).find("Fail open device"), std::string::npos) << program;
    }
}

// ---- zirCardCtl --------------------------------------------------------------------

class CardCtl : public tools_e2e::ToolsE2E {};

TEST_F(CardCtl, AppliesTheFileAndSelectsTheFirstCardInSync)
{
    // zirCardCtl talks to a running HPS and needs the access data of the written-back file, so
    // both cards are booted first.
    bootCards();
    simctl({{"cmd", "ptp"}, {"card", 0}, {"state", 3}});  // adjust: not locked
    const std::string path = bootFilePath().string();
    const Result result = run("zirCardCtl", {"-s", path});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const char* addresses[] = {"127.0.0.2", "127.0.0.6"};
    for (int i = 0; i < 2; ++i) {
        const json hps = hpsState(i);
        // Asserted because the next line reads element 0, which must exist. Exactly one command
        // also shows that the boot itself does not count as a reconfiguration.
        ASSERT_EQ(hps["reconfig_commands"].size(), 1u) << i;
        // The reconfiguration sends the same text the card got at boot, including the NUL at its
        // end.
        EXPECT_EQ(hps["reconfig_commands"][0].get<std::string>(), tools_e2e::bootText(i, addresses[i]));
    }
    const auto confs = deviceConfs(pf0_st2110_id);
    ASSERT_EQ(confs.size(), 2u);
    // The first card is still adjusting, so the choice falls on the second.
    EXPECT_EQ(confs[0].ptp_selected, 0);
    EXPECT_EQ(confs[1].ptp_selected, 1);
    for (std::uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(confs[i].card_index, i);
        EXPECT_EQ(confs[i].maceth0, 0xC0A80A02u + (i << 8));
        EXPECT_EQ(confs[i].maceth1, 0xC0A81402u + (i << 8));
        EXPECT_EQ(confs[i].hps_ip, 0x7F000002u + 4u * i);
        EXPECT_EQ(confs[i].hps_port, port_);
    }

    // Both in sync: the first one is selected, the other cleared.
    simctl({{"cmd", "ptp"}, {"card", 0}, {"state", 5}});
    ASSERT_EQ(run("zirCardCtl", {"-S", path}).status, 0);
    const auto again = deviceConfs(pf0_st2110_id);
    EXPECT_EQ(again[0].ptp_selected, 1);
    // The earlier choice does not stick: every run chooses anew and clears the card it passes
    // over, so no two cards stay selected.
    EXPECT_EQ(again[1].ptp_selected, 0);
    // "-S" sends no reconfiguration.
    EXPECT_EQ(hpsState(0)["reconfig_commands"].size(), 1u);
}

TEST_F(CardCtl, SkipsAbsentCardsAndFailsOnAnUnreachableHps)
{
    bootCards();
    ordered_json file = ordered_json::parse(readBootFile());
    file["devices"][0]["chip_id"] = "0x00c0ffee00000001";  // numeric comparison: matches
    // No simulated card has this chip id. A record without a card is reported and skipped, and the
    // run still ends with status 0.
    file["devices"][1]["chip_id"] = "0x77";
    const std::filesystem::path path = root_.path() / "ctl.json";
    std::ofstream(path) << file.dump(4);
    Result result = run("zirCardCtl", {"-s", path.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("INFO: Chip ID read from JSON could not be found from detected card. Skipping:0x77\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(hpsState(0)["reconfig_commands"].size(), 1u);

    // Nothing serves the HPS at this port, so the first card's record now leads nowhere. Unlike an
    // absent card, this is an error, and it names the card's tunnel address.
    file["mactun"]["server_port"] = tools_e2e::freePort();
    std::ofstream(path) << file.dump(4);
    result = run("zirCardCtl", {"-s", path.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ERR: open_config:127.0.0.2\n"), std::string::npos) << result.err;

    result = run("zirCardCtl", {"-h"});
    EXPECT_EQ(result.status, 0);
    // The help text is compared as a whole, so a change to its wording or spacing has to be made
    // here as well.
    EXPECT_EQ(result.out,
              "Application Version: 1.0.0\nUsage: zirtalDevHpsCon [options]\nOptions:\n"
              "  -s <json path>                                       : Set Device Conf from json\n"
              "  -h                  : Display this help message.\n\n");
    // Three endings are kept apart: no option at all is fine (0), an option without its value is a
    // usage error (2), and a file that cannot be read is a failure (1).
    EXPECT_EQ(run("zirCardCtl", {}).status, 0);
    EXPECT_EQ(run("zirCardCtl", {"-s"}).status, 2);
    const std::string missing = (root_.path() / "missing.json").string();
    result = run("zirCardCtl", {"-s", missing});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ERR: cannot read the boot configuration " + missing + ": No such file or directory\n"),
              std::string::npos)
        << result.err;
}

}  // namespace
