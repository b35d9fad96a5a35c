/*
 * Drives simulated cards the way a host driver would, through configuration space and BAR reads
 * and writes, and compares the answers with each card's description. BAR accesses do real work
 * only once memory space is enabled, so most cases call enableForTest first, while the
 * configuration cases run without it. Cases that wait for interrupts install a sink on the
 * function, and the sink points at objects of the test, so it is removed before those objects go.
 * Cases that need exact interrupt counts build the card without its own pulse generator. Clock
 * cases take the host's real time before and after a latch and expect the card's time between the
 * two, shifted by a known amount.
 */
#include "sim/card/card.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/simulator.h"
#include "tests/support/eventually.h"

namespace {

using sim::Card;
using sim::CardDescription;
using sim::CopyEngineFunction;
using sim::PciFunction;
using sim::St2110Function;

// Gives host wall time as one count of nanoseconds since the epoch, so a card's PTP time can be
// bracketed by two calls with plain integer comparisons.
std::int64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Reads a register and fails the test, naming the offset in hex, when the access is refused. The
// test goes on after a failure. Success does not mean the function answered: before memory space
// is enabled a read still succeeds and gives all ones.
std::uint64_t read64(PciFunction& f, std::uint32_t bar, std::uint64_t offset)
{
    std::uint64_t value = 0;
    EXPECT_TRUE(f.read64(bar, offset, value)) << std::hex << offset;
    return value;
}

std::uint32_t read32(PciFunction& f, std::uint32_t bar, std::uint64_t offset)
{
    std::uint32_t value = 0;
    EXPECT_TRUE(f.read32(bar, offset, value)) << std::hex << offset;
    return value;
}

// Reads `width` bytes of configuration space. This works on a card just built, before any enable,
// because the command register gates the BARs and not configuration space.
std::uint32_t config(PciFunction& f, std::uint32_t offset, unsigned width)
{
    std::uint32_t value = 0;
    EXPECT_TRUE(f.configRead(offset, width, value));
    return value;
}

// Records the MSI-X messages a function sends.
struct Vectors {
    // Guards `seen`, since the sink can run on a card thread while the test is counting.
    std::mutex mutex;
    std::vector<std::uint32_t> seen;

    // The sink keeps a pointer to this object, so it must be cleared with
    // setInterruptSink(nullptr) before the object is destroyed whenever the card lives longer.
    void attach(PciFunction& f)
    {
        f.setInterruptSink([this](std::uint32_t vector) {
            std::lock_guard lock(mutex);
            seen.push_back(vector);
        });
    }
    // Counts each message, repeats included, so two pulses that each sent vector 6 give 2.
    std::size_t count(std::uint32_t vector)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), vector));
    }
};

// For cases that count interrupts: a card whose PTP clock runs raises its
// own frame pulses (vector 6) on the frame grid, at any moment of a case,
// so a case that counts only what it raised starts a card without them.
sim::CardDescription withoutGenerator()
{
    sim::CardDescription d = sim::defaultCards(1)[0];
    d.framePulseGenerator = false;
    return d;
}

// Builds three cards in one simulator and collects chip ids and bus numbers in sets. A duplicate
// would leave a set with fewer than three entries, which the last two checks catch.
TEST(RegistersTest, IdentityRegistersAreDistinctPerCard)
{
    sim::Simulator simulator(sim::defaultCards(3));
    std::set<std::uint64_t> chipIds;
    std::set<std::uint8_t> buses;
    for (std::size_t i = 0; i < simulator.cardCount(); ++i) {
        Card& card = *simulator.card(i);
        card.enableForTest();
        St2110Function& f = card.st2110();
        EXPECT_EQ(read64(f, 0, St2110Function::kFpgaDate), card.description().fpgaDate);
        EXPECT_EQ(read64(f, 0, St2110Function::kFpgaVersion), card.description().fpgaVersion);
        EXPECT_EQ(read64(f, 0, St2110Function::kDesignId), card.description().designId);
        const std::uint64_t chipId = read64(f, 0, St2110Function::kChipId);
        EXPECT_EQ(chipId, card.description().chipId);
        // The two halves read one by one give the same value.
        EXPECT_EQ(read32(f, 0, 0x10) | static_cast<std::uint64_t>(read32(f, 0, 0x14)) << 32, chipId);
        chipIds.insert(chipId);
        buses.insert(f.address().bus);
        // 0x38 answers (the SDK reads it as a test of the access).
        std::uint64_t probe = 1;
        EXPECT_TRUE(f.read64(0, 0x38, probe));
        // Identification is read-only.
        EXPECT_TRUE(f.write64(0, St2110Function::kChipId, 0));
        // The write above is accepted, as it returns true, but has no effect: a read-only register
        // ignores a write and does not refuse it.
        EXPECT_EQ(read64(f, 0, St2110Function::kChipId), chipId);
    }
    EXPECT_EQ(chipIds.size(), 3u);
    EXPECT_EQ(buses.size(), 3u);
}

