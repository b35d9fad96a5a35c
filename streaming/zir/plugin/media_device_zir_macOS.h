#pragma once
// The card plug-in: the streaming library's door to the cards.
//
// Open enumerates the driver's ST 2110 functions, opens each with its
// interrupt thread, maps its register BAR, builds its ancillary-data engine
// and interrupt fan-out, connects one HPS client per card, and picks the
// PTP-selected card as the library's clock. Close undoes it. When the
// driver host goes away, the next device asked for closes the cards and
// opens them again through the host that runs by then.
//
// Thread model: open and close run under the list lock held exclusively;
// the clock and PTP-state readers only try its shared side and never wait.
// The fan-out runs on each driver client's interrupt thread, installed and
// removed under that client's callback mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver-client/zirDriverClient.h"
#include "platform/iokit/mapped_bar.h"
#include "sdk/rest/hpsClient.h"
#include "streaming/zir/anc/zir_anc_macOS.h"
#include "streaming/zir/fpga/n6k_register_window.h"

// Register offsets of the ST 2110 function's register BAR.
inline constexpr std::uint64_t kZirCapabilityRegister = 0x0C;
inline constexpr std::uint32_t kZirNewTaiCapability = 1u << 26;
inline constexpr std::uint64_t kZirTaiRegister = 0x800020;
inline constexpr std::uint64_t kZirPtpLatchRegister = 0x10040;
inline constexpr std::uint32_t kZirPtpLatch = 0x11;
inline constexpr std::uint64_t kZirPtpSecondsHigh = 0x10054;
inline constexpr std::uint64_t kZirPtpSecondsLow = 0x10058;
inline constexpr std::uint64_t kZirPtpNanoseconds = 0x1005C;
inline constexpr std::uint64_t kZirPipeRegisterOffset = 0x20000;
inline constexpr std::uint64_t kZirDmaRegisterOffset = 0x2000000;
inline constexpr std::uint8_t kZirSt2110FunctionId = 22;

// One opened ST 2110 function.
class media_device_zir_macOS {
public:
    media_device_zir_macOS() = default;
    virtual ~media_device_zir_macOS();
    media_device_zir_macOS(const media_device_zir_macOS&) = delete;
    media_device_zir_macOS& operator=(const media_device_zir_macOS&) = delete;

    // -1 (with "Not open device") without a driver client.
    std::int32_t allocate(std::uint32_t id, std::uint32_t element_size, std::uint32_t depth);
    std::int32_t free(std::uint32_t id);
    std::string name() const { return name_; }
    // Installs the interrupt fan-out as the client's callback.
    void init_callback();
    // The card's TAI time in ns; false when the registers cannot be read.
    bool read_tai(std::uint64_t& ns);
    // The register windows of the FPGA pipes (BAR + 0x20000) and DMA
    // channels (BAR + 0x2000000), reached through this record's register
    // accessor and so through the driver host.
    std::shared_ptr<n6k_register_window> pipe_window() const
    {
        return std::make_shared<n6k_bar_window>(bar, kZirPipeRegisterOffset);
    }
    std::shared_ptr<n6k_register_window> dma_window() const
    {
        return std::make_shared<n6k_bar_window>(bar, kZirDmaRegisterOffset);
    }

    std::string lock_dir;
    std::shared_ptr<zirDriverClient> client;
    std::string name_;
    std::uint64_t bar_address = 0;
    std::uint64_t bar_size = 0;
    std::uint64_t pipe_register_base = 0;  // bar_address + 0x20000
    std::uint64_t dma_register_base = 0;   // bar_address + 0x2000000
    std::unique_ptr<zir_anc_macOS_base> anc;
    bool new_tai_registers = false;
    platform::iokit::MappedBar bar;  // the register accessor of the mapping

private:
    // Serialises the latch-and-read of the three-register clock layout, so
    // that no thread reads seconds of one latch and nanoseconds of another.
    std::mutex clock_mutex_;
};

// Process-wide plug-in state.
struct zir_plugin_state {
    bool trace = false;
    bool opened = false;
    std::uint32_t clock_card = 0;
    std::vector<std::shared_ptr<media_device_zir_macOS>> cards;
    std::vector<std::shared_ptr<hpsClient>> hps_clients;
    // The library opened the cards and they were closed because their
    // driver host went away: the next device asked for opens them again.
    bool reopen_pending = false;
    std::shared_mutex list_lock;
};
zir_plugin_state& zir_plugin();

std::uint64_t get_ptp_epoch_time(void*);
std::string getTemporaryDirectory_qvn();
std::string getTemporaryDirectory_config();
// The user's per-user temporary folder followed by "qvn": the folder named
// by TMPDIR, else by XDG_RUNTIME_DIR, resolved and ending in "/", the first
// that is an absolute path to a folder this user owns and nobody else can
// write into; empty when neither is. Nothing is created.
std::string getDarwinUserTempDir();
std::uint32_t ipStringToUint32(const std::string& text);
