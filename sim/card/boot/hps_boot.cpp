/*
 * Simulates a card's copy engine and the boot sequence it feeds. Register writes enter through
 * write32: a start copies one chunk from the IOMMU into CardMemory, and the image-transfer
 * register has the collected bytes checked as boot image or boot arguments. Accepted arguments
 * launch a thread that waits out the boot time, starts the REST server and reports the HPS as
 * running through responseBits. mutex_ guards the state shared by callers and that thread, while
 * generation_ tells a superseded thread to give up. Servers are started and stopped with mutex_
 * released.
 */
#include "sim/card/boot/hps_boot.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "sim/card/boot/boot_image.h"
#include "sim/card/iommu.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

namespace sim::boot {

namespace {

const platform::log::Log& bootLog()
{
    // Built on first use and shared by all instances; event puts the card name in front of the
    // text.
    static const platform::log::Log log("com.brimlow.zir.sim", "boot");
    return log;
}

constexpr std::uint64_t kRegBase = 0x108;
constexpr std::uint64_t kMaxImage = 64ull << 20;  // bytes the loader looks at
constexpr std::uint64_t kMaxBlock = 0x10000;

std::size_t slot(std::uint64_t offset)
{
    // Both 32-bit halves of a register map to one slot: 0x128 and 0x12C give 4, 0x148 gives 8.
    // Offsets below 0x108 would wrap, so callers pass only those that handles() accepts.
    return static_cast<std::size_t>((offset & ~std::uint64_t{7}) - kRegBase) / 8;
}

std::uint64_t chunkOf(std::uint64_t limit)
{
    static constexpr std::uint64_t kChunk[4] = {64, 128, 512, 1024};
    return kChunk[limit & 3];
}

}  // namespace

// ---- CardMemory ---------------------------------------------------------------

bool CardMemory::write(std::uint64_t address, const std::uint8_t* data, std::size_t length)
{
    // Comparing length with the room left avoids the overflow that address + length could have.
    if (address > kSize || length > kSize - address) {
        return false;
    }
    while (length > 0) {
        const std::uint64_t page = address / kPage;
        const std::size_t within = static_cast<std::size_t>(address % kPage);
        // Splits at page borders: 3 bytes at 0xFFFF become 1 byte in page 0 and 2 in page 1.
        const std::size_t n = std::min<std::size_t>(length, kPage - within);
        auto& bytes = pages_[page];
        // operator[] has just made an empty vector for a new page. It is filled with zeros so that
        // the bytes around the written ones read as zero.
        if (bytes.empty()) {
            bytes.assign(kPage, 0);
        }
        std::memcpy(bytes.data() + within, data, n);
        address += n;
        data += n;
        length -= n;
    }
    return true;
}

bool CardMemory::read(std::uint64_t address, std::uint8_t* data, std::size_t length) const
{
    if (address > kSize || length > kSize - address) {
        return false;
    }
    while (length > 0) {
        const std::uint64_t page = address / kPage;
        const std::size_t within = static_cast<std::size_t>(address % kPage);
        const std::size_t n = std::min<std::size_t>(length, kPage - within);
        // Uses find, since a read must not create pages; a missing page is answered with zeros.
        auto found = pages_.find(page);
        if (found == pages_.end()) {
            std::memset(data, 0, n);
        } else {
            std::memcpy(data, found->second.data() + within, n);
        }
        address += n;
        data += n;
        length -= n;
    }
    return true;
}

// ---- HpsBoot ------------------------------------------------------------------

HpsBoot::HpsBoot(Iommu& iommu, std::string name, std::uint64_t chipId, std::uint64_t initialResponse)
    : iommu_(iommu), name_(std::move(name)), chipId_(chipId)
{
    regs_[slot(kDataReqLimit)] = 3;
    // A card described as already running keeps the HPS it was given.
    bits_ = initialResponse & 0x1F;
    counterBase_ = static_cast<std::uint16_t>(initialResponse >> 16);
    // The low four bits of 0x15, the value a finished boot reports, are 5. The counter stays at
    // its given value, as counting_ is not set here.
    if ((initialResponse & 0xF) == 5) {
        phase_ = Phase::Running;
    }
}

HpsBoot::~HpsBoot()
{
    // The boot thread must be gone first, because it can still store a server in server_.
    stopBootThread();
    std::shared_ptr<hps::HpsServer> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
    }
    if (server) {
        server->stop();
    }
}

