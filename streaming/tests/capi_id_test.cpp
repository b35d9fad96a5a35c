// The stream-id layer over stream doubles: allocation, the conversion of the
// older records, the select loop's slices, reconfiguration, delete and the
// NMOS locks across threads.

#include "streaming/core/api/qvn_stream_api.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/tests/capi_stream_double.h"
#include "tests/support/eventually.h"

namespace {

using capi_test::DoubleLibrary;
using capi_test::DoubleState;
using namespace std::chrono_literals;

// A failed create is reported with EXPECT rather than ASSERT, because GoogleTest's fatal
// assertions only work in functions returning void. The test then carries on with whatever id came
// back.
int createId(qvn_io_type_t io, qvn_media_type_t media)
{
    int id = -1;
    EXPECT_EQ(qvn_create(&id, io, media), QVN_SUCCESS);
    return id;
}

// Fields not set here stay zero, so a test changes only what its case is about. The largest unit
// of 2000 bytes is the bound that PassThroughChecksSizesAgainstTheLargestUnit probes with 1000,
// 2000 and 2001.
qvn_media_format_t videoFormat(std::uint32_t format)
{
    qvn_media_format_t m{};
    m.video.format = format;
    m.video.frame_rate = QVN_FRAME_RATE_50P;
    m.video.max_unit_size = 2000;
    return m;
}

// A receive audio id, configured and started, selection on.
int runningAudioReceiver(DoubleLibrary& lib)
{
    const int id = createId(QVN_IO_RECEIVE, QVN_MEDIA_AUDIO);
    qvn_media_format_t m{};
    m.audio.channels = 2;
    EXPECT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
    EXPECT_EQ(qvn_start(id), QVN_SUCCESS);
    EXPECT_EQ(qvn_enable_select(id, true), QVN_SUCCESS);
    // Checks that a double was made for the id, since callers dereference the state streamOf gives
    // them without a null check of their own.
    EXPECT_TRUE(lib.streamOf(static_cast<std::uint32_t>(id)));
    return id;
}

TEST(CapiId, AllocationRefusalsAndReuse)
{
    DoubleLibrary lib;
    int id = 0;
    // Fills the whole table. Ids come out in ascending order from 1, which the later steps rely on
    // when they name ids 3, 4 and 5 directly.
    for (int i = 1; i <= QVN_STREAM_ID_MAX; ++i) {
        ASSERT_EQ(qvn_create(&id, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_SUCCESS);
        ASSERT_EQ(id, i);
    }
    EXPECT_EQ(qvn_create(&id, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_ERR_TABLE_FULL);
    // A refused create overwrites the caller's variable with -1, so the last good id does not
    // linger there.
    EXPECT_EQ(id, -1);
    // Id 5 is freed first and the highest id last. The create below must then give 5, the lowest
    // free id, and not the one freed most recently.
    ASSERT_EQ(qvn_delete(5), QVN_SUCCESS);
    for (int i = 6; i <= QVN_STREAM_ID_MAX; ++i) {
        ASSERT_EQ(qvn_delete(i), QVN_SUCCESS);
    }
    ASSERT_EQ(qvn_create(&id, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_SUCCESS);
    EXPECT_EQ(id, 5);

    // The calls run inside the initialisers, from top to bottom, so the rows depend on each other
    // and on the steps above. Here ids 1 to 5 are unconfigured video senders and the ids from 6 up
    // are free. Row "with free id" takes 300 only, which leaves 301 and 400 free for the rows
    // after it.
    struct Case {
        const char* what;
        qvn_result_t got;
        qvn_result_t expected;
    } cases[] = {
        {"with id 0", qvn_create_with_id(0, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_ERR_BAD_ID},
        {"with id 513", qvn_create_with_id(513, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_ERR_BAD_ID},
        {"with id in use", qvn_create_with_id(3, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_ERR_TABLE_FULL},
        {"with free id", qvn_create_with_id(300, QVN_IO_RECEIVE, QVN_MEDIA_ANC), QVN_SUCCESS},
        {"delete free id", qvn_delete(301), QVN_ERR_BAD_ID},
        {"start free id", qvn_start(400), QVN_ERR_BAD_ID},
        {"start unconfigured id", qvn_start(3), QVN_ERR_BAD_ID},
        {"write pointer", qvn_get_write_ptr(), QVN_ERR_NOT_SUPPORTED},
        {"free pointer of a sender", qvn_free_read_ptr(3), QVN_ERR_WRONG_STATE},
        {"nmos unlock when free", qvn_nmos_conf_unlock(3), QVN_ERR_WRONG_STATE},
        {"app unlock when free", qvn_nmos_app_init_unlock(3), QVN_ERR_WRONG_STATE},
        {"unsupported video format", [] {
             const qvn_media_format_t m = videoFormat(3);
             return qvn_set_media_conf(4, nullptr, &m, nullptr);
         }(), QVN_ERR_NOT_SUPPORTED},
        {"unsupported compressed kind", [] {
             // Format 1 itself is accepted: OlderRecordsBecomeHandleRecords configures it with
             // kind 3. Kind 2 is what gets this record refused.
             qvn_media_format_t m = videoFormat(1);
             m.video.compressed_kind = 2;
             return qvn_set_media_conf(4, nullptr, &m, nullptr);
         }(), QVN_ERR_NOT_SUPPORTED},
        {"divide count with app format", [] {
             const qvn_media_format_t m = videoFormat(0);
             // The first two option values are both non-zero here. OlderRecordsBecomeHandleRecords
             // shows format 0 accepted with {4, 0, 0} and with {0, 2, 0}, so it is the combination
             // that is tested.
             const qvn_media_option_t o{{2, 1, 0}};
             return qvn_set_media_conf(4, nullptr, &m, &o);
         }(), QVN_ERR_BAD_ARGUMENT},
    };
    // The calls are already done by now. This loop only compares the stored answers, so one wrong
    // row does not hide the others.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

TEST(CapiId, TwoCreatorsNeverShareAnId)
{
    DoubleLibrary lib;
    constexpr int kThreads = 4;
    std::vector<std::future<std::vector<int>>> results;
    for (int t = 0; t < kThreads; ++t) {
        results.push_back(std::async(std::launch::async, [] {
            std::vector<int> mine;
            int id = 0;
            // Each thread creates until it is refused. The loop ends because the table is finite
            // and no thread deletes an id while the others run.
            while (qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_ANC) == QVN_SUCCESS) {
                mine.push_back(id);
            }
            return mine;
        }));
    }
    // The total shows that the threads together got as many ids as the table holds. The set shows
    // that they were all different: an id given out twice would count twice in the total but once
    // in the set.
    std::set<int> all;
    std::size_t total = 0;
    for (auto& f : results) {
        for (int id : f.get()) {
            all.insert(id);
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<std::size_t>(QVN_STREAM_ID_MAX));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(QVN_STREAM_ID_MAX));
}

TEST(CapiId, OlderRecordsBecomeHandleRecords)
{
    DoubleLibrary lib;
    // Fields down to `core` are what the test passes in through the older records. Those from
    // `handleMedia` on are what the stream double must have received.
    struct Case {
        const char* what;
        qvn_io_type_t io;
        qvn_media_format_t media;
        bool withOptions;
        qvn_media_option_t options;
        std::uint32_t slots[4];
        int core;
        qvn_media_type_t handleMedia;
        std::uint32_t handleFormat;
        std::uint32_t interlace;
        qvn_allocation_t allocation;
        qvn_cpu_affinity_t cpu;
    };
    // Format 2 on the id layer is expected to reach the handle layer as format 4.
    qvn_media_format_t passThrough = videoFormat(2);
    qvn_media_format_t interlaced = videoFormat(0);
    interlaced.video.frame_rate = QVN_FRAME_RATE_50I;
    // An interlaced rate with field order 1 must give interlace 2. The JPEG XS record below has an
    // interlaced rate too but leaves the field order at 0, and must give interlace 1.
    interlaced.video.field_order = 1;
    qvn_media_format_t jpegxs = videoFormat(1);
    // Format 1 with compressed kind 0 turns the stream into a JPEG XS one, and this value becomes
    // the handle's format. With kind 3, as in `compressed` below, the media stays video and the
    // handle's format is 3.
    jpegxs.video.jpegxs_format = 77;
    jpegxs.video.frame_rate = QVN_FRAME_RATE_59_94I;
    qvn_media_format_t compressed = videoFormat(1);
    compressed.video.compressed_kind = 3;
    // Slot counts of 0 are replaced: by 4 and 4 in the plain send rows, by 16 and 16 in the row
    // divided by 4, and by 10 and 10 for pass-through. Given counts are kept, as 5 and 6 are. In
    // the divided send row the fourth count, 9, arrives as the third allocation. The core lands in
    // the second CPU entry for a sender and in the first for a receiver, with -1 in the other; a
    // requested core of -1 becomes 0.
    const Case cases[] = {
        {"divided video", QVN_IO_SEND, videoFormat(0), true, {{4, 0, 0}}, {0, 0, 0, 9}, 0,
         QVN_MEDIA_VIDEO, 0, 0, {{16, 16, 9, 0}}, {{-1, 0}}},
        {"pass-through", QVN_IO_RECEIVE, passThrough, false, {}, {0, 0, 3, 9}, -1,
         QVN_MEDIA_VIDEO, 4, 0, {{10, 10, 3, 9}}, {{0, -1}}},
        {"interlaced odd", QVN_IO_RECEIVE, interlaced, true, {{0, 2, 0}}, {5, 6, 0, 0}, 3,
         QVN_MEDIA_VIDEO, 0, 2, {{5, 6, 0, 0}}, {{3, -1}}},
        {"jpeg xs by software", QVN_IO_SEND, jpegxs, false, {}, {0, 0, 0, 0}, 0,
         QVN_MEDIA_JPEGXS, 77, 1, {{4, 4, 0, 0}}, {{-1, 0}}},
        {"compressed kind 3", QVN_IO_SEND, compressed, true, {}, {0, 0, 0, 0}, 0,
         QVN_MEDIA_VIDEO, 3, 0, {{4, 4, 0, 0}}, {{-1, 0}}},
    };
    for (const Case& c : cases) {
        // Each row deletes its id at the end, so the next row gets the same number again. That
        // works because streamOf returns the stream made last for an id.
        const int id = createId(c.io, QVN_MEDIA_VIDEO);
        qvn_sys_conf_t sys{};
        for (int i = 0; i < 4; ++i) {
            sys.slot_count[i] = c.slots[i];
        }
        sys.cpu_core = c.core;
        // Leaving the options out altogether and passing a record full of zeros are both covered,
        // through `withOptions`.
        ASSERT_EQ(qvn_set_media_conf(id, &sys, &c.media, c.withOptions ? &c.options : nullptr), QVN_SUCCESS) << c.what;
        const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->media, c.handleMedia) << c.what;
        EXPECT_EQ(s->mediaConf.video.rtp.format, c.handleFormat) << c.what;
        EXPECT_EQ(s->mediaConf.video.rtp.interlace, c.interlace) << c.what;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(s->allocation.count[i], c.allocation.count[i]) << c.what << " allocation " << i;
        }
        EXPECT_EQ(s->cpu.core[0], c.cpu.core[0]) << c.what;
        EXPECT_EQ(s->cpu.core[1], c.cpu.core[1]) << c.what;
        ASSERT_EQ(qvn_delete(id), QVN_SUCCESS);
    }
}

TEST(CapiId, JpegXsStaysForTheIdsLife)
{
    DoubleLibrary lib;
    const int id = createId(QVN_IO_SEND, QVN_MEDIA_VIDEO);
    const qvn_media_format_t jpegxs = videoFormat(1);
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &jpegxs, nullptr), QVN_SUCCESS);
    const qvn_media_format_t plain = videoFormat(0);
    const qvn_media_option_t options{};
    // The same format and options are applied twice in this test, here and after the id was
    // recreated. Only the history of the id differs, so the different media types show that the
    // JPEG XS choice is remembered by the id.
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &plain, &options), QVN_SUCCESS);
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(id))->media, QVN_MEDIA_JPEGXS);
    ASSERT_EQ(qvn_delete(id), QVN_SUCCESS);
    // Deleting the id drops what it remembered. Taking the same number again rules out that a
    // different id explains the change.
    ASSERT_EQ(qvn_create_with_id(id, QVN_IO_SEND, QVN_MEDIA_VIDEO), QVN_SUCCESS);
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &plain, &options), QVN_SUCCESS);
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(id))->media, QVN_MEDIA_VIDEO);
}

