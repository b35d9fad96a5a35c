// Producer/consumer behaviour of the slot FIFO, built under
// ThreadSanitizer: hand-off order and metadata, stop per FIFO type with
// waiters, time limits and the select switches.
#include "streaming/core/fifo/qvn_fifo.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"
#include "tests/support/eventually.h"

namespace {

// Builds a started ring of host memory with both selects switched on, so a test can block in
// either one at once. All configuration comes before start.
std::unique_ptr<qvn_fifo> makeFifo(qvn_fifo_type type, std::uint32_t rows, std::uint32_t size)
{
    auto fifo = std::make_unique<qvn_fifo>(type);
    fifo->set_name("stress");
    fifo->set_element_type(QVN_FIFO_HOST0);
    fifo->config_size(size);
    fifo->set_row_size(rows);
    fifo->enable_write_select(true);
    fifo->enable_read_select(true);
    fifo->start();
    return fifo;
}

// Turns a refusal into a number to compare: the code of a qvn_exception, or 0 when f returns
// normally. Other exceptions pass through, which on a spawned thread would end the process.
std::uint32_t codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return static_cast<std::uint32_t>(e.num());
    }
    return 0;
}

// Only 4 elements serve 20000 units, so the producer can run at most four units ahead. Each unit
// carries its own index, which lets the consumer detect a lost, repeated or swapped unit by
// itself.
TEST(QvnFifoStress, ProducerAndConsumerKeepOrderAndMetadata)
{
    constexpr std::uint32_t kUnits = 20000;
    auto fifo = makeFifo(QVN_FIFO_RESET_BOTH, 4, 64);
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kUnits; ++i) {
            // Waits until the element at the write position is free; write_start alone would throw
            // on a full ring instead of waiting.
            fifo->write_start_select(0, nullptr, 0, -1);
            fifo->write_start();
            std::uint8_t unit[64];
            std::memset(unit, static_cast<int>(i & 0xFF), sizeof unit);
            std::memcpy(unit, &i, sizeof i);
            // Sizes run from 8 to 63: i = 55 gives 63 and i = 56 gives 8 again. The minimum of 8
            // keeps the last byte clear of the four-byte index at the front, so it still holds the
            // fill value.
            const std::uint32_t size = 8 + i % 56;
            fifo->write(unit, 0, size);
            fifo->write_rtp_timestamp(i * 3);
            fifo->write_ptp_time(1000ull * i);
            fifo->write_ssrc(0xABC);
            fifo->write_end();
        }
    });
    std::uint32_t mismatches = 0;
    for (std::uint32_t i = 0; i < kUnits; ++i) {
        const std::uint32_t size = fifo->read_start_select(0, nullptr);
        fifo->read_start();
        std::uint8_t unit[64] = {};
        const std::uint32_t n = fifo->read_max(unit, 0);
        std::uint32_t seq = 0;
        std::memcpy(&seq, unit, sizeof seq);
        const qvn_fifo_metadata md = fifo->read_metadata();
        // The order of these checks matters: unit[n - 1] is reached only once n is known to equal
        // 8 + i % 56, so a returned size of 0 cannot index before the array.
        if (seq != i || n != size || size != 8 + i % 56 || unit[n - 1] != static_cast<std::uint8_t>(i & 0xFF) ||
            md.rtp_timestamp != i * 3 || md.ptp_time != 1000ull * i || md.ssrc != 0xABC) {
            ++mismatches;
        }
        fifo->read_end();
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
    std::uint32_t written = 0, read = 0, fill = 0;
    fifo->get_status(&written, &read, &fill, false);
    EXPECT_EQ(written, kUnits);
    EXPECT_EQ(read, kUnits);
    EXPECT_EQ(fill, 0u);
}

