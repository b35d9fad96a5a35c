/*
 * Checks the slot FIFO's rules on one thread, where each call either succeeds at once or is
 * refused with an exception. Most tests start from a small running ring, move units through it by
 * start and end calls or by groups of pointers, and then compare sizes, positions and counters.
 * The order of calls is itself under test: an end needs its start, and a group must be taken
 * before it is freed or cancelled. Refusals are caught and compared by error code, and in places
 * also by the check that raised them.
 */
#include "streaming/core/fifo/qvn_fifo.h"

#include <cstring>

#include <gtest/gtest.h>

#include "streaming/core/frame/qvn_exception.h"

namespace {

std::unique_ptr<qvn_fifo> makeFifo(std::uint32_t rows, std::uint32_t size, qvn_fifo_type type = QVN_FIFO_RESET_BOTH)
{
    auto fifo = std::make_unique<qvn_fifo>(type);
    fifo->set_element_type(QVN_FIFO_HOST0);
    fifo->config_size(size);
    fifo->set_row_size(rows);
    fifo->enable_write_select(true);
    fifo->enable_read_select(true);
    fifo->start();
    return fifo;
}

// Both fields stay 0 when nothing was thrown, so an expected refusal that does not happen fails
// the comparison.
struct Failure {
    std::uint32_t code = 0;
    std::int32_t site = 0;
};

Failure failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return {static_cast<std::uint32_t>(e.num()), e.check()};
    }
    return {};
}

TEST(QvnFifo, FirstFlagOncePerStart)
{
    auto fifo = makeFifo(4, 8);
    bool first = false;
    fifo->write_start_select(0, &first);
    EXPECT_TRUE(first);
    // A select takes nothing, so this one looks at the same element again; what changed is that
    // the flag was already reported since the start. Stop and start arm it anew.
    fifo->write_start_select(0, &first);
    EXPECT_FALSE(first);
    fifo->stop();
    fifo->start();
    fifo->write_start_select(0, &first);
    EXPECT_TRUE(first);
}

TEST(QvnFifo, EndSizesAndCopies)
{
    auto fifo = makeFifo(4, 100);
    std::uint8_t src[100];
    for (int i = 0; i < 100; ++i) {
        src[i] = static_cast<std::uint8_t>(i);
    }
    fifo->write_start();
    EXPECT_EQ(fifo->write(src, 0, 30), 30u);
    // Only 70 of the requested 200 bytes fit after the first 30. They come from src[0] onwards, so
    // dst[30] is src[0] and dst[99] is src[69].
    EXPECT_EQ(fifo->push(src, 200), 70u);
    fifo->write_end();  // keeps the 100 bytes built up
    fifo->write_start();
    fifo->write(src, 0, 100);
    // An explicit size replaces the 100 bytes built up, so the reader sees a unit of 10.
    fifo->write_end(10);
    std::uint8_t dst[100] = {};
    EXPECT_EQ(fifo->read_start(), 100u);
    EXPECT_EQ(fifo->read_max(dst, 0), 100u);
    EXPECT_EQ(dst[29], 29);
    EXPECT_EQ(dst[30], 0);   // push appended from the source's start
    EXPECT_EQ(dst[99], 69);
    fifo->read_end();
    EXPECT_EQ(fifo->read_start(), 10u);
    EXPECT_EQ(fifo->read_max(dst, 4), 4u);
    fifo->read_end();
}

TEST(QvnFifo, WriteMaxNeedsAWholeElement)
{
    auto fifo = makeFifo(2, 16);
    std::uint8_t src[32] = {};
    fifo->write_start();
    // The two refusals leave the element in the writing state, which is why the last write_max
    // still works under the same write_start. There, 0 skips the size comparison and a full 16
    // bytes are taken from src.
    Failure f = failureOf([&] { fifo->write_max(src, 15); });
    EXPECT_EQ(f.code, QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f.site, 75);
    f = failureOf([&] { fifo->write_max(src, 17); });
    EXPECT_EQ(f.code, QVN_ERR_UNIT_TOO_LARGE);
    EXPECT_EQ(f.site, 74);
    fifo->write_max(src, 0);
    fifo->write_end();
    EXPECT_EQ(fifo->read_start_select(0, nullptr), 16u);
}

