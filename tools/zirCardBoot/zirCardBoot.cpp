// zirCardBoot: boots the HPS of every card whose HPS does not run yet, tells
// the driver each card's index and HPS tunnel address, waits until every
// booted HPS is ready and writes each booted card's access data into
// hps_boot.json.
//
//   zirCardBoot [-d] [-v]
//     -d  boot arguments carry the tunnel address 0.0.0.0
//     -v  copy the log to standard error
//
// Exit status: 0 when every card that needed a boot was booted (or none
// needed one), 255 when no card function is found, 130 when SIGINT ended
// the run, 1 on any other failure: among them a boot configuration or
// firmware image that cannot be read, a boot loader that rejects the image
// or the boot arguments or does not answer in time, an HPS that does not
// become ready in time, and a boot configuration that cannot be written
// back. Each failure prints "ERR: " and its reason on standard error.
//
// Thread model: the main thread does all the work; the progress thread only
// prints the elapsed time. They share the running flag (atomic).

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "driver-client/zirDriverClient.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "sdk/log/zirLog.h"
#include "tools/copyEngine/copyEngine.h"
#include "tools/copyEngine/tool_support.h"

namespace {

constexpr const char* kVersion = "1.2.0";
constexpr int kExitFailure = 1;
constexpr int kExitInterrupted = 130;
constexpr int kExitNoDevice = 255;

using ClientList = zirDriverClient::ClientList;

// The firmware file in the Resources folder beside the program's folder:
// <folder of the real executable>/../Resources/<name>. Empty when the
// executable's path cannot be found.
std::string resourcePath(const std::string& name)
{
    char link[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof(link) - 1);
    if (length <= 0) {
        return {};
    }
    link[length] = '\0';
    char real[PATH_MAX] = {};
    if (::realpath(link, real) == nullptr) {
        return {};
    }
    std::string path = real;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash) + "/../Resources/" + name;
}

std::string pciAddress(zirDriverClient& client)
{
    const auto& boot = client.boot_config();
    return tools::pciAddressString(boot.bus, boot.device, boot.function);
}