// The list holds two functions per card, card by card, so entry i belongs to card i / 2 and is
// function i % 2. Entry 3, for example, is function 1 of card 1, with device id 0x17.
TEST(RegistersTest, FunctionsSitOnTheCardsBusInPciOrder)
{
    sim::Simulator simulator(sim::defaultCards(2));
    auto functions = simulator.functions();
    ASSERT_EQ(functions.size(), 4u);
    const std::uint16_t expectedIds[] = {0x16, 0x17, 0x16, 0x17};
    for (std::size_t i = 0; i < functions.size(); ++i) {
        EXPECT_EQ(functions[i]->deviceId(), expectedIds[i]);
        EXPECT_EQ(functions[i]->address().function, i % 2);
        EXPECT_EQ(functions[i]->address().bus, simulator.card(i / 2)->description().bus);
        // The standard header holds the vendor id at offset 0x00 and the device id at 0x02, two
        // bytes each. A driver matches on these, so they must agree with what deviceId() reports.
        EXPECT_EQ(config(*functions[i], 0x02, 2), expectedIds[i]);
        EXPECT_EQ(config(*functions[i], 0x00, 2), sim::kVendorId);
    }
    EXPECT_LT(functions[0]->address().bus, functions[2]->address().bus);
}

// Walks the capability list the way a driver does and reads Link Status.
bool linkFromConfig(PciFunction& f, std::uint8_t& width, std::uint8_t& speed)
{
    // The pointer byte leads to the first capability. Each capability starts with its id byte,
    // followed by a byte holding the offset of the next one, and offset 0 ends the list.
    std::uint32_t pointer = config(f, sim::kConfigCapabilityPointer, 1);
    // The 256-byte space has room for 48 four-byte entries after its 64-byte header, so the bound
    // ends the walk even if the list loops back on itself.
    for (int guard = 0; pointer != 0 && guard < 48; ++guard) {
        if (config(f, pointer, 1) == sim::kCapabilityIdPcie) {
            // Link Status lies 0x12 into the PCI Express capability, with the speed in bits 0 to 3
            // and the width in bits 4 to 9. A x8 link at speed 3 reads 0x83, which splits into 8
            // and 3.
            const std::uint32_t status = config(f, pointer + 0x12, 2);
            width = static_cast<std::uint8_t>((status >> 4) & 0x3F);
            speed = static_cast<std::uint8_t>(status & 0xF);
            return true;
        }
        pointer = config(f, pointer + 1, 1);
    }
    return false;
}

TEST(RegistersTest, CapabilityWalkGivesLinkWidthAndSpeed)
{
    struct Case {
        std::uint8_t width;
        std::uint8_t speed;
    };
    // Width 16 needs the fifth bit of the width field, so a mask cut to four bits would show up
    // here as width 0. Both functions of a card must report the same link.
    for (Case c : {Case{8, 3}, Case{16, 4}, Case{1, 1}, Case{4, 2}}) {
        CardDescription description = sim::defaultCards(1)[0];
        description.linkWidth = c.width;
        description.linkSpeed = c.speed;
        Card card(description, 0);
        for (PciFunction* f : card.functions()) {
            std::uint8_t width = 0;
            std::uint8_t speed = 0;
            ASSERT_TRUE(linkFromConfig(*f, width, speed)) << f->name();
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(speed, c.speed);
        }
    }
    // A link that retrains shows the new values.
    Card card(sim::defaultCards(1)[0], 0);
    // The change is made on a card that already exists, so Link Status has to follow the current
    // link and not a copy taken when the card was built.
    card.setPciLink(4, 2);
    std::uint8_t width = 0;
    std::uint8_t speed = 0;
    ASSERT_TRUE(linkFromConfig(card.st2110(), width, speed));
    EXPECT_EQ(width, 4);
    EXPECT_EQ(speed, 2);
}