TEST(CapiId, IpConfigurationRoundTripWithTheFortyMillisecondDefault)
{
    DoubleLibrary lib;
    const int id = createId(QVN_IO_RECEIVE, QVN_MEDIA_AUDIO);
    const qvn_media_format_t m{};
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
    // The playout delay is left at 0, which the id layer replaces by 40 ms before the record
    // reaches the stream.
    qvn_ip_conf_t ip{};
    ip.enabled[0] = 1;
    ip.dst_addr[0] = 0xEF000001;
    ip.payload_type = 97;
    ip.ports[3] = 8;
    ASSERT_EQ(qvn_set_ip_conf(id, &ip), QVN_SUCCESS);
    const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
    EXPECT_EQ(s->ipConf.playout_delay_ms, 40u);
    // The older record has a single payload type, and it must be copied to both entries of the
    // handle's record.
    EXPECT_EQ(s->ipConf.payload_type[0], 97);
    EXPECT_EQ(s->ipConf.payload_type[1], 97);
    qvn_ip_conf_t back{};
    ASSERT_EQ(qvn_get_ip_conf(id, &back), QVN_SUCCESS);
    // Reading back gives the delay in effect, 40, and not the 0 that was passed in.
    EXPECT_EQ(back.playout_delay_ms, 40u);
    EXPECT_EQ(back.dst_addr[0], 0xEF000001u);
    EXPECT_EQ(back.payload_type, 97);
    EXPECT_EQ(back.ports[3], 8);
}