void HpsBoot::stopBootThread()
{
    {
        // Set under the mutex so that the boot thread cannot miss it between testing its predicate
        // and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joins without holding mutex_, which the boot thread needs in order to finish.
    if (bootThread_.joinable()) {
        bootThread_.join();
    }
    for (std::thread& old : oldThreads_) {
        old.join();
    }
    oldThreads_.clear();
}

void HpsBoot::setCardIndex(unsigned index)
{
    // Used when boot arguments are next checked or a server is next started; a running server
    // keeps the state it was built with.
    std::lock_guard lock(mutex_);
    cardIndex_ = index;
}

bool HpsBoot::handles(std::uint64_t offset)
{
    // Leaves out 0x140-0x147, which lies between the two ranges.
    return (offset >= kDataReqLimit && offset < 0x140) || (offset >= kSoftReset && offset < kSoftReset + 8);
}

const char* HpsBoot::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::WaitingImage:
        return "waiting_image";
    case Phase::ImageRejected:
        return "image_rejected";
    case Phase::ImageAccepted:
        return "image_accepted";
    case Phase::ConfigRejected:
        return "config_rejected";
    case Phase::Booting:
        return "booting";
    case Phase::Running:
        return "running";
    }
    return "unknown";
}

void HpsBoot::event(const std::string& text)
{
    events_.push_back(text);
    // Keeps the latest 64 entries, so a long run does not grow the list without bound.
    if (events_.size() > 64) {
        events_.erase(events_.begin());
    }
    bootLog().write(platform::log::Type::Info, name_ + ": " + text);
}

std::uint32_t HpsBoot::read32(std::uint64_t offset)
{
    std::lock_guard lock(mutex_);
    const bool high = (offset & 4) != 0;
    std::uint64_t value = regs_[slot(offset)];
    if ((offset & ~std::uint64_t{7}) == kDmaStatus) {
        std::uint64_t status = status_;
        // Only a read of the low half uses up the busy answer. After a good transfer the first
        // such read gives 1 and the next gives 2.
        if (!high && busyReads_ > 0) {
            --busyReads_;
            status = 1;  // the engine is still moving the data
        }
        value = status;
    }
    return static_cast<std::uint32_t>(high ? value >> 32 : value);
}

void HpsBoot::write32(std::uint64_t offset, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t base = offset & ~std::uint64_t{7};
    const bool high = (offset & 4) != 0;
    std::uint64_t& reg = regs_[slot(offset)];
    const std::uint64_t old = reg;
    reg = high ? ((reg & 0xFFFFFFFFull) | static_cast<std::uint64_t>(value) << 32)
               : ((reg & 0xFFFFFFFF00000000ull) | value);
    // A write to the high half just stores its bits; actions hang on the low half. A 64-bit
    // address can therefore be written in either order, as long as both halves are in place before
    // the start.
    if (high) {
        return;
    }
    if (base == kDataReqLimit) {
        reg &= 0x3;
    } else if (base == kStart) {
        // The copy runs to completion inside this register write, so the start bit is already
        // clear at the next read.
        if ((value & 1u) != 0) {
            startTransfer();
        }
        reg &= ~std::uint64_t{1};
    } else if (base == kDmaStatus) {
        reg = old;  // read-only
    } else if (base == kImgXfr) {
        event(fmt::format("IMG_XFR={}", value));
        // Acts when bit 0 goes from 0 to 1. Writing 1 twice checks the image once, and after a 7
        // the register has to be written 0 before a new 1 counts.
        if (value == 1 && (old & 1) == 0) {
            // Configuration has no such edge test; configComplete ignores a repeated 7 by looking
            // at the phase.
            imageComplete();
        } else if (value == 7) {
            configComplete();
        }
    } else if (base == kSoftReset) {
        if ((value & 1u) != 0) {
            // Resets the engine only: addresses, size, card memory and boot phase keep their
            // values.
            status_ = 0;
            busyReads_ = 0;
            regs_[slot(kStart)] = 0;
            event("copy engine soft reset");
        }
        reg = 0;
    }
}