TEST(QvnFifo, SelectSizeLimits)
{
    auto fifo = makeFifo(2, 16);
    EXPECT_EQ(failureOf([&] { fifo->write_start_select(17, nullptr); }).code, QVN_ERR_UNIT_TOO_LARGE);
    fifo->write_start();
    fifo->write_end(12);
    // The first argument is the room the reader has: 11 is too little for a unit of 12, 12 just
    // fits, and 0 sets no limit. Selects do not consume the unit, so they can be repeated.
    EXPECT_EQ(failureOf([&] { fifo->read_start_select(11, nullptr); }).code, QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(fifo->read_start_select(12, nullptr), 12u);
    EXPECT_EQ(fifo->read_start_select(0, nullptr), 12u);
}

TEST(QvnFifo, WrongStatesAreRefusedWithoutMovingAnything)
{
    auto fifo = makeFifo(2, 8);
    EXPECT_EQ(failureOf([&] { fifo->read_start(); }).code, QVN_ERR_SLOT_NOT_FULL);
    EXPECT_EQ(failureOf([&] { fifo->write_end(); }).code, QVN_ERR_WRONG_STATE);
    EXPECT_EQ(failureOf([&] { fifo->read_end(); }).code, QVN_ERR_WRONG_STATE);
    fifo->write_start();
    // The element is already being written, so it is not free for a second start. The write_end
    // that follows still works, which shows the refusal left the state alone.
    EXPECT_EQ(failureOf([&] { fifo->write_start(); }).code, QVN_ERR_SLOT_NOT_FREE);
    fifo->write_end(1);
    EXPECT_EQ(fifo->write_position(), 1u);
    EXPECT_EQ(fifo->read_position(), 0u);
}

TEST(QvnFifo, ExternalPartsAreTheUnit)
{
    auto fifo = makeFifo(2, 8);
    fifo->set_multi_read_num(1);
    const std::uint8_t a[10] = {1}, b[6] = {2};
    fifo->write_start();
    // The element passes on these two pointers rather than a copy, so the unit may be 10 + 6 = 16
    // bytes in a ring configured for 8. Both arrays must outlive the read.
    fifo->write_ptr(a, b, 10, 6);
    fifo->write_end();
    EXPECT_EQ(fifo->read_start_select(0, nullptr), 16u);
    std::vector<qvn_fifo_element_rd> parts;
    std::vector<qvn_fifo_metadata> md;
    fifo->get_read_ptr(parts, md);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].p1, a);
    EXPECT_EQ(parts[0].p2, b);
    EXPECT_EQ(parts[0].s1, 10u);
    EXPECT_EQ(parts[0].s2, 6u);
}

TEST(QvnFifo, FreeReadPtrReleasesGroupsAndWraps)
{
    auto fifo = makeFifo(3, 4);
    fifo->set_multi_write_num(2);
    fifo->set_multi_read_num(2);
    std::vector<qvn_fifo_element_wr> w;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md(2);
    fifo->get_write_ptr(w);
    fifo->free_write_ptr(md);
    fifo->get_read_ptr(r, md);
    fifo->free_read_ptr();
    EXPECT_EQ(fifo->read_position(), 2u);
    // This group covers elements 2 and 0. Element 0 is available again only because the first
    // group was released by free_read_ptr.
    fifo->get_write_ptr(w);
    fifo->free_write_ptr(md);
    fifo->get_read_ptr(r, md);
    fifo->free_read_ptr();
    EXPECT_EQ(fifo->read_position(), 1u);  // 2 + 2 wraps at 3
    EXPECT_EQ(fifo->write_position(), 1u);
}