TEST(CapiId, SelectTimeLimitCountsTwentyMillisecondSlices)
{
    DoubleLibrary lib;
    const int id = runningAudioReceiver(lib);
    const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
    struct Case {
        int timeout;
        // The time limit is rounded up to whole slices of 20 ms, with at least one: 21 ms takes 2
        // slices and 50 ms takes 3, while 0 still looks once.
        int slices;
    } cases[] = {{0, 1}, {20, 1}, {21, 2}, {50, 3}};
    for (const Case& c : cases) {
        // The counter runs on across rows, so the difference is what counts. It can be read
        // without the state's mutex because the selects run on this same thread.
        const int before = s->selectCalls;
        qvn_media_size_t sizes{};
        EXPECT_EQ(qvn_read_select(id, &sizes, nullptr, c.timeout, 0, nullptr), QVN_ERR_TIMEOUT) << c.timeout;
        EXPECT_EQ(s->selectCalls - before, c.slices) << c.timeout;
    }
}

TEST(CapiId, SelectOnANeverStartedIdEndsOnlyWhenReleased)
{
    DoubleLibrary lib;
    const int id = createId(QVN_IO_RECEIVE, QVN_MEDIA_AUDIO);
    qvn_media_format_t m{};
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
    EXPECT_EQ(qvn_read_select(id, nullptr, nullptr, 0, 0, nullptr), QVN_ERR_SELECT_ENDED) << "selection starts off";
    ASSERT_EQ(qvn_enable_select(id, true), QVN_SUCCESS);
    // Selection is on but the stream was not started. The id layer waits out the 30 ms itself, as
    // the zero select count at the end of the test confirms.
    EXPECT_EQ(qvn_read_select(id, nullptr, nullptr, 30, 0, nullptr), QVN_ERR_TIMEOUT);

    // The order of the rows matters. The NMOS lock is not released in this test, so a row after it
    // would find the id still locked.
    struct Case {
        const char* what;
        std::function<void()> release;
        qvn_result_t expected;
    } cases[] = {
        {"selection off", [&] { qvn_enable_select(id, false); }, QVN_ERR_SELECT_ENDED},
        {"nmos lock", [&] { qvn_nmos_conf_lock(id); }, QVN_ERR_NMOS_PENDING},
    };
    for (const Case& c : cases) {
        // The first row leaves selection off, so it is switched on again before each wait.
        ASSERT_EQ(qvn_enable_select(id, true), QVN_SUCCESS);
        auto waiting = std::async(std::launch::async, [&] { return qvn_read_select(id, nullptr, nullptr, -1, 0, nullptr); });
        // The select keeps waiting for as long as nothing releases it.
        EXPECT_EQ(waiting.wait_for(60ms), std::future_status::timeout) << c.what;
        c.release();
        EXPECT_EQ(waiting.get(), c.expected) << c.what;
    }
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(id))->selectCalls, 0) << "never reached the stream";
}