void HpsBoot::startTransfer()
{
    const std::uint64_t source = regs_[slot(kSrcAddr)];
    const std::uint64_t destination = regs_[slot(kDstAddr)];
    const std::uint64_t size = regs_[slot(kXferSize)];
    const std::uint64_t chunk = chunkOf(regs_[slot(kDataReqLimit)]);
    ++transfers_;
    // Set before any check, so failed transfers also look busy to the first status read.
    busyReads_ = 1;
    auto fail = [&](const std::string& why) {
        status_ = 3;
        lastError_ = why;
        event("DMA error: " + why);
    };
    if (dmaErrors_ != 0) {
        // A negative count is never decremented and so fails every transfer until it is set anew.
        if (dmaErrors_ > 0) {
            --dmaErrors_;
        }
        fail("injected DMA error");
        return;
    }
    // With limit 1 the chunk is 128, so a size of 200 fails. The check also bounds the buffer
    // allocated next to 1024 bytes.
    if (size == 0 || size > chunk) {
        fail(fmt::format("transfer size {} outside 1..{}", size, chunk));
        return;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!iommu_.read(source, bytes.data(), bytes.size(), "copy engine")) {
        fail(fmt::format("IOMMU fault reading 0x{:x}", source));
        return;
    }
    if (!memory_.write(destination, bytes.data(), bytes.size())) {
        fail(fmt::format("card address 0x{:x} outside card memory", destination));
        return;
    }
    bytes_ += size;
    if (destination >= kImageAddress && destination < kImageAddress + kMaxImage) {
        // A high-water mark: 1024 bytes written at 0x2000400 raise it to 2048, and rewriting lower
        // addresses does not shrink it. A shorter image sent after a rejected one is still judged
        // by the size in its own header.
        imageBytes_ = std::max(imageBytes_, destination + size - kImageAddress);
    }
    status_ = 2;
}

void HpsBoot::imageComplete()
{
    // A rejected image may be replaced and tried again; once one is accepted, further completions
    // are ignored until a power cycle.
    if (phase_ != Phase::WaitingImage && phase_ != Phase::ImageRejected) {
        return;
    }
    counting_ = false;
    if (mode_ == Mode::RejectImage) {
        phase_ = Phase::ImageRejected;
        bits_ = 0x02;
        lastError_ = "the boot loader does not accept images";
        event("image rejected: " + lastError_);
        return;
    }
    // At least 40 bytes, a whole device tree header, are read even when nothing was copied; they
    // are zeros then and fail the magic test. The upper limit trims a last transfer that crosses
    // the end of the window.
    std::vector<std::uint8_t> image(std::min<std::uint64_t>(std::max<std::uint64_t>(imageBytes_, 40), kMaxImage));
    memory_.read(kImageAddress, image.data(), image.size());
    std::string why;
    const auto info = checkBootImage(image.data(), image.size(), &why);
    if (!info) {
        phase_ = Phase::ImageRejected;
        bits_ = 0x02;
        lastError_ = why;
        event("image rejected: " + why);
        return;
    }
    phase_ = Phase::ImageAccepted;
    bits_ = 0x13;
    event(fmt::format("image accepted: {} ({} bytes of kernel data)", info->description, info->dataSize));
}

void HpsBoot::configComplete()
{
    // Arguments count only after a good image, and rejected ones may be sent again.
    if (phase_ != Phase::ImageAccepted && phase_ != Phase::ConfigRejected) {
        return;
    }
    std::vector<std::uint8_t> block(kMaxBlock);
    memory_.read(kConfigAddress, block.data(), block.size());
    std::string why;
    std::optional<std::string> text = parseBootArgBlock(block.data(), block.size(), &why);
    if (text) {
        // A scratch state, used only to learn whether the text can be applied and then dropped;
        // startServer builds the real one.
        hps::HpsState check = hps::HpsState::defaults(static_cast<int>(cardIndex_));
        if (!hps::applyReconfig(check, *text, &why)) {
            // Clearing the text sends a bad frame and bad contents down the same rejection path,
            // with the reason in why.
            text.reset();
        }
    }
    if (!text) {
        phase_ = Phase::ConfigRejected;
        bits_ = 0x1B;
        lastError_ = why;
        event("boot arguments rejected: " + why);
        return;
    }
    phase_ = Phase::Booting;
    bootText_ = *text;
    event("boot arguments accepted: " + *text);
    const std::uint64_t generation = ++generation_;
    // The kernel boots on a thread of its own; the register write returns.
    if (bootThread_.joinable()) {
        // An earlier boot thread sees the new generation and ends; it is
        // joined at destruction (joining here would wait on our own lock).
        oldThreads_.push_back(std::move(bootThread_));
        wake_.notify_all();
    }
    // Assigning to a std::thread that is still joinable would terminate the program, which is why
    // the old handle is moved away first. The new thread waits for mutex_ until the register write
    // lets go of it.
    bootThread_ = std::thread(&HpsBoot::bootKernel, this, *text, generation);
}