TEST(RegistersTest, MsixCapabilityOnlyOnTheSt2110Function)
{
    Card card(sim::defaultCards(1)[0], 0);
    auto hasMsix = [](PciFunction& f) {
        std::uint32_t pointer = config(f, sim::kConfigCapabilityPointer, 1);
        for (int guard = 0; pointer != 0 && guard < 48; ++guard) {
            if (config(f, pointer, 1) == sim::kCapabilityIdMsix) {
                // Message Control follows two bytes into the capability, and its low 11 bits hold
                // the table size minus one. A field of 63 therefore means 64 vectors. A function
                // without the capability falls through to 0.
                return (config(f, pointer + 2, 2) & 0x7FF) + 1;
            }
            pointer = config(f, pointer + 1, 1);
        }
        return 0u;
    };
    EXPECT_EQ(hasMsix(card.st2110()), 64u);
    EXPECT_EQ(hasMsix(card.copyEngine()), 0u);
}

TEST(RegistersTest, CommandRegisterGatesMemoryAndBusMastering)
{
    Card card(withoutGenerator(), 0);
    St2110Function& f = card.st2110();
    // At power-on the function does not answer: reads are all ones.
    EXPECT_EQ(read32(f, 1, St2110Function::kCapability), 0xFFFFFFFFu);
    // The refused read shows up in this counter, while the call itself returned true with all
    // ones, as a read on a real bus does when no device claims it.
    EXPECT_EQ(f.counters().refusedAccesses, 1u);

    // The driver sets memory space and bus master (bits 1 and 2).
    std::uint32_t command = config(f, sim::kConfigCommand, 2);
    ASSERT_TRUE(f.configWrite(sim::kConfigCommand, 2, command | 0x6));
    EXPECT_EQ(config(f, sim::kConfigCommand, 2) & 0x6, 0x6u);
    EXPECT_EQ(read32(f, 1, St2110Function::kCapability), card.description().capabilities);

    // Read-only header fields keep their values.
    ASSERT_TRUE(f.configWrite(0x00, 4, 0));
    // The four-byte write of zeros covered both vendor and device id. It was accepted, yet the
    // device id is still there.
    EXPECT_EQ(config(f, 0x02, 2), 0x16u);

    // Bus mastering off: no interrupts.
    Vectors vectors;
    vectors.attach(f);
    // 0x2 leaves memory space on and takes bus mastering away. An MSI-X message is a memory write
    // by the device, so it needs bus mastering.
    ASSERT_TRUE(f.configWrite(sim::kConfigCommand, 2, 0x2));
    f.raiseInterrupt(6);
    EXPECT_EQ(vectors.count(6), 0u);
    // The interrupt raised without bus mastering is counted as dropped and not kept for later:
    // after mastering returns, one new raise gives a count of exactly 1.
    EXPECT_EQ(f.counters().droppedInterrupts, 1u);
    ASSERT_TRUE(f.configWrite(sim::kConfigCommand, 2, 0x6));
    f.raiseInterrupt(6);
    EXPECT_EQ(vectors.count(6), 1u);
    EXPECT_EQ(f.counters().interrupts[6], 1u);
    // `vectors` is declared after the card and so is destroyed first. Removing the sink keeps the
    // card from calling into an object that is gone.
    f.setInterruptSink(nullptr);
}

TEST(RegistersTest, BarSizingWritesReturnTheSizeMask)
{
    Card card(sim::defaultCards(1)[0], 0);
    St2110Function& f = card.st2110();
    // Offset 0x14 is BAR 1. The original value is kept because sizing overwrites the base address,
    // and the host has to put it back afterwards.
    const std::uint32_t original = config(f, 0x14, 4);
    ASSERT_TRUE(f.configWrite(0x14, 4, 0xFFFFFFFF));
    // Address bits below the BAR's size cannot be set, so writing all ones reads back as the
    // complement of size minus one. A 64 KiB BAR, for example, would give 0xFFFF0000.
    EXPECT_EQ(config(f, 0x14, 4), static_cast<std::uint32_t>(~(St2110Function::kBar1Size - 1)));
    ASSERT_TRUE(f.configWrite(0x14, 4, original));
    EXPECT_EQ(config(f, 0x14, 4), original);
    // BARs 2 to 5 are not implemented.
    ASSERT_TRUE(f.configWrite(0x18, 4, 0xFFFFFFFF));
    EXPECT_EQ(config(f, 0x18, 4), 0u);
}