TEST(CapiId, ReadSelectDeliversAUnitAndReadCopiesIt)
{
    DoubleLibrary lib;
    const int id = runningAudioReceiver(lib);
    const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
    capi_test::Unit unit;
    unit.rtp = 4242;
    unit.buffers = {{1, 2, 3, 4, 5}};
    // push takes the unit by value, so `unit` keeps its contents and can be changed and pushed
    // again further down.
    s->push(unit);
    qvn_media_size_t sizes{};
    const qvn_media_size_t max{{100, 0}};
    // A time limit of -1 waits without end, but a unit is already queued. The select only looks at
    // it; the read below is what takes it out of the queue.
    ASSERT_EQ(qvn_read_select(id, &sizes, &max, -1, 0, nullptr), QVN_SUCCESS);
    EXPECT_EQ(sizes.size[0], 5u);
    EXPECT_EQ(s->lastReadSelectMax, 100u);
    std::uint8_t buffer[8] = {};
    qvn_media_t media{{buffer, nullptr}};
    qvn_time_t time{};
    ASSERT_EQ(qvn_read(id, &time, &media, &sizes, &max, nullptr), QVN_SUCCESS);
    EXPECT_EQ(time.rtp_timestamp, 4242u);
    EXPECT_EQ(buffer[4], 5);
    // The double hands this unit out like any other, together with its status. The refusal of an
    // incomplete unit is therefore made above the double, even though the caller passes no status
    // record.
    unit.status.missing = 2;
    s->push(unit);
    EXPECT_EQ(qvn_read(id, &time, &media, &sizes, &max, nullptr), QVN_ERR_SLOT_NOT_FULL) << "incomplete unit";
}

