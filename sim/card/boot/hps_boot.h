#pragma once
// The copy engine and the HPS boot loader of one simulated card, behind the
// copy-engine registers of BAR0 of the copy-engine function (0x100-0x15F):
//   0x108 CE_DATA_REQ_LIMIT  bits 0-1: chunk 64/128/512/1024 bytes (3 at start)
//   0x110 CE_SRC_ADDR        bus (device) address of the host buffer, 64-bit
//   0x118 CE_DST_ADDR        card memory address
//   0x120 CE_XFER_SIZE       bytes
//   0x128 CE_START           bit 0 starts a transfer; reads 0 once it is done
//   0x130 CE_DMA_STS         bits 0-1: 0 idle, 1 busy, 2 success, 3 error
//   0x138 IMG_XFR            1 image complete, 0 cleared, 7 configuration complete
//   0x148 CE_SOFT_RESET      bit 0: copy engine back to idle
// A transfer copies host memory, reached through the card's IOMMU by device
// address only, into card memory. The card reports it busy to the first
// status read after the start, then success or error (IOMMU fault, size 0 or
// above the chunk, destination outside card memory, injected DMA error).
//
// The boot handshake drives bits 0-4 and 16-31 of HPS2HOST_RSP:
//   waiting for the image          0x00
//   IMG_XFR=1, image good          0x13 (SSBL verified: bits 0, 1 and 4)
//   IMG_XFR=1, image bad           0x02 (SSBL verify failed; never accepted)
//   IMG_XFR=7, block good          0x13, then after the kernel boot time 0x15
//                                  (SSBL and kernel verified, HPS ready) and
//                                  the count-up counter runs (1 per second)
//   IMG_XFR=7, block bad           0x1B (kernel verify failed)
// Once the HPS runs, its REST server (sim::hps::HpsServer) serves at the
// tunnel address of the boot arguments and the card's HPS port, with the
// interface addresses and PTP settings of the boot arguments. A boot with
// the tunnel address 0.0.0.0 runs the HPS without a REST server.
//
// Thread model: every member may be called from any thread; state is
// guarded by one mutex. Register accesses come from the PCI function with
// its own lock held (lock order: function, then this). The kernel boot runs
// on a thread of this object, which takes only this object's mutex; the
// destructor stops it and the REST server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {
class Iommu;
}
namespace sim::hps {
class HpsServer;
}

namespace sim::boot {

// Card memory (DDR of the HPS), sparse: pages are made on first write and
// read as zero before. Not thread-safe; HpsBoot guards it.
class CardMemory {
public:
    static constexpr std::uint64_t kSize = 0x10000000;  // 256 MiB
    static constexpr std::uint64_t kPage = 0x10000;

    // False when [address, address + length) is not inside the memory.
    bool write(std::uint64_t address, const std::uint8_t* data, std::size_t length);
    bool read(std::uint64_t address, std::uint8_t* data, std::size_t length) const;
    void clear() { pages_.clear(); }

private:
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

class HpsBoot {
public:
    // Registers of the copy engine.
    static constexpr std::uint64_t kDataReqLimit = 0x108;
    static constexpr std::uint64_t kSrcAddr = 0x110;
    static constexpr std::uint64_t kDstAddr = 0x118;
    static constexpr std::uint64_t kXferSize = 0x120;
    static constexpr std::uint64_t kStart = 0x128;
    static constexpr std::uint64_t kDmaStatus = 0x130;
    static constexpr std::uint64_t kImgXfr = 0x138;
    static constexpr std::uint64_t kSoftReset = 0x148;

    static constexpr std::uint64_t kImageAddress = 0x2000000;
    static constexpr std::uint64_t kConfigAddress = 0xB5FF000;
    // Response bits the boot drives: 0-4 and the counter 16-31.
    static constexpr std::uint64_t kResponseMask = 0xFFFF001Full;

    enum class Phase { WaitingImage, ImageRejected, ImageAccepted, ConfigRejected, Booting, Running };
    // How the boot loader behaves (control-tool settings).
    enum class Mode { Normal, RejectImage };

