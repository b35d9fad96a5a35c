/*
 * Stands in for the card, the log sink and the boot files around a copyEngine under test. While a
 * FakeEngineScope lives, the register port factory hands out one shared FakeEngine. A write of
 * CE_START there records a transfer and settles its status at once, and a write of IMG_XFR selects
 * the boot loader answer that later reads of HPS2HOST_RSP return. No bytes are moved, so tests
 * judge the recorded registers and transfers. Answers and failures have to be set before the write
 * that triggers them.
 */
#pragma once
// Test fixtures of the copyEngine tests: a register port that behaves like
// the copy engine (records every transfer, answers status and response), a
// capture of the zirLog messages, and boot-configuration files.
//
// Thread model: one test thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/log/zirLog.h"
#include "tools/copyEngine/copyEngine.h"

namespace cpeng_test {

struct Transfer {
    std::uint64_t destination = 0;
    std::uint64_t source = 0;
    std::uint64_t size = 0;
};

class FakeEngine : public cpeng::RegisterPort {
public:
    // Response and status come from their own fields, so presetting them in `regs` has no effect.
    // A register that was never written reads as 0.
    std::uint64_t read64(std::uint64_t address) override
    {
        const std::uint64_t offset = address - base;
        if (offset == cpeng::HPS2HOST_RSP) {
            return response;
        }
        if (offset == cpeng::CE_DMA_STS) {
            return status;
        }
        return regs[offset];
    }
    void write64(std::uint64_t address, std::uint64_t value) override
    {
        const std::uint64_t offset = address - base;
        writes.emplace_back(offset, value);
        regs[offset] = value;
        // Bit 0 starts the transfer with whatever the address and size registers hold now, so they
        // must be written first.
        if (offset == cpeng::CE_START && (value & 1) != 0) {
            transfers.push_back({regs[cpeng::CE_DST_ADDR], regs[cpeng::CE_SRC_ADDR], regs[cpeng::CE_XFER_SIZE]});
            // With failAfter = 2 the transfers 1 and 2 succeed and the third fails, since 3 > 2. 0
            // fails the first one; a negative value fails none.
            status = failAfter >= 0 && static_cast<int>(transfers.size()) > failAfter ? cpeng::kDmaError
                                                                                      : cpeng::kDmaSuccess;
            // The start bit clears itself, so a later read of CE_START gives 0.
            regs[offset] = 0;
        }
        // Values other than 1 and 7, such as the clearing 0, are recorded but leave the last
        // response standing.
        if (offset == cpeng::IMG_XFR) {
            imgXfr.push_back(value);
            if (value == 1) {
                response = responseAfterImage;
            } else if (value == 7) {
                response = responseAfterConfig;
            }
        }
    }

    std::uint64_t base = 0;
    std::map<std::uint64_t, std::uint64_t> regs;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    std::vector<Transfer> transfers;
    std::vector<std::uint64_t> imgXfr;
    std::uint64_t response = 0;
    std::uint64_t status = 0;
    std::uint64_t responseAfterImage = 0x13;
    std::uint64_t responseAfterConfig = 0x15;
    int failAfter = -1;  // transfers after this many fail
};

// Routes every new register table to one fake engine.
class FakeEngineScope {
public:
    FakeEngineScope() : engine(std::make_shared<FakeEngine>())
    {
        auto shared = engine;
        // The lambda holds its own reference to the engine. The table made last sets `base`, so
        // one scope serves one base address at a time.
        cpeng::setRegisterPortFactory([shared](std::uint64_t base) {
            shared->base = base;
            return shared;
        });
    }
    ~FakeEngineScope() { cpeng::setRegisterPortFactory(nullptr); }

    std::shared_ptr<FakeEngine> engine;
};

// Collects zirLog messages while it exists.
class LogCapture {
public:
    LogCapture()
    {
        zir_log_config_t config{ZIR_LOG_DEBUG};
        zirLog_open(&config, ZIR_LOG_SINK_CALLBACK, &LogCapture::callback, this);
    }
    ~LogCapture() { zirLog_close(); }

    std::vector<std::string> messages() const
    {
        // Returns a copy made under the lock, so that callers can iterate while messages still
        // arrive.
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool contains(const std::string& text) const
    {
        for (const std::string& message : messages()) {
            if (message == text) {
                return true;
            }
        }
        return false;
    }

private:
    static void callback(zir_log_level_t, const char* text, void* user)
    {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->messages_.emplace_back(text);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A fresh folder for the test's files, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/zir-cpeng-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace cpeng_test