TEST(CapiId, PassThroughChecksSizesAgainstTheLargestUnit)
{
    DoubleLibrary lib;
    const int rx = createId(QVN_IO_RECEIVE, QVN_MEDIA_VIDEO);
    const int tx = createId(QVN_IO_SEND, QVN_MEDIA_VIDEO);
    const qvn_media_format_t m = videoFormat(2);
    for (int id : {rx, tx}) {
        ASSERT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
        ASSERT_EQ(qvn_start(id), QVN_SUCCESS);
        ASSERT_EQ(qvn_enable_select(id, true), QVN_SUCCESS);
    }
    // No unit was pushed, and yet both calls answer at once. The caller's 1000 bytes are compared
    // with the configured 2000 before anything is waited for or copied.
    const qvn_media_size_t small{{1000, 0}};
    qvn_media_size_t sizes{};
    EXPECT_EQ(qvn_read_select(rx, &sizes, &small, -1, 0, nullptr), QVN_ERR_BUFFER_TOO_SMALL);
    std::uint8_t buffer[16];
    qvn_media_t media{{buffer, nullptr}};
    EXPECT_EQ(qvn_read(rx, nullptr, &media, &sizes, &small, nullptr), QVN_ERR_BUFFER_TOO_SMALL);
    // One byte over the limit is refused, while exactly 2000 passes just below.
    const qvn_media_size_t big{{2001, 0}};
    EXPECT_EQ(qvn_write_select(tx, &big, -1, nullptr), QVN_ERR_UNIT_TOO_LARGE);
    const qvn_media_size_t fits{{2000, 0}};
    EXPECT_EQ(qvn_write_select(tx, &fits, -1, nullptr), QVN_SUCCESS);
    EXPECT_EQ(lib.streamOf(static_cast<std::uint32_t>(tx))->lastWriteSelectSize, 0u) << "no size passed on";
}

