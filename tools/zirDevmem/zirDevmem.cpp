// zirDevmem: reads and writes single registers of a card's PCI BARs through
// the driver, dumps or zero-fills a range of a BAR through a mapping, prints
// the addresses the driver keeps for a card, and lists the card indexes.
//
// A PCI function is named by a card index (device_id) and the function part
// of its PCI address (func_number, 0 or 1). Numbers are decimal, or
// hexadecimal with "0x".
//
// Exit status: 0 after an action (also when the function is not found);
// 255 when no card function is found; 1 when the driver refuses a register
// read or write, or "-S"/"-Z" name a range outside the BAR or the BAR cannot
// be mapped; 2 for a bad command line (unknown option, missing arguments, a
// number that does not parse, a card index above 255, a function number
// above 7 or a BAR index above 5), refused before any access.
//
// Thread model: single-threaded.

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "driver-client/zirDriverClient.h"
#include "platform/iokit/mapped_bar.h"

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDevice = 255;

using ClientList = zirDriverClient::ClientList;

// An IPv4 address in host byte order.
struct IPAddress {
    std::uint32_t value = 0;
};

std::ostream& operator<<(std::ostream& out, const IPAddress& address)
{
    in_addr network{};
    network.s_addr = htonl(address.value);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof(text));
    return out << text;
}

int baseOf(const std::string& text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
}

// Whole text as an unsigned number; false when characters are left over or
// the text has no digits. `overflow` is set when it does not fit 64 bits.
bool parseWhole(const std::string& text, unsigned long long& value, bool& overflow)
{
    overflow = false;
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, baseOf(text));
    if (end == text.c_str() || *end != '\0') {
        return false;
    }
    overflow = errno == ERANGE;
    return true;
}

int parseInt(const std::string& text)
{
    // Signed: a leading minus is allowed here.
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, baseOf(text));
    if (text.empty() || end == text.c_str() || *end != '\0') {
        throw std::invalid_argument("Invalid integer string: " + text);
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        throw std::out_of_range("Value out of range for int: " + text);
    }
    return static_cast<int>(value);
}

// A card index (0-255), PCI function number (0-7) or BAR index (0-5):
// refused rather than cut to 8 bits, which would name another one.
std::uint8_t parseIndex(const std::string& text, const char* what, int max)
{
    const int value = parseInt(text);
    if (value < 0 || value > max) {
        throw std::out_of_range(std::string(what) + " " + text + " is outside 0.." + std::to_string(max));
    }
    return static_cast<std::uint8_t>(value);
}

constexpr int kMaxCardIndex = 255;
constexpr int kMaxFunction = 7;
constexpr int kMaxBar = 5;