void HpsBoot::bootKernel(std::string bootText, std::uint64_t generation)
{
    std::string address;
    {
        std::unique_lock lock(mutex_);
        // True means stopped or superseded, false that the boot time has passed. The predicate is
        // tested before sleeping too, so an earlier change is not missed.
        if (wake_.wait_for(lock, kernelBootTime_, [&] { return stopping_ || generation_ != generation; })) {
            return;
        }
    }
    // The tunnel address the boot arguments gave.
    hps::HpsState parsed;
    if (hps::applyReconfig(parsed, bootText, nullptr)) {
        address = parsed.tunnelAddr;
    }
    std::string error;
    // Without a usable address startServer is not called, but the HPS still becomes Running below.
    const bool served = address != "0.0.0.0" && !address.empty() && startServer(bootText, address, &error);
    std::lock_guard lock(mutex_);
    // The mutex was free while the server started, so a power cycle or runNow may have come in
    // between; its phase must not be overwritten.
    if (stopping_ || generation_ != generation) {
        return;
    }
    phase_ = Phase::Running;
    bits_ = 0x15;
    counterBase_ = 0;
    counting_ = true;
    counterStart_ = std::chrono::steady_clock::now();
    if (served) {
        event(fmt::format("HPS running, REST at {}:{}", address, portLocked()));
    } else {
        lastError_ = address == "0.0.0.0" ? "no tunnel address: REST server not started" : error;
        event("HPS running without REST server: " + lastError_);
    }
}

bool HpsBoot::startServer(const std::string& bootText, const std::string& address, std::string* error)
{
    unsigned index = 0;
    std::uint16_t port = 0;
    std::shared_ptr<hps::HpsServer> old;
    {
        std::lock_guard lock(mutex_);
        index = cardIndex_;
        port = portLocked();
        // Taking the server out first means hpsServer() gives null during the change. If the new
        // one fails to start, the old one is not put back.
        old = std::move(server_);
    }
    if (old) {
        // Stopped before the new server starts, since both may want the same address and port.
        old->stop();
    }
    hps::HpsState state = hps::HpsState::defaults(static_cast<int>(index));
    state.chipId = fmt::format("0x{:x}", chipId_);
    // runNow passes no text, which leaves the state at its defaults.
    if (!bootText.empty()) {
        hps::applyReconfig(state, bootText, nullptr);
        state.reconfigCommands.clear();  // the boot arguments are no reconfiguration
    }
    auto server = std::make_shared<hps::HpsServer>(std::move(state));
    if (!server->start(address, port, error)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
    hpsAddress_ = address;
    return true;
}

std::uint64_t HpsBoot::responseBits() const
{
    std::lock_guard lock(mutex_);
    std::uint64_t counter = counterBase_;
    if (counting_) {
        counter += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - counterStart_).count());
    }
    // The mask makes the counter wrap from 65535 to 0. Three seconds after the boot the result is
    // 0x30015.
    return (bits_ & 0x1F) | (counter & 0xFFFF) << 16;
}

void HpsBoot::setResponseBits(std::uint64_t value)
{
    std::lock_guard lock(mutex_);
    // Only the reported bits change, not phase_, so the handshake goes on from where it really is.
    // A value of 0x70015 reports 0x15 with the counter frozen at 7.
    bits_ = value & 0x1F;
    counterBase_ = static_cast<std::uint16_t>(value >> 16);
    counting_ = false;
}

void HpsBoot::setMode(Mode mode)
{
    std::lock_guard lock(mutex_);
    // Looked at when an image completes; one already accepted stays accepted.
    mode_ = mode;
}

void HpsBoot::injectDmaErrors(int count)
{
    std::lock_guard lock(mutex_);
    dmaErrors_ = count;
}

void HpsBoot::setHpsPort(std::uint16_t port)
{
    std::lock_guard lock(mutex_);
    // Takes effect at the next server start; a running server is not moved. Zero counts as set,
    // unlike in setConfiguredPort.
    portOverride_ = port;
}

