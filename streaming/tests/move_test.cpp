// Data movers over real slot FIFOs: copies (plain, wrapped, row layouts,
// two buffers), conversions with their field timing and line order, the
// unit sizes, refusals, waking a waiting player, and the hand-back of taken
// elements when a step fails.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "streaming/core/fifo/qvn_fifo.h"
#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/move/qvn_move.h"
#include "tests/support/eventually.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a started FIFO of `rows` elements of `size` bytes, host memory unless told otherwise.
// Layout and type are set before start(). Both select sides are enabled because players and the
// probes below select elements; a test that has a side switched off must enable it again before
// probing.
std::unique_ptr<qvn_fifo> makeFifo(const char* name, std::uint32_t rows, std::uint32_t size,
                                   qvn_fifo_element_type type = QVN_FIFO_HOST0)
{
    auto fifo = std::make_unique<qvn_fifo>(QVN_FIFO_RESET_BOTH);
    fifo->set_name(name);
    fifo->set_element_type(type);
    fifo->config_size(size);
    fifo->set_row_size(rows);
    fifo->enable_write_select(true);
    fifo->enable_read_select(true);
    fifo->start();
    return fifo;
}

// The seed fixes the data: mt19937 gives the same sequence on every platform, so a failure can be
// repeated. Each byte is the low 8 bits of one draw.
Bytes randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Writes one complete unit. Data and both times go between write_start and write_end, so that the
// reader finds them together in the same element.
void put(qvn_fifo& fifo, const Bytes& unit, std::uint64_t ptp = 0, std::uint32_t rtp = 0)
{
    fifo.write_start();
    fifo.write(unit.data(), 0, static_cast<std::uint32_t>(unit.size()));
    fifo.write_ptp_time(ptp);
    fifo.write_rtp_timestamp(rtp);
    fifo.write_end();
}

// Returns the code of a thrown qvn_exception, or 0 when the call succeeds. Other exceptions pass
// through and fail the test.
std::uint32_t codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const qvn_exception& e) {
        return static_cast<std::uint32_t>(e.num());
    }
    return 0;
}

// True when the element at the position can be selected without waiting.
bool readable(qvn_fifo& fifo)
{
    return codeOf([&] { fifo.read_select(0); }) == 0;
}

// The counterpart for writing: false when no element can be selected for writing at once. codeOf
// turns the refusal into a non-zero code.
bool writable(qvn_fifo& fifo)
{
    return codeOf([&] { fifo.write_select(0); }) == 0;
}

// The name starts with the kind of mover and then lists only the sides that are connected, with
// the destination first.
TEST(QvnMove, NamesTellTheConnection)
{
    auto a = makeFifo("a", 2, 8);
    auto b = makeFifo("b", 2, 8);
    qvn_move_cpy m(QVN_MOVE_CPY_PLAIN);
    m.set_dst_src(a.get(), b.get());
    EXPECT_EQ(m.get_name(), "cpy:dst[a]:src[b]");
    qvn_move_cpy w(QVN_MOVE_CPY_PLAIN);
    w.set_dst(a.get(), false);
    EXPECT_EQ(w.get_name(), "cpy:dst[a]");
    qvn_move_conv r(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_50P, QVN_APP_FORMAT_8BIT_422,
                    QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, 0, 0);
    r.set_src(false, b.get());
    EXPECT_EQ(r.get_name(), "conv:src[b]");
}

