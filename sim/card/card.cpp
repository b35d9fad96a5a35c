/*
 * Builds one simulated card from its description and runs it until destruction. The constructor
 * makes both PCI functions over the card's IOMMU, writes the register presets, connects the media
 * ports to the HPS state and, if the description asks for it, starts the frame pulses. After that
 * the media hooks query the copy-engine function's HPS for addresses and group joins, while the
 * generator thread turns clock time into frame boundaries and hands due pulses to the ST 2110
 * function. One mutex orders generator starts and stops, another guards the on flag, and teardown
 * stops these activities before the members they use go away.
 */
#include "sim/card/card.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "sim/card/boot/hps_boot.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

namespace sim {

namespace {

const platform::log::Log& cardLog()
{
    static const platform::log::Log log("com.brimlow.zir.sim", "card");
    return log;
}

constexpr std::uint64_t kNsPerSecond = 1000000000ULL;

}  // namespace

// Rates are kept as fractions so that 60000/1001 stays exact over any length of time. The
// generator matches its own per-rate history to these rows by index.
std::span<const FrameRate> frameRates()
{
    // A constant table, never destroyed: a card's pulse thread may still
    // read it while a program that exits without stopping its cards runs
    // its static destructors.
    static constexpr FrameRate kRates[] = {
        {10, 50, 1}, {11, 60000, 1001}, {12, 60, 1}, {17, 90, 1}, {18, 96, 1}, {19, 100, 1}, {20, 120, 1},
    };
    return kRates;
}

std::uint64_t lastFrameBoundary(const FrameRate& rate, std::uint64_t taiNs)
{
    // Frame n begins at n * den / num seconds; boundaries that fall between
    // two nanoseconds are rounded up to the next one.
    using u128 = unsigned __int128;
    // For present-day times taiNs * num no longer fits 64 bits, hence the 128-bit type. At 60/1
    // and taiNs 16666667, n is 1 and the result is 16666667; one nanosecond earlier n is 0 and so
    // is the result.
    const u128 n = static_cast<u128>(taiNs) * rate.num / (static_cast<u128>(rate.den) * kNsPerSecond);
    const u128 scaled = n * rate.den * kNsPerSecond;
    // Rounding up cannot pass taiNs: the exact boundary is at or below that whole number, so its
    // ceiling is too.
    return static_cast<std::uint64_t>((scaled + rate.num - 1) / rate.num);
}

std::uint64_t nextFrameBoundary(const FrameRate& rate, std::uint64_t taiNs)
{
    using u128 = unsigned __int128;
    // Adding 1 to the current frame number gives a strictly later boundary even when taiNs is
    // itself one: at 50/1, 20000000 lies in frame 1, so frame 2 at 40000000 is returned.
    u128 n = static_cast<u128>(taiNs) * rate.num / (static_cast<u128>(rate.den) * kNsPerSecond) + 1;
    std::uint64_t boundary = static_cast<std::uint64_t>((n * rate.den * kNsPerSecond + rate.num - 1) / rate.num);
    if (boundary <= taiNs) {
        ++n;
        boundary = static_cast<std::uint64_t>((n * rate.den * kNsPerSecond + rate.num - 1) / rate.num);
    }
    return boundary;
}

Card::Card(const CardDescription& description, unsigned index)
    : description_(description),
      index_(index),
      // Cards start their device addresses 16 MiB apart, so that an address
      // of one card's buffer is plainly wrong on another.
      iommu_(Iommu::window32(fmt::format("card {}", index), Iommu::kWindow32Base + (index % 64) * 0x01000000ULL)),
      clock_(description.ptpOffsetNs, description.ptpRunning),
      queue_(std::make_unique<platform::dispatch::SerialQueue>(fmt::format("zirSim.card{}", index)))
{
    // The IOMMU, clock and queue passed here are declared ahead of the functions in the class, so
    // they are constructed before them and destroyed after them. Keep that member order.
    st2110_ = std::make_unique<St2110Function>(description, PciAddress{description.bus, 0, 0}, iommu_, clock_,
                                               *queue_, fmt::format("card {} {:02x}:00.0", index, description.bus));
    copyEngine_ = std::make_unique<CopyEngineFunction>(description, PciAddress{description.bus, 0, 1}, iommu_,
                                                       fmt::format("card {} {:02x}:00.1", index, description.bus));
    copyEngine_->boot().setCardIndex(index);
    // Presets go in before the media engine and the pulse thread start, so neither starts while
    // registers are still being filled in.
    applyPresets();
    startMedia();
    if (description.framePulseGenerator) {
        setFramePulseGenerator(true);
    }
}

Card::~Card()
{
    // The media hooks capture this card and reach copyEngine_, which is destroyed before st2110_,
    // so the engine has to stop first. The generator is joined next because its loop calls into
    // st2110_, and destroying a joinable std::thread would end the program.
    st2110_->media().stopEngine();
    setFramePulseGenerator(false);
    queue_->shutdown();
}

void Card::startMedia()
{
    St2110Media& media = st2110_->media();
    St2110Media::Hooks hooks;
    // The media ports are the HPS's "maceth0" and "maceth1": their addresses
    // and the groups the HPS was asked to join come from the running HPS.
    hooks.portAddress = [this](unsigned leg) -> std::uint32_t {
        auto server = copyEngine_->boot().hpsServer();
        if (!server) {
            return 0;
        }
        const std::string name = leg == 0 ? "maceth0" : "maceth1";
        return server->withState([&name](hps::HpsState& s) -> std::uint32_t {
            const hps::Interface* i = s.findInterface(name);
            std::uint32_t ip = 0;
            return i != nullptr && parseIp(i->ipAddr, ip) ? ip : 0;
        });
    };
    // A missing server and a missing interface give the same fallback, 184; otherwise the
    // interface's tos is cut to 8 bits.
    hooks.portTos = [this](unsigned leg) -> std::uint8_t {
        auto server = copyEngine_->boot().hpsServer();
        if (!server) {
            return 184;
        }
        const std::string name = leg == 0 ? "maceth0" : "maceth1";
        return server->withState([&name](hps::HpsState& s) -> std::uint8_t {
            const hps::Interface* i = s.findInterface(name);
            return static_cast<std::uint8_t>(i != nullptr ? i->tos : 184);
        });
    };
    hooks.joined = [this](unsigned leg, std::uint32_t group) {
        auto server = copyEngine_->boot().hpsServer();
        if (!server) {
            return false;
        }
        const std::string name = leg == 0 ? "maceth0" : "maceth1";
        const std::string text = ipText(group);
        return server->withState([&](hps::HpsState& s) {
            for (const hps::IgmpJoin& j : s.igmpJoins) {
                // Joins hold the group as text, so the number is formatted once and compared as a
                // string. An entry with an empty ifName counts for both legs, while one naming
                // "maceth1" does not count for leg 0.
                if (j.dstIpAddr == text && (j.ifName.empty() || j.ifName == name)) {
                    return true;
                }
            }
            return false;
        });
    };
    hooks.ancReceive = [this](unsigned pipe, bool second, const std::vector<std::uint8_t>& packet) {
        st2110_->anc().receive(static_cast<std::uint8_t>(pipe), second, packet);
    };
    // Hooks are installed before either startEngine call below, so the engine starts with them in
    // place.
    media.setHooks(std::move(hooks));
    if (!description_.mediaNetns.empty()) {
        std::string error;
        // A failed attach is logged and falls through to the shared switch, so the card still gets
        // a running media engine.
        if (media.attachNamespace(description_.mediaNetns, &error)) {
            media.startEngine();
            return;
        }
        cardLog().write(platform::log::Type::Error,
                        fmt::format("card {}: media ports stay on the simulated network: {}", index_, error));
    }
    media.attach(MediaSwitch::shared());
    media.startEngine();
}

void Card::applyPresets()
{
    // Presets are written straight into the registers, as if the card had
    // come up with them; the memory-space bit is on only for the write.
    for (const RegisterPreset& preset : description_.registers) {
        PciFunction* target = function(preset.deviceId);
        if (target == nullptr) {
            continue;
        }
        std::uint32_t command = 0;
        target->configRead(kConfigCommand, 2, command);
        // The saved command value is put back below whether or not the write succeeded, so a
        // preset leaves the enable bits as it found them.
        target->configWrite(kConfigCommand, 2, command | kCommandMemorySpace);
        // A preset that is not wide has its value cut to 32 bits. A failed one is logged, and the
        // loop goes on with the rest.
        const bool ok = preset.wide ? target->write64(preset.bar, preset.offset, preset.value)
                                    : target->write32(preset.bar, preset.offset,
                                                      static_cast<std::uint32_t>(preset.value));
        target->configWrite(kConfigCommand, 2, command);
        if (!ok) {
            cardLog().write(platform::log::Type::Error,
                            fmt::format("card {}: register preset at BAR {} offset 0x{:x} is outside the BAR",
                                        index_, preset.bar, preset.offset));
        }
    }
}

PciFunction* Card::function(std::uint16_t deviceId)
{
    if (deviceId == kSt2110DeviceId) {
        return st2110_.get();
    }
    if (deviceId == kCopyEngineDeviceId) {
        return copyEngine_.get();
    }
    return nullptr;
}

std::vector<PciFunction*> Card::functions()
{
    return {st2110_.get(), copyEngine_.get()};
}

void Card::enableForTest()
{
    for (PciFunction* f : functions()) {
        std::uint32_t command = 0;
        f->configRead(kConfigCommand, 2, command);
        // The bits are ORed into the value just read, so other command bits keep their state.
        f->configWrite(kConfigCommand, 2, command | kCommandMemorySpace | kCommandBusMaster);
    }
}

void Card::setPciLink(std::uint8_t width, std::uint8_t speed)
{
    for (PciFunction* f : functions()) {
        f->setLink(width, speed);
    }
}

bool Card::framePulseGenerator() const
{
    std::lock_guard lock(generatorMutex_);
    return generatorOn_;
}

void Card::setFramePulseGenerator(bool on)
{
    // One change at a time, so that a start never meets a join in progress.
    std::lock_guard control(generatorControlMutex_);
    // Lock order is control mutex first, then state mutex. The control mutex stays held through
    // the join, while the state mutex is released early.
    std::unique_lock lock(generatorMutex_);
    if (on == generatorOn_) {
        return;
    }
    // The flag is set before the thread exists; otherwise the loop could see false on its first
    // test and end at once.
    generatorOn_ = on;
    if (on) {
        generator_ = std::thread([this] { generatorLoop(); });
        return;
    }
    // The loop must reacquire this mutex to see the cleared flag, so joining with it held would
    // deadlock.
    lock.unlock();
    generatorWake_.notify_all();
    if (generator_.joinable()) {
        generator_.join();
    }
}

void Card::generatorLoop()
{
    std::vector<std::uint64_t> lastPulsed(frameRates().size(), 0);
    std::unique_lock lock(generatorMutex_);
    while (generatorOn_) {
        const PtpTime now = clock_.now();
        if (now.seconds == 0) {
            // The clock is stopped: no pulses until it runs again.
            generatorWake_.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        const std::uint64_t taiNs = now.totalNanoseconds();
        std::vector<std::pair<unsigned, std::uint64_t>> pulses;
        std::uint64_t wake = UINT64_MAX;
        for (std::size_t i = 0; i < frameRates().size(); ++i) {
            const FrameRate& rate = frameRates()[i];
            const std::uint64_t last = lastFrameBoundary(rate, taiNs);
            // Zero means no reading yet, so the first pass only records where the grid stands. If
            // several boundaries went by since the last pass, just the latest is pulsed; if the
            // clock moved back, nothing is pulsed and the history restarts from the earlier time.
            if (lastPulsed[i] != 0 && last > lastPulsed[i]) {
                pulses.emplace_back(rate.bit, PtpTime{last / kNsPerSecond,
                                                      static_cast<std::uint32_t>(last % kNsPerSecond)}
                                                  .packed());
            }
            lastPulsed[i] = last;
            wake = std::min(wake, nextFrameBoundary(rate, taiNs));
        }
        if (!pulses.empty()) {
            // The lock is dropped so that the pulse call does not hold up framePulseGenerator() or
            // a stop request. The pass then restarts with a fresh clock reading, because the
            // computed wake time may have gone by.
            lock.unlock();
            st2110_->raiseFramePulses(pulses);
            lock.lock();
            continue;
        }
        // Sleep on the system clock, which the PTP time follows; a changed
        // offset is picked up at the next wake-up.
        const std::int64_t realtimeNs = static_cast<std::int64_t>(wake) - kTaiMinusUtcSeconds * 1000000000LL
                                        - clock_.offset();
        // The extra 1000 ns keeps the wake-up from landing before the boundary when the cast
        // truncates to a microsecond clock: 33333334 becomes 33334334, then 33334 us. An early or
        // spurious wake-up does no harm, as the loop recomputes everything.
        generatorWake_.wait_until(lock, std::chrono::system_clock::time_point(
                                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                std::chrono::nanoseconds(realtimeNs + 1000))));
    }
}

}  // namespace sim
