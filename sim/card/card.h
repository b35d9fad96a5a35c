#pragma once
// One simulated card: the ST 2110 function (0x16, function 0) and the
// copy-engine function (0x17, function 1) on the card's own bus, the card's
// IOMMU, its PTP clock, the queue its engines do their DMA on, and the
// frame-pulse generator.
//
// Tests may build cards directly and drive them through the functions'
// register accessors; the PCI backend does the same on behalf of the driver.
//
// Thread model: the card's state lives in its functions and the clock, each
// thread-safe. The engine queue ("zirSim.card<N>") runs engine DMA. The
// frame-pulse generator, when on, runs on a thread of its own that raises
// the frame-rate bits (10, 11, 12, 17-20) at every frame boundary of the PTP
// time grid (boundaries are whole multiples of the frame period since the
// PTP epoch, as SMPTE ST 2059-1 aligns them).
// Destruction stops the generator, finishes the engine queue, then removes
// the functions and the IOMMU; the PCI backend must have dropped its
// interrupt sinks before.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sim/card/iommu.h"
#include "sim/card/copy_engine_function.h"
#include "sim/card/description.h"
#include "sim/card/ptp_clock.h"
#include "sim/card/st2110_function.h"

namespace platform::dispatch {
class SerialQueue;
}

namespace sim {

struct FrameRate {
    unsigned bit;        // frame-pulse status bit
    std::uint64_t num;   // frames per second = num / den
    std::uint64_t den;
};

// The frame rates whose pulses the card raises.
std::span<const FrameRate> frameRates();

// The latest frame boundary at or before `taiNs` of `rate`, in TAI ns.
std::uint64_t lastFrameBoundary(const FrameRate& rate, std::uint64_t taiNs);
// The first frame boundary after `taiNs`.
std::uint64_t nextFrameBoundary(const FrameRate& rate, std::uint64_t taiNs);

class Card {
public:
    Card(const CardDescription& description, unsigned index);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    unsigned index() const { return index_; }
    const CardDescription& description() const { return description_; }

    St2110Function& st2110() { return *st2110_; }
    CopyEngineFunction& copyEngine() { return *copyEngine_; }
    // The function with that device id, or nullptr.
    PciFunction* function(std::uint16_t deviceId);
    // Both functions, function number order.
    std::vector<PciFunction*> functions();

    Iommu& iommu() { return iommu_; }
    PtpClock& ptpClock() { return clock_; }
    platform::dispatch::SerialQueue& engineQueue() { return *queue_; }

    // Sets the memory-space and bus-master bits of both functions, as the
    // driver does at start; for tests that drive a card without a driver.
    void enableForTest();

    // PCIe link as both functions report it.
    void setPciLink(std::uint8_t width, std::uint8_t speed);

    void setFramePulseGenerator(bool on);
    bool framePulseGenerator() const;

private:
    void generatorLoop();
    void applyPresets();
    void startMedia();

    const CardDescription description_;
    const unsigned index_;
    Iommu iommu_;
    PtpClock clock_;
    std::unique_ptr<platform::dispatch::SerialQueue> queue_;
    std::unique_ptr<St2110Function> st2110_;
    std::unique_ptr<CopyEngineFunction> copyEngine_;

    std::mutex generatorControlMutex_;  // serialises setFramePulseGenerator
    mutable std::mutex generatorMutex_;
    std::condition_variable generatorWake_;
    bool generatorOn_ = false;  // guarded by generatorMutex_
    std::thread generator_;
};

}  // namespace sim