// With 5 elements the groups start at 0, 2, 4, 1 and 3, then at 0 again. The third group of each
// round covers elements 4 and 0, so the wrap inside a group is met 1000 times.
TEST(QvnFifoStress, VectorFormsHandOffGroupsInOrder)
{
    constexpr std::uint32_t kGroups = 5000;
    auto fifo = std::make_unique<qvn_fifo>(QVN_FIFO_RESET_BOTH);
    fifo->set_element_type(QVN_FIFO_HOST1);
    fifo->config_size(16);
    fifo->set_row_size(5);  // groups of 2 wrap past the last element
    fifo->set_multi_write_num(2);
    fifo->set_multi_read_num(2);
    fifo->enable_write_select(true);
    fifo->enable_read_select(true);
    fifo->start();
    std::thread producer([&] {
        std::vector<qvn_fifo_element_wr> parts;
        std::vector<qvn_fifo_metadata> md(2);
        for (std::uint32_t g = 0; g < kGroups; ++g) {
            fifo->write_select(-1);
            fifo->get_write_ptr(parts);
            for (std::uint32_t i = 0; i < 2; ++i) {
                const std::uint32_t v = 2 * g + i;
                std::memcpy(parts[i].p1, &v, sizeof v);
                md[i].pts = v;
            }
            fifo->free_write_ptr(md);
        }
    });
    std::vector<qvn_fifo_element_rd> parts;
    std::vector<qvn_fifo_metadata> md;
    std::uint32_t bad = 0;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
        fifo->read_select(-1);
        fifo->get_read_ptr(parts, md);
        for (std::uint32_t i = 0; i < 2; ++i) {
            std::uint32_t v = 0;
            std::memcpy(&v, parts[i].p1, sizeof v);
            // The value travels both in the memory and in pts, so a unit paired with another
            // unit's metadata is caught. s1 is 16 although 4 bytes were written, because no size
            // was given and the whole element is handed on.
            if (v != 2 * g + i || md[i].pts != v || parts[i].s1 != 16) {
                ++bad;
            }
        }
        fifo->free_read_ptr();
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
}

TEST(QvnFifoStress, FullFifoTimesOutThenAReaderWakesTheWriter)
{
    auto fifo = makeFifo(QVN_FIFO_RESET_BOTH, 3, 8);
    for (int i = 0; i < 3; ++i) {
        fifo->write_start();
        fifo->write_end(4);
    }
    EXPECT_EQ(codeOf([&] { fifo->write_start_select(0, nullptr, 0, 20); }), QVN_ERR_TIMEOUT);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        fifo->write_start_select(0, nullptr, 0, 60000);
        done = true;
    });
    // Releasing one element is enough. If this runs before the writer starts waiting, its select
    // finds the element free at once, so both orders pass.
    fifo->read_start();
    fifo->read_end();
    writer.join();
    EXPECT_TRUE(done);
}