std::uint32_t parseUint32(const std::string& text)
{
    unsigned long long value = 0;
    bool overflow = false;
    if (!parseWhole(text, value, overflow)) {
        throw std::invalid_argument("Invalid uint32_t string: " + text);
    }
    if (overflow || value > UINT32_MAX) {
        throw std::out_of_range("Value out of range for uint32_t: " + text);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint64_t parseUint64(const std::string& text)
{
    unsigned long long value = 0;
    bool overflow = false;
    if (!parseWhole(text, value, overflow) || overflow) {
        throw std::invalid_argument("Invalid uint64_t string: " + text);
    }
    return value;
}

void printUsage()
{
    std::printf("Application Version: %s\n", kVersion);
    std::printf("Usage: zirDevmem [options]\n");
    std::printf("Options:\n");
    std::printf("  -r <device_id> <func_number> <bar_index> <address>        : Read data 32bit\n");
    std::printf("  -w <device_id> <func_number> <bar_index> <address> <data> : Write data 32bit\n");
    std::printf("  -R <device_id> <func_number> <bar_index> <address>        : Read data 64bit\n");
    std::printf("  -W <device_id> <func_number> <bar_index> <address> <data> : Write data 64bit\n");
    std::printf("  -S <device_id> <func_number> <bar_index> <address> <size> : Read data 64bit, specify size\n");
    std::printf("  -Z <device_id> <func_number> <bar_index> <address> <size> : Write data 64bit, zero clear\n");
    std::printf("  -n <device_id> <interface_name>                           : Get IP address from interface_name\n");
    std::printf("  -p                                                        : Get Device ID of first\n");
    std::printf("  -P                                                        : Get Device ID All\n");
    std::printf("  -h                                                        : Display this help message.\n");
    std::printf("\n");
}

// "-S" / "-Z": a range of the BAR through a mapping of the whole BAR.
int blockAccess(zirDriverClient& client, std::uint32_t bar, std::uint64_t address, std::uint64_t size, bool zero)
{
    std::uint64_t base = 0;
    std::uint64_t barSize = 0;
    if (client.map_pci(bar, &base, &barSize) != 0) {
        std::printf("Error: map_pci\n");
        return kExitFailure;
    }
    const std::uint64_t words = size / 8;
    // The range must lie inside the BAR (checked without overflow).
    if (address > barSize || words > (barSize - address) / 8 || address % 8 != 0) {
        std::fprintf(stderr,
                     "Error: range 0x%llX + 0x%llX is outside BAR%u (size 0x%llX) or not 8-byte aligned\n",
                     static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), bar,
                     static_cast<unsigned long long>(barSize));
        client.unmap(base);
        return kExitFailure;
    }
    const platform::iokit::MappedBar registers = zirDriverClient::register_accessor(base);
    for (std::uint64_t k = 0; k < words; ++k) {
        const std::uint64_t offset = address + 8 * k;
        if (zero) {
            registers.write64(offset, 0);
        } else {
            std::printf("[%zu]: %016llX\n", static_cast<std::size_t>(k),
                        static_cast<unsigned long long>(registers.read64(offset)));
        }
    }
    client.unmap(base);
    return 0;
}

void GetPCIId(ClientList& clients, bool firstOnly)
{
    const std::uint8_t count = zirDriverClient::get_pci_function_count(clients, pf0_st2110_id);
    for (std::uint8_t j = 0; j < count; ++j) {
        zirDriverClient* pf0 = zirDriverClient::get_class_ptr_iterator(clients, j, pf0_st2110_id);
        if (pf0 == nullptr) {
            continue;
        }
        if (firstOnly) {
            std::printf("%u", unsigned{pf0->device_config().card_index});
            break;
        }
        std::printf("%u ", unsigned{pf0->device_config().card_index});
    }
    std::printf("\n");
}

// Silence here would read as success to a script.
int noSuchFunction(std::uint8_t deviceId, std::uint8_t funcNumber)
{
    std::fflush(stdout);
    std::fprintf(stderr, "ERR: card %u has no PCI function %u\n", unsigned{deviceId}, unsigned{funcNumber});
    return kExitFailure;
}

int run(ClientList& clients, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const int left = argc - i - 1;
        auto need = [&](int count) {
            if (left < count) {
                std::fprintf(stderr, "ERR: %s needs %d arguments\n", arg.c_str(), count);
                return false;
            }
            return true;
        };
        if (arg == "-r" || arg == "-R" || arg == "-w" || arg == "-W" || arg == "-S" || arg == "-Z" || arg == "-s"
            || arg == "-z") {
            const bool write = arg == "-w" || arg == "-W" || arg == "-S" || arg == "-Z" || arg == "-s" || arg == "-z";
            if (!need(write ? 5 : 4)) {
                return kExitUsage;
            }
            const std::uint8_t deviceId = parseIndex(argv[i + 1], "card index", kMaxCardIndex);
            const std::uint8_t funcNumber = parseIndex(argv[i + 2], "function number", kMaxFunction);
            const std::uint8_t bar = parseIndex(argv[i + 3], "BAR index", kMaxBar);
            const std::uint64_t address = parseUint64(argv[i + 4]);
            if (arg == "-s" || arg == "-z") {
                parseUint64(argv[i + 5]);
                return 0;
            }
            // Parse everything before the look-up, so that a bad number is
            // reported whether or not the function exists.
            std::uint32_t data32 = 0;
            std::uint64_t data64 = 0;
            if (arg == "-w") {
                data32 = parseUint32(argv[i + 5]);
            } else if (arg == "-W" || arg == "-S" || arg == "-Z") {
                data64 = parseUint64(argv[i + 5]);
            }
            zirDriverClient* client = zirDriverClient::get_class_ptr_ByPciId(clients, deviceId, funcNumber);
            if (client == nullptr) {
                return noSuchFunction(deviceId, funcNumber);
            }
            // A refused access prints no value: a made-up zero would read as
            // the register's content.
            const auto refused = [&](const char* access, int result) {
                std::fflush(stdout);
                std::fprintf(stderr, "ERR: %s BAR%u: 0x%016llX refused by the driver (0x%x)\n", access, unsigned{bar},
                             static_cast<unsigned long long>(address), static_cast<unsigned>(result));
                return kExitFailure;
            };
            if (arg == "-r") {
                std::uint32_t value = 0;
                if (const int result = client->read_pci32(bar, address, &value); result != 0) {
                    return refused("Read32", result);
                }
                std::printf("Read32 BAR%u: 0x%016llX=%08X\n", unsigned{bar}, static_cast<unsigned long long>(address),
                            value);
            } else if (arg == "-R") {
                std::uint64_t value = 0;
                if (const int result = client->read_pci64(bar, address, &value); result != 0) {
                    return refused("Read64", result);
                }
                std::printf("Read64 BAR%u: 0x%016llX=%016llX\n", unsigned{bar},
                            static_cast<unsigned long long>(address), static_cast<unsigned long long>(value));
            } else if (arg == "-w") {
                const bool done = client->write_pci32(bar, address, data32) == 0;
                std::printf("%s\n", done ? "Write32 Success" : "Write32 Fail");
                return done ? 0 : kExitFailure;
            } else if (arg == "-W") {
                const bool done = client->write_pci64(bar, address, data64) == 0;
                std::printf("%s\n", done ? "Write64 Success" : "Write64 Fail");
                return done ? 0 : kExitFailure;
            } else {
                return blockAccess(*client, bar, address, data64, arg == "-Z");
            }
            return 0;
        }
        if (arg == "-n") {
            if (!need(2)) {
                return kExitUsage;
            }
            const std::uint8_t deviceId = parseIndex(argv[i + 1], "card index", kMaxCardIndex);
            const std::string name = argv[i + 2];
            zirDriverClient* pf0 = zirDriverClient::get_class_ptr_ByPciId_FuncId(clients, deviceId, pf0_st2110_id);
            if (pf0 == nullptr) {
                return noSuchFunction(deviceId, 0);
            }
            const zirDriverClient::device_conf& conf = pf0->device_config();
            if (name == "mactun") {
                std::cout << IPAddress{conf.hps_ip} << std::endl;
            } else if (name == "maceth0") {
                std::cout << IPAddress{conf.maceth0} << std::endl;
            } else if (name == "maceth1") {
                std::cout << IPAddress{conf.maceth1} << std::endl;
            } else if (name == "mactun_port") {
                std::cout << conf.hps_port << std::endl;
            } else {
                std::cout << "Invalid interface name" << std::endl;
                std::fprintf(stderr, "ERR: '%s' is not one of mactun, maceth0, maceth1, mactun_port\n", name.c_str());
                return kExitUsage;
            }
            return 0;
        }
        if (arg == "-p" || arg == "-P") {
            GetPCIId(clients, arg == "-p");
            return 0;
        }
        if (arg == "-h") {
            printUsage();
            return 0;
        }
        std::fprintf(stderr, "ERR: unknown option '%s'\n", arg.c_str());
        printUsage();
        return kExitUsage;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ClientList clients = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    if (clients.empty()) {
        std::printf("Fail open device\n");
        return kExitNoDevice;
    }
    for (const auto& client : clients) {
        client->open(false);
    }
    int status = 0;
    try {
        status = run(clients, argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERR: %s\n", e.what());
        status = kExitUsage;
    }
    std::fflush(stdout);
    std::cout.flush();
    for (const auto& client : clients) {
        client->close();
    }
    return status;
}
