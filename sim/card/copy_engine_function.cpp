/*
 * Answers the host's accesses to the copy-engine function's registers and lets the card side
 * change the link and PTP fields of the response register. That register has two owners: response_
 * supplies links and PTP state, the boot loader its own bits, and the two are merged on each read.
 * Accesses the boot loader handles go to it, and the remainder falls back to PciFunction. The
 * setters and response() take mutex_, which composedResponse expects to be held already.
 */
#include "sim/card/copy_engine_function.h"

#include <mutex>

namespace sim {

namespace {

PciFunction::Setup copyEngineSetup(const CardDescription& description, PciAddress address)
{
    PciFunction::Setup setup;
    setup.deviceId = kCopyEngineDeviceId;
    setup.address = address;
    setup.barSizes = {CopyEngineFunction::kBar0Size, 0, 0, 0, 0, 0};
    setup.msix = false;
    setup.linkWidth = description.linkWidth;
    setup.linkSpeed = description.linkSpeed;
    return setup;
}

}  // namespace

CopyEngineFunction::CopyEngineFunction(const CardDescription& description, PciAddress address, Iommu& iommu,
                                       std::string name)
    : PciFunction(copyEngineSetup(description, address), iommu, std::move(name))
{
    // Link and PTP bits in the described value are discarded and rebuilt from their own fields.
    // With 0xFC0 described, only the primary link up and PTP state 3, the result is 0x40 | 0x300 =
    // 0x340.
    std::uint64_t value = description.hps2hostRsp & ~(kRspPrimaryLink | kRspSecondaryLink | kRspPtpMask);
    value |= description.primaryLinkUp ? kRspPrimaryLink : 0;
    value |= description.secondaryLinkUp ? kRspSecondaryLink : 0;
    value |= static_cast<std::uint64_t>(description.ptpState & 0xF) << kRspPtpShift;
    response_ = value;
    // The constructor parameter hides the member function name() and has been moved from, so the
    // stored name is fetched through this.
    boot_ = std::make_unique<boot::HpsBoot>(iommu, this->name(), description.chipId, value);
}

CopyEngineFunction::~CopyEngineFunction() = default;

std::uint64_t CopyEngineFunction::composedResponse() const
{
    // Boot status and counter come from the boot loader; links and PTP
    // state from the card.
    return (response_ & ~boot::HpsBoot::kResponseMask) | boot_->responseBits();
}

std::uint64_t CopyEngineFunction::response() const
{
    std::lock_guard lock(mutex_);
    return composedResponse();
}

void CopyEngineFunction::setResponse(std::uint64_t value)
{
    std::lock_guard lock(mutex_);
    response_ = value;
    // Both owners get the whole value; composedResponse later takes from each just the bits it
    // owns.
    boot_->setResponseBits(value);
}

bool CopyEngineFunction::setLinkUp(unsigned port, bool up)
{
    if (port > 1) {
        return false;
    }
    const std::uint64_t bit = port == 0 ? kRspPrimaryLink : kRspSecondaryLink;
    std::lock_guard lock(mutex_);
    response_ = up ? (response_ | bit) : (response_ & ~bit);
    return true;
}

bool CopyEngineFunction::linkUp(unsigned port) const
{
    const std::uint64_t bit = port == 0 ? kRspPrimaryLink : kRspSecondaryLink;
    // For a port above 1, bit falls to the secondary link, so the range test is what makes the
    // answer false.
    return port <= 1 && (response() & bit) != 0;
}

void CopyEngineFunction::setPtpState(std::uint8_t state)
{
    std::lock_guard lock(mutex_);
    // Just the low four bits are kept, so 0x1F is stored as 15 and cannot spill into neighbouring
    // fields.
    response_ = (response_ & ~kRspPtpMask) | static_cast<std::uint64_t>(state & 0xF) << kRspPtpShift;
}

std::uint8_t CopyEngineFunction::ptpState() const
{
    return static_cast<std::uint8_t>((response() & kRspPtpMask) >> kRspPtpShift);
}

std::uint32_t CopyEngineFunction::registerRead32(std::uint32_t bar, std::uint64_t offset)
{
    if (bar == 0 && offset == kHps2HostRsp) {
        // This calls composedResponse directly because response() would lock mutex_ itself. Each
        // 32-bit half is composed anew at its own read.
        return static_cast<std::uint32_t>(composedResponse());
    }
    if (bar == 0 && offset == kHps2HostRsp + 4) {
        return static_cast<std::uint32_t>(composedResponse() >> 32);
    }
    if (bar == 0 && boot::HpsBoot::handles(offset)) {
        return boot_->read32(offset);
    }
    return PciFunction::registerRead32(bar, offset);
}

void CopyEngineFunction::registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    if (bar == 0 && (offset == kHps2HostRsp || offset == kHps2HostRsp + 4)) {
        // Host writes to either half are dropped here, before they can reach the boot loader or
        // scratch storage.
        return;  // written by the card only
    }
    if (bar == 0 && boot::HpsBoot::handles(offset)) {
        boot_->write32(offset, value);
        return;
    }
    PciFunction::registerWrite32(bar, offset, value);
}

}  // namespace sim