TEST(RegistersTest, BarAccessesOutsideTheBarOrUnalignedAreRefused)
{
    Card card(sim::defaultCards(1)[0], 0);
    // With the card enabled, a false result below comes from the offset or the BAR number and not
    // from the command register.
    card.enableForTest();
    St2110Function& f = card.st2110();
    std::uint32_t v32 = 0;
    std::uint64_t v64 = 0;
    // A 32-bit access needs an offset that is a multiple of 4, so 0x2 is refused although it lies
    // well inside the BAR.
    EXPECT_FALSE(f.read32(1, 0x2, v32));
    EXPECT_FALSE(f.read32(1, St2110Function::kBar1Size, v32));
    // The last four bytes of the BAR cannot hold a 64-bit read, which would run four bytes past
    // the end. The read at size minus 8, checked below, is the last that fits.
    EXPECT_FALSE(f.read64(1, St2110Function::kBar1Size - 4, v64));
    EXPECT_FALSE(f.read32(2, 0, v32));
    EXPECT_FALSE(f.write32(6, 0, 1));
    // The copy engine function has no BAR 1, so an offset that is valid on the other function is
    // refused here.
    EXPECT_FALSE(card.copyEngine().read32(1, 0, v32));
    EXPECT_TRUE(f.read64(1, St2110Function::kBar1Size - 8, v64));
    // Scratch registers keep what was written.
    EXPECT_TRUE(f.write32(1, 0x21430, 1234));
    EXPECT_EQ(read32(f, 1, 0x21430), 1234u);
}

TEST(RegistersTest, ScratchStorageStaysBoundedUnderWritesToDistinctOffsets)
{
    Card card(sim::defaultCards(1)[0], 0);
    card.enableForTest();
    St2110Function& f = card.st2110();
    // Taken before the flood of writes, this counts the registers the card stores by itself at
    // start, which the last lines of the case expect to survive.
    const std::size_t before = f.scratchRegisters(1);
    // 200,000 64-bit writes, each to offsets no one wrote before (in the
    // upper half of BAR 1, clear of every register with behaviour).
    const std::uint64_t base = 0x2400000;
    for (std::uint64_t i = 0; i < 200000; ++i) {
        // Both halves of each value are non-zero, because writing zero gives storage back and
        // would not fill it. Every write must still succeed after the bound is reached; the excess
        // is counted as unbacked and not refused.
        ASSERT_TRUE(f.write64(1, base + i * 8, 0x1111111100000000ull | (i + 1)));
    }
    EXPECT_LE(f.scratchRegisters(1), PciFunction::kMaxScratchRegisters);
    EXPECT_GT(f.unbackedWrites(), 0u);
    // Registers stored before the bound was reached keep their values and
    // stay writable; offsets past it read 0 and hold nothing.
    EXPECT_EQ(read64(f, 1, base), 0x1111111100000001ull);
    ASSERT_TRUE(f.write64(1, base, 0x42));
    EXPECT_EQ(read64(f, 1, base), 0x42u);
    // This is the last offset of the loop, written long after storage filled up, so its value was
    // dropped and it reads as if never written.
    EXPECT_EQ(read64(f, 1, base + 199999 * 8), 0u);
    // Zeroing a register frees its place for another offset.
    ASSERT_TRUE(f.write64(1, base, 0));
    // The same offset that kept nothing a moment ago now holds its value, which shows that zeroing
    // the first register really released room.
    ASSERT_TRUE(f.write32(1, base + 199999 * 8, 7));
    EXPECT_EQ(read32(f, 1, base + 199999 * 8), 7u);
    // The presets the card came up with are still there.
    EXPECT_GE(before, 8u);
    EXPECT_EQ(read32(f, 1, St2110Function::kTxUsageReference), St2110Function::kDefaultUsageReference);
}

