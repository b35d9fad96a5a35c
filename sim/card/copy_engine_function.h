#pragma once
// The copy-engine function of a simulated card (device id 0x17, PCI
// function 1). BAR 0 (64 KiB) holds the copy-engine registers; of them this
// card answers the HPS-to-host response register at 0x140 (64-bit,
// read-only for the host):
//   bits 0-1 SSBL verify, 2-3 kernel verify, 4 HPS ready, 6 primary link up,
//   7 secondary link up, 8-11 PTP state, 16-31 a count-up counter.
// The card side sets it (`setResponse`, or field by field); the copy engine
// and the HPS boot handshake (`boot()`, sim/card/boot/hps_boot.h) answer the
// copy-engine registers 0x108-0x13F and 0x148 and drive bits 0-4 and 16-31.
// The other registers are scratch storage.
//
// Thread-safe (see PciFunction).

#include <cstdint>
#include <memory>

#include "sim/card/boot/hps_boot.h"
#include "sim/card/description.h"
#include "sim/card/pci_function.h"

namespace sim {

class CopyEngineFunction : public PciFunction {
public:
    static constexpr std::uint64_t kBar0Size = 0x10000;
    static constexpr std::uint64_t kHps2HostRsp = 0x140;

    static constexpr std::uint64_t kRspPrimaryLink = 1u << 6;
    static constexpr std::uint64_t kRspSecondaryLink = 1u << 7;
    static constexpr unsigned kRspPtpShift = 8;
    static constexpr std::uint64_t kRspPtpMask = 0xFull << kRspPtpShift;

    CopyEngineFunction(const CardDescription& description, PciAddress address, Iommu& iommu, std::string name);
    ~CopyEngineFunction() override;

    // The whole register as the card shows it.
    std::uint64_t response() const;
    void setResponse(std::uint64_t value);

    // Port 0 primary, 1 secondary; false for another port.
    bool setLinkUp(unsigned port, bool up);
    bool linkUp(unsigned port) const;
    // PTP state 0-15 in bits 8-11.
    void setPtpState(std::uint8_t state);
    std::uint8_t ptpState() const;

    // The copy engine and HPS boot loader of this card.
    boot::HpsBoot& boot() { return *boot_; }

protected:
    std::uint32_t registerRead32(std::uint32_t bar, std::uint64_t offset) override;
    void registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value) override;

private:
    std::uint64_t composedResponse() const;  // mutex_ held

    std::uint64_t response_ = 0;  // guarded by PciFunction::mutex_
    std::unique_ptr<boot::HpsBoot> boot_;  // thread-safe itself; taken after mutex_
};

}  // namespace sim
