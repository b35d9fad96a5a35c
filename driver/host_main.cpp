// com.brimlow.zir.driver.pci: runs the PCI driver on simulated cards and
// serves user space until SIGTERM or SIGINT.
//
// Thread model: the main thread parses options, starts everything and then
// waits for a termination signal (blocked in every thread, taken with
// sigwait); the driver runtime, the cards and the control socket run their
// own threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/DmaBufferAccount.h"
#include "driver/DmaBufferPool.h"
#include "driver/HostDescriptorBudget.h"
#include "driver/HostMappingBudget.h"
#include "driver/zirPCIService.h"
#include "platform/base/descriptor_limit.h"
#include "platform/base/unique_fd.h"
#include "platform/driverkit/driverkit.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/pci_backend_sim.h"
#include "sim/card/simulator.h"
#include "sim/card/st2110_media.h"
#include "sim/control/commands.h"
#include "sim/control/server.h"

namespace {

constexpr const char* kProgram = "com.brimlow.zir.driver.pci";
// Exit status when another host already serves this root: starting again
// cannot help while it runs, so the launch description names this status
// as one a supervisor must not restart.
constexpr int kExitRootServed = 3;

// Checked at compile time, so vendor ids that drift apart stop the build instead of showing up as
// a host whose driver and cards disagree at run time.
static_assert(kZirPciVendorId == sim::kVendorId, "the driver must match the simulated card's vendor id");

void printUsage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: %s (--simulate N | --cards FILE) [--media-netns NAME] [--verbose]\n"
                 "\n"
                 "Runs the PCI driver on simulated cards and serves user space on\n"
                 "$ZIR_ROOT/run/zir/zirPCIService.sock until SIGTERM or SIGINT.\n"
                 "\n"
                 "  --simulate N   N default cards (1 to 64), each with an ST 2110 and a\n"
                 "                 copy-engine function\n"
                 "  --cards FILE   cards described by a JSON file (chip ids, links, PTP, ...)\n"
                 "  --media-netns NAME\n"
                 "                 the cards' media ports become UDP sockets in network\n"
                 "                 namespace NAME (/run/netns/NAME) instead of the\n"
                 "                 simulated network inside this program\n"
                 "  --verbose      copy the log to standard error\n"
                 "  --help         this text\n"
                 "\n"
                 "Exit status: 0 after a termination signal, 1 when it cannot serve,\n"
                 "2 on a bad command line, 3 when another host already serves this root.\n",
                 kProgram);
}

// An empty optional means the option was not given, which differs from an empty value:
// "--simulate=" stores an empty string here and is refused later, in loadCards, as a bad count.
struct Options {
    std::optional<std::string> simulate;
    std::optional<std::string> cardsFile;
    std::optional<std::string> mediaNetns;
    bool verbose = false;
};

// Returns nothing after printing a message (exit status 2), or the options.
std::optional<Options> parseOptions(int argc, char** argv, bool* help)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts both spellings of an option. "--simulate=4" yields "4" from the same argument,
        // while "--simulate 4" takes the next one and advances i, so that the loop does not read
        // "4" as an option of its own. Only the second form can lack a value.
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                return arg.substr(prefix.size());
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: option %s needs a value\n", kProgram, name);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // Returns at once, before the checks after the loop, so --help works without a card
        // source. An error in an earlier argument still wins, because parsing has stopped there
        // already.
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return options;
        }
        if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--simulate" || arg.rfind("--simulate=", 0) == 0) {
            auto v = value("--simulate");
            if (!v) {
                return std::nullopt;
            }
            options.simulate = *v;
        } else if (arg == "--media-netns" || arg.rfind("--media-netns=", 0) == 0) {
            auto v = value("--media-netns");
            if (!v) {
                return std::nullopt;
            }
            // A name inside /run/netns, never a path elsewhere.
            if (v->empty() || v->size() > 64 || v->find('/') != std::string::npos || *v == "." || *v == "..") {
                std::fprintf(stderr, "%s: --media-netns wants a network namespace name, not '%s'\n", kProgram,
                             v->c_str());
                return std::nullopt;
            }
            options.mediaNetns = *v;
        } else if (arg == "--cards" || arg.rfind("--cards=", 0) == 0) {
            auto v = value("--cards");
            if (!v) {
                return std::nullopt;
            }
            options.cardsFile = *v;
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\n", kProgram, arg.c_str());
            return std::nullopt;
        }
    }
    // Checked after the loop so that the order of the options does not matter. The same option
    // given twice is no error: the last value replaces the earlier one.
    if (options.simulate && options.cardsFile) {
        std::fprintf(stderr, "%s: give either --simulate or --cards, not both\n", kProgram);
        return std::nullopt;
    }
    if (!options.simulate && !options.cardsFile) {
        std::fprintf(stderr, "%s: nothing to serve: give --simulate N or --cards FILE\n", kProgram);
        return std::nullopt;
    }
    return options;
}