TEST(RegistersTest, PtpLatchGivesRealtimePlus37SecondsPlusOffset)
{
    const std::int64_t offsets[] = {0, 5000000000LL, -3000000000LL, 1000000LL, 86400000000000LL};
    // The offsets run from none to a whole day and include a negative one. With minus 3 s, the
    // card must show the host's time plus 34 s.
    for (std::int64_t offset : offsets) {
        SCOPED_TRACE(offset);
        CardDescription description = sim::defaultCards(1)[0];
        description.ptpOffsetNs = offset;
        Card card(description, 0);
        card.enableForTest();
        St2110Function& f = card.st2110();
        EXPECT_NE(read32(f, 1, St2110Function::kPtpRunning), 0u);

        // The latch happens between the two host readings, so the latched time must lie between
        // them once both are shifted. This needs no guess about how long the write takes.
        const std::int64_t before = realtimeNs();
        ASSERT_TRUE(f.write32(1, St2110Function::kPtpCommand, St2110Function::kPtpLatch));
        const std::int64_t after = realtimeNs();
        // The time is spread over three registers. They can be read one after another without
        // tearing, because they show the latched moment and not the running clock.
        const std::uint64_t seconds = static_cast<std::uint64_t>(read32(f, 1, St2110Function::kPtpSecondsHigh)) << 32
                                      | read32(f, 1, St2110Function::kPtpSecondsLow);
        const std::uint32_t nanoseconds = read32(f, 1, St2110Function::kPtpNanoseconds);
        EXPECT_LT(nanoseconds, 1000000000u);
        const std::int64_t latched = static_cast<std::int64_t>(seconds * 1000000000ULL + nanoseconds);
        const std::int64_t shift = 37LL * 1000000000LL + offset;
        EXPECT_GE(latched, before + shift);
        EXPECT_LE(latched, after + shift);

        // The latch holds until the next command; a later latch moves on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(read32(f, 1, St2110Function::kPtpNanoseconds), nanoseconds);
        ASSERT_TRUE(f.write32(1, St2110Function::kPtpCommand, St2110Function::kPtpLatch));
        const std::uint64_t seconds2 = static_cast<std::uint64_t>(read32(f, 1, St2110Function::kPtpSecondsHigh)) << 32
                                       | read32(f, 1, St2110Function::kPtpSecondsLow);
        const std::int64_t latched2 =
            static_cast<std::int64_t>(seconds2 * 1000000000ULL + read32(f, 1, St2110Function::kPtpNanoseconds));
        // The test slept for 2 ms between the two latches, so the second must be at least
        // 2,000,000 ns later.
        EXPECT_GE(latched2 - latched, 2000000);

        // Another command value latches nothing.
        ASSERT_TRUE(f.write32(1, St2110Function::kPtpCommand, 0x10));
        EXPECT_EQ(read32(f, 1, St2110Function::kPtpSecondsLow), static_cast<std::uint32_t>(seconds2));
    }
}

TEST(RegistersTest, OneAccessTaiRegisterAgreesWithTheLatch)
{
    CardDescription description = sim::defaultCards(1)[0];
    // A quarter of a second makes the offset touch the nanosecond part, so a sum that does not
    // carry into the seconds would show as 1,000,000,000 or more.
    description.ptpOffsetNs = 250000000;
    Card card(description, 0);
    card.enableForTest();
    St2110Function& f = card.st2110();
    const std::int64_t before = realtimeNs();
    const std::uint64_t tai = read64(f, 1, St2110Function::kTai);
    const std::int64_t after = realtimeNs();
    // The register packs whole seconds in the high half and nanoseconds in the low half. It is not
    // a plain nanosecond count, so the halves are joined by multiplication. No latch command is
    // needed.
    const std::int64_t ns = static_cast<std::int64_t>((tai >> 32) * 1000000000ULL + (tai & 0xFFFFFFFF));
    EXPECT_LT(tai & 0xFFFFFFFF, 1000000000u);
    EXPECT_GE(ns, before + 37000000000LL + 250000000);
    EXPECT_LE(ns, after + 37000000000LL + 250000000);
}

TEST(RegistersTest, StoppedPtpClockReadsZero)
{
    CardDescription description = sim::defaultCards(1)[0];
    description.ptpRunning = false;
    Card card(description, 0);
    card.enableForTest();
    St2110Function& f = card.st2110();
    EXPECT_EQ(read32(f, 1, St2110Function::kPtpRunning), 0u);
    // The latch command is still accepted while the clock stands, and it stores a time of zero.
    ASSERT_TRUE(f.write32(1, St2110Function::kPtpCommand, St2110Function::kPtpLatch));
    EXPECT_EQ(read32(f, 1, St2110Function::kPtpSecondsLow), 0u);
    EXPECT_EQ(read32(f, 1, St2110Function::kPtpNanoseconds), 0u);

    card.ptpClock().setRunning(true);
    EXPECT_NE(read32(f, 1, St2110Function::kPtpRunning), 0u);
    // Starting the clock does not refill the time registers by itself here; a new latch is issued
    // to see the running time.
    ASSERT_TRUE(f.write32(1, St2110Function::kPtpCommand, St2110Function::kPtpLatch));
    EXPECT_NE(read32(f, 1, St2110Function::kPtpSecondsLow), 0u);
}