TEST(QvnMove, PlainCopyJoinsAWrappedUnit)
{
    auto src = makeFifo("src", 2, 64);
    const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes b = {11, 12, 13, 14, 15, 16};
    src->write_start();
    // The unit is handed over in two pieces, 10 and 6 bytes, like one that wraps at the end of a
    // ring. The read has to return them as 16 consecutive bytes.
    src->write_ptr(a.data(), b.data(), 10, 6);
    src->write_ptp_time(1234);
    src->write_end();
    qvn_move_cpy m(QVN_MOVE_CPY_PLAIN);
    m.set_src(false, src.get());
    Bytes out(16, 0);
    qvn_fifo_metadata md;
    EXPECT_EQ(m.read(out.data(), md), 16u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(md.ptp_time, 1234u);
    // Reading also consumed the unit, and no other was written.
    EXPECT_FALSE(readable(*src));
}

TEST(QvnMove, PlayerCopiesOneUnitWithItsMetadata)
{
    auto src = makeFifo("src", 2, 32);
    auto dst = makeFifo("dst", 2, 32);
    qvn_move_cpy m(QVN_MOVE_CPY_PLAIN);
    m.set_dst_src(dst.get(), src.get());
    // The movers that play in these tests are connected first and then started.
    m.start();
    const Bytes unit = randomBytes(32, 1);
    put(*src, unit, 777, 99);
    EXPECT_TRUE(m.play(0));
    std::uint32_t size = 0;
    dst->read_start();
    const std::uint8_t* p = dst->get_read_ptr(&size);
    EXPECT_EQ(Bytes(p, p + 32), unit);
    EXPECT_EQ(dst->read_ptp_time(), 777u);
    EXPECT_EQ(dst->read_rtp_timestamp(), 99u);
    dst->read_end();
}

TEST(QvnMove, GatherAndSpreadFollowTheRowLayout)
{
    // Source rows of 4 bytes every 6, starting at 2.
    auto src = makeFifo("src", 2, 64);
    src->set_info({2, 4, 6, 3});
    auto dst = makeFifo("dst", 2, 64);
    qvn_move_cpy gather(QVN_MOVE_CPY_GATHER);
    gather.set_dst_src(dst.get(), src.get());
    gather.start();
    // Row r starts at 2 + 6r, so at 2, 8 and 14, and the last byte used is 17 of 20. The value 10r
    // + i names row and column: 23 is row 2, column 3. The gaps hold zeros, so a gather that
    // copied them would show.
    Bytes laidOut(20, 0);
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 4; ++i) {
            laidOut[2 + r * 6 + i] = static_cast<std::uint8_t>(10 * r + i);
        }
    }
    put(*src, laidOut);
    ASSERT_TRUE(gather.play(0));
    dst->read_start();
    const std::uint8_t* p = dst->get_read_ptr();
    EXPECT_EQ(Bytes(p, p + 12), (Bytes{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    dst->read_end();

    auto rows = makeFifo("rows", 2, 64);
    // The same layout is now on the destination, so the 12 packed bytes have to land where the
    // gather above found them.
    rows->set_info({2, 4, 6, 3});
    qvn_move_cpy spread(QVN_MOVE_CPY_SPREAD);
    spread.set_dst(rows.get(), false);
    spread.start();
    const Bytes packed = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    spread.write(packed.data(), 12, {});
    rows->read_start();
    const std::uint8_t* q = rows->get_read_ptr();
    for (int r = 0; r < 3; ++r) {
        // Only the rows are compared; the bytes in the gaps are left unchecked.
        EXPECT_EQ(Bytes(q + 2 + 6 * r, q + 6 + 6 * r), Bytes(laidOut.begin() + 2 + 6 * r, laidOut.begin() + 6 + 6 * r));
    }
}

TEST(QvnMove, GatherContinuesInTheSecondPart)
{
    auto src = makeFifo("src", 2, 64);
    // Four rows of 2 bytes, one every 4 bytes from offset 1, so at 1, 5, 9 and 13. With 8 bytes in
    // the first part, offsets 9 and 13 fall at 1 and 5 of the second, and the row count must carry
    // over from one part to the next.
    src->set_info({1, 2, 4, 4});
    auto dst = makeFifo("dst", 2, 64);
    qvn_move_cpy m(QVN_MOVE_CPY_GATHER);
    m.set_dst_src(dst.get(), src.get());
    m.start();
    // Rows 0 and 1 in the first part (8 bytes), rows 2 and 3 in the second.
    const Bytes a = {0, 1, 2, 0, 0, 3, 4, 0};
    const Bytes b = {0, 5, 6, 0, 0, 7, 8, 0};
    src->write_start();
    src->write_ptr(a.data(), b.data(), 8, 8);
    src->write_end();
    ASSERT_TRUE(m.play(0));
    dst->read_start();
    const std::uint8_t* p = dst->get_read_ptr();
    EXPECT_EQ(Bytes(p, p + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(QvnMove, LayoutWithoutRowsProducesNothing)
{
    auto src = makeFifo("src", 2, 16);
    // Rows of 4 bytes, but none of them: the read must report 0 bytes and leave the caller's
    // buffer untouched.
    src->set_info({0, 4, 4, 0});
    qvn_move_cpy m(QVN_MOVE_CPY_GATHER);
    m.set_src(false, src.get());
    m.start();
    put(*src, Bytes(16, 1));
    Bytes out(16, 0);
    qvn_fifo_metadata md;
    EXPECT_EQ(m.read(out.data(), md), 0u);
    EXPECT_EQ(out, Bytes(16, 0));
}

TEST(QvnMove, CopyModeAboveTwoIsRefused)
{
    auto f = makeFifo("f", 2, 16);
    // The constructor takes the value; the refusal is expected when the mover is connected.
    qvn_move_cpy m(static_cast<qvn_move_cpy_align_mode>(3));
    EXPECT_EQ(codeOf([&] { m.set_dst(f.get(), false); }), QVN_ERR_UNEXPECTED);
}

TEST(QvnMove, TwoBuffersTravelInTwoElements)
{
    auto fifo = makeFifo("two", 4, 16);
    // Each write and read on this FIFO now covers two elements, one for each buffer. The four rows
    // leave space for that.
    fifo->set_multi_write_num(2);
    fifo->set_multi_read_num(2);
    qvn_move_cpy w(QVN_MOVE_CPY_PLAIN);
    w.set_dst(fifo.get(), false);
    Bytes b0(16, 0xA0), b1(16, 0xB1);
    // The time record holds the PTP time 5000 and the RTP timestamp 42, which come back in the
    // metadata of the read.
    qvn_time_info_t time{5000, 42, 0};
    qvn_media_v1_t media[2] = {{b0.data(), 0}, {b1.data(), 0}};
    qvn_media_size_v1_t sizes[2] = {{16, {}}, {16, {}}};
    w.write_2in1(&time, media, sizes);

    qvn_move_cpy r(QVN_MOVE_CPY_PLAIN);
    r.set_src(false, fifo.get());
    Bytes o0(16, 0), o1(16, 0);
    std::uint8_t* outs[2] = {o0.data(), o1.data()};
    std::uint32_t outSizes[2] = {};
    qvn_fifo_metadata md;
    r.read_2in1(outs, outSizes, md);
    EXPECT_EQ(o0, b0);
    EXPECT_EQ(o1, b1);
    EXPECT_EQ(outSizes[0], 16u);
    EXPECT_EQ(md.ptp_time, 5000u);
    EXPECT_EQ(md.rtp_timestamp, 42u);
}

TEST(QvnMove, ConversionUnitSizes)
{
    struct Case {
        qvn_interlace_conv_mode mode;
        std::uint32_t payload, stride, size;
    };
    // A 1920x1080 frame at 2.5 bytes per pixel (10-bit 4:2:2) is 5184000 bytes. Cut into 1200-byte
    // payloads it makes 4320 pieces, and a stride of 1280 gives 5529600 bytes. In field mode a
    // unit is half a frame, 2592000 bytes, and an equal payload and stride add no padding.
    const Case cases[] = {
        {QVN_CONV_PROGRESSIVE, 0, 0, 5184000},
        {QVN_CONV_PROGRESSIVE, 1200, 1280, 5184000 / 1200 * 1280},
        {QVN_CONV_FRAME_EVEN, 1200, 1200, 2592000},
    };
    for (const Case& c : cases) {
        qvn_move_conv m(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_59_94I, QVN_APP_FORMAT_10BIT_422_NETWORK,
                        QVN_APP_FORMAT_8BIT_422, c.mode, c.payload, c.stride);
        EXPECT_EQ(m.unit_size(), c.size);
    }
    struct Bad {
        int resolution, rate, dst;
    };
    // In each entry one value lies outside what is accepted and the other two are fine. The
    // constructor itself refuses, so no mover comes into being.
    for (const Bad& b : {Bad{3, 0, 0}, Bad{0, 6, 0}, Bad{0, 0, 5}}) {
        EXPECT_EQ(codeOf([&] {
                      qvn_move_conv m(static_cast<qvn_video_resolution_t>(b.resolution),
                                      static_cast<qvn_frame_rate_t>(b.rate), static_cast<qvn_video_app_format_t>(b.dst),
                                      QVN_APP_FORMAT_8BIT_422, QVN_CONV_PROGRESSIVE, 0, 0);
                  }),
                  QVN_ERR_BAD_ARGUMENT);
    }
}

TEST(QvnMove, DeviceMemoryOnOneSideOnlyIsRefused)
{
    auto device = makeFifo("dev", 2, 16, QVN_FIFO_EXTERNAL_DEVICE);
    auto host = makeFifo("host", 2, 16);
    qvn_move_conv m(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_50P, QVN_APP_FORMAT_8BIT_422,
                    QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, 0, 0);
    // The types are compared once both sides are known, so the refusal comes from connecting and
    // not from the constructor.
    EXPECT_EQ(codeOf([&] { m.set_dst_src(host.get(), device.get()); }), QVN_ERR_BAD_ARGUMENT);
}

struct FieldCase {
    qvn_interlace_conv_mode mode;
    int evenElement;  // which written element gets the even lines
};

class FieldOrder : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldOrder, FramesSplitIntoTimedFields)
{
    // One field is 540 lines of 1920 pixels at 2.5 bytes, which is 4800 bytes a line.
    const std::uint32_t fieldBytes = 2592000;
    auto dst = makeFifo("fields", 4, fieldBytes);
    qvn_move_conv m(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_59_94I, QVN_APP_FORMAT_10BIT_422_NETWORK,
                    QVN_APP_FORMAT_8BIT_422, GetParam().mode, 1200, 1200);
    m.set_dst(dst.get(), false);
    // The 8-bit 4:2:2 source has 2 bytes per pixel, so a frame line is 3840 bytes.
    const Bytes frame = randomBytes(1920 * 1080 * 2, 3);
    qvn_fifo_metadata md;
    md.ptp_time = 1000000000;
    md.rtp_timestamp = 90000;
    // A single write of a frame fills two elements, one field in each.
    m.write(frame.data(), static_cast<std::uint32_t>(frame.size()), md);

    dst->set_multi_read_num(2);
    std::vector<qvn_fifo_element_rd> r;
    std::vector<qvn_fifo_metadata> got;
    dst->get_read_ptr(r, got);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(got[0].ptp_time, 1000000000u);
    // The second field is one field period later: 1001/60000 s is 16683333 ns. On the 90 kHz RTP
    // clock that is 1501.5 ticks, rounded down to 1501.
    EXPECT_EQ(got[1].ptp_time, 1000000000u + 16683333u);
    EXPECT_EQ(got[0].rtp_timestamp, 90000u);
    EXPECT_EQ(got[1].rtp_timestamp, 90000u + 1501u);
    // Line 0 of the frame (first pixels 0..1) is line 0 of the even field.
    const int even = GetParam().evenElement;
    // The element index is 0 or 1, so 1 - even is the other field.
    const std::uint8_t* e = r[even].p1;
    const std::uint8_t* o = r[1 - even].p1;
    auto sampleHigh8 = [](const std::uint8_t* p) { return p[0]; };  // Cb of the first pair, top 8 bits
    for (std::uint32_t k = 0; k < 540; k += 97) {
        EXPECT_EQ(sampleHigh8(e + k * 4800), frame[2 * k * 3840]) << k;
        EXPECT_EQ(sampleHigh8(o + k * 4800), frame[(2 * k + 1) * 3840]) << k;
    }
}

// In the first mode the element written first holds the even lines, in the second mode the one
// written second.
INSTANTIATE_TEST_SUITE_P(Modes, FieldOrder,
                         ::testing::Values(FieldCase{QVN_CONV_FRAME_EVEN, 0}, FieldCase{QVN_CONV_FRAME_ODD, 1}));

TEST(QvnMove, FieldsJoinIntoOneFrame)
{
    const std::uint32_t fieldBytes = 2592000;
    auto src = makeFifo("fields", 4, fieldBytes);
    const Bytes a = randomBytes(fieldBytes, 4), b = randomBytes(fieldBytes, 5);
    // The two fields carry different times; the joined frame is expected to keep that of the
    // first, 10.
    put(*src, a, 10);
    put(*src, b, 20);
    auto dst = makeFifo("frame", 2, 5184000);
    qvn_move_conv m(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_50I, QVN_APP_FORMAT_10BIT_422_NETWORK,
                    QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_FIELDS_ODD, 0, 0);
    m.set_dst_src(dst.get(), src.get());
    m.start();
    // One play takes two source elements and fills one destination element of twice their size.
    ASSERT_TRUE(m.play(0));
    dst->read_start();
    const std::uint8_t* f = dst->get_read_ptr();
    // Mode 2: the first field taken goes to the odd lines.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4800, f + 4800));
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4800, f));
    EXPECT_EQ(dst->read_ptp_time(), 10u);
}

TEST(QvnMove, FailingStepsHandBackWhatTheyTook)
{
    // A player whose conversion is refused: both elements go back.
    auto src = makeFifo("src", 2, 64);
    auto dst = makeFifo("dst", 2, 64);
    qvn_move_conv refused(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_50P, QVN_APP_FORMAT_8BIT_422,
                          QVN_APP_FORMAT_10BIT_422_WORDS, QVN_CONV_PROGRESSIVE, 0, 0);
    refused.set_dst_src(dst.get(), src.get());
    refused.start();
    put(*src, Bytes(64, 1), 55);
    EXPECT_FALSE(refused.play(0));
    EXPECT_TRUE(readable(*src));
    EXPECT_TRUE(writable(*dst));
    // Both positions are still 0, so neither FIFO moved on because of the failed step.
    EXPECT_EQ(src->read_position(), 0u);
    EXPECT_EQ(dst->write_position(), 0u);
    EXPECT_EQ(src->read_ptp_time(), 55u);  // the unit is still there, unchanged

    // A stream function whose caller's unit does not fit the element.
    auto small = makeFifo("small", 2, 8);
    qvn_move_cpy w(QVN_MOVE_CPY_PLAIN);
    w.set_dst(small.get(), false);
    const Bytes big(32, 2);
    EXPECT_EQ(codeOf([&] { w.write(big.data(), 32, {}); }), QVN_ERR_UNIT_TOO_LARGE);
    EXPECT_TRUE(writable(*small));
    // The same mover accepts a unit that fits the 8-byte element, so the failed write did not
    // block it.
    w.write(big.data(), 8, {});
    EXPECT_TRUE(readable(*small));

    // A conversion read whose source is too short for the frame.
    auto shortSrc = makeFifo("short", 2, 64);
    put(*shortSrc, Bytes(64, 3));
    qvn_move_conv r(QVN_RESOLUTION_1920X1080, QVN_FRAME_RATE_50P, QVN_APP_FORMAT_8BIT_422,
                    QVN_APP_FORMAT_10BIT_422_NETWORK, QVN_CONV_PROGRESSIVE, 0, 0);
    r.set_src(false, shortSrc.get());
    // Large enough for the full 8-bit frame, so the refusal concerns the source: 64 bytes where
    // 5184000 are needed.
    Bytes out(1920 * 1080 * 2);
    qvn_fifo_metadata md;
    EXPECT_EQ(codeOf([&] { r.read(out.data(), md); }), QVN_ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(readable(*shortSrc));
}

TEST(QvnMove, UnregisteringWakesAWaitingPlayer)
{
    auto src = makeFifo("src", 2, 16);
    auto dst = makeFifo("dst", 2, 16);
    qvn_move_cpy m(QVN_MOVE_CPY_PLAIN);
    m.set_dst_src(dst.get(), src.get());
    m.start();
    // -1 stands until play() has returned, 1 means a unit was moved and 0 that none was.
    std::atomic<int> result{-1};
    std::thread player([&] { result = m.play(0) ? 1 : 0; });
    // Once it holds a write element it waits on the empty source.
    EXPECT_TRUE(test::eventually([&] { return !writable(*dst); }));
    // This has to end the wait inside play(); otherwise the join below would never return.
    m.player_unregister_cb();
    player.join();
    EXPECT_EQ(result.load(), 0);
    // The write element it took while waiting went back.
    dst->enable_write_select(true);
    EXPECT_TRUE(writable(*dst));
}

TEST(QvnMove, PlayerOnASchedulerMovesEveryUnit)
{
    auto src = makeFifo("src", 4, 16);
    auto dst = makeFifo("dst", 4, 16);
    auto mover = std::make_shared<qvn_move_cpy>(QVN_MOVE_CPY_PLAIN);
    mover->set_dst_src(dst.get(), src.get());
    mover->start();
    qvn_manager manager(-1, "move-test");
    manager.register_player(mover.get());
    // Twenty units pass through FIFOs of four elements, so the elements are reused several times.
    // Each unit is read back before the next is written, and its number serves as both payload and
    // time, so a lost, repeated or swapped unit is noticed.
    for (std::uint8_t i = 0; i < 20; ++i) {
        put(*src, Bytes(16, i), i);
        dst->read_start_select(0, nullptr);
        dst->read_start();
        EXPECT_EQ(dst->get_read_ptr()[0], i);
        EXPECT_EQ(dst->read_ptp_time(), i);
        dst->read_end();
    }
    // The callback passed along is the one that wakes a waiting player, as in the test above; the
    // mover may well be waiting on the empty source at this moment.
    manager.unregister_player(mover.get(), [&] { mover->player_unregister_cb(); });
}

}  // namespace

// The JPEG XS mover passes units by metadata only; its decoder side drops
// units until one arrives whole, then passes everything.
TEST(QvnMoveJxsv, DecoderWaitsForAWholeUnitThenPassesMetadataUnchanged)
{
    // The status holds the received and the missing count. A unit is whole when something was
    // received and nothing is missing: {6, 0} is, {0, 0} and {5, 1} are not.
    struct Unit {
        qvn_read_status_t status;
        bool passed;  // when the decoder side runs
    };
    const Unit units[] = {
        {{0, 0}, false},  // nothing received
        {{5, 1}, false},  // received with a gap
        {{6, 0}, true},   // the first whole unit syncs
        {{3, 2}, true},   // after sync, passed whatever its status
    };
    // An encoder passes all four units, a decoder only the last two.
    for (const bool encoder : {false, true}) {
        SCOPED_TRACE(encoder ? "encoder" : "decoder");
        auto src = makeFifo("src", 8, 16);
        auto dst = makeFifo("dst", 8, 16);
        const qvn_media_conf_video_t conf{};
        qvn_move_jxsv m(encoder, conf);
        m.set_dst_src(dst.get(), src.get());
        EXPECT_EQ(m.get_name(), "jxsv:dst[dst]:src[src]");
        m.start();
        // The timestamp identifies the unit: the decoder must let through 102 and 103 and drop 100
        // and 101.
        std::uint32_t rtp = 100;
        for (const Unit& u : units) {
            src->write_start();
            const Bytes payload = randomBytes(16, rtp);
            src->write(payload.data(), 0, 16);
            src->write_rtp_timestamp(rtp);
            src->write_status(&u.status);
            src->write_end();
            // The result is true for a dropped unit as well, so it says that the source unit was
            // dealt with and not that anything reached the destination.
            EXPECT_TRUE(m.play(0));
            EXPECT_FALSE(readable(*src)) << "the source unit is always consumed";
            const bool expectPassed = encoder || u.passed;
            ASSERT_EQ(readable(*dst), expectPassed) << "rtp " << rtp;
            if (expectPassed) {
                dst->read_start();
                // Timestamp and status are compared, but not the payload, as this mover hands on
                // metadata only.
                EXPECT_EQ(dst->read_rtp_timestamp(), rtp);
                qvn_read_status_t seen{};
                dst->read_status(&seen);
                EXPECT_EQ(seen.received, u.status.received);
                EXPECT_EQ(seen.missing, u.status.missing);
                dst->read_end();
            }
            ++rtp;
        }
        // Only the decoder side records that it has synced; the encoder has nothing to wait for.
        EXPECT_EQ(m.synced(), !encoder);
        m.start();
        EXPECT_FALSE(m.synced()) << "a restart waits for a whole unit again";
    }
}

TEST(QvnMoveJxsv, AWrappedUnitFailsAndBothElementsGoBack)
{
    auto src = makeFifo("src", 2, 64);
    auto dst = makeFifo("dst", 2, 64);
    const qvn_media_conf_video_t conf{};
    qvn_move_jxsv m(true, conf);
    m.set_dst_src(dst.get(), src.get());
    m.start();
    const Bytes a(10, 1);
    const Bytes b(6, 2);
    src->write_start();
    // The same 10 + 6 byte split that the plain copy joins into one unit is refused by this mover.
    src->write_ptr(a.data(), b.data(), 10, 6);
    src->write_end();
    // Unlike a dropped unit, which is consumed and reported as true, a failed one gives false and
    // stays readable.
    EXPECT_FALSE(m.play(0));
    EXPECT_TRUE(readable(*src)) << "the source unit is kept";
    EXPECT_FALSE(readable(*dst));
    EXPECT_TRUE(writable(*dst)) << "the destination element was handed back";
}
