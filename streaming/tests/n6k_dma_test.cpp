/*
 * Checks the register writes, ring handling and bookkeeping of n6k_dma against a simulated
 * channel, with no card present. A test places a FakeChannel at the block that channel number,
 * direction and kind lead to, and hands it to n6k_dma together with the ring memory of a WbArea.
 * It then plays the engine itself: set pushes addresses into the fake's queue, complete or
 * writeRecord puts records into the ring, and wait reads them back from that shared memory. A send
 * channel is started before its first set, while a receive channel needs two buffers queued before
 * start.
 */
#include "streaming/zir/fpga/n6k_dma.h"

#include <gtest/gtest.h>

#include "streaming/core/api/qvn_api.h"

#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <random>
#include <vector>

namespace {

// One DMA channel of the card at register level: control, status and the
// descriptor FIFO, and the write-back records it writes into host memory
// (addressed here by the same value the host maps it at). Each access is
// checked against the channel's 256-byte block and kept in order.
class FakeChannel : public n6k_register_window {
public:
    FakeChannel(std::uint64_t block, std::uint16_t depth) : block_(block), depth_(depth) {}

    std::uint32_t read32(std::uint64_t offset) override
    {
        const std::uint64_t reg = local(offset);
        if (reg == n6k_dma::kStatus) {
            // The status is put together before the dry-run step below changes anything, so the
            // caller still sees the engine running. Bit 0 is running, bit 1 FIFO empty, bit 3 the
            // old timestamp flag, and bits 16-31 carry the FIFO depth.
            const std::uint32_t status = (running ? 0x1u : 0u) | (fifo_empty ? 0x2u : 0u) |
                                         (old_timestamp ? 0x8u : 0u) |
                                         (static_cast<std::uint32_t>(depth_) << 16);
            if (dry_after_status_read && running) {
                // The engine runs dry just after answering: "No-Desc" (abort
                // and No-Desc, end clear) at the write-back index, which does
                // not move, and it stops.
                dry_after_status_read = false;
                running = false;
                writeRecord(wb_index_ % regs_[n6k_dma::kWbCount], 0x2 | 0x8, 0);
            }
            return status;
        }
        if (reg == n6k_dma::kControl) {
            return control;
        }
        // A register that was not written yet reads as 0, because the map creates the missing
        // entry.
        return regs_[reg];
    }
    std::uint64_t read64(std::uint64_t offset) override { return regs64_[local(offset)]; }
    void write32(std::uint64_t offset, std::uint32_t value) override
    {
        const std::uint64_t reg = local(offset);
        // 32-bit and 64-bit writes share this one log, so a test can check their order, and an
        // empty log proves that neither a register nor a descriptor was written.
        writes.push_back({reg, value});
        if (reg == n6k_dma::kControl) {
            control = value;
            if ((value & 0x2) != 0) {
                // A FIFO reset restarts the write-back ring at its first
                // slot; descriptors queued before a receive start stay.
                wb_index_ = 0;
            }
            // Stop wins over enable when both bits are set. A value with neither bit, such as
            // 0x200, leaves the engine as it was. With ignore_stop set, a plain 0x4 changes
            // nothing either.
            if ((value & 0x4) != 0 && !ignore_stop) {
                running = false;
            } else if ((value & 0x1) != 0) {
                running = true;
            }
            return;
        }
        regs_[reg] = value;
    }
    void write64(std::uint64_t offset, std::uint64_t value) override
    {
        const std::uint64_t reg = local(offset);
        writes.push_back({reg, value});
        if (reg == n6k_dma::kDescriptor) {
            // Kept twice: pushed remembers each descriptor for later checks, while fifo shrinks as
            // complete uses them up.
            pushed.push_back(value);
            fifo.push_back(value);
            return;
        }
        regs64_[reg] = value;
    }

    // Finishes the oldest queued descriptor: writes its record (16 bytes,
    // words as given) into the next ring slot. False when none is queued.
    bool complete(std::uint64_t word0, std::uint64_t word1)
    {
        if (fifo.empty()) {
            return false;
        }
        fifo.pop_front();
        // The slot is the running index modulo the ring size last programmed, so the ring must be
        // set up first: an unwritten count reads as 0 and cannot be divided by. With 16 records,
        // index 16 lands in slot 0 again.
        writeRecord(wb_index_++ % regs_[n6k_dma::kWbCount], word0, word1);
        return true;
    }
    void writeRecord(std::uint64_t slot, std::uint64_t word0, std::uint64_t word1)
    {
        // The programmed address is used directly as a host pointer, so the WbArea behind it must
        // outlive every call that writes a record. The 16-byte step matches the short record
        // layout only, not the 24-byte records of mode 2.
        auto* rec = reinterpret_cast<std::uint64_t*>(regs64_[n6k_dma::kWbAddress] + slot * 16);
        // Word 1 goes in before word 0, so once the flags in word 0 change the rest of the record
        // is already there.
        rec[1] = word1;
        rec[0] = word0;
    }
    // Picks the control values out of the log in the order they were written, so a test can
    // compare a whole start or stop sequence and ignore other registers.
    std::vector<std::uint32_t> controlWrites() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& w : writes) {
            if (w.first == n6k_dma::kControl) {
                out.push_back(static_cast<std::uint32_t>(w.second));
            }
        }
        return out;
    }
    std::uint64_t reg64(std::uint64_t reg) { return regs64_[reg]; }
    std::uint32_t reg32(std::uint64_t reg) { return regs_[reg]; }

    bool running = true; // a channel left running by an earlier user
    // Models an engine that does not obey: the stop bit is logged but running stays set, which
    // lets the poll timeout run out.
    bool ignore_stop = false;
    // Once: the engine runs dry right after the next status read.
    bool dry_after_status_read = false;
    // Set by hand and not derived from fifo, so the status bit stays clear even when the queue
    // below is empty.
    bool fifo_empty = false;
    bool old_timestamp = false;
    // Last value written to the control register, returned as it is when read, so a
    // read-modify-write keeps the divisor and mode bits.
    std::uint32_t control = 0;
    std::deque<std::uint64_t> fifo;
    std::vector<std::uint64_t> pushed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    // Counts up without wrapping; the modulo is taken where a slot is needed. A FIFO reset sets it
    // back to 0.
    std::uint64_t wb_index_ = 0;