// Gives each pulse case an enabled card without its own generator and a recorder on its
// interrupts, so every vector 6 counted comes from a pulse or a mask write of the case.
class FramePulseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_.enableForTest();
        vectors_.attach(f_);
    }
    // Members are destroyed in reverse order, vectors_ before card_, so the sink has to be removed
    // here while both still exist.
    void TearDown() override { f_.setInterruptSink(nullptr); }

    std::uint32_t pending() { return read32(f_, 1, St2110Function::kFramePulsePending); }
    // Each pulse bit has its own 64-bit value register, eight bytes apart: bit 10 is found 80
    // bytes after the first.
    std::uint64_t value(unsigned bit) { return read64(f_, 1, St2110Function::kFramePulseValues + 8 * bit); }

    Card card_{withoutGenerator(), 0};
    // Bound to a function inside card_, so card_ must stay declared above it.
    St2110Function& f_ = card_.st2110();
    Vectors vectors_;
};

TEST_F(FramePulseTest, PulseSetsPendingAndValueAndRaisesVector6)
{
    struct Case {
        unsigned bit;
        std::uint64_t value;
    };
    // The values include all ones and zero; a pulse with value 0 still sets its bit and
    // interrupts. Nothing is acknowledged in between, so pending grows from 0x1 to 0x401,
    // 0x80000401 and 0x80020401.
    const Case cases[] = {{0, 0x0000000100000005ULL}, {10, 0x6543210012345678ULL}, {31, ~0ULL}, {17, 0}};
    std::uint32_t expectedPending = 0;
    std::size_t expectedInterrupts = 0;
    for (const Case& c : cases) {
        f_.raiseFramePulse(c.bit, c.value);
        expectedPending |= 1u << c.bit;
        ++expectedInterrupts;
        EXPECT_EQ(pending(), expectedPending);
        EXPECT_EQ(value(c.bit), c.value);
        // The halves read separately agree.
        EXPECT_EQ(read32(f_, 1, St2110Function::kFramePulseValues + 8 * c.bit), static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(read32(f_, 1, St2110Function::kFramePulseValues + 8 * c.bit + 4),
                  static_cast<std::uint32_t>(c.value >> 32));
        // One message per pulse, even though earlier bits are still pending: an unacknowledged bit
        // does not hold back the interrupt of the next.
        EXPECT_EQ(vectors_.count(6), expectedInterrupts);
    }
    EXPECT_EQ(read32(f_, 1, St2110Function::kFramePulseConfig), St2110Function::kFramePulseConfigValue);
    // Bits above 31 do not exist.
    f_.raiseFramePulse(32, 1);
    EXPECT_EQ(pending(), expectedPending);
    EXPECT_EQ(vectors_.count(6), expectedInterrupts);
}

TEST_F(FramePulseTest, WriteOneToClearClearsOnlyTheWrittenBits)
{
    for (unsigned bit : {1u, 4u, 10u, 20u}) {
        f_.raiseFramePulse(bit, bit);
    }
    // Bits 1, 4, 10 and 20 add up to 0x2 + 0x10 + 0x400 + 0x100000. Writing 0x402 next clears bits
    // 1 and 10 and leaves 0x100010.
    ASSERT_EQ(pending(), 0x00100412u);
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulsePending, 0x00000402));
    EXPECT_EQ(pending(), 0x00100010u);
    // Writing zeros, or ones of bits that are not pending, changes nothing.
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulsePending, 0));
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulsePending, 0x80000000));
    EXPECT_EQ(pending(), 0x00100010u);
    // Acknowledging does not erase the value.
    EXPECT_EQ(value(10), 10u);
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulsePending, 0xFFFFFFFF));
    EXPECT_EQ(pending(), 0u);
    // Writes to the value registers are ignored.
    ASSERT_TRUE(f_.write64(1, St2110Function::kFramePulseValues + 8 * 4, 99));
    EXPECT_EQ(value(4), 4u);
}

