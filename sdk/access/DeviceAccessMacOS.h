#pragma once
// IDeviceAccess over one zirDriverClient. The client is borrowed: the
// enumerator's class-wide list owns it (see DeviceEnumeratorMacOS) and
// outlives every access; the destructor does nothing to it. A null client
// (a function the enumeration did not find) fails every call with -1.
//
// Thread model: as zirDriverClient; every call may come from any thread.

#include <cstdint>

#include "driver-client/zirDriverClient.h"
#include "sdk/access/IDeviceAccess.h"

namespace zir::access {

class DeviceAccessMacOS : public IDeviceAccess {
public:
    DeviceAccessMacOS(zirDriverClient* client, std::uint32_t functionNumber)
        : client_(client), functionNumber_(functionNumber)
    {
    }
    ~DeviceAccessMacOS() override = default;

    // The client's open(false): no interrupt thread, no ancillary buffers.
    int open() override;
    int close() override;
    bool isOpen() const override;
    bool connectionLost() override;

    int readRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t& value) override;
    int writeRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value) override;
    int readRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t& value) override;
    int writeRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value) override;

    int getPtpTai(std::uint64_t& ptpNs) override;
    int getTxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) override;
    int getRxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) override;
    int getTunIP(std::uint32_t& ip, std::uint32_t& port) override;
    // Read from the driver at each call, so that a selection made by the
    // control program after the scan is seen; the record read at creation
    // answers when the driver does not.
    std::uint8_t selected_ptp_card() override;
    int getEpochAnd2point(std::uint64_t& systemBefore, std::uint64_t& systemAfter, std::uint64_t& ptpNs) override;
    int getLinkStatus(std::uint8_t& speed, std::uint8_t& width) override;

    std::uint32_t getFunctionNumber() const override { return functionNumber_; }

private:
    zirDriverClient* const client_;  // borrowed, may be null
    const std::uint32_t functionNumber_;
};

}  // namespace zir::access