TEST(QvnFifoStress, SwitchingASelectOffWakesItsWaiterAndRefusesLaterSelects)
{
    auto fifo = makeFifo(QVN_FIFO_RESET_BOTH, 2, 8);
    std::atomic<std::uint32_t> code{1};
    std::thread reader([&] { code = codeOf([&] { fifo->read_start_select(0, nullptr); }); });
    // The reader waits on an empty FIFO without a time limit until the
    // switch goes off (had it not started waiting yet, it fails at entry
    // with the same code).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fifo->enable_read_select(false);
    reader.join();
    EXPECT_EQ(code.load(), QVN_ERR_SELECT_ENDED);
    EXPECT_EQ(codeOf([&] { fifo->read_start_select(0, nullptr); }), QVN_ERR_SELECT_ENDED);
    std::atomic<std::uint32_t> wcode{1};
    // Both elements must be full, or the writer's select would succeed instead of waiting.
    for (int i = 0; i < 2; ++i) {
        fifo->write_start();
        fifo->write_end(1);
    }
    std::thread writer([&] { wcode = codeOf([&] { fifo->write_start_select(0, nullptr); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fifo->enable_write_select(false);
    writer.join();
    EXPECT_EQ(wcode.load(), QVN_ERR_SELECT_ENDED);
}

TEST(QvnFifoStress, StopRepositionsByTypeAndWaitersSurviveUntilStart)
{
    // Positions expected after stop. Before it, the writer is at 5 and the reader at 2: the first
    // type sends both to 0, the second moves the reader up to 5 and drops three unread units, the
    // third moves the writer back to 2.
    struct Case {
        qvn_fifo_type type;
        std::uint32_t write, read;
    } cases[] = {{QVN_FIFO_RESET_BOTH, 0, 0}, {QVN_FIFO_READ_TO_WRITE, 5, 5}, {QVN_FIFO_WRITE_TO_READ, 2, 2}};
    for (const Case& c : cases) {
        auto fifo = makeFifo(c.type, 8, 8);
        for (int i = 0; i < 5; ++i) {
            fifo->write_start();
            fifo->write_end(1);
        }
        for (int i = 0; i < 2; ++i) {
            fifo->read_start();
            fifo->read_end();
        }
        fifo->stop();
        EXPECT_EQ(fifo->write_position(), c.write) << c.type;
        EXPECT_EQ(fifo->read_position(), c.read) << c.type;
        EXPECT_EQ(codeOf([&] { fifo->write_start(); }), QVN_ERR_NOT_STARTED);
        // Seeded with 9 so that an output left untouched shows up in the sum.
        std::uint32_t written = 9, read = 9, fill = 9;
        fifo->get_status(&written, &read, &fill, false);
        EXPECT_EQ(written + read + fill, 0u);
        // A select waits on the stopped FIFO and succeeds once it starts.
        std::atomic<bool> got{false};
        bool first = false;
        std::thread writer([&] {
            fifo->write_start_select(0, &first, 0, 60000);
            got = true;
        });
        // The writer may reach its select before or after this start, and both orders must
        // succeed. The plain bool first is read only after the join.
        fifo->start();
        writer.join();
        EXPECT_TRUE(got);
        EXPECT_TRUE(first);
    }
}

// A ring far longer than a thread can hold locks at once (a real stream's
// FIFO has hundreds of elements): both ends run round it while its settings
// change, and every change reaches the waiters.
TEST(QvnFifoStress, ALongRingChangesItsSettingsWhileBothEndsRun)
{
    constexpr std::uint32_t kRows = 200;
    constexpr std::uint32_t kUnits = 3 * kRows;
    auto fifo = makeFifo(QVN_FIFO_RESET_BOTH, kRows, 8);
    std::uint32_t mismatches = 0;
    std::atomic<std::uint32_t> endCode{1};
    std::atomic<bool> consumed{false};
    std::thread consumer([&] {
        // codeOf wraps the whole loop because the last select is meant to throw. An early refusal
        // also lands in endCode, but then consumed stays false.
        endCode = codeOf([&] {
            for (std::uint32_t i = 0; i < kUnits; ++i) {
                fifo->read_start_select(0, nullptr);
                fifo->read_start();
                // Outside the 0 to 599 range of the indices, so a read that copies nothing counts
                // as a mismatch.
                std::uint32_t seq = ~0u;
                fifo->read(reinterpret_cast<std::uint8_t*>(&seq), 0, sizeof seq);
                mismatches += seq != i ? 1 : 0;
                fifo->read_end();
            }
            consumed = true;
            // Then it waits on the empty ring until its switch goes off (or
            // fails at entry with the same code when the switch came first).
            fifo->read_start_select(0, nullptr);
        });
    });
    for (std::uint32_t i = 0; i < kUnits; ++i) {
        fifo->write_start_select(0, nullptr);
        fifo->write_start();
        fifo->write(reinterpret_cast<const std::uint8_t*>(&i), 0, sizeof i);
        fifo->write_end();
    }
    // The switch has to wait for this: turned off earlier, it could refuse a select inside the
    // loop and leave units unread.
    EXPECT_TRUE(test::eventually([&] { return consumed.load(); }));
    fifo->enable_read_select(false);
    consumer.join();
    EXPECT_TRUE(consumed);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(endCode.load(), QVN_ERR_SELECT_ENDED);

    // A writer waiting on the full ring outlives a stop and gets the first
    // element once the ring starts again.
    for (std::uint32_t i = 0; i < kRows; ++i) {
        fifo->write_start();
        fifo->write_end(1);
    }
    std::atomic<bool> got{false};
    bool first = false;
    std::thread writer([&] {
        fifo->write_start_select(0, &first, 0, 60000);
        got = true;
    });
    fifo->stop();
    EXPECT_EQ(codeOf([&] { fifo->write_start(); }), QVN_ERR_NOT_STARTED);
    fifo->start();
    writer.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(first);
    // The successful select has not moved the position; a completed write does that.
    EXPECT_EQ(fifo->write_position(), 0u);
}

TEST(QvnFifoStress, HeldElementIsReleasedByTheWriterAtItsTime)
{
    // With a single element, the one being held is the one the writer needs next.
    auto fifo = makeFifo(QVN_FIFO_RESET_BOTH, 1, 8);
    fifo->write_start();
    fifo->write_end(1);
    fifo->read_start();
    const std::uint64_t now = gp_tai_ns_handler(nullptr);
    // Ends the read but keeps the element occupied until the given time. No reader call follows,
    // so the release has to happen inside the writer's select.
    fifo->read_end_wait_time_try_lock(now + 5000000);
    std::uint32_t written = 0, read = 0, fill = 0;
    fifo->get_status(&written, &read, &fill, false);
    EXPECT_EQ(read, 0u);  // counted when the writer takes it
    // The time limit is shorter than the hold: the hold decides.
    fifo->write_start_select(0, nullptr, 0, 1);
    EXPECT_GE(gp_tai_ns_handler(nullptr), now + 5000000);
    fifo->get_status(&written, &read, &fill, false);
    EXPECT_EQ(read, 1u);
    fifo->write_start();
}

}  // namespace
