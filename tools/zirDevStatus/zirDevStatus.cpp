// zirDevStatus: prints the state of a card from its registers and from the
// driver; reads only.
//
// A card is named by its card index n (the index zirCardBoot wrote into the
// driver's device configuration); n follows the option when the next
// argument does not begin with '-', else it is 0.
//
// Exit status: 0 after a report; "-P" 0 when PTP is locked (sync or hold
// over), 1 when not, 2 when card n has no copy-engine function; "-c" 0 when
// the HPS is ready, 1 when not, 2 when card n has no copy-engine function;
// 255 when no card function is found; 3 for a bad command line.
//
// Thread model: single-threaded.

#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "driver-client/zirDriverClient.h"
#include "tools/copyEngine/copyEngine.h"
#include "tools/copyEngine/tool_support.h"

namespace {

// Prints or checks the state of one card, or lists the cards. main opens the card functions, and
// run turns the first option and its optional card index into one call on Status. The FPGA and PTP
// time reports go through the ST 2110 function, while the HPS report and both checks decode a
// single response word read through the copy-engine function. Reports answer whether the card was
// found, which run turns into an exit status; the checks return their exit status directly.
constexpr const char* kVersion = "1.0.1";
// Kept apart from 0, 1 and 2, which the checks return, so that a script can tell a bad command
// line from an answer.
constexpr int kExitUsage = 3;
constexpr int kExitNoDevice = 255;
// A report option naming a card that does not exist, as the checks answer it.
constexpr int kExitNoSuchCard = 2;

using ClientList = zirDriverClient::ClientList;

void printUsage()
{
    std::printf("Application Version: %s\n", kVersion);
    std::printf("Usage: StatusApp [options]\n");
    std::printf("Options:\n");
    std::printf("  -f : Status FPGA\n");
    std::printf("  -n : Status HPS\n");
    std::printf("  -p : Status PTP\n");
    std::printf("  -P : Check PTP\n");
    std::printf("  -a : Status ALL\n");
    std::printf("  -c : Cheack HPS\n");
    std::printf("  -d <index> <is_rx> <bar> <essence_type>: Debug register print.\n");
    std::printf("  -h                  : Display this help message.\n");
    std::printf("\n");
}

std::string pciAddress(const zirDriverClient& client)
{
    const auto& boot = client.boot_config();
    return tools::pciAddressString(boot.bus, boot.device, boot.function);
}

// Works on the caller's client list without owning it, so the list must outlive the object, and
// the functions must be open before a method is called. The plain pointers the lookups give are
// used only within a call.
class Status {
public:
    explicit Status(ClientList& clients) : clients_(clients) {}

    // The report functions print nothing and answer false when card n lacks
    // the function they read.
    bool printFpgaStatus(std::uint8_t n)
    {
        zirDriverClient* pf0 = zirDriverClient::get_class_ptr_ByPciId_FuncId(clients_, n, pf0_st2110_id);
        if (pf0 == nullptr) {
            return false;
        }
        std::uint64_t date = 0;
        std::uint64_t version = 0;
        std::uint64_t chip = 0;
        std::uint64_t design = 0;
        // Four 64-bit registers, 8 bytes apart. The one at 0x10 is the chip id that zirCardBoot
        // and zirCardCtl use to match a card to its record.
        pf0->read_pci64(0, 0x00, &date);
        pf0->read_pci64(0, 0x08, &version);
        pf0->read_pci64(0, 0x10, &chip);
        pf0->read_pci64(0, 0x18, &design);
        tools::printTitle("FPGA[" + pciAddress(*pf0) + "]");
        std::printf("Date     : 0x%llx\n", static_cast<unsigned long long>(date));
        std::printf("Version  : 0x%llx\n", static_cast<unsigned long long>(version));
        std::printf("Chip ID  : 0x%llx\n", static_cast<unsigned long long>(chip));
        std::printf("Design ID: 0x%llx\n", static_cast<unsigned long long>(design));
        return true;
    }

    bool printHpsStatus(std::uint8_t n)
    {
        zirDriverClient* pf1 = copyEngineOf(n);
        if (pf1 == nullptr) {
            return false;
        }
        // Read once, so that all the lines below describe the same moment. For example 0x55 is
        // 0x01 + 0x04 + 0x10 + 0x40: the first three lines say ready, the primary link is up and,
        // with 0x80 clear, the secondary link is down.
        const std::uint64_t rsp = response(*pf1);
        tools::printTitle("HPS[" + pciAddress(*pf1) + "]");
        std::printf("%s\n", (rsp & 0x01) != 0 ? "SSBL     : Ready" : "SSBL     : Not ready");
        std::printf("%s\n", (rsp & 0x04) != 0 ? "Kernel   : Ready" : "Kernel   : Not ready");
        std::printf("%s\n", (rsp & 0x10) != 0 ? "HPS      : Ready" : "HPS      : Not ready");
        std::printf("%s\n", (rsp & 0x40) != 0 ? "Primary  : Link up" : "Primary  : Link down");
        std::printf("%s\n", (rsp & 0x80) != 0 ? "Secondary: Link up" : "Secondary: Link down");
        static const char* kPtpStates[] = {"PTP STATE: Started yet", "PTP STATE: Initialize", "PTP STATE: Async",
                                           "PTP STATE: Adujst",      "PTP STATE: Sync",       "PTP STATE: Hold over"};
        const unsigned state = cpeng::rspPtpState(rsp);
        // The table has six entries, 0 to 5. A higher state would index past its end, so its line
        // is left out.
        if (state <= 5) {
            std::printf("%s\n", kPtpStates[state]);
        }
        std::printf("COUNT UP : 0x%x\n", cpeng::rspCountUp(rsp));
        return true;
    }