// Turns the one card source that parseOptions let through into descriptions, never an empty list.
// Each failure prints its own message here, and main then exits with status 2.
std::optional<std::vector<sim::CardDescription>> loadCards(const Options& options)
{
    std::string error;
    if (options.cardsFile) {
        auto cards = sim::loadCards(*options.cardsFile, &error);
        if (!cards) {
            std::fprintf(stderr, "%s: cannot use card file '%s': %s\n", kProgram, options.cardsFile->c_str(),
                         error.c_str());
            return std::nullopt;
        }
        if (cards->empty()) {
            std::fprintf(stderr, "%s: card file '%s' describes no card\n", kProgram,
                         options.cardsFile->c_str());
            return std::nullopt;
        }
        return cards;
    }
    const std::string& text = *options.simulate;
    char* end = nullptr;
    // strtoul reports overflow only through errno and does not reset it on success, so an old
    // error would otherwise look like a bad count.
    errno = 0;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    // The end pointer catches trailing text such as "4x", and the range catches what strtoul lets
    // through: "-1" is accepted and wraps to the largest unsigned long, far above 64. The empty
    // string has to be refused too, since it converts to 0 without an error.
    if (text.empty() || *end != '\0' || errno != 0 || count < 1 || count > 64) {
        std::fprintf(stderr, "%s: --simulate wants a card count from 1 to 64, not '%s'\n", kProgram,
                     text.c_str());
        return std::nullopt;
    }
    return sim::defaultCards(static_cast<unsigned>(count));
}

// One instance per installation root: the lock is held for the life of the
// process (the kernel drops it when the process ends, however it ends).
class InstanceLock {
public:
    // Takes the lock without waiting, so a second host fails at once instead of hanging. The file
    // itself means nothing: it may be left over from an earlier run, and only the lock on its open
    // descriptor counts. O_CLOEXEC keeps a program started by exec from inheriting that descriptor
    // and holding the lock on.
    bool acquire(const std::filesystem::path& path, std::string* error)
    {
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_) {
            *error = "cannot open lock file " + path.string() + ": " + std::strerror(errno);
            return false;
        }
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            // Saved first because building the message below allocates and may change errno. Only
            // EWOULDBLOCK means that another holder exists; other errors, such as a file system
            // without lock support, must not lead to the "already served" exit status.
            const int saved = errno;
            heldByAnother_ = saved == EWOULDBLOCK;
            *error = saved == EWOULDBLOCK ? "another instance is already running on this root (lock file " +
                                                path.string() + " is held)"
                                          : "cannot lock " + path.string() + ": " + std::strerror(saved);
            return false;
        }
        return true;
    }
    // After a failed acquire: another process holds the lock.
    bool heldByAnother() const { return heldByAnother_; }

private:
    platform::base::UniqueFd fd_;
    bool heldByAnother_ = false;
};