TEST(CapiId, ReconfigurationDuringASelectResumesOnTheNewHandle)
{
    DoubleLibrary lib;
    const int id = runningAudioReceiver(lib);
    const auto old = lib.streamOf(static_cast<std::uint32_t>(id));
    auto waiting = std::async(std::launch::async, [&] { return qvn_read_select(id, nullptr, nullptr, -1, 0, nullptr); });
    // A second select call means that one slice has ended and the next has begun, so the select is
    // looping in the old stream when the configuration changes.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(old->mutex);
        return old->selectCalls >= 2;
    }));
    qvn_media_format_t m{};
    m.audio.channels = 8;
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
    // The old state can still be read, because this test and the library's list share it after the
    // stream object has gone.
    EXPECT_TRUE(old->destroyed);
    EXPECT_FALSE(old->destroyedUnderSelect);
    const auto fresh = lib.streamOf(static_cast<std::uint32_t>(id));
    ASSERT_NE(fresh, old);
    EXPECT_TRUE(fresh->selectOn) << "selection carried over";
    // The new handle is not started yet: the resumed select ends with the
    // stream's own answer, after having reached the new stream.
    EXPECT_EQ(waiting.get(), QVN_ERR_NOT_STARTED);
    EXPECT_GE(fresh->selectCalls, 1);
}

TEST(CapiId, DeleteDrainsARunningSelectFirst)
{
    DoubleLibrary lib;
    for (int round = 0; round < 3; ++round) {
        const int id = runningAudioReceiver(lib);
        const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
        auto waiting =
            std::async(std::launch::async, [&] { return qvn_read_select(id, nullptr, nullptr, -1, 0, nullptr); });
        // Waits until the select is inside the stream. A delete issued before that would not
        // exercise the draining.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard<std::mutex> lock(s->mutex);
            return s->selectsRunning > 0;
        }));
        ASSERT_EQ(qvn_delete(id), QVN_SUCCESS);
        EXPECT_EQ(waiting.get(), QVN_ERR_BAD_ID);
        // The mutex is taken only after get(), since a select that is still leaving its slice
        // needs it too.
        std::lock_guard<std::mutex> lock(s->mutex);
        EXPECT_TRUE(s->destroyed);
        EXPECT_FALSE(s->destroyedUnderSelect);
    }
}

