/*
 * Answers device calls from one struct of plain values, so a test decides what the code above it
 * sees. The test reaches those values and the failure flags through `with`, and the overrides that
 * touch the state use the same function, so both sides take turns on one lock. Failures differ in
 * what they leave behind: a failed register, link or use-count read leaves its outputs alone,
 * while a failed register write has still stored its value.
 */
#pragma once
// An in-memory register access for tests of the card layer: registers are a
// map, every kind of call can be made to fail, and the driver's stream
// counts and device configuration are plain fields. It stands in for the
// driver client where the driver host is not needed.
//
// Thread model: every member is guarded by one mutex, so polls on pool
// workers and the test thread may use it at once.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "sdk/access/IDeviceAccess.h"

namespace zir::device::test {

struct FakeAccessState {
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> registers;  // (bar, offset) -> value
    // Governs the four register calls and also both clock calls, `getPtpTai` and
    // `getEpochAnd2point`.
    bool failRegisters = false;
    bool failLink = false;
    bool failUse = false;
    bool failOpen = false;
    std::uint64_t ptpNs = 0;
    // Indexed video, audio, anc, the order in which the use calls hand the counts out.
    std::uint8_t useTx[3] = {};
    std::uint8_t useRx[3] = {};
    std::uint32_t tunIp = 0;
    std::uint32_t tunPort = 0;
    std::uint8_t ptpSelected = 0;
    std::uint8_t linkSpeed = 0;
    std::uint8_t linkWidth = 0;
    // Counts attempts, so an `open` made to fail is included.
    int opens = 0;
    int closes = 0;
};

class FakeAccess : public access::IDeviceAccess {
public:
    explicit FakeAccess(std::uint32_t function) : function_(function) {}

    // Runs `f` on the state with the lock held. The mutex is not recursive, so `f` must not call a
    // locking method of the same object. References pass through `decltype(auto)`; one into the
    // state would outlive the lock.
    template <class F>
    decltype(auto) with(F&& f)
    {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    int open() override
    {
        return with([](FakeAccessState& s) {
            ++s.opens;
            return s.failOpen ? -1 : 0;
        });
    }
    int close() override
    {
        return with([](FakeAccessState& s) {
            ++s.closes;
            return 0;
        });
    }
    bool isOpen() const override { return true; }
    int readRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t& value) override
    {
        return with([&](FakeAccessState& s) {
            if (s.failRegisters) {
                return -1;
            }
            // An offset never written reads as 0 and gains a map entry. Only the low half is
            // returned: a stored 0x100000002 reads as 2.
            value = static_cast<std::uint32_t>(s.registers[{bar, offset}]);
            return 0;
        });
    }
    int writeRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value) override
    {
        return with([&](FakeAccessState& s) {
            // Stored before the flag is consulted, so a test can see the attempted value. The
            // whole entry is replaced, which clears the upper half of a 64-bit value at the same
            // offset.
            s.registers[{bar, offset}] = value;
            return s.failRegisters ? -1 : 0;
        });
    }
    int readRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t& value) override
    {
        return with([&](FakeAccessState& s) {
            if (s.failRegisters) {
                return -1;
            }
            value = s.registers[{bar, offset}];
            return 0;
        });
    }
    int writeRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value) override
    {
        return with([&](FakeAccessState& s) {
            s.registers[{bar, offset}] = value;
            return s.failRegisters ? -1 : 0;
        });
    }
    int getPtpTai(std::uint64_t& ptpNs) override
    {
        return with([&](FakeAccessState& s) {
            // Filled even when the call reports failure, unlike the output of a register read.
            ptpNs = s.ptpNs;
            return s.failRegisters ? -1 : 0;
        });
    }
    int getTxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) override
    {
        return with([&](FakeAccessState& s) {
            if (s.failUse) {
                return -1;
            }
            video = s.useTx[0];
            audio = s.useTx[1];
            anc = s.useTx[2];
            return 0;
        });
    }
    int getRxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc) override
    {
        return with([&](FakeAccessState& s) {
            if (s.failUse) {
                return -1;
            }
            video = s.useRx[0];
            audio = s.useRx[1];
            anc = s.useRx[2];
            return 0;
        });
    }
    int getTunIP(std::uint32_t& ip, std::uint32_t& port) override
    {
        return with([&](FakeAccessState& s) {
            ip = s.tunIp;
            port = s.tunPort;
            return 0;
        });
    }
    std::uint8_t selected_ptp_card() override
    {
        return with([](FakeAccessState& s) { return s.ptpSelected; });
    }
    int getEpochAnd2point(std::uint64_t& before, std::uint64_t& after, std::uint64_t& ptp) override
    {
        return with([&](FakeAccessState& s) {
            before = 1;
            after = 3;
            ptp = s.ptpNs;
            // The constant does not fit a signed int, so the lambda yields an unsigned value,
            // which turns negative in the int result.
            return s.failRegisters ? 0xE00002BC : 0;
        });
    }
    int getLinkStatus(std::uint8_t& speed, std::uint8_t& width) override
    {
        return with([&](FakeAccessState& s) {
            if (s.failLink) {
                return -1;
            }
            speed = s.linkSpeed;
            width = s.linkWidth;
            return 0;
        });
    }
    std::uint32_t getFunctionNumber() const override { return function_; }

private:
    const std::uint32_t function_;
    std::mutex mutex_;
    FakeAccessState state_;
};

}  // namespace zir::device::test