private:
    // Turns an absolute offset into one within the channel's block. The checks do not abort: an
    // access outside the block marks the test failed and then goes on, which is how a wrong block
    // address shows up.
    std::uint64_t local(std::uint64_t offset)
    {
        EXPECT_GE(offset, block_);
        EXPECT_LT(offset, block_ + 0x100);
        return offset - block_;
    }
    std::uint64_t block_;
    std::uint16_t depth_;
    std::map<std::uint64_t, std::uint32_t> regs_;
    std::map<std::uint64_t, std::uint64_t> regs64_;
};

// Host memory for the write-back ring. The vector is not resized after construction, so the
// address given out by info stays good for as long as the object lives.
struct WbArea {
    // Whole 64-bit words keep the records aligned, and the extra word covers sizes that are no
    // multiple of 8: 15 bytes give 15 / 8 + 1 = 2 words.
    explicit WbArea(std::size_t bytes) : memory(bytes / 8 + 1, 0) {}
    // The size is passed separately from the allocation, so a test can announce exactly the number
    // of bytes it wants judged. Both addresses are equal because the fake writes through the
    // programmed one as a host pointer.
    n6k_dma::memory_info info(std::uint64_t bytes)
    {
        const auto address = reinterpret_cast<std::uint64_t>(memory.data());
        return {address, address, bytes};
    }
    const std::uint32_t* words(std::size_t record, std::size_t stride = 16) const
    {
        return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(memory.data()) +
                                                      record * stride);
    }
    std::vector<std::uint64_t> memory;
};

constexpr std::uint64_t kEnd = 0x1;   // record word 0: end flag
constexpr std::uint64_t kValid = 0x4; // record word 0: receive lengths valid
std::uint64_t receiveWord1(std::uint32_t timestamp, std::uint32_t bytes)
{
    // The byte count is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. receiveWord1(5, 777) gives 0x0000030900000005.
    return timestamp | (static_cast<std::uint64_t>(bytes) << 32);
}

// The poll timeout is shared by all n6k_dma objects, so it is put back to one second before and
// after each test. Otherwise the 20 ms that the timeout tests choose would carry over into later
// ones, including the parameterized suites that do not use this fixture.
class N6kDma : public ::testing::Test {
protected:
    void SetUp() override { n6k_dma::set_hw_poll_timeout(std::chrono::seconds(1)); }
    void TearDown() override { n6k_dma::set_hw_poll_timeout(std::chrono::seconds(1)); }
};

TEST_F(N6kDma, ConstructionPresetsTheRingAndProgramsIt)
{
    // Send video channel 3: block 3 * 0x100.
    auto regs = std::make_shared<FakeChannel>(0x300, 64);
    WbArea wb(128 * 16);
    n6k_dma dma(3, false, false, regs, wb.info(128 * 16), 0);
    ASSERT_TRUE(dma.ready());
    EXPECT_STREQ(dma.name(), "Tv03");
    EXPECT_EQ(dma.ring_size(), 128u);
    EXPECT_EQ(regs->reg64(n6k_dma::kWbAddress), reinterpret_cast<std::uint64_t>(wb.memory.data()));
    EXPECT_EQ(regs->reg32(n6k_dma::kWbCount), 128u);
    // First, middle and last slot, so a preset loop that ends early is noticed.
    for (std::size_t r : {0u, 77u, 127u}) {
        const std::uint32_t* w = wb.words(r);
        EXPECT_EQ(w[0], 0x00800000u);
        EXPECT_EQ(w[1], 0u);
        EXPECT_EQ(w[2], 0u);
        // This is the upper half of word 1, where a receive record carries its byte count. An
        // untouched record therefore looks like one byte written, which the half-written and
        // one-byte tests further down depend on.
        EXPECT_EQ(w[3], 1u);
    }
    // The engine left running was asked to stop (bit 2, reset bit clear).
    ASSERT_FALSE(regs->controlWrites().empty());
    EXPECT_EQ(regs->controlWrites().front(), 0x4u);
    EXPECT_FALSE(regs->running);
}