TEST_F(FramePulseTest, MaskedBitsStayPendingWithoutAnInterrupt)
{
    // A set bit in the mask blocks the interrupt of that pulse bit, so all ones silences all 32
    // while pending bits and values still update.
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulseMask, 0xFFFFFFFF));
    EXPECT_EQ(read32(f_, 1, St2110Function::kFramePulseMask), 0xFFFFFFFFu);
    f_.raiseFramePulse(11, 77);
    EXPECT_EQ(pending(), 1u << 11);
    EXPECT_EQ(vectors_.count(6), 0u);

    // Unmasking another bit sends nothing; unmasking the pending bit does.
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulseMask, 0xFFFFFFFF & ~(1u << 12)));
    EXPECT_EQ(vectors_.count(6), 0u);
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulseMask, 0xFFFFFFFF & ~(1u << 11)));
    // The message is sent by the mask write itself, with no new pulse. A driver that masks, works
    // and unmasks therefore does not lose a pulse that arrived meanwhile.
    EXPECT_EQ(vectors_.count(6), 1u);

    // With bit 11 unmasked, a pulse on a masked bit sends nothing.
    f_.raiseFramePulse(12, 1);
    EXPECT_EQ(vectors_.count(6), 1u);
    f_.raiseFramePulse(11, 2);
    // Bit 11 was never acknowledged, yet a further pulse on it sends another message.
    EXPECT_EQ(vectors_.count(6), 2u);

    // Several bits of one call travel in one message.
    const std::pair<unsigned, std::uint64_t> pulses[] = {{11, 5}, {3, 6}};
    ASSERT_TRUE(f_.write32(1, St2110Function::kFramePulseMask, 0));
    // The count is taken after the mask is cleared, because bit 12 became pending while masked and
    // unmasking it can send a message of its own.
    const std::size_t before = vectors_.count(6);
    f_.raiseFramePulses(pulses);
    EXPECT_EQ(vectors_.count(6), before + 1);
    EXPECT_EQ(value(11), 5u);
    EXPECT_EQ(value(3), 6u);
}

TEST(RegistersTest, FramePulseGeneratorPulsesOnTheFrameGrid)
{
    Card card(sim::defaultCards(1)[0], 0);
    card.enableForTest();
    St2110Function& f = card.st2110();
    // Atomic because the generator's pulses arrive while the test thread is waiting.
    std::atomic<int> interrupts{0};
    f.setInterruptSink([&](std::uint32_t vector) {
        if (vector == 6) {
            ++interrupts;
        }
    });
    card.setFramePulseGenerator(true);
    EXPECT_TRUE(card.framePulseGenerator());
    // 50 Hz and 100 Hz each pulse within 20 ms; wait for both bits.
    test::eventually([&] { return (read32(f, 1, St2110Function::kFramePulsePending) & 0x80400) == 0x80400; });
    // The generator is turned off before the registers are examined, so the values are not being
    // moved on by further pulses during the checks.
    card.setFramePulseGenerator(false);
    EXPECT_FALSE(card.framePulseGenerator());
    f.setInterruptSink(nullptr);
    EXPECT_EQ(read32(f, 1, St2110Function::kFramePulsePending) & 0x80400, 0x80400u);
    EXPECT_GT(interrupts.load(), 0);
    // The values are frame boundaries: whole multiples of 20 ms and 10 ms.
    const std::uint64_t v50 = read64(f, 1, St2110Function::kFramePulseValues + 8 * 10);
    const std::uint64_t v100 = read64(f, 1, St2110Function::kFramePulseValues + 8 * 19);
    // The low half holds nanoseconds within the second. A second is a whole number of 20 ms
    // frames, so this half alone shows whether the value lies on the grid.
    EXPECT_EQ((v50 & 0xFFFFFFFF) % 20000000, 0u);
    EXPECT_EQ((v100 & 0xFFFFFFFF) % 10000000, 0u);
    // And they are recent PTP times.
    const std::uint64_t now = card.ptpClock().now().seconds;
    // The subtraction is unsigned, so a pulse time ahead of the clock would wrap to a huge number
    // and fail as well.
    EXPECT_LE(now - (v50 >> 32), 2u);
}