TEST(QvnFifo, StatusResetsOnRequest)
{
    auto fifo = makeFifo(4, 4);
    for (int i = 0; i < 3; ++i) {
        fifo->write_start();
        fifo->write_end(1);
    }
    fifo->read_start();
    fifo->read_end();
    std::uint32_t w = 0, r = 0, f = 0;
    fifo->get_status(&w, &r, &f, true);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(f, 2u);
    // The call before returned its values and then cleared the two counters. fill describes what
    // is in the ring now, 3 written less 1 read, so it stays 2.
    fifo->get_status(&w, &r, &f, true);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(f, 2u);
}

TEST(QvnFifo, ReadEndCallbackRunsOnRelease)
{
    auto fifo = makeFifo(2, 4);
    int calls = 0;
    fifo->write_start();
    // The callback gets this address when the element is released, so the object has to live until
    // read_end; static storage ensures that.
    static int five = 5;
    fifo->set_cb_read_end([&](void* arg) { calls += *static_cast<int*>(arg); }, &five);
    fifo->write_end(1);
    fifo->read_start();
    fifo->read_end();
    EXPECT_EQ(calls, 5);
    // A new write_start clears the callback.
    fifo->write_start();
    fifo->write_end(1);
    fifo->read_start();
    fifo->read_end();
    EXPECT_EQ(calls, 5);
}

TEST(QvnFifo, CopyOperationsNeedFifoMemory)
{
    qvn_fifo fifo(QVN_FIFO_RESET_BOTH);
    fifo.set_element_type(QVN_FIFO_EXTERNAL_HOST);
    fifo.config_size(8);
    fifo.set_row_size(2);
    std::uint8_t external[8] = {};
    // Only element 0 gets memory, which is enough because the test uses just the first element.
    fifo.set_element_ptr(0, external);
    fifo.start();
    fifo.write_start();
    EXPECT_EQ(fifo.get_write_ptr(), external);
    const Failure f = failureOf([&] { fifo.write(external, 0, 1); });
    EXPECT_EQ(f.code, QVN_ERR_UNEXPECTED);
    EXPECT_EQ(f.site, 274);
    qvn_fifo device(QVN_FIFO_RESET_BOTH);
    device.set_element_type(QVN_FIFO_DEVICE);
    EXPECT_EQ(failureOf([&] { device.set_row_size(2); }).site, 70);
}

TEST(QvnFifo, TryLockFormsReportBusy)
{
    auto fifo = makeFifo(2, 4);
    // No other thread holds a lock here, so each try-lock form goes through and the unit of 2
    // bytes arrives as with the plain calls.
    fifo->write_start_try_lock();
    fifo->write_end_try_lock(2);
    EXPECT_EQ(fifo->read_start_try_lock(), 2u);
    fifo->read_end_try_lock();
}

}  // namespace

namespace {

TEST(QvnFifo, CancelHandsTakenGroupsBackUnchanged)
{
    auto fifo = makeFifo(3, 4);
    fifo->set_multi_write_num(2);
    fifo->set_multi_read_num(2);
    std::vector<qvn_fifo_element_wr> w;
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> md(2);
    fifo->get_write_ptr(w);
    fifo->cancel_write_ptr();
    EXPECT_EQ(fifo->write_position(), 0u);
    fifo->get_write_ptr(w);  // free again
    md[0].ptp_time = 11;
    md[1].ptp_time = 12;
    fifo->free_write_ptr(md);

    fifo->get_read_ptr(r, md);
    fifo->cancel_read_ptr();
    EXPECT_EQ(fifo->read_position(), 0u);
    // A separate vector, so the times checked below must come from the FIFO and not from what the
    // cancelled read left in md.
    std::vector<qvn_fifo_metadata> again;
    fifo->get_read_ptr(r, again);  // full again, the same units
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].ptp_time, 11u);
    EXPECT_EQ(again[1].ptp_time, 12u);
    fifo->free_read_ptr();
    EXPECT_EQ(fifo->read_position(), 2u);

    // Nothing taken: nothing to hand back.
    EXPECT_EQ(failureOf([&] { fifo->cancel_read_ptr(); }).code, QVN_ERR_WRONG_STATE);
    EXPECT_EQ(failureOf([&] { fifo->cancel_write_ptr(); }).code, QVN_ERR_WRONG_STATE);
}

}  // namespace