// One ring area offered to the constructor: depth is what the status register reports, bytes the
// size announced for the ring, and ready whether the channel must accept it.
struct AreaCase {
    const char* name;
    bool receive;
    bool audio;
    std::int8_t mode;
    std::uint16_t depth;
    std::uint64_t bytes;
    bool ready;
};
// GoogleTest finds this by overload and prints the case name in failures instead of the raw bytes
// of the struct.
void PrintTo(const AreaCase& c, std::ostream* out)
{
    *out << c.name;
}

// The pairs sit on both sides of a limit. 15 bytes hold no full 16-byte record; 128 records are
// enough for depth 64 but not for 65; in mode 2 the same 2048 bytes hold only 85 records of 24
// bytes, too few for depth 64, while 128 * 24 bytes pass.
const AreaCase kAreaCases[] = {
    {"fifteen_bytes", false, false, 0, 8, 15, false},
    {"depth65_in_128_records", false, false, 0, 65, 128 * 16, false},
    {"depth64_in_128_records", false, false, 0, 64, 128 * 16, true},
    {"mode2_receive_needs_24_byte_records", true, false, 2, 64, 128 * 16, false},
    {"mode2_receive_24_byte_records", true, false, 2, 64, 128 * 24, true},
    {"no_fifo", false, true, 0, 0, 128 * 16, false},
};

class DmaArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(DmaArea, ReadyOnlyWithRoomForTheRing)
{
    const AreaCase& c = GetParam();
    // Channel 1 starts at 0x100; receive adds 0x8000 and audio 0x2000. FakeChannel fails the test
    // if the constructor touches another block.
    const std::uint64_t block = 0x100 + (c.receive ? 0x8000 : 0) + (c.audio ? 0x2000 : 0);
    auto regs = std::make_shared<FakeChannel>(block, c.depth);
    WbArea wb(c.bytes + 8);
    n6k_dma dma(1, c.receive, c.audio, regs, wb.info(c.bytes), c.mode);
    EXPECT_EQ(dma.ready(), c.ready);
}

// The generator makes the case name part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Areas, DmaArea, ::testing::ValuesIn(kAreaCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagCase {
    const char* name;
    bool receive;
    bool audio;
    std::int8_t divisor;
    // Expected low two bits of each pushed descriptor, in push order; the length of the list also
    // sets how many are pushed.
    std::vector<std::uint64_t> flags;
};
void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

// Bit 0 marks the first descriptor of a frame and bit 1 the last. With divisor 4, descriptors 0
// and 4 give 1, 3 and 7 give 2, and those between give 0. With divisor 1 each descriptor is both,
// so 3. Audio send marks each one with 3 and audio receive marks none.
const FlagCase kFlagCases[] = {
    {"video_divisor4", false, false, 4, {1, 0, 0, 2, 1, 0, 0, 2}},
    {"video_divisor1", false, false, 1, {3, 3, 3, 3}},
    {"video_divisor2_receive", true, false, 2, {1, 2, 1, 2}},
    {"audio_send", false, true, 1, {3, 3, 3}},
    {"audio_receive", true, true, 1, {0, 0, 0}},
};

class DescriptorFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DescriptorFlags, FirstAndLastOfFrameInTheLowBits)
{
    const FlagCase& c = GetParam();
    const std::uint64_t block = 0x200 + (c.receive ? 0x8000 : 0) + (c.audio ? 0x2000 : 0);
    auto regs = std::make_shared<FakeChannel>(block, 16);
    WbArea wb(32 * 16);
    n6k_dma dma(2, c.receive, c.audio, regs, wb.info(32 * 16), 0);
    ASSERT_TRUE(dma.ready());
    dma.set_frame_divisor(c.divisor);
    // A send channel refuses set before start. The receive cases queue their buffers and are not
    // started at all, since only the pushed values matter here.
    if (!c.receive) {
        ASSERT_TRUE(dma.start(true));
    }
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
        // Multiples of 0x100000 leave the low bits free, so flags and address can be checked apart
        // from each other.
        const std::uint64_t address = 0x100000ull * (i + 1);
        if (c.receive) {
            unsigned long a = address;
            EXPECT_EQ(dma.set(&a) & 0xFF, 0u);
        } else {
            n6k_set_buf request{address, 4096, 0, 0};
            // The mask leaves out the two lowest bits because the first push after a start reports
            // kSetStarted and the later ones report 0.
            EXPECT_EQ(dma.set(0x1000, true, &request) & 0xFC, 0u);
        }
    }
    ASSERT_EQ(regs->pushed.size(), c.flags.size());
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
        EXPECT_EQ(regs->pushed[i] & 3, c.flags[i]) << "descriptor " << i;
        EXPECT_EQ(regs->pushed[i] & ~3ull, 0x100000ull * (i + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, DescriptorFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(N6kDma, FirstSendStartsTheEngineAtTheGivenTime)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.ready());
    dma.set_frame_divisor(2);
    dma.set_transfer_size(2592000);
    // Drops the constructor's writes, so that the comparison below sees only what start does.
    regs->writes.clear();
    ASSERT_TRUE(dma.start(true));
    EXPECT_EQ(regs->reg32(n6k_dma::kTransferSize), 2592000u);
    // FIFO reset pulse, then the divisor in bits 8-11; a send channel stays
    // disabled until its first descriptor.
    EXPECT_EQ(regs->controlWrites(), (std::vector<std::uint32_t>{0x2, 0x0, 0x200}));
    EXPECT_FALSE(regs->running);

    regs->writes.clear();
    n6k_set_buf request{0x40000, 4096, 0, 0};
    const std::uint64_t result = dma.set(0x12345678, true, &request);
    EXPECT_EQ(result & 0xFF, n6k_dma::kSetStarted);
    // The result packs the counts above the code: submitted in bits 32-47 and done in bits 48-63.
    EXPECT_EQ((result >> 32) & 0xFFFF, 1u); // submitted
    EXPECT_EQ(result >> 48, 0u);            // done
    EXPECT_EQ(regs->reg32(n6k_dma::kStartTime), 0x12345678u);
    // Reset pulse around the push, then timed start and enable.
    EXPECT_EQ(regs->controlWrites(), (std::vector<std::uint32_t>{0x202, 0x200, 0x210, 0x211}));
    EXPECT_TRUE(regs->running);

    regs->writes.clear();
    n6k_set_buf second{0x80000, 4096, 0, 0};
    // With the engine already running a push only queues the descriptor. Another reset or enable
    // here would disturb a running ring, so no control write may appear.
    EXPECT_EQ(dma.set(0, true, &second) & 0xFF, 0u);
    EXPECT_TRUE(regs->controlWrites().empty());
}