void bootProgressThread(const std::atomic<bool>* running)
{
    const auto start = std::chrono::steady_clock::now();
    std::printf("Start booting HPS\n");
    std::fflush(stdout);
    while (running->load()) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("\rElapsed time: %02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                    static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
        std::fflush(stdout);
        // Sleep in short steps so that the end is noticed promptly.
        for (int step = 0; step < 10 && running->load(); ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::printf("\nStart completed HPS\n");
    std::fflush(stdout);
}

class Boot {
public:
    Boot(ClientList& clients, bool tunnelZero, std::string jsonPath, std::string firmwarePath)
        : clients_(clients), tunnelZero_(tunnelZero), jsonPath_(std::move(jsonPath)),
          firmwarePath_(std::move(firmwarePath))
    {
    }

    ~Boot() { stopProgress(); }

    int run()
    {
        const std::uint8_t cards = zirDriverClient::get_pci_function_count(clients_, pf1_cpeng_id);
        int status = 0;
        try {
            status = bootAll(cards);
        } catch (const std::exception& e) {
            // The reader and the firmware header raise what they cannot read.
            std::fprintf(stderr, "ERR: %s\n", e.what());
            ZIRLOG_ERROR("Boot configuration: {}", e.what());
            status = kExitFailure;
        }
        stopProgress();
        for (std::uint8_t j = 0; j < cards; ++j) {
            zirDriverClient* pf1 = zirDriverClient::get_class_ptr_iterator(clients_, j, pf1_cpeng_id);
            if (pf1 != nullptr) {
                pf1->free_buffer();
                pf1->close();
            }
        }
        return status;
    }

private:
    int bootAll(std::uint8_t cards)
    {
        if (engine_.open_config(jsonPath_, firmwarePath_, tunnelZero_) != 0) {
            std::fprintf(stderr, "ERR: %s\n", engine_.last_error().c_str());
            return kExitFailure;
        }
        ZIRLOG_INFO("[START] Found Card count={}, config count={}", cards, engine_.configs().size());
        int status = 0;
        for (std::uint8_t i = 0; i < cards; ++i) {
            const int result = bootCard(i);
            if (result == kStopBooting) {
                return copyengine_interrupted() ? kExitInterrupted : kExitFailure;
            }
            if (result != 0) {
                status = kExitFailure;
            }
        }
        ZIRLOG_INFO("Wait for HPS to start");
        const int ready = waitReady();
        if (ready != 0) {
            return ready;
        }
        ZIRLOG_INFO("[END] HPS startup complete");
        if (engine_.update_config(jsonPath_) != 0) {
            // The cards run, but no tool would find their HPS.
            std::fprintf(stderr, "ERR: the HPS access data was not written: %s\n", engine_.last_error().c_str());
            return kExitFailure;
        }
        return status;
    }

    static bool copyengine_interrupted() { return copyEngine::mg_int_signal.load(); }

    static constexpr int kStopBooting = -2;

    // 0 booted or skipped as already running; -1 failed but the others go
    // on; kStopBooting when no further card may be booted.
    int bootCard(std::uint8_t i)
    {
        const ClientList siblings = zirDriverClient::get_SiblingDevice(clients_, i, pf0_st2110_id);
        std::shared_ptr<zirDriverClient> pf0;
        std::shared_ptr<zirDriverClient> pf1;
        for (const auto& client : siblings) {
            if (!pf0 && client->get_function_id() == pf0_st2110_id) {
                pf0 = client;
            }
            if (!pf1 && client->get_function_id() == pf1_cpeng_id) {
                pf1 = client;
            }
        }
        if (!pf0 || !pf1) {
            ZIRLOG_ERROR("Fail grouping(pf0={}, pf1={}).", pf0 ? pf0->get_connection() : 0,
                         pf1 ? pf1->get_connection() : 0);
            return -1;
        }
        std::uint64_t chipId = 0;
        if (pf0->read_pci64(0, 0x10, &chipId) != 0) {
            ZIRLOG_ERROR("Fail read chip id pf0={}", pciAddress(*pf0));
            return -1;
        }
        if (engine_.set_config_chip_id(chipId) != 0) {
            const device_config base = engine_.configs().back();
            engine_.add_config_chip_id(chipId, base);
        }
        pf1->open(false);
        std::uint64_t barAddress = 0;
        std::uint64_t barSize = 0;
        if (pf1->map_pci(0, &barAddress, &barSize) != 0) {
            ZIRLOG_ERROR("Fail map_pci pf1={}", pciAddress(*pf1));
            return -1;
        }
        engine_.set_pci_address(barAddress);

        write_block_t image;
        write_block_t config;
        engine_.get_memory_size(image.size, config.size);
        if (!allocate(*pf1, 0, image) || !allocate(*pf1, 1, config)) {
            return kStopBooting;
        }
        engine_.set_memory_info(image, config);

        if (engine_.is_already_run()) {
            ZIRLOG_ERROR("Aleady Start HPS. Exit app: {:016X}", chipId);
            return 0;
        }
        ZIRLOG_INFO("Start copy engine: {:016X}", chipId);
        startProgress();
        if (engine_.copy_start() != 0) {
            ZIRLOG_ERROR("Fail copy");
            return kStopBooting;
        }
        if (engine_.dma_start() != 0) {
            ZIRLOG_ERROR("Fail dma");
            if (!copyengine_interrupted()) {
                std::fprintf(stderr, "ERR: card %u (chip 0x%llx): %s\n", static_cast<unsigned>(i),
                             static_cast<unsigned long long>(chipId), engine_.last_error().c_str());
            }
            return kStopBooting;
        }

        device_config& record = engine_.current();
        if (record.device_id == -1) {
            record.device_id = i;
        }
        const auto cardIndex = static_cast<std::uint8_t>(record.device_id);
        zirDriverClient::device_conf pf1Conf;
        pf1Conf.card_index = cardIndex;
        pf1->device_config() = pf1Conf;
        pf1->set_device_conf(pf1Conf);
        zirDriverClient::device_conf pf0Conf;
        pf0Conf.card_index = cardIndex;
        pf0Conf.hps_ip = tools::ipv4FromText(record.mactun.ip_addr);
        pf0Conf.hps_port = record.mactun.server_port;
        pf0->device_config() = pf0Conf;
        pf0->set_device_conf(pf0Conf);

        const auto& boot = pf0->boot_config();
        ZIRLOG_INFO("Configuration: index={} id={}, ip={} pf0={} pf1={} AAPL,slot-name={}", i, record.device_id,
                    record.mactun.ip_addr, pciAddress(*pf0), pciAddress(*pf1), std::string(boot.slot_name));
        if (boot.tunnelled != 0) {
            ZIRLOG_INFO("Additional: tunnelEndpointGUID={:016X}", boot.tunnel_guid);
        }
        return 0;
    }

    static bool allocate(zirDriverClient& pf1, std::uint32_t id, write_block_t& block)
    {
        zirDriverClient::dextBuffer buffer;
        if (block.size > UINT32_MAX) {
            // The driver's buffer sizes are 32 bits; never cut the size.
            std::fprintf(stderr, "ERR: a DMA buffer of %llu bytes is larger than the driver allocates\n",
                         static_cast<unsigned long long>(block.size));
            ZIRLOG_ERROR("Fail allocate DMA buffer id={} size={}", id, block.size);
            return false;
        }
        if (block.size == 0 || pf1.allocate_buffer(id, static_cast<std::uint32_t>(block.size), 1) != 0
            || pf1.get_buffer(id, buffer) != 0 || buffer.elements.empty()) {
            ZIRLOG_ERROR("Fail allocate DMA buffer id={} size={}", id, block.size);
            return false;
        }
        block.host_address = buffer.elements[0].user_address;
        block.device_address = buffer.elements[0].device_address;
        return true;
    }

    // Once a second, until every booted HPS is ready: 0; kExitInterrupted
    // on SIGINT; kExitFailure when a card's kernel refuses the boot
    // arguments or an HPS is not ready within the response time-out.
    int waitReady()
    {
        const auto deadline = std::chrono::steady_clock::now() + engine_.response_timeout();
        for (;;) {
            bool ready = true;
            for (const device_config& record : engine_.configs()) {
                if (!record.boot_done) {
                    continue;
                }
                const std::uint64_t response = engine_.cpeng_get_rsp_shdw(record.regs.get());
                switch (copyEngine::configAnswer(response, true)) {
                case copyEngine::Answer::Accepted:
                    break;
                case copyEngine::Answer::Rejected:
                    fail(record, copyEngine::refusalText(response));
                    return kExitFailure;
                case copyEngine::Answer::Pending:
                    if (std::chrono::steady_clock::now() >= deadline) {
                        fail(record, "the HPS did not become ready within "
                                         + std::to_string(engine_.response_timeout().count()) + " ms (HPS2HOST_RSP=0x"
                                         + hex(response) + ")");
                        return kExitFailure;
                    }
                    ready = false;
                    break;
                }
            }
            if (ready) {
                running_.store(false);
                return 0;
            }
            for (int step = 0; step < 10; ++step) {
                if (copyEngine::mg_int_signal.load()) {
                    ZIRLOG_ERROR("Interrupt signal received while waiting for HPS");
                    std::fprintf(stderr, "ERR: interrupted while waiting for the HPS to start\n");
                    return kExitInterrupted;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    static std::string hex(std::uint64_t value)
    {
        char text[24];
        std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
        return text;
    }

    void fail(const device_config& record, const std::string& reason)
    {
        stopProgress();
        ZIRLOG_ERROR("Card {} (chip {}): {}", record.device_id, record.chip_id, reason);
        std::fprintf(stderr, "ERR: card %d (chip %s): %s\n", record.device_id, record.chip_id.c_str(), reason.c_str());
    }

    void startProgress()
    {
        if (!progress_.joinable()) {
            running_.store(true);
            progress_ = std::thread(bootProgressThread, &running_);
        }
    }

    void stopProgress()
    {
        running_.store(false);
        if (progress_.joinable()) {
            progress_.join();
        }
    }

    ClientList& clients_;
    bool tunnelZero_;
    std::string jsonPath_;
    std::string firmwarePath_;
    copyEngine engine_;
    std::atomic<bool> running_{false};
    std::thread progress_;
};

}  // namespace

int main(int argc, char** argv)
{
    ClientList clients = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
    if (clients.empty()) {
        std::fprintf(stderr, "Fail open device\n");
        ZIRLOG_ERROR("Fail open device\n");
        return kExitNoDevice;
    }
    for (const auto& client : clients) {
        client->open(false);
    }
    const std::string jsonPath = platform::paths::fixed(platform::paths::kHpsBootConfig).string();
    const std::string firmwarePath = resourcePath("hps.hfw");
    std::printf("Application Version: %s\n", kVersion);
    std::printf("Json Path: %s\n", jsonPath.c_str());
    std::printf("HFW Path: %s\n", firmwarePath.c_str());
    std::fflush(stdout);
    std::stable_sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
        return a->boot_config().bus < b->boot_config().bus;
    });

    bool tunnelZero = false;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-d") {
            tunnelZero = true;
        } else if (arg == "-v") {
            platform::log::setMirrorToStderr(true);
        } else {
            std::fprintf(stderr, "zirCardBoot: unknown option '%s'\nUsage: zirCardBoot [-d] [-v]\n", arg.c_str());
            status = 2;
        }
    }
    if (status == 0) {
        zir_log_config_t config{ZIR_LOG_INFO};
        zirLog_open(&config, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr);
        Boot boot(clients, tunnelZero, jsonPath, firmwarePath);
        status = boot.run();
    }
    for (const auto& client : clients) {
        client->close();
    }
    return status;
}