// A card whose PTP clock runs pulses from its start, with no control
// command; one described without a generator, or whose clock stands, does
// not.
TEST(RegistersTest, ACardWhosePtpRunsPulsesFromItsStart)
{
    struct Case {
        const char* name;
        bool generator;
        bool ptpRunning;
        bool pulses;
    };
    const Case cases[] = {
        {"default", true, true, true},
        {"generator off", false, true, false},
        {"clock stopped", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardDescription description = sim::defaultCards(1)[0];
        description.ptpRunning = c.ptpRunning;
        // The flag is touched only to turn the generator off, so the first case also proves that a
        // default description has it on.
        if (!c.generator) {
            description.framePulseGenerator = false;
        }
        // Declared before the card and so destroyed after it, which keeps the counter valid for as
        // long as the card can call the sink.
        std::atomic<int> interrupts{0};
        Card card(description, 0);
        card.enableForTest();
        St2110Function& f = card.st2110();
        f.setInterruptSink([&](std::uint32_t vector) {
            if (vector == 6) {
                ++interrupts;
            }
        });
        // This reports whether the generator is switched on, not whether it pulses: with a stopped
        // clock it is still true.
        EXPECT_EQ(card.framePulseGenerator(), c.generator);
        // The 50 Hz bit pulses within 20 ms of a running clock.
        const bool pulsed = test::eventually(
            [&] { return (read32(f, 1, St2110Function::kFramePulsePending) & (1u << 10)) != 0; },
            c.pulses ? std::chrono::seconds(20) : std::chrono::milliseconds(200));
        // Where no pulse is due the wait lasts 200 ms, ten periods of the 50 Hz bit, so silence
        // means something. Where one is due the limit is generous and a working card ends the wait
        // early.
        EXPECT_EQ(pulsed, c.pulses);
        // The pending bit may come from a pulse before the sink was set;
        // the pulses after it interrupt.
        if (c.pulses) {
            EXPECT_TRUE(test::eventually([&] { return interrupts.load() > 0; }, std::chrono::seconds(20)));
        }
        card.setFramePulseGenerator(false);
        f.setInterruptSink(nullptr);
    }
}

TEST(RegistersTest, FrameBoundariesOfFractionalRates)
{
    const sim::FrameRate rate5994{11, 60000, 1001};
    // Frame 60000 of 59.94 Hz starts at exactly 1001 s.
    EXPECT_EQ(sim::lastFrameBoundary(rate5994, 1001000000000ULL), 1001000000000ULL);
    // The next boundary is strictly later than the time given. One nanosecond before 1001 s it is
    // 1001 s, and at exactly 1001 s it is a frame on: 16,683,333.3 ns, rounded up to the whole
    // nanosecond.
    EXPECT_EQ(sim::nextFrameBoundary(rate5994, 1000999999999ULL), 1001000000000ULL);
    EXPECT_EQ(sim::nextFrameBoundary(rate5994, 1001000000000ULL), 1001016683334ULL);
    const sim::FrameRate rate50{10, 50, 1};
    EXPECT_EQ(sim::nextFrameBoundary(rate50, 0), 20000000u);
    // The last boundary may equal the time given but is never after it: one nanosecond short of 40
    // ms still belongs to the frame that began at 20 ms.
    EXPECT_EQ(sim::lastFrameBoundary(rate50, 39999999), 20000000u);
}

TEST(RegistersTest, ResponseRegisterFieldsAreSettable)
{
    CardDescription description = sim::defaultCards(1)[0];
    description.primaryLinkUp = false;
    description.secondaryLinkUp = true;
    description.ptpState = 5;
    description.hps2hostRsp = 0x12340015;  // counter 0x1234, HPS ready
    Card card(description, 0);
    card.enableForTest();
    CopyEngineFunction& f = card.copyEngine();
    // The description's fields are merged into the raw response: PTP state 5 goes to bits 8 to 11
    // as 0x500 and the secondary link sets 0x80, while the primary link's 0x40 stays clear. The
    // result is 0x12340595.
    EXPECT_EQ(read64(f, 0, CopyEngineFunction::kHps2HostRsp), 0x12340515u | 0x80u);

    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint64_t expected;
    };
    // The steps build on each other, so their order matters. Each changes its own field and must
    // leave the rest alone, until the last replaces the whole value. State 0x13 keeps its low four
    // bits, which gives 3.
    const Step steps[] = {
        {"primary up", [&] { f.setLinkUp(0, true); }, 0x123405D5},
        {"secondary down", [&] { f.setLinkUp(1, false); }, 0x12340555},
        {"ptp sync", [&] { f.setPtpState(4); }, 0x12340455},
        {"ptp state wider than 4 bits is cut", [&] { f.setPtpState(0x13); }, 0x12340355},
        {"whole value", [&] { f.setResponse(0xC0); }, 0xC0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(read64(f, 0, CopyEngineFunction::kHps2HostRsp), step.expected);
        EXPECT_EQ(read32(f, 0, CopyEngineFunction::kHps2HostRsp), static_cast<std::uint32_t>(step.expected));
    }
    // Both links read as up because the whole value 0xC0 has bits 0x40 and 0x80 set: link state is
    // taken from the response itself, and a link number past 1 is refused.
    EXPECT_TRUE(f.linkUp(0));
    EXPECT_TRUE(f.linkUp(1));
    EXPECT_FALSE(f.setLinkUp(2, true));
    // The host cannot write it.
    ASSERT_TRUE(f.write64(0, CopyEngineFunction::kHps2HostRsp, 0));
    EXPECT_EQ(read64(f, 0, CopyEngineFunction::kHps2HostRsp), 0xC0u);
}

}  // namespace
