#pragma once
// The register-access seam of a card: one object per PCI function of the
// card, created by the device manager's factory. The card's `Device` reaches
// registers, the PTP time, the driver's stream counts and the function's
// device configuration through it only.
//
// Results: 0 on success, else the lower layer's failure value passed on
// unchanged (the driver client's status, or -1).
//
// Thread model: an implementation is as thread-safe as its lower layer; the
// macOS one forwards every call to a zirDriverClient, whose calls may come
// from any thread.

#include <cstdint>

namespace zir::access {

class IDeviceAccess {
public:
    virtual ~IDeviceAccess() = default;

    // Registers the process with the driver for this function.
    virtual int open() = 0;
    // Unregisters the process and closes the connection.
    virtual int close() = 0;
    // Whether a driver connection is held.
    virtual bool isOpen() const = 0;
    // True once the driver host has gone from the connection: the function
    // answers nothing more until a new scan finds it on a host that is back.
    // Never blocks.
    virtual bool connectionLost() { return false; }

    // `bar` the BAR index, `offset` in bytes.
    virtual int readRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t& value) = 0;
    virtual int writeRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value) = 0;
    virtual int readRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t& value) = 0;
    virtual int writeRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value) = 0;

    // The card's PTP time, ns.
    virtual int getPtpTai(std::uint64_t& ptpNs) = 0;
    // Streams registered with the driver by all processes (low bytes);
    // nothing is stored on failure.
    virtual int getTxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) = 0;
    virtual int getRxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) = 0;
    // HPS tunnel address (first octet most significant) and REST port of
    // the function's device configuration. Always 0.
    virtual int getTunIP(std::uint32_t& ip, std::uint32_t& port) = 0;
    // The selected-PTP flag of the function's device configuration.
    virtual std::uint8_t selected_ptp_card() = 0;
    // System time before and after the PTP latch, and the PTP time; all ns.
    virtual int getEpochAnd2point(std::uint64_t& systemBefore, std::uint64_t& systemAfter,
                                  std::uint64_t& ptpNs) = 0;
    // Current PCIe link speed code and negotiated width (lanes).
    virtual int getLinkStatus(std::uint8_t& speed, std::uint8_t& width) = 0;

    // PCI function number: 0 the ST 2110 function, 1 the copy-engine one.
    virtual std::uint32_t getFunctionNumber() const = 0;
};

}  // namespace zir::access