void HpsBoot::setConfiguredPort(std::uint16_t port)
{
    std::string bootText;
    std::string address;
    {
        std::lock_guard lock(mutex_);
        if (configuredPort_ == port) {
            return;
        }
        // Stored before the test below, because portLocked() reads it to find the port the server
        // should have.
        configuredPort_ = port;
        // The record may come after the REST server started (the boot
        // program writes it once the boot arguments were taken): the
        // server moves to the configured port.
        if (portOverride_ || server_ == nullptr || phase_ != Phase::Running || server_->port() == portLocked()) {
            return;
        }
        // Copied out because startServer locks mutex_ itself, and this mutex cannot be locked
        // twice by one thread.
        bootText = bootText_;
        address = hpsAddress_;
    }
    std::string error;
    if (startServer(bootText, address, &error)) {
        std::lock_guard lock(mutex_);
        event(fmt::format("HPS REST moved to {}:{}", address, port));
    } else {
        std::lock_guard lock(mutex_);
        lastError_ = error;
        event("HPS REST server not restarted: " + error);
    }
}

std::uint16_t HpsBoot::portLocked() const
{
    if (portOverride_) {
        return *portOverride_;
    }
    return configuredPort_ != 0 ? configuredPort_ : kDefaultHpsPort;
}

std::uint16_t HpsBoot::hpsPort() const
{
    std::lock_guard lock(mutex_);
    // The port a server would be asked to use: after setHpsPort(0) this is 0, not the free port
    // that was picked.
    return portLocked();
}

void HpsBoot::setKernelBootTime(std::chrono::milliseconds time)
{
    std::lock_guard lock(mutex_);
    // A boot already waiting keeps the time it began with.
    kernelBootTime_ = time;
}

bool HpsBoot::runNow(const std::string& address, std::string* error)
{
    {
        std::lock_guard lock(mutex_);
        // Makes a pending boot thread stale, so it cannot later overwrite the state set here.
        ++generation_;
    }
    wake_.notify_all();
    // A server that fails to start ends the call before the phase changes. An empty address skips
    // this step and leaves any present server alone.
    if (!address.empty() && !startServer(std::string(), address, error)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    phase_ = Phase::Running;
    bits_ = 0x15;
    counterBase_ = 0;
    counting_ = true;
    counterStart_ = std::chrono::steady_clock::now();
    event(address.empty() ? "HPS set running" : "HPS set running, REST at " + address);
    return true;
}

void HpsBoot::powerCycle()
{
    std::shared_ptr<hps::HpsServer> server;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // Moved out under the mutex but stopped after its release, so other calls need not wait
        // for the shutdown.
        server = std::move(server_);
        // Settings such as mode, ports and boot time survive, as do the transfer totals.
        phase_ = Phase::WaitingImage;
        bits_ = 0;
        counterBase_ = 0;
        counting_ = false;
        status_ = 0;
        busyReads_ = 0;
        imageBytes_ = 0;
        bootText_.clear();
        hpsAddress_.clear();
        memory_.clear();
        event("power cycle: waiting for an image");
    }
    wake_.notify_all();
    if (server) {
        server->stop();
    }
}

HpsBoot::Phase HpsBoot::phase() const
{
    std::lock_guard lock(mutex_);
    return phase_;
}

std::shared_ptr<hps::HpsServer> HpsBoot::hpsServer() const
{
    std::lock_guard lock(mutex_);
    // The caller's shared pointer keeps the object alive across a power cycle, though the server
    // is stopped by then.
    return server_;
}

nlohmann::json HpsBoot::describe() const
{
    std::lock_guard lock(mutex_);
    nlohmann::json out;
    out["phase"] = phaseName(phase_);
    out["mode"] = mode_ == Mode::Normal ? "normal" : "reject_image";
    out["transfers"] = transfers_;
    out["bytes"] = bytes_;
    out["image_bytes"] = imageBytes_;
    // Shows the real result without using up the busy answer, so it can say 2 while the next
    // register read still gives 1.
    out["dma_status"] = status_;
    out["dma_errors_pending"] = dmaErrors_;
    out["boot_args"] = bootText_;
    out["hps_address"] = hpsAddress_;
    // hpsPort() would lock mutex_ a second time here.
    out["hps_port"] = portLocked();
    out["rest"] = server_ != nullptr;
    out["last_error"] = lastError_;
    out["events"] = events_;
    out["src_addr"] = regs_[slot(kSrcAddr)];
    out["dst_addr"] = regs_[slot(kDstAddr)];
    return out;
}

}  // namespace sim::boot