TEST(CapiId, NmosLocksFollowTheirStates)
{
    DoubleLibrary lib;
    const int id = runningAudioReceiver(lib);
    ASSERT_EQ(qvn_nmos_conf_lock(id), QVN_SUCCESS);
    // A second configuration lock is refused at once and does not wait for the first to be
    // released.
    EXPECT_EQ(qvn_nmos_conf_lock(id), QVN_ERR_WRONG_STATE);
    std::uint8_t buffer[8];
    qvn_media_t media{{buffer, nullptr}};
    EXPECT_EQ(qvn_read(id, nullptr, &media, nullptr, nullptr, nullptr), QVN_ERR_NMOS_PENDING);

    // The application's initialisation lock waits for the controller.
    auto app = std::async(std::launch::async, [&] { return qvn_nmos_app_init_lock(id); });
    EXPECT_EQ(app.wait_for(60ms), std::future_status::timeout);
    qvn_media_format_t m{};
    m.audio.channels = 6;
    // The configuration can be set while the controller's lock is held. The 6 channels are read
    // back when the pending reconfiguration is cleared.
    ASSERT_EQ(qvn_set_media_conf(id, nullptr, &m, nullptr), QVN_SUCCESS);
    ASSERT_EQ(qvn_nmos_conf_unlock(id), QVN_SUCCESS);
    EXPECT_EQ(app.get(), QVN_SUCCESS);
    // While the application holds its own lock, asking again is refused at once, unlike the wait
    // for the controller above.
    EXPECT_EQ(qvn_nmos_app_init_lock(id), QVN_ERR_WRONG_STATE);
    ASSERT_EQ(qvn_nmos_app_init_unlock(id), QVN_SUCCESS);

    // Lock and unlock leave a pending reconfiguration until it is cleared.
    ASSERT_EQ(qvn_nmos_conf_lock(id), QVN_SUCCESS);
    ASSERT_EQ(qvn_nmos_conf_unlock(id), QVN_SUCCESS);
    EXPECT_EQ(qvn_read(id, nullptr, &media, nullptr, nullptr, nullptr), QVN_ERR_NMOS_PENDING);
    const qvn_media_size_t one{{1, 0}};
    // The id is a receiver, but the write still answers with the pending reconfiguration.
    EXPECT_EQ(qvn_write(id, nullptr, &media, &one), QVN_ERR_NMOS_PENDING);
    qvn_media_format_t back{};
    qvn_ip_conf_t ip{};
    ASSERT_EQ(qvn_clear_nmos_reconfig(id, &back, &ip), QVN_SUCCESS);
    EXPECT_EQ(back.audio.channels, 6);
    // The 40 ms default belongs to setting an IP configuration. An id that had none set gives back
    // 0.
    EXPECT_EQ(ip.playout_delay_ms, 0u) << "no IP configuration was set";
    EXPECT_EQ(qvn_nmos_app_init_unlock(id), QVN_ERR_WRONG_STATE) << "state is free again";
}

TEST(CapiId, ConfigurationLockReleasesARunningSelect)
{
    DoubleLibrary lib;
    const int id = runningAudioReceiver(lib);
    const auto s = lib.streamOf(static_cast<std::uint32_t>(id));
    auto waiting = std::async(std::launch::async, [&] { return qvn_read_select(id, nullptr, nullptr, -1, 0, nullptr); });
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->selectsRunning > 0;
    }));
    // The lock ends the running select although its time limit was endless, and the waiting caller
    // learns the reason from the answer.
    ASSERT_EQ(qvn_nmos_conf_lock(id), QVN_SUCCESS);
    EXPECT_EQ(waiting.get(), QVN_ERR_NMOS_PENDING);
    std::lock_guard<std::mutex> lock(s->mutex);
    EXPECT_TRUE(s->selectOn) << "the handle selects again after the drain";
}

TEST(CapiId, ManyThreadsOnManyIds)
{
    DoubleLibrary lib;
    constexpr int kThreads = 4;
    // The threads count failures and leave the assertion to the main thread, which makes it after
    // the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                int id = -1;
                if (qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_AUDIO) != QVN_SUCCESS) {
                    ++failures;
                    continue;
                }
                qvn_media_format_t m{};
                bool started = false;
                // The chain stops at the first wrong answer and skips the calls after it, the
                // delete included. An id left over that way is removed by DoubleLibrary's
                // destructor. The select has to time out because nothing is pushed in this test.
                if (qvn_set_media_conf(id, nullptr, &m, nullptr) != QVN_SUCCESS || qvn_start(id) != QVN_SUCCESS ||
                    qvn_enable_select(id, true) != QVN_SUCCESS || qvn_is_started(id, &started) != QVN_SUCCESS ||
                    !started || qvn_read_select(id, nullptr, nullptr, 0, 0, nullptr) != QVN_ERR_TIMEOUT ||
                    qvn_nmos_conf_lock(id) != QVN_SUCCESS || qvn_nmos_conf_unlock(id) != QVN_SUCCESS ||
                    qvn_clear_nmos_reconfig(id, nullptr, nullptr) != QVN_SUCCESS || qvn_stop(id) != QVN_SUCCESS ||
                    qvn_delete(id) != QVN_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