TEST_F(N6kDma, SendRefusesAFullFifoWithoutTouchingIt)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    // Fills the FIFO exactly to its depth of 8. The mask 0xFD tolerates the started code of the
    // first push and nothing else.
    for (int i = 0; i < 8; ++i) {
        n6k_set_buf request{0x1000ull * (i + 1) * 4, 64, 0, 0};
        ASSERT_EQ(dma.set(0, true, &request) & 0xFD, 0u);
    }
    regs->writes.clear();
    n6k_set_buf request{0x900000, 64, 0, 0};
    // The fake's status gives the depth but no fill level, so the refusal has to come from counts
    // kept on the host side.
    EXPECT_EQ(dma.set(0, true, &request) & 0xFF, n6k_dma::kSetFifoFull);
    // Covers descriptor pushes as well as control writes, since both go into the same log.
    EXPECT_TRUE(regs->writes.empty());
    EXPECT_EQ(regs->pushed.size(), 8u);
}

TEST_F(N6kDma, MisuseIsRefusedWithItsCode)
{
    auto regs = std::make_shared<FakeChannel>(0x8000, 8);
    WbArea wb(16 * 16);
    n6k_dma rx(0, true, false, regs, wb.info(16 * 16), 0);
    n6k_set_buf request{0x1000, 64, 0, 0};
    n6k_wait_data record;
    EXPECT_EQ(rx.set(0, true, &request) & 0xFF, n6k_dma::kSetWrongDirection);
    // wait and stop are both refused before start, wait with a code of its own and stop with
    // false.
    EXPECT_EQ(rx.wait(&record, 1), n6k_dma::kWaitNotStarted);
    EXPECT_FALSE(rx.stop(false));
    unsigned long a = 0x1000;
    ASSERT_EQ(rx.set(&a) & 0xFF, 0u);
    EXPECT_FALSE(rx.start(true)); // one buffer is not enough to start
    a = 0x2000;
    ASSERT_EQ(rx.set(&a) & 0xFF, 0u);
    ASSERT_TRUE(rx.start(true));
    // A second start on a started channel is refused too.
    EXPECT_FALSE(rx.start(true));
    EXPECT_EQ(rx.wait(&record, 0), n6k_dma::kWaitBadCapacity);

    auto txRegs = std::make_shared<FakeChannel>(0x0, 8);
    // The send channel gets its own ring, so nothing left by the receive channel can influence it.
    WbArea txWb(16 * 16);
    n6k_dma tx(0, false, false, txRegs, txWb.info(16 * 16), 0);
    EXPECT_EQ(tx.set(0, true, &request) & 0xFF, n6k_dma::kSetNotStarted);
    // This overload hands over a receive buffer, so a send channel refuses it whatever its state.
    EXPECT_EQ(tx.set(&a) & 0xFF, n6k_dma::kSetWrongDirection);
}

TEST_F(N6kDma, SendWriteBacksAreReadInOrder)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    n6k_wait_data record;
    // Nothing has been submitted yet, so wait must return at once with no record.
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    for (std::uint64_t a : {0x10000ull, 0x20000ull}) {
        n6k_set_buf request{a, 64, 0, 0};
        dma.set(0, true, &request);
    }
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    ASSERT_TRUE(regs->complete(kEnd, 0));
    // Only the first record after a start carries kWaitFirst; the second one below comes back with
    // the end flag alone.
    EXPECT_EQ(dma.wait(&record, 1), kEnd | n6k_dma::kWaitFirst);
    EXPECT_EQ(record.addr0, 0x10000u);
    // The consumed record is preset again.
    EXPECT_EQ(wb.words(0)[0], 0x00800000u);
    // If the record kept its end flag, it would look finished again as soon as the ring came round
    // to slot 0.
    EXPECT_EQ(wb.words(0)[3], 1u);
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    ASSERT_TRUE(regs->complete(kEnd, 0));
    EXPECT_EQ(dma.wait(&record, 1), kEnd);
    EXPECT_EQ(record.addr0, 0x20000u);
    EXPECT_EQ(dma.done(), 2u);
}

