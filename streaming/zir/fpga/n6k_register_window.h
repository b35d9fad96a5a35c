#pragma once
// The register seam of the FPGA pipe and DMA code.
//
// `n6k_st2110` and `n6k_dma` never touch a register through a pointer: each
// access is one call on a register window, a range of the ST 2110
// function's register BAR addressed by byte offsets from its start.
// Registers have side effects (select registers, FIFO pushes, latches), so
// the order and width of every access is part of the contract and a window
// forwards each call as it comes.
//
// `n6k_bar_window` is the window over a mapped BAR: its accesses go through
// the mapping's register accessor (`platform::iokit::MappedBar`), which
// forwards them to the driver host and so to the card, simulated or not.
// Tests put their own windows in its place.
//
// Thread model: a window may be shared by the objects of one device; the
// BAR window is as thread-safe as its accessor. Callers serialise the
// select-register protocol themselves.

#include <cstdint>
#include <memory>

#include "platform/iokit/mapped_bar.h"

class n6k_register_window {
public:
    virtual ~n6k_register_window() = default;

    // `offset`: bytes from the window's start, a multiple of the width.
    virtual std::uint32_t read32(std::uint64_t offset) = 0;
    virtual std::uint64_t read64(std::uint64_t offset) = 0;
    virtual void write32(std::uint64_t offset, std::uint32_t value) = 0;
    virtual void write64(std::uint64_t offset, std::uint64_t value) = 0;
};

// A window starting `base` bytes into a mapped BAR. A failed read gives all
// ones and a failed write is dropped, as a PCI access no device answers.
class n6k_bar_window final : public n6k_register_window {
public:
    n6k_bar_window(platform::iokit::MappedBar bar, std::uint64_t base) : bar_(std::move(bar)), base_(base) {}

    std::uint32_t read32(std::uint64_t offset) override { return bar_.read32(base_ + offset); }
    std::uint64_t read64(std::uint64_t offset) override { return bar_.read64(base_ + offset); }
    void write32(std::uint64_t offset, std::uint32_t value) override { bar_.write32(base_ + offset, value); }
    void write64(std::uint64_t offset, std::uint64_t value) override { bar_.write64(base_ + offset, value); }

    bool valid() const { return bar_.valid(); }

private:
    platform::iokit::MappedBar bar_;
    std::uint64_t base_;
};
