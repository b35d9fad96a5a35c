#pragma once
// Copy-engine register map of the card's copy-engine PCI function (device id
// 23), BAR0, and the plain accessor functions over a register table, named
// after the FPGA IP block.
//
// Every register is 64 bits wide and is read and written as one 64-bit access
// through the register port of the mapped BAR (never through a raw pointer:
// the registers have side effects). A register table holds the addresses of
// the registers in this process (mapped base + offset) and the port that
// reaches them.
//
// HPS2HOST_RSP (0x140), written by the card:
//   bits 0-1 SSBL verify (bit 0: SSBL ready), 2-3 kernel verify (bit 2:
//   kernel ready), 4 HPS ready, 6 primary link up, 7 secondary link up,
//   8-11 PTP state (0 not started, 1 initialize, 2 async, 3 adjust, 4 sync,
//   5 hold over), 16-31 a count-up counter.
//
// Thread model: a table is used by one thread at a time; the port it holds
// is thread-safe.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace cpeng {

// Register offsets in BAR0.
inline constexpr std::uint64_t CE_DATA_REQ_LIMIT = 0x108;  // bits 0-1: chunk 64/128/512/1024 bytes
inline constexpr std::uint64_t CE_SRC_ADDR = 0x110;        // bus address of the host buffer
inline constexpr std::uint64_t CE_DST_ADDR = 0x118;        // card memory address
inline constexpr std::uint64_t CE_XFER_SIZE = 0x120;       // bytes of one transfer
inline constexpr std::uint64_t CE_START = 0x128;           // bit 0: start
inline constexpr std::uint64_t CE_DMA_STS = 0x130;         // bits 0-1: 0 idle, 1 busy, 2 success, 3 error
inline constexpr std::uint64_t IMG_XFR = 0x138;            // host-to-HPS handshake
inline constexpr std::uint64_t HPS2HOST_RSP = 0x140;       // HPS-to-host response
inline constexpr std::uint64_t CE_SOFT_RESET = 0x148;      // bit 0: soft reset

// Values of IMG_XFR.
inline constexpr std::uint64_t kImgXfrCleared = 0;
inline constexpr std::uint64_t kImgXfrImageComplete = 1;
inline constexpr std::uint64_t kImgXfrConfigComplete = 7;

// DMA status values (CE_DMA_STS bits 0-1).
inline constexpr std::uint64_t kDmaIdle = 0;
inline constexpr std::uint64_t kDmaBusy = 1;
inline constexpr std::uint64_t kDmaSuccess = 2;
inline constexpr std::uint64_t kDmaError = 3;

// Card addresses the HPS boot loader reads from.
inline constexpr std::uint64_t kBootImageAddress = 0x2000000;
inline constexpr std::uint64_t kBootConfigAddress = 0xB5FF000;

// Conditions on HPS2HOST_RSP.
inline constexpr bool rspAlreadyRunning(std::uint64_t v) { return (v & 0xF) == 5; }
inline constexpr bool rspImageAccepted(std::uint64_t v) { return (v & 0x13) == 0x13; }
inline constexpr bool rspConfigAccepted(std::uint64_t v) { return (v & 0x11) == 0x11; }
inline constexpr bool rspHpsReady(std::uint64_t v) { return (v & 0x15) == 0x15; }
inline constexpr bool rspPtpLocked(std::uint64_t v) { return (v & (1u << 10)) != 0; }
inline constexpr unsigned rspPtpState(std::uint64_t v) { return static_cast<unsigned>((v >> 8) & 0xF); }
inline constexpr unsigned rspCountUp(std::uint64_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFF); }

// The 18 offsets of the register table, in table order.
inline constexpr std::array<std::uint64_t, 18> kTableOffsets = {
    0x000, 0x008, 0x010, 0x018, 0x020, 0x100, 0x108, 0x110, 0x118,
    0x120, 0x128, 0x130, 0x138, 0x140, 0x148, 0x150, 0x154, 0x158};

// 64-bit register access by address in this process. Implementations: the
// mapped BAR of the driver client (default) and fakes in tests.
class RegisterPort {
public:
    virtual ~RegisterPort() = default;
    virtual std::uint64_t read64(std::uint64_t address) = 0;
    virtual void write64(std::uint64_t address, std::uint64_t value) = 0;
};

// Makes the port of a mapping that starts at `base`.
using RegisterPortFactory = std::function<std::shared_ptr<RegisterPort>(std::uint64_t base)>;
// Replaces the factory (empty: back to the mapped-BAR port). For tests.
void setRegisterPortFactory(RegisterPortFactory factory);

}  // namespace cpeng

// One register table: the mapped base, the register addresses and the port.
struct ofs_cpeng_t {
    std::uint64_t base = 0;
    std::array<std::uint64_t, 18> reg{};  // base + kTableOffsets[i]
    std::shared_ptr<cpeng::RegisterPort> port;

    // Address of the register at `offset`.
    std::uint64_t at(std::uint64_t offset) const { return base + offset; }
};

// Fills a table from a mapped BAR0 base.
std::unique_ptr<ofs_cpeng_t> ofs_cpeng_init(std::uint64_t base);

// CE_DMA_STS fields.
std::uint64_t ofs_cpeng_dma_status(const ofs_cpeng_t& t);
bool ofs_cpeng_dma_status_idle(const ofs_cpeng_t& t);
bool ofs_cpeng_dma_status_success(const ofs_cpeng_t& t);
bool ofs_cpeng_dma_status_error(const ofs_cpeng_t& t);
std::uint64_t ofs_cpeng_ce_acelite_bresp_sts(const ofs_cpeng_t& t);  // bits 2-3
std::uint64_t ofs_cpeng_ce_axist_cpl_sts(const ofs_cpeng_t& t);      // bits 4-6
std::uint64_t ofs_cpeng_ce_fifo1_status(const ofs_cpeng_t& t);       // bits 7-8
std::uint64_t ofs_cpeng_ce_fifo2_status(const ofs_cpeng_t& t);       // bits 9-10

// HPS2HOST_RSP fields.
std::uint64_t ofs_cpeng_hps_ssbl_verify(const ofs_cpeng_t& t);   // bits 0-1
std::uint64_t ofs_cpeng_hps_kernel_verify(const ofs_cpeng_t& t); // bits 2-3
std::uint64_t ofs_cpeng_hps2host_rsp(const ofs_cpeng_t& t);      // whole register

// Sets bit 0 of CE_SOFT_RESET.
void ofs_cpeng_ce_soft_reset(const ofs_cpeng_t& t);
// Sets bit 0 of IMG_XFR.
void ofs_cpeng_image_complete(const ofs_cpeng_t& t);
// Read-modify-write of bits 0-1 of CE_DATA_REQ_LIMIT.
void ofs_cpeng_set_data_req_limit(const ofs_cpeng_t& t, std::uint32_t limit);