// Records finished before a stop and never taken do not come back as new
// ones after the next start, whose reset pulse restarts the ring at slot 0.
TEST_F(N6kDma, RecordsLeftBeforeAStopAreNotTakenAfterTheNextStart)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    for (std::uint64_t a : {0x10000ull, 0x20000ull}) {
        n6k_set_buf request{a, 64, 0, 0};
        dma.set(0, true, &request);
    }
    ASSERT_TRUE(regs->complete(kEnd, 0));
    // Slots 0 and 1 now both hold finished records that nobody takes before the stop.
    ASSERT_TRUE(regs->complete(kEnd, 0));
    ASSERT_TRUE(dma.stop(false));
    ASSERT_TRUE(dma.start(true));
    n6k_wait_data record;
    // Reading starts at slot 0 again, right where an old end flag would be if the ring were not
    // preset in between.
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    EXPECT_EQ(dma.done(), 0u);
    // The next run's own record is taken.
    n6k_set_buf request{0x30000, 64, 0, 0};
    regs->running = false;
    EXPECT_EQ(dma.set(0, true, &request) & 0xFF, n6k_dma::kSetStarted);
    ASSERT_TRUE(regs->complete(kEnd, 0));
    // The mask drops kWaitFirst, which lies above the low byte.
    EXPECT_EQ(dma.wait(&record, 1) & 0xFF, kEnd);
    EXPECT_EQ(record.addr0, 0x30000u);
}

TEST_F(N6kDma, SendAbortRetriesTheSameSlotUnlessEnded)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    n6k_set_buf request{0x10000, 64, 0, 0};
    dma.set(0, true, &request);
    n6k_wait_data record;
    // Written straight into slot 0, past the queue, so the fake's own index and descriptor stay
    // where they are.
    regs->writeRecord(0, 0x8 /* No-Desc */, 0);
    const std::uint64_t first = dma.wait(&record, 1);
    EXPECT_EQ(first & 0xFFFF, n6k_dma::kWaitNoDesc | n6k_dma::kWaitAbort | n6k_dma::kWaitAbortConsumed);
    // An abort without the end flag counts as an error but not as done, and the next wait looks at
    // slot 0 again.
    EXPECT_EQ(dma.done(), 0u);
    EXPECT_EQ(dma.errors(), 1u);
    // The same slot now also carries the end flag. That finishes the descriptor, so done moves to
    // 1 and kWaitFirst appears only now.
    regs->writeRecord(0, 0x2 | kEnd, 0);
    const std::uint64_t second = dma.wait(&record, 1);
    EXPECT_EQ(second & 0xFFFF,
              kEnd | n6k_dma::kWaitAbort | n6k_dma::kWaitAbortConsumed | n6k_dma::kWaitFirst);
    EXPECT_EQ(dma.done(), 1u);
}

// A push that races the engine running dry: set reads the engine running,
// the engine writes its "No-Desc" record at the slot the new descriptor
// takes and stops, and the push lands in a stopped FIFO. That record is the
// host's only word of it, so it stays for wait to report, with the address
// of the descriptor the engine never took; the next set reports the stop.
// Whether the host had taken the record before it or not makes no
// difference.
TEST_F(N6kDma, NoDescRecordOfAnEngineThatRanDryAsAPushRacedItIsKept)
{
    for (const bool takenBefore : {true, false}) {
        SCOPED_TRACE(takenBefore ? "record before taken" : "record before still in the ring");
        auto regs = std::make_shared<FakeChannel>(0x0, 8);
        WbArea wb(16 * 16);
        n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
        ASSERT_TRUE(dma.start(true));
        n6k_set_buf sent{0x10000, 64, 0, 0};
        ASSERT_EQ(dma.set(0, true, &sent) & 0xFF, n6k_dma::kSetStarted);
        ASSERT_TRUE(regs->complete(kEnd, 0));
        n6k_wait_data record;
        if (takenBefore) {
            ASSERT_EQ(dma.wait(&record, 1) & kEnd, kEnd);
        }
        // Armed just before the push: the status read inside set answers running, then the fake
        // stops and writes its record into slot 1, behind the finished one in slot 0.
        regs->dry_after_status_read = true;
        n6k_set_buf raced{0x20000, 64, 0, 0};
        const std::uint64_t queued = dma.set(0, true, &raced);
        ASSERT_EQ(queued & 0xFF, 0u) << "set read the engine running";
        ASSERT_FALSE(regs->running);
        ASSERT_EQ(regs->fifo.size(), 1u) << "the push landed after the engine stopped";
        // The older record in slot 0 has to come out first, or the "No-Desc" report would be
        // matched with the wrong address.
        if (!takenBefore) {
            ASSERT_EQ(dma.wait(&record, 1) & kEnd, kEnd);
            EXPECT_EQ(record.addr0, 0x10000u);
        }
        const std::uint64_t r = dma.wait(&record, 1);
        EXPECT_EQ(r & 0xFFFF, n6k_dma::kWaitNoDesc | n6k_dma::kWaitAbort | n6k_dma::kWaitAbortConsumed);
        EXPECT_EQ(record.addr0, 0x20000u) << "the descriptor the engine never took";
        // The report does not finish the descriptor: two were submitted and only the first one is
        // done.
        EXPECT_EQ(dma.done(), 1u);
        EXPECT_EQ(dma.submitted(), 2u);
        EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone) << "reported once";
        // The first set after the stop only reports it and queues nothing; the one after that
        // restarts the engine and counts from 1 again.
        EXPECT_EQ(dma.set(0, true, &raced) & 0xFF, n6k_dma::kSetStopped);
        const std::uint64_t restarted = dma.set(0, true, &raced);
        EXPECT_EQ(restarted & 0xFF, n6k_dma::kSetStarted);
        EXPECT_EQ((restarted >> 32) & 0xFFFF, 1u);
    }
}