// Test access to host memory as the card sees it: through its IOMMU, by
// device address only.
void addDmaCommands(sim::control::CommandTable& table)
{
    using sim::control::Json;
    // A command already in the table under this name is kept, and this one is not added.
    if (!table.contains("dma_read")) {
        table.add("dma_read",
                  "card=N address=A length=L: read host memory as the card does (by device address)",
                  [](sim::Simulator& simulator, const Json& request) {
                      sim::Card& card = sim::control::cardArgument(simulator, request);
                      const std::uint64_t address = sim::control::numberArgument(request, "address");
                      const std::uint64_t length = sim::control::numberArgument(request, "length", 65536);
                      std::vector<std::uint8_t> bytes(length);
                      if (!card.iommu().read(address, bytes.data(), bytes.size(), "zirSimCtl")) {
                          throw sim::control::CommandError("IOMMU fault at " + sim::control::hex(address));
                      }
                      std::string hex;
                      static const char digits[] = "0123456789abcdef";
                      // The high half of each byte comes first, so 0x3f becomes "3f" and the text
                      // is twice as long as the data. dma_write reads its digits in the same
                      // order, so output from here can be passed back to it.
                      for (std::uint8_t b : bytes) {
                          hex += digits[b >> 4];
                          hex += digits[b & 15];
                      }
                      return Json{{"data", hex}};
                  });
    }
    if (!table.contains("dma_write")) {
        table.add(
            "dma_write", "card=N address=A data=HEX: write host memory as the card does (by device address)",
            [](sim::Simulator& simulator, const Json& request) {
                sim::Card& card = sim::control::cardArgument(simulator, request);
                const std::uint64_t address = sim::control::numberArgument(request, "address");
                const std::string text = sim::control::textArgument(request, "data");
                // An even length keeps text[i + 1] below inside the string. The limit counts
                // digits, two a byte, so 131,072 digits make 65,536 bytes.
                if (text.size() % 2 != 0 || text.size() > 2 * 65536) {
                    throw sim::control::CommandError(
                        "\"data\" must be an even number of hex digits (64 KiB at most)");
                }
                std::vector<std::uint8_t> bytes;
                for (std::size_t i = 0; i < text.size(); i += 2) {
                    auto nibble = [&](char c) -> int {
                        if (c >= '0' && c <= '9') {
                            return c - '0';
                        }
                        if (c >= 'a' && c <= 'f') {
                            return c - 'a' + 10;
                        }
                        if (c >= 'A' && c <= 'F') {
                            return c - 'A' + 10;
                        }
                        throw sim::control::CommandError("\"data\" is not hex");
                    };
                    // The shift binds tighter than the or: "a5" gives 10 << 4 | 5, which is 165. A
                    // bad digit throws from nibble while the bytes are still being gathered, so a
                    // malformed request writes nothing to host memory.
                    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
                }
                if (!card.iommu().write(address, bytes.data(), bytes.size(), "zirSimCtl")) {
                    throw sim::control::CommandError("IOMMU fault at " + sim::control::hex(address));
                }
                return Json::object();
            });
    }
}

// Test access to the card's MSI-X messages: any vector of either function.
void addInterruptCommand(sim::control::CommandTable& table)
{
    using sim::control::Json;
    if (table.contains("irq")) {
        return;
    }
    table.add(
        "irq", "card=N [function=22|23] vector=V [count=C]: send MSI-X message V (C times)",
        [](sim::Simulator& simulator, const Json& request) {
            sim::Card& card = sim::control::cardArgument(simulator, request);
            // "function" selects by PCI device id, not by position on the card; without it the ST
            // 2110 function is used.
            const auto deviceId = static_cast<std::uint16_t>(
                sim::control::optionalNumber(request, "function", 0xFFFF).value_or(sim::kSt2110DeviceId));
            sim::PciFunction* function = card.function(deviceId);
            if (function == nullptr) {
                throw sim::control::CommandError("no function " + std::to_string(deviceId) + " on this card");
            }
            const auto vector =
                static_cast<std::uint32_t>(sim::control::numberArgument(request, "vector", 63));
            const auto count = sim::control::optionalNumber(request, "count", 10000000).value_or(1);
            // Sends the messages one after another in the thread that runs the command, which
            // replies only after the last. A count of 0 sends none and still succeeds.
            for (std::uint64_t i = 0; i < count; ++i) {
                function->raiseInterrupt(vector);
            }
            return Json::object();
        });
}

} // namespace