    HpsBoot(Iommu& iommu, std::string name, std::uint64_t chipId, std::uint64_t initialResponse);
    ~HpsBoot();
    HpsBoot(const HpsBoot&) = delete;
    HpsBoot& operator=(const HpsBoot&) = delete;

    // The card's index (the HPS's default interface addresses and MAC
    // addresses differ per index).
    void setCardIndex(unsigned index);

    // True for a 32-bit register half this object answers (0x108-0x13F, 0x148-0x14F).
    static bool handles(std::uint64_t offset);
    std::uint32_t read32(std::uint64_t offset);
    void write32(std::uint64_t offset, std::uint32_t value);

    // Bits 0-4 and 16-31 of HPS2HOST_RSP.
    std::uint64_t responseBits() const;
    // A test sets the whole response register: the boot bits take these
    // values (the counter stops) until the next handshake step.
    void setResponseBits(std::uint64_t value);

    // ---- control ------------------------------------------------------------
    void setMode(Mode mode);
    // The next `count` transfers fail with a DMA error (-1: all; 0: none).
    void injectDmaErrors(int count);
    // Port the HPS REST server listens at: the one set here (0: a free
    // port) when set, else the one of the driver's device configuration
    // (setConfiguredPort), else kDefaultHpsPort.
    static constexpr std::uint16_t kDefaultHpsPort = 8080;
    void setHpsPort(std::uint16_t port);
    // The HPS port of the device configuration the driver keeps for the
    // card (0: none). A running REST server without a port set by
    // setHpsPort moves to it.
    void setConfiguredPort(std::uint16_t port);
    std::uint16_t hpsPort() const;
    // Kernel boot time between the configuration and HPS ready (300 ms at start).
    void setKernelBootTime(std::chrono::milliseconds time);
    // Makes the HPS run at once (as if booted before), with the default
    // state; with an address its REST server starts there. False with
    // `error` when the server cannot start.
    bool runNow(const std::string& address, std::string* error);
    // The HPS back to waiting for an image (REST server stopped).
    void powerCycle();

    Phase phase() const;
    // The REST server of the running HPS, or null.
    std::shared_ptr<hps::HpsServer> hpsServer() const;
    // A JSON picture of the boot state for the control tool.
    nlohmann::json describe() const;

    static const char* phaseName(Phase phase);

private:
    void startTransfer();                 // mutex_ held
    void imageComplete();                 // mutex_ held
    void configComplete();                // mutex_ held
    void event(const std::string& text);  // mutex_ held
    std::uint16_t portLocked() const;     // mutex_ held: the port the REST server takes
    void bootKernel(std::string bootText, std::uint64_t generation);
    bool startServer(const std::string& bootText, const std::string& address, std::string* error);  // no lock
    void stopBootThread();

    Iommu& iommu_;
    const std::string name_;
    const std::uint64_t chipId_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    unsigned cardIndex_ = 0;
    CardMemory memory_;
    std::uint64_t regs_[10] = {};  // 0x108..0x150 by (offset - 0x108) / 8
    std::uint64_t status_ = 0;     // CE_DMA_STS bits 0-1
    int busyReads_ = 0;            // status reads that still see "busy"
    int dmaErrors_ = 0;
    Mode mode_ = Mode::Normal;
    Phase phase_ = Phase::WaitingImage;
    std::uint64_t bits_ = 0;  // response bits 0-4
    std::uint16_t counterBase_ = 0;
    bool counting_ = false;
    std::chrono::steady_clock::time_point counterStart_{};
    std::optional<std::uint16_t> portOverride_;
    std::uint16_t configuredPort_ = 0;
    std::chrono::milliseconds kernelBootTime_{300};
    std::uint64_t transfers_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t imageBytes_ = 0;  // highest image byte written + 1, from kImageAddress
    std::string bootText_;
    std::string lastError_;
    std::string hpsAddress_;
    std::vector<nlohmann::json> events_;
    std::uint64_t generation_ = 0;  // a power cycle makes a running boot thread's work stale
    bool stopping_ = false;
    std::shared_ptr<hps::HpsServer> server_;
    std::thread bootThread_;
    std::vector<std::thread> oldThreads_;  // superseded boot threads, joined at destruction
};

}  // namespace sim::boot