TEST_F(N6kDma, ReceiveStartResetsTheFifoThenEnables)
{
    auto regs = std::make_shared<FakeChannel>(0x8000 + 0x500, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(5, true, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.ready());
    EXPECT_STREQ(dma.name(), "Rv05");
    dma.set_frame_divisor(2);
    dma.set_jpegxs(true);
    unsigned long a = 0x10000, b = 0x20000;
    // Both buffers go in first because start refuses with fewer than two. The reset pulse in start
    // leaves them queued.
    dma.set(&a);
    dma.set(&b);
    regs->writes.clear();
    ASSERT_TRUE(dma.start(true));
    // Reset pulse; divisor 2 in bits 8-11 and JPEG XS bit 5; then enable.
    EXPECT_EQ(regs->controlWrites(), (std::vector<std::uint32_t>{0x2, 0x0, 0x220, 0x221}));
}

// One receive record and what wait must make of it: word0 and bytes are what the card writes,
// flags the expected low 16 bits of the result without kWaitFirst, and valid0 and frame0 the
// lengths reported to the caller.
struct ReceiveCase {
    const char* name;
    std::int8_t mode;
    std::uint32_t transfer;
    std::uint64_t word0;
    std::uint32_t bytes;
    std::uint64_t flags;
    std::uint32_t valid0;
    std::uint32_t frame0;
    std::uint32_t errors;
};
void PrintTo(const ReceiveCase& c, std::ostream* out)
{
    *out << c.name;
}

// Receive records: word 0 holds the flags and (bits 32-63) the frame
// length, word 1 the timestamp and (bits 32-63) the bytes written.
const ReceiveCase kReceiveCases[] = {
    {"whole_frame", 0, 5184000, kEnd | kValid, 5184000, kEnd | 0x2, 5184000, 5184000, 0},
    {"short_frame_is_a_size_error", 0, 5184000, kEnd | kValid, 4096, kEnd | 0x2, 5184000, 4096, 1},
    {"odd_byte_count", 1, 1000000, kEnd | kValid | (100001ull << 32), 100001, kEnd | 0x2, 100001, 100001, 0},
    {"stream_lost", 0, 5184000, kEnd | kValid | 0x20, 5184000, kEnd | 0x2 | 0x8, 5184000, 5184000, 1},
    {"too_long", 1, 1000, kEnd | kValid | 0x80 | (1500ull << 32), 1500, kEnd | 0x2 | 0x10, 1000, 1500, 0},
};

class ReceiveRecord : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveRecord, FlagsLengthsAndTimestamp)
{
    const ReceiveCase& c = GetParam();
    auto regs = std::make_shared<FakeChannel>(0x8000, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, true, false, regs, wb.info(16 * 16), c.mode);
    ASSERT_TRUE(dma.ready());
    dma.set_transfer_size(c.transfer);
    unsigned long a = 0x10000, b = 0x20000;
    dma.set(&a);
    dma.set(&b);
    ASSERT_TRUE(dma.start(true));
    // The arbitrary timestamp 0xCAFE has to come back in the upper half of the result.
    ASSERT_TRUE(regs->complete(c.word0, receiveWord1(0xCAFE, c.bytes)));
    n6k_wait_data record;
    const std::uint64_t result = dma.wait(&record, 1);
    EXPECT_EQ(result & 0xFFFF, c.flags | n6k_dma::kWaitFirst);
    // Lengths follow the mode. In mode 0 valid0 is the transfer size and frame0 the bytes written,
    // so 4096 of 5184000 counts as an error. In mode 1 a short frame is normal: 100001 bytes give
    // 100001 for both and no error, while 1500 bytes against a transfer size of 1000 give valid0
    // 1000, frame0 1500 and the too-long flag.
    EXPECT_EQ(result >> 32, 0xCAFEu);
    EXPECT_EQ(record.addr0, 0x10000u);
    EXPECT_EQ(record.valid0, c.valid0);
    EXPECT_EQ(record.frame0, c.frame0);
    EXPECT_EQ(dma.errors(), c.errors);
    // One buffer is now with the caller and has not been handed back.
    EXPECT_EQ(dma.granted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Records, ReceiveRecord, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(N6kDma, HalfWrittenRecordIsNotTaken)
{
    auto regs = std::make_shared<FakeChannel>(0x8000, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, true, false, regs, wb.info(16 * 16), 1);
    dma.set_transfer_size(1000000);
    unsigned long a = 0x10000, b = 0x20000;
    dma.set(&a);
    dma.set(&b);
    ASSERT_TRUE(dma.start(true));
    n6k_wait_data record;
    // Word 0 written, word 1 still preset: not yet.
    auto* rec = reinterpret_cast<std::uint64_t*>(wb.memory.data());
    // Written directly into the ring, because the fake would fill in both words at once.
    rec[0] = kEnd | kValid | (777ull << 32);
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    // Word 1 as the FPGA writes it: 777 bytes (odd).
    rec[1] = receiveWord1(5, 777);
    // 777 is odd, so its lowest bit is set just as in the preset value 1. Testing that bit alone
    // would hold such a record back; the whole count has to be compared.
    const std::uint64_t result = dma.wait(&record, 1);
    EXPECT_EQ(result & 0xFF, kEnd | 0x2);
    EXPECT_EQ(record.frame0, 777u);
}

TEST_F(N6kDma, OneByteRecordIsTakenOnceTheNextOneIsWritten)
{
    auto regs = std::make_shared<FakeChannel>(0x8000, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, true, false, regs, wb.info(16 * 16), 1);
    dma.set_transfer_size(1000000);
    unsigned long a = 0x10000, b = 0x20000;
    dma.set(&a);
    dma.set(&b);
    ASSERT_TRUE(dma.start(true));
    n6k_wait_data record;
    // A one-byte frame reads exactly like the preset second marker.
    ASSERT_TRUE(regs->complete(kEnd | kValid | (1ull << 32), receiveWord1(1, 1)));
    // The end flag is there, but a count of 1 could also mean that word 1 has not arrived yet, so
    // the record is held back.
    EXPECT_EQ(dma.wait(&record, 1), n6k_dma::kWaitNone);
    // A record in slot 1 proves that slot 0 was complete, as the engine fills the slots in order.
    ASSERT_TRUE(regs->complete(kEnd | kValid | (2000ull << 32), receiveWord1(2, 2000)));
    std::uint64_t result = dma.wait(&record, 1);
    EXPECT_EQ(result & 0xFF, kEnd | 0x2);
    EXPECT_EQ(record.addr0, 0x10000u);
    EXPECT_EQ(record.frame0, 1u);
    // 2000 differs from the preset value, so this record needs no successor to be taken.
    result = dma.wait(&record, 1);
    EXPECT_EQ(record.addr0, 0x20000u);
    EXPECT_EQ(record.frame0, 2000u);
}

TEST_F(N6kDma, StopKeepsOrClearsTheCounts)
{
    auto regs = std::make_shared<FakeChannel>(0x8000, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, true, false, regs, wb.info(16 * 16), 0);
    dma.set_transfer_size(64);
    unsigned long a = 0x10000, b = 0x20000;
    dma.set(&a);
    dma.set(&b);
    ASSERT_TRUE(dma.start(true));
    ASSERT_TRUE(regs->complete(kEnd | kValid, receiveWord1(1, 64)));
    n6k_wait_data record;
    ASSERT_EQ(dma.wait(&record, 1) & 1, 1u);
    regs->writes.clear();
    // Stopping with true keeps the counts, so a buffer the caller still holds can be handed back
    // afterwards.
    EXPECT_TRUE(dma.stop(true));
    // Enable cleared, stop requested.
    ASSERT_FALSE(regs->controlWrites().empty());
    EXPECT_EQ(regs->controlWrites().front() & 0x5u, 0x4u);
    EXPECT_EQ(dma.submitted(), 2u);
    EXPECT_EQ(dma.done(), 1u);
    EXPECT_EQ(dma.granted(), 1u);
    // Handing back the one buffer of a stopped engine: the last one out.
    EXPECT_EQ(dma.set(&a) & 0xFF, n6k_dma::kSetLastReleased);
    EXPECT_EQ(dma.submitted(), 0u);

    // Second run with the same buffers: stopping with false clears the counts at once, even though
    // one buffer is still with the caller.
    dma.set(&a);
    dma.set(&b);
    ASSERT_TRUE(dma.start(true));
    ASSERT_TRUE(regs->complete(kEnd | kValid, receiveWord1(1, 64)));
    ASSERT_EQ(dma.wait(&record, 1) & 1, 1u);
    EXPECT_TRUE(dma.stop(false));
    EXPECT_EQ(dma.submitted(), 0u);
    EXPECT_EQ(dma.done(), 0u);
    EXPECT_EQ(dma.granted(), 0u);
}

TEST_F(N6kDma, EngineThatNeverStopsTimesOutAtConstruction)
{
    // Shortened so that the test does not wait out the full second of the fixture.
    n6k_dma::set_hw_poll_timeout(std::chrono::milliseconds(20));
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    // Must be set before the constructor runs, because that is where the first stop is requested.
    regs->ignore_stop = true;
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    EXPECT_FALSE(dma.ready());
    EXPECT_EQ(dma.last_error(), QVN_ERR_TIMEOUT);
    EXPECT_GE(regs->controlWrites().size(), 1u);
    // A channel that is not ready refuses to start.
    EXPECT_FALSE(dma.start(true));
    // Answers false although the fake's engine is in fact still running, since the channel never
    // became ready.
    EXPECT_FALSE(dma.is_hw_running());
}

TEST_F(N6kDma, EngineThatNeverStopsTimesOutAtStop)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.ready());
    ASSERT_TRUE(dma.start(true));
    n6k_set_buf request{0x10000, 64, 0, 0};
    dma.set(0, true, &request);
    ASSERT_TRUE(regs->running);
    // Shortened only now, so construction and start still have the full second.
    n6k_dma::set_hw_poll_timeout(std::chrono::milliseconds(20));
    regs->ignore_stop = true;
    EXPECT_FALSE(dma.stop(false));
    EXPECT_EQ(dma.last_error(), QVN_ERR_TIMEOUT);
    // The channel counts as stopped on the host side even though the engine did not confirm it.
    EXPECT_FALSE(dma.running());
    // The channel can be started again once the engine obeys.
    regs->ignore_stop = false;
    // The fake does not remember a stop it ignored, so the engine is halted by hand.
    regs->running = false;
    EXPECT_TRUE(dma.start(true));
}