    bool printPtpTime(std::uint8_t n)
    {
        zirDriverClient* pf0 = zirDriverClient::get_class_ptr_ByPciId_FuncId(clients_, n, pf0_st2110_id);
        if (pf0 == nullptr) {
            return false;
        }
        std::uint64_t ns = 0;
        pf0->get_ptp_epoch_time(&ns);
        tools::printTitle("PTP Time[" + pciAddress(*pf0) + "]");
        // The driver's time is one count of nanoseconds, split here into whole seconds for the
        // calendar and a rest for the fraction. 1700000000123456789 gives 1700000000 s and
        // 123456789 ns, printed as 2023-11-14 22:13:20.123456789.
        const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000ull);
        std::tm calendar{};
        ::gmtime_r(&seconds, &calendar);
        char text[64] = {};
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &calendar);
        // The fraction is padded to nine digits, since 5 ns must read .000000005 and not .5.
        std::printf("%s.%09llu\n", text, static_cast<unsigned long long>(ns % 1000000000ull));
        return true;
    }

    // 0 locked, 1 not, 2 no such card.
    int checkPtp(std::uint8_t n)
    {
        // The result becomes the exit status of the program, so the values 0, 1 and 2 are an
        // interface for scripts. Nothing is printed on standard output; only a missing card is
        // reported, on standard error.
        zirDriverClient* pf1 = copyEngineOf(n);
        if (pf1 == nullptr) {
            std::fprintf(stderr, "CheckPTP Not found bus number=%u\n", unsigned{n});
            return 2;
        }
        return cpeng::rspPtpLocked(response(*pf1)) ? 0 : 1;
    }

    int checkHps(std::uint8_t n)
    {
        zirDriverClient* pf1 = copyEngineOf(n);
        if (pf1 == nullptr) {
            std::printf("CheckHPS Not found bus number=%u\n", unsigned{n});
            return 2;
        }
        // The decision is left to the shared cpeng helper, whereas printHpsStatus tests the single
        // bits itself.
        const bool ready = cpeng::rspHpsReady(response(*pf1));
        std::printf("Device ID[%u]%s\n", unsigned{n}, ready ? " HPS Ready" : " HPS Not Ready");
        return ready ? 0 : 1;
    }

    void printDevices()
    {
        tools::printTitle("PCI Devices");
        const std::uint8_t count = zirDriverClient::get_pci_function_count(clients_, pf0_st2110_id);
        for (std::uint8_t j = 0; j < count; ++j) {
            // Goes by position in the list rather than by card index, so the listing also serves
            // to find out which index a card carries.
            zirDriverClient* pf0 = zirDriverClient::get_class_ptr_iterator(clients_, j, pf0_st2110_id);
            if (pf0 == nullptr) {
                continue;
            }
            std::uint64_t chip = 0;
            pf0->read_pci64(0, 0x10, &chip);
            zirDriverClient::device_conf conf;
            // Asks the driver for the configuration instead of using the client's own copy, so the
            // listing shows what zirCardBoot or zirCardCtl stored from another process.
            pf0->get_device_conf(conf);
            std::printf("[%s]\n", pciAddress(*pf0).c_str());
            std::printf("Device ID: %u\n", unsigned{conf.card_index});
            std::printf("Chip ID  : 0x%llx\n", static_cast<unsigned long long>(chip));
            std::printf("maceth0  : %s\n", tools::ipv4ToText(conf.maceth0).c_str());
            std::printf("maceth1  : %s\n", tools::ipv4ToText(conf.maceth1).c_str());
        }
    }

    void printDriverVersion()
    {
        // Only the first ST 2110 function is asked, and without one nothing is printed.
        zirDriverClient* pf0 = zirDriverClient::get_class_ptr_iterator(clients_, 0, pf0_st2110_id);
        if (pf0 == nullptr) {
            return;
        }
        std::uint16_t major = 0;
        std::uint16_t minor = 0;
        std::uint16_t patch = 0;
        pf0->get_version_dext(major, minor, patch);
        tools::printTitle("SW version");
        std::printf("ZIR Driverkit PCI: %u.%u.%u\n", unsigned{major}, unsigned{minor}, unsigned{patch});
    }