// The order of the steps matters: signals are blocked before any thread starts, the instance lock
// is taken before anything is served, and the descriptor limit is raised before the shares are
// worked out from it. The local objects are destroyed in reverse order, so the control server and
// the host go before the backend and the simulator they were built on.
int main(int argc, char** argv)
{
    bool help = false;
    const std::optional<Options> options = parseOptions(argc, argv, &help);
    // Tested before the options, since a help request returns an options object that has not
    // passed the final checks and may name no cards.
    if (help) {
        printUsage(stdout);
        return 0;
    }
    if (!options) {
        std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
        return 2;
    }
    if (options->verbose) {
        platform::log::setMirrorToStderr(true);
    }
    auto cards = loadCards(*options);
    if (!cards) {
        return 2;
    }
    if (options->mediaNetns) {
        // Replaces the namespace of each card, including one set in the card file. It has to
        // happen before the simulator is built from the descriptions and before the media sockets
        // are counted.
        for (auto& card : *cards) {
            card.mediaNetns = *options->mediaNetns;
        }
    }

    // Termination signals are taken by the main thread only; every thread
    // started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // sigwait needs its signals blocked, or their default action would end the process without an
    // orderly stop. A signal that arrives during startup stays pending and is taken as soon as
    // main reaches sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Returns the limit the host then runs with, from which the descriptor shares are computed
    // below.
    const std::size_t descriptorLimit = platform::base::raiseDescriptorLimit();

    std::string error;
    const std::filesystem::path runDir = platform::paths::runDir();
    if (!platform::paths::ensureDir(runDir, &error)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, runDir.c_str(), error.c_str());
        return 1;
    }
    // Declared before the simulator and the host, so it is released after both are gone. Another
    // host on this root cannot get the lock while this one is still shutting down.
    InstanceLock instance;
    if (!instance.acquire(runDir / (std::string(kProgram) + ".lock"), &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return instance.heldByAnother() ? kExitRootServed : 1;
    }

    sim::Simulator simulator(*cards);
    sim::SimPciBackend backend(simulator);
    // Every client's connection and DMA buffer holds a descriptor: the
    // shares of what clients may hold come from the limit the host runs
    // with. One account for every function, so that a process's buffers
    // on all cards count against one share.
    std::size_t mediaSockets = 0;
    for (const auto& card : *cards) {
        // Only cards with a namespace use real UDP sockets. With three cards of which two name
        // one, the total is twice kNamespaceSockets.
        if (!card.mediaNetns.empty()) {
            mediaSockets += sim::St2110Media::kNamespaceSockets;
        }
    }
    // Computed before the mapping budget, which needs its connection count for the thread stacks.
    // With 65,530 mappings, 2 cards, 256 connections and 8 cores, that reserve is 1,024 + 512 +
    // 512 + 128 + 4,095 = 6,271. hardware_concurrency may return 0 when the count is unknown;
    // hostMappingBudget then reckons with one core.
    const HostDescriptorBudget budget = hostDescriptorBudget(descriptorLimit, cards->size(), mediaSockets);
    // And every buffer two mappings, which elements no longer multiply:
    // the rest of the host's mappings are its threads' and its cards'.
    const HostMappingBudget mappings = hostMappingBudget(
        systemMappingLimit(), cards->size(), budget.connections, std::thread::hardware_concurrency());
    const auto account =
        std::make_shared<DmaBufferAccount>(DmaBufferAccount::sharesOf(budget, mappings.buffers));
    platform::driverkit::HostOptions hostOptions;
    // The cap has to be the same number the budget used: each connection was given three
    // descriptors there and two mappings in the other budget, so a higher cap here would eat into
    // the buffers' shares.
    hostOptions.maxConnections = budget.connections;
    platform::driverkit::Host host(
        backend,
        [account](const std::shared_ptr<platform::driverkit::PciDevice>& device)
            -> std::shared_ptr<platform::driverkit::Service> {
            // A null result means that this driver does not take the function. The others each get
            // a service of their own, but all of them share the one account.
            if (!zirMatchesFunction(device->info())) {
                return nullptr;
            }
            return std::make_shared<zirPCIService>(account);
        },
        hostOptions);
    if (!host.start(&error)) {
        std::fprintf(stderr, "%s: cannot serve: %s\n", kProgram, error.c_str());
        return 1;
    }
    sim::control::Server control(simulator);
    if (!control.listening()) {
        std::fprintf(stderr, "%s: simulator control socket: %s\n", kProgram, control.error().c_str());
        // The host is already running at this point, so it is stopped explicitly before main gives
        // up.
        host.stop();
        return 1;
    }
    addDmaCommands(control.commands());
    addInterruptCommand(control.commands());

    std::fprintf(stderr, "%s: serving %zu functions of %zu simulated cards on %s\n", kProgram,
                 host.services().size(), simulator.cardCount(), host.socketPath().c_str());
    // The buffer figures are read back from the account, which was built from both budgets, rather
    // than from the descriptor budget alone.
    const DmaBufferAccount::Shares shares = account->shares();
    std::fprintf(stderr,
                 "%s: descriptor limit %zu: %zu kept for the host and new clients, %zu connections, "
                 "%zu DMA buffers (%zu a process, %zu a connection, %zu held by the cards); "
                 "elements on each function: %u a process, %u a connection\n",
                 kProgram, budget.limit, budget.reserve, budget.connections, shares.total, shares.perProcess,
                 shares.perConnection, account->held(), DmaBufferPool::kMaxElementsPerProcess,
                 DmaBufferPool::kMaxElementsPerConnection);
    std::fprintf(
        stderr, "%s: mapping limit %zu: %zu kept for the host, %zu for the DMA buffers (%zu a buffer)\n",
        kProgram, mappings.limit, mappings.reserve, mappings.buffers, DmaBufferAccount::kMappingsPerBuffer);

    int signal = 0;
    // sigwait returns an error number on failure and 0 once it has taken a signal, so the loop
    // repeats until signal is set. The set holds two signals, which is why anything but SIGTERM is
    // reported as SIGINT.
    while (sigwait(&signals, &signal) != 0) {
    }
    std::fprintf(stderr, "%s: %s, stopping\n", kProgram, signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Stops serving while the control server, the backend and the simulator still exist; their
    // destructors run only when main returns.
    host.stop();
    return 0;
}