TEST_F(N6kDma, StoppedSendEngineIsReportedOnceThenNeedsRestart)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 8);
    WbArea wb(16 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(16 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    n6k_set_buf request{0x10000, 64, 0, 0};
    dma.set(0, true, &request);
    ASSERT_TRUE(regs->complete(kEnd, 0));
    n6k_wait_data record;
    ASSERT_EQ(dma.wait(&record, 1) & 1, 1u);
    regs->running = false; // the engine ran dry and stopped by itself
    EXPECT_EQ(dma.set(0, true, &request) & 0xFF, n6k_dma::kSetStopped);
    // The second argument says whether set may start the engine. With false a halted engine is
    // only reported; with true the next call starts it.
    EXPECT_EQ(dma.set(0, false, &request) & 0xFF, n6k_dma::kSetNotRunning);
    const std::uint64_t restarted = dma.set(0x99, true, &request);
    EXPECT_EQ(restarted & 0xFF, n6k_dma::kSetStarted);
    EXPECT_EQ((restarted >> 32) & 0xFFFF, 1u); // bookkeeping starts over
    EXPECT_TRUE(regs->running);
}

// Random bursts of submissions and completions through a send channel, with
// stops (keeping counts) and restarts between them: every buffer comes back
// exactly once and in the order it went in.
TEST_F(N6kDma, RandomRunLosesAndRepeatsNothing)
{
    auto regs = std::make_shared<FakeChannel>(0x0, 16);
    WbArea wb(32 * 16);
    n6k_dma dma(0, false, false, regs, wb.info(32 * 16), 0);
    ASSERT_TRUE(dma.start(true));
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::uint64_t next = 1;
    std::deque<std::uint64_t> outstanding;
    std::uint64_t returned = 0;
    n6k_wait_data record;
    while (returned < 10000) {
        const int submit = static_cast<int>(random() % 8);
        for (int i = 0; i < submit && next <= 10000; ++i) {
            // Shifting by 8 makes each address unique and keeps its low bits clear for the frame
            // flags.
            n6k_set_buf request{next << 8, 256, 0, 0};
            const std::uint64_t result = dma.set(0, true, &request);
            // A refused buffer was not queued, so next stays as it is and the same address is
            // tried in the next round.
            if ((result & 0xFF) == n6k_dma::kSetFifoFull) {
                break;
            }
            ASSERT_EQ(result & ~0x2ull & 0xFF, 0u);
            outstanding.push_back(next << 8);
            ++next;
        }
        const int finish = static_cast<int>(random() % 8);
        for (int i = 0; i < finish; ++i) {
            // The result is ignored on purpose: with nothing queued complete returns false and
            // writes no record.
            regs->complete(kEnd, 0);
        }
        // Drains the ring completely each round and compares every address with the oldest one
        // outstanding, so a lost, repeated or swapped record fails at once.
        for (;;) {
            const std::uint64_t result = dma.wait(&record, 1);
            if (result == n6k_dma::kWaitNone) {
                break;
            }
            ASSERT_FALSE(outstanding.empty());
            ASSERT_EQ(record.addr0, outstanding.front());
            outstanding.pop_front();
            ++returned;
        }
        // Stops only when nothing is outstanding, so no buffer can be cut off by the restart;
        // about one idle round in 50 is chosen.
        if (outstanding.empty() && random() % 50 == 0) {
            ASSERT_TRUE(dma.stop(true));
            regs->running = false;
            ASSERT_TRUE(dma.start(true));
        }
    }
    EXPECT_TRUE(outstanding.empty());
    // Numbers 1 to 10000 were submitted, and next was advanced once more after the last of them.
    EXPECT_EQ(next, 10001u);
}

} // namespace