private:
    // Null when card n has no copy-engine function; each caller tests for that before it calls
    // response, which takes a reference.
    zirDriverClient* copyEngineOf(std::uint8_t n)
    {
        return zirDriverClient::get_class_ptr_ByPciId_FuncId(clients_, n, pf1_cpeng_id);
    }

    // HPS2HOST_RSP through a copy engine with an empty record mapped on the
    // function's BAR0; 0 when the BAR cannot be mapped.
    std::uint64_t response(zirDriverClient& pf1)
    {
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        // With the 0 returned on failure, printHpsStatus shows each stage as not ready and both
        // links as down, so the message on standard error is what tells this case from a card that
        // has not started.
        if (pf1.map_pci(0, &address, &size) != 0) {
            std::fprintf(stderr, "Error: map_pci\n");
            return 0;
        }
        // The record has to be in place before the address is set and the register read. Setting
        // it up on each call also drops what an earlier call left in the shared engine.
        engine_.set_empty_config();
        engine_.set_pci_address(address);
        // The value is copied out before the unmap, because the register can be reached only while
        // the BAR is mapped. Afterwards the engine still holds the old address, so any further
        // read must go through this method again.
        const std::uint64_t value = engine_.cpeng_get_rsp_shdw();
        pf1.unmap(address);
        return value;
    }

    ClientList& clients_;
    copyEngine engine_;
};

// Only the first argument selects an action: each branch returns or reaches the return at the end
// of the loop body, so a second option is not looked at. Without arguments the usage text is
// printed and the status is 0.
int run(ClientList& clients, int argc, char** argv)
{
    if (argc < 2) {
        printUsage();
        return 0;
    }
    Status status(clients);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The optional card index: the next argument unless it is an option.
        std::uint8_t n = 0;
        // Tells a typed 0 from the default 0. The other options accept the default, but -c insists
        // on an explicit index.
        bool hasIndex = false;
        // For "-f 2" this takes 2 as the index, while "-f" alone leaves 0. The test comes before
        // the option is known, so a following word that is not a number is refused for every
        // option.
        if (i + 1 < argc && argv[i + 1][0] != '-') {
            const std::optional<long> value = tools::decimal(argv[i + 1]);
            if (!value) {
                std::fprintf(stderr, "ERR: not a card index: %s\n", argv[i + 1]);
                return kExitUsage;
            }
            n = static_cast<std::uint8_t>(*value);
            hasIndex = true;
        }
        // An empty report alone would read as success to a script.
        const auto report = [n](bool found) {
            if (found) {
                return 0;
            }
            // Flushes what was already printed, so that the error comes after it when both streams
            // go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "ERR: no card %u\n", unsigned{n});
            return kExitNoSuchCard;
        };
        if (arg == "-f") {
            return report(status.printFpgaStatus(n));
        } else if (arg == "-n") {
            return report(status.printHpsStatus(n));
        } else if (arg == "-p") {
            return report(status.printPtpTime(n));
        } else if (arg == "-a") {
            // The three results are stored first because calling the reports inside the ||
            // expression would stop at the first that succeeds. One report found is enough for
            // status 0, so a card lacking one of its functions still counts as present.
            const bool fpga = status.printFpgaStatus(n);
            const bool hps = status.printHpsStatus(n);
            const bool time = status.printPtpTime(n);
            return report(fpga || hps || time);
        } else if (arg == "-P") {
            return status.checkPtp(n);
        } else if (arg == "-c") {
            if (!hasIndex) {
                std::fprintf(stderr, "ERR: -c needs a card index\n");
                return kExitUsage;
            }
            return status.checkHps(n);
        } else if (arg == "-l") {
            // Covers all cards, so an index given with it is checked as a number but not used.
            status.printDevices();
        } else if (arg == "-v") {
            status.printDriverVersion();
        } else if (arg == "-d") {
            if (i + 3 >= argc || !tools::decimal(argv[i + 1]) || !tools::decimal(argv[i + 2]) ||
                !tools::decimal(argv[i + 3])) {
                std::fprintf(stderr, "ERR: -d needs three numbers\n");
                return kExitUsage;
            }
        } else if (arg == "-h") {
            printUsage();
        } else {
            std::fprintf(stderr, "ERR: unknown option '%s'\n", arg.c_str());
            printUsage();
            return kExitUsage;
        }
        return 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ClientList clients = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    // This test precedes the reading of the options, so the usage text also needs a card to be
    // present; otherwise the status is 255.
    if (clients.empty()) {
        std::printf("Fail open device\n");
        return kExitNoDevice;
    }
    for (const auto& client : clients) {
        client->open(false);
    }
    // The Status object lives inside run and is gone before the functions it used are closed
    // below.
    const int status = run(clients, argc, argv);
    std::fflush(stdout);
    for (const auto& client : clients) {
        client->close();
    }
    return status;
}
