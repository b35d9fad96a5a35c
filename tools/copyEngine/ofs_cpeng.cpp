/*
 * Builds the table of register addresses for one mapped BAR and reads or changes single fields of
 * the copy engine's registers through the port kept in that table. ofs_cpeng_init comes first,
 * because the accessors dereference the port it picks: the one made by the installed factory, else
 * one over the mapped BAR. Each field accessor does its own register read, so two calls in a row
 * may see two different states.
 */
#include "tools/copyEngine/ofs_cpeng.h"

#include <mutex>
#include <utility>

#include "platform/iokit/mapped_bar.h"

namespace cpeng {

namespace {

// Registers of a BAR mapped by the driver client: every access is forwarded
// through the mapping's accessor.
class MappedBarPort : public RegisterPort {
public:
    explicit MappedBarPort(std::uint64_t base) : bar_(base), base_(base) {}

    // MappedBar is given offsets from the start of the BAR while the table holds full addresses,
    // so the base comes off again: base + 0x130 is read at 0x130.
    std::uint64_t read64(std::uint64_t address) override { return bar_.read64(address - base_); }
    void write64(std::uint64_t address, std::uint64_t value) override { bar_.write64(address - base_, value); }

private:
    platform::iokit::MappedBar bar_;
    std::uint64_t base_;
};

std::mutex gFactoryMutex;
RegisterPortFactory gFactory;  // guarded by gFactoryMutex

}  // namespace

void setRegisterPortFactory(RegisterPortFactory factory)
{
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

}  // namespace cpeng

std::unique_ptr<ofs_cpeng_t> ofs_cpeng_init(std::uint64_t base)
{
    auto table = std::make_unique<ofs_cpeng_t>();
    table->base = base;
    for (std::size_t i = 0; i < cpeng::kTableOffsets.size(); ++i) {
        table->reg[i] = base + cpeng::kTableOffsets[i];
    }
    {
        std::lock_guard lock(cpeng::gFactoryMutex);
        if (cpeng::gFactory) {
            // The factory runs with the mutex held, so it must not call setRegisterPortFactory,
            // which locks the same mutex.
            table->port = cpeng::gFactory(base);
        }
    }
    // Also reached when an installed factory returned null, so the accessors find a port either
    // way.
    if (!table->port) {
        table->port = std::make_shared<cpeng::MappedBarPort>(base);
    }
    return table;
}

namespace {

std::uint64_t rd(const ofs_cpeng_t& t, std::uint64_t offset)
{
    return t.port->read64(t.at(offset));
}

void setBit0(const ofs_cpeng_t& t, std::uint64_t offset)
{
    // Bits 1-63 go back as they were read; the read and the write are two separate accesses, not
    // one atomic step.
    t.port->write64(t.at(offset), rd(t, offset) | 1u);
}

}  // namespace

std::uint64_t ofs_cpeng_dma_status(const ofs_cpeng_t& t)
{
    return rd(t, cpeng::CE_DMA_STS) & 0x3;
}

bool ofs_cpeng_dma_status_idle(const ofs_cpeng_t& t)
{
    return ofs_cpeng_dma_status(t) == cpeng::kDmaIdle;
}

bool ofs_cpeng_dma_status_success(const ofs_cpeng_t& t)
{
    return ofs_cpeng_dma_status(t) == cpeng::kDmaSuccess;
}

bool ofs_cpeng_dma_status_error(const ofs_cpeng_t& t)
{
    return ofs_cpeng_dma_status(t) == cpeng::kDmaError;
}

std::uint64_t ofs_cpeng_ce_acelite_bresp_sts(const ofs_cpeng_t& t)
{
    return (rd(t, cpeng::CE_DMA_STS) >> 2) & 0x3;
}

std::uint64_t ofs_cpeng_ce_axist_cpl_sts(const ofs_cpeng_t& t)
{
    return (rd(t, cpeng::CE_DMA_STS) >> 4) & 0x7;
}

std::uint64_t ofs_cpeng_ce_fifo1_status(const ofs_cpeng_t& t)
{
    return (rd(t, cpeng::CE_DMA_STS) >> 7) & 0x3;
}

std::uint64_t ofs_cpeng_ce_fifo2_status(const ofs_cpeng_t& t)
{
    return (rd(t, cpeng::CE_DMA_STS) >> 9) & 0x3;
}

std::uint64_t ofs_cpeng_hps_ssbl_verify(const ofs_cpeng_t& t)
{
    return rd(t, cpeng::HPS2HOST_RSP) & 0x3;
}

std::uint64_t ofs_cpeng_hps_kernel_verify(const ofs_cpeng_t& t)
{
    return (rd(t, cpeng::HPS2HOST_RSP) >> 2) & 0x3;
}

std::uint64_t ofs_cpeng_hps2host_rsp(const ofs_cpeng_t& t)
{
    return rd(t, cpeng::HPS2HOST_RSP);
}

void ofs_cpeng_ce_soft_reset(const ofs_cpeng_t& t)
{
    setBit0(t, cpeng::CE_SOFT_RESET);
}

void ofs_cpeng_image_complete(const ofs_cpeng_t& t)
{
    setBit0(t, cpeng::IMG_XFR);
}

void ofs_cpeng_set_data_req_limit(const ofs_cpeng_t& t, std::uint32_t limit)
{
    // A limit above 3 is cut to its low two bits, so 5 selects the same chunk as 1.
    const std::uint64_t value = (rd(t, cpeng::CE_DATA_REQ_LIMIT) & ~std::uint64_t{0x3}) | (limit & 0x3u);
    t.port->write64(t.at(cpeng::CE_DATA_REQ_LIMIT), value);
}
